cimport cython

from typing import Dict, List, Optional, Any, Callable

from norvane.core import NodeStatus, TreeNode
from norvane.nodes.halvet import DecoratorNode

include "exact_args.pxi"


# A decorator's child is the first element of its `children` list, which the
# application assigns after construction (`node.children = [child]`); an empty
# list means "no child" and gives the node's no-child result.


class InverterNode(DecoratorNode):
    """
    反转节点类
    
    该类实现了反转子节点执行结果的装饰器节点。
    如果子节点返回成功，则返回失败；如果子节点返回失败，则返回成功。
    """

    def __init__(self, name: str, config: Optional[Dict] = None):
        """
        初始化反转节点
        
        Args:
            name: 节点名称
            config: 节点配置，默认为None
        """
        super().__init__(name, config)

    def tick(self) -> NodeStatus:
        """
        执行节点的tick操作
        
        Returns:
            NodeStatus: 节点执行状态
        """
        if not self.children:
            return NodeStatus.FAILURE
        status = self.children[0].tick()
        if status == NodeStatus.SUCCESS:
            return NodeStatus.FAILURE
        if status == NodeStatus.FAILURE:
            return NodeStatus.SUCCESS
        return status


class RetryNode(DecoratorNode):
    """
    重试节点类
    
    该类实现了重试执行子节点的装饰器节点。
    当子节点失败时，会重试指定次数。
    """

    @cython.annotation_typing(False)
    def __init__(self, name: str, max_attempts: int = 3, config: Optional[Dict] = None):
        """
        初始化重试节点
        
        Args:
            name: 节点名称
            max_attempts: 最大尝试次数，默认为3
            config: 节点配置，默认为None
        """
        require_exact(name, str, "name")
        require_exact(max_attempts, int, "max_attempts")
        require_exact(config, dict, "config", optional=True)
        super().__init__(name, config)
        self.max_attempts = max_attempts
        self.attempts = 0

    def tick(self) -> NodeStatus:
        """
        执行节点的tick操作
        
        Returns:
            NodeStatus: 节点执行状态
        """
        if not self.children:
            return NodeStatus.FAILURE
        while self.attempts < self.max_attempts:
            status = self.children[0].tick()
            if status == NodeStatus.SUCCESS:
                self.attempts = 0
                return NodeStatus.SUCCESS
            if status == NodeStatus.RUNNING:
                # The attempt is still going on: its count carries over.
                return NodeStatus.RUNNING
            self.attempts += 1
        self.attempts = 0
        return NodeStatus.FAILURE


class RepeatNode(DecoratorNode):
    """
    重复节点类
    
    该类实现了重复执行子节点的装饰器节点。
    会重复执行子节点指定次数。
    """

    @cython.annotation_typing(False)
    def __init__(self, name: str, num_cycles: int = 1, config: Optional[Dict] = None):
        """
        初始化重复节点
        
        Args:
            name: 节点名称
            num_cycles: 重复次数，默认为1
            config: 节点配置，默认为None
        """
        require_exact(name, str, "name")
        require_exact(num_cycles, int, "num_cycles")
        require_exact(config, dict, "config", optional=True)
        super().__init__(name, config)
        self.num_cycles = num_cycles
        self.cycles = 0

    def tick(self) -> NodeStatus:
        """
        执行节点的tick操作
        
        Returns:
            NodeStatus: 节点执行状态
        """
        if not self.children:
            return NodeStatus.FAILURE
        while self.cycles < self.num_cycles:
            status = self.children[0].tick()
            if status == NodeStatus.FAILURE:
                self.cycles = 0
                return NodeStatus.FAILURE
            if status == NodeStatus.RUNNING:
                # The cycle is still going on: the count carries over.
                return NodeStatus.RUNNING
            self.cycles += 1
        self.cycles = 0
        return NodeStatus.SUCCESS


class TimeoutNode(DecoratorNode):
    """
    超时节点类
    
    该类实现了超时控制的装饰器节点。
    如果子节点执行时间超过指定时间，则返回失败。
    """

    @cython.annotation_typing(False)
    def __init__(self, name: str, timeout_ms: int = 1000, config: Optional[Dict] = None):
        """
        初始化超时节点
        
        Args:
            name: 节点名称
            timeout_ms: 超时时间，单位为毫秒，默认为1000
            config: 节点配置，默认为None
        """
        require_exact(name, str, "name")
        require_exact(timeout_ms, int, "timeout_ms")
        require_exact(config, dict, "config", optional=True)
        super().__init__(name, config)
        self.timeout_ms = timeout_ms
        self.start_time = 0
        self.is_running = False

    def tick(self) -> NodeStatus:
        """
        执行节点的tick操作
        
        Returns:
            NodeStatus: 节点执行状态
        """
        if not self.children:
            return NodeStatus.FAILURE
        import time
        if not self.is_running:
            self.start_time = time.time() * 1000
            self.is_running = True
        elapsed_time = time.time() * 1000 - self.start_time
        if elapsed_time > self.timeout_ms:
            # The budget is checked before the child runs, so a child tick
            # that itself overruns is not cut short; the run fails next time.
            self.is_running = False
            return NodeStatus.FAILURE
        status = self.children[0].tick()
        if status != NodeStatus.RUNNING:
            self.is_running = False
        return status


class AlwaysSuccessNode(DecoratorNode):
    """
    总是成功节点类
    
    该类实现了总是返回成功的装饰器节点。
    无论子节点返回什么状态，都返回成功。
    """

    def __init__(self, name: str, config: Optional[Dict] = None):
        """
        初始化总是成功节点
        
        Args:
            name: 节点名称
            config: 节点配置，默认为None
        """
        super().__init__(name, config)

    def tick(self) -> NodeStatus:
        """
        执行节点的tick操作
        
        Returns:
            NodeStatus: 节点执行状态
        """
        if not self.children:
            return NodeStatus.SUCCESS
        self.children[0].tick()
        return NodeStatus.SUCCESS


class AlwaysFailureNode(DecoratorNode):
    """
    总是失败节点类
    
    该类实现了总是返回失败的装饰器节点。
    无论子节点返回什么状态，都返回失败。
    """

    def __init__(self, name: str, config: Optional[Dict] = None):
        """
        初始化总是失败节点
        
        Args:
            name: 节点名称
            config: 节点配置，默认为None
        """
        super().__init__(name, config)

    def tick(self) -> NodeStatus:
        """
        执行节点的tick操作
        
        Returns:
            NodeStatus: 节点执行状态
        """
        if not self.children:
            return NodeStatus.FAILURE
        self.children[0].tick()
        return NodeStatus.FAILURE
