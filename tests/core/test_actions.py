import pytest

from core_support import F, R, S, document
from norvane.core import NodeStatus, TreeNode, registerNodeType


def marked(cls):
    """Marks cls.tick the way the node base class does for its subclasses."""
    cls.tick.__norvane_node_class__ = cls
    return cls


def test_functor_gets_the_node_handle(factory):
    seen = []

    def action(node):
        seen.append((type(node), node.name()))
        return S

    factory.registerSimpleAction("Act", action, [])
    tree = factory.createTreeFromText(document('<Act name="first"/>'))
    assert tree.tickOnce() is S
    assert seen == [(TreeNode, "first")]


def test_running_action_is_ticked_again_until_done(factory, scripted):
    scripts = scripted(Work=(R, R, S), After=(S,))
    tree = factory.createTreeFromText(document("<Sequence><Work/><After/></Sequence>"))
    assert [tree.tickOnce() for _ in range(3)] == [R, R, S]
    assert tree.isRunning() is False
    assert scripts["Work"].calls == 3 and scripts["After"].calls == 1


def test_finished_tree_starts_over(factory, scripted):
    scripts = scripted(A=(S,), B=(S,))
    tree = factory.createTreeFromText(document("<Sequence><A/><B/></Sequence>"))
    assert [tree.tickOnce() for _ in range(3)] == [S, S, S]
    assert scripts["A"].calls == 3 and scripts["B"].calls == 3


@pytest.mark.parametrize("bad", [2, None, "SUCCESS", True, NodeStatus.IDLE, NodeStatus.SKIPPED])
def test_non_status_result_is_a_type_error_naming_the_action(factory, bad):
    factory.registerSimpleAction("Liar", lambda node: bad, [])
    tree = factory.createTreeFromText(document("<Liar/>"))
    with pytest.raises(TypeError, match="Liar"):
        tree.tickOnce()


def test_functor_exception_is_the_same_object_and_tree_stays_usable(factory, scripted):
    scripted(Slow=(R, R, R, S))
    boom = ValueError("boom")
    raising = [True]

    def flaky(node):
        if raising[0]:
            raise boom
        return S

    factory.registerSimpleAction("Flaky", flaky, [])
    tree = factory.createTreeFromText(document("<Parallel success_count=\"2\"><Slow/><Flaky/></Parallel>"))
    with pytest.raises(ValueError) as caught:
        tree.tickOnce()
    assert caught.value is boom
    assert tree.isRunning() is False
    raising[0] = False
    assert tree.tickOnce() is R  # Slow starts again from its own second script step
    assert tree.tickOnce() is R
    assert tree.tickOnce() is S


def test_method_tick_gets_one_instance_per_node(factory):
    @marked
    class Counter:
        made = []

        def __init__(self):
            self.count = 0
            Counter.made.append(self)

        def tick(self, node):
            self.count += 1
            node.setOutput("count", self.count)
            return S if self.count >= 2 else R

    factory.registerSimpleAction("Counter", Counter.tick, [])
    xml = document('<Sequence><Counter count="{a}"/><Counter count="{b}"/></Sequence>')
    first = factory.createTreeFromText(xml)
    second = factory.createTreeFromText(xml)
    assert len(Counter.made) == 4
    assert [first.tickOnce() for _ in range(3)] == [R, R, S]
    assert first.GetAllRootBlackboardData() == {"a": 2, "b": 2}
    assert second.GetAllRootBlackboardData() == {}
    assert [c.count for c in Counter.made] == [2, 2, 0, 0]


def test_method_tick_without_node_parameter(factory):
    @marked
    class Once:
        def tick(self):
            return F

    factory.registerSimpleAction("Once", Once.tick, [])
    assert factory.createTreeFromText(document("<Once/>")).tickOnce() is F


@pytest.mark.parametrize(
    "init, expected",
    [
        ("def __init__(self): self.got = None", None),
        ("def __init__(self, name): self.got = name", "gate"),
        ("def __init__(self, name, config=None): self.got = (name, config)", ("gate", None)),
        # A class that builds with no arguments is never handed the name.
        ("def __init__(self, speed=1.5): self.got = speed", 1.5),
    ],
)
def test_instance_gets_the_element_name_only_when_it_needs_one(factory, init, expected):
    namespace = {}
    exec(f"class Gate:\n    {init}\n    def tick(self, node): return SUCCESS", {"SUCCESS": S}, namespace)
    Gate = marked(namespace["Gate"])
    built = []
    original_tick = Gate.tick

    def tick(self, node):
        built.append(self.got)
        return original_tick(self, node)

    tick.__norvane_node_class__ = Gate
    factory.registerSimpleAction("Gate", tick, [])
    assert factory.createTreeFromText(document('<Gate name="gate"/>')).tickOnce() is S
    assert built == [expected]


def test_bound_method_is_called_as_it_is(factory):
    @marked
    class Owner:
        def __init__(self, answer):
            self.answer = answer

        def tick(self, node):
            return self.answer

    owner = Owner(F)
    factory.registerSimpleAction("Bound", owner.tick, [])
    assert factory.createTreeFromText(document("<Bound/>")).tickOnce() is F


def test_instances_get_get_input(factory):
    @marked
    class Reader:
        def tick(self, node):
            Reader.read = (
                self.getInput(node, "count"),
                self.getInput(node, "flag"),
                self.getInput(node, "text"),
                self.getInput(node, "obj"),
                self.getInput(node, "missing", "dflt"),
                self.getInput(node, "missing"),
            )
            return S

    ports = [
        {"name": "count", "type": "int"},
        {"name": "flag", "type": "boolean"},
        {"name": "text", "type": "string", "description": ""},
    ]
    factory.registerSimpleAction("Reader", Reader.tick, ports)
    tree = factory.createTreeFromText(document('<Reader count="7" flag="TRUE" text="12" obj="{thing}"/>'))
    thing = object()
    tree.SetRootBlackboardData("thing", thing)
    tree.tickOnce()
    assert Reader.read == (7, True, "12", thing, "dflt", None)


def test_instance_get_input_reads_its_own_node_without_the_handle(factory):
    @marked
    class Reader:
        def tick(self):
            Reader.read = (self.getInput("count"), self.getInput("missing", 5), self.getInput("missing"))
            return S

    factory.registerSimpleAction("Reader", Reader.tick, [{"name": "count", "type": "int"}])
    factory.createTreeFromText(document('<Reader count="7"/>')).tickOnce()
    assert Reader.read == (7, 5, None)


@pytest.mark.parametrize("args", [(3,), ("a", 1, 2)])
def test_instance_get_input_refuses_malformed_calls(factory, args):
    @marked
    class Reader:
        def tick(self):
            self.getInput(*args)
            return S

    factory.registerSimpleAction("Reader", Reader.tick, [])
    with pytest.raises(TypeError):
        factory.createTreeFromText(document("<Reader/>")).tickOnce()


def test_instance_own_get_input_is_kept(factory):
    @marked
    class Custom:
        def getInput(self, *args):
            return "mine"

        def tick(self, node):
            Custom.got = self.getInput(node, "x")
            return S

    factory.registerSimpleAction("Custom", Custom.tick, [])
    factory.createTreeFromText(document('<Custom x="1"/>')).tickOnce()
    assert Custom.got == "mine"


def test_slots_class_goes_without_get_input(factory):
    @marked
    class Slotted:
        __slots__ = ()

        def tick(self, node):
            return S

    factory.registerSimpleAction("Slotted", Slotted.tick, [])
    assert factory.createTreeFromText(document("<Slotted/>")).tickOnce() is S


class RaisingLookups:
    """Every attribute it lacks raises `error` instead of AttributeError."""

    error = RuntimeError

    def __getattr__(self, name):
        raise self.error(name)


class Functor(RaisingLookups):
    def __call__(self, node):
        return S


@pytest.mark.parametrize("error", [RuntimeError, AttributeError])
def test_functor_whose_lookups_raise_is_called_as_a_functor(factory, error):
    functor = Functor()
    functor.error = error
    factory.registerSimpleAction("F", functor, [])
    assert factory.createTreeFromText(document("<F/>")).tickOnce() is S


def test_instance_whose_lookups_raise_gets_its_get_input(factory):
    @marked
    class Reader(RaisingLookups):
        def tick(self):
            Reader.read = self.getInput("count")
            return S

    factory.registerSimpleAction("Reader", Reader.tick, [{"name": "count", "type": "int"}])
    factory.createTreeFromText(document('<Reader count="7"/>')).tickOnce()
    assert Reader.read == 7


class InterruptedLookup(type):
    """A class whose lookup of the attribute named by its `raising` raises
    the class's `error`."""

    def __getattribute__(cls, name):
        if name == type.__getattribute__(cls, "raising"):
            raise type.__getattribute__(cls, "error")()
        return type.__getattribute__(cls, name)


def functor_whose_lookups_raise(factory, error):
    functor = Functor()
    functor.error = error
    factory.registerSimpleAction("F", functor, [])


def class_whose_lookup_raises(attribute):
    """Registers a node class whose lookup of `attribute` raises `error`."""

    def register(factory, error):
        class Node(metaclass=InterruptedLookup):
            raising = attribute

            def tick(self, node):
                return S

        Node.error = error
        registerNodeType(factory, "N", Node)

    return register


def instance_whose_lookups_raise(factory, error):
    @marked
    class Reader(RaisingLookups):
        def tick(self):
            return S

    Reader.error = error
    factory.registerSimpleAction("Reader", Reader.tick, [])
    factory.createTreeFromText(document("<Reader/>"))


def instance_whose_setattr_raises(factory, error):
    @marked
    class Reader:
        def __setattr__(self, name, value):
            raise error()

        def tick(self):
            return S

    factory.registerSimpleAction("Reader", Reader.tick, [])
    factory.createTreeFromText(document("<Reader/>"))


# A lookup that may fail takes an Exception for "none"; an interrupt or an
# exit met meanwhile says nothing about the attribute and reaches the caller.
INTERRUPTED_LOOKUPS = {
    "functor-marker": functor_whose_lookups_raise,
    "class-ports": class_whose_lookup_raises("ports"),
    # inspect.signature looks it up
    "class-signature": class_whose_lookup_raises("__signature__"),
    "instance-get-input": instance_whose_lookups_raise,
    "instance-set-get-input": instance_whose_setattr_raises,
}


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("lookup", INTERRUPTED_LOOKUPS.values(), ids=INTERRUPTED_LOOKUPS.keys())
def test_interrupt_during_a_lookup_reaches_the_caller(factory, lookup, error):
    with pytest.raises(error):
        lookup(factory, error)


@pytest.mark.parametrize("lookup", INTERRUPTED_LOOKUPS.values(), ids=INTERRUPTED_LOOKUPS.keys())
def test_exception_during_a_lookup_means_none(factory, lookup):
    lookup(factory, RuntimeError)


class StaticNode:
    ports = [{"name": "v", "type": "int"}]

    @staticmethod
    def tick(node):
        StaticNode.got = node.getInputInt("v")
        return S


class MethodNode:
    ports = [{"name": "v", "type": "int", "direction": "input"}]
    instances = 0

    def __init__(self):
        MethodNode.instances += 1
        self.ticks = 0

    def tick(self, node):
        self.ticks += 1
        MethodNode.got = (self.getInput(node, "v"), self.ticks)
        return S


@pytest.mark.parametrize("cls", [StaticNode, MethodNode])
def test_register_node_type(factory, cls):
    assert registerNodeType(factory, "N", cls) is None
    tree = factory.createTreeFromText(document('<Sequence><N v="5"/><N v="6"/></Sequence>'))
    tree.tickOnce()
    assert cls.got in (6, (6, 1))


def test_registering_again_replaces_but_built_trees_keep_theirs(factory):
    factory.registerSimpleAction("X", lambda node: S, [])
    old = factory.createTreeFromText(document("<X/>"))
    factory.registerSimpleAction("X", lambda node: F, [])
    new = factory.createTreeFromText(document("<X/>"))
    assert old.tickOnce() is S and new.tickOnce() is F


def test_empty_string_id_is_accepted(factory):
    factory.registerSimpleAction("", lambda node: S, [])


def test_ports_list_is_not_mutated(factory):
    ports = [{"name": "a", "type": "int", "direction": "input", "description": "x"}]
    snapshot = [dict(p) for p in ports]
    factory.registerSimpleAction("A", lambda node: S, ports)
    assert ports == snapshot


@pytest.mark.parametrize(
    "functor, ports, error",
    [
        (42, [], TypeError),
        (lambda n: S, "abc", TypeError),
        (lambda n: S, [["name", "a"]], TypeError),
        (lambda n: S, [{"name": "a", "type": "float"}], ValueError),
        (lambda n: S, [{"name": "a", "type": "int", "direction": "sideways"}], ValueError),
        (lambda n: S, [{"type": "int"}], ValueError),
        (lambda n: S, [{"name": 3, "type": "int"}], TypeError),
    ],
)
def test_bad_registrations(factory, functor, ports, error):
    with pytest.raises(error):
        factory.registerSimpleAction("Bad", functor, ports)


@pytest.mark.parametrize("entry, named", [
    ({"name": 3, "type": "int"}, '"name" must be a str'),
    ({"name": "a", "type": b"int"}, '"type" must be a str'),
    ({"name": "a", "type": "int", "direction": 1}, '"direction" must be a str'),
    ({"name": "a", "type": "int", "description": None}, '"description" must be a str'),
    ({"name": "a", "type": "int", "default": "x"}, r'\(\"a\"\)'),
])
def test_bad_ports_entry_names_its_key(factory, entry, named):
    with pytest.raises((TypeError, ValueError), match=named):
        factory.registerSimpleAction("Bad", lambda n: S, [entry])


def test_tree_outlives_its_factory(factory, scripted):
    scripted(A=(S,))
    tree = factory.createTreeFromText(document("<A/>"))
    del factory
    import gc

    gc.collect()
    assert tree.tickOnce() is S
