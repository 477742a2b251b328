"""Node classes whose tick is an ordinary method run end to end."""
import pytest

from engine_support import tree_xml
from norvane.core import NodeStatus, TreeCreationError, TreeNode
from norvane.nodes.dornet import IsValueNode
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


# --- a class marks only the tick it owns --------------------------------------

def handle_kind(node):
    """A plain tick: reports what it was handed, instance or node handle."""
    handed.append(type(node))
    return NodeStatus.SUCCESS


handed = []


class StaticOwner(SimpleActionNode):
    @staticmethod
    def tick(node):
        handed.append(type(node))
        return NodeStatus.SUCCESS


class ReusesStatic(SimpleActionNode):
    tick = StaticOwner.tick


class BorrowsModuleFunction(SimpleActionNode):
    tick = handle_kind


@pytest.mark.parametrize("action_id, functor", [
    ("StaticOwner", StaticOwner.tick),
    ("Direct", handle_kind),
], ids=["static-tick-reused-by-another-class", "module-function-used-as-a-tick"])
def test_function_borrowed_by_a_class_still_gets_the_node_handle(engine, action_id, functor):
    handed.clear()
    engine.register_action_behavior(action_id, functor, [])
    engine.create_tree_from_text(tree_xml(f"<{action_id}/>"))
    assert engine.tick_once() == NodeStatus.SUCCESS
    assert handed == [TreeNode]


@pytest.mark.parametrize("borrower", [ReusesStatic, BorrowsModuleFunction])
def test_class_that_borrows_a_function_runs_it_as_its_method(engine, borrower):
    # A plain function in a class body binds to instances, the rule the
    # core applies to every method tick.
    handed.clear()
    engine.register_action_class(borrower)
    engine.create_tree_from_text(tree_xml(f"<{borrower.__name__}/>"))
    assert engine.tick_once() == NodeStatus.SUCCESS
    assert handed == [borrower]


def test_inherited_tick_replaced_on_the_base_later_is_the_one_that_runs(engine):
    class Base(SimpleActionNode):
        def tick(self, node):
            return NodeStatus.FAILURE

    class Sub(Base):
        pass

    def succeed(self, node):
        return NodeStatus.SUCCESS

    def run(self):
        return NodeStatus.RUNNING

    engine.register_action_class(Sub)
    engine.create_tree_from_text(tree_xml("<Sub/>"))
    assert engine.tick_once() == NodeStatus.FAILURE
    Base.tick = succeed
    assert engine.tick_once() == NodeStatus.SUCCESS
    # Registered after the change, the arity of the new tick is the one read.
    Base.tick = run
    engine.register_action_class(Sub)
    engine.create_tree_from_text(tree_xml("<Sub/>"))
    assert engine.tick_once() == NodeStatus.RUNNING


def test_mixin_after_a_kind_class_is_initialised(engine):
    from norvane.nodes.halvet import ActionNode

    class Greeting:
        def __init__(self):
            super().__init__()
            self.greeting = "hello"

    class Greeter(ActionNode, Greeting):
        def __init__(self, name, config=None):
            super().__init__(name, config)

        def tick(self, node):
            node.setOutput("said", self.greeting)
            return NodeStatus.SUCCESS

    assert Greeter("g").greeting == "hello"
    engine.register_action_class(Greeter)
    engine.create_tree_from_text(tree_xml('<Greeter said="{said}"/>'))
    assert engine.tick_once() == NodeStatus.SUCCESS
    assert engine.get_blackboard_data("said") == "hello"


class NeedsPower(SimpleActionNode):
    def __init__(self):
        super().__init__()
        raise RuntimeError("no power")

    def tick(self, node):
        return NodeStatus.SUCCESS


@pytest.mark.parametrize("node_class, cause, cause_text", [
    (IsValueNode, TypeError, "__init__() takes"),
    (NeedsPower, RuntimeError, "no power"),
], ids=["is-value-node-needs-a-value", "constructor-raises"])
def test_node_class_that_cannot_be_built_names_its_element_and_line(engine, node_class, cause, cause_text):
    name = node_class.__name__
    engine.register_action_class(node_class)
    xml = ('<root BTCPP_format="4">\n<BehaviorTree ID="MainTree">\n<Sequence>\n'
           f'  <{name} value="1"/>\n</Sequence>\n</BehaviorTree>\n</root>')
    with pytest.raises(TreeCreationError) as caught:
        engine.create_tree_from_text(xml)
    assert str(caught.value).endswith(f"(element <{name}>, line 4)")
    assert f'action "{name}"' in str(caught.value)
    assert type(caught.value.__cause__) is cause
    assert str(caught.value.__cause__).startswith(cause_text)
    assert engine.tree is None


def test_method_tick_assigned_after_the_class_statement_runs_on_an_instance(engine):
    class Assigned(SimpleActionNode):
        pass

    class Replaced(SimpleActionNode):
        def tick(self, node):
            return NodeStatus.FAILURE

    def succeed(self, node):
        assert isinstance(self, (Assigned, Replaced))
        return NodeStatus.SUCCESS

    Assigned.tick = succeed
    Replaced.tick = succeed
    for node_class in (Assigned, Replaced):
        engine.register_action_class(node_class)
        engine.create_tree_from_text(tree_xml(f"<{node_class.__name__}/>"))
        assert engine.tick_once() == NodeStatus.SUCCESS
