"""
行为树节点模块

定义所有Python行为树节点的基类（SimpleActionNode 及其四种节点类型）、
节点协议 ActionNodeProtocol、端口列表格式以及将节点类注册到工厂的 register_node。
"""
from typing import Dict, List, Optional, Any, Type, Callable, Protocol, runtime_checkable

from norvane.core import (
    BehaviorTreeFactory,
    SyncActionNode,
    NodeStatus,
    registerNodeType,
    NodeConfig,
    TreeNode,
    InputPort,
    BTreeData,
)

# The core builds one instance per tree node for a tick written as an ordinary
# method; it finds the class to instantiate through the core's marker
# attribute on the function it was handed, because registration passes the
# function alone. The whole contract (marker, arity, construction, getInput)
# is stated once, at ActionRegistration in core/include/norvane/python_action.hpp.
# A class marks only a function it owns (one defined as its own `tick`): a
# function is shared by whoever else holds it, and a mark on it would make
# every other registration of it run on this class's instances.
cdef str NODE_CLASS_MARKER = __import__("norvane.core", fromlist=["_NODE_CLASS_MARKER"])._NODE_CLASS_MARKER

cdef extern from "Python.h":
    object PyMethod_New(object func, object instance)


cdef bint is_method_function(object attribute):
    """True for a callable that binds to instances, as a function does.

    Static and class methods are left alone: the core calls those without an
    instance. Python functions and Cython `def` functions (which are not
    `types.FunctionType`) both bind; the core applies the same rule to the
    classes handed to registerNodeType.
    """
    if isinstance(attribute, (staticmethod, classmethod)):
        return False
    return callable(attribute) and hasattr(type(attribute), "__get__")


cdef object class_attribute(object cls, str name):
    """The raw attribute `name` as the first class in the MRO defines it."""
    for klass in cls.__mro__:
        namespace = klass.__dict__
        if name in namespace:
            return namespace[name]
    return None


cdef bint owns_function(object node_class, object function):
    """Whether `function` was defined as `node_class`'s own `tick`."""
    return getattr(function, "__qualname__", None) == node_class.__qualname__ + ".tick"


# The method tick of a class that does not own the function it runs. It
# stands in for an inherited tick, which it looks up in the parent classes at
# each call (so a tick replaced on a parent later is the one that runs), or
# for a function the class borrowed, which it calls as given. Either way the
# class gets a tick of its own to mark.
class _TickForwarder:

    def __init__(self, node_class, borrowed=None):
        self._node_class = node_class
        self._borrowed = borrowed
        setattr(self, NODE_CLASS_MARKER, node_class)
        # Named as the class's own attribute: registrations travel to worker
        # processes pickled, and this is where they find it again.
        self.__module__ = node_class.__module__
        self.__name__ = "tick"
        self.__qualname__ = node_class.__qualname__ + ".tick"

    @property
    def __wrapped__(self):
        # What the tick runs now; the core reads the arity it needs from it.
        if self._borrowed is not None:
            return self._borrowed
        return super(self._node_class, self._node_class).tick

    @property
    def __doc__(self):
        return getattr(self.__wrapped__, "__doc__", None)

    def __get__(self, instance, owner=None):
        return self if instance is None else PyMethod_New(self, instance)

    def __call__(self, instance, *args, **kwargs):
        if self._borrowed is None and isinstance(instance, self._node_class):
            # Through the instance's own MRO, as Python resolves a method.
            return super(self._node_class, instance).tick(*args, **kwargs)
        # A borrowed function, or this tick borrowed by an unrelated class.
        return self.__wrapped__(instance, *args, **kwargs)

    def __reduce__(self):
        return getattr, (self._node_class, "tick")

    def __repr__(self):
        return f"<tick of {self._node_class.__qualname__}>"


# A static tick is called with the node alone, and so is its class's `halt`;
# the core finds that halt as the tick function's own `halt` attribute, as it
# does for any functor. A tick the class does not own (an inherited or
# borrowed one) may carry another class's halt, so the class gets a tick of
# its own, this forwarder, to carry its halt.
class _HaltingTick:

    def __init__(self, node_class, tick):
        self._node_class = node_class
        self._tick = tick
        self.__module__ = node_class.__module__
        self.__name__ = "tick"
        self.__qualname__ = node_class.__qualname__ + ".tick"

    def __call__(self, node):
        return self._tick(node)

    def __reduce__(self):
        return getattr, (self._node_class, "tick")

    def __repr__(self):
        return f"<tick of {self._node_class.__qualname__}>"


cdef mark_static_tick_halt(object node_class):
    """Put the `halt` of `node_class` where the core finds it, when its tick
    is static."""
    raw_tick = class_attribute(node_class, "tick")
    if not isinstance(raw_tick, (staticmethod, classmethod)):
        return
    halt = getattr(node_class, "halt", None)
    if halt is None:
        return
    function = raw_tick.__func__
    if getattr(function, "halt", None) == halt:
        return
    if owns_function(node_class, function):
        try:
            function.halt = halt
            return
        except (AttributeError, TypeError):
            pass  # a function that takes no attributes (a builtin) gets a forwarder
    forwarder = _HaltingTick(node_class, node_class.tick)
    forwarder.halt = halt
    node_class.tick = staticmethod(forwarder)


cdef mark_method_tick(object node_class):
    """Give a method `tick` of `node_class` the mark that names `node_class`,
    and a static one its class's `halt`."""
    mark_tick(node_class)
    mark_static_tick_halt(node_class)


cdef mark_tick(object node_class):
    own = node_class.__dict__.get("tick")
    if own is not None:
        if not is_method_function(own):
            return
        if owns_function(node_class, own) and getattr(own, NODE_CLASS_MARKER, node_class) is node_class:
            setattr(own, NODE_CLASS_MARKER, node_class)
        else:
            node_class.tick = _TickForwarder(node_class, own)
        return
    if is_method_function(class_attribute(node_class, "tick")):
        node_class.tick = _TickForwarder(node_class)


def _mark_method_tick(node_class):
    """For the engines, when they register a class: a tick assigned to it
    after its class statement (`Node.tick = f`) never passed through
    __init_subclass__, and would reach the core unmarked, as a plain
    function called without an instance."""
    mark_method_tick(node_class)


@runtime_checkable
class ActionNodeProtocol(Protocol):
    """
    动作节点协议

    定义了所有行为树节点必须实现的接口。
    使用 Protocol 和 runtime_checkable 允许在运行时进行类型检查。
    """

    ports: List[Dict[str, str]]

    @staticmethod
    def tick(node: 'TreeNode') -> 'NodeStatus':
        """
        执行节点的tick操作

        Args:
            node: 行为树节点

        Returns:
            NodeStatus: 节点执行状态
        """


class SimpleActionNode:
    """
    简单动作节点基类

    所有行为树节点的基类，所有节点类型（动作节点、条件节点、装饰器节点和控制节点）都继承自该类。

    Attributes:
        ports: 节点的端口列表，定义节点的输入输出接口
    """

    ports = []

    def __init__(self, name=None, config=None):
        # Kind classes hand (name, config) up the MRO and plain subclasses call
        # super().__init__() bare; both end here. Nothing is kept, and the
        # arguments stop here, but the chain goes on: a mixin after this
        # class in the MRO still gets its __init__ run.
        super().__init__()

    @classmethod
    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        mark_method_tick(cls)

    @staticmethod
    def tick(node: 'TreeNode') -> 'NodeStatus':
        """
        基类默认的 tick 方法，返回 SUCCESS

        Args:
            node: 行为树节点

        Returns:
            NodeStatus: 节点执行状态
        """
        return NodeStatus.SUCCESS

    @classmethod
    def providedPorts(cls) -> List[Dict[str, str]]:
        """
        获取节点提供的端口

        Returns:
            List[Dict[str, str]]: 端口列表
        """
        return cls.ports


class ActionNode(SimpleActionNode):
    """
    动作节点类

    执行具体动作的节点。
    """

    def __init__(self, name: str, config: Optional[NodeConfig] = None):
        """
        初始化动作节点

        Args:
            name: 节点名称
            config: 节点配置
        """
        super().__init__(name, config)

    @staticmethod
    def tick(node: 'TreeNode') -> NodeStatus:
        """
        执行节点的tick操作

        Args:
            node: 行为树节点

        Returns:
            NodeStatus: 节点执行状态
        """
        return NodeStatus.SUCCESS

    @staticmethod
    def providedPorts() -> List[Dict[str, str]]:
        """
        获取节点提供的端口

        Returns:
            List[Dict[str, str]]: 端口列表
        """
        return []


class ConditionNode(SimpleActionNode):
    """
    条件节点类

    检查条件是否满足的节点。
    """

    def __init__(self, name: str, config: Optional[NodeConfig] = None):
        """
        初始化条件节点

        Args:
            name: 节点名称
            config: 节点配置
        """
        super().__init__(name, config)

    @staticmethod
    def tick(node: 'TreeNode') -> NodeStatus:
        """
        执行节点的tick操作

        Args:
            node: 行为树节点

        Returns:
            NodeStatus: 节点执行状态，SUCCESS表示条件满足，FAILURE表示条件不满足
        """
        return NodeStatus.SUCCESS

    @staticmethod
    def providedPorts() -> List[Dict[str, str]]:
        """
        获取节点提供的端口

        Returns:
            List[Dict[str, str]]: 端口列表
        """
        return []


class DecoratorNode(SimpleActionNode):
    """
    装饰器节点类

    修饰单个子节点行为的节点。
    """

    def __init__(self, name: str, config: Optional[NodeConfig] = None):
        """
        初始化装饰器节点

        Args:
            name: 节点名称
            config: 节点配置
        """
        super().__init__(name, config)

    @staticmethod
    def tick(node: 'TreeNode') -> NodeStatus:
        """
        执行节点的tick操作

        Args:
            node: 行为树节点

        Returns:
            NodeStatus: 节点执行状态
        """
        return NodeStatus.SUCCESS

    @staticmethod
    def providedPorts() -> List[Dict[str, str]]:
        """
        获取节点提供的端口

        Returns:
            List[Dict[str, str]]: 端口列表
        """
        return []


class ControlNode(SimpleActionNode):
    """
    控制节点类

    控制子节点执行顺序的节点。
    """

    def __init__(self, name: str, config: Optional[NodeConfig] = None):
        """
        初始化控制节点

        Args:
            name: 节点名称
            config: 节点配置
        """
        super().__init__(name, config)

    @staticmethod
    def tick(node: 'TreeNode') -> NodeStatus:
        """
        执行节点的tick操作

        Args:
            node: 行为树节点

        Returns:
            NodeStatus: 节点执行状态
        """
        return NodeStatus.SUCCESS

    @staticmethod
    def providedPorts() -> List[Dict[str, str]]:
        """
        获取节点提供的端口

        Returns:
            List[Dict[str, str]]: 端口列表
        """
        return []


def register_node(factory: BehaviorTreeFactory, node_class: Type[SimpleActionNode], node_name: str) -> None:
    """
    注册节点到工厂

    Args:
        factory: 行为树工厂
        node_class: 节点类
        node_name: 节点名称
    """
    registerNodeType(factory, node_name, node_class)
