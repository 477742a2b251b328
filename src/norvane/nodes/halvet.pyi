"""行为树节点模块"""
from typing import Any, Callable, ClassVar, Dict, List, Optional, Protocol, Type, overload, runtime_checkable

from norvane.core import (
    BehaviorTreeFactory as BehaviorTreeFactory,
    BTreeData as BTreeData,
    InputPort as InputPort,
    NodeConfig as NodeConfig,
    NodeStatus as NodeStatus,
    SyncActionNode as SyncActionNode,
    TreeNode as TreeNode,
    registerNodeType as registerNodeType,
)

@runtime_checkable
class ActionNodeProtocol(Protocol):
    ports: List[Dict[str, Any]]
    @staticmethod
    def tick(node: TreeNode) -> NodeStatus: ...

class _GetInput(Protocol):
    @overload
    def __call__(self, node: TreeNode, name: str, default: Any = None) -> Any: ...
    @overload
    def __call__(self, name: str, default: Any = None) -> Any: ...

class SimpleActionNode:
    # A port entry's values are strings, except its "default", which may be
    # any value (an `InputPort`'s, say).
    ports: ClassVar[List[Dict[str, Any]]]
    # Each instance built for an element reads its ports with
    # `getInput(node, name, default=None)` or `getInput(name, default=None)`.
    getInput: _GetInput
    def __init__(self, name: Optional[str] = None, config: Optional[NodeConfig] = None) -> None: ...
    # A node class's `tick` takes one of three shapes, which the engines tell
    # apart when they register the class: static `tick(node)`, or a method
    # `tick(self, node)` or `tick(self)`, whose class then gets one instance
    # per element of a tree. Declared as a callable, a subclass may use any.
    tick: ClassVar[Callable[..., NodeStatus]]
    @classmethod
    def providedPorts(cls) -> List[Dict[str, Any]]: ...

class ActionNode(SimpleActionNode):
    def __init__(self, name: str, config: Optional[NodeConfig] = None) -> None: ...
    tick: ClassVar[Callable[..., NodeStatus]]
    @staticmethod
    def providedPorts() -> List[Dict[str, Any]]: ...  # type: ignore[override]

class ConditionNode(SimpleActionNode):
    def __init__(self, name: str, config: Optional[NodeConfig] = None) -> None: ...
    tick: ClassVar[Callable[..., NodeStatus]]
    @staticmethod
    def providedPorts() -> List[Dict[str, Any]]: ...  # type: ignore[override]

class DecoratorNode(SimpleActionNode):
    def __init__(self, name: str, config: Optional[NodeConfig] = None) -> None: ...
    tick: ClassVar[Callable[..., NodeStatus]]
    @staticmethod
    def providedPorts() -> List[Dict[str, Any]]: ...  # type: ignore[override]

class ControlNode(SimpleActionNode):
    def __init__(self, name: str, config: Optional[NodeConfig] = None) -> None: ...
    tick: ClassVar[Callable[..., NodeStatus]]
    @staticmethod
    def providedPorts() -> List[Dict[str, Any]]: ...  # type: ignore[override]

def register_node(
    factory: BehaviorTreeFactory, node_class: Type[SimpleActionNode], node_name: str
) -> None: ...
