"""
线程引擎模块

实现基于线程的行为树引擎，适用于需要并发处理的场景。
每个行为树在独立的线程中运行，提高处理效率。
"""
cimport cython
from libcpp.deque cimport deque

import threading
from typing import Any, Dict, List, Optional, Type, Callable, Tuple

from loguru import logger

from norvane.core import BehaviorTreeFactory, NodeStatus, TreeNode
from norvane.nodes.halvet import SimpleActionNode
from norvane.engine.ostrin import SequentialEngine

include "module_log.pxi"
include "exact_args.pxi"
include "engine_messages.pxi"
include "action_registration.pxi"
include "tree_file.pxi"
include "missing_extra.pxi"
include "tick_loops.pxi"
include "keyed_condition.pxi"
include "thread_start.pxi"
include "halt_at_stop.pxi"

cdef object _is_finalizing = __import__("sys").is_finalizing


cdef object exact_result(object value, type expected):
    """The exact-type check of a declared result, with Cython's own error
    text. Cython converts a def function's result declared `int` (True comes
    back as 1), while callers rely on the declared type being exactly what
    they get, as for the arguments: such functions switch annotation typing
    off and pass their result through here. None passes."""
    if value is None or type(value) is expected:
        return value
    raise TypeError("Expected %s, got %.200s"
                    % (_type_name(expected), _type_name(type(value))))


cdef str command_failure(str tree_id, str command_type, object reason):
    return "行为树 " + tree_id + " 执行命令 " + command_type + " 失败: " + str(reason)


cdef str tree_stopped(str tree_id):
    return "行为树 " + tree_id + " 已停止"


cdef str worker_ended(str tree_id):
    return "行为树线程 " + tree_id + " 已结束"


cdef str call_inside_own_call(str tree_id):
    return "当前线程已有一条命令在等待行为树 " + tree_id + "，不能在其等待中再次调用该行为树"


cdef str call_inside_own_creation(str tree_id):
    return "当前线程正在创建行为树 " + tree_id + "，其工作线程启动之前不能调用该行为树"


# A caller's waits end every slice, to look again at what they wait for:
# what reaches a waiting thread without waking it (a signal the system
# handed to another thread, an exception sent to this one) is seen within
# one slice. A caller is woken by the change it waits for, never by the
# slice, so a call never pays for it.
cdef double WAIT_SLICE = 0.02

# What a thread waits for on a tree's condition, the key it waits under:
# the worker, for a request; a stop, for the worker's end. A caller waits
# under its ticket, numbered from FIRST_TICKET on, for its turn and then
# for its reply.
cdef unsigned long long FOR_REQUEST = 0
cdef unsigned long long FOR_END = 1
cdef unsigned long long FIRST_TICKET = 2


cdef struct _InLine:
    unsigned long long ticket
    long thread


@cython.final
cdef class _TreeCondition(KeyedCondition):
    """The condition of one tree's exchange, which also serves the tree's
    callers one after another.

    The two slots carry one request and one reply with nothing to tell whose
    they are, so a caller holds the tree's turn (`turn_taken`) from posting
    its request until it has taken the reply; the others wait in their
    order of arrival, each under its ticket, with their requests kept
    aside. Each change wakes only the thread whose move it is: a posted
    request the worker, a reply the caller holding the turn. A turn given
    back goes straight to the first in line: the giver posts that caller's
    request for it, so the caller wakes once, to its reply. A stop and the
    worker's end wake every waiter.

    The worker takes a request out of the slot and runs it with the lock
    released (`running` names it meanwhile): a caller interrupted by a
    signal takes the lock back before it leaves, and a command may last for
    ever. A caller that leaves while its command runs sets `caller_left`
    and leaves the turn taken; the worker then drops the reply and passes
    the turn on, so that the next caller never takes it for its own. A
    command that ticks again and again ends at its next tick once its
    caller has left or a stop has come.

    A stop sets `stopping` before it waits for the lock: from then on no
    caller posts and the worker takes no request, so the stop waits only
    for the command in progress and every other caller gets the stopped
    error. The worker sets `ended` as its last act, and so does a creation
    whose worker never took its record up: from then on a call is answered
    at once, and a stop knows the worker is gone, whatever a join that an
    interrupt cut short has left in the thread's own state."""

    # The callers waiting for the turn, in their order of arrival: the turn
    # goes to the first, so that a caller that calls again and again cannot
    # take it back, time after time, from those that came before it.
    cdef deque[_InLine] waiting
    # Their requests, by ticket.
    cdef dict requests
    cdef unsigned long long next_ticket
    cdef public bint turn_taken
    # The ticket and thread of the call that holds the turn (0: none, or
    # the worker's once that caller has left).
    cdef unsigned long long turn_ticket
    cdef long turn_holder
    cdef public bint stopping
    cdef public bint caller_left
    cdef public bint ended
    cdef public object running
    # Whether the worker has taken its record up (see own_record), under
    # the engine's registry lock.
    cdef bint taken_up
    # The thread creating the tree until the worker's start is under way
    # (0 then): only a signal handler run inside that creation can call the
    # tree from it, and no worker could start to answer while it waits.
    cdef long creator

    def __cinit__(self):
        self.requests = {}
        self.next_ticket = FIRST_TICKET
        self.running = None
        self.creator = PyThread_get_thread_ident()

    cdef bint waits_here(self) noexcept:
        """Whether a call of this thread already waits on this tree: it holds
        the turn, or waits in line for it. Only a signal handler run inside
        that call can call again from this thread, and that call could only
        wait for the one it interrupted."""
        cdef long me = PyThread_get_thread_ident()
        cdef _InLine entry
        if self.turn_taken and self.turn_holder == me:
            return True
        for entry in self.waiting:
            if entry.thread == me:
                return True
        return False

    cdef bint holds_turn(self, unsigned long long ticket) noexcept:
        return self.turn_taken and self.turn_ticket == ticket

    cdef int give_turn_back(self, list command) except -1:
        """Holding the lock, once the call holding the turn is done with it:
        hands the turn to the first in line, posting its request and waking
        the worker for it, or leaves it free."""
        cdef _InLine first
        self.turn_taken = False
        self.turn_ticket = 0
        self.turn_holder = 0
        if self.waiting.empty():
            return 0
        if self.stopping or self.ended or command[0] is not None:
            # Not to be handed over: the first in line looks for itself. A
            # request handed to an ended worker would wake no one, and its
            # caller would learn of the end only at its next slice.
            self.notify(self.waiting.front().ticket)
            return 0
        first = self.waiting.front()
        self.waiting.pop_front()
        command[0] = self.requests.pop(first.ticket)
        self.turn_taken = True
        self.turn_ticket = first.ticket
        self.turn_holder = first.thread
        self.notify(FOR_REQUEST)
        return 0

    cdef int mark_ended(self) except -1:
        """No worker serves the tree from now on: every waiter learns it."""
        self.acquire()
        try:
            self.ended = True
            self.notify_all()
        finally:
            self.release()
        return 0


cdef unsigned long long join_line(_TreeCondition cond, dict request) except? 0:
    """Holding the lock: puts the caller in line, with its request."""
    cdef _InLine entry
    entry.ticket = cond.next_ticket
    entry.thread = PyThread_get_thread_ident()
    cond.requests[entry.ticket] = request
    cond.next_ticket += 1
    cond.waiting.push_back(entry)
    return entry.ticket


cdef void leave_the_line(_TreeCondition cond, unsigned long long ticket) noexcept:
    """Holding the lock: withdraws the ticket, if still in line (a turn
    handed to it has taken it out). A first in line that leaves while the
    turn is free hands it to the next: the turn may have been left free
    for a moment, for a caller about to take it."""
    cdef size_t index
    for index in range(cond.waiting.size()):
        if cond.waiting[index].ticket == ticket:
            cond.waiting.erase(cond.waiting.begin() + index)
            cond.requests.pop(ticket, None)
            if index == 0 and not cond.turn_taken and not cond.waiting.empty():
                cond.notify(cond.waiting.front().ticket)
            return


cdef bint wait_for_turn(_TreeCondition cond, list command, unsigned long long ticket) except -1:
    """Holding the lock, in line: waits for the tree's turn, after the
    callers that came before, and returns True once it holds it (handed
    over with its request posted, or taken, for it to post), or False once
    a stop is under way."""
    while not cond.holds_turn(ticket):
        if cond.stopping or command[0] is False:
            return False
        if not cond.turn_taken and cond.waiting.front().ticket == ticket:
            cond.waiting.pop_front()
            cond.turn_taken = True
            cond.turn_ticket = ticket
            cond.turn_holder = PyThread_get_thread_ident()
            command[0] = cond.requests.pop(ticket)
            cond.notify(FOR_REQUEST)
            return True
        cond.wait(ticket, WAIT_SLICE)
    return True


cdef bint wait_for_reply(_TreeCondition cond, list slot, unsigned long long ticket) except -1:
    """Holding the lock, and the turn: waits until slot[0] holds a reply and
    returns True, or returns False once no worker will fill it."""
    while slot[0] is None:
        if cond.ended:
            return False
        cond.wait(ticket, WAIT_SLICE)
    return True


cdef bint leave_interrupted(_TreeCondition cond, list command, list result,
                            dict request) except -1:
    """Holding the lock, in a caller whose wait for the reply to `request` was
    interrupted: leaves nothing of the call behind for the tree's next
    caller. Returns True when the worker is still running the request and so
    keeps the turn until it has dropped the reply."""
    if command[0] is request:
        command[0] = None
        return False
    if cond.running is request:
        cond.caller_left = True
        return True
    # Answered, or never to be (the worker ended in it): either way no one
    # will want what the result slot holds.
    result[0] = None
    return False


cdef tuple call_worker(dict thread_data, dict request, str tree_id):
    """Waits for the tree's turn, has `request` posted and waits for the
    reply, which it returns; a call that can have none (a stop under way,
    the worker ended, a call made inside a call of this thread) gets an
    error reply saying why. Whatever
    interrupts it leaves the turn and the slots as the tree's next caller
    needs them."""
    cdef _TreeCondition cond = thread_data["cond"]
    cdef list command = thread_data["command"]
    cdef list result = thread_data["result"]
    cdef bint turn_kept = False
    cdef unsigned long long ticket
    cond.acquire()
    try:
        if cond.waits_here():
            return ("error", tree_id, call_inside_own_call(tree_id))
        if cond.creator == PyThread_get_thread_ident():
            return ("error", tree_id, call_inside_own_creation(tree_id))
        ticket = join_line(cond, request)
        try:
            # A stop under way refuses here: the worker must find its
            # marker, or the stop would wait for ever on a worker serving
            # this.
            if not wait_for_turn(cond, command, ticket):
                return ("error", tree_id, tree_stopped(tree_id))
            if not wait_for_reply(cond, result, ticket):
                # Nobody will take the request any more; leave the slot clean.
                if command[0] is request:
                    command[0] = None
                return ("error", tree_id, worker_ended(tree_id))
            reply = result[0]
            result[0] = None
            return reply
        except BaseException:
            if cond.holds_turn(ticket):
                turn_kept = leave_interrupted(cond, command, result, request)
            raise
        finally:
            leave_the_line(cond, ticket)
            if cond.holds_turn(ticket):
                if turn_kept:
                    cond.turn_ticket = 0
                    cond.turn_holder = 0
                else:
                    cond.give_turn_back(command)
    finally:
        cond.release()


cdef int post_reply(_TreeCondition cond, list command, list result, object reply) except -1:
    """Holding the lock, in the worker once its request has run: posts the
    reply, or drops it and passes the turn on if the caller has left. A
    reply of None (the command ended in an error of its own, or ended
    early for a caller that has left) posts nothing."""
    cond.running = None
    if cond.caller_left:
        cond.caller_left = False
        cond.give_turn_back(command)
    elif reply is not None:
        result[0] = reply
        cond.notify(cond.turn_ticket)
    return 0


cdef bint caller_still_waits(object cond) except -1:
    """Between two ticks of a command that ticks again and again: whether
    anyone still waits for it. None stands for no tree's exchange (the
    dispatch called on its own), for which the loop runs to its end."""
    if cond is None:
        return True
    return not ((<_TreeCondition>cond).caller_left or (<_TreeCondition>cond).stopping)


cdef object loop_reply(str command_type, str tree_id, object value, object cond):
    """The reply of a command that ticks again and again, given what its
    loop returned: None when it ended early, for a stop (whose caller gets
    the stopped error) or for a caller that has left (no reply)."""
    if value is not None:
        return (command_type, tree_id, value)
    if (<_TreeCondition>cond).stopping:
        return ("error", tree_id, tree_stopped(tree_id))
    return None


cdef object held_record(object engine, str tree_id):
    """The record of a held tree, after the engine's own id check. A stop
    on another thread can free the id between the check and the look-up;
    the check, made again, then refuses it as it would a moment later."""
    while True:
        engine._check_tree_exists(tree_id)
        thread_data = engine.trees.get(tree_id)
        if thread_data is not None:
            return thread_data


cdef int post_stop(dict thread_data, str tree_id, bint halt_tree=False) except -1:
    """Tells the record's worker to end once its command in progress is
    done, and its callers that they will not be served; with `halt_tree`,
    to reset its tree first (halt_at_stop.pxi)."""
    cdef _TreeCondition cond = thread_data["cond"]
    command = thread_data["command"]
    # Known before the lock is free, so that no caller queued behind the
    # command in progress gets its own command run first, and a command
    # that ticks again and again ends at its next tick.
    cond.stopping = True
    cond.acquire()
    try:
        thread_data["halt_at_stop"] = halt_tree
        pending = command[0]
        if pending is not None and pending is not False and thread_data["result"][0] is None:
            # The stop marker takes the slot, so the worker will never
            # answer this request: answer it here, or its sender would
            # wait for ever.
            thread_data["result"][0] = ("error", tree_id, tree_stopped(tree_id))
        command[0] = False
        # The worker, the sender of a pending request and the callers
        # waiting for their turn all wait on this condition; all must wake.
        cond.notify_all()
    finally:
        cond.release()
    return 0


cdef int wait_for_end(_TreeCondition cond) except -1:
    """Waits until the record's worker has ended: it marks its end itself,
    as its last act."""
    cond.acquire()
    try:
        while not cond.ended:
            cond.wait(FOR_END, WAIT_SLICE)
    finally:
        cond.release()
    return 0


cdef object worker_record(object engine, str tree_id):
    """In a worker: the record it was started for, or None once that record
    no longer holds the id (its creation failed after starting it, or a
    stop freed the id and a creation took it again). A worker looks only at
    its own record: another's would get two workers."""
    thread_data = engine.trees.get(tree_id)
    if thread_data is None or thread_data["thread"] is not threading.current_thread():
        return None
    return thread_data


cdef object own_record(object engine, str tree_id):
    """In a worker whose tree is built: its record (see worker_record), now
    taken up."""
    with engine._registry_lock:
        thread_data = worker_record(engine, tree_id)
        if thread_data is not None:
            (<_TreeCondition>thread_data["cond"]).taken_up = True
        return thread_data


cdef bint forget_record(object engine, str tree_id, dict thread_data) except -1:
    """Frees the id if it still names this very record: a stop on another
    thread may have freed it already, and a creation taken it again.
    Returns whether the record's worker had taken it up: one that had not
    never will."""
    with engine._registry_lock:
        if engine.trees.get(tree_id) is thread_data:
            del engine.trees[tree_id]
        return (<_TreeCondition>thread_data["cond"]).taken_up


class ThreadEngine:
    """
    基于线程的行为树引擎类

    实现基于线程的行为树操作，每个行为树在独立的线程中执行。
    """

    def __init__(self):
        """
        初始化线程引擎
        """
        self.factory = BehaviorTreeFactory()
        self.trees = {}
        self.action_registrations = []
        # Held from an id test to the change of `trees` it decides, so that
        # creations and stops from several threads see one registry.
        self._registry_lock = threading.Lock()
        log_info("初始化线程引擎")

    def register_action_behavior(self, action_id: str, tick_functor: Callable[[TreeNode], NodeStatus],
                                 ports_list: List[Dict[str, str]]) -> None:
        """
        注册动作节点

        注册只被保存下来，之后创建的每棵树在其工作线程启动时重放全部注册；
        已在运行的树不受影响。

        Args:
            action_id: 动作节点ID
            tick_functor: 节点的tick函数
            ports_list: 端口列表
        """
        store_action_registration(self.action_registrations, action_id, tick_functor, ports_list)

    def register_action_class(self, action_class: Type[SimpleActionNode], action_id: Optional[str] = None) -> None:
        """
        通过类注册动作节点

        Args:
            action_class: 动作节点类，必须继承自SimpleActionNode
            action_id: 动作节点ID，默认为类名

        Raises:
            TypeError: 节点类未继承自SimpleActionNode
        """
        action_id, tick, ports = action_registration_for_class(action_class, action_id)
        self.register_action_behavior(action_id, tick, ports)

    def _run_tree(self, tree_id: str, xml_text: str) -> None:
        """
        运行行为树线程

        在本线程中创建顺序引擎、重放注册、创建行为树，然后逐条处理命令，
        直到收到停止标记。

        Args:
            tree_id: 行为树ID
            xml_text: 行为树XML文本
        """
        cdef _TreeCondition cond = None
        engine = None
        try:
            thread_data = worker_record(self, tree_id)
            if thread_data is None:
                return
            cond = thread_data["cond"]
            try:
                engine = SequentialEngine()
                for action_id, tick_functor, ports_list in self.action_registrations:
                    engine.register_action_behavior(action_id, tick_functor, ports_list)
                engine.create_tree_from_text(xml_text)

                if own_record(self, tree_id) is None:
                    return
                command = thread_data["command"]
                result = thread_data["result"]
                while True:
                    cond.acquire()
                    try:
                        # Once a stop is under way, a request still in the
                        # slot is the stop's to answer.
                        while command[0] is None or (cond.stopping and command[0] is not False):
                            cond.wait(FOR_REQUEST, FOR_EVER)
                        if command[0] is False:
                            break
                        request = command[0]
                        command[0] = None
                        cond.running = request
                    finally:
                        cond.release()
                    # Run without the lock, so that the tree's callers can
                    # leave on a signal while it runs; the reply reaches the
                    # result slot under the lock.
                    reply = [None]
                    try:
                        self._process_command(engine, request, tree_id, reply)
                    finally:
                        cond.acquire()
                        try:
                            post_reply(cond, command, result, reply[0])
                        finally:
                            cond.release()
                if thread_data.get("halt_at_stop"):
                    halt_for_good(engine, tree_id)
            except Exception as error:
                message = "行为树线程 " + tree_id + " 发生错误: " + str(error)
                log_error(message, error)
                cond.acquire()
                try:
                    thread_data["result"][0] = ("error", tree_id, message)
                    cond.notify_all()
                finally:
                    cond.release()
        finally:
            # The tree goes with the worker, before the worker says it has
            # ended: a stop that returns leaves nothing of it running.
            engine = None
            if cond is not None:
                cond.mark_ended()

    def _process_command(self, engine: SequentialEngine, command: Dict[str, Any], tree_id: str,
                         result: List[Any]) -> None:
        """
        处理命令

        把一条命令交给工作线程的顺序引擎执行，并把回复写入 result[0]；
        工作线程随后在持有条件锁时把它放入结果槽。

        Args:
            engine: 工作线程的顺序引擎
            command: 命令，包含 type 和 params
            tree_id: 行为树ID
            result: 接收回复的单元素列表
        """
        command_type = command.get("type")
        params = command["params"] if "params" in command else {}
        # The commands that tick again and again do so here, tick by tick,
        # so that they end at their next tick once no one waits for them:
        # their caller has left (Ctrl-C) or a stop has come.
        record = self.trees.get(tree_id)
        cond = record["cond"] if record is not None else None
        try:
            if command_type == "tick_once":
                result[0] = ("tick_once", tree_id, engine.tick_once())
            elif command_type == "tick_until_failure":
                engine._check_tree_exists()
                result[0] = loop_reply("tick_until_failure", tree_id,
                                       ticks_before(engine, "FAILURE", caller_still_waits, cond), cond)
            elif command_type == "tick_until_success":
                engine._check_tree_exists()
                result[0] = loop_reply("tick_until_success", tree_id,
                                       ticks_before(engine, "SUCCESS", caller_still_waits, cond), cond)
            elif command_type == "tick_n_times":
                n = params.get("n", 1)
                require_exact(n, int, "n")
                engine._check_tree_exists()
                result[0] = loop_reply("tick_n_times", tree_id,
                                       statuses_of_ticks(engine, n, caller_still_waits, cond), cond)
            elif command_type == "get_status":
                result[0] = ("get_status", tree_id, engine.get_tree_status())
            elif command_type == "get_blackboard_data":
                key = params.get("key")
                result[0] = ("get_blackboard_data", tree_id, engine.get_blackboard_data(key))
            elif command_type == "set_blackboard_data":
                key = params.get("key")
                value = params.get("value")
                engine.set_blackboard_data(key, value)
                result[0] = ("set_blackboard_data", tree_id, None)
            elif command_type == "get_all_blackboard_data":
                result[0] = ("get_all_blackboard_data", tree_id, engine.get_all_blackboard_data())
            elif command_type == "reset":
                engine.reset_tree()
                result[0] = ("reset", tree_id, None)
            else:
                message = "未知命令类型: " + str(command_type)
                log_error(message)
                result[0] = ("error", tree_id, message)
        except Exception as error:
            message = "处理命令 " + str(command_type) + " 时发生错误: " + str(error)
            log_error(message, error)
            result[0] = ("error", tree_id, message)

    def create_tree_from_text(self, xml_text: str, tree_id: Optional[str] = None) -> str:
        """
        从XML文本创建行为树

        在新的工作线程中创建行为树；XML中的错误在该树的第一条命令中报告。

        Args:
            xml_text: 行为树XML文本
            tree_id: 行为树ID，默认为 "tree_" 加当前行为树数量

        Returns:
            str: 行为树ID

        Raises:
            ValueError: 行为树ID已存在
        """
        thread_data = {"cond": _TreeCondition(), "command": [None], "result": [None], "thread": None}
        with self._registry_lock:
            if tree_id is None:
                tree_id = "tree_" + str(len(self.trees))
            if tree_id in self.trees:
                message = "行为树ID " + tree_id + " 已存在"
                log_error(message)
                raise ValueError(message)
            self.trees[tree_id] = thread_data
        try:
            thread = threading.Thread(target=self._run_tree, args=(tree_id, xml_text))
            thread_data["thread"] = thread
            try:
                start_thread(thread)
            finally:
                (<_TreeCondition>thread_data["cond"]).creator = 0
            log_info("创建行为树: " + tree_id)
        except BaseException:
            # A creation that fails leaves no tree: free the id again, or it
            # would stay taken with nothing that stop_tree could join. An
            # interrupt can come once the worker has started (out of the
            # log line, or while the main thread waits for the start): a
            # worker that has taken its record up is told to stop, since no
            # stop could reach it once the record is gone, and a worker that
            # is not a daemon would hold the program's exit for ever. One
            # that has not never will, nor serve it: a call that found the
            # record meanwhile is answered at once.
            if forget_record(self, tree_id, thread_data):
                post_stop(thread_data, tree_id)
            else:
                (<_TreeCondition>thread_data["cond"]).mark_ended()
            raise
        return tree_id

    def create_tree_from_file(self, file_path: str, tree_id: Optional[str] = None) -> str:
        """
        从XML文件创建行为树

        Args:
            file_path: 行为树XML文件路径
            tree_id: 行为树ID，默认为 "tree_" 加当前行为树数量

        Returns:
            str: 行为树ID
        """
        # No existence test and no wrapping: whatever the host raises while
        # opening, decoding or reading the file reaches the caller as it is.
        return self.create_tree_from_text(read_tree_file(file_path), tree_id)

    def _check_tree_exists(self, tree_id: str) -> None:
        """
        检查行为树是否存在

        Args:
            tree_id: 行为树ID

        Raises:
            ValueError: 行为树ID不存在
        """
        if tree_id not in self.trees:
            message = "行为树ID " + tree_id + " 不存在"
            log_error(message)
            raise ValueError(message)

    def get_tree_ids(self) -> List[str]:
        """
        获取所有行为树ID

        Returns:
            List[str]: 按创建顺序排列的行为树ID
        """
        return list(self.trees)

    def _send_command(self, tree_id: str, command_type: str, params: Dict[str, Any] = None) -> Any:
        """
        发送命令到行为树线程

        Args:
            tree_id: 行为树ID
            command_type: 命令类型
            params: 命令参数

        Returns:
            Any: 命令结果

        Raises:
            ValueError: 行为树ID不存在
            RuntimeError: 命令执行失败，或工作线程已结束
        """
        thread_data = held_record(self, tree_id)
        worker = thread_data["thread"]
        if worker is threading.current_thread():
            # A tick of this very tree asking its own worker, which is busy
            # running that tick: no one would ever answer.
            message = command_failure(tree_id, command_type,
                                      "行为树线程 " + tree_id + " 不能向自身发送命令")
            log_error(message)
            raise RuntimeError(message)
        request = {"type": command_type, "params": params if params else {}}
        reply = call_worker(thread_data, request, tree_id)
        result_type, result_tree_id, result_value = reply
        if result_type != "error":
            return result_value
        message = command_failure(tree_id, command_type, result_value)
        log_error(message)
        raise RuntimeError(message)

    def tick_once(self, tree_id: str) -> NodeStatus:
        """
        执行一次行为树tick

        Args:
            tree_id: 行为树ID

        Returns:
            NodeStatus: 行为树执行状态
        """
        return self._send_command(tree_id, "tick_once")

    @cython.annotation_typing(False)
    def tick_until_failure(self, tree_id: str) -> int:
        """
        执行行为树直到失败

        Args:
            tree_id: 行为树ID

        Returns:
            int: 失败之前的tick次数
        """
        require_exact(tree_id, str, "tree_id")
        return exact_result(self._send_command(tree_id, "tick_until_failure"), int)

    @cython.annotation_typing(False)
    def tick_until_success(self, tree_id: str) -> int:
        """
        执行行为树直到成功

        Args:
            tree_id: 行为树ID

        Returns:
            int: 成功之前的tick次数
        """
        require_exact(tree_id, str, "tree_id")
        return exact_result(self._send_command(tree_id, "tick_until_success"), int)

    @cython.annotation_typing(False)
    def tick_n_times(self, tree_id: str, n: int) -> List[NodeStatus]:
        """
        执行行为树n次

        Args:
            tree_id: 行为树ID
            n: tick次数

        Returns:
            List[NodeStatus]: 每次tick的状态列表
        """
        require_exact(tree_id, str, "tree_id")
        require_exact(n, int, "n")
        return exact_result(self._send_command(tree_id, "tick_n_times", {"n": n}), list)

    def get_tree_status(self, tree_id: str) -> Dict[str, Any]:
        """
        获取行为树状态

        Args:
            tree_id: 行为树ID

        Returns:
            Dict[str, Any]: 包含 is_running、root_node 和 node_count 的状态字典
        """
        return self._send_command(tree_id, "get_status")

    def get_blackboard_data(self, tree_id: str, key: str) -> Any:
        """
        获取黑板数据

        Args:
            tree_id: 行为树ID
            key: 数据键名

        Returns:
            Any: 数据值
        """
        return self._send_command(tree_id, "get_blackboard_data", {"key": key})

    def set_blackboard_data(self, tree_id: str, key: str, value: Any) -> None:
        """
        设置黑板数据

        Args:
            tree_id: 行为树ID
            key: 数据键名
            value: 数据值
        """
        self._send_command(tree_id, "set_blackboard_data", {"key": key, "value": value})

    def get_all_blackboard_data(self, tree_id: str) -> Dict[str, Any]:
        """
        获取所有黑板数据

        Args:
            tree_id: 行为树ID

        Returns:
            Dict[str, Any]: 所有黑板数据
        """
        return self._send_command(tree_id, "get_all_blackboard_data")

    def reset_tree(self, tree_id: str) -> None:
        """
        重置行为树

        Args:
            tree_id: 行为树ID
        """
        self._send_command(tree_id, "reset")

    def stop_tree(self, tree_id: str) -> None:
        """
        停止行为树线程

        Args:
            tree_id: 行为树ID

        Raises:
            ValueError: 行为树ID不存在
        """
        stop_held_tree(self, tree_id, True)

    def stop_all_trees(self) -> None:
        """
        停止所有行为树线程
        """
        stop_every_tree(self, True)

    def __del__(self):
        """
        析构函数，确保所有线程被正确停止
        """
        # While the interpreter finalises, an engine with nothing left to
        # stop writes nothing: a module-level engine is often collected
        # after its module's globals, the logger among them, are gone. The
        # trees of a collected engine are dropped, not halted: no action's
        # halt runs for a finaliser.
        if self.trees or not _is_finalizing():
            stop_every_tree(self, False)


cdef int stop_held_tree(object engine, str tree_id, bint halt_tree) except -1:
    """stop_tree, halting the tree's running actions first with `halt_tree`."""
    thread_data = held_record(engine, tree_id)
    post_stop(thread_data, tree_id, halt_tree)
    thread = thread_data["thread"]
    if thread is not None:
        if thread is not threading.current_thread():
            # The worker's own word, not the thread's state: a join that
            # an interrupt cut short leaves the thread marked as ended
            # while it still runs.
            wait_for_end(thread_data["cond"])
        thread.join()
    forget_record(engine, tree_id, thread_data)
    log_info("停止行为树: " + tree_id)
    return 0


cdef int stop_every_tree(object engine, bint halt_trees) except -1:
    for tree_id in list(engine.trees):
        # Another thread may have stopped it while earlier trees were
        # stopped; failing on it would leave the later ones running.
        if tree_id in engine.trees:
            stop_held_tree(engine, tree_id, halt_trees)
    log_info("停止所有行为树")
    return 0


if __name__ == "__main__":
    try:
        from agno.models.ollama import Ollama
        from agno.agent import Agent, RunResponse
        # The HTTP client under Ollama's: its error names the address tried.
        from httpx import ConnectError
        # Ollama's own error answer, such as that of a model not pulled.
        from ollama import ResponseError
    except ModuleNotFoundError as missing:
        raise missing_extra("agent", missing) from missing
    from typing import Iterator

    def no_ollama_server(error: ConnectError) -> str:
        """What to tell a user whose Ollama server did not answer."""
        url = error.request.url
        address = url.scheme + "://" + url.netloc.decode("ascii")
        return ("没有 Ollama 服务器在 " + address + " 应答: " + str(error) + "\n"
                "请启动 Ollama 服务器，或用环境变量 OLLAMA_HOST 指向一个正在运行的服务器，"
                "例如 OLLAMA_HOST=http://<主机>:11434")

    def no_ollama_model(model_id: str, error: ResponseError) -> str:
        """What to tell a user whose Ollama server has not pulled the model."""
        return ("Ollama 服务器上没有模型 " + model_id + ": " + str(error) + "\n"
                "请先在该服务器上拉取模型: ollama pull " + model_id)

    class CreateAgentOllama(SimpleActionNode):
        """
        创建Agent节点

        用给定的Ollama模型和描述创建一个Agent，写入输出端口 agent。
        """
        ports = [
            {"name": "model_id", "type": "string", "direction": "input", "description": ""},
            {"name": "description", "type": "string", "direction": "input", "description": ""},
            {"name": "agent", "type": "object", "direction": "output", "description": ""},
        ]

        @staticmethod
        def tick(node: TreeNode):
            model_id = node.getInputString("model_id")
            description = node.getInputString("description")
            agent = Agent(model=Ollama(id=model_id), description=description, markdown=True)
            node.setOutput("agent", agent)
            return NodeStatus.SUCCESS

    class GetStreamResponse(SimpleActionNode):
        ports = [
            {"name": "agent", "type": "object", "direction": "input", "description": ""},
            {"name": "instructions", "type": "object", "direction": "input", "description": ""},
            {"name": "response_stream", "type": "object", "direction": "output", "description": ""},
            {"name": "user_input", "type": "string", "direction": "input", "description": ""},
        ]

        @staticmethod
        def tick(node: TreeNode):
            agent = node.getInputObject("agent")
            user_input = node.getInputString("user_input")
            response_stream = agent.run(user_input, stream=True)
            node.setOutput("response_stream", response_stream)
            return NodeStatus.SUCCESS

    engine = ThreadEngine()
    # The workers are not daemon threads: whatever fails below, stop them, so
    # that the program ends with the error instead of waiting on them.
    try:
        engine.register_action_class(CreateAgentOllama, "CreateAgentOllama")
        engine.register_action_class(GetStreamResponse, "GetStreamResponse")

        xml_text = (
            "\n"
            '    <root BTCPP_format="4">\n'
            '        <BehaviorTree ID="MainTree">\n'
            '            <Sequence name="root_sequence">\n'
            '                <CreateAgentOllama model_id="qwen3:30b" agent="{agent}"'
            ' description="You are an enthusiastic news reporter with a flair for storytelling!"/>\n'
            "                <KeepRunningUntilFailure>\n"
            "                    <Sequence>\n"
            "                        <GetStreamResponse \n"
            '                        \tagent="{agent}" \n'
            '                        \tinstructions="{instructions}"\n'
            '                        \tuser_input="{user_input}"  \n'
            '                        \tresponse_stream="{response_stream}"/>\n'
            "                    </Sequence>\n"
            "                </KeepRunningUntilFailure>\n"
            "            </Sequence>\n"
            "        </BehaviorTree>\n"
            "    </root>\n"
            "    "
        )

        tree_id0 = engine.create_tree_from_text(xml_text, "tree0")
        tree_id1 = engine.create_tree_from_text(xml_text, "tree1")

        engine.set_blackboard_data(tree_id0, "user_input", "中国上海的新闻")
        status = engine.tick_once(tree_id0)
        response_stream = engine.get_blackboard_data(tree_id0, "response_stream")
        for response in response_stream:
            print(response.content, end="")
        print()

        engine.set_blackboard_data(tree_id1, "user_input", "中国北京的新闻")
        status = engine.tick_once(tree_id1)
        response_stream = engine.get_blackboard_data(tree_id1, "response_stream")
        for response in response_stream:
            print(response.content, end="")
        print()
    except ConnectError as error:
        # The model is reached only once its stream is read, here; without
        # a server the whole client stack's traceback would say no more.
        raise SystemExit(no_ollama_server(error)) from None
    except ResponseError as error:
        # Ollama answers 404 for a model it has not pulled.
        if error.status_code != 404:
            raise
        raise SystemExit(no_ollama_model(engine.get_blackboard_data(tree_id0, "agent").model.id,
                                         error)) from None
    finally:
        engine.stop_all_trees()
