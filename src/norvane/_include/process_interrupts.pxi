# Ctrl-C belongs to the engine's process. A terminal sends SIGINT to its
# whole foreground process group, tree children included; each child ignores
# it from its very start, so that the engine's process alone decides what an
# interrupt does, and stops its trees on stop_tree and at exit as it always
# does. Without this every child, idle or not, died of the first Ctrl-C with
# a KeyboardInterrupt traceback, and the program found every tree dead.
#
# Ignoring SIGINT at the top of run() would come too late: a child may spend
# a long time before that importing the main module (spawn) or the modules
# of the registrations (spawn, forkserver). So the child starts with SIGINT
# already held off:
# - under fork and spawn, the starting thread blocks SIGINT for the start:
#   fork copies the thread's signal mask and exec keeps it, so a SIGINT that
#   comes meanwhile waits in the child, and run() drops it by ignoring
#   SIGINT before it unblocks it;
# - under forkserver, the child is forked by the server (which itself
#   ignores SIGINT) and gets the server's mask and handlers, so the first
#   thing it unpickles of its process object turns SIGINT off, before the
#   engine's module and the registrations' modules are imported.
# What a tick starts in a child (a program, a process) inherits the ignored
# SIGINT.
# Needs nothing.
cimport cython

cdef object _signal = __import__("signal")
cdef object _pthread_sigmask = _signal.pthread_sigmask
cdef object _set_signal_handler = _signal.signal
cdef object _get_signal_handler = _signal.getsignal
cdef object _current_thread = __import__("threading").current_thread
cdef object _main_thread = __import__("threading").main_thread
cdef tuple _SIGINT_ONLY = (_signal.SIGINT,)
cdef object _current_process = __import__("multiprocessing").current_process
cdef object _start_method = __import__("multiprocessing").get_start_method
cdef object _process_pickler = __import__(
    "multiprocessing.reduction", fromlist=["ForkingPickler"]).ForkingPickler
cdef object _item_of = __import__("operator").getitem


@cython.final
@cython.internal
cdef class _HeldInterrupt:
    """SIGINT's handler while the main thread starts a child: notes the
    signal, for the handler it stands in for to see once the start is
    over."""
    cdef object pending

    def __call__(self, signum, frame):
        self.pending = (signum, frame)


cdef str start_tree_child(object process):
    """Starts the child with SIGINT held off in it from its start; returns
    the start method. A Ctrl-C that comes meanwhile reaches the engine's
    process as the start returns, never half-way through it: a start cut
    short there leaves a child that no record holds, which, spawned, prints
    a traceback for the data it never got, and, forked, lives on until the
    program ends."""
    cdef _HeldInterrupt held_interrupt = None
    method = _start_method()
    # The mask below keeps the signal from this thread only, and Python
    # runs its handler in the main thread whichever thread the signal
    # reached: the main thread's starts hold the handler off too.
    if _current_thread() is _main_thread():
        handler = _get_signal_handler(_signal.SIGINT)
        if callable(handler):
            held_interrupt = _HeldInterrupt()
            _set_signal_handler(_signal.SIGINT, held_interrupt)
    try:
        if method == "forkserver":
            # The mask would reach the server, if this start launched it,
            # and with it every process the program has the server fork.
            process.start()
            return method
        # Under spawn, the resource tracker's launch unblocks SIGINT in the
        # launching thread; it is launched before this, for the locks of the
        # child's queues.
        held = _pthread_sigmask(_signal.SIG_BLOCK, _SIGINT_ONLY)
        try:
            process.start()
        finally:
            _pthread_sigmask(_signal.SIG_SETMASK, held)
        return method
    finally:
        if held_interrupt is not None:
            # A signal still pending is noted as this handler is replaced.
            _set_signal_handler(_signal.SIGINT, handler)
            if held_interrupt.pending is not None:
                handler(*held_interrupt.pending)


cdef int leave_interrupts_to_engine(object process) except -1:
    """In the started child, at the top of run(): SIGINT is ignored from
    here on, and one held off since the start is dropped. run() called in
    the engine's own process (as the tests do) leaves that process's SIGINT
    alone."""
    if _current_process() is not process:
        return 0
    _set_signal_handler(_signal.SIGINT, _signal.SIG_IGN)
    _pthread_sigmask(_signal.SIG_UNBLOCK, _SIGINT_ONLY)
    return 0


@cython.final
@cython.internal
cdef class _InterruptsOff:
    """Unpickled, turns SIGINT off in the process that loads it, with
    nothing but the standard library."""

    def __reduce__(self):
        return _set_signal_handler, (_signal.SIGINT, _signal.SIG_IGN)


@cython.final
@cython.internal
cdef class _PickledAsIs:
    """Pickles as the process it holds would pickle by itself: its class
    and attributes, loaded into a new object of that class."""
    cdef object process

    def __cinit__(self, process):
        self.process = process

    def __reduce_ex__(self, protocol):
        # The form of protocol 1, a plain call that makes the object: the
        # one of later protocols may stand only for the object itself.
        return object.__reduce_ex__(self.process, 1)


cdef int pickle_with_interrupts_off(object process_class) except -1:
    """A child that loads a `process_class` object (spawn, forkserver) turns
    SIGINT off before anything else: the object loads as the second item of
    a pair whose first turns it off. Only multiprocessing's own pickling is
    changed; copies and plain pickles of the object are as before."""
    _process_pickler.register(
        process_class, lambda process: (_item_of, ((_InterruptsOff(), _PickledAsIs(process)), 1)))
    return 0
