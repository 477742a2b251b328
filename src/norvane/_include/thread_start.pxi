# Starts a threading.Thread so that no interrupt can cut its start short;
# runs any other step that must not be cut short (a process engine's start
# of a child) the same way.
# Needs: keyed_condition.pxi.
#
# Thread.start() runs Python code around the start of the new thread and
# then waits, in Python code, for it to say that it runs. An interrupt that
# lands in there (a signal handler's error such as Ctrl-C or a timeout
# helper's SIGALRM in the main thread; in any thread, an exception sent with
# PyThreadState_SetAsyncExc) can leave the lock of the thread's start event
# held, and the new thread then waits for ever before its target: a thread
# that is not a daemon keeps the program from ending. Or it leaves the
# thread half-listed, and the start raises KeyError in place of the
# interrupt. So on every thread the start is made by a helper thread of its
# own, started by a single C call, where nothing is ever sent, while the
# starting thread waits for it in slices and runs what is pending for it
# meanwhile. An interrupt then leaves the starting thread at once and the
# start goes on to its end.
cimport cython
from cpython.pythread cimport (NOWAIT_LOCK, PyThread_acquire_lock, PyThread_allocate_lock,
                               PyThread_free_lock, PyThread_release_lock, PyThread_type_lock)

cdef object _start_new_thread = __import__("_thread").start_new_thread
cdef object _new_step_thread = __import__("threading").Thread

# How long the starting thread waits for the start before it looks again at
# what is pending for it (an exception sent to it is raised only when it
# runs bytecode); a signal the system hands to it ends the wait at once.
cdef double START_WAIT_SLICE = 0.02


@cython.final
@cython.internal
cdef class _ThreadStart:
    """Calls `step` (a thread's start()) in the helper thread, keeps what it
    raised and gives `done` up as its last act."""
    cdef object step
    cdef object error
    cdef PyThread_type_lock done

    def __cinit__(self, step):
        self.step = step
        self.done = PyThread_allocate_lock()
        if self.done == NULL:
            raise MemoryError()
        PyThread_acquire_lock(self.done, NOWAIT_LOCK)

    def __dealloc__(self):
        if self.done != NULL:
            PyThread_free_lock(self.done)

    def __call__(self):
        try:
            self.step()
        except BaseException as error:
            self.error = error
        finally:
            PyThread_release_lock(self.done)


cdef int start_thread(object thread) except -1:
    """thread.start(), raising what it raises, made where no interrupt can
    reach it (see above)."""
    cdef _ThreadStart start
    start = _ThreadStart(thread.start)
    _start_new_thread(start, ())
    while not wait_on_lock(start.done, START_WAIT_SLICE):
        run_what_is_pending()
    if start.error is not None:
        error, start.error = start.error, None
        raise error
    return 0


cdef int run_whole(object step) except -1:
    """step(), raising what it raises, made in a thread of its own, started
    as start_thread starts one, while this thread waits for its end running
    nothing of its own: no interrupt cuts the step short, and none leaves it
    going on without its caller. What came for this thread meanwhile (a
    signal, an exception sent to it) is pending once this returns, for the
    caller to run when it has decided what to do with the step's outcome.
    The step's thread is threading's own: a process forked in it takes it
    for its main thread, which multiprocessing's end of a forked child
    needs (a bare thread is a dummy there, and the child's end fails)."""
    cdef _ThreadStart run = _ThreadStart(step)
    cdef _ThreadStart start = _ThreadStart(_new_step_thread(target=run, daemon=True).start)
    _start_new_thread(start, ())
    wait_for_step(start)
    wait_for_step(run)
    return 0


cdef int wait_for_step(_ThreadStart step) except -1:
    """Waits until `step` has run, running nothing meanwhile, and raises
    what it raised."""
    while not wait_on_lock(step.done, FOR_EVER):
        pass  # a signal ended the wait; its handler runs later
    if step.error is not None:
        error, step.error = step.error, None
        raise error
    return 0
