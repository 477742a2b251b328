# The parent side of the command exchange with one child of a process engine:
# a call writes a tagged request into the tree's command queue's pipe and
# waits for the reply with its own tag on that child's own result queue.
#
# Every child replies on a queue of its own, so a child that dies at any
# moment (inside a tick, holding its queue's write lock, half-way through a
# large reply) can hold up no other tree. Calls on one tree are serialised by
# that tree's call lock, so one thread at a time reads a child's queue. A
# reply with an older tag (its call ended by an exception) is dropped by its
# head, its result never loaded, by the next call, which reads the pipe
# from the moment it begins to write its request (a child blocked writing a
# large reply takes no request); the child's failure reply, tagged with its
# name, answers the next call. While a tree is stopped, the stop reads and
# drops what its child writes, so that a child writing a reply no call waits
# for any more goes on to its stop marker.
#
# A call that ends by an exception before its reply has come (Ctrl-C, a
# signal handler's error) leaves the notice that it was abandoned, so that
# a command that ticks again and again ends in the child at its next tick
# and the tree answers its next call (process_protocol.pxi).
#
# A call on a child that has ended sends nothing: what the child left in its
# result queue answers it, or the error that it has ended. A call writing its
# request, or waiting for its reply, waits on the pipe and on the child's
# sentinel together, and looks at its tree's stop flag between bounded waits.
# It ends with RuntimeError as soon as the child has ended without a reply
# for it, or its tree is being stopped, and when its reply cannot be
# unpickled here (the cause chained). A call made on the tree from a signal
# handler that runs inside a call of the same thread on that tree is refused
# at once with RuntimeError.
# Needs module_log.pxi, engine_messages.pxi and process_protocol.pxi.
cimport cython
from cpython.pythread cimport PyThread_get_thread_ident

cdef object _select = __import__("select")
cdef object _read_pipe = __import__("os").read
cdef object _write_pipe = __import__("os").write
cdef object _set_blocking = __import__("os").set_blocking
cdef object _monotonic = __import__("time").monotonic
cdef object _new_outbox = __import__("collections").deque
cdef object _new_call_lock = __import__("threading").Lock

# How long a waiting call waits on its child's pipe before it looks again
# at whether the child lives and whether its tree is being stopped.
cdef double PROCESS_POLL_PERIOD = 0.01
# How long a call that saw its child end waits for the exit status.
cdef double PROCESS_EXIT_SECONDS = 1.0
# How much of a reply one read takes off the pipe at most: a whole pipe.
cdef Py_ssize_t _READ_CHUNK = 1 << 16
# How many reads one look of a stop takes off a child's reply pipe at most,
# so that a large reply it drops holds up no other stop's look for long.
cdef int _DRAIN_READS = 64

# The result type of a reply that reached this process but could not be
# unpickled here; the result is the error that unpickling raised.
cdef object UNREADABLE_REPLY = object()

# What writing out a tree's requests came to.
cdef enum:
    WRITTEN = 1        # the pipe has taken every byte
    CHILD_ENDED = 2    # the child ended first; what it never read is dropped
    STILL_WRITING = 3  # the time given ran out first
    REPLIES_WAITING = 4  # the child's reply pipe has bytes to take first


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
    connections frame them (framed() in process_protocol.pxi)."""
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

    cdef Py_ssize_t whole_end(self, Py_ssize_t *body_start):
        """Where the inbox's first message ends, once all of it has come,
        its bytes starting at `body_start[0]`; -1 until then."""
        cdef Py_ssize_t have = len(self.inbox)
        cdef Py_ssize_t start = 4
        if have < 4:
            return -1
        size = int.from_bytes(self.inbox[:4], "big", signed=True)
        if size == -1:
            start = 12
            if have < start:
                return -1
            size = int.from_bytes(self.inbox[4:12], "big")
        if have < start + size:
            return -1
        body_start[0] = start
        return start + size

    cdef object take(self):
        """The bytes of the next whole message, removed from the inbox; None
        while the inbox holds no whole message."""
        cdef Py_ssize_t start = 0
        cdef Py_ssize_t end = self.whole_end(&start)
        if end < 0:
            return None
        message = self.inbox[start:end]
        del self.inbox[:end]
        return message

    cdef int drop_whole(self) except -1:
        """Drops every whole message of the inbox, unread; a partial one
        stays, so that what comes next is read in step."""
        cdef Py_ssize_t start = 0
        cdef Py_ssize_t end = self.whole_end(&start)
        while end >= 0:
            del self.inbox[:end]
            end = self.whole_end(&start)
        return 0


@cython.final
@cython.internal
cdef class _RequestPipe:
    """The parent's end of a child's command queue, written by the caller.

    The queue's own put() hands the item to a feeder thread, which the queue
    starts at its first put. At interpreter exit no thread may start, so the
    stop marker could not reach a child that was never called; and a feeder
    blocked on a full pipe whose child died stays blocked for good, with the
    pipe's two fds and every request buffered behind. Here whoever sends
    writes itself, as much at a time as the pipe takes, and what the pipe has
    not taken yet waits in an outbox that a later write goes on with and a
    stop finishes or drops. Messages are framed as the feeder frames them,
    so the child reads each whole from the queue's connection. The parent
    is the queue's only writer, and the child its only reader."""
    cdef object queue
    cdef int fd
    cdef object outbox
    cdef object lock
    cdef bint closed

    def __cinit__(self, command_queue):
        self.queue = command_queue
        self.fd = command_queue._writer.fileno()
        # The child never writes to its command queue, so this flag, shared
        # with every copy of this end, changes nothing for anyone else.
        _set_blocking(self.fd, False)
        self.outbox = _new_outbox()
        # Held only while the outbox or the pipe is touched, never while
        # waiting: a call and a stop may both write.
        self.lock = _new_call_lock()
        self.closed = False

    cdef bint post(self, tuple parts) except -1:
        """Adds the message made of `parts`, one after the other, to the
        outbox, framed. False once the pipe is closed: nothing is added
        then."""
        chunks = framed(parts)
        with self.lock:
            if self.closed:
                return False
            self.outbox.extend(chunks)
        return True

    cdef bint write_some(self) except -1:
        """Writes what the pipe takes now, without waiting; True once the
        outbox is empty."""
        cdef Py_ssize_t written
        with self.lock:
            while self.outbox:
                chunk = self.outbox[0]
                try:
                    written = _write_pipe(self.fd, chunk)
                except BlockingIOError:
                    return False
                except BrokenPipeError:
                    # No reader is left anywhere: nothing will be read.
                    self.outbox.clear()
                    return True
                if written < len(chunk):
                    self.outbox[0] = memoryview(chunk)[written:]
                    return False
                self.outbox.popleft()
            return True

    cdef int write_out(self, object process, double seconds, int replies_fd) except -1:
        """Writes the outbox until the pipe has taken all of it, the child
        has ended, `seconds` have passed or the child's reply pipe
        `replies_fd` has bytes to take, whichever comes first. A child
        blocked writing a large reply whose call has ended reads no request
        until that reply is out, so the writer must take it meanwhile."""
        if self.write_some():
            return WRITTEN
        deadline = _monotonic() + seconds
        sentinel = process.sentinel
        # A poll object of its own: a call and a stop may both wait here.
        poller = _select.poll()
        poller.register(self.fd, _select.POLLOUT)
        poller.register(sentinel, _select.POLLIN)
        poller.register(replies_fd, _select.POLLIN)
        while True:
            remaining = deadline - _monotonic()
            if remaining <= 0:
                return STILL_WRITING
            ready = dict(poller.poll(int(min(remaining, PROCESS_POLL_PERIOD) * 1000) + 1))
            if sentinel in ready or (not ready and not process.is_alive()):
                with self.lock:
                    self.outbox.clear()
                return CHILD_ENDED
            if self.write_some():
                return WRITTEN
            if replies_fd in ready:
                return REPLIES_WAITING

    cdef int close(self) except -1:
        """Drops what was never written and closes this process's ends of the
        pipe, each once; a later post adds nothing.

        A program that puts on the queue itself starts its feeder thread,
        which closes both ends on its own once the queue is closed. Closing
        them here as well, at the same moment, races it: the feeder's close
        then fails, and it waits for ever for its next item while the exit
        waits for it; or one descriptor number is closed twice, the second
        time perhaps another file's. So the feeder is waited for first, and
        only the ends it has left open are closed here. A feeder that is
        still busy after a bound (pickling an item that never ends) keeps the
        ends, for it to close."""
        with self.lock:
            self.closed = True
            self.outbox.clear()
        feeder = self.queue._thread
        self.queue.close()
        if feeder is not None:
            feeder.join(PROCESS_EXIT_SECONDS)
            if feeder.is_alive():
                return 0
        self.queue._writer.close()
        self.queue._reader.close()
        return 0


@cython.final
@cython.internal
cdef class _ChildLine:
    """The exchange with one child process: its queues, its call lock and
    whether its tree is being stopped."""
    cdef object process
    cdef _RequestPipe requests
    cdef object call_lock
    # The thread whose call holds the call lock (0: none). Only a signal
    # handler run inside that call can call the tree again from that thread,
    # and it would wait for ever on the lock of the call it interrupted.
    cdef long caller
    cdef _ReplyPipe replies
    cdef object poller
    cdef int sentinel
    cdef long long last_sequence
    cdef bint stopping
    # The stop under way, which a second stop of the tree waits for
    # (process_children.pxi); None while none is.
    cdef object stop

    def __cinit__(self, process, _RequestPipe requests):
        self.process = process
        self.requests = requests
        self.call_lock = _new_call_lock()
        self.caller = 0
        self.replies = _ReplyPipe(process.result_queue)
        self.sentinel = process.sentinel
        # One poll object for the line's life; only the holder of the call
        # lock uses it.
        self.poller = _select.poll()
        self.poller.register(self.replies.fd, _select.POLLIN)
        self.poller.register(self.sentinel, _select.POLLIN)
        self.last_sequence = 0
        self.stopping = False
        self.stop = None

    cdef int stop_waiting(self) except -1:
        """Calls waiting on this child, and later ones, raise within one
        poll period."""
        self.stopping = True
        return 0

    cdef object call(self, str tree_id, str command_type, dict params):
        """Returns the result of the reply, or raises RuntimeError with the
        text of an error reply or of why no reply can come."""
        cdef long me = PyThread_get_thread_ident()
        if self.stopping:
            raise_stopped(tree_id)
        if self.caller == me:
            raise_logged(RuntimeError, call_inside_own_call(tree_id))
        with self.call_lock:
            self.caller = me
            try:
                self.last_sequence += 1
                result_type, reply_tree_id, result = self.exchange(tree_id, command_type, params)
            finally:
                self.caller = 0
        if result_type is UNREADABLE_REPLY:
            raise_unreadable_reply(command_type, result)
        if result_type == "error":
            raise RuntimeError(result)
        return result

    cdef tuple exchange(self, str tree_id, str command_type, dict params):
        """Sends the request and returns the reply that answers it. Only the
        holder of the call lock calls this."""
        if not self.process.is_alive():
            return self.reply_of_ended_child(tree_id)
        try:
            parts = request_parts(self.last_sequence, command_type, params)
        except Exception:
            require_picklable_request(command_type, params)
            raise
        posted = self.requests.post(parts)
        if not posted or self.stopping:
            # A stop has begun since this call looked; what was posted goes
            # unread behind the stop marker.
            raise_stopped(tree_id)
        try:
            return self.deliver(tree_id)
        except BaseException:
            self.abandon()
            raise

    cdef tuple deliver(self, str tree_id):
        """Writes out the posted request and returns the reply that answers
        it."""
        cdef int state
        while True:
            state = self.requests.write_out(self.process, PROCESS_POLL_PERIOD, self.replies.fd)
            if state == WRITTEN:
                return self.wait_for_reply(tree_id)
            if state == CHILD_ENDED:
                return self.reply_of_ended_child(tree_id)
            if state == REPLIES_WAITING:
                # Replies of calls that have ended, dropped as they come
                # whole, or the child's failure reply, which answers this
                # call: none can answer a request not yet read.
                if not self.replies.read():
                    return self.reply_of_ended_child(tree_id)
                reply = self.next_reply()
                if reply is not None:
                    return reply
            # The rest stays in the outbox: the next call, or the stop, goes
            # on with it, so that the child never reads half a request.
            if self.stopping:
                raise_stopped(tree_id)

    cdef int abandon(self) except -1:
        """Tells the child that no one waits for the current call's reply any
        more, without waiting: what the pipe does not take now goes out with
        the next request or the stop, and the next request alone tells the
        child as much. A stop needs no notice."""
        if not self.stopping and self.requests.post(abandoned_call_parts(self.last_sequence)):
            self.requests.write_some()
        return 0

    cdef tuple wait_for_reply(self, str tree_id):
        cdef bint ended
        while True:
            # A stop is told first: a command the stop cut short in the
            # child answers with an error no caller should see.
            if self.stopping:
                raise_stopped(tree_id)
            reply = self.next_reply()
            if reply is not None:
                return reply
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
            if ended:
                return self.reply_of_ended_child(tree_id)

    cdef tuple reply_of_ended_child(self, str tree_id):
        """The reply the child left before it ended, or the error that no
        reply can come."""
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
        tag, or the child's failure reply. Others are dropped, their results
        never loaded. None when the inbox holds neither."""
        while True:
            message = self.replies.take()
            if message is None:
                return None
            try:
                tag, result_type, reply_tree_id, result_size = loaded_head(message)
            except Exception as error:
                log_warning("丢弃格式错误的进程回复: " + str(error))
                continue
            if not (type(tag) is str or (type(tag) is int and tag == self.last_sequence)):
                continue
            try:
                result = loaded_value(message, result_size)
            except Exception as error:
                # A value the child could pickle and this process cannot load
                # (a class only the child can import, a loader that fails
                # here).
                return (UNREADABLE_REPLY, None, error)
            return (result_type, reply_tree_id, result)

    cdef int drain(self) except -1:
        """Reads what the child has written and drops every whole reply,
        while the tree is being stopped: no call waits for them then, and a
        child blocked writing one would never take its stop marker. Only
        while no call holds the line; one that does raises within a poll
        period, and the next look drains."""
        cdef int reads = 0
        if not self.call_lock.acquire(False):
            return 0
        try:
            while reads < _DRAIN_READS and self.replies.fd in dict(self.poller.poll(0)):
                if not self.replies.read():
                    break
                self.replies.drop_whole()
                reads += 1
        finally:
            self.call_lock.release()
        return 0


cdef int require_picklable_request(str command_type, dict params) except -1:
    """TypeError naming the parameter that cannot cross to the child."""
    try:
        require_picklable(params)
    except Exception as error:
        for name, value in params.items():
            try:
                require_picklable(value)
            except Exception as value_error:
                # A blackboard value is known to the caller by its key, not
                # by the parameter that carries it.
                if name == "value" and "key" in params:
                    name = params["key"]
                raise_logged(TypeError, "数据无法跨进程传递: " + str(name) + ", 错误: " + str(value_error))
        raise_logged(TypeError, "命令无法跨进程传递: " + command_type + ", 错误: " + str(error))
    return 0


cdef int raise_unreadable_reply(str command_type, object error) except -1:
    message = "结果无法跨进程传递: " + command_type + ", 错误: " + str(error)
    log_error(message)
    raise RuntimeError(message) from error


cdef int raise_stopped(str tree_id) except -1:
    raise_logged(RuntimeError, "行为树进程已停止: " + tree_id)


cdef int raise_dead_child(object process, str tree_id) except -1:
    # The sentinel can tell before the exit status is there to read.
    process.join(PROCESS_EXIT_SECONDS)
    raise_logged(RuntimeError, "行为树进程已退出: " + tree_id + ", 退出码: " + str(process.exitcode))


cdef int raise_logged(object error_type, str message) except -1:
    log_error(message)
    raise error_type(message)
