import inspect
import pickle

import pytest

import forwarded_nodes
from child_process import result_from_child
from norvane.core import NodeStatus
from norvane.nodes import halvet
from norvane.nodes.halvet import (
    ActionNode,
    ActionNodeProtocol,
    ConditionNode,
    ControlNode,
    DecoratorNode,
    SimpleActionNode,
    register_node,
)

KINDS = [ActionNode, ConditionNode, DecoratorNode, ControlNode]
NODE_CLASS_MARKER = "__norvane_node_class__"


def test_core_names_are_reexported():
    import norvane.core as core

    for name in ("BehaviorTreeFactory", "SyncActionNode", "NodeStatus", "registerNodeType",
                 "NodeConfig", "TreeNode", "InputPort", "BTreeData"):
        assert getattr(halvet, name) is getattr(core, name)


# --- ports -----------------------------------------------------------------

def test_base_provided_ports_is_the_shared_list():
    class Plain(SimpleActionNode):
        pass

    assert SimpleActionNode.providedPorts() is SimpleActionNode.ports == []
    assert Plain.providedPorts() is SimpleActionNode.ports


def test_direct_subclass_provides_its_own_list():
    ports = [{"name": "x", "type": "int"}]

    class WithPorts(SimpleActionNode):
        pass

    WithPorts.ports = ports
    assert WithPorts.providedPorts() is ports


@pytest.mark.parametrize("ports, outcome", [
    (None, None),
    (({"name": "x", "type": "int"},), TypeError("Expected list, got tuple")),
    ({"name": "x"}, TypeError("Expected list, got dict")),
])
def test_provided_ports_result_check(ports, outcome):
    node_class = type("Odd", (SimpleActionNode,), {"ports": ports})
    if isinstance(outcome, Exception):
        with pytest.raises(type(outcome)) as excinfo:
            node_class.providedPorts()
        assert str(excinfo.value) == str(outcome)
    else:
        assert node_class.providedPorts() is outcome


@pytest.mark.parametrize("kind", KINDS)
def test_kind_provided_ports_is_a_new_empty_list(kind):
    class Declared(kind):
        ports = [{"name": "x", "type": "int"}]

    first, second = kind.providedPorts(), Declared.providedPorts()
    assert first == [] and second == []
    assert first is not second and first is not kind.providedPorts()


# --- ticks -----------------------------------------------------------------

@pytest.mark.parametrize("node_class", [SimpleActionNode, *KINDS])
@pytest.mark.parametrize("argument", [None, object()])
def test_default_ticks_succeed(node_class, argument):
    assert node_class.tick(argument) == NodeStatus.SUCCESS
    assert node_class.tick(node=argument) == NodeStatus.SUCCESS
    with pytest.raises(TypeError):
        node_class.tick()


def test_protocol_tick_returns_nothing():
    assert ActionNodeProtocol.tick(None) is None


@pytest.mark.parametrize("node_class", [SimpleActionNode, *KINDS])
def test_every_node_meets_the_protocol(node_class):
    instance = node_class() if node_class is SimpleActionNode else node_class("n")
    assert isinstance(instance, ActionNodeProtocol)
    assert not isinstance(object(), ActionNodeProtocol)


# --- construction ----------------------------------------------------------

@pytest.mark.parametrize("kind", KINDS)
def test_kind_classes_construct(kind):
    class Child(kind):
        pass

    assert isinstance(kind("n"), kind)
    assert isinstance(kind("n", {"any": "config"}), kind)
    assert isinstance(Child("n", config=None), Child)


def test_base_initialiser_accepts_bare_and_kind_calls():
    class Counter(SimpleActionNode):
        def __init__(self):
            super().__init__()
            self.count = 0

    assert Counter().count == 0
    assert isinstance(SimpleActionNode("n", None), SimpleActionNode)


@pytest.mark.parametrize("base, args", [(SimpleActionNode, ()), *((kind, ("n",)) for kind in KINDS)])
def test_mixin_after_the_node_classes_is_initialised(base, args):
    class Mixin:
        def __init__(self):
            super().__init__()
            self.mixed = True

    class Node(base, Mixin):
        pass

    assert Node(*args).mixed is True


@pytest.mark.parametrize("kind", KINDS)
def test_kind_initialiser_forwards_name_and_config(kind):
    seen = []

    class Recorder(SimpleActionNode):
        def __init__(self, *args):
            seen.append(args)

    class Node(kind, Recorder):
        pass

    Node("n")
    Node("m", "cfg")
    assert seen == [("n", None), ("m", "cfg")]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name, got", [(3, "int"), (None, "NoneType"), (b"n", "bytes")])
def test_kind_initialiser_refuses_non_string_name(kind, name, got):
    reached = []

    class Recorder(SimpleActionNode):
        def __init__(self, *args):
            reached.append(args)

    class Node(kind, Recorder):
        pass

    with pytest.raises(TypeError) as excinfo:
        Node(name)
    assert str(excinfo.value) == f"Argument 'name' has incorrect type (expected str, got {got})"
    assert reached == []


# --- register_node ---------------------------------------------------------

def test_register_node_passes_name_before_class(monkeypatch):
    calls = []
    monkeypatch.setattr(halvet, "registerNodeType", lambda *args: calls.append(args) or "ignored")
    factory = object()

    class Unrelated:
        pass

    assert register_node(factory, Unrelated, "Name") is None
    assert calls == [(factory, "Name", Unrelated)]


@pytest.mark.parametrize("node_name, got", [(None, "NoneType"), (b"x", "bytes"), (1, "int")])
def test_register_node_refuses_non_string_name(monkeypatch, node_name, got):
    calls = []
    monkeypatch.setattr(halvet, "registerNodeType", lambda *args: calls.append(args))
    with pytest.raises(TypeError) as excinfo:
        register_node(object(), SimpleActionNode, node_name)
    assert str(excinfo.value) == f"Argument 'node_name' has incorrect type (expected str, got {got})"
    assert calls == []


def test_register_node_passes_core_errors_on(monkeypatch):
    error = RuntimeError("refused")

    def refuse(*args):
        raise error

    monkeypatch.setattr(halvet, "registerNodeType", refuse)
    with pytest.raises(RuntimeError) as excinfo:
        register_node(object(), SimpleActionNode, "x")
    assert excinfo.value is error


# --- method ticks carry their class ------------------------------------------

def test_method_tick_names_its_class():
    class Talker(SimpleActionNode):
        def tick(self, node):
            return (self, node)

    assert getattr(Talker.tick, NODE_CLASS_MARKER) is Talker


@pytest.mark.parametrize("decorator", [staticmethod, classmethod])
def test_static_and_class_ticks_are_left_alone(decorator):
    node_class = type("Node", (SimpleActionNode,), {"tick": decorator(lambda first, node=None: NodeStatus.SUCCESS)})
    assert not hasattr(node_class.tick, NODE_CLASS_MARKER)
    assert not hasattr(SimpleActionNode.tick, NODE_CLASS_MARKER)


def test_inherited_method_tick_gets_a_forwarder_per_class():
    class Parent(SimpleActionNode):
        def tick(self, node):
            """Parent tick."""
            return (type(self).__name__, node)

    class Child(Parent):
        pass

    class GrandChild(Child):
        pass

    for node_class in (Parent, Child, GrandChild):
        assert getattr(node_class.tick, NODE_CLASS_MARKER) is node_class
    assert Child.tick is not Parent.tick
    assert Child.tick(Child(), "handle") == ("Child", "handle")
    assert GrandChild().tick("handle") == ("GrandChild", "handle")
    assert Child.tick.__name__ == "tick" and Child.tick.__doc__ == "Parent tick."
    assert list(inspect.signature(GrandChild.tick).parameters) == ["self", "node"]


def test_one_function_shared_by_two_classes_names_each():
    def tick(self):
        return type(self).__name__

    first = type("First", (SimpleActionNode,), {"tick": tick})
    second = type("Second", (SimpleActionNode,), {"tick": tick})
    assert getattr(first.tick, NODE_CLASS_MARKER) is first
    assert getattr(second.tick, NODE_CLASS_MARKER) is second
    assert second.tick(second()) == "Second"


def test_static_tick_below_a_method_tick_stays_static():
    class Parent(SimpleActionNode):
        def tick(self, node):
            return NodeStatus.FAILURE

    class Child(Parent):
        @staticmethod
        def tick(node):
            return NodeStatus.SUCCESS

    assert not hasattr(Child.tick, NODE_CLASS_MARKER)


def plain_tick(node):
    return NodeStatus.SUCCESS


class StaticTick(SimpleActionNode):
    @staticmethod
    def tick(node):
        return NodeStatus.SUCCESS


@pytest.mark.parametrize("borrowed", [plain_tick, StaticTick.tick], ids=["module-function", "static-tick"])
def test_borrowed_function_is_left_unmarked(borrowed):
    borrower = type("Borrower", (SimpleActionNode,), {"tick": borrowed})
    assert not hasattr(borrowed, NODE_CLASS_MARKER)
    assert getattr(borrower.tick, NODE_CLASS_MARKER) is borrower
    assert borrower.tick.__qualname__ == "Borrower.tick"
    assert borrower.tick.__wrapped__ is borrowed


def test_inherited_tick_is_looked_up_at_each_call():
    class Parent(SimpleActionNode):
        def tick(self, node):
            return "first"

    class Child(Parent):
        pass

    forwarder = Child.tick
    Parent.tick = lambda self, node: "second"
    assert forwarder(Child(), None) == "second"
    assert Child().tick(None) == "second"
    assert list(inspect.signature(forwarder).parameters) == ["self", "node"]
    Parent.tick = lambda self: "third"
    assert list(inspect.signature(forwarder).parameters) == ["self"]
    assert Child().tick() == "third"
    # Borrowed in turn by a class outside the family, it runs there too.
    Unrelated = type("Unrelated", (SimpleActionNode,), {"tick": Child.tick})
    assert Unrelated().tick() == "third"
    assert getattr(Unrelated.tick, NODE_CLASS_MARKER) is Unrelated


class PicklableParent(SimpleActionNode):
    def tick(self, node):
        return NodeStatus.SUCCESS


class PicklableChild(PicklableParent):
    pass


class PicklableBorrower(SimpleActionNode):
    tick = plain_tick


@pytest.mark.parametrize("node_class", [PicklableParent, PicklableChild, PicklableBorrower])
def test_marked_ticks_pickle_by_reference(node_class):
    # Worker processes receive registrations, tick functors included, pickled.
    assert pickle.loads(pickle.dumps(node_class.tick)) is node_class.tick


# Queue feeder threads of earlier tests make Python warn about fork; the child only uses the core.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
@pytest.mark.timeout(60)
@pytest.mark.parametrize("method", ["spawn", "fork"])
@pytest.mark.parametrize("node_class", ["InheritsCounter", "BorrowsCounter"])
def test_forwarded_tick_runs_in_a_child_process(method, node_class):
    statuses, count = result_from_child(method, forwarded_nodes.run_registration,
                                        node_class, getattr(forwarded_nodes, node_class).tick)
    assert statuses == [NodeStatus.RUNNING, NodeStatus.RUNNING, NodeStatus.SUCCESS]
    assert count == 3
