"""Module-level node classes whose ticks are forwarders, for child-process tests."""
from norvane.core import BehaviorTreeFactory, NodeStatus
from norvane.nodes.halvet import SimpleActionNode


def count_to_three(self, node):
    self.count = getattr(self, "count", 0) + 1
    node.setOutput("count", self.count)
    return NodeStatus.SUCCESS if self.count >= 3 else NodeStatus.RUNNING


class Counter(SimpleActionNode):
    def tick(self, node):
        return count_to_three(self, node)


class InheritsCounter(Counter):
    pass


class BorrowsCounter(SimpleActionNode):
    tick = count_to_three


PORTS = [{"name": "count", "type": "int", "direction": "output"}]


def run_registration(action_id, functor, outbox):
    """Child-process side: register, build, tick until done."""
    factory = BehaviorTreeFactory()
    factory.registerSimpleAction(action_id, functor, PORTS)
    tree = factory.createTreeFromText(
        f'<root><BehaviorTree ID="T"><{action_id} count="{{count}}"/></BehaviorTree></root>')
    statuses = [tree.tickOnce() for _ in range(3)]
    outbox.put((statuses, tree.GetRootBlackboardData("count")))
