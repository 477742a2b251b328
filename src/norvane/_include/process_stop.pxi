# Ending tree children within a bound: one child, or many side by side
# under one deadline, so that stopping many takes as long as stopping one;
# many also when each is then carried out on its own, one after the other
# (a batch).
# Needs module_log.pxi and process_exchange.pxi.
cimport cython

cdef object _get_thread_ident = __import__("threading").get_ident
cdef object _new_stop_done = __import__("threading").Event

# A child normally ends at the stop marker as soon as its current command is
# done; one stuck in a long tick is terminated, then killed.
cdef double STOP_JOIN_SECONDS = 3.0
cdef double STOP_SIGNAL_SECONDS = 1.0
# How long children are looked at, at least, before the ones still running
# are terminated: a wait that begins once its deadline has passed (the exit
# of a second engine module, after the first waited for a stuck child) has
# not looked at them yet, and children that ended long ago were not forced.
cdef double STOP_GRACE_SECONDS = 0.1


def _set_stop_bounds(double join_seconds, double signal_seconds):
    """Replaces the two bounds above and returns those it replaced: tests
    shorten them, nothing else does. C variables, unlike module attributes,
    still hold while the interpreter finalizes."""
    global STOP_JOIN_SECONDS, STOP_SIGNAL_SECONDS
    replaced = (STOP_JOIN_SECONDS, STOP_SIGNAL_SECONDS)
    STOP_JOIN_SECONDS, STOP_SIGNAL_SECONDS = join_seconds, signal_seconds
    return replaced


@cython.final
@cython.internal
cdef class _ChildStop:
    """The stop of one child: what it works on, how far it has come, and
    the exception that cut it short, kept for whoever asked for it. Other
    threads that want the same tree stopped wait for `done`."""
    cdef readonly str tree_id
    cdef object process
    cdef _RequestPipe requests
    # Set by the record that hands the stop out (process_children.pxi).
    cdef object line
    cdef object record
    # The _StopBatch it belongs to, or None for a stop on its own; set
    # before the stop is handed out.
    cdef object batch
    cdef object thread
    cdef object done
    cdef object error
    cdef bint writing
    cdef bint ended

    def __cinit__(self, str tree_id, object process, _RequestPipe requests):
        self.tree_id = tree_id
        self.process = process
        self.requests = requests
        self.line = None
        self.record = None
        self.batch = None
        self.thread = _get_thread_ident()
        self.done = _new_stop_done()
        self.error = None
        self.writing = False
        self.ended = False

    cdef bint is_pending(self):
        return not self.ended and self.error is None

    cdef int look(self, dict ready) except -1:
        """Goes on writing the stop marker when the pipe has room, drops what
        the child has written meanwhile, and notes whether the child has
        ended. A sentinel can stay quiet after the child ended (under fork,
        a sibling started at the same moment from another thread may hold
        its write end), and a look at the exit status can miss an end that
        another thread has just collected; the child has ended when either
        tells."""
        try:
            if self.writing and self.requests.fd in ready:
                self.writing = not self.requests.write_some()
            if self.line is not None and (<_ChildLine>self.line).replies.fd in ready:
                (<_ChildLine>self.line).drain()
            if self.process.sentinel in ready or not self.process.is_alive():
                self.ended = True
        except Exception as error:
            self.error = error
        return 0

    cdef int signal(self, bint kill) except -1:
        try:
            if kill:
                self.process.kill()
            else:
                self.process.terminate()
        except Exception as error:
            self.error = error
        return 0

    cdef int close(self) except -1:
        """Collects the ended child's exit status and closes the tree's
        command pipe, dropping what the child never read."""
        try:
            if self.ended:
                self.process.join(PROCESS_EXIT_SECONDS)
            self.requests.close()
        except Exception as error:
            self.error = error
        return 0


cdef double begin_stops(list stops) except -1:
    """Puts the stop marker behind whatever each child's calls left
    half-written, so that the child reads that whole first; returns the
    deadline by which the children should have ended."""
    cdef _ChildStop stop
    for stop in stops:
        try:
            if stop.requests.post(STOP_PARTS):
                stop.writing = not stop.requests.write_some()
        except Exception as error:
            stop.error = error
    return _monotonic() + STOP_JOIN_SECONDS


cdef int wait_for_ends(list stops, double deadline) except -1:
    """Until every child of `stops` has ended or the deadline has passed,
    whichever comes first; writes the stop markers meanwhile."""
    cdef _ChildStop stop
    while True:
        pending = [stop for stop in stops if stop.is_pending()]
        remaining = deadline - _monotonic()
        if not pending or remaining <= 0:
            return 0
        poller = _select.poll()
        for stop in pending:
            poller.register(stop.process.sentinel, _select.POLLIN)
            if stop.line is not None and not (<_ChildLine>stop.line).call_lock.locked():
                # A child blocked writing a reply reads its stop marker only
                # once the reply is out. While a call holds the line, it
                # reads; it lets go within a poll period.
                poller.register((<_ChildLine>stop.line).replies.fd, _select.POLLIN)
            if stop.writing:
                poller.register(stop.requests.fd, _select.POLLOUT)
        ready = dict(poller.poll(int(min(remaining, PROCESS_POLL_PERIOD) * 1000) + 1))
        for stop in pending:
            stop.look(ready)


cdef int finish_stops(list stops, double deadline) except -1:
    """Waits for the children until `deadline`, or for a short grace when
    that has passed already, terminates those still running and gives them a
    moment, then kills those still left, naming them; closes
    every tree's command pipe. It starts no thread, so it works at
    interpreter exit as well. A stop that fails is left where it failed,
    with its exception; the others go on."""
    cdef _ChildStop stop
    wait_for_ends(stops, max(deadline, _monotonic() + STOP_GRACE_SECONDS))
    stuck = [stop for stop in stops if stop.is_pending()]
    for kill in (False, True):
        for stop in stuck:
            if stop.is_pending():
                stop.signal(kill)
        wait_for_ends(stuck, _monotonic() + STOP_SIGNAL_SECONDS)
    for stop in stuck:
        log_warning("行为树进程未在" + str(STOP_JOIN_SECONDS) + "秒内结束，已强制终止: " + stop.tree_id)
    for stop in stops:
        if stop.error is None:
            stop.close()
    return 0


cdef int end_tree_processes(list stops) except -1:
    """Stops the children of `stops` side by side, within the bound of one."""
    finish_stops(stops, begin_stops(stops))
    return 0


# How far a batch of stops has come.
cdef enum:
    BATCH_ASKED = 0      # every child asked to stop, none waited for yet
    BATCH_FINISHING = 1  # its children are being waited for
    BATCH_FINISHED = 2


@cython.final
@cython.internal
cdef class _StopBatch:
    """Stops asked for together and carried out one after the other, each on
    its own (stop_all_trees, which calls stop_tree for every tree). The
    first carried out waits for every child of the batch side by side, under
    the one deadline of their ask, and terminates those still running
    together: children stuck inside long ticks cost one bound, not one
    each. The later ones find their child ended. The thread that asked
    carries them out."""
    cdef list stops
    cdef double deadline
    cdef int state

    def __cinit__(self):
        self.stops = []
        self.deadline = 0.0
        self.state = BATCH_ASKED

    cdef int ask(self) except -1:
        """Asks every child of the batch to stop."""
        self.deadline = begin_stops(self.stops)
        return 0

    cdef int finish(self) except -1:
        """Ends every child of the batch, the first time it is called."""
        if self.state != BATCH_ASKED:
            return 0
        self.state = BATCH_FINISHING
        try:
            finish_stops(self.stops, self.deadline)
        finally:
            self.state = BATCH_FINISHED
        return 0
