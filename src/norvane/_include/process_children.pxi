# The children of one process engine: creating a tree's child, finding it by
# tree id, sending it commands and stopping it. The engine's own registry
# (`trees` or `tree_process`) and `command_queues` dictionaries are the
# record; this object works on them, so the engine's attributes always tell
# which trees exist.
#
# One stop at a time per tree: whoever comes first stops the child, and a
# stop asked for meanwhile, from another thread, waits for that one to end
# instead of waiting on the same child (the child's exit status can be
# collected once only, and a second look would read a child that ended as
# one that runs). Stopping every tree asks every child to stop first, then
# stops the trees one after the other, so that children stuck inside long
# ticks are waited for side by side.
# Needs module_log.pxi, tree_from_file.pxi (with what it needs),
# process_exchange.pxi, process_stop.pxi, process_interrupts.pxi,
# keyed_condition.pxi and thread_start.pxi.
cimport cython

cdef object _getpid = __import__("os").getpid
cdef object _threading = __import__("threading")
cdef object _new_queue = __import__("multiprocessing").Queue
cdef object _new_creation_lock = __import__("threading").RLock
cdef object _new_claim_lock = __import__("threading").RLock


@cython.final
@cython.internal
cdef class _TreeChildren:
    cdef dict processes
    cdef dict command_queues
    cdef list registrations
    cdef dict lines
    cdef object creation_lock
    # Re-entrant: a collection that runs some engine's finaliser may come
    # back to it in the thread that holds it.
    cdef object claim_lock
    cdef object owner_pid
    cdef bint closed
    cdef object __weakref__

    def __cinit__(self, dict processes, dict command_queues, list registrations):
        # A forked process holds a copy of this record; the children are not
        # its own, and stopping them from there would stop the owner's trees.
        self.owner_pid = _getpid()
        self.processes = processes
        self.command_queues = command_queues
        self.registrations = registrations
        self.lines = {}
        self.creation_lock = _new_creation_lock()
        self.claim_lock = _new_claim_lock()
        self.closed = False

    cdef str create(self, object tree_process_class, str xml_text, object tree_id):
        """Starts the child and returns the tree id at once; the child builds
        the tree on its own and reports a failure only as its reply."""
        # Refused before the lock as well, so that no creation waits behind
        # the ones in flight once the children are being stopped.
        self.refuse_when_closed()
        # From before the lock until the record holds the child, or the child
        # has been ended again, no signal handler runs; one that came
        # meanwhile runs once the start is over, and when it raises, the
        # creation ends as any failed one does. A handler runs while this
        # thread holds the lock, re-entrant for that reason, only once the
        # record holds the child, so that one that creates a tree itself
        # gets an id of its own.
        held = hold_signals()
        try:
            # From the id test until the child is held, so that two creations
            # from two threads get the ids they would get one after the other.
            with self.creation_lock:
                self.refuse_when_closed()
                if tree_id is None:
                    tree_id = "tree_" + str(len(self.processes))
                if tree_id in self.processes:
                    raise_logged(ValueError, "行为树ID已存在: " + tree_id)
                # The start runs Python code all along (the queues' locks,
                # multiprocessing's start, loguru's fork hooks), where an
                # exception sent to this thread with PyThreadState_SetAsyncExc
                # would cut it short half-way: a child that never gets its
                # data, a fork server that dies in its hand-over, a lock
                # left held, a semaphore left in /dev/shm. So it is made in
                # a helper thread, where nothing is sent, while this one
                # waits; such an exception is raised once the child is held,
                # as a handler's is. In a program of one thread nothing can
                # send one, and the start is made here (the signals are held).
                call_whole_unless_alone(_ChildStart(self, tree_process_class, xml_text, tree_id))
                try:
                    run_what_is_pending()
                    held.deliver()
                except BaseException:
                    # The id stays free: the tree is stopped as any other,
                    # which waits for a stop another thread has begun; made
                    # whole as the start was, or a second exception sent
                    # would leave held a tree that refuses every call.
                    call_to_its_end(_TreeStop(self, tree_id))
                    raise
        finally:
            held.give_back()
        log_info("从XML文本创建行为树: " + tree_id)
        return tree_id

    cdef int start_child(self, object tree_process_class, str xml_text, str tree_id) except -1:
        """Starts the child of `tree_id` and puts it in the record; a start
        that fails leaves neither a child nor the id taken. Made by a helper
        thread (see create)."""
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
            method = start_tree_child(process)
            line = _ChildLine(process, requests)
            if method == "fork":
                # A fork that raced the main thread's end copies an
                # interpreter that starts no thread; the child ends at once,
                # and the creation is refused after all.
                self.refuse_when_closed()
        except BaseException as error:
            # The id stays free. A registration that cannot be pickled for a
            # spawned child fails before any child exists, and the error
            # names its action; a child no record holds would keep the
            # interpreter's exit waiting for it.
            del self.command_queues[tree_id]
            if process.pid is not None:
                end_unheld_child(tree_id, process, requests)
            else:
                requests.close()
                if isinstance(error, Exception):
                    name_unpicklable_registration(self.registrations, error)
            raise
        self.lines[tree_id] = line
        self.processes[tree_id] = process
        return 0

    cdef int refuse_when_closed(self) except -1:
        """Refuses a creation once the interpreter's exit has begun, that is
        from the end of the main thread on, as the interpreter itself then
        refuses a fork or a new thread: a child started then would outlive
        the exit's stops, or be a copy of an interpreter that starts no
        thread. The error is the creating thread's to handle; nothing is
        logged, as the program is ending."""
        if self.closed or main_thread_has_ended():
            raise RuntimeError("can't start new process at interpreter shutdown")
        return 0

    cdef int refuse_creations(self) except -1:
        """Refuses every later creation at once, then waits for the ones in
        flight, whose children are held once it returns."""
        self.closed = True
        with self.creation_lock:
            pass
        return 0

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

    cdef _ChildStop claim(self, str tree_id, list awaited, _StopBatch batch=None):
        """The stop of `tree_id` for the caller to carry out, as part of
        `batch` if one is given; None when the tree is not held, or when
        another stop of it is under way already, which is then added to
        `awaited`. Calls waiting on the tree raise from now on."""
        process = self.processes.get(tree_id)
        line = self.lines.get(tree_id)
        if process is None or line is None:
            return None
        # Made outside the lock, which is held only for the few steps that
        # hand the stop out.
        fresh = _ChildStop(tree_id, process, (<_ChildLine>line).requests)
        fresh.batch = batch
        with self.claim_lock:
            if self.lines.get(tree_id) is not line:
                return None
            current = (<_ChildLine>line).stop
            if current is not None:
                awaited.append(current)
                return None
            fresh.line = line
            fresh.record = self
            (<_ChildLine>line).stop = fresh
            (<_ChildLine>line).stop_waiting()
        return fresh

    cdef int settle(self, _ChildStop stop) except -1:
        """After the stop: the tree is forgotten unless its stop failed, when
        a later stop may try again; those waiting for the stop go on. Once
        only: a batch's stop may be settled by its own stop_tree or, failing
        that, by the walk that asked for it."""
        if stop.done.is_set():
            return 0
        try:
            with self.claim_lock:
                (<_ChildLine>stop.line).stop = None
                if stop.error is None:
                    tree_id = stop.tree_id
                    if self.processes.get(tree_id) is stop.process:
                        del self.processes[tree_id]
                    if self.command_queues.get(tree_id) is stop.requests.queue:
                        del self.command_queues[tree_id]
                    if self.lines.get(tree_id) is stop.line:
                        del self.lines[tree_id]
            if stop.error is None:
                log_info("行为树进程已停止: " + stop.tree_id)
        finally:
            stop.done.set()
        return 0

    cdef int stop(self, str tree_id) except -1:
        """Calls waiting on this tree, in other threads, raise at once; the
        tree is forgotten even when its child had to be killed. A stop that
        another thread has begun is waited for, not repeated; a tree no
        longer held was stopped by another thread since the caller's check."""
        cdef _ChildStop stop
        if _getpid() != self.owner_pid:
            self.processes.pop(tree_id, None)
            self.command_queues.pop(tree_id, None)
            self.lines.pop(tree_id, None)
            return 0
        while True:
            awaited = []
            stop = self.claim(tree_id, awaited)
            if stop is None:
                if not awaited:
                    return 0
                stop = <_ChildStop>awaited[0]
                if not is_carried_out_here(stop):
                    if not wait_for_stop(stop):
                        return 0
                    # That stop failed and the tree is still held: this one
                    # tries.
                    continue
            self.carry_out(stop)
            return 0

    cdef int carry_out(self, _ChildStop stop) except -1:
        """Ends the child of `stop` (and, the first time, every child of its
        batch), then forgets the tree; raises what cut the stop short or made
        it fail, and the tree stays held then."""
        try:
            if stop.batch is None:
                end_tree_processes([stop])
            else:
                (<_StopBatch>stop.batch).finish()
        except BaseException as error:
            cut_short([stop] if stop.batch is None else (<_StopBatch>stop.batch).stops, error)
            raise
        finally:
            self.settle(stop)
        if stop.error is not None:
            raise stop.error
        return 0

    cdef _StopBatch ask_to_stop(self, list tree_ids):
        """Asks the child of every tree of `tree_ids` to stop at once, and
        returns their stops as a batch, for stop() to carry out tree by tree
        in this thread. Trees that another stop is ending already are left
        to it."""
        cdef _ChildStop stop
        batch = _StopBatch()
        if _getpid() != self.owner_pid:
            return batch
        try:
            for tree_id in tree_ids:
                stop = self.claim(tree_id, [], batch)
                if stop is not None:
                    batch.stops.append(stop)
            batch.ask()
        except BaseException as error:
            self.give_up(batch, error)
            raise
        return batch

    cdef int give_up(self, _StopBatch batch, object error) except -1:
        """The stops of `batch` not yet carried out keep their trees, for a
        later stop to end: an interrupt (Ctrl-C), or a stop that failed, cut
        the walk short."""
        cdef _ChildStop stop
        for stop in batch.stops:
            if not stop.done.is_set():
                cut_short([stop], error)
                self.settle(stop)
        return 0

    cdef int carry_out_rest(self, _StopBatch batch) except -1:
        """Carries out the stops of `batch` that no stop_tree has: their
        children have been asked to stop, and are not left so."""
        cdef _ChildStop stop
        for stop in batch.stops:
            if not stop.done.is_set():
                self.carry_out(stop)
        return 0

    def stop_leftovers(self):
        """The engine's finaliser: every tree still held is stopped, side by
        side, so that one failure leaves no other child running."""
        cdef _StopsUnderOneDeadline stops = _StopsUnderOneDeadline()
        stops.begin([self])
        stops.finish()


cdef bint main_thread_has_ended() except -1:
    """True from the moment the interpreter begins to end the program, as
    its main thread returns, before it joins the other threads and runs the
    exit hooks: threading notes that moment in `_SHUTTING_DOWN`. (Where it
    does not, the exit hooks' refusal still holds.)"""
    return getattr(_threading, "_SHUTTING_DOWN", False)


cdef bint is_carried_out_here(_ChildStop stop) except -1:
    """Whether `stop`, found under way, is one of a batch this thread asked
    for and has still to carry out, rather than one to wait for."""
    return (stop.batch is not None and stop.thread == _get_thread_ident()
            and (<_StopBatch>stop.batch).state != BATCH_FINISHING)


cdef bint wait_for_stop(_ChildStop stop) except -1:
    """Waits until `stop`, begun by another thread, has ended; True when it
    failed and its tree is still held. A stop begun by this very thread is
    under way further up its stack (a collection ran a finaliser inside it)
    and is not waited for."""
    if stop.thread == _get_thread_ident():
        return False
    stop.done.wait()
    return stop.error is not None


cdef int cut_short(list stops, object error) except -1:
    """Stops an interrupt (Ctrl-C) ended before they were done keep their
    trees, for a later stop to end."""
    cdef _ChildStop stop
    for stop in stops:
        if stop.error is None:
            stop.error = error
    return 0


@cython.final
@cython.internal
cdef class _ChildStart:
    """A record's start_child, as the step a helper thread runs."""
    cdef _TreeChildren record
    cdef object tree_process_class
    cdef str xml_text
    cdef str tree_id

    def __cinit__(self, _TreeChildren record, tree_process_class, str xml_text, str tree_id):
        self.record = record
        self.tree_process_class = tree_process_class
        self.xml_text = xml_text
        self.tree_id = tree_id

    def __call__(self):
        self.record.start_child(self.tree_process_class, self.xml_text, self.tree_id)


@cython.final
@cython.internal
cdef class _TreeStop:
    """A record's stop of one tree, as the step a helper thread runs."""
    cdef _TreeChildren record
    cdef str tree_id

    def __cinit__(self, _TreeChildren record, str tree_id):
        self.record = record
        self.tree_id = tree_id

    def __call__(self):
        self.record.stop(self.tree_id)


cdef int end_unheld_child(str tree_id, object process, _RequestPipe requests) except -1:
    cdef _ChildStop stop = _ChildStop(tree_id, process, requests)
    end_tree_processes([stop])
    if stop.error is not None:
        raise stop.error
    return 0


@cython.final
@cython.internal
cdef class _StopsUnderOneDeadline:
    """Stops every tree of some engines' records side by side: creations
    are refused from the start, every child is asked to stop, then all are
    waited for under one deadline. Trees that other threads are stopping
    meanwhile are waited for too, so that no child is left to a second
    look. Failures are logged, each with its exception, and stop nothing
    else."""
    cdef list stops
    cdef list awaited
    cdef double deadline

    def __cinit__(self):
        self.stops = []
        self.awaited = []
        self.deadline = 0.0

    cdef int begin(self, list records) except -1:
        cdef _TreeChildren record
        owned = [record for record in records if record.owner_pid == _getpid()]
        # Every record refuses creations before any waits for the ones in
        # flight.
        for record in owned:
            record.closed = True
        for record in owned:
            record.refuse_creations()
        try:
            for record in owned:
                for tree_id in list(record.processes):
                    stop = record.claim(tree_id, self.awaited)
                    if stop is not None:
                        self.stops.append(stop)
            self.deadline = begin_stops(self.stops)
        except BaseException as error:
            self.give_up(error)
            raise
        return 0

    cdef int give_up(self, object error) except -1:
        """Whatever an interrupt cut short is left to a later stop."""
        cdef _ChildStop stop
        cut_short(self.stops, error)
        stops, self.stops = self.stops, []
        for stop in stops:
            (<_TreeChildren>stop.record).settle(stop)
        return 0

    cdef int finish(self) except -1:
        cdef _ChildStop stop
        try:
            finish_stops(self.stops, self.deadline)
        except BaseException as error:
            self.give_up(error)
            raise
        for stop in self.stops:
            (<_TreeChildren>stop.record).settle(stop)
        for stop in self.stops:
            if stop.error is not None:
                log_error("停止行为树进程失败: " + stop.tree_id + ", 错误: " + str(stop.error), stop.error)
        for stop in self.awaited:
            wait_for_stop(stop)
        self.stops = []
        self.awaited = []
        return 0


cdef int stop_every_tree(object engine, _TreeChildren children) except -1:
    """The engine's stop_tree for every tree, in the order of creation,
    once every child has been asked to stop: the first stop waits for all
    of them side by side, and the log lines come in that order."""
    processes = children.processes
    tree_ids = list(processes)
    batch = children.ask_to_stop(tree_ids)
    try:
        for tree_id in tree_ids:
            # Another thread may have stopped it while earlier trees were
            # stopped; failing on it would leave the later ones running.
            if tree_id in processes:
                engine.stop_tree(tree_id)
    except BaseException as error:
        children.give_up(batch, error)
        raise
    children.carry_out_rest(batch)
    log_info("所有行为树进程已停止")
    return 0


cdef str create_child_tree_from_file(object engine, str file_path, object tree_id):
    return tree_from_file(file_path, lambda xml_text: engine.create_tree_from_text(xml_text, tree_id))
