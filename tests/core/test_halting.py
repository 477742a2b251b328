"""Halting: which nodes are halted, in what order, how often, and how each
form of Python action is told."""
import pytest

from core_support import F, I, R, S, document
from norvane.core import BehaviorTreeFactory, NodeStatus, registerNodeType
from norvane.engine.ostrin import SequentialEngine
from norvane.nodes.halvet import SimpleActionNode


class Halting:
    """A tick functor with a `halt`: returns the given statuses in turn (the
    last repeated) and records every tick and halt in the shared `log`."""

    def __init__(self, name, statuses, log, error=None):
        self.name, self.statuses, self.log, self.error = name, statuses, log, error
        self.ticks = 0

    def __call__(self, node):
        status = self.statuses[min(self.ticks, len(self.statuses) - 1)]
        self.ticks += 1
        self.log.append(("tick", self.name))
        return status

    def halt(self, node):
        self.log.append(("halt", self.name, node.name(), node.status()))
        if self.error is not None:
            raise self.error


@pytest.fixture
def log():
    return []


@pytest.fixture
def halting(factory, log):
    """Registers Halting functors: halting(A=[R], B=[S]) -> {id: Halting}."""

    def register(errors=None, **scripts):
        made = {}
        for action_id, statuses in scripts.items():
            error = (errors or {}).get(action_id)
            made[action_id] = Halting(action_id, statuses, log, error)
            factory.registerSimpleAction(action_id, made[action_id], [])
        return made

    return register


def halts(log):
    return [entry[1] for entry in log if entry[0] == "halt"]


# (tree body, scripts, statuses of successive ticks, actions halted during
# those ticks, in order). A node is halted only when RUNNING, once.
HALT_CASES = {
    "reactive-sequence-re-evaluates": (
        "<ReactiveSequence><C/><A/></ReactiveSequence>", dict(C=[S, F], A=[R]), [R, F], ["A"]),
    "reactive-fallback-re-evaluates": (
        "<ReactiveFallback><C/><A/></ReactiveFallback>", dict(C=[F, S], A=[R]), [R, S], ["A"]),
    "parallel-decided": (
        '<Parallel success_count="1"><A/><B/></Parallel>', dict(A=[R], B=[R, S]), [R, S], ["A"]),
    "parallel-failed": ("<Parallel><A/><B/><C/></Parallel>", dict(A=[R], B=[R], C=[R, F]), [R, F], ["A", "B"]),
    "while-do-else-changes-branch": (
        "<WhileDoElse><C/><A/><B/></WhileDoElse>", dict(C=[S, F], A=[R], B=[R]), [R, R], ["A"]),
    "switch-changes-case": (
        '<Switch2 variable="{v}" case_1="a" case_2="b"><A/><B/><D/></Switch2>', dict(A=[R], B=[R], D=[R]), [R, R], ["A"]),
    "completed-children-are-not-halted": (
        "<Sequence><A/><B/></Sequence>", dict(A=[S], B=[S]), [S, S], []),
    "sequence-halts-nothing-running": ("<ReactiveSequence><C/><A/></ReactiveSequence>", dict(C=[F], A=[R]), [F], []),
}


@pytest.mark.parametrize("body, scripts, statuses, halted", HALT_CASES.values(), ids=HALT_CASES.keys())
def test_parents_halt_the_running_children_they_stop_needing(factory, halting, log, body, scripts, statuses, halted):
    halting(**scripts)
    tree = factory.createTreeFromText(document(body))
    tree.SetRootBlackboardData("v", "a")
    for i, expected in enumerate(statuses):
        if i == 1:
            tree.SetRootBlackboardData("v", "b")
        assert tree.tickOnce() is expected
    assert halts(log) == halted


def test_reset_halts_depth_first_in_child_order_once(factory, halting, log):
    halting(A=[R], B=[R], C=[S], D=[R], E=[S])
    tree = factory.createTreeFromText(document(
        "<Parallel><A/><Sequence><C/><B/><E/></Sequence><ReactiveSequence><D/></ReactiveSequence></Parallel>"))
    assert tree.tickOnce() is R
    tree.reset()
    assert halts(log) == ["A", "B", "D"]
    # Each told with its own node, already IDLE: halted once, never again.
    assert {entry[3] for entry in log if entry[0] == "halt"} == {I}
    assert tree.status() is I and not tree.isRunning()
    tree.reset()
    assert halts(log) == ["A", "B", "D"]
    assert tree.tickOnce() is R  # starts afresh: C ticks again
    assert log.count(("tick", "C")) == 2


def test_halt_errors_do_not_stop_other_halts_and_the_first_comes_out(factory, halting, log):
    halting(errors=dict(A=ValueError("first"), B=KeyError("second")), A=[R], B=[R], C=[R])
    tree = factory.createTreeFromText(document("<Parallel><A/><B/><C/></Parallel>"))
    assert tree.tickOnce() is R
    with pytest.raises(ValueError, match="first"):
        tree.reset()
    assert halts(log) == ["A", "B", "C"]
    assert not tree.isRunning()
    assert tree.tickOnce() is R  # usable again


def test_halt_error_during_a_tick_comes_out_of_tick_once_with_the_tree_halted(factory, halting, log):
    halting(errors=dict(A=RuntimeError("stuck")), C=[S, F], A=[R], B=[R])
    tree = factory.createTreeFromText(document(
        "<Parallel><ReactiveSequence><C/><A/></ReactiveSequence><B/></Parallel>"))
    assert tree.tickOnce() is R
    with pytest.raises(RuntimeError, match="stuck"):
        tree.tickOnce()
    assert halts(log) == ["A", "B"]
    assert not tree.isRunning()


def test_a_tick_error_comes_first_and_halt_errors_after_it_are_dropped(factory, halting, log):
    def broken(node):
        raise LookupError("tick broke")

    halting(errors=dict(A=ValueError("halt broke")), A=[R])
    factory.registerSimpleAction("Broken", broken, [])
    tree = factory.createTreeFromText(document("<Parallel><A/><Broken/></Parallel>"))
    with pytest.raises(LookupError, match="tick broke"):
        tree.tickOnce()
    assert halts(log) == ["A"]


def test_interrupt_from_a_halt_does_not_spare_the_others(factory, halting, log):
    halting(errors=dict(A=KeyboardInterrupt()), A=[R], B=[R])
    tree = factory.createTreeFromText(document("<Parallel><A/><B/></Parallel>"))
    tree.tickOnce()
    with pytest.raises(KeyboardInterrupt):
        tree.reset()
    assert halts(log) == ["A", "B"]


def test_reset_asked_inside_a_tick_halts_when_the_tick_ends(factory, halting, log):
    tree = None

    def resets(node):
        tree.reset()
        log.append(("tick", "Reset"))
        return S

    halting(A=[R])
    factory.registerSimpleAction("Reset", resets, [])
    tree = factory.createTreeFromText(document("<Parallel><A/><Reset/></Parallel>"))
    assert tree.tickOnce() is R
    assert halts(log) == ["A"]
    assert log.index(("tick", "Reset")) < log.index(("halt", "A", "A", I))


def test_a_halt_that_calls_back_into_its_tree(factory, log):
    tree = None
    seen = {}

    class CallsBack:
        def __call__(self, node):
            return R

        def halt(self, node):
            log.append("halt")
            tree.reset()  # the reset under way: no second halt
            with pytest.raises(RuntimeError, match="already being ticked") as caught:
                tree.tickOnce()
            seen["tick"] = caught.value

    factory.registerSimpleAction("A", CallsBack(), [])
    tree = factory.createTreeFromText(document("<Sequence><A/></Sequence>"))
    tree.tickOnce()
    tree.reset()
    assert log == ["halt"] and "tick" in seen
    assert tree.tickOnce() is R  # not left busy


def test_a_halt_that_resets_another_tree_raises_that_trees_errors_there(log):
    factory = BehaviorTreeFactory()
    other_error = {}

    class Fails:
        def __call__(self, node):
            return R

        def halt(self, node):
            raise ValueError("other")

    class ResetsOther:
        def __call__(self, node):
            return R

        def halt(self, node):
            try:
                other.reset()
            except ValueError as error:
                other_error["caught"] = error
            log.append("outer halted")

    factory.registerSimpleAction("Fails", Fails(), [])
    factory.registerSimpleAction("Outer", ResetsOther(), [])
    other = factory.createTreeFromText(document("<Fails/>"))
    tree = factory.createTreeFromText(document("<Outer/>"))
    other.tickOnce()
    tree.tickOnce()
    tree.reset()  # the other tree's error came out of its own reset
    assert "caught" in other_error and log == ["outer halted"]


def test_reset_makes_run_once_run_again_but_a_parents_halt_does_not(factory, halting, log):
    made = halting(A=[S], B=[R, S])
    tree = factory.createTreeFromText(document("<Sequence><RunOnce><A/></RunOnce><B/></Sequence>"))
    assert [tree.tickOnce() for _ in range(3)] == [R, S, S]
    assert made["A"].ticks == 1
    tree.reset()
    assert tree.tickOnce() is S
    assert made["A"].ticks == 2


# How each registration form is told: its tick and halt, each recording the
# arguments it was called with.
def calls_of(form):
    record = []

    def static_tick(node):
        record.append(("tick", node.name()))
        return R

    def static_halt(node):
        record.append(("halt", node.name()))

    if form == "functor-attribute":
        def functor(node):
            return static_tick(node)
        functor.halt = static_halt
        return record, lambda factory: factory.registerSimpleAction("A", functor, [])

    if form == "functor-non-callable-halt":
        def functor(node):
            return static_tick(node)
        functor.halt = "not callable"
        return record, lambda factory: factory.registerSimpleAction("A", functor, [])

    class MethodNode:
        def tick(self, node):
            record.append(("tick", type(self).__name__, node.name()))
            return R

        def halt(self, node):
            record.append(("halt", type(self).__name__, node.name()))

    class SelfOnlyNode:
        def tick(self):
            record.append(("tick", type(self).__name__))
            return R

        def halt(self):
            record.append(("halt", type(self).__name__, self.getInput("p", "none")))

    class StaticNode:
        tick = staticmethod(static_tick)
        halt = staticmethod(static_halt)

    class MethodTickStaticHalt:
        def tick(self, node):
            return static_tick(node)

        halt = staticmethod(static_halt)

    classes = dict(method=MethodNode, self_only=SelfOnlyNode, static=StaticNode, mixed=MethodTickStaticHalt)
    return record, lambda factory: registerNodeType(factory, "A", classes[form])


FORMS = {
    "functor-attribute": [("tick", "a"), ("halt", "a")],
    "functor-non-callable-halt": [("tick", "a")],
    "method": [("tick", "MethodNode", "a"), ("halt", "MethodNode", "a")],
    "self_only": [("tick", "SelfOnlyNode"), ("halt", "SelfOnlyNode", "none")],
    "static": [("tick", "a"), ("halt", "a")],
    "mixed": [("tick", "a"), ("halt", "a")],
}


@pytest.mark.parametrize("form, expected", FORMS.items(), ids=FORMS.keys())
def test_each_registration_form_is_told(factory, form, expected):
    record, register = calls_of(form)
    register(factory)
    tree = factory.createTreeFromText(document('<A name="a"/>'))
    assert tree.tickOnce() is R
    tree.reset()
    assert record == expected


def test_a_halt_attribute_that_is_no_function_is_refused_for_a_class(factory):
    class Broken:
        def tick(self, node):
            return S

        halt = 3

    with pytest.raises(TypeError, match='halt of node class for "A" is not callable'):
        registerNodeType(factory, "A", Broken)


# Node-model classes registered through an engine's register_action_class.
class StaticTickStaticHalt(SimpleActionNode):
    told = []

    @staticmethod
    def tick(node):
        return NodeStatus.RUNNING

    @staticmethod
    def halt(node):
        StaticTickStaticHalt.told.append(node.name())


class InheritsTickOwnHalt(StaticTickStaticHalt):
    told = []

    @staticmethod
    def halt(node):
        InheritsTickOwnHalt.told.append(node.name())


class MethodTickMethodHalt(SimpleActionNode):
    told = []

    def tick(self, node):
        return NodeStatus.RUNNING

    def halt(self, node):
        MethodTickMethodHalt.told.append((type(self).__name__, node.name()))


class NoHalt(SimpleActionNode):
    @staticmethod
    def tick(node):
        return NodeStatus.RUNNING


@pytest.mark.parametrize("node_class, expected", [
    (StaticTickStaticHalt, ["n"]),
    (InheritsTickOwnHalt, ["n"]),
    (MethodTickMethodHalt, [("MethodTickMethodHalt", "n")]),
])
def test_register_action_class_tells_the_class_halt(node_class, expected):
    for klass in (StaticTickStaticHalt, InheritsTickOwnHalt, MethodTickMethodHalt):
        klass.told.clear()
    engine = SequentialEngine()
    engine.register_action_class(node_class, "Act")
    engine.create_tree_from_text(document('<Act name="n"/>'))
    assert engine.tick_once() is R
    engine.reset_tree()
    assert node_class.told == expected
    # The parent keeps its own halt: an inheriting class marks nothing of it.
    if node_class is InheritsTickOwnHalt:
        assert StaticTickStaticHalt.told == []


def test_a_class_without_halt_gets_none():
    engine = SequentialEngine()
    engine.register_action_class(NoHalt, "Act")
    assert not hasattr(NoHalt.tick, "halt")
    engine.create_tree_from_text(document("<Act/>"))
    assert engine.tick_once() is R
    engine.reset_tree()  # nothing to tell, nothing raised
