"""
条件节点模块

该模块提供了行为树常用的条件节点实现。
"""
from typing import Dict, List, Optional, Any, Callable

from norvane.core import NodeStatus, TreeNode
from norvane.nodes.halvet import ConditionNode

# Every tick reads its input port through `self.getInput("value")`, which
# these classes leave to whoever builds the node: the application gives the
# instance a `getInput` (or a subclass defines one) before the first tick,
# just as decorators are given their `children`. Where the value comes
# from (a blackboard, a sensor, a table) is the application's business.


class IsValueNode(ConditionNode):
    """
    值判断节点类
    
    该类实现了判断输入值是否等于指定值的条件节点。
    """

    def __init__(self, name: str, value: Any, config: Optional[Dict] = None):
        """
        初始化值判断节点
        
        Args:
            name: 节点名称
            value: 要判断的值
            config: 节点配置，默认为None
        """
        super().__init__(name, config)
        self.value = value

    def tick(self) -> NodeStatus:
        """
        执行节点的tick操作
        
        Returns:
            NodeStatus: 节点执行状态，SUCCESS表示条件满足，FAILURE表示条件不满足
        """
        input_value = self.getInput("value")
        if input_value == self.value:
            return NodeStatus.SUCCESS
        return NodeStatus.FAILURE

    @staticmethod
    def providedPorts() -> List[Dict[str, str]]:
        """
        获取节点提供的端口
        
        Returns:
            List[Dict[str, str]]: 端口列表
        """
        return [{"name": "value", "type": "any"}]


class IsGreaterThanNode(ConditionNode):
    """
    大于判断节点类
    
    该类实现了判断输入值是否大于指定值的条件节点。
    """

    def __init__(self, name: str, threshold: Any, config: Optional[Dict] = None):
        """
        初始化大于判断节点
        
        Args:
            name: 节点名称
            threshold: 阈值
            config: 节点配置，默认为None
        """
        super().__init__(name, config)
        self.threshold = threshold

    def tick(self) -> NodeStatus:
        """
        执行节点的tick操作
        
        Returns:
            NodeStatus: 节点执行状态，SUCCESS表示条件满足，FAILURE表示条件不满足
        """
        input_value = self.getInput("value")
        if input_value > self.threshold:
            return NodeStatus.SUCCESS
        return NodeStatus.FAILURE

    @staticmethod
    def providedPorts() -> List[Dict[str, str]]:
        """
        获取节点提供的端口
        
        Returns:
            List[Dict[str, str]]: 端口列表
        """
        return [{"name": "value", "type": "any"}]


class IsLessThanNode(ConditionNode):
    """
    小于判断节点类
    
    该类实现了判断输入值是否小于指定值的条件节点。
    """

    def __init__(self, name: str, threshold: Any, config: Optional[Dict] = None):
        """
        初始化小于判断节点
        
        Args:
            name: 节点名称
            threshold: 阈值
            config: 节点配置，默认为None
        """
        super().__init__(name, config)
        self.threshold = threshold

    def tick(self) -> NodeStatus:
        """
        执行节点的tick操作
        
        Returns:
            NodeStatus: 节点执行状态，SUCCESS表示条件满足，FAILURE表示条件不满足
        """
        input_value = self.getInput("value")
        if input_value < self.threshold:
            return NodeStatus.SUCCESS
        return NodeStatus.FAILURE

    @staticmethod
    def providedPorts() -> List[Dict[str, str]]:
        """
        获取节点提供的端口
        
        Returns:
            List[Dict[str, str]]: 端口列表
        """
        return [{"name": "value", "type": "any"}]


class IsTrueNode(ConditionNode):
    """
    真值判断节点类
    
    该类实现了判断输入值是否为真的条件节点。
    """

    def __init__(self, name: str, config: Optional[Dict] = None):
        """
        初始化真值判断节点
        
        Args:
            name: 节点名称
            config: 节点配置，默认为None
        """
        super().__init__(name, config)

    def tick(self) -> NodeStatus:
        """
        执行节点的tick操作
        
        Returns:
            NodeStatus: 节点执行状态，SUCCESS表示条件满足，FAILURE表示条件不满足
        """
        input_value = self.getInput("value")
        if input_value:
            return NodeStatus.SUCCESS
        return NodeStatus.FAILURE

    @staticmethod
    def providedPorts() -> List[Dict[str, str]]:
        """
        获取节点提供的端口
        
        Returns:
            List[Dict[str, str]]: 端口列表
        """
        return [{"name": "value", "type": "any"}]


class IsFalseNode(ConditionNode):
    """
    假值判断节点类
    
    该类实现了判断输入值是否为假的条件节点。
    """

    def __init__(self, name: str, config: Optional[Dict] = None):
        """
        初始化假值判断节点
        
        Args:
            name: 节点名称
            config: 节点配置，默认为None
        """
        super().__init__(name, config)

    def tick(self) -> NodeStatus:
        """
        执行节点的tick操作
        
        Returns:
            NodeStatus: 节点执行状态，SUCCESS表示条件满足，FAILURE表示条件不满足
        """
        input_value = self.getInput("value")
        if not input_value:
            return NodeStatus.SUCCESS
        return NodeStatus.FAILURE

    @staticmethod
    def providedPorts() -> List[Dict[str, str]]:
        """
        获取节点提供的端口
        
        Returns:
            List[Dict[str, str]]: 端口列表
        """
        return [{"name": "value", "type": "any"}]


class CustomConditionNode(ConditionNode):
    """
    自定义条件节点类
    
    该类实现了使用自定义函数作为条件的条件节点。
    """

    def __init__(self, name: str, condition_func: Callable[[Any], bool], config: Optional[Dict] = None):
        """
        初始化自定义条件节点
        
        Args:
            name: 节点名称
            condition_func: 条件函数，接收输入值，返回布尔值
            config: 节点配置，默认为None
        """
        super().__init__(name, config)
        self.condition_func = condition_func

    def tick(self) -> NodeStatus:
        """
        执行节点的tick操作
        
        Returns:
            NodeStatus: 节点执行状态，SUCCESS表示条件满足，FAILURE表示条件不满足
        """
        input_value = self.getInput("value")
        if self.condition_func(input_value):
            return NodeStatus.SUCCESS
        return NodeStatus.FAILURE

    @staticmethod
    def providedPorts() -> List[Dict[str, str]]:
        """
        获取节点提供的端口
        
        Returns:
            List[Dict[str, str]]: 端口列表
        """
        return [{"name": "value", "type": "any"}]
