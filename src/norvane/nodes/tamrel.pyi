"""通用节点模块"""
from typing import Any, ClassVar, Dict, List

from norvane.core import NodeStatus, TreeNode
from norvane.nodes.halvet import SimpleActionNode

class SleepNode(SimpleActionNode):
    ports: ClassVar[List[Dict[str, Any]]]
    @staticmethod
    def tick(node: TreeNode) -> NodeStatus: ...

class LogNode(SimpleActionNode):
    ports: ClassVar[List[Dict[str, Any]]]
    def tick(self, node: TreeNode) -> NodeStatus: ...

class SetBlackboardNode(SimpleActionNode):
    ports: ClassVar[List[Dict[str, Any]]]
    def tick(self, node: TreeNode) -> NodeStatus: ...

class GetBlackboardNode(SimpleActionNode):
    ports: ClassVar[List[Dict[str, Any]]]
    def tick(self, node: TreeNode) -> NodeStatus: ...

class ConditionNode(SimpleActionNode):
    ports: ClassVar[List[Dict[str, Any]]]
    def tick(self, node: TreeNode) -> NodeStatus: ...

class CounterNode(SimpleActionNode):
    ports: ClassVar[List[Dict[str, Any]]]
    _count: int
    def __init__(self) -> None: ...
    def tick(self, node: TreeNode) -> NodeStatus: ...

class TimerNode(SimpleActionNode):
    ports: ClassVar[List[Dict[str, Any]]]
    _start_time: float
    _is_running: bool
    def __init__(self) -> None: ...
    def tick(self, node: TreeNode) -> NodeStatus: ...
