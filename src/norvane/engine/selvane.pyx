"""
循环执行引擎模块

提供在后台线程中循环执行行为树的引擎，树和黑板的操作由可重入锁保护，
可以在树运行期间从任意线程调用。
"""
import os
import time
import threading
from typing import Any, Dict, List, Optional, Type, Callable

from loguru import logger

from norvane.core import BehaviorTreeFactory, NodeStatus, TreeNode
from norvane.nodes.halvet import SimpleActionNode

include "module_log.pxi"
include "engine_messages.pxi"
include "tree_check.pxi"
include "action_registration.pxi"
include "factory_registration.pxi"
include "tree_file.pxi"
include "tree_from_file.pxi"
include "root_blackboard.pxi"
include "repeated_errors.pxi"

cdef str ALREADY_RUNNING = "树线程已经在运行"
cdef double TICK_PAUSE = 0.01
cdef double PAUSE_AFTER_ERROR = 0.1
# How long a stop waits for the tick thread, and a start for a thread that
# was told to stop and is still finishing its last cycle.
cdef double THREAD_END_WAIT = 1.0


def _set_stop_bound(double seconds):
    """Replaces THREAD_END_WAIT and returns the bound it replaced: tests
    shorten it, nothing else does."""
    global THREAD_END_WAIT
    replaced, THREAD_END_WAIT = THREAD_END_WAIT, seconds
    return replaced


# The run flag, `tree_thread` and `_ticking_thread` change together under the
# engine's small `_run_flag_lock`, never under `tree_lock` alone: a stop must
# not wait for a tick in progress, or it could not keep to its one-second
# bound. `_ticking_thread` is the thread inside the tick loop until it has
# really ended (a stop that timed out clears `tree_thread` before that); a
# start waits for it so that no two threads ever tick one engine.
#
# Nothing the tick thread does after its last tick needs `tree_lock`, and it
# waits for that lock only as long as no stop comes: a caller may stop the
# thread while it holds `tree_lock` itself (`with engine.tree_lock:` is how
# callers group their calls), and the stop's join must then see the thread
# end instead of running out its bound.


cdef bint previous_thread_ended(object engine):
    """Called with `tree_lock` held and the run flag clear. The old thread
    needs neither `tree_lock` nor long to leave its last cycle: the caller's
    lock keeps it out of any tick, so it is at most in a pause."""
    ticking = engine._ticking_thread
    if ticking is None:
        return True
    if ticking is threading.current_thread():
        # Started again from a tick function after a stop: this very thread
        # is still inside its loop and cannot be waited for.
        return False
    with engine._run_flag_lock:
        return engine._ticking_thread_ended.wait_for(
            lambda: engine._ticking_thread is None, timeout=THREAD_END_WAIT)


cdef bint enter_cycle(object engine) except -1:
    """The tick thread takes `tree_lock` for its next cycle, or gives up when
    the run flag is cleared while it waits: a caller that holds the lock and
    stops the thread is then not kept waiting for it."""
    while engine.running:
        if engine.tree_lock.acquire(timeout=TICK_PAUSE):
            return True
    return False


cdef int forget_ticking_thread(object engine) except -1:
    """The tick thread's last step, however its loop ended. An exception
    outside the Exception family leaves the flag set, and `is_running` must
    not report a thread that no longer runs."""
    with engine._run_flag_lock:
        if engine._ticking_thread is threading.current_thread():
            engine._ticking_thread = None
            engine.running = False
        engine._ticking_thread_ended.notify_all()
    return 0


class CyclicEngine:
    """
    循环执行引擎类

    在后台线程中循环执行行为树的tick操作。
    """

    def __init__(self):
        """
        初始化循环引擎
        """
        self.factory = BehaviorTreeFactory()
        self.tree = None
        self.tree_thread = None
        self.running = False
        self.tree_lock = threading.RLock()
        self.blackboard_lock = threading.RLock()
        self._run_flag_lock = threading.Lock()
        self._ticking_thread = None
        self._ticking_thread_ended = threading.Condition(self._run_flag_lock)
        log_info("初始化循环引擎")

    def _check_tree_exists(self) -> None:
        """
        检查行为树是否已创建

        Raises:
            RuntimeError: 行为树未创建
        """
        require_tree(self.tree)

    def _tree_thread_func(self):
        """
        树线程的执行函数
        """
        cdef RepeatedErrors errors = RepeatedErrors()
        try:
            log_info("树线程开始运行")
            while self.running:
                try:
                    if not enter_cycle(self):
                        break
                    try:
                        # A stop that came while this thread waited for the
                        # lock ends the loop here, without another tick.
                        if not self.running:
                            break
                        tree = self.tree
                        if tree is not None and tree.tickOnce() == NodeStatus.FAILURE:
                            log_error("树线程执行tick操作失败,结束任务")
                            with self._run_flag_lock:
                                self.running = False
                            break
                    finally:
                        self.tree_lock.release()
                    time.sleep(TICK_PAUSE)
                except Exception as error:
                    log_error("树线程执行tick操作失败: " + str(error), errors.unless_repeated(error))
                    time.sleep(PAUSE_AFTER_ERROR)
            log_info("树线程结束运行")
        finally:
            forget_ticking_thread(self)

    def start_tree_thread(self):
        """
        启动树线程

        Raises:
            RuntimeError: 行为树未创建，或树线程已经在运行
        """
        with self.tree_lock:
            self._check_tree_exists()
            if self.running or not previous_thread_ended(self):
                log_error(ALREADY_RUNNING)
                raise RuntimeError(ALREADY_RUNNING)
            with self._run_flag_lock:
                # Held until the thread has started, so a concurrent stop
                # never finds a thread it cannot join, and a thread stopped
                # at once is already known as the ticking one when it ends.
                thread = threading.Thread(target=self._tree_thread_func, daemon=True)
                self.running = True
                self.tree_thread = thread
                self._ticking_thread = thread
                try:
                    thread.start()
                except BaseException:
                    self.running = False
                    self.tree_thread = None
                    self._ticking_thread = None
                    raise
            log_info("树线程已启动")

    def stop_tree_thread(self):
        """
        停止树线程
        """
        with self._run_flag_lock:
            if not self.running:
                return
            self.running = False
            thread = self.tree_thread
        log_info("停止树线程")
        if thread is None:
            return
        # From a tick function the thread is the caller itself: the cleared
        # flag ends its loop after this tick, and joining would fail.
        if thread is not threading.current_thread():
            thread.join(timeout=THREAD_END_WAIT)
        with self._run_flag_lock:
            if self.tree_thread is thread:
                self.tree_thread = None

    def register_action_behavior(self, action_id: str, tick_functor: Callable[[TreeNode], NodeStatus],
                                 ports_list: List[Dict[str, str]]) -> None:
        """
        注册动作节点

        Args:
            action_id: 动作节点ID
            tick_functor: 节点的tick函数
            ports_list: 端口列表
        """
        register_with_factory(self.factory, action_id, tick_functor, ports_list)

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

    def create_tree_from_text(self, xml_text: str) -> Any:
        """
        从XML文本创建行为树

        Args:
            xml_text: 行为树XML文本

        Returns:
            创建的行为树
        """
        log_info(CREATING_TREE_FROM_TEXT)
        with self.tree_lock:
            tree = self.factory.createTreeFromText(xml_text)
            self.tree = tree
        # The tree built here, even if another thread has replaced it since.
        return tree

    def create_tree_from_file(self, file_path: str) -> Any:
        """
        从XML文件创建行为树

        Args:
            file_path: 行为树XML文件路径

        Returns:
            创建的行为树

        Raises:
            FileNotFoundError: 文件不存在
            IOError: 读取文件失败
        """
        return tree_from_file(file_path, self.create_tree_from_text)

    def get_tree(self) -> Any:
        """
        获取当前行为树

        Returns:
            当前行为树
        """
        with self.tree_lock:
            self._check_tree_exists()
            return self.tree

    def reset_tree(self) -> None:
        """
        重置行为树
        """
        with self.tree_lock:
            self._check_tree_exists()
            self.tree.reset()
            log_info(TREE_RESET)

    def get_tree_status(self) -> Dict[str, Any]:
        """
        获取行为树状态

        Returns:
            Dict[str, Any]: 只包含 is_running 的状态字典
        """
        return {"is_running": self.running}

    @property
    def is_running(self) -> bool:
        """
        检查树线程是否正在运行

        Returns:
            bool: 树线程是否正在运行
        """
        return self.running

    def get_blackboard_data(self, key: str) -> Any:
        """
        获取行为树黑板数据

        Args:
            key: 数据键名

        Returns:
            Any: 数据值

        Raises:
            KeyError: 获取数据失败
        """
        with self.tree_lock:
            self._check_tree_exists()
            return read_root_entry(self.tree, key, self.blackboard_lock)

    def set_blackboard_data(self, key: str, value: Any) -> None:
        """
        设置行为树黑板数据

        Args:
            key: 数据键名
            value: 数据值
        """
        with self.tree_lock:
            self._check_tree_exists()
            write_root_entry(self.tree, key, value, self.blackboard_lock)

    def get_all_blackboard_data(self) -> Dict[str, Any]:
        """
        获取行为树所有黑板数据

        Returns:
            Dict[str, Any]: 所有黑板数据
        """
        with self.tree_lock:
            self._check_tree_exists()
            return read_all_root_entries(self.tree, self.blackboard_lock)
