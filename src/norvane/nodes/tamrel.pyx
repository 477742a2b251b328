"""
通用节点模块

该模块提供了一系列通用的行为树节点，可以在不同的行为树中重复使用。
"""
import time
from typing import Any, Dict, List, Optional, Callable

from loguru import logger

from norvane.core import NodeStatus, TreeNode
from norvane.nodes.halvet import SimpleActionNode

include "module_log.pxi"
include "text_excerpt.pxi"


class SleepNode(SimpleActionNode):
    """
    休眠节点
    
    该节点会在执行时休眠指定的时间，然后返回成功状态。
    可用于在行为树中引入延时。
    """

    ports = [
        {"name": "milliseconds", "type": "int", "direction": "input", "description": "休眠的毫秒数"},
    ]

    @staticmethod
    def tick(node: TreeNode) -> NodeStatus:
        """
        执行休眠操作
        
        Args:
            node: 当前节点
            
        Returns:
            NodeStatus: 执行状态，总是返回SUCCESS
        """
        milliseconds = node.getInputInt("milliseconds")
        seconds = milliseconds / 1000.0
        log_debug(f"休眠节点执行，休眠时间: {milliseconds}毫秒")
        time.sleep(seconds)
        return NodeStatus.SUCCESS


class LogNode(SimpleActionNode):
    """
    日志节点
    
    该节点会在执行时记录一条日志消息，然后返回成功状态。
    可用于在行为树中记录执行状态或调试信息。
    """

    ports = [
        {"name": "message", "type": "string", "description": "要记录的日志消息"},
        {"name": "level", "type": "string", "description": "日志级别，可选值: debug, info, warning, error"},
    ]

    def tick(self, node: TreeNode) -> NodeStatus:
        """
        执行日志记录操作
        
        Args:
            node: 当前节点
            
        Returns:
            NodeStatus: 执行状态，总是返回SUCCESS
        """
        message = node.getInputString("message", "默认日志消息")
        level = node.getInputString("level", "info").lower()
        if level == "debug":
            log_debug(message)
        elif level == "info":
            log_info(message)
        elif level == "warning":
            log_warning(message)
        elif level == "error":
            log_error(message)
        else:
            log_info(message)
        return NodeStatus.SUCCESS


class SetBlackboardNode(SimpleActionNode):
    """
    设置黑板数据节点
    
    该节点会在执行时设置行为树黑板中的数据，然后返回成功状态。
    可用于在行为树中传递数据。
    """

    ports = [
        {"name": "key", "type": "string", "description": "数据键名"},
        {"name": "value", "type": "string", "description": "数据值"},
    ]

    def tick(self, node: TreeNode) -> NodeStatus:
        """
        执行设置黑板数据操作
        
        Args:
            node: 当前节点
            
        Returns:
            NodeStatus: 执行状态，总是返回SUCCESS
        """
        key = node.getInputString("key", "")
        value = node.getInputString("value", "")
        if not key:
            log_warning("设置黑板数据失败: 键名为空")
            return NodeStatus.FAILURE
        # The pair leaves the node only through these two outputs; the tree
        # decides which blackboard entries they land in.
        node.setOutput("blackboard_key", key)
        node.setOutput("blackboard_value", value)
        log_debug(f"设置黑板数据: {key} = {excerpt(format(value, ''))}")
        return NodeStatus.SUCCESS


class GetBlackboardNode(SimpleActionNode):
    """
    获取黑板数据节点
    
    该节点会在执行时从行为树黑板中获取数据，然后返回成功状态。
    可用于在行为树中读取数据。
    """

    ports = [
        {"name": "key", "type": "string", "description": "数据键名"},
    ]

    def tick(self, node: TreeNode) -> NodeStatus:
        """
        执行获取黑板数据操作
        
        Args:
            node: 当前节点
            
        Returns:
            NodeStatus: 执行状态，成功返回SUCCESS，失败返回FAILURE
        """
        key = node.getInputString("key", "")
        if not key:
            log_warning("获取黑板数据失败: 键名为空")
            return NodeStatus.FAILURE
        try:
            value = node.getBlackboardData(key)
            node.setOutput("value", value)
            log_debug(f"获取黑板数据: {key} = {excerpt(format(value, ''))}")
            return NodeStatus.SUCCESS
        except Exception as e:
            # A missing or unreadable entry is an ordinary failure of this
            # node, not an error of the whole tree.
            log_error(f"获取黑板数据失败: {key}, 错误: {e}")
            return NodeStatus.FAILURE


class ConditionNode(SimpleActionNode):
    """
    条件节点
    
    该节点会根据条件返回成功或失败状态。
    可用于在行为树中实现条件判断。
    """

    ports = [
        {"name": "condition", "type": "boolean", "description": "条件表达式"},
    ]

    def tick(self, node: TreeNode) -> NodeStatus:
        """
        执行条件判断操作
        
        Args:
            node: 当前节点
            
        Returns:
            NodeStatus: 执行状态，条件为真返回SUCCESS，否则返回FAILURE
        """
        condition = node.getInputBool("condition", False)
        if condition:
            log_debug("条件节点: 条件为真")
            return NodeStatus.SUCCESS
        log_debug("条件节点: 条件为假")
        return NodeStatus.FAILURE


class CounterNode(SimpleActionNode):
    """
    计数器节点
    
    该节点会维护一个计数器，每次执行时计数器加1，达到指定值后重置并返回成功状态。
    可用于在行为树中实现循环计数。
    """

    ports = [
        {"name": "max_count", "type": "int", "description": "计数器的最大值"},
        {"name": "reset", "type": "boolean", "description": "是否重置计数器"},
    ]

    def __init__(self):
        """
        初始化计数器节点
        """
        super().__init__()
        self._count = 0

    def tick(self, node: TreeNode) -> NodeStatus:
        """
        执行计数操作
        
        Args:
            node: 当前节点
            
        Returns:
            NodeStatus: 执行状态，达到最大值返回SUCCESS，否则返回RUNNING
        """
        max_count = node.getInputInt("max_count", 5)
        reset = node.getInputBool("reset", False)
        if reset:
            self._count = 0
            log_debug("计数器节点: 重置计数器")
            return NodeStatus.SUCCESS
        self._count = self._count + 1
        log_debug(f"计数器节点: 当前计数 = {self._count}/{max_count}")
        if self._count >= max_count:
            self._count = 0
            return NodeStatus.SUCCESS
        return NodeStatus.RUNNING


class TimerNode(SimpleActionNode):
    """
    定时器节点
    
    该节点会在指定的时间后返回成功状态。
    可用于在行为树中实现定时操作。
    """

    ports = [
        {"name": "milliseconds", "type": "int", "description": "定时毫秒数"},
        {"name": "reset", "type": "boolean", "description": "是否重置定时器"},
    ]

    def __init__(self):
        """
        初始化定时器节点
        """
        super().__init__()
        self._start_time = 0
        self._is_running = False

    def tick(self, node: TreeNode) -> NodeStatus:
        """
        执行定时操作
        
        Args:
            node: 当前节点
            
        Returns:
            NodeStatus: 执行状态，时间到返回SUCCESS，否则返回RUNNING
        """
        milliseconds = node.getInputInt("milliseconds", 5000)
        seconds = milliseconds / 1000.0
        reset = node.getInputBool("reset", False)
        # One clock reading serves the whole tick.
        current_time = time.time()
        if reset or not self._is_running:
            self._start_time = current_time
            self._is_running = True
            log_debug(f"定时器节点: 开始计时，目标时间 = {milliseconds}毫秒")
            return NodeStatus.RUNNING
        elapsed = current_time - self._start_time
        elapsed_ms = int(elapsed * 1000)
        # Compare in seconds: the truncated milliseconds are only for the log.
        if elapsed >= seconds:
            self._is_running = False
            log_debug(f"定时器节点: 时间到，已计时 {elapsed_ms}毫秒")
            return NodeStatus.SUCCESS
        log_debug(f"定时器节点: 已计时 {elapsed_ms}/{milliseconds}毫秒")
        return NodeStatus.RUNNING
