"""
异步引擎模块

该模块实现了异步版本的B树引擎，使用asyncio处理异步操作。
"""
cimport cython
from cpython.pythread cimport (
    NOWAIT_LOCK, PyThread_acquire_lock, PyThread_allocate_lock, PyThread_free_lock,
    PyThread_release_lock, PyThread_type_lock, WAIT_LOCK)

import os
import asyncio
from typing import Any, Callable, Dict, List, Optional, Type

from loguru import logger

from norvane.core import BehaviorTreeFactory, NodeStatus, TreeNode
from norvane.nodes.halvet import SimpleActionNode

include "module_log.pxi"
include "exact_args.pxi"
include "engine_messages.pxi"
include "tree_check.pxi"
include "action_registration.pxi"
include "factory_registration.pxi"
include "tree_file.pxi"
include "tree_status.pxi"
include "repeated_errors.pxi"
include "text_excerpt.pxi"

cdef str TASK_STARTED = "树任务已启动"
cdef str TASK_ALREADY_RUNNING = "树任务已经在运行"
cdef str TASK_LOOP_STARTED = "树任务开始运行"
cdef str TASK_LOOP_ENDED = "树任务结束运行"
cdef str TASK_TICK_FAILED = "树任务执行tick操作失败: "
cdef str TASK_STOPPING = "停止树任务"
cdef str TASK_STOP_TIMED_OUT = "停止树任务超时"
cdef str TASK_CANCELLED_ELSEWHERE = "树任务已被取消，停止树任务时忽略该取消"
cdef str BLACKBOARD_ENTRY_MISSING = "黑板数据项不存在: "
cdef str BLACKBOARD_ENTRY_SET = "设置黑板数据: "
cdef str LOOP_IN_USE = "异步引擎正在另一个运行中的事件循环里使用，请在该事件循环结束后再从当前事件循环调用"

# Pauses of the tick task: after a tick, after a failed tick, and how long a
# stop waits for the loop before cancelling it.
cdef double TICK_PAUSE = 0.01
cdef double FAILED_TICK_PAUSE = 0.1
cdef double STOP_WAIT = 1.0


cdef object get_running_loop = asyncio.get_running_loop


cdef bint lock_in_use(object lock) except -1:
    """Whether a task holds `lock`, or waits for it: a woken waiter takes the
    lock when its loop next runs, though the lock reads as free until then.
    asyncio keeps the waiters in a private deque, the only record of them."""
    return lock.locked() or bool(lock._waiters)


cdef class _LoopLocks:
    """An engine's two asyncio locks and the event loop they serve.

    An asyncio lock belongs to the first loop in which a task waits for it,
    so an engine serves one loop at a time: the loop that last used it. It
    passes to another loop only once that loop is closed, or has stopped with
    no task of it holding or waiting for either lock; the other loop's calls
    get RuntimeError meanwhile, before they touch anything. A loop stopped by
    run_until_complete may run again, and a task of it still inside
    `async with engine.tree_lock:` goes on in its group when it does: new
    locks handed out in between would let the other loop tick inside that
    group. The loop that takes the engine over gets new locks, since the old
    ones belong to the earlier loop.
    """
    cdef object loop
    # Held by a loop that takes the engine over, so that two loops in two
    # threads cannot both find it free.
    cdef PyThread_type_lock handover
    # Set while `handover` is held. A call from the engine's own loop takes
    # no lock unless a handover is under way: a stopped loop that another
    # thread runs again must not find the engine still its own, and take the
    # old locks, while this thread hands them over. Once a call has passed
    # without the lock, its loop runs, or one of its tasks holds or waits for
    # a lock, until the call is over, so no handover can begin meanwhile.
    # Read and written with the GIL held.
    cdef bint handing_over
    cdef readonly object tree_lock
    cdef readonly object blackboard_lock

    def __cinit__(self):
        self.handover = PyThread_allocate_lock()
        if self.handover is NULL:
            raise MemoryError()
        self.loop = None
        self.tree_lock = asyncio.Lock()
        self.blackboard_lock = asyncio.Lock()

    def __dealloc__(self):
        if self.handover is not NULL:
            PyThread_free_lock(self.handover)

    cdef bint earlier_loop_done(self) except -1:
        """Whether the loop that last used the engine can no longer hold it
        up: it is closed, or stopped with both locks free and unwaited."""
        if self.loop.is_closed():
            return True
        return not (self.loop.is_running() or lock_in_use(self.tree_lock)
                    or lock_in_use(self.blackboard_lock))

    cdef bint pass_to(self, object loop) except -1:
        """Makes `loop` the engine's loop unless another loop still holds
        it; whether it is now. The caller holds `handover`."""
        if loop is self.loop:
            return True
        if self.loop is not None:
            if not self.earlier_loop_done():
                return False
            self.tree_lock = asyncio.Lock()
            self.blackboard_lock = asyncio.Lock()
        self.loop = loop
        return True

    cdef int serve_running_loop(self) except -1:
        cdef bint passed
        try:
            loop = get_running_loop()
        except RuntimeError:
            # Outside any loop (a test of the lock's state, say) nothing is
            # waited for, so nothing needs taking over.
            return 0
        if loop is self.loop and not self.handing_over:
            return 0
        if not PyThread_acquire_lock(self.handover, NOWAIT_LOCK):
            # The holder may need the GIL to finish.
            with nogil:
                PyThread_acquire_lock(self.handover, WAIT_LOCK)
        self.handing_over = True
        try:
            passed = self.pass_to(loop)
        finally:
            self.handing_over = False
            PyThread_release_lock(self.handover)
        if not passed:
            log_error(LOOP_IN_USE)
            raise RuntimeError(LOOP_IN_USE)
        return 0


cdef _LoopLocks locks_of_running_loop(object engine):
    """The engine's locks, once its loop is the running one (see _LoopLocks)."""
    cdef _LoopLocks locks = engine._loop_locks
    locks.serve_running_loop()
    return locks


cdef object ticks_before(object engine, str awaited):
    """A coroutine that ticks through engine.tick_once() until a tick returns
    the NodeStatus member named `awaited`, giving the loop a turn after every
    other tick; its result is the number of ticks before that one."""
    async def tick_until():
        count = 0
        while True:
            status = await engine.tick_once()
            # The member is read from the module's NodeStatus at every tick,
            # so the loop follows that name if it is rebound while it runs.
            if status == getattr(NodeStatus, awaited):
                return count
            count += 1
            await asyncio.sleep(0)
    return tick_until()


cdef object ticks_in_turn(object engine, object n):
    """A coroutine that ticks n times through engine.tick_once(), giving the
    loop a turn after each tick; its result is the list of statuses."""
    async def tick_n_times():
        statuses = []
        for _ in range(n):
            statuses.append(await engine.tick_once())
            await asyncio.sleep(0)
        return statuses
    return tick_n_times()


cdef bint cancelled_by_another_party(object task):
    """Whether `task` ended by a cancellation that did not come from the
    coroutine awaiting it: that coroutine's own task has no cancellation
    pending."""
    if not task.cancelled():
        return False
    waiter = asyncio.current_task()
    return waiter is None or waiter.cancelling() == 0


cdef int mark_coroutine_function(object function) except -1:
    """For an operation written as a plain function that checks its arguments
    and returns a coroutine, so that inspect and asyncio see a coroutine
    function, as they do for an `async def`."""
    from inspect import markcoroutinefunction
    markcoroutinefunction(function)
    return 0


class AsyncSequentialEngine:
    """
    异步B树引擎类
    
    该类实现了异步版本的B树操作，使用asyncio执行异步操作。
    """

    def __init__(self):
        """
        初始化异步引擎
        """
        self.factory = BehaviorTreeFactory()
        self.tree = None
        self.task = None
        self.running = False
        self._loop_locks = _LoopLocks()
        log_info("初始化异步引擎")

    @property
    def tree_lock(self):
        """
        行为树锁

        排序行为树的创建、行为树操作与后台tick；调用方可用它把多个操作组合为一个整体。
        引擎换到新的事件循环时换成新锁，因此每次使用时从引擎读取。
        """
        return locks_of_running_loop(self).tree_lock

    @property
    def blackboard_lock(self):
        """
        黑板锁

        排序黑板操作；引擎换到新的事件循环时换成新锁，因此每次使用时从引擎读取。
        """
        return locks_of_running_loop(self).blackboard_lock

    async def _check_tree_exists(self) -> None:
        """
        异步检查行为树是否已创建
        
        Raises:
            RuntimeError: 如果行为树未创建
        """
        require_tree(self.tree)

    async def _tree_task_func(self):
        """
        树任务的执行函数
        
        在异步循环中执行行为树的tick_once操作。
        """
        cdef RepeatedErrors errors = RepeatedErrors()
        log_info(TASK_LOOP_STARTED)
        # A loop that is no longer the engine's task ends, and never ticks
        # again, even when a later start has set the flag again: otherwise a
        # start made while a stop still waits for this loop would leave two
        # loops ticking one tree.
        this_task = asyncio.current_task()
        while self.running and self.task is this_task:
            try:
                async with self.tree_lock:
                    if self.tree is not None and self.task is this_task:
                        self.tree.tickOnce()
                await asyncio.sleep(TICK_PAUSE)
            except Exception as error:
                log_error(TASK_TICK_FAILED + str(error), errors.unless_repeated(error))
                await asyncio.sleep(FAILED_TICK_PAUSE)
        log_info(TASK_LOOP_ENDED)

    async def start_tree_task(self):
        """
        启动树任务
        
        创建一个新的异步任务来执行行为树的tick_once操作。
        
        Raises:
            RuntimeError: 如果行为树未创建或任务已经在运行
        """
        async with self.tree_lock:
            await self._check_tree_exists()
            if self.running:
                log_error(TASK_ALREADY_RUNNING)
                raise RuntimeError(TASK_ALREADY_RUNNING)
            self.running = True
            self.task = asyncio.create_task(self._tree_task_func())
            log_info(TASK_STARTED)

    async def stop_tree_task(self):
        """
        停止树任务
        
        将running标志设置为False，任务会在下一次循环时退出。
        """
        # Refused, as every call is, while another loop still uses the engine.
        locks_of_running_loop(self)
        if not self.running:
            return None
        log_info(TASK_STOPPING)
        self.running = False
        task = self.task
        if task is None:
            return None
        if task.get_loop() is not get_running_loop():
            # A task of a loop that has stopped cannot be awaited here; should
            # that loop run again, the task ends at its next test of the flag
            # without another tick.
            self.task = None
            return None
        try:
            await asyncio.wait_for(task, timeout=STOP_WAIT)
        except asyncio.TimeoutError:
            log_warning(TASK_STOP_TIMED_OUT)
        except asyncio.CancelledError:
            # The task's own cancellation is not the caller's: raised here it
            # would make asyncio end the caller's task as if it had been
            # cancelled.
            if not cancelled_by_another_party(task):
                raise
            log_warning(TASK_CANCELLED_ELSEWHERE)
            return None
        # A start made while this stop waited has put its own task here.
        if self.task is task:
            self.task = None
        return None

    def register_action_behavior(self, action_id: str, tick_functor: Callable[[TreeNode], NodeStatus],
                                 ports_list: List[Dict[str, str]]) -> None:
        """
        注册动作节点
        
        该方法封装了动作节点的注册过程，使用registerSimpleAction函数将节点注册到工厂中。
        
        Args:
            action_id: 动作节点ID
            tick_functor: 节点的tick函数
            ports_list: 节点的端口列表
        """
        register_with_factory(self.factory, action_id, tick_functor, ports_list)

    async def register_action_class(self, action_class: Type[SimpleActionNode],
                                    action_id: Optional[str] = None) -> None:
        """
        通过类注册动作节点
        
        该方法通过传入节点类来注册动作节点，自动获取tick函数和ports列表。
        
        Args:
            action_class: 动作节点类，必须继承自SimpleActionNode
            action_id: 动作节点ID，如果为None则使用类名
        """
        action_id, tick, ports = action_registration_for_class(action_class, action_id)
        self.register_action_behavior(action_id, tick, ports)

    async def create_tree_from_text(self, xml_text: str) -> Any:
        """
        从XML文本创建行为树
        
        使用工厂从XML文本创建行为树。
        
        Args:
            xml_text: XML文本描述的行为树
            
        Returns:
            Any: 创建的行为树
        """
        log_info(CREATING_TREE_FROM_TEXT)
        async with self.tree_lock:
            self.tree = self.factory.createTreeFromText(xml_text)
        return self.tree

    async def create_tree_from_file(self, file_path: str) -> Any:
        """
        从XML文件创建行为树
        
        使用工厂从XML文件创建行为树。
        
        Args:
            file_path: XML文件路径
            
        Returns:
            Any: 创建的行为树
            
        Raises:
            FileNotFoundError: 如果文件不存在
            IOError: 如果文件读取失败
        """
        require_tree_file(file_path)
        try:
            # The read leaves the loop's thread; parsing stays on it.
            xml_text = await asyncio.to_thread(lambda: read_tree_file(file_path))
            log_info(CREATING_TREE_FROM_FILE + file_path)
            return await self.create_tree_from_text(xml_text)
        except IOError as error:
            raise tree_file_error(file_path, error)

    async def get_tree(self) -> Any:
        """
        获取当前行为树
        
        Returns:
            Any: 当前行为树
            
        Raises:
            RuntimeError: 如果行为树未创建
        """
        async with self.tree_lock:
            await self._check_tree_exists()
            return self.tree

    async def reset_tree(self) -> None:
        """
        重置行为树
        
        将行为树重置为初始状态。
        
        Raises:
            RuntimeError: 如果行为树未创建
        """
        async with self.tree_lock:
            await self._check_tree_exists()
            self.tree.reset()
            log_info(TREE_RESET)

    async def get_tree_status(self) -> Dict[str, Any]:
        """
        获取行为树状态
        
        返回行为树的当前状态信息。
        
        Returns:
            Dict[str, Any]: 行为树状态信息
            
        Raises:
            RuntimeError: 如果行为树未创建
        """
        async with self.tree_lock:
            await self._check_tree_exists()
            record = tree_status_record(self.tree)
            record["task_active"] = self.running
            return record

    async def tick_once(self) -> NodeStatus:
        """
        执行一次行为树的tick操作
        
        Returns:
            NodeStatus: 行为树执行状态
            
        Raises:
            RuntimeError: 如果行为树未创建
        """
        # What `async with` does, without its two extra coroutines per call:
        # this is the path an application awaits on every tick.
        lock = self.tree_lock
        await lock.acquire()
        try:
            await self._check_tree_exists()
            return self.tree.tickOnce()
        finally:
            lock.release()

    async def tick_until_failure(self) -> int:
        """
        执行行为树直到失败
        
        Returns:
            int: 成功执行的次数
            
        Raises:
            RuntimeError: 如果行为树未创建
        """
        return await ticks_before(self, "FAILURE")

    async def tick_until_success(self) -> int:
        """
        执行行为树直到成功
        
        Returns:
            int: 执行的次数
            
        Raises:
            RuntimeError: 如果行为树未创建
        """
        return await ticks_before(self, "SUCCESS")

    # A plain function: an `int` annotation would convert (True to 1, 2.0 to
    # 2), and the exact check must refuse at the call, before any coroutine
    # exists, which the body of an `async def` cannot do.
    @cython.annotation_typing(False)
    def tick_n_times(self, n: int) -> List[NodeStatus]:
        """
        执行行为树n次
        
        Args:
            n: 执行次数
            
        Returns:
            List[NodeStatus]: 每次执行的状态列表
            
        Raises:
            RuntimeError: 如果行为树未创建
        """
        require_exact(n, int, "n")
        return ticks_in_turn(self, n)

    async def get_blackboard_data(self, key: str) -> Any:
        """
        获取黑板数据
        
        获取行为树黑板上的数据项。
        
        Args:
            key: 数据项键名
            
        Returns:
            Any: 数据项的值
            
        Raises:
            RuntimeError: 如果行为树未创建
            KeyError: 如果数据项不存在
        """
        async with self.blackboard_lock:
            await self._check_tree_exists()
            try:
                return self.tree.GetRootBlackboardData(key)
            except KeyError:
                message = BLACKBOARD_ENTRY_MISSING + key
                log_error(message)
                raise KeyError(message)

    async def set_blackboard_data(self, key: str, value: Any) -> None:
        """
        设置黑板数据
        
        设置行为树黑板上的数据项。
        
        Args:
            key: 数据项键名
            value: 数据项的值
            
        Raises:
            RuntimeError: 如果行为树未创建
        """
        async with self.blackboard_lock:
            await self._check_tree_exists()
            self.tree.SetRootBlackboardData(key, value)
            log_debug(BLACKBOARD_ENTRY_SET + key + " = " + excerpt(format(value, "")))

    async def get_all_blackboard_data(self) -> Dict[str, Any]:
        """
        获取所有黑板数据
        
        获取行为树黑板上的所有数据项。
        
        Returns:
            Dict[str, Any]: 所有数据项的字典
            
        Raises:
            RuntimeError: 如果行为树未创建
        """
        cdef dict entries
        async with self.blackboard_lock:
            await self._check_tree_exists()
            # The typed assignment refuses anything but a dict or None while
            # the lock is still held.
            entries = self.tree.rootBlackboard().getAll()
            return entries


mark_coroutine_function(AsyncSequentialEngine.tick_n_times)


if __name__ == "__main__":
    async def example_usage():
        """示例用法"""
        engine = AsyncSequentialEngine()
        try:
            class ExampleAction(SimpleActionNode):
                ports = [{"name": "message", "type": "string"}]

                def tick(self, node: TreeNode) -> NodeStatus:
                    message = self.getInput(node, "message", "")
                    print(f"执行动作: {message}")
                    return NodeStatus.SUCCESS

            await engine.register_action_class(ExampleAction)

            xml_text = """
            <root>
                <BehaviorTree ID="MainTree">
                    <Sequence>
                        <ExampleAction message="Hello World" />
                        <ExampleAction message="This is an async behavior tree" />
                    </Sequence>
                </BehaviorTree>
            </root>
            """
            await engine.create_tree_from_text(xml_text)

            await engine.set_blackboard_data("counter", 0)
            for _ in range(3):
                status = await engine.tick_once()
                print(f"Tick状态: {status}")
                counter = await engine.get_blackboard_data("counter")
                await engine.set_blackboard_data("counter", counter + 1)
                await asyncio.sleep(0.1)

            status = await engine.get_tree_status()
            print(f"树状态: {status}")

            await engine.start_tree_task()
            await asyncio.sleep(1)
            await engine.stop_tree_task()
        except Exception as e:
            print(f"发生错误: {e}")

    asyncio.run(example_usage())
