# The parent side of the command exchange with one child of a process engine:
# a call puts a tagged request on the tree's command queue and waits for the
# reply with its own tag on that child's own result queue.
#
# Every child replies on a queue of its own, so a child that dies at any
# moment (inside a tick, holding its queue's write lock, half-way through a
# large reply) can hold up no other tree. Calls on one tree are serialised by
# that tree's call lock, so one thread at a time reads a child's queue. A
# reply with an older tag (its call ended by an exception) is dropped; the
# child's failure reply, tagged with its name, answers the next call.
#
# A waiting call waits on the queue's pipe and on the child's sentinel
# together, and looks at its tree's stop flag between bounded waits. It ends
# with RuntimeError as soon as the child has ended without a reply for it, or
# its tree is being stopped.
# Needs module_log.pxi and process_protocol.pxi.
cimport cython

cdef object _select = __import__("select")
cdef object _read_pipe = __import__("os").read
cdef object _new_call_lock = __import__("threading").Lock

# How long a waiting call waits on its child's pipe before it looks again
# at whether the child lives and whether its tree is being stopped.
cdef double PROCESS_POLL_PERIOD = 0.01
# How long a call that saw its child end waits for the exit status.
cdef double PROCESS_EXIT_SECONDS = 1.0
# How much of a reply one read takes off the pipe at most: a whole pipe.
cdef Py_ssize_t _READ_CHUNK = 1 << 16


@cython.final
@cython.internal
cdef class _ReplyPipe:
    """The parent's end of a child's result queue, read as the bytes come.

    The queue's own get() reads one whole message, blocking until all of it
    has come, and no end of file comes for a message a dead child left
    half-written: the parent itself holds the pipe's write end (and, under
    fork, so does every process forked while the queue existed). This reads
    only what a poll says is there, into an inbox that keeps a partial
    message, also across calls. Messages are framed as multiprocessing's
    connections frame them: a signed 4-byte big-endian length, or -1 and an
    unsigned 8-byte length, then the pickled bytes."""
    cdef int fd
    cdef bytearray inbox

    def __cinit__(self, result_queue):
        self.fd = result_queue._reader.fileno()
        self.inbox = bytearray()

    cdef bint read(self) except -1:
        """Moves what the pipe holds into the inbox; False at end of file.
        Call only once a poll has said the pipe is readable: it never blocks
        then."""
        chunk = _read_pipe(self.fd, _READ_CHUNK)
        self.inbox += chunk
        return len(chunk) > 0

    cdef object take(self):
        """The next whole message, unpickled and removed from the inbox; None
        while the inbox holds no whole message (a message is never None)."""
        cdef Py_ssize_t have = len(self.inbox)
        cdef Py_ssize_t start = 4
        if have < 4:
            return None
        size = int.from_bytes(self.inbox[:4], "big", signed=True)
        if size == -1:
            start = 12
            if have < start:
                return None
            size = int.from_bytes(self.inbox[4:12], "big")
        if have < start + size:
            return None
        message = self.inbox[start:start + size]
        del self.inbox[:start + size]
        return _pickle.loads(message)


@cython.final
@cython.internal
cdef class _ChildLine:
    """The exchange with one child process: its queues, its call lock and
    whether its tree is being stopped."""
    cdef object process
    cdef object command_queue
    cdef object call_lock
    cdef _ReplyPipe replies
    cdef object poller
    cdef int sentinel
    cdef long long last_sequence
    cdef bint stopping

    def __cinit__(self, process, command_queue):
        self.process = process
        self.command_queue = command_queue
        self.call_lock = _new_call_lock()
        self.replies = _ReplyPipe(process.result_queue)
        self.sentinel = process.sentinel
        # One poll object for the line's life; only the holder of the call
        # lock uses it.
        self.poller = _select.poll()
        self.poller.register(self.replies.fd, _select.POLLIN)
        self.poller.register(self.sentinel, _select.POLLIN)
        self.last_sequence = 0
        self.stopping = False

    cdef int stop_waiting(self) except -1:
        """Calls waiting on this child, and later ones, raise within one
        poll period."""
        self.stopping = True
        return 0

    cdef object call(self, str tree_id, str command_type, dict params):
        """Returns the result of the reply, or raises RuntimeError with the
        text of an error reply or of why no reply can come."""
        if self.stopping:
            raise_stopped(tree_id)
        request = {"type": command_type, "params": params}
        require_picklable_request(request)
        with self.call_lock:
            self.last_sequence += 1
            request["sequence"] = self.last_sequence
            try:
                self.command_queue.put(request)
            except ValueError:
                # The queue is closed: a stop ended the child while this
                # call pickled its request or waited for the lock.
                if self.stopping:
                    raise_stopped(tree_id)
                raise
            result_type, reply_tree_id, result = self.wait_for_reply(tree_id)
        if result_type == "error":
            raise RuntimeError(result)
        return result

    cdef tuple wait_for_reply(self, str tree_id):
        cdef bint ended
        while True:
            reply = self.next_reply()
            if reply is not None:
                return reply
            if self.stopping:
                raise_stopped(tree_id)
            ready = dict(self.poller.poll(int(PROCESS_POLL_PERIOD * 1000)))
            if self.replies.fd in ready:
                if self.replies.read():
                    continue
                ended = True  # no writer left: no reply can come
            else:
                ended = self.sentinel in ready
                if not ended and not ready:
                    # The sentinel stays quiet while anything the child
                    # started holds its end; the exit status does not.
                    ended = not self.process.is_alive()
            if not ended:
                continue
            # Whatever the child wrote before it ended is in the pipe by now.
            while self.replies.fd in dict(self.poller.poll(0)) and self.replies.read():
                pass
            reply = self.next_reply()
            if reply is not None:
                return reply
            if self.stopping:  # ended by the stop
                raise_stopped(tree_id)
            raise_dead_child(self.process, tree_id)

    cdef object next_reply(self):
        """The reply the waiting call takes from the inbox: the one with its
        tag, or the child's failure reply. Others are dropped. None when the
        inbox holds neither."""
        while True:
            envelope = self.replies.take()
            if envelope is None:
                return None
            try:
                tag, reply = envelope
                result_type, reply_tree_id, result = reply
            except (TypeError, ValueError):
                log_warning("丢弃格式错误的进程回复: " + repr(envelope))
                continue
            if type(tag) is str or (type(tag) is int and tag == self.last_sequence):
                return reply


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


cdef int raise_stopped(str tree_id) except -1:
    raise_logged(RuntimeError, "行为树进程已停止: " + tree_id)


cdef int raise_dead_child(object process, str tree_id) except -1:
    # The sentinel can tell before the exit status is there to read.
    process.join(PROCESS_EXIT_SECONDS)
    raise_logged(RuntimeError, "行为树进程已退出: " + tree_id + ", 退出码: " + str(process.exitcode))


cdef int raise_logged(object error_type, str message) except -1:
    log_error(message)
    raise error_type(message)
