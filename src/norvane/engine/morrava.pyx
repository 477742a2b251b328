"""
并行引擎模块

该模块实现了并行版本的B树引擎，适用于需要并行处理的场景。
每个行为树在独立的进程中运行，提高处理效率。
"""
cimport cython

import os
import time
import multiprocessing
from typing import Any, Dict, List, Optional, Type, Callable, Tuple

from loguru import logger

from norvane.core import BehaviorTreeFactory, NodeStatus, TreeNode
from norvane.nodes.halvet import SimpleActionNode
from norvane.engine.ostrin import SequentialEngine

include "process_engine.pxi"
include "exact_args.pxi"
include "tick_loops.pxi"


cdef object sequential_command(object process, object engine, object cmd_type, object cmd_params):
    # The commands that tick again and again do so here, tick by tick, as
    # the worker engine's own would, so that they end at their next tick
    # once no one waits for them: their caller has left (Ctrl-C) or a stop
    # has come.
    if cmd_type == "tick_once":
        return engine.tick_once()
    if cmd_type == "tick_until_failure":
        engine._check_tree_exists()
        return loop_result(ticks_before(engine, "FAILURE", call_still_waits, call_watch(process)))
    if cmd_type == "tick_until_success":
        engine._check_tree_exists()
        return loop_result(ticks_before(engine, "SUCCESS", call_still_waits, call_watch(process)))
    if cmd_type == "tick_n_times":
        n = cmd_params.get("n", 1)
        require_exact(n, int, "n")
        engine._check_tree_exists()
        return loop_result(statuses_of_ticks(engine, n, call_still_waits, call_watch(process)))
    return shared_command(engine, cmd_type, cmd_params)


class TreeProcess(multiprocessing.Process):
    """
    行为树进程类

    该类封装了单个行为树的处理进程，负责在独立进程中运行行为树。
    """

    def __init__(self, tree_id: str, xml_text: str,
                 action_registrations: List[Tuple[str, Callable, List[Dict[str, str]]]],
                 command_queue: multiprocessing.Queue, result_queue: multiprocessing.Queue):
        """
        初始化行为树进程

        Args:
            tree_id: 行为树ID
            xml_text: XML文本描述的行为树
            action_registrations: 动作节点注册列表，每个元素为(action_id, tick_functor, ports_list)
            command_queue: 命令队列，用于接收主进程的命令
            result_queue: 结果队列，用于向主进程返回结果
        """
        super().__init__()
        set_up_tree_process(self, tree_id, xml_text, action_registrations, command_queue, result_queue)

    def run(self):
        """
        进程运行方法

        初始化引擎，注册动作节点，创建行为树，并处理命令队列中的命令。
        """
        run_tree_process(self, SequentialEngine)

    def _process_command(self, command: Dict[str, Any]):
        """
        处理命令

        Args:
            command: 命令字典，包含命令类型和参数
        """
        serve_command(self, command, sequential_command)


pickle_with_interrupts_off(TreeProcess)


class ParallelEngine:
    """
    并行B树引擎类

    该类实现了并行版本的B树操作，每个行为树在独立的进程中执行。
    """

    def __init__(self):
        """
        初始化并行引擎
        """
        # Each child builds its tree with its own engine's factory; this one
        # is the engine's own, kept for the application.
        self.factory = BehaviorTreeFactory()
        self.trees = {}
        self.action_registrations = []
        self.command_queues = {}
        self._children = open_tree_children(self, self.trees)
        log_info("初始化并行引擎")

    def register_action_behavior(self, action_id: str, tick_functor: Callable[[TreeNode], NodeStatus],
                                 ports_list: List[Dict[str, str]]) -> None:
        """
        注册动作节点

        该方法封装了动作节点的注册过程，将节点注册信息存储起来，供后续创建行为树进程时使用。

        Args:
            action_id: 动作节点ID
            tick_functor: 节点的tick函数
            ports_list: 节点的端口列表
        """
        store_action_registration(self.action_registrations, action_id, tick_functor, ports_list)

    def register_action_class(self, action_class: Type[SimpleActionNode], action_id: Optional[str] = None) -> None:
        """
        通过类注册动作节点

        该方法通过传入节点类来注册动作节点，自动获取tick函数和ports列表。

        Args:
            action_class: 动作节点类，必须继承自SimpleActionNode
            action_id: 动作节点ID，如果为None则使用类名
        """
        action_id, tick, ports = action_registration_for_class(action_class, action_id)
        self.register_action_behavior(action_id, tick, ports)

    def create_tree_from_text(self, xml_text: str, tree_id: Optional[str] = None) -> str:
        """
        从XML文本创建行为树

        使用工厂从XML文本创建行为树，并在独立进程中运行。

        Args:
            xml_text: XML文本描述的行为树
            tree_id: 行为树ID，如果为None则自动生成

        Returns:
            str: 创建的行为树ID
        """
        return (<_TreeChildren>self._children).create(TreeProcess, xml_text, tree_id)

    def create_tree_from_file(self, file_path: str, tree_id: Optional[str] = None) -> str:
        """
        从XML文件创建行为树

        使用工厂从XML文件创建行为树，并在独立进程中运行。

        Args:
            file_path: XML文件路径
            tree_id: 行为树ID，如果为None则自动生成

        Returns:
            str: 创建的行为树ID

        Raises:
            FileNotFoundError: 如果文件不存在
            IOError: 如果文件读取失败
        """
        return create_child_tree_from_file(self, file_path, tree_id)

    def _check_tree_exists(self, tree_id: str) -> None:
        """
        检查行为树是否已创建

        Args:
            tree_id: 行为树ID

        Raises:
            RuntimeError: 如果行为树未创建
        """
        (<_TreeChildren>self._children).require(tree_id)

    def get_tree_ids(self) -> List[str]:
        """
        获取所有行为树ID

        Returns:
            List[str]: 所有行为树ID列表
        """
        return list(self.trees)

    def _send_command(self, tree_id: str, command_type: str, params: Dict[str, Any] = None) -> Any:
        """
        向行为树进程发送命令并等待结果

        Args:
            tree_id: 行为树ID
            command_type: 命令类型
            params: 命令参数

        Returns:
            Any: 命令执行结果

        Raises:
            RuntimeError: 如果行为树未创建
        """
        self._check_tree_exists(tree_id)
        if params is None:
            params = {}
        return (<_TreeChildren>self._children).send(tree_id, command_type, params)

    def tick_once(self, tree_id: str) -> NodeStatus:
        """
        执行一次行为树的tick操作

        Args:
            tree_id: 行为树ID

        Returns:
            NodeStatus: 行为树执行状态

        Raises:
            RuntimeError: 如果行为树未创建
        """
        return self._send_command(tree_id, "tick_once")

    @cython.annotation_typing(False)
    def tick_until_failure(self, tree_id: str) -> int:
        """
        执行行为树直到失败

        Args:
            tree_id: 行为树ID

        Returns:
            int: 成功执行的次数

        Raises:
            RuntimeError: 如果行为树未创建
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
            int: 执行的次数

        Raises:
            RuntimeError: 如果行为树未创建
        """
        require_exact(tree_id, str, "tree_id")
        return exact_result(self._send_command(tree_id, "tick_until_success"), int)

    @cython.annotation_typing(False)
    def tick_n_times(self, tree_id: str, n: int) -> List[NodeStatus]:
        """
        执行行为树n次

        Args:
            tree_id: 行为树ID
            n: 执行次数

        Returns:
            List[NodeStatus]: 每次执行的状态列表

        Raises:
            RuntimeError: 如果行为树未创建
        """
        require_exact(tree_id, str, "tree_id")
        require_exact(n, int, "n")
        cdef list statuses = self._send_command(tree_id, "tick_n_times", {"n": n})
        return statuses

    def get_tree_status(self, tree_id: str) -> Dict[str, Any]:
        """
        获取行为树状态

        Args:
            tree_id: 行为树ID

        Returns:
            Dict[str, Any]: 行为树状态信息

        Raises:
            RuntimeError: 如果行为树未创建
        """
        return self._send_command(tree_id, "get_tree_status")

    def get_blackboard_data(self, tree_id: str, key: str) -> Any:
        """
        获取行为树黑板数据

        从行为树的根黑板中获取指定键的数据。

        Args:
            tree_id: 行为树ID
            key: 数据键名

        Returns:
            Any: 黑板中的数据

        Raises:
            RuntimeError: 如果行为树未创建
            KeyError: 如果键不存在
        """
        return self._send_command(tree_id, "get_blackboard_data", {"key": key})

    def set_blackboard_data(self, tree_id: str, key: str, value: Any) -> None:
        """
        设置行为树黑板数据

        在行为树的根黑板中设置指定键的数据。

        Args:
            tree_id: 行为树ID
            key: 数据键名
            value: 要设置的数据

        Raises:
            RuntimeError: 如果行为树未创建
        """
        self._send_command(tree_id, "set_blackboard_data", {"key": key, "value": value})

    def get_all_blackboard_data(self, tree_id: str) -> Dict[str, Any]:
        """
        获取行为树所有黑板数据

        获取行为树根黑板中的所有数据。

        Args:
            tree_id: 行为树ID

        Returns:
            Dict[str, Any]: 黑板中的所有数据

        Raises:
            RuntimeError: 如果行为树未创建
        """
        return self._send_command(tree_id, "get_all_blackboard_data")

    def reset_tree(self, tree_id: str) -> None:
        """
        重置行为树

        将行为树重置为初始状态。

        Args:
            tree_id: 行为树ID

        Raises:
            RuntimeError: 如果行为树未创建
        """
        self._send_command(tree_id, "reset_tree")

    def stop_tree(self, tree_id: str) -> None:
        """
        停止行为树进程

        Args:
            tree_id: 行为树ID

        Raises:
            RuntimeError: 如果行为树未创建
        """
        self._check_tree_exists(tree_id)
        (<_TreeChildren>self._children).stop(tree_id)

    def stop_all_trees(self) -> None:
        """
        停止所有行为树进程
        """
        stop_every_tree(self, <_TreeChildren>self._children)

    def __del__(self):
        """
        析构函数，确保所有进程都被正确停止
        """
        self.stop_all_trees()
