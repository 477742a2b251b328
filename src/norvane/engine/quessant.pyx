"""
并行循环引擎模块

该模块实现了并行版本的循环B树引擎，适用于需要并行处理的场景。
每个行为树在独立的进程中运行，提高处理效率。
"""
cimport cython

import os
import time
import multiprocessing
from typing import Any, Dict, List, Optional, Type, Callable, Tuple

from loguru import logger

from norvane.core import NodeStatus, TreeNode
from norvane.nodes.halvet import SimpleActionNode
from norvane.engine.selvane import CyclicEngine

include "process_engine.pxi"

# Built a second time without the is_running operation, on the engine and in
# the child's command set alike; the build that wants that defines the macro
# as 0.
cdef extern from *:
    """
    #ifndef NORVANE_WITH_IS_RUNNING
    #define NORVANE_WITH_IS_RUNNING 1
    #endif
    """
    const bint WITH_IS_RUNNING "NORVANE_WITH_IS_RUNNING"


cdef dict tree_record_from_child(dict status):
    """The tree record of get_tree, from the child's status record, which
    knows only whether the tree is ticking."""
    cdef dict record = {}
    record["is_running"] = status.get("is_running", False)
    record["is_paused"] = False
    record["current_node"] = None
    record["node_status"] = None
    record["tree_status"] = None
    return record


cdef object cyclic_command(object process, object engine, object cmd_type, object cmd_params):
    result = shared_command(engine, cmd_type, cmd_params)
    if result is not UNKNOWN_COMMAND:
        return result
    if cmd_type == "get_tree":
        return engine.get_tree_status()
    if cmd_type == "start_tree_thread":
        engine.start_tree_thread()
        return None
    if WITH_IS_RUNNING and cmd_type == "is_running":
        return engine.is_running
    return UNKNOWN_COMMAND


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
        run_tree_process(self, CyclicEngine)

    def _process_command(self, command: Dict[str, Any]):
        """
        处理命令

        Args:
            command: 命令字典，包含命令类型和参数
        """
        serve_command(self, command, cyclic_command)


pickle_with_interrupts_off(TreeProcess)


class ParallelCyclicEngine:
    """
    并行循环B树引擎类

    该类实现了并行版本的循环B树操作，每个行为树在独立的进程中执行。
    """

    def __init__(self):
        """
        初始化并行循环引擎
        """
        self.tree_process = {}
        self.action_registrations = []
        self.command_queues = {}
        self._children = open_tree_children(self, self.tree_process)
        log_info("初始化并行循环引擎")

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
        return list(self.tree_process)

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

    def get_tree(self, tree_id: str) -> Dict[str, Any]:
        """获取树的状态信息

        Args:
            tree_id: 树ID

        Returns:
            Dict[str, Any]: 树的状态信息，包含以下字段：
                - is_running: 树是否正在运行
                - is_paused: 树是否暂停
                - current_node: 当前节点ID
                - node_status: 节点状态字典
                - tree_status: 树状态
        """
        if tree_id not in self.tree_process:
            raise ValueError("Tree " + tree_id + " not found")
        return tree_record_from_child(self._send_command(tree_id, "get_tree"))

    def start_tree_thread(self, tree_id: str) -> None:
        """启动行为树线程

        在独立线程中启动行为树的执行。

        Args:
            tree_id: 行为树ID

        Raises:
            RuntimeError: 如果行为树未创建
        """
        self._send_command(tree_id, "start_tree_thread")

    def is_running(self, tree_id: str) -> bool:
        """
        检查树线程是否正在运行

        Args:
            tree_id: 行为树ID

        Returns:
            bool: 如果树线程正在运行返回True，否则返回False。如果树未构建，返回False。
        """
        if tree_id not in self.tree_process:
            return False
        return self._send_command(tree_id, "is_running")

    # Defined at the class's own level and taken away again in the build
    # without it, so that its docstring has the indentation of the others.
    if not WITH_IS_RUNNING:
        del is_running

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
