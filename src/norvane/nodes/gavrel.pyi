"""控制节点模块"""
from typing import Any, List, Optional, Protocol, TypeVar, overload

from norvane.nodes.halvet import ControlNode, NodeConfig, NodeStatus, TreeNode

# A child is any object whose `tick` takes the node handle and returns a
# status: control nodes nest in one another, and action nodes whose tick
# takes the handle fit too. Nothing checks it at run time.
class _Child(Protocol):
    def tick(self, tree_node: TreeNode, /) -> NodeStatus: ...

# A list is invariant: a list made beforehand (`list[Count]`) is taken
# through a second overload, of one class of child; a list written in the
# call, whose children may differ in class, through the first.
_OneKind = TypeVar("_OneKind", bound=_Child)

class SequenceNode(ControlNode):
    children: List[Any]
    current_child_index: int
    @overload
    def __init__(self, name: str, children: List[_Child], config: Optional[NodeConfig] = None) -> None: ...
    @overload
    def __init__(self, name: str, children: List[_OneKind], config: Optional[NodeConfig] = None) -> None: ...
    def tick(self, tree_node: TreeNode) -> NodeStatus: ...

class FallbackNode(ControlNode):
    children: List[Any]
    current_child_index: int
    @overload
    def __init__(self, name: str, children: List[_Child], config: Optional[NodeConfig] = None) -> None: ...
    @overload
    def __init__(self, name: str, children: List[_OneKind], config: Optional[NodeConfig] = None) -> None: ...
    def tick(self, tree_node: TreeNode) -> NodeStatus: ...

class ParallelNode(ControlNode):
    children: List[Any]
    success_threshold: int
    failure_threshold: int
    @overload
    def __init__(self, name: str, children: List[_Child], success_threshold: int, failure_threshold: int,
                 config: Optional[NodeConfig] = None) -> None: ...
    @overload
    def __init__(self, name: str, children: List[_OneKind], success_threshold: int, failure_threshold: int,
                 config: Optional[NodeConfig] = None) -> None: ...
    def tick(self, tree_node: TreeNode) -> NodeStatus: ...

class IfThenElseNode(ControlNode):
    children: List[Any]
    condition: Any
    then_node: Any
    else_node: Any
    def __init__(self, name: str, condition: _Child, then_node: _Child, else_node: _Child,
                 config: Optional[NodeConfig] = None) -> None: ...
    def tick(self, tree_node: TreeNode) -> NodeStatus: ...

class WhileDoNode(ControlNode):
    children: List[Any]
    condition: Any
    do_node: Any
    max_iterations: int
    iteration_count: int
    def __init__(self, name: str, condition: _Child, do_node: _Child, max_iterations: int = -1,
                 config: Optional[NodeConfig] = None) -> None: ...
    def tick(self, tree_node: TreeNode) -> NodeStatus: ...
