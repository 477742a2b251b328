from typing import Any, Dict, List, Optional

from norvane.core import NodeStatus
from norvane.nodes.halvet import DecoratorNode

# Every decorator ticks `children[0]`; the application assigns `children`
# (a list whose first element is the child) before the first tick.

class InverterNode(DecoratorNode):
    children: List[Any]
    def __init__(self, name: str, config: Optional[Dict] = None) -> None: ...
    def tick(self) -> NodeStatus: ...

class RetryNode(DecoratorNode):
    children: List[Any]
    max_attempts: int
    attempts: int
    def __init__(self, name: str, max_attempts: int = 3, config: Optional[Dict] = None) -> None: ...
    def tick(self) -> NodeStatus: ...

class RepeatNode(DecoratorNode):
    children: List[Any]
    num_cycles: int
    cycles: int
    def __init__(self, name: str, num_cycles: int = 1, config: Optional[Dict] = None) -> None: ...
    def tick(self) -> NodeStatus: ...

class TimeoutNode(DecoratorNode):
    children: List[Any]
    timeout_ms: int
    start_time: float
    is_running: bool
    def __init__(self, name: str, timeout_ms: int = 1000, config: Optional[Dict] = None) -> None: ...
    def tick(self) -> NodeStatus: ...

class AlwaysSuccessNode(DecoratorNode):
    children: List[Any]
    def __init__(self, name: str, config: Optional[Dict] = None) -> None: ...
    def tick(self) -> NodeStatus: ...

class AlwaysFailureNode(DecoratorNode):
    children: List[Any]
    def __init__(self, name: str, config: Optional[Dict] = None) -> None: ...
    def tick(self) -> NodeStatus: ...
