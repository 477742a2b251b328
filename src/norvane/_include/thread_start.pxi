# Starts a threading.Thread so that no interrupt can cut its start short.
# Needs: keyed_condition.pxi.
#
# Thread.start() waits, in Python code, for the new thread to say that it
# runs. A signal handler's error (Ctrl-C, a timeout helper's SIGALRM) raised
# inside that wait can leave the lock of the thread's start event held, and
# the new thread then waits for ever before its target: a thread that is not
# a daemon keeps the program from ending. Signal handlers run only in the
# main thread, so there the start is made by a helper thread of its own,
# started by a single C call, while the main thread waits for it in slices
# and runs its handlers meanwhile. An interrupt then leaves the main thread
# at once and the start goes on to its end. Other threads start directly.
cimport cython
from cpython.pythread cimport (NOWAIT_LOCK, PyThread_acquire_lock, PyThread_allocate_lock,
                               PyThread_free_lock, PyThread_release_lock, PyThread_type_lock)

cdef object _start_new_thread = __import__("_thread").start_new_thread
cdef object _thread_ident = __import__("_thread").get_ident
cdef object _main_thread = __import__("threading").main_thread

# How long the main thread waits for the start before it looks at its
# signals again; one the system hands to it ends the wait at once.
cdef double START_WAIT_SLICE = 0.02


@cython.final
@cython.internal
cdef class _ThreadStart:
    """Calls a thread's start() in the helper thread, keeps what it raised
    and gives `done` up as its last act."""
    cdef object thread
    cdef object error
    cdef PyThread_type_lock done

    def __cinit__(self, thread):
        self.thread = thread
        self.done = PyThread_allocate_lock()
        if self.done == NULL:
            raise MemoryError()
        PyThread_acquire_lock(self.done, NOWAIT_LOCK)

    def __dealloc__(self):
        if self.done != NULL:
            PyThread_free_lock(self.done)

    def __call__(self):
        try:
            self.thread.start()
        except BaseException as error:
            self.error = error
        finally:
            PyThread_release_lock(self.done)


cdef int start_thread(object thread) except -1:
    """thread.start(), raising what it raises; in the main thread, made
    where no interrupt can reach it (see above)."""
    cdef _ThreadStart start
    if _thread_ident() != _main_thread().ident:
        thread.start()
        return 0
    start = _ThreadStart(thread)
    _start_new_thread(start, ())
    while not wait_on_lock(start.done, START_WAIT_SLICE):
        run_what_is_pending()
    if start.error is not None:
        error, start.error = start.error, None
        raise error
    return 0
