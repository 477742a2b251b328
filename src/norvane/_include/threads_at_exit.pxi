# Ending, when the interpreter exits and before it finalizes, the background
# threads that a module's objects still run; forgetting them in a forked
# child.
# Needs: module_log.pxi.
#
# A daemon thread that is inside a native library (an OpenCV read, a torch
# forward pass) once the interpreter finalizes is unwound through that
# library's C++ frames as soon as the call returns and asks for the GIL
# back, and the process aborts. Only a thread that has left its native call
# by then is safe, so the module's exit hook tells its objects' threads to
# stop and waits for them: first for as long as a stop takes; then, having
# said once at warning level what it waits for, until the read or image in
# hand has returned. That wait has a limit, EXIT_WAIT_SECONDS, so that a
# call that never returns cannot hold the program for ever; a stream read
# returns well within it, as OpenCV gives a stalled read up after its own
# read timeout (30 s for FFmpeg).
#
# An object asks `admit(owner)` before it starts a thread. At exit the hook
# stops admitting and hands every admitted object still alive to the
# module's stop function. Admission and the hook's start are one step under
# a lock: an object is either handed over or refused, and a refused one
# must start no thread, so that a thread starting objects during the exit
# cannot leave one running behind the stop. Admitted objects are held
# weakly: being admitted keeps none of them alive, while a running thread
# keeps its object alive, so a thread whose `stop()` gave up waiting is
# still handed over.
#
# The hook is an `atexit` one: it runs after the interpreter has joined the
# program's non-daemon threads, which may still be using the objects, and
# after every `atexit` hook registered later (an application's own stops
# among them). A `threading` exit hook would run before that join.
#
# A forked child has none of the parent's threads, while its copies of the
# parent's objects still point at them, and at the native resources they
# use. The child forgets every admitted object: it is not stopped at the
# child's exit, and its `_forget_after_fork()` detaches from it what only
# the parent's threads could end.
#
# The module calls `stop_threads_at_exit(...)` once, with:
# - `stop(owners, deadline)`: tells the threads of the objects in the list
#   to stop, all at once, waits for them until the monotonic `deadline`,
#   and returns the objects whose threads are still at work;
# - `name(owner)`: how the warning names an object;
# - `stop_seconds`: how long a stop takes, after which the hook says what
#   it still waits for, in `waiting_text` followed by the names.
cimport cython

ctypedef list (*_stop_owners_function)(list owners, double deadline)
ctypedef str (*_owner_name_function)(object owner)

# The longest the exit waits, in all, for the threads of one module.
cdef double EXIT_WAIT_SECONDS = 60.0
cdef str EXIT_WAIT_GIVEN_UP = "退出等待已满{:g}秒，不再等待: "

cdef object _exit_clock = __import__("time").monotonic
cdef object _new_lock = __import__("threading").Lock
cdef object _WeakValues = __import__("weakref").WeakValueDictionary


@cython.final
@cython.internal
cdef class _ThreadsAtExit:
    cdef object lock
    # id -> object, weakly: a dead object's entry goes with it.
    cdef object admitted
    cdef _stop_owners_function stop
    cdef _owner_name_function name
    cdef double stop_seconds
    cdef str waiting_text
    # True from the hook's start on; nothing is admitted after.
    cdef bint exiting

    def __cinit__(self):
        self.lock = _new_lock()
        self.admitted = _WeakValues()
        self.exiting = False

    cdef bint admit(self, object owner) except -1:
        """True when `owner` may start its thread: it is then stopped at
        exit. False once the exit stop has begun."""
        with self.lock:
            if self.exiting:
                return False
            self.admitted[id(owner)] = owner
            return True

    def __call__(self):
        with self.lock:
            self.exiting = True
            owners = list(self.admitted.values())
            self.admitted.clear()
        if not owners:
            return
        begun = _exit_clock()
        busy = self.stop(owners, begun + self.stop_seconds)
        if not busy:
            return
        log_warning(self.waiting_text + self._names(busy))
        busy = self.stop(busy, begun + EXIT_WAIT_SECONDS)
        if busy:
            log_warning(EXIT_WAIT_GIVEN_UP.format(EXIT_WAIT_SECONDS) + self._names(busy))

    cdef str _names(self, list owners):
        return ", ".join([self.name(owner) for owner in owners])

    def forget_parent_threads(self):
        """Run in a forked child, by `os.register_at_fork`, while it has one
        thread: a parent thread may have held the lock at the fork."""
        owners = list(self.admitted.values())
        self.lock = _new_lock()
        self.admitted = _WeakValues()
        for owner in owners:
            owner._forget_after_fork()


cdef _ThreadsAtExit stop_threads_at_exit(_stop_owners_function stop, _owner_name_function name,
                                         double stop_seconds, str waiting_text):
    """The module's exit stop, registered with `atexit`, and its forgetting
    in forked children."""
    cdef _ThreadsAtExit threads_at_exit = _ThreadsAtExit()
    threads_at_exit.stop = stop
    threads_at_exit.name = name
    threads_at_exit.stop_seconds = stop_seconds
    threads_at_exit.waiting_text = waiting_text
    __import__("atexit").register(threads_at_exit)
    __import__("os").register_at_fork(after_in_child=threads_at_exit.forget_parent_threads)
    return threads_at_exit
