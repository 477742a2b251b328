# The children of one process engine: creating a tree's child, finding it by
# tree id, sending it commands and stopping it. The engine's own registry
# (`trees` or `tree_process`) and `command_queues` dictionaries are the
# record; this object works on them, so the engine's attributes always tell
# which trees exist.
# Needs module_log.pxi, tree_from_file.pxi (with what it needs),
# process_exchange.pxi and process_stop.pxi.
cimport cython

cdef object _getpid = __import__("os").getpid
cdef object _new_queue = __import__("multiprocessing").Queue
cdef object _new_creation_lock = __import__("threading").Lock


@cython.final
@cython.internal
cdef class _TreeChildren:
    cdef dict processes
    cdef dict command_queues
    cdef list registrations
    cdef dict lines
    cdef object creation_lock
    cdef object owner_pid
    cdef bint closed

    def __cinit__(self, dict processes, dict command_queues, list registrations):
        # A forked process holds a copy of this record; the children are not
        # its own, and stopping them from there would stop the owner's trees.
        self.owner_pid = _getpid()
        self.processes = processes
        self.command_queues = command_queues
        self.registrations = registrations
        self.lines = {}
        self.creation_lock = _new_creation_lock()
        self.closed = False

    cdef str create(self, object tree_process_class, str xml_text, object tree_id):
        """Starts the child and returns the tree id at once; the child builds
        the tree on its own and reports a failure only as its reply."""
        # From the id test until the child is held, so that two creations
        # from two threads get the ids they would get one after the other.
        with self.creation_lock:
            if self.closed:
                # The children were stopped for the interpreter's exit; one
                # started now would outlive them all, so it is refused, as
                # the interpreter itself refuses a fork then.
                raise_logged(RuntimeError, "can't start new process at interpreter shutdown")
            if tree_id is None:
                tree_id = "tree_" + str(len(self.processes))
            if tree_id in self.processes:
                raise_logged(ValueError, "行为树ID已存在: " + tree_id)
            command_queue = _new_queue()
            result_queue = _new_queue()
            requests = _RequestPipe(command_queue)
            self.command_queues[tree_id] = command_queue
            process = tree_process_class(
                tree_id=tree_id,
                xml_text=xml_text,
                action_registrations=self.registrations,
                command_queue=command_queue,
                result_queue=result_queue,
            )
            try:
                process.start()
                line = _ChildLine(process, requests)
            except BaseException:
                # The id stays free. A registration that cannot be pickled
                # for a spawned child fails before any child exists; an
                # interrupt (Ctrl-C) can come once the child runs, and a
                # child no record holds would keep the interpreter's exit
                # waiting for it.
                del self.command_queues[tree_id]
                if process.pid is not None:
                    end_tree_process(process, requests, tree_id)
                else:
                    requests.close()
                raise
            self.lines[tree_id] = line
            self.processes[tree_id] = process
        log_info("从XML文本创建行为树: " + tree_id)
        return tree_id

    cdef int require(self, str tree_id) except -1:
        if tree_id not in self.processes:
            raise_logged(RuntimeError, "行为树未创建: " + tree_id)
        return 0

    cdef object send(self, str tree_id, str command_type, dict params):
        line = self.lines.get(tree_id)
        if line is None:
            # stopped by another thread since the caller's check
            raise_logged(RuntimeError, "行为树未创建: " + tree_id)
        return (<_ChildLine>line).call(tree_id, command_type, params)

    cdef int stop(self, str tree_id) except -1:
        """Calls waiting on this tree, in other threads, raise at once; the
        tree is forgotten even when its child had to be killed."""
        process = self.processes.get(tree_id)
        command_queue = self.command_queues.get(tree_id)
        line = self.lines.get(tree_id)
        if process is None or command_queue is None or line is None:
            # stopped by another thread since the caller's check
            raise_logged(RuntimeError, "行为树未创建: " + tree_id)
        if _getpid() != self.owner_pid:
            del self.processes[tree_id]
            del self.command_queues[tree_id]
            self.lines.pop(tree_id, None)
            return 0
        (<_ChildLine>line).stop_waiting()
        end_tree_process(process, (<_ChildLine>line).requests, tree_id)
        if self.processes.get(tree_id) is process:
            del self.processes[tree_id]
        if self.command_queues.get(tree_id) is command_queue:
            del self.command_queues[tree_id]
        if self.lines.get(tree_id) is line:
            del self.lines[tree_id]
        log_info("行为树进程已停止: " + tree_id)
        return 0

    def stop_leftovers(self):
        """The engine's finaliser: every tree still held is stopped, each on
        its own, so that one failure leaves no other child running."""
        if _getpid() != self.owner_pid:
            return
        # Only the interpreter's exit runs this while the engine can still be
        # called: no child may start behind the stops, where nothing would
        # ever stop it and the exit would wait for it for good.
        with self.creation_lock:
            self.closed = True
        for tree_id in list(self.processes):
            try:
                self.stop(tree_id)
            except Exception as error:
                log_error("停止行为树进程失败: " + str(tree_id) + ", 错误: " + str(error), error)


cdef _TreeChildren open_tree_children(object engine, dict processes):
    """The children record of a new engine, whose trees are stopped when the
    engine is collected or the interpreter exits."""
    children = _TreeChildren(processes, engine.command_queues, engine.action_registrations)
    exit_guard.watch(engine, children.stop_leftovers)
    return children


cdef int stop_every_tree(object engine, dict processes) except -1:
    for tree_id in list(processes):
        # Another thread may have stopped it while earlier trees were
        # stopped; failing on it would leave the later ones running.
        if tree_id in processes:
            engine.stop_tree(tree_id)
    log_info("所有行为树进程已停止")
    return 0


cdef str create_child_tree_from_file(object engine, str file_path, object tree_id):
    return tree_from_file(file_path, lambda xml_text: engine.create_tree_from_text(xml_text, tree_id))
