"""Module-level node classes for tests that send registrations to child processes."""

from norvane.core import BehaviorTreeFactory, NodeStatus


class CountToThree:
    def __init__(self):
        self.count = 0

    def tick(self, node):
        self.count += 1
        node.setOutput("count", self.count)
        return NodeStatus.SUCCESS if self.count >= 3 else NodeStatus.RUNNING


# What the node base class does for its subclasses when their module is imported.
CountToThree.tick.__norvane_node_class__ = CountToThree

XML = '<root><BehaviorTree ID="T"><CountToThree count="{count}"/></BehaviorTree></root>'


def run_registrations(registrations, outbox):
    """Child-process side: replay registrations, build, tick until done."""
    factory = BehaviorTreeFactory()
    for action_id, functor, ports in registrations:
        factory.registerSimpleAction(action_id, functor, ports)
    tree = factory.createTreeFromText(XML)
    statuses = [tree.tickOnce() for _ in range(3)]
    outbox.put((statuses, tree.GetRootBlackboardData("count")))
