import pytest

from norvane.core import NodeStatus
from norvane.nodes.gavrel import (
    FallbackNode,
    IfThenElseNode,
    ParallelNode,
    SequenceNode,
    WhileDoNode,
)
from stdnode_support import ScriptedChild

S, F, R = NodeStatus.SUCCESS, NodeStatus.FAILURE, NodeStatus.RUNNING
HANDLE = object()


def tick_n(node, n):
    return [node.tick(HANDLE) for _ in range(n)]


# --- sequence and fallback ----------------------------------------------------

# Each case: child scripts, node results tick by tick, ticks per child, index.
SEQUENCE_CASES = [
    pytest.param([[S], [R, S], [S]], [R, S], [1, 2, 1], 0, id="resumes-at-running-child"),
    pytest.param([[S], [F], [S]], [F, F], [2, 2, 0], 0, id="failure-restarts-from-first"),
    pytest.param([[S], [S]], [S, S], [2, 2], 0, id="all-succeed"),
    pytest.param([[S], [R]], [R, R, R], [1, 3], 1, id="keeps-waiting-on-running"),
    pytest.param([[None], [S]], [S], [1, 1], 0, id="unknown-status-advances"),
]

FALLBACK_CASES = [
    pytest.param([[F], [R, F]], [R, F], [1, 2], 0, id="resumes-at-running-child"),
    pytest.param([[F], [S], [F]], [S, S], [2, 2, 0], 0, id="success-restarts-from-first"),
    pytest.param([[F], [F]], [F, F], [2, 2], 0, id="all-fail"),
    pytest.param([[F], [R]], [R, R], [1, 2], 1, id="keeps-waiting-on-running"),
    pytest.param([[None], [S]], [S], [1, 1], 0, id="unknown-status-advances"),
]


@pytest.mark.parametrize("node_class, scripts, results, ticks, index", [
    *[pytest.param(SequenceNode, *case.values, id="sequence-" + case.id) for case in SEQUENCE_CASES],
    *[pytest.param(FallbackNode, *case.values, id="fallback-" + case.id) for case in FALLBACK_CASES],
])
def test_sequence_and_fallback_runs(node_class, scripts, results, ticks, index):
    children = [ScriptedChild(*script) for script in scripts]
    node = node_class("n", children)

    assert tick_n(node, len(results)) == results
    assert [child.ticks for child in children] == ticks
    assert node.current_child_index == index
    assert all(handles == (HANDLE,) for child in children for handles in child.handles)


@pytest.mark.parametrize("node_class, result", [(SequenceNode, S), (FallbackNode, F)])
def test_sequence_and_fallback_without_children(node_class, result):
    node = node_class("n", [])
    assert tick_n(node, 2) == [result, result]
    assert node.current_child_index == 0


def test_children_list_is_kept_by_reference_and_read_at_every_tick():
    children = [ScriptedChild(S)]
    node = SequenceNode("n", children)
    assert node.children is children
    late = ScriptedChild(F)
    children.append(late)
    assert node.tick(HANDLE) == F
    assert late.ticks == 1


@pytest.mark.parametrize("node_class", [SequenceNode, FallbackNode])
def test_a_raising_child_is_ticked_again_next_time(node_class):
    passing = S if node_class is SequenceNode else F
    first = ScriptedChild(passing)
    boom = RuntimeError("boom")
    second = ScriptedChild(boom, R)
    node = node_class("n", [first, second])

    with pytest.raises(RuntimeError) as excinfo:
        node.tick(HANDLE)
    assert excinfo.value is boom
    assert node.current_child_index == 1
    assert node.tick(HANDLE) == R
    assert (first.ticks, second.ticks) == (1, 2)


# --- parallel -------------------------------------------------------------------

@pytest.mark.parametrize("scripts, success_threshold, failure_threshold, result", [
    ([S, F, R], 1, 1, S),
    ([S, F, R], 2, 1, F),
    ([S, F, R], 2, 2, R),
    ([S, F, R], 0, 0, S),
    ([S, S, F], 2, 1, S),
    ([F, F, R], 3, 2, F),
    ([S, F, R], 4, 4, R),
    ([None, None], 1, 1, R),
    ([], 5, 5, S),
])
def test_parallel_thresholds(scripts, success_threshold, failure_threshold, result):
    children = [ScriptedChild(status) for status in scripts]
    node = ParallelNode("p", children, success_threshold, failure_threshold)

    assert tick_n(node, 2) == [result, result]
    assert [child.ticks for child in children] == [2] * len(children)


# --- if-then-else -----------------------------------------------------------------

@pytest.mark.parametrize("condition, branch, result, then_ticks, else_ticks", [
    (S, F, F, 1, 0),
    (S, R, R, 1, 0),
    (F, S, S, 0, 1),
    (None, S, S, 0, 1),
    (R, S, R, 0, 0),
])
def test_if_then_else_picks_a_branch(condition, branch, result, then_ticks, else_ticks):
    cond, then_node, else_node = ScriptedChild(condition), ScriptedChild(branch), ScriptedChild(branch)
    node = IfThenElseNode("ite", cond, then_node, else_node)

    assert node.children == [cond, then_node, else_node]
    assert node.tick(HANDLE) == result
    assert (cond.ticks, then_node.ticks, else_node.ticks) == (1, then_ticks, else_ticks)


def test_if_then_else_returns_the_branch_status_object_itself():
    marker = object()
    node = IfThenElseNode("ite", ScriptedChild(S), ScriptedChild(marker), ScriptedChild(S))
    assert node.tick(HANDLE) is marker


def test_if_then_else_without_children_objects_raises_attribute_error():
    node = IfThenElseNode("ite", None, None, None)
    with pytest.raises(AttributeError):
        node.tick(HANDLE)


# --- while-do ------------------------------------------------------------------------

@pytest.mark.parametrize("condition, body, max_iterations, results, counts", [
    pytest.param([S], [S], 2, [R, R, S, S, S, S], [1, 2, 2, 2, 2, 2], id="limit-ends-loop-for-good"),
    pytest.param([S], [S], 0, [S, S], [0, 0], id="zero-limit"),
    pytest.param([S], [F], -1, [R, R, R], [1, 2, 3], id="body-failure-counts"),
    pytest.param([S, S, F, S], [S], -1, [R, R, S, R], [1, 2, 0, 1], id="condition-false-ends-loop"),
    pytest.param([S], [R, R, S], -1, [R, R, R], [0, 0, 1], id="running-body-not-counted"),
    pytest.param([R], [S], 3, [R, R], [0, 0], id="running-condition"),
    pytest.param([None], [S], -1, [S], [0], id="unknown-condition-ends-loop"),
    pytest.param([S], [None], -1, [R], [1], id="unknown-body-status-counts"),
])
def test_while_do_loops(condition, body, max_iterations, results, counts):
    node = WhileDoNode("w", ScriptedChild(*condition), ScriptedChild(*body), max_iterations)
    seen = []
    for expected in results:
        seen.append((node.tick(HANDLE), node.iteration_count))
    assert seen == list(zip(results, counts))
    assert F not in [status for status, _ in seen]


def test_while_do_at_the_limit_ticks_no_child():
    cond, body = ScriptedChild(S), ScriptedChild(S)
    node = WhileDoNode("w", cond, body, 1)
    assert tick_n(node, 2) == [R, S]
    assert (cond.ticks, body.ticks) == (1, 1)


def test_while_do_past_the_limit_succeeds_without_ticking_or_rearming():
    # A capped loop is over for as long as the node lives: every tick after
    # the limit succeeds at once, and the count stays where the loop left it.
    cond, body = ScriptedChild(S), ScriptedChild(S)
    node = WhileDoNode("w", cond, body, 2)
    assert tick_n(node, 3) == [R, R, S]
    assert tick_n(node, 6) == [S] * 6
    assert (cond.ticks, body.ticks, node.iteration_count) == (2, 2, 2)


@pytest.mark.parametrize("lower, expected_body_ticks", [
    pytest.param(dict(iteration_count=0), 4, id="count-lowered"),
    pytest.param(dict(max_iterations=4), 4, id="cap-raised"),
])
def test_while_do_loops_again_once_the_application_lowers_the_count(lower, expected_body_ticks):
    body = ScriptedChild(S)
    node = WhileDoNode("w", ScriptedChild(S), body, 2)
    assert tick_n(node, 3) == [R, R, S]
    for name, value in lower.items():
        setattr(node, name, value)
    assert tick_n(node, 3) == [R, R, S]
    assert body.ticks == expected_body_ticks


# --- constructors -----------------------------------------------------------------------

def _type_error(arg, expected, got):
    return f"Argument '{arg}' has incorrect type (expected {expected}, got {got})"


@pytest.mark.parametrize("build, message, subclass_note", [
    (lambda: SequenceNode(1, []), _type_error("name", "str", "int"), False),
    (lambda: FallbackNode("n", (ScriptedChild(S),)), _type_error("children", "list", "tuple"), False),
    (lambda: ParallelNode("p", [], 1.0, 1), _type_error("success_threshold", "int", "float"), False),
    (lambda: ParallelNode("p", [], 1, True), _type_error("failure_threshold", "int", "bool"), True),
    (lambda: ParallelNode(b"p", (), True, 1), _type_error("name", "str", "bytes"), False),
    (lambda: WhileDoNode("w", None, None, True), _type_error("max_iterations", "int", "bool"), True),
    (lambda: WhileDoNode("w", None, None, "3"), _type_error("max_iterations", "int", "str"), False),
    (lambda: IfThenElseNode(None, None, None, None), _type_error("name", "str", "NoneType"), False),
])
def test_constructor_rejects_wrong_argument_types(build, message, subclass_note):
    with pytest.raises(TypeError) as excinfo:
        build()
    assert str(excinfo.value) == message
    assert bool(getattr(excinfo.value, "__notes__", None)) == subclass_note


def test_constructor_accepts_keywords_and_any_config():
    node = WhileDoNode(name="w", condition=1, do_node=2, config={"x": 1})
    assert (node.children, node.max_iterations, node.iteration_count) == ([1, 2], -1, 0)
    parallel = ParallelNode("p", children=[], success_threshold=-1, failure_threshold=0, config="anything")
    assert (parallel.success_threshold, parallel.failure_threshold) == (-1, 0)


def test_action_nodes_nest_under_control_nodes():
    from norvane.nodes.tamrel import CounterNode
    from stdnode_support import FakeNodeHandle

    node = SequenceNode("root", [CounterNode(), CounterNode()])
    handle = FakeNodeHandle(max_count=2)
    assert [node.tick(handle) for _ in range(3)] == [R, R, S]


def test_control_nodes_pass_a_real_node_handle_down_to_action_nodes():
    from norvane.engine.ostrin import SequentialEngine
    from norvane.nodes.tamrel import ConditionNode, CounterNode

    composite = SequenceNode("composite", [ConditionNode(), CounterNode()])
    engine = SequentialEngine()
    engine.register_action_behavior(
        "Composite", lambda node: composite.tick(node),
        [{"name": "condition", "type": "boolean"}, {"name": "max_count", "type": "int"}])
    engine.create_tree_from_text(
        '<root BTCPP_format="4"><BehaviorTree ID="MainTree">'
        '<Composite condition="true" max_count="2"/>'
        "</BehaviorTree></root>")
    assert engine.tick_n_times(3) == [R, S, R]
