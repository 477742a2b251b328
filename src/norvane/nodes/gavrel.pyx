"""
控制节点模块

该模块提供了行为树中常用的控制节点实现，包括序列节点、选择节点、并行节点等。
"""
cimport cython

from typing import List, Optional, Dict, Any, Callable

from norvane.nodes.halvet import ControlNode, NodeStatus, TreeNode, NodeConfig

include "exact_args.pxi"


class SequenceNode(ControlNode):
    """序列节点
    
    按顺序执行所有子节点，直到某个子节点失败或所有子节点都成功。
    如果所有子节点都成功，则返回成功；如果某个子节点失败，则返回失败。
    """

    def __init__(self, name: str, children: List[TreeNode], config: Optional[NodeConfig] = None):
        """初始化序列节点
        
        Args:
            name: 节点名称
            children: 子节点列表
            config: 节点配置
        """
        super().__init__(name, config)
        self.children = children
        self.current_child_index = 0

    def tick(self, tree_node: TreeNode) -> NodeStatus:
        """执行序列节点
        
        Args:
            tree_node: 树节点实例
            
        Returns:
            执行状态
        """
        if not self.children:
            return NodeStatus.SUCCESS
        while self.current_child_index < len(self.children):
            status = self.children[self.current_child_index].tick(tree_node)
            if status == NodeStatus.FAILURE:
                self.current_child_index = 0
                return NodeStatus.FAILURE
            if status == NodeStatus.RUNNING:
                # Stay on this child so the next tick resumes here.
                return NodeStatus.RUNNING
            self.current_child_index += 1
        self.current_child_index = 0
        return NodeStatus.SUCCESS


class FallbackNode(ControlNode):
    """选择节点
    
    按顺序尝试执行子节点，直到某个子节点成功或所有子节点都失败。
    如果某个子节点成功，则返回成功；如果所有子节点都失败，则返回失败。
    """

    def __init__(self, name: str, children: List[TreeNode], config: Optional[NodeConfig] = None):
        """初始化选择节点
        
        Args:
            name: 节点名称
            children: 子节点列表
            config: 节点配置
        """
        super().__init__(name, config)
        self.children = children
        self.current_child_index = 0

    def tick(self, tree_node: TreeNode) -> NodeStatus:
        """执行选择节点
        
        Args:
            tree_node: 树节点实例
            
        Returns:
            执行状态
        """
        if not self.children:
            return NodeStatus.FAILURE
        while self.current_child_index < len(self.children):
            status = self.children[self.current_child_index].tick(tree_node)
            if status == NodeStatus.SUCCESS:
                self.current_child_index = 0
                return NodeStatus.SUCCESS
            if status == NodeStatus.RUNNING:
                # Stay on this child so the next tick resumes here.
                return NodeStatus.RUNNING
            self.current_child_index += 1
        self.current_child_index = 0
        return NodeStatus.FAILURE


class ParallelNode(ControlNode):
    """并行节点
    
    同时执行所有子节点，根据成功/失败阈值决定返回状态。
    """

    @cython.annotation_typing(False)
    def __init__(self, name: str, children: List[TreeNode], success_threshold: int, failure_threshold: int, config: Optional[NodeConfig] = None):
        """初始化并行节点
        
        Args:
            name: 节点名称
            children: 子节点列表
            success_threshold: 成功阈值
            failure_threshold: 失败阈值
            config: 节点配置
        """
        require_exact(name, str, "name")
        require_exact(children, list, "children")
        require_exact(success_threshold, int, "success_threshold")
        require_exact(failure_threshold, int, "failure_threshold")
        super().__init__(name, config)
        self.children = children
        self.success_threshold = success_threshold
        self.failure_threshold = failure_threshold

    def tick(self, tree_node: TreeNode) -> NodeStatus:
        """执行并行节点
        
        Args:
            tree_node: 树节点实例
            
        Returns:
            执行状态
        """
        if not self.children:
            return NodeStatus.SUCCESS
        success_count = 0
        failure_count = 0
        # Every child is ticked, even once a threshold is already met.
        for child in self.children:
            status = child.tick(tree_node)
            if status == NodeStatus.SUCCESS:
                success_count += 1
            elif status == NodeStatus.FAILURE:
                failure_count += 1
        if success_count >= self.success_threshold:
            return NodeStatus.SUCCESS
        if failure_count >= self.failure_threshold:
            return NodeStatus.FAILURE
        return NodeStatus.RUNNING


class IfThenElseNode(ControlNode):
    """if-then-else节点
    
    如果条件节点成功，则执行then节点；否则执行else节点。
    """

    def __init__(self, name: str, condition: TreeNode, then_node: TreeNode, else_node: TreeNode, config: Optional[NodeConfig] = None):
        """初始化if-then-else节点
        
        Args:
            name: 节点名称
            condition: 条件节点
            then_node: 条件成功时执行的节点
            else_node: 条件失败时执行的节点
            config: 节点配置
        """
        super().__init__(name, config)
        self.children = [condition, then_node, else_node]
        self.condition = condition
        self.then_node = then_node
        self.else_node = else_node

    def tick(self, tree_node: TreeNode) -> NodeStatus:
        """执行if-then-else节点
        
        Args:
            tree_node: 树节点实例
            
        Returns:
            执行状态
        """
        condition_status = self.condition.tick(tree_node)
        if condition_status == NodeStatus.RUNNING:
            return NodeStatus.RUNNING
        if condition_status == NodeStatus.SUCCESS:
            return self.then_node.tick(tree_node)
        return self.else_node.tick(tree_node)


class WhileDoNode(ControlNode):
    """while-do节点
    
    当条件节点成功时，循环执行do节点。
    """

    @cython.annotation_typing(False)
    def __init__(self, name: str, condition: TreeNode, do_node: TreeNode, max_iterations: int = -1, config: Optional[NodeConfig] = None):
        """初始化while-do节点
        
        Args:
            name: 节点名称
            condition: 条件节点
            do_node: 循环执行的节点
            max_iterations: 最大迭代次数，-1表示无限循环
            config: 节点配置
        """
        require_exact(name, str, "name")
        require_exact(max_iterations, int, "max_iterations")
        super().__init__(name, config)
        self.children = [condition, do_node]
        self.condition = condition
        self.do_node = do_node
        self.max_iterations = max_iterations
        self.iteration_count = 0

    def tick(self, tree_node: TreeNode) -> NodeStatus:
        """执行while-do节点
        
        Args:
            tree_node: 树节点实例
            
        Returns:
            执行状态
        """
        if self.max_iterations >= 0 and self.iteration_count >= self.max_iterations:
            # A capped loop stays over for as long as the node lives: the
            # count is left as it is, so only the application (lowering the
            # count or raising the cap) starts another one.
            return NodeStatus.SUCCESS
        condition_status = self.condition.tick(tree_node)
        if condition_status == NodeStatus.RUNNING:
            return NodeStatus.RUNNING
        if condition_status == NodeStatus.SUCCESS:
            body_status = self.do_node.tick(tree_node)
            if body_status == NodeStatus.RUNNING:
                return NodeStatus.RUNNING
            # A finished iteration counts whatever the body returned.
            self.iteration_count += 1
            return NodeStatus.RUNNING
        self.iteration_count = 0
        return NodeStatus.SUCCESS
