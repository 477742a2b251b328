# The child side of a process engine: the steps of a TreeProcess, which
# builds its worker engine and its tree in the child, then serves the
# commands of its command queue one at a time. Each engine module defines
# its own TreeProcess on top of them and hands them what its children
# differ in, the worker engine class and the command table:
#     def run(self):
#         run_tree_process(self, SequentialEngine)
#     def _process_command(self, command):
#         serve_command(self, command, sequential_command)
# Needs module_log.pxi, process_protocol.pxi, process_interrupts.pxi and
# halt_at_stop.pxi.
cimport cython
from cpython.exc cimport PyErr_CheckSignals
from posix.time cimport CLOCK_MONOTONIC, clock_gettime, timespec


cdef extern from "<poll.h>" nogil:
    ctypedef unsigned long nfds_t
    struct pollfd:
        int fd
        short events
        short revents
    int poll(pollfd *fds, nfds_t nfds, int timeout)
    const short POLLIN

cdef object _getppid = __import__("os").getppid
cdef object _exit_now = __import__("os")._exit
cdef object _sleep = __import__("time").sleep
cdef object _new_thread = __import__("threading").Thread
cdef object _start_bare_thread = __import__("_thread").start_new_thread
cdef object _parent_process = __import__("multiprocessing").parent_process
cdef object _ProcessQueue = __import__("multiprocessing.queues", fromlist=["Queue"]).Queue


cdef int set_up_tree_process(object process, str tree_id, str xml_text, list action_registrations,
                             object command_queue, object result_queue) except -1:
    process.tree_id = tree_id
    process.xml_text = xml_text
    process.action_registrations = action_registrations
    process.command_queue = command_queue
    process.result_queue = result_queue
    process.engine = None
    process.running = True
    log_info("初始化行为树进程: " + tree_id)
    return 0


# How the interpreter refuses a thread once its exit has begun.
cdef str INTERPRETER_SHUTDOWN = "at interpreter shutdown"
# How often a child looks whether the engine's process still lives.
cdef double PARENT_CHECK_PERIOD = 0.25
# How long an orphaned child's last log line may take before it ends anyway:
# the sink may be a pipe that no one reads any more.
cdef double ORPHAN_LOG_SECONDS = 1.0


@cython.final
@cython.internal
cdef class _ParentWatch:
    """Ends an orphaned child from a thread of its own, whether the child
    waits for a command or is inside a tick: its results can reach no one.

    Under fork and spawn the engine is the child's parent, and a change of
    parent tells that it died; the engine's sentinel cannot tell there, as
    under fork every sibling started later holds a copy of its write end.
    A fork server's children have the server for parent instead, and no
    sibling holds the sentinel's write end, so it tells there."""
    cdef object engine
    cdef bint engine_is_parent
    cdef str tree_id

    def __cinit__(self, engine, str tree_id):
        self.engine = engine
        self.engine_is_parent = _getppid() == engine.pid
        self.tree_id = tree_id

    cdef bint engine_has_ended(self) except -1:
        if self.engine_is_parent:
            return _getppid() != self.engine.pid
        return not self.engine.is_alive()

    def __call__(self):
        while not self.engine_has_ended():
            _sleep(PARENT_CHECK_PERIOD)
        note = _new_thread(target=self.note_parent_gone, daemon=True)
        note.start()
        note.join(ORPHAN_LOG_SECONDS)
        _exit_now(0)

    def note_parent_gone(self):
        log_warning("行为树进程 " + self.tree_id + " 的父进程已退出，进程结束")


cdef int watch_parent(object process) except -1:
    """Only in the started child: run() called in the engine's own process
    (as the tests do) has nothing to watch."""
    if _current_process() is not process:
        return 0
    engine = _parent_process()
    if engine is not None:
        # The low-level start does not wait for the thread to run, which
        # threading's does, at a cost the first reply of every tree would pay.
        try:
            _start_bare_thread(_ParentWatch(engine, process.tree_id), ())
        except RuntimeError as error:
            if INTERPRETER_SHUTDOWN not in str(error):
                raise
            # Forked just as the engine's main thread ended, this copy of its
            # interpreter starts no thread. The engine refuses the tree, or
            # stops it with the others at exit; it ends here without a word.
            _exit_now(0)
    return 0


cdef int run_tree_process(object process, object engine_class) except -1:
    """Every failure while building or serving ends the child with its one
    failure reply, tagged with the child's name and logged first. The worker
    engine, and with it the tree, is let go once the loop has ended: a
    spawned child's interpreter would otherwise hold it to its very end."""
    leave_interrupts_to_engine(process)
    try:
        process.engine = engine_class()
        for action_id, tick_functor, ports_list in process.action_registrations:
            process.engine.register_action_behavior(action_id, tick_functor, ports_list)
        process.engine.create_tree_from_text(process.xml_text)
        log_info("行为树进程 " + process.tree_id + " 已创建行为树")
        # Started only now, as the loop is about to wait: a thread that wants
        # the interpreter while the tree is built holds the build up.
        watch_parent(process)
        while process.running:
            command = take_command(process)
            if command is None:
                halt_for_good(process.engine, process.tree_id)
                return 0
            process._process_command(command)
    except Exception as error:
        message = "行为树进程 " + process.tree_id + " 发生错误: " + str(error)
        log_error(message, error)
        send_reply(process, process.name, "error", message)
    finally:
        process.engine = None
    return 0


cdef object take_command(object process):
    """The next command of the command queue, as _process_command takes it,
    or None for the stop marker. A request whose params cannot be loaded
    here is answered with its error reply and passed over: one value the
    child cannot read fails one call, not the tree."""
    command_queue = process.command_queue
    if not isinstance(command_queue, _ProcessQueue):
        # run() called in the engine's own process, on a queue of that
        # process: its items are the commands themselves.
        return command_queue.get()
    while True:
        message = command_queue._reader.recv_bytes()
        head = loaded_head(message)
        if head is None:
            return None
        if is_abandoned_call(head):
            # Its command is over: it was cut short, or it ended before the
            # notice came.
            continue
        sequence, command_type, params_size = head
        try:
            params = loaded_value(message, params_size)
        except Exception as error:
            put_command_error(process, sequence, command_type, error)
            continue
        return {"type": command_type, "params": params, "sequence": sequence}


cdef int put_command_error(object process, object sequence, object cmd_type, object error) except -1:
    error_msg = "处理命令 " + str(cmd_type) + " 时发生错误: " + str(error)
    log_error(error_msg, error)
    send_reply(process, sequence, "error", error_msg)
    return 0


cdef object _write_to_pipe = __import__("os").write


cdef int send_reply(object process, object tag, object result_type, object result) except -1:
    """Pickles the reply once and writes those very bytes on the result
    queue's pipe, from this thread; raises what pickling raises before
    anything is written. The queue's put would leave the pickling to its
    feeder thread, later, while a tick thread may change the value, and
    the child's exit would wait for that thread to write a reply nobody
    reads. The write blocks while the pipe is full: a waiting call reads as
    the bytes come, and a stop reads and drops what no call waits for."""
    parts = reply_parts(tag, result_type, process.tree_id, result)
    result_queue = process.result_queue
    if not isinstance(result_queue, _ProcessQueue):
        # run() called in the engine's own process, on a queue of that
        # process.
        result_queue.put(reply_envelope(tag, result_type, process.tree_id, result))
        return 0
    write_all(result_queue._writer.fileno(), framed(parts))
    return 0


cdef int write_all(int fd, list chunks) except -1:
    """Writes every byte of `chunks` on the blocking pipe `fd`, one after
    the other; a write a signal cuts short goes on where it stopped."""
    cdef Py_ssize_t written
    for chunk in chunks:
        written = _write_to_pipe(fd, chunk)
        if written < len(chunk):
            rest = memoryview(chunk)[written:]
            while len(rest):
                rest = rest[_write_to_pipe(fd, rest):]
    return 0


cdef int serve_command(object process, dict command, command_table table) except -1:
    """One reply for every command, an error reply included; a failing
    command never ends the child."""
    cmd_type = command.get("type")
    cmd_params = command.get("params", {})
    sequence = command.get("sequence")
    try:
        if cmd_type == "stop":
            process.running = False
            send_reply(process, sequence, "stop", None)
            return 0
        result = table(process, process.engine, cmd_type, cmd_params)
        if result is UNKNOWN_COMMAND:
            error_msg = "未知命令类型: " + str(cmd_type)
            log_error(error_msg)
            send_reply(process, sequence, "error", error_msg)
        elif result is CUT_SHORT:
            # No one reads it: its call has ended, or the tree is being
            # stopped, which its caller is told by the engine itself.
            send_reply(process, sequence, "error", "命令 " + str(cmd_type) + " 已中止: 无人等待其结果")
        else:
            send_reply(process, sequence, cmd_type, result)
    except Exception as e:
        put_command_error(process, sequence, cmd_type, e)
    return 0


# How often at most a loop of ticks looks at its command queue: a tree of
# built-in nodes ticks in well under a microsecond and a look costs about as
# much. A loop so ends within this much of the look that would end it: at
# its next tick, for any tick that takes longer.
cdef long long CALL_LOOK_NANOSECONDS = 20000


@cython.final
@cython.internal
cdef class _CallWatch:
    """Whether the call a loop of ticks serves still waits: the child's
    command queue stays empty while it does, as calls on one tree go one at
    a time."""
    cdef int fd
    cdef long long next_look

    def __cinit__(self, int fd):
        self.fd = fd
        self.next_look = 0

    cdef bint still_waits(self) except -1:
        cdef timespec now
        cdef long long now_ns
        cdef pollfd commands
        clock_gettime(CLOCK_MONOTONIC, &now)
        now_ns = now.tv_sec * 1000000000LL + now.tv_nsec
        if now_ns < self.next_look:
            return True
        self.next_look = now_ns + CALL_LOOK_NANOSECONDS
        commands.fd = self.fd
        commands.events = POLLIN
        commands.revents = 0
        # A look cut short by a signal (-1) has seen nothing.
        return poll(&commands, 1, 0) <= 0


cdef object call_watch(object process):
    """What a command that ticks again and again asks, between two ticks,
    whether its call still waits (call_still_waits). None for run() called
    in the engine's own process, on a queue of that process: its loops run
    to their end."""
    command_queue = process.command_queue
    if not isinstance(command_queue, _ProcessQueue):
        return None
    return _CallWatch(command_queue._reader.fileno())


cdef bint call_still_waits(object watch) except -1:
    """The go-on check of a child's loop of ticks (tick_loops.pxi): a tree of
    built-in nodes runs no Python code while it ticks, so a signal handler
    of the child gets its chance here; then whether anything has come on
    the command queue: the notice of an abandoned call, a later request or
    the stop marker."""
    PyErr_CheckSignals()
    return watch is None or (<_CallWatch>watch).still_waits()


cdef inline object loop_result(object result):
    """What a command table returns for a loop of ticks: its result, or
    CUT_SHORT when call_still_waits ended it."""
    return CUT_SHORT if result is None else result
