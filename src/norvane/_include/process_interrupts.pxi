# Ctrl-C belongs to the engine's process. A terminal sends SIGINT to its
# whole foreground process group, tree children included; each child ignores
# it from its very start, so that the engine's process alone decides what an
# interrupt does, and stops its trees on stop_tree and at exit as it always
# does. Without this every child, idle or not, died of the first Ctrl-C with
# a KeyboardInterrupt traceback, and the program found every tree dead.
#
# Ignoring SIGINT at the top of run() would come too late: a child may spend
# a long time before that importing the main module (spawn, forkserver) or
# the modules of the registrations. So the child starts with SIGINT already
# held off:
# - under fork and spawn, the starting thread blocks SIGINT for the start:
#   fork copies the thread's signal mask and exec keeps it, so a SIGINT that
#   comes meanwhile waits in the child, and run() drops it by ignoring
#   SIGINT before it unblocks it;
# - under forkserver, the child is forked by the server, which gives it back
#   the handlers the server started with (Ctrl-C's default among them); the
#   first thing the child unpickles, before it imports the main module
#   again, is the process's name, which ignores and blocks SIGINT as it
#   loads. The process object, loaded after the main module, does so once
#   more, in case the main module's import changed SIGINT's handling. The
#   start returns once the child has loaded the name, a moment after the
#   fork, so a tree whose creation has returned is never in that moment.
# What a tick starts in a child (a program, a process) inherits the ignored
# SIGINT.
#
# The engine's own process, for its part, lets no signal handler cut a
# start short in the main thread (see _HeldSignals). A child forked while
# the stand-ins are in place gets the program's own handlers back as it
# starts (see _OwnHandlersBack).
# Needs nothing.
cimport cython

cdef object _os = __import__("os")
cdef object _signal = __import__("signal")
cdef object _pthread_sigmask = _signal.pthread_sigmask
cdef object _set_signal_handler = _signal.signal
cdef object _get_signal_handler = _signal.getsignal
cdef object _current_thread = __import__("threading").current_thread
cdef object _main_thread = __import__("threading").main_thread
cdef object _sleep_a_moment = __import__("time").sleep
cdef object _monotonic_now = __import__("time").monotonic
cdef tuple _SIGINT_ONLY = (_signal.SIGINT,)
# Every signal a Python handler can be set for.
cdef tuple _CATCHABLE_SIGNALS = tuple(sorted(
    int(signum) for signum in _signal.valid_signals()
    if signum not in (_signal.SIGKILL, _signal.SIGSTOP)))
cdef object _current_process = __import__("multiprocessing").current_process
cdef object _start_method = __import__("multiprocessing").get_start_method
cdef object _fork_server = __import__("multiprocessing.forkserver", fromlist=["_forkserver"])._forkserver
cdef object _process_pickler = __import__(
    "multiprocessing.reduction", fromlist=["ForkingPickler"]).ForkingPickler
cdef object _item_of = __import__("operator").getitem

# How long a creation waits for a fork server that refused it to end, before
# it starts a new one; and for a child of the server to hold SIGINT off.
cdef double SERVER_END_SECONDS = 1.0
cdef double CHILD_HOLD_SECONDS = 2.0
# SIGINT's bit in the signal masks the kernel reports.
cdef object _SIGINT_BIT = 1 << (int(_signal.SIGINT) - 1)


@cython.final
@cython.internal
cdef class _HeldSignals:
    """Holds off, while a creation of the main thread starts a child and
    puts it in the engine's record (or ends it again), every signal that
    has a Python handler: a stand-in notes the signal, and the handler it
    stands in for sees it once the step is over. A handler that raises (Ctrl-C's, a
    timeout helper's SIGALRM, sys.exit on SIGTERM) would otherwise cut the
    start short half-way, leaving a child that no record holds: spawned or
    forked by a server, it prints a traceback for the data it never got; a
    fork server whose hand-over is cut dies. Outside the main thread no
    handler runs, and nothing is held."""
    cdef list handlers
    cdef list pending

    def __cinit__(self):
        self.handlers = []
        self.pending = []

    def stands_in_for(self, signum):
        """The handler this stand-in holds off for `signum`: how a forked
        child, which finds the stand-in in place, tells what to put back."""
        return self.handler_of(signum)

    def __call__(self, signum, frame):
        for noted, _ in self.pending:
            if noted == signum:
                return  # signals of one kind that wait are one, as the kernel keeps them
        self.pending.append((signum, frame))

    cdef int hold(self) except -1:
        if _current_thread() is not _main_thread():
            return 0
        for signum in _CATCHABLE_SIGNALS:
            handler = _get_signal_handler(signum)
            if callable(handler):
                # Noted first: give_back() puts back only where the stand-in
                # is in place.
                self.handlers.append((signum, handler))
                _set_signal_handler(signum, self)
        return 0

    cdef object handler_of(self, object signum):
        for held, handler in self.handlers:
            if held == signum:
                return handler
        return None

    cdef int deliver(self) except -1:
        """Hands each signal noted so far to its own handler, in the order
        they came. Every one runs; the first exception a handler raises
        passes on once they have."""
        first_error = None
        while self.pending:
            signum, frame = self.pending.pop(0)
            try:
                self.handler_of(signum)(signum, frame)
            except BaseException as error:
                if first_error is None:
                    first_error = error
        if first_error is not None:
            raise first_error
        return 0

    cdef int give_back(self) except -1:
        """Puts each held handler back, unless the program has set another
        one meanwhile, which stays; then delivers what is still noted. A
        handler put back may run at once, for a signal that comes meanwhile
        (setting a handler runs those pending); whatever it raises passes
        on once every handler is back and every noted signal delivered."""
        first_error = None
        for signum, handler in self.handlers:
            try:
                if _get_signal_handler(signum) is self:
                    _set_signal_handler(signum, handler)
            except BaseException as error:
                if first_error is None:
                    first_error = error
        try:
            self.deliver()
        except BaseException as error:
            if first_error is None:
                first_error = error
        if first_error is not None:
            raise first_error
        return 0


@cython.final
@cython.internal
cdef class _OwnHandlersBack:
    """Run in every child that os.fork makes: puts the program's own handler
    back wherever a stand-in (of this module's _HeldSignals or another's) is
    in place. Fork copies the handlers of the whole process, so a child
    forked while the main thread holds signals (a fork start of a tree, or
    any fork from another thread meanwhile) would keep the stand-ins for
    good, and with them note every signal and run no handler: a tick timed
    by the program's SIGALRM never times out, a SIGTERM handler never runs.
    What the stand-ins noted before the fork is the parent's, which
    delivers it; the child's copy of it is dropped with them. A tree's child
    then ignores SIGINT at the top of run(), SIGINT being blocked in the
    forking thread until then."""

    def __call__(self):
        for signum in _CATCHABLE_SIGNALS:
            handler = _get_signal_handler(signum)
            if not hasattr(handler, "stands_in_for"):
                continue
            # A stand-in may hold another: a creation made by a handler
            # that a creation's stand-ins delivered.
            while hasattr(handler, "stands_in_for"):
                handler = handler.stands_in_for(signum)
            if handler is not None:
                _set_signal_handler(signum, handler)


__import__("os").register_at_fork(after_in_child=_OwnHandlersBack())


cdef _HeldSignals hold_signals():
    cdef _HeldSignals held = _HeldSignals()
    try:
        held.hold()
    except BaseException:
        # A handler not yet held ran as another was set, and raised.
        held.give_back()
        raise
    return held


cdef str start_tree_child(object process):
    """Starts the child with SIGINT held off in it from its start; returns
    the start method. Whatever it changes of the starting thread's signal
    mask it puts back, and that only: a change the program makes meanwhile
    stays."""
    method = _start_method()
    if method == "forkserver":
        # A mask here would reach the server, if this start launched it,
        # and with it every process the program has the server fork.
        start_from_server(process)
        return method
    # Under spawn, the resource tracker's launch unblocks SIGINT in the
    # launching thread; it is launched before this, for the locks of the
    # child's queues.
    held = _pthread_sigmask(_signal.SIG_BLOCK, _SIGINT_ONLY)
    try:
        process.start()
    finally:
        if _signal.SIGINT not in held:
            _pthread_sigmask(_signal.SIG_UNBLOCK, _SIGINT_ONLY)
    return method


cdef int start_from_server(object process) except -1:
    """Starts the child through the fork server under a name that turns
    SIGINT off as the child loads it. A server that has died since the
    last start (killed, or by a fault of its own) refuses the connection,
    or takes it and ends without an answer: once it has ended, a new one is
    started, which the process's start launches."""
    name = process.name
    process.name = _NameWithInterruptsOff(name)
    try:
        try:
            process.start()
        except (ConnectionError, EOFError, FileNotFoundError, ChildProcessError):
            if process.pid is not None or not forget_ended_server():
                raise
            process.start()
    finally:
        process.name = name
    wait_until_interrupts_held(process.pid)
    return 0


cdef int wait_until_interrupts_held(object pid) except -1:
    """Returns once the server's child holds SIGINT off, that is once it has
    loaded the name, a moment after the server forked it: until then it has
    the default handler back, and a Ctrl-C just after its creation returned
    would end it. Blocked SIGINT tells, as the name blocks it (or the server
    had it blocked already). Also returns when the child has ended, when
    the kernel does not tell (no /proc), and after a bound."""
    deadline = _monotonic_now() + CHILD_HOLD_SECONDS
    path = "/proc/" + str(pid) + "/status"
    while True:
        try:
            with open(path, "rb") as status_file:
                status = status_file.read()
        except OSError:
            return 0
        blocked = state = None
        for line in status.split(b"\n"):
            if line.startswith(b"SigBlk:"):
                blocked = int(line[7:], 16)
            elif line.startswith(b"State:"):
                state = line[6:].strip()[:1]
        if blocked is None or blocked & _SIGINT_BIT or state in (b"Z", b"X"):
            return 0
        if _monotonic_now() >= deadline:
            return 0
        _sleep_a_moment(0.0002)


cdef bint forget_ended_server() except -1:
    """Once the server the program knows has ended (within a bound), forgets
    it, so that the next start launches a new one; False when it runs on."""
    with _fork_server._lock:
        pid = _fork_server._forkserver_pid
        if pid is None:
            return False
        deadline = _monotonic_now() + SERVER_END_SECONDS
        while not server_has_ended(pid):
            if _monotonic_now() >= deadline:
                return False
            _sleep_a_moment(0.005)
        alive_fd = _fork_server._forkserver_alive_fd
        _fork_server._forkserver_address = None
        _fork_server._forkserver_alive_fd = None
        _fork_server._forkserver_pid = None
    if alive_fd is not None:
        _os.close(alive_fd)
    try:
        _os.waitpid(pid, 0)
    except ChildProcessError:  # collected already
        pass
    return True


cdef bint server_has_ended(object pid) except -1:
    """Whether the server has ended, leaving its exit status for whoever
    collects it."""
    try:
        return _os.waitid(_os.P_PID, pid, _os.WEXITED | _os.WNOHANG | _os.WNOWAIT) is not None
    except ChildProcessError:  # collected already
        return True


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
cdef class _InterruptsBlocked:
    """Unpickled, blocks SIGINT in the process that loads it, as fork and
    spawn start a child, for run() to unblock once it is ignored."""

    def __reduce__(self):
        return _pthread_sigmask, (_signal.SIG_BLOCK, _SIGINT_ONLY)


# A process name that loads, in a spawned or server-forked child, as the
# plain name, after it has turned SIGINT off: the name travels with the data
# the child reads first, before it imports the main module. (Made with
# type(): a class statement would add it to the including module.)
cdef object _NameWithInterruptsOff = type("_NameWithInterruptsOff", (str,), {"__slots__": ()})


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


cdef tuple _INTERRUPTS_OFF = (_InterruptsOff(), _InterruptsBlocked())


cdef object loaded_with_interrupts_off(object item):
    """`item`'s reduction for multiprocessing's pickler: it loads as the
    last of a tuple whose first items turn SIGINT off."""
    return (_item_of, (_INTERRUPTS_OFF + (item,), len(_INTERRUPTS_OFF)))


_process_pickler.register(_NameWithInterruptsOff, lambda name: loaded_with_interrupts_off(str(name)))


cdef int pickle_with_interrupts_off(object process_class) except -1:
    """A child that loads a `process_class` object (spawn, forkserver) turns
    SIGINT off before anything else. Only multiprocessing's own pickling is
    changed; copies and plain pickles of the object are as before."""
    _process_pickler.register(
        process_class, lambda process: loaded_with_interrupts_off(_PickledAsIs(process)))
    return 0
