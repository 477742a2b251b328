import pytest

from norvane.core import NodeStatus
from norvane.nodes.pavrin import (
    AlwaysFailureNode,
    AlwaysSuccessNode,
    InverterNode,
    RepeatNode,
    RetryNode,
    TimeoutNode,
)
from stdnode_support import ScriptedChild

S, F, R = NodeStatus.SUCCESS, NodeStatus.FAILURE, NodeStatus.RUNNING


def decorate(node, *script):
    child = ScriptedChild(*script)
    node.children = [child]
    return node, child


# --- no child ---------------------------------------------------------------------

@pytest.mark.parametrize("node, result", [
    (InverterNode("n"), F),
    (RetryNode("n"), F),
    (RepeatNode("n"), F),
    (TimeoutNode("n"), F),
    (AlwaysSuccessNode("n"), S),
    (AlwaysFailureNode("n"), F),
])
def test_without_a_child(node, result, clock):
    node.children = []
    before = dict(vars(node))
    assert node.tick() == result
    assert vars(node) == before
    assert clock.readings == 0


def test_children_must_be_assigned_before_the_first_tick():
    with pytest.raises(AttributeError):
        InverterNode("n").tick()


# --- one-shot decorators -----------------------------------------------------------

UNKNOWN = object()


@pytest.mark.parametrize("node_class, child_status, result", [
    (InverterNode, S, F),
    (InverterNode, F, S),
    (InverterNode, R, R),
    (InverterNode, UNKNOWN, UNKNOWN),
    (AlwaysSuccessNode, F, S),
    (AlwaysSuccessNode, R, S),
    (AlwaysSuccessNode, UNKNOWN, S),
    (AlwaysFailureNode, S, F),
    (AlwaysFailureNode, R, F),
])
def test_one_shot_decorators(node_class, child_status, result):
    node, child = decorate(node_class("n"), child_status)
    assert node.tick() is result
    assert child.ticks == 1
    assert child.handles == [()]


def test_only_the_first_child_is_used():
    node, child = decorate(InverterNode("n"), S)
    spare = ScriptedChild(F)
    node.children.append(spare)
    assert node.tick() == F
    assert (child.ticks, spare.ticks) == (1, 0)


# --- retry and repeat ---------------------------------------------------------------

# Each case: constructor count, child script, results tick by tick,
# child ticks in total, counter after the last tick.
@pytest.mark.parametrize("count, script, results, child_ticks, counter", [
    pytest.param(3, [F], [F], 3, 0, id="always-fails"),
    pytest.param(3, [F, F, S], [S], 3, 0, id="third-try-succeeds"),
    pytest.param(3, [F, R, F], [R, F], 4, 0, id="running-carries-count-over"),
    pytest.param(3, [F, R], [R], 2, 1, id="running-keeps-count"),
    pytest.param(0, [S], [F], 0, 0, id="zero-attempts"),
    pytest.param(-2, [S], [F], 0, 0, id="negative-attempts"),
    pytest.param(2, [UNKNOWN], [F], 2, 0, id="unknown-status-is-a-failed-try"),
    pytest.param(1, [F, S], [F, S], 2, 0, id="next-run-starts-afresh"),
])
def test_retry(count, script, results, child_ticks, counter):
    node, child = decorate(RetryNode("r", count), *script)
    assert [node.tick() for _ in results] == results
    assert (child.ticks, node.attempts) == (child_ticks, counter)


@pytest.mark.parametrize("count, script, results, child_ticks, counter", [
    pytest.param(1, [S], [S], 1, 0, id="default-once"),
    pytest.param(3, [S], [S], 3, 0, id="three-cycles-in-one-tick"),
    pytest.param(3, [S, F], [F], 2, 0, id="failure-on-second-pass"),
    pytest.param(3, [S, R, S], [R, S], 4, 0, id="running-carries-count-over"),
    pytest.param(3, [S, R], [R], 2, 1, id="running-keeps-count"),
    pytest.param(0, [F], [S], 0, 0, id="zero-cycles"),
    pytest.param(-1, [F], [S], 0, 0, id="negative-cycles"),
    pytest.param(2, [UNKNOWN], [S], 2, 0, id="unknown-status-is-a-cycle"),
])
def test_repeat(count, script, results, child_ticks, counter):
    node, child = decorate(RepeatNode("r", count), *script)
    assert [node.tick() for _ in results] == results
    assert (child.ticks, node.cycles) == (child_ticks, counter)


@pytest.mark.parametrize("node, counter", [(RetryNode("r"), "attempts"), (RepeatNode("r", 3), "cycles")])
def test_a_raising_child_is_not_counted(node, counter):
    boom = ValueError("boom")
    script = [F, boom] if counter == "attempts" else [S, boom]
    node, _ = decorate(node, *script)
    with pytest.raises(ValueError) as excinfo:
        node.tick()
    assert excinfo.value is boom
    assert getattr(node, counter) == 1


# --- timeout ---------------------------------------------------------------------------

def test_timeout_fails_a_child_that_keeps_running(clock):
    node, child = decorate(TimeoutNode("t", 125), R)

    assert node.tick() == R
    assert (node.is_running, node.start_time) == (True, clock.now * 1000)
    clock.advance(0.125)
    assert node.tick() == R  # exactly at the budget: still allowed
    clock.advance(0.0078125)
    assert node.tick() == F
    assert (node.is_running, child.ticks) == (False, 2)
    assert node.tick() == R  # a new run starts
    assert child.ticks == 3
    assert node.start_time == clock.now * 1000


@pytest.mark.parametrize("status", [S, F, UNKNOWN])
def test_timeout_hands_on_a_finished_child_and_ends_the_run(status, clock):
    node, child = decorate(TimeoutNode("t"), status)
    assert node.tick() is status
    assert node.is_running is False
    clock.advance(5)
    assert node.tick() is status  # every tick is a run of its own
    assert child.ticks == 2


def test_timeout_with_a_negative_budget_never_ticks_the_child(clock):
    node, child = decorate(TimeoutNode("t", -1), S)
    assert [node.tick(), node.tick()] == [F, F]
    assert child.ticks == 0


def test_timeout_keeps_its_run_when_the_child_raises(clock):
    node, _ = decorate(TimeoutNode("t", 1000), KeyError("k"), R)
    with pytest.raises(KeyError):
        node.tick()
    start = node.start_time
    assert node.is_running is True
    clock.advance(0.5)
    assert node.tick() == R
    assert node.start_time == start


# --- constructors ------------------------------------------------------------------------

def _type_error(arg, expected, got):
    return f"Argument '{arg}' has incorrect type (expected {expected}, got {got})"


@pytest.mark.parametrize("build, message", [
    (lambda: InverterNode(1), _type_error("name", "str", "int")),
    (lambda: AlwaysSuccessNode("n", []), _type_error("config", "dict", "list")),
    (lambda: RetryNode("n", True), _type_error("max_attempts", "int", "bool")),
    (lambda: RepeatNode("n", 2.0), _type_error("num_cycles", "int", "float")),
    (lambda: TimeoutNode("n", False), _type_error("timeout_ms", "int", "bool")),
    (lambda: TimeoutNode("n", 10, "cfg"), _type_error("config", "dict", "str")),
    (lambda: RetryNode(None, 1.5, "cfg"), _type_error("name", "str", "NoneType")),
])
def test_constructor_rejects_wrong_argument_types(build, message):
    with pytest.raises(TypeError) as excinfo:
        build()
    assert str(excinfo.value) == message


def test_constructor_defaults_and_keywords():
    assert (RetryNode("r").max_attempts, RetryNode("r").attempts) == (3, 0)
    assert (RepeatNode("r").num_cycles, RepeatNode("r").cycles) == (1, 0)
    timeout = TimeoutNode(name="t", timeout_ms=-5, config={"a": 1})
    assert (timeout.timeout_ms, timeout.start_time, timeout.is_running) == (-5, 0, False)


def test_decorators_nest():
    inner, child = decorate(RetryNode("retry", 2), F, F, S)
    outer = InverterNode("not")
    outer.children = [inner]
    assert [outer.tick(), outer.tick()] == [S, F]
    assert child.ticks == 3
