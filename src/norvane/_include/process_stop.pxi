# Ending a tree's child process within a bound, and leaving no child behind
# when the engine goes away or the interpreter exits.
# Needs module_log.pxi and process_exchange.pxi.
cimport cython

cdef object _atexit = __import__("atexit")
cdef object _weakref = __import__("weakref")

# A child normally ends at the stop marker as soon as its current command is
# done; one stuck in a long tick is terminated, then killed.
cdef double STOP_JOIN_SECONDS = 3.0
cdef double STOP_SIGNAL_SECONDS = 1.0


cdef int end_tree_process(object process, _RequestPipe requests, str tree_id) except -1:
    """Sends the stop marker and waits for the child, at most a few seconds
    before it terminates and then kills it; then closes the tree's command
    pipe. It starts no thread, so it works at interpreter exit as well."""
    cdef double deadline = _monotonic() + STOP_JOIN_SECONDS
    # Behind whatever a call left half-written, so that the child reads it
    # whole first.
    if requests.post(None):
        requests.write_out(process, STOP_JOIN_SECONDS)
    process.join(max(0.0, deadline - _monotonic()))
    if process.is_alive():
        process.terminate()
        process.join(STOP_SIGNAL_SECONDS)
        if process.is_alive():
            process.kill()
            process.join(STOP_SIGNAL_SECONDS)
        log_warning("行为树进程未在" + str(STOP_JOIN_SECONDS) + "秒内结束，已强制终止: " + tree_id)
    requests.close()
    return 0


@cython.final
@cython.internal
cdef class _ExitGuard:
    """Stops, at interpreter exit, the children of engines still alive.

    multiprocessing joins every non-daemon child in an exit hook of its own;
    ours is registered after that module has set its hook up, so that it runs
    first (exit hooks run last-registered first) and the join finds the
    children already ended."""
    cdef list finalizers

    def __cinit__(self):
        self.finalizers = []

    cdef int watch(self, object engine, object stop_children) except -1:
        """`stop_children()` runs once: when `engine` is collected or at
        exit, whichever comes first. It must not refer to the engine."""
        self.finalizers = [f for f in self.finalizers if f.alive]
        self.finalizers.append(_weakref.finalize(engine, stop_children))
        return 0

    def __call__(self):
        for finalizer in self.finalizers:
            finalizer()
        self.finalizers = []


__import__("multiprocessing.util")
cdef _ExitGuard exit_guard = _ExitGuard()
_atexit.register(exit_guard)
