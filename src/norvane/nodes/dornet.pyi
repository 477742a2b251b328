"""条件节点模块"""
from typing import Any, Callable, Dict, List, Optional

from norvane.core import NodeStatus
from norvane.nodes.halvet import ConditionNode

# A condition node reads its input port "value" with `getInput("value")`,
# which the application supplies on the instance (or in a subclass) before
# the first tick.

class IsValueNode(ConditionNode):
    getInput: Callable[[str], Any]
    value: Any
    def __init__(self, name: str, value: Any, config: Optional[Dict] = None) -> None: ...
    def tick(self) -> NodeStatus: ...  # type: ignore[override]
    @staticmethod
    def providedPorts() -> List[Dict[str, str]]: ...

class IsGreaterThanNode(ConditionNode):
    getInput: Callable[[str], Any]
    threshold: Any
    def __init__(self, name: str, threshold: Any, config: Optional[Dict] = None) -> None: ...
    def tick(self) -> NodeStatus: ...  # type: ignore[override]
    @staticmethod
    def providedPorts() -> List[Dict[str, str]]: ...

class IsLessThanNode(ConditionNode):
    getInput: Callable[[str], Any]
    threshold: Any
    def __init__(self, name: str, threshold: Any, config: Optional[Dict] = None) -> None: ...
    def tick(self) -> NodeStatus: ...  # type: ignore[override]
    @staticmethod
    def providedPorts() -> List[Dict[str, str]]: ...

class IsTrueNode(ConditionNode):
    getInput: Callable[[str], Any]
    def __init__(self, name: str, config: Optional[Dict] = None) -> None: ...
    def tick(self) -> NodeStatus: ...  # type: ignore[override]
    @staticmethod
    def providedPorts() -> List[Dict[str, str]]: ...

class IsFalseNode(ConditionNode):
    getInput: Callable[[str], Any]
    def __init__(self, name: str, config: Optional[Dict] = None) -> None: ...
    def tick(self) -> NodeStatus: ...  # type: ignore[override]
    @staticmethod
    def providedPorts() -> List[Dict[str, str]]: ...

class CustomConditionNode(ConditionNode):
    getInput: Callable[[str], Any]
    condition_func: Callable[[Any], bool]
    def __init__(self, name: str, condition_func: Callable[[Any], bool], config: Optional[Dict] = None) -> None: ...
    def tick(self) -> NodeStatus: ...  # type: ignore[override]
    @staticmethod
    def providedPorts() -> List[Dict[str, str]]: ...
