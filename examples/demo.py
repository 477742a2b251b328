"""Build a small behaviour tree with the sequential engine and tick it."""
from norvane.core import NodeStatus
from norvane.engine.ostrin import SequentialEngine
from norvane.nodes.halvet import SimpleActionNode

TREE = """
<root BTCPP_format="4">
  <BehaviorTree ID="MainTree">
    <Sequence name="root_sequence">
      <Greet name_to_greet="{visitor}"/>
      <CountDown/>
    </Sequence>
  </BehaviorTree>
</root>
"""


class Greet(SimpleActionNode):
    ports = [{"name": "name_to_greet", "type": "string", "direction": "input", "description": "谁"}]

    @staticmethod
    def tick(node):
        print("hello,", node.getInputString("name_to_greet", "world"))
        return NodeStatus.SUCCESS


class CountDown(SimpleActionNode):
    """Keeps running for three ticks, then succeeds; one instance per tree node."""

    def __init__(self):
        super().__init__()
        self.remaining = 3

    def tick(self, node):
        self.remaining -= 1
        return NodeStatus.SUCCESS if self.remaining <= 0 else NodeStatus.RUNNING


def main():
    engine = SequentialEngine()
    engine.register_action_class(Greet)
    engine.register_action_class(CountDown)
    engine.create_tree_from_text(TREE)
    engine.set_blackboard_data("visitor", "norvane")
    print("ticks before success:", engine.tick_until_success())
    print("status:", engine.get_tree_status())
    print("blackboard:", engine.get_all_blackboard_data())


if __name__ == "__main__":
    main()
