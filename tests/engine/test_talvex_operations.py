"""AsyncSequentialEngine: coroutine operations, their arguments, trees and the blackboard."""
import asyncio
import gc
import inspect
import pathlib
import warnings

import pytest

from engine_support import Recorder, Script, tree_xml
from norvane.core import NodeStatus
from norvane.engine.trigger import talvex
from norvane.engine.trigger.talvex import AsyncSequentialEngine
from norvane.nodes.halvet import SimpleActionNode

pytestmark = pytest.mark.timeout(60)

S, F, R = NodeStatus.SUCCESS, NodeStatus.FAILURE, NodeStatus.RUNNING
TREE_NOT_CREATED = "行为树未创建，请先创建行为树"


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 20))


class Node(SimpleActionNode):
    pass


class Text(str):
    pass


def tick(node):
    return S


@pytest.fixture
def scripted_engine():
    """An engine with a tree of one `Scripted` node, and its script."""
    engine = AsyncSequentialEngine()
    script = Script()
    engine.register_action_behavior("Scripted", script, [])
    run(engine.create_tree_from_text(tree_xml("<Scripted/>")))
    return engine, script


@pytest.fixture
def recording_engine():
    engine = AsyncSequentialEngine()
    engine.factory = Recorder()
    engine.tree = Recorder()
    return engine


COROUTINE_OPERATIONS = [
    ("_check_tree_exists", ()), ("_tree_task_func", ()), ("start_tree_task", ()), ("stop_tree_task", ()),
    ("register_action_class", (Node,)), ("create_tree_from_text", ("<root/>",)),
    ("create_tree_from_file", ("tree.xml",)), ("get_tree", ()), ("reset_tree", ()),
    ("get_tree_status", ()), ("tick_once", ()), ("tick_until_failure", ()), ("tick_until_success", ()),
    ("tick_n_times", (2,)), ("get_blackboard_data", ("k",)), ("set_blackboard_data", ("k", 1)),
    ("get_all_blackboard_data", ()),
]


def test_new_engine(log_lines):
    first, second = AsyncSequentialEngine(), AsyncSequentialEngine()
    assert (first.tree, first.task, first.running) == (None, None, False)
    assert isinstance(first.tree_lock, asyncio.Lock) and first.tree_lock is not first.blackboard_lock
    assert first.factory is not second.factory
    assert log_lines == [("INFO", "初始化异步引擎")] * 2
    assert not hasattr(talvex, "example_usage")


@pytest.mark.parametrize("operation", [name for name, _ in COROUTINE_OPERATIONS] + ["__init__", "register_action_behavior"])
def test_operations_are_coroutine_functions_except_the_plain_two(operation):
    engine = AsyncSequentialEngine()
    expected = operation not in ("__init__", "register_action_behavior")
    assert inspect.iscoroutinefunction(getattr(engine, operation)) is expected
    assert inspect.iscoroutinefunction(getattr(AsyncSequentialEngine, operation)) is expected
    assert asyncio.iscoroutinefunction(getattr(engine, operation)) is expected


@pytest.mark.parametrize("operation, args", COROUTINE_OPERATIONS)
def test_a_coroutine_that_is_never_awaited_does_nothing(recording_engine, log_lines, operation, args):
    tree, factory = recording_engine.tree, recording_engine.factory
    recording_engine.running = operation == "stop_tree_task"
    coroutine = getattr(recording_engine, operation)(*args)
    assert asyncio.iscoroutine(coroutine)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # "never awaited"
        del coroutine
        gc.collect()
    assert tree.calls == [] and factory.calls == [] and log_lines == []
    assert recording_engine.tree is tree and recording_engine.task is None
    assert recording_engine.running is (operation == "stop_tree_task")


REJECTIONS = [
    ("register_action_behavior", (b"id", tick, []), {}, "action_id", "str", "bytes"),
    ("register_action_behavior", ("id", tick, ()), {}, "ports_list", "list", "tuple"),
    ("register_action_class", (Node, 5), {}, "action_id", "str", "int"),
    ("register_action_class", (42,), {"action_id": b"x"}, "action_id", "str", "bytes"),
    ("create_tree_from_text", (None,), {}, "xml_text", "str", "NoneType"),
    ("create_tree_from_file", (pathlib.Path("tree.xml"),), {}, "file_path", "str", "PosixPath"),
    ("create_tree_from_file", (Text("tree.xml"),), {}, "file_path", "str", "Text"),
    ("tick_n_times", (True,), {}, "n", "int", "bool"),
    ("tick_n_times", (2.0,), {}, "n", "int", "float"),
    ("tick_n_times", (), {"n": None}, "n", "int", "NoneType"),
    ("get_blackboard_data", (1,), {}, "key", "str", "int"),
    ("get_blackboard_data", (), {"key": Text("k")}, "key", "str", "Text"),
    ("set_blackboard_data", (None, 1), {}, "key", "str", "NoneType"),
]


@pytest.mark.parametrize("with_tree", [True, False], ids=["tree", "no-tree"])
@pytest.mark.parametrize("operation, args, kwargs, parameter, expected, got", REJECTIONS)
def test_wrong_argument_type_is_refused_by_the_call_itself(recording_engine, log_lines, with_tree,
                                                           operation, args, kwargs, parameter, expected, got):
    tree = recording_engine.tree if with_tree else None
    recording_engine.tree = tree
    with pytest.raises(TypeError) as excinfo:
        getattr(recording_engine, operation)(*args, **kwargs)  # not awaited: the call raises
    assert str(excinfo.value) == f"Argument '{parameter}' has incorrect type (expected {expected}, got {got})"
    assert log_lines == [] and recording_engine.factory.calls == []
    if with_tree:
        assert tree.calls == []


NEEDS_TREE = [
    ("get_tree", ()), ("reset_tree", ()), ("get_tree_status", ()), ("tick_once", ()),
    ("tick_until_failure", ()), ("tick_until_success", ()), ("tick_n_times", (1,)),
    ("get_blackboard_data", ("k",)), ("set_blackboard_data", ("k", 1)), ("get_all_blackboard_data", ()),
    ("start_tree_task", ()), ("_check_tree_exists", ()),
]


@pytest.mark.parametrize("operation, args", NEEDS_TREE)
def test_without_a_tree(log_lines, operation, args):
    engine = AsyncSequentialEngine()
    log_lines.clear()

    async def scenario():
        with pytest.raises(RuntimeError, match=f"^{TREE_NOT_CREATED}$"):
            await getattr(engine, operation)(*args)
        assert not engine.tree_lock.locked() and not engine.blackboard_lock.locked()

    run(scenario())
    assert log_lines == [("ERROR", TREE_NOT_CREATED)]
    assert (engine.running, engine.task) == (False, None)


@pytest.mark.parametrize("n", [0, -3])
def test_tick_n_times_without_ticks_needs_no_tree(log_lines, n):
    engine = AsyncSequentialEngine()
    assert run(engine.tick_n_times(n)) == []
    assert run(engine.tick_n_times(n=n)) == []
    assert log_lines.messages("ERROR") == []


def test_tree_operations_on_a_real_tree(scripted_engine, log_lines):
    engine, script = scripted_engine

    async def scenario():
        tree = await engine.get_tree()
        assert tree is engine.tree
        status = await engine.get_tree_status()
        assert list(status.items()) == [("is_running", False), ("root_node", "root_sequence"),
                                        ("node_count", 2), ("task_active", False)]
        script.statuses = [R, F]
        assert await engine.tick_once() == R
        assert (await engine.get_tree_status())["is_running"] is True
        assert await engine.reset_tree() is None
        assert await engine.tick_n_times(3) == [F, S, S]
        assert script.ticks == 4

    run(scenario())
    assert log_lines.messages() == ["行为树已重置"]


@pytest.mark.parametrize("operation, statuses, count", [
    ("tick_until_success", [S], 0),
    ("tick_until_success", [R, F, R, S], 3),
    ("tick_until_failure", [F], 0),
    ("tick_until_failure", [R, S, F], 2),
])
def test_tick_until_counts_the_ticks_before_the_awaited_status(scripted_engine, operation, statuses, count):
    engine, script = scripted_engine
    script.statuses = list(statuses)
    result = run(getattr(engine, operation)())
    assert result == count and type(result) is int
    assert script.ticks == len(statuses)


def test_a_failing_tick_ends_a_tick_loop_and_frees_the_lock():
    engine = AsyncSequentialEngine()
    failure = ValueError("tick failed")
    ticks = []

    def failing_on_third(node):
        ticks.append(node)
        if len(ticks) == 3:
            raise failure
        return S

    async def scenario():
        engine.register_action_behavior("Failing", failing_on_third, [])
        await engine.create_tree_from_text(tree_xml("<Failing/>"))
        with pytest.raises(ValueError) as excinfo:
            await engine.tick_n_times(5)
        assert excinfo.value is failure
        assert not engine.tree_lock.locked()
        assert await engine.tick_once() == S

    run(scenario())


def test_tick_until_success_counts_only_its_own_ticks_beside_the_tick_task(scripted_engine):
    engine, script = scripted_engine
    own_ticks = []

    def scripted_for_caller(node):
        # The background task's ticks always succeed; the caller's ticks run
        # twice before they do.
        if asyncio.current_task() is engine.task:
            return S
        own_ticks.append(node)
        return S if len(own_ticks) == 3 else R

    async def scenario():
        engine.register_action_behavior("Mixed", scripted_for_caller, [])
        await engine.create_tree_from_text(tree_xml("<Mixed/>"))
        await engine.start_tree_task()
        try:
            assert await engine.tick_until_success() == 2
        finally:
            await engine.stop_tree_task()

    run(scenario())
    assert len(own_ticks) == 3


def test_registration(recording_engine, log_lines):
    async def scenario():
        await recording_engine.register_action_class(Node)
        await recording_engine.register_action_class(Node, "")
        await recording_engine.register_action_class(SimpleActionNode, action_id=None)
        assert recording_engine.register_action_behavior("f", tick, []) is None

    run(scenario())
    assert recording_engine.factory.calls == [
        ("registerSimpleAction", ("Node", Node.tick, Node.ports)),
        ("registerSimpleAction", ("", Node.tick, Node.ports)),
        ("registerSimpleAction", ("SimpleActionNode", SimpleActionNode.tick, SimpleActionNode.ports)),
        ("registerSimpleAction", ("f", tick, [])),
    ]
    assert Node.ports is SimpleActionNode.ports
    assert log_lines.messages() == ["注册动作节点: Node", "注册动作节点: ", "注册动作节点: SimpleActionNode",
                                    "注册动作节点: f"]


@pytest.mark.parametrize("action_class, logged", [(int, True), (int(), False)], ids=["class", "instance"])
def test_registration_refuses_what_is_not_a_node_class(recording_engine, log_lines, action_class, logged):
    with pytest.raises(TypeError) as excinfo:
        run(recording_engine.register_action_class(action_class))
    message = "节点类 int 必须继承自SimpleActionNode"
    assert (str(excinfo.value) == message) is logged
    assert log_lines == ([("ERROR", message)] if logged else [])
    assert recording_engine.factory.calls == []


def test_registration_reaches_only_its_own_engine():
    first, second = AsyncSequentialEngine(), AsyncSequentialEngine()
    first.register_action_behavior("Scripted", tick, [])
    run(first.create_tree_from_text(tree_xml("<Scripted/>")))
    with pytest.raises(Exception, match="Scripted"):
        run(second.create_tree_from_text(tree_xml("<Scripted/>")))


def test_tree_creation_logs_before_it_waits_for_the_lock(log_lines):
    engine = AsyncSequentialEngine()

    async def scenario():
        await engine.tree_lock.acquire()
        creating = asyncio.create_task(engine.create_tree_from_text(tree_xml("<AlwaysSuccess/>")))
        await asyncio.sleep(0)
        assert log_lines.messages() == ["从XML文本创建行为树"] and engine.tree is None
        engine.tree_lock.release()
        tree = await creating
        assert tree is engine.tree is await engine.get_tree()

    log_lines.clear()
    run(scenario())


def test_a_refused_document_keeps_the_previous_tree(scripted_engine, log_lines):
    engine, _ = scripted_engine
    previous = engine.tree
    log_lines.clear()

    async def scenario():
        with pytest.raises(Exception, match="Unknown"):
            await engine.create_tree_from_text(tree_xml("<Unknown/>"))
        assert engine.tree is previous and not engine.tree_lock.locked()
        assert await engine._check_tree_exists() is None

    run(scenario())
    assert log_lines.messages() == ["从XML文本创建行为树"]


def test_blackboard_operations(scripted_engine, log_lines):
    engine, _ = scripted_engine
    log_lines.clear()
    value = object()

    async def scenario():
        with pytest.raises(KeyError) as excinfo:
            await engine.get_blackboard_data("goal")
        assert excinfo.value.args == ("黑板数据项不存在: goal",)
        assert type(excinfo.value.__context__) is KeyError and excinfo.value.__cause__ is None
        assert await engine.set_blackboard_data("goal", 1) is None
        await engine.set_blackboard_data(key="goal", value=value)
        assert await engine.get_blackboard_data(key="goal") is value
        assert await engine.get_all_blackboard_data() == {"goal": value}
        assert not engine.blackboard_lock.locked()

    run(scenario())
    assert log_lines == [("ERROR", "黑板数据项不存在: goal"), ("DEBUG", "设置黑板数据: goal = 1"),
                         ("DEBUG", f"设置黑板数据: goal = {value}")]


@pytest.mark.parametrize("entries", [{"a": 1}, None])
def test_all_entries_are_the_cores_own_object(recording_engine, entries):
    recording_engine.tree.results["rootBlackboard"] = Recorder(getAll=entries)
    assert run(recording_engine.get_all_blackboard_data()) is entries


def test_all_entries_must_be_a_dictionary(recording_engine):
    recording_engine.tree.results["rootBlackboard"] = Recorder(getAll=[("a", 1)])

    async def scenario():
        with pytest.raises(TypeError, match="^Expected dict, got list$"):
            await recording_engine.get_all_blackboard_data()
        assert not recording_engine.blackboard_lock.locked()

    run(scenario())


@pytest.mark.parametrize("operation, args", [("get_blackboard_data", ("k",)), ("set_blackboard_data", ("k", 1)),
                                             ("get_all_blackboard_data", ())])
def test_other_core_failures_of_the_blackboard_pass_unchanged(recording_engine, log_lines, operation, args):
    failure = RuntimeError("core failed")
    recording_engine.tree.results.update(GetRootBlackboardData=failure, SetRootBlackboardData=failure,
                                         rootBlackboard=failure)
    log_lines.clear()
    with pytest.raises(RuntimeError) as excinfo:
        run(getattr(recording_engine, operation)(*args))
    assert excinfo.value is failure
    assert log_lines == []


def test_log_records_name_the_module():
    from loguru import logger

    names = []
    handler = logger.add(lambda message: names.append(message.record["name"]), level=0)
    try:
        engine = AsyncSequentialEngine()
        with pytest.raises(RuntimeError):
            run(engine.tick_once())
    finally:
        logger.remove(handler)
    assert set(names) == {"norvane.engine.trigger.talvex"}


@pytest.mark.parametrize("operation, member", [("tick_until_success", "SUCCESS"), ("tick_until_failure", "FAILURE")])
def test_tick_until_reads_the_awaited_status_at_every_tick(scripted_engine, monkeypatch, operation, member):
    from types import SimpleNamespace

    engine, script = scripted_engine
    ticked = engine.tick_once

    async def tick_then_await_running():
        status = await ticked()
        if script.ticks == 2:
            # From the second tick on, RUNNING is what the loop waits for.
            monkeypatch.setattr(talvex, "NodeStatus", SimpleNamespace(**{member: R}))
        return status

    engine.tick_once = tick_then_await_running
    script.statuses = [R, R, R, R, S if member == "SUCCESS" else F]
    assert run(getattr(engine, operation)()) == 1
    assert script.ticks == 2
