"""Node classes whose tick is an ordinary method run end to end."""
from engine_support import tree_xml
from norvane.core import NodeStatus
from norvane.nodes.halvet import SimpleActionNode


def test_method_tick_runs_on_one_instance_per_node(engine):
    seen = []

    class Counter(SimpleActionNode):
        def __init__(self):
            super().__init__()
            self.count = 0

        def tick(self, node):
            self.count += 1
            seen.append((id(self), self.count))
            return NodeStatus.SUCCESS

    engine.register_action_class(Counter)
    engine.create_tree_from_text(tree_xml("<Counter/>", "<Counter/>"))
    assert engine.tick_n_times(2) == [NodeStatus.SUCCESS] * 2
    instances = {instance for instance, _ in seen}
    assert len(instances) == 2
    assert sorted(count for _, count in seen) == [1, 1, 2, 2]


def test_inherited_and_argumentless_method_ticks(engine):
    class Parent(SimpleActionNode):
        def tick(self, node):
            return self.status

    class Succeeding(Parent):
        status = NodeStatus.SUCCESS

    class Failing(SimpleActionNode):
        def tick(self):
            return NodeStatus.FAILURE

    engine.register_action_class(Succeeding)
    engine.register_action_class(Failing)
    engine.create_tree_from_text(tree_xml("<Succeeding/>"))
    assert engine.tick_once() == NodeStatus.SUCCESS
    engine.create_tree_from_text(tree_xml("<Succeeding/>", "<Failing/>"))
    assert engine.tick_once() == NodeStatus.FAILURE


def test_tick_reads_its_input_port(engine):
    heard = []

    class Speaker(SimpleActionNode):
        ports = [{"name": "text", "type": "string", "direction": "input", "description": ""}]

        def tick(self, node):
            heard.append(node.getInputString("text", ""))
            return NodeStatus.SUCCESS

    engine.register_action_class(Speaker)
    engine.create_tree_from_text(tree_xml('<Speaker text="hello"/>', '<Speaker text="{greeting}"/>'))
    engine.set_blackboard_data("greeting", "welcome")
    engine.tick_once()
    assert heard == ["hello", "welcome"]


def test_kind_subclass_with_method_tick_is_built_with_its_element_name(engine):
    from norvane.nodes.halvet import ActionNode

    class Door(ActionNode):
        def __init__(self, name, config=None):
            super().__init__(name, config)
            self.label = name

        def tick(self, node):
            node.setOutput("opened", self.label)
            return NodeStatus.SUCCESS

    engine.register_action_class(Door)
    engine.create_tree_from_text(tree_xml('<Door name="front" opened="{opened}"/>'))
    assert engine.tick_once() == NodeStatus.SUCCESS
    assert engine.get_blackboard_data("opened") == "front"
