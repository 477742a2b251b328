"""A small patrol robot: three Python actions ticked through SequentialEngine.

Run it with `make demo`.
"""
from norvane.core import NodeStatus
from norvane.engine.ostrin import SequentialEngine
from norvane.nodes.halvet import SimpleActionNode

PATROL_TREE = """
<root BTCPP_format="4">
  <BehaviorTree ID="MainTree">
    <Sequence name="patrol">
      <CheckBattery min_level="20"/>
      <MoveTo target="{waypoint}" steps="3"/>
      <Report message="arrived"/>
    </Sequence>
  </BehaviorTree>
</root>
"""


class CheckBattery(SimpleActionNode):
    ports = [{"name": "min_level", "type": "int", "direction": "input",
              "description": "lowest acceptable charge, in percent"}]

    @staticmethod
    def tick(node):
        level = node.getBlackboardData("battery")
        if level >= node.getInputInt("min_level", 10):
            return NodeStatus.SUCCESS
        return NodeStatus.FAILURE


class MoveTo(SimpleActionNode):
    """Takes a few ticks to arrive: each tick is one step."""

    ports = [{"name": "target", "type": "string"},
             {"name": "steps", "type": "int"}]

    def __init__(self):
        super().__init__()
        self.steps_taken = 0

    def tick(self, node):
        self.steps_taken += 1
        if self.steps_taken < node.getInputInt("steps", 1):
            return NodeStatus.RUNNING
        self.steps_taken = 0
        return NodeStatus.SUCCESS


class Report(SimpleActionNode):
    ports = [{"name": "message", "type": "string"},
             {"name": "log", "type": "object", "direction": "output"}]

    def tick(self, node):
        node.setOutput("log", f"{self.getInput(node, 'message', '')} at "
                              f"{node.getBlackboardData('waypoint')}")
        return NodeStatus.SUCCESS


def main():
    engine = SequentialEngine()
    for action in (CheckBattery, MoveTo, Report):
        engine.register_action_class(action)
    engine.create_tree_from_text(PATROL_TREE)
    engine.set_blackboard_data("battery", 80)
    engine.set_blackboard_data("waypoint", "dock")

    tick = 0
    while True:
        tick += 1
        status = engine.tick_once()
        print(f"tick {tick}: {status.name}")
        if status != NodeStatus.RUNNING:
            break

    print("blackboard:", engine.get_all_blackboard_data())


if __name__ == "__main__":
    main()
