# The parent side of the command exchange of a process engine: one call puts
# a tagged request on a tree's command queue and waits for the reply with its
# own tag on the engine's one result queue.
#
# Several threads may call at once. Calls on one tree are serialised by that
# tree's call lock; calls on different trees share the result queue, which
# one waiting thread at a time reads. The reader files every reply under its
# tag, so a reply taken early waits for its own caller instead of being lost,
# and a reply nobody waits for any more (its call ended by an exception, or
# its tree was stopped) is dropped. A child's failure reply is kept for the
# next call of that very child.
#
# No call waits for ever: between bounded waits it checks whether its child
# still lives and whether its tree is being stopped, and raises RuntimeError
# when either ends the exchange.
# Needs module_log.pxi and process_protocol.pxi.
cimport cython

cdef object _threading = __import__("threading")

# How often a waiting call that sees its child dead but cannot read the
# result queue itself (another thread reads it) looks again before it gives
# up on a reply that child might still have left there.
cdef int _DEAD_CHILD_LOOKS = 3


@cython.final
@cython.internal
cdef class _ChildLine:
    """What the exchange keeps for one child process."""
    cdef object process
    cdef object call_lock
    cdef object failure_reply
    cdef bint stopping

    def __cinit__(self, process):
        self.process = process
        self.call_lock = _threading.Lock()
        self.failure_reply = None
        self.stopping = False


@cython.final
@cython.internal
cdef class _CommandExchange:
    cdef object result_queue
    cdef QueueWaiter replies
    cdef object condition
    cdef bint reading
    cdef int sleepers
    cdef long long last_sequence
    cdef set waiting
    cdef dict arrived
    cdef dict lines

    def __cinit__(self, result_queue):
        self.result_queue = result_queue
        self.replies = QueueWaiter(result_queue)
        self.condition = _threading.Condition(_threading.Lock())
        self.reading = False
        self.sleepers = 0
        self.last_sequence = 0
        self.waiting = set()
        self.arrived = {}
        self.lines = {}

    cdef int open_line(self, object process) except -1:
        with self.condition:
            self.lines[process.name] = _ChildLine(process)
        return 0

    cdef int mark_stopping(self, object process) except -1:
        """Calls waiting on this child give up at once; later ones too."""
        with self.condition:
            line = self.lines.get(process.name)
            if line is not None:
                (<_ChildLine>line).stopping = True
            self.condition.notify_all()
        return 0

    cdef int close_line(self, object process) except -1:
        """Forgets the child: its failure reply, kept or still to come, is
        dropped."""
        with self.condition:
            self.lines.pop(process.name, None)
            self.condition.notify_all()
        return 0

    cdef object call(self, object process, object command_queue, str tree_id,
                     str command_type, dict params):
        """Returns the result of the reply, or raises RuntimeError with the
        text of an error reply or of why no reply can come."""
        cdef _ChildLine line
        with self.condition:
            line = self.lines.get(process.name)
        if line is None or line.stopping:
            raise_logged(RuntimeError, "行为树进程已停止: " + tree_id)
        request = {"type": command_type, "params": params}
        require_picklable_request(request)
        with line.call_lock:
            with self.condition:
                self.last_sequence += 1
                sequence = self.last_sequence
                self.waiting.add(sequence)
            request["sequence"] = sequence
            try:
                command_queue.put(request)
                reply = self.wait_for_reply(line, sequence, tree_id)
            finally:
                with self.condition:
                    self.waiting.discard(sequence)
                    self.arrived.pop(sequence, None)
        result_type, reply_tree_id, result = reply
        if result_type == "error":
            raise RuntimeError(result)
        return result

    cdef tuple wait_for_reply(self, _ChildLine line, object sequence, str tree_id):
        cdef int dead_looks = 0
        with self.condition:
            while True:
                reply = self.arrived.pop(sequence, None)
                if reply is not None:
                    return reply
                if line.failure_reply is not None:
                    reply, line.failure_reply = line.failure_reply, None
                    return reply
                if line.stopping:
                    raise_logged(RuntimeError, "行为树进程已停止: " + tree_id)
                if not self.reading:
                    if self.read_one(PROCESS_POLL_PERIOD):
                        continue
                    if line.process.is_alive():
                        continue
                    # Whatever the child put before it ended is in the pipe
                    # by now; take all of it before concluding.
                    while self.read_one(0):
                        pass
                    if sequence in self.arrived or line.failure_reply is not None:
                        continue
                    raise_dead_child(line.process, tree_id)
                self.sleepers += 1
                try:
                    woken = self.condition.wait(PROCESS_POLL_PERIOD)
                finally:
                    self.sleepers -= 1
                if woken:
                    continue
                if line.process.is_alive():
                    dead_looks = 0
                    continue
                dead_looks += 1
                if dead_looks >= _DEAD_CHILD_LOOKS:
                    raise_dead_child(line.process, tree_id)

    cdef bint read_one(self, double timeout) except -1:
        """Takes at most one envelope off the result queue and files it;
        False when none came within `timeout`. Called holding the condition,
        which it gives up while it waits on the queue."""
        self.reading = True
        self.condition.release()
        try:
            envelope = self.replies.get(timeout)
        except QueueEmpty:
            return False
        finally:
            self.condition.acquire()
            self.reading = False
            if self.sleepers:
                # for their replies, or for the reader's place
                self.condition.notify_all()
        self.file_envelope(envelope)
        return True

    cdef int file_envelope(self, object envelope) except -1:
        try:
            tag, reply = envelope
            result_type, reply_tree_id, result = reply
        except (TypeError, ValueError):
            log_warning("丢弃格式错误的进程回复: " + repr(envelope))
            return 0
        if type(tag) is int:
            if tag in self.waiting:
                self.arrived[tag] = reply
        elif type(tag) is str:
            line = self.lines.get(tag)
            if line is not None:
                (<_ChildLine>line).failure_reply = reply
        return 0


cdef int require_picklable_request(dict request) except -1:
    """TypeError naming the parameter that cannot cross to the child."""
    try:
        require_picklable(request)
    except Exception as error:
        params = request["params"]
        for name, value in params.items():
            try:
                require_picklable(value)
            except Exception as value_error:
                # A blackboard value is known to the caller by its key, not
                # by the parameter that carries it.
                if name == "value" and "key" in params:
                    name = params["key"]
                raise_logged(TypeError, "数据无法跨进程传递: " + str(name) + ", 错误: " + str(value_error))
        raise_logged(TypeError, "命令无法跨进程传递: " + str(request["type"]) + ", 错误: " + str(error))
    return 0


cdef int raise_dead_child(object process, str tree_id) except -1:
    raise_logged(RuntimeError, "行为树进程已退出: " + tree_id + ", 退出码: " + str(process.exitcode))


cdef int raise_logged(object error_type, str message) except -1:
    log_error(message)
    raise error_type(message)
