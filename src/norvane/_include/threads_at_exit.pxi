# Ending, when the interpreter exits and before it finalizes, the background
# threads that a module's objects still run.
# Needs nothing.
#
# A daemon thread that is inside a native library (an OpenCV read, a torch
# forward pass) once the interpreter finalizes is unwound through that
# library's C++ frames as soon as it asks for the GIL back, and the process
# aborts. Only a thread that has ended by then is safe, so the module ends
# its objects' threads in an exit hook.
#
# An object asks `admit(owner)` before it starts a thread. At exit the hook
# stops admitting and hands every admitted object still alive to the
# module's stop function, once. Admission and the hook's start are one step
# under a lock: an object is either handed over or refused, and a refused
# one must start no thread, so that a thread starting objects during the
# exit cannot leave one running behind the stop. Admitted objects are held
# weakly: being admitted keeps none of them alive.
#
# The hook is an `atexit` one: it runs after the interpreter has joined the
# program's non-daemon threads, which may still be using the objects, and
# after every `atexit` hook registered later (an application's own stops
# among them). A `threading` exit hook would run before that join.
#
# The module calls `stop_threads_at_exit(stop)` once, where `stop(owners)`
# ends the threads of the objects in the list, each within its stop bound
# and side by side rather than one after another.
cimport cython

ctypedef int (*_stop_owners_function)(list owners) except -1


@cython.final
@cython.internal
cdef class _ThreadsAtExit:
    cdef object lock
    # id -> object, weakly: a dead object's entry goes with it.
    cdef object admitted
    cdef _stop_owners_function stop
    # True from the hook's start on; nothing is admitted after.
    cdef bint exiting

    def __cinit__(self):
        self.lock = __import__("threading").Lock()
        self.admitted = __import__("weakref").WeakValueDictionary()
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
        if owners:
            self.stop(owners)


cdef _ThreadsAtExit stop_threads_at_exit(_stop_owners_function stop):
    """The module's exit stop, registered with `atexit`."""
    cdef _ThreadsAtExit threads_at_exit = _ThreadsAtExit()
    threads_at_exit.stop = stop
    __import__("atexit").register(threads_at_exit)
    return threads_at_exit
