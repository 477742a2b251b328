"""
顺序执行引擎模块

提供顺序执行的行为树引擎，所有操作都在调用者的线程中同步执行，
适用于不需要并行处理的场景。
"""
cimport cython
from cpython.exc cimport PyErr_CheckSignals

import os
from typing import Any, Dict, List, Optional, Type, Callable

from loguru import logger

from norvane.core import BehaviorTreeFactory, NodeStatus, TreeNode
from norvane.nodes.halvet import SimpleActionNode

include "module_log.pxi"
include "exact_args.pxi"
include "engine_messages.pxi"
include "tree_check.pxi"
include "action_registration.pxi"
include "tree_file.pxi"
include "tree_from_file.pxi"
include "factory_registration.pxi"
include "tree_status.pxi"
include "root_blackboard.pxi"
include "tick_loops.pxi"


cdef bint signals_handled(object context) except -1:
    """Between two ticks of a loop: a tree of built-in nodes never runs
    Python code while it ticks, so the loop gives a pending Ctrl-C its
    chance itself."""
    PyErr_CheckSignals()
    return True


class SequentialEngine:
    """
    顺序执行引擎

    持有一个行为树工厂和至多一棵行为树，所有操作都在主线程中顺序执行。
    """

    def __init__(self):
        """
        初始化顺序引擎
        """
        self.factory = BehaviorTreeFactory()
        self.tree = None
        log_info("初始化顺序引擎")

    def _check_tree_exists(self) -> None:
        """
        检查行为树是否已创建

        Raises:
            RuntimeError: 行为树未创建
        """
        require_tree(self.tree)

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
        self.tree = self.factory.createTreeFromText(xml_text)
        return self.tree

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
        self._check_tree_exists()
        return self.tree

    def reset_tree(self) -> None:
        """
        重置行为树
        """
        self._check_tree_exists()
        self.tree.reset()
        log_info(TREE_RESET)

    def get_tree_status(self) -> Dict[str, Any]:
        """
        获取行为树状态

        Returns:
            Dict[str, Any]: 包含 is_running、root_node 和 node_count 的状态字典
        """
        self._check_tree_exists()
        return tree_status_record(self.tree)

    def tick_once(self) -> NodeStatus:
        """
        执行一次行为树的tick操作

        Returns:
            NodeStatus: 行为树执行状态
        """
        self._check_tree_exists()
        return self.tree.tickOnce()

    def tick_until_failure(self) -> int:
        """
        执行行为树直到失败

        Returns:
            int: 失败之前的tick次数
        """
        self._check_tree_exists()
        return ticks_before(self, "FAILURE", signals_handled, None)

    def tick_until_success(self) -> int:
        """
        执行行为树直到成功

        Returns:
            int: 成功之前的tick次数
        """
        self._check_tree_exists()
        return ticks_before(self, "SUCCESS", signals_handled, None)

    @cython.annotation_typing(False)
    def tick_n_times(self, n: int) -> List[NodeStatus]:
        """
        执行行为树n次

        Args:
            n: tick次数

        Returns:
            List[NodeStatus]: 每次tick的状态列表
        """
        require_exact(n, int, "n")
        self._check_tree_exists()
        return statuses_of_ticks(self, n, signals_handled, None)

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
        self._check_tree_exists()
        return read_root_entry(self.tree, key)

    def set_blackboard_data(self, key: str, value: Any) -> None:
        """
        设置行为树黑板数据

        Args:
            key: 数据键名
            value: 数据值
        """
        self._check_tree_exists()
        write_root_entry(self.tree, key, value)

    def get_all_blackboard_data(self) -> Dict[str, Any]:
        """
        获取行为树所有黑板数据

        Returns:
            Dict[str, Any]: 所有黑板数据
        """
        self._check_tree_exists()
        return read_all_root_entries(self.tree)
