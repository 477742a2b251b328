"""控制节点模块"""
from typing import Any, List, Optional

from norvane.nodes.halvet import ControlNode, NodeConfig, NodeStatus, TreeNode

class SequenceNode(ControlNode):
    children: List[Any]
    current_child_index: int
    def __init__(self, name: str, children: List[TreeNode], config: Optional[NodeConfig] = None) -> None: ...
    def tick(self, tree_node: TreeNode) -> NodeStatus: ...

class FallbackNode(ControlNode):
    children: List[Any]
    current_child_index: int
    def __init__(self, name: str, children: List[TreeNode], config: Optional[NodeConfig] = None) -> None: ...
    def tick(self, tree_node: TreeNode) -> NodeStatus: ...

class ParallelNode(ControlNode):
    children: List[Any]
    success_threshold: int
    failure_threshold: int
    def __init__(self, name: str, children: List[TreeNode], success_threshold: int, failure_threshold: int,
                 config: Optional[NodeConfig] = None) -> None: ...
    def tick(self, tree_node: TreeNode) -> NodeStatus: ...

class IfThenElseNode(ControlNode):
    children: List[Any]
    condition: Any
    then_node: Any
    else_node: Any
    def __init__(self, name: str, condition: TreeNode, then_node: TreeNode, else_node: TreeNode,
                 config: Optional[NodeConfig] = None) -> None: ...
    def tick(self, tree_node: TreeNode) -> NodeStatus: ...

class WhileDoNode(ControlNode):
    children: List[Any]
    condition: Any
    do_node: Any
    max_iterations: int
    iteration_count: int
    def __init__(self, name: str, condition: TreeNode, do_node: TreeNode, max_iterations: int = -1,
                 config: Optional[NodeConfig] = None) -> None: ...
    def tick(self, tree_node: TreeNode) -> NodeStatus: ...
