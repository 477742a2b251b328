"""条件节点模块"""
from typing import Any, Callable, Dict, List, Mapping, Optional

from norvane.core import NodeStatus
from norvane.nodes.halvet import ConditionNode

# A condition node reads its input port "value" with `getInput`, which by
# default looks the port up in the instance's `inputs` mapping (None when
# absent); subclasses may override `getInput` to read from elsewhere.

class IsValueNode(ConditionNode):
    inputs: Mapping[str, Any]
    value: Any
    def __init__(self, name: str, value: Any, config: Optional[Dict] = None) -> None: ...
    def getInput(self, name: str, default: Any = None) -> Any: ...
    def tick(self) -> NodeStatus: ...  # type: ignore[override]
    @staticmethod
    def providedPorts() -> List[Dict[str, str]]: ...

class IsGreaterThanNode(ConditionNode):
    inputs: Mapping[str, Any]
    threshold: Any
    def __init__(self, name: str, threshold: Any, config: Optional[Dict] = None) -> None: ...
    def getInput(self, name: str, default: Any = None) -> Any: ...
    def tick(self) -> NodeStatus: ...  # type: ignore[override]
    @staticmethod
    def providedPorts() -> List[Dict[str, str]]: ...

class IsLessThanNode(ConditionNode):
    inputs: Mapping[str, Any]
    threshold: Any
    def __init__(self, name: str, threshold: Any, config: Optional[Dict] = None) -> None: ...
    def getInput(self, name: str, default: Any = None) -> Any: ...
    def tick(self) -> NodeStatus: ...  # type: ignore[override]
    @staticmethod
    def providedPorts() -> List[Dict[str, str]]: ...

class IsTrueNode(ConditionNode):
    inputs: Mapping[str, Any]
    def __init__(self, name: str, config: Optional[Dict] = None) -> None: ...
    def getInput(self, name: str, default: Any = None) -> Any: ...
    def tick(self) -> NodeStatus: ...  # type: ignore[override]
    @staticmethod
    def providedPorts() -> List[Dict[str, str]]: ...

class IsFalseNode(ConditionNode):
    inputs: Mapping[str, Any]
    def __init__(self, name: str, config: Optional[Dict] = None) -> None: ...
    def getInput(self, name: str, default: Any = None) -> Any: ...
    def tick(self) -> NodeStatus: ...  # type: ignore[override]
    @staticmethod
    def providedPorts() -> List[Dict[str, str]]: ...

class CustomConditionNode(ConditionNode):
    inputs: Mapping[str, Any]
    condition_func: Callable[[Any], bool]
    def __init__(self, name: str, condition_func: Callable[[Any], bool], config: Optional[Dict] = None) -> None: ...
    def getInput(self, name: str, default: Any = None) -> Any: ...
    def tick(self) -> NodeStatus: ...  # type: ignore[override]
    @staticmethod
    def providedPorts() -> List[Dict[str, str]]: ...
