"""行为树节点模块"""
from typing import Any, Callable, ClassVar, Dict, List, Optional, Protocol, Type, runtime_checkable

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
    ports: List[Dict[str, str]]
    @staticmethod
    def tick(node: TreeNode) -> NodeStatus: ...

class SimpleActionNode:
    ports: ClassVar[List[Dict[str, str]]]
    def __init__(self, name: Optional[str] = None, config: Optional[NodeConfig] = None) -> None: ...
    @staticmethod
    def tick(node: TreeNode) -> NodeStatus: ...
    @classmethod
    def providedPorts(cls) -> List[Dict[str, str]]: ...

class ActionNode(SimpleActionNode):
    def __init__(self, name: str, config: Optional[NodeConfig] = None) -> None: ...
    @staticmethod
    def tick(node: TreeNode) -> NodeStatus: ...
    @staticmethod
    def providedPorts() -> List[Dict[str, str]]: ...  # type: ignore[override]

class ConditionNode(SimpleActionNode):
    def __init__(self, name: str, config: Optional[NodeConfig] = None) -> None: ...
    @staticmethod
    def tick(node: TreeNode) -> NodeStatus: ...
    @staticmethod
    def providedPorts() -> List[Dict[str, str]]: ...  # type: ignore[override]

class DecoratorNode(SimpleActionNode):
    def __init__(self, name: str, config: Optional[NodeConfig] = None) -> None: ...
    @staticmethod
    def tick(node: TreeNode) -> NodeStatus: ...
    @staticmethod
    def providedPorts() -> List[Dict[str, str]]: ...  # type: ignore[override]

class ControlNode(SimpleActionNode):
    def __init__(self, name: str, config: Optional[NodeConfig] = None) -> None: ...
    @staticmethod
    def tick(node: TreeNode) -> NodeStatus: ...
    @staticmethod
    def providedPorts() -> List[Dict[str, str]]: ...  # type: ignore[override]

def register_node(
    factory: BehaviorTreeFactory, node_class: Type[SimpleActionNode], node_name: str
) -> None: ...
