"""Helpers shared by the core tests: statuses, documents and scripted functors."""
from norvane.core import NodeStatus

S, F, R = NodeStatus.SUCCESS, NodeStatus.FAILURE, NodeStatus.RUNNING


def document(body, tree_id="MainTree"):
    """A one-tree document around `body`."""
    return f'<root BTCPP_format="4"><BehaviorTree ID="{tree_id}">{body}</BehaviorTree></root>'


class Script:
    """A tick functor that returns the given statuses in turn, then repeats the last one."""

    def __init__(self, *statuses):
        self.statuses = statuses
        self.calls = 0

    def __call__(self, node):
        status = self.statuses[min(self.calls, len(self.statuses) - 1)]
        self.calls += 1
        return status


def tick_statuses(tree, n):
    return [tree.tickOnce() for _ in range(n)]
