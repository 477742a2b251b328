# Starts a threading.Thread so that no interrupt can cut its start short;
# `call_whole` does the same for any other start, and `call_to_its_end` for
# a start whose caller must not leave before it ends (a child process's);
# `call_whole_unless_alone` makes that start in place in a program of one
# thread, where nothing can interrupt it but a signal.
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
# start goes on to its end: the caller must be able to find and undo, after
# the interrupt, what the start made.
cimport cython
from cpython.pythread cimport (NOWAIT_LOCK, PyThread_acquire_lock, PyThread_allocate_lock,
                               PyThread_free_lock, PyThread_release_lock, PyThread_type_lock)

cdef object _start_new_thread = __import__("_thread").start_new_thread
cdef object _threads_started = __import__("_thread")._count
cdef object _new_step_thread = __import__("threading").Thread

# How long the starting thread waits for the start before it looks again at
# what is pending for it (an exception sent to it is raised only when it
# runs bytecode); a signal the system hands to it ends the wait at once.
cdef double START_WAIT_SLICE = 0.02


@cython.final
@cython.internal
cdef class _WholeCall:
    """Makes the call in the helper thread, keeps its result or what it
    raised, and gives `done` up as its last act."""
    cdef object call
    cdef object result
    cdef object error
    cdef PyThread_type_lock done

    def __cinit__(self, call):
        self.call = call
        self.done = PyThread_allocate_lock()
        if self.done == NULL:
            raise MemoryError()
        PyThread_acquire_lock(self.done, NOWAIT_LOCK)

    def __dealloc__(self):
        if self.done != NULL:
            PyThread_free_lock(self.done)

    def __call__(self):
        try:
            self.result = self.call()
        except BaseException as error:
            self.error = error
        finally:
            PyThread_release_lock(self.done)

    cdef object outcome(self):
        """What the call returned, or what it raised raised here."""
        if self.error is not None:
            error, self.error = self.error, None
            raise error
        return self.result


cdef object call_whole(object call):
    """call(), returning what it returns and raising what it raises, made in
    a helper thread where no interrupt can reach it (see above). An
    interrupt of the calling thread comes out of here at once; the call
    goes on to its end, and its result is dropped."""
    cdef _WholeCall whole = _WholeCall(call)
    _start_new_thread(whole, ())
    while not wait_on_lock(whole.done, START_WAIT_SLICE):
        run_what_is_pending()
    return whole.outcome()


cdef int start_thread(object thread) except -1:
    """thread.start(), made where no interrupt can reach it (see above)."""
    call_whole(thread.start)
    return 0


cdef object call_to_its_end(object call):
    """call(), returning what it returns and raising what it raises, made in
    a thread of its own, started as call_whole starts one, while this
    thread waits for its end running nothing of its own: no interrupt cuts
    the call short, and none leaves it going on without its caller. What
    came for this thread meanwhile (a signal, an exception sent to it) is
    pending once this returns, for the caller to run when it has decided
    what to do with the call's outcome. The call's thread is threading's
    own: a process forked in it takes it for its main thread, which
    multiprocessing's end of a forked child needs (a bare thread is a dummy
    there, and the child's end fails)."""
    cdef _WholeCall whole = _WholeCall(call)
    cdef _WholeCall start = _WholeCall(_new_step_thread(target=whole, daemon=True).start)
    _start_new_thread(start, ())
    wait_for_call(start)
    return wait_for_call(whole)


cdef object call_whole_unless_alone(object call):
    """call_to_its_end(call); or, in a program that runs no thread but this
    one, call() itself, where no other thread can send this one anything and
    signals are the caller's to hold. A child forked there is the fork of a
    program of one thread, as it was before any helper: Python warns about
    a fork made while other threads run (a DeprecationWarning that pytest
    and -X dev show), and a helper thread would be one."""
    if _threads_started() == 0:
        return call()
    return call_to_its_end(call)


cdef object wait_for_call(_WholeCall whole):
    """Waits until `whole` has been made, running nothing meanwhile;
    returns what it returned, or raises what it raised."""
    while not wait_on_lock(whole.done, FOR_EVER):
        pass  # a signal ended the wait; its handler runs later
    return whole.outcome()
