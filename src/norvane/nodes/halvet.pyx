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
# method; it finds the class to instantiate through this attribute on the
# function it was handed, because registration passes the function alone.
cdef str NODE_CLASS_MARKER = "__norvane_node_class__"

# What a `tick` forwarder copies from the function it stands for, so that
# introspection (help, signature through __wrapped__) sees the original.
cdef tuple FORWARDED_ATTRIBUTES = ("__doc__", "__annotations__")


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


cdef object forwarding_tick(object target, object node_class):
    """A new function that calls `target`, marked as the tick of `node_class`.

    An inherited method tick is the parent's very function object, and it
    already names the parent; the subclass needs a function of its own so the
    core instantiates the subclass that was registered.
    """
    def tick(*args, **kwargs):
        return target(*args, **kwargs)

    for attribute in FORWARDED_ATTRIBUTES:
        try:
            setattr(tick, attribute, getattr(target, attribute))
        except (AttributeError, TypeError):
            pass
    # Named as the subclass's own attribute: functions pickle by module and
    # qualified name, and registrations travel to worker processes that way.
    tick.__module__ = node_class.__module__
    tick.__name__ = "tick"
    tick.__qualname__ = node_class.__qualname__ + ".tick"
    tick.__wrapped__ = target
    setattr(tick, NODE_CLASS_MARKER, node_class)
    return tick


cdef mark_method_tick(object node_class):
    """Make sure a method `tick` of `node_class` names `node_class` itself."""
    own = node_class.__dict__.get("tick")
    if own is not None:
        if not is_method_function(own):
            return
        marked = getattr(own, NODE_CLASS_MARKER, None)
        if marked is None or marked is node_class:
            setattr(own, NODE_CLASS_MARKER, node_class)
        else:
            # The same function object was assigned in two classes.
            node_class.tick = forwarding_tick(own, node_class)
        return
    inherited = class_attribute(node_class, "tick")
    if is_method_function(inherited):
        node_class.tick = forwarding_tick(inherited, node_class)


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
        # super().__init__() bare; both end here, and object.__init__ would
        # refuse the arguments. Nothing is kept.
        pass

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
