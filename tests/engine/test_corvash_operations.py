"""ThreadEngine's per-tree operations: what each one posts to the tree's
worker, what it returns, and how the worker's failures come back."""
import importlib
import pathlib

import pytest

from engine_support import Script, tree_xml
from process_support import engines_collected  # noqa: F401 (fixture: a finaliser logs)
from norvane.core import NodeStatus
from norvane.engine.ostrin import SequentialEngine
from norvane.nodes.halvet import SimpleActionNode

pytestmark = pytest.mark.timeout(30)

S, F = NodeStatus.SUCCESS, NodeStatus.FAILURE
MODULES = ["norvane.engine.corvash", "norvane.engine.trigger.pellin"]


def recording(engine_class):
    """A ThreadEngine that keeps every request its workers take."""

    class Recording(engine_class):
        def __init__(self):
            super().__init__()
            self.requests = []

        def _process_command(self, engine, command, tree_id, result):
            self.requests.append(command)
            super()._process_command(engine, command, tree_id, result)

    return Recording


@pytest.fixture(params=MODULES)
def engine_class(request):
    return importlib.import_module(request.param).ThreadEngine


@pytest.fixture
def thread_engine(engine_class):
    engine = recording(engine_class)()
    yield engine
    engine.stop_all_trees()


@pytest.fixture
def scripted(thread_engine):
    """Tree "t": a Sequence over one scripted action, with "k" = 7 on its
    blackboard; the requests recorded so far are cleared."""
    script = Script()
    thread_engine.register_action_behavior("Scripted", script, [])
    thread_engine.create_tree_from_text(tree_xml("<Scripted/>"), "t")
    thread_engine.set_blackboard_data("t", "k", 7)
    thread_engine.requests.clear()
    return script


def slots(engine, tree_id):
    record = engine.trees[tree_id]
    with record["cond"]:
        return record["command"][0], record["result"][0]


OPERATIONS = [
    # operation, arguments after the tree id, statuses the action gives,
    # request posted, result
    ("tick_once", (), [], {"type": "tick_once", "params": {}}, S),
    ("tick_until_failure", (), [S, S, F], {"type": "tick_until_failure", "params": {}}, 2),
    ("tick_until_success", (), [F, S], {"type": "tick_until_success", "params": {}}, 1),
    ("tick_n_times", (3,), [S, F, S], {"type": "tick_n_times", "params": {"n": 3}}, [S, F, S]),
    ("get_tree_status", (), [], {"type": "get_status", "params": {}},
     {"is_running": False, "root_node": "root_sequence", "node_count": 2}),
    ("get_blackboard_data", ("k",), [], {"type": "get_blackboard_data", "params": {"key": "k"}}, 7),
    ("set_blackboard_data", ("k", 8), [],
     {"type": "set_blackboard_data", "params": {"key": "k", "value": 8}}, None),
    ("get_all_blackboard_data", (), [], {"type": "get_all_blackboard_data", "params": {}}, {"k": 7}),
    ("reset_tree", (), [], {"type": "reset", "params": {}}, None),
]


@pytest.mark.parametrize("operation, args, statuses, posted, expected", OPERATIONS,
                         ids=[row[0] for row in OPERATIONS])
def test_operation_posts_its_request_and_returns_the_reply(
        thread_engine, scripted, operation, args, statuses, posted, expected):
    scripted.statuses = list(statuses)
    result = getattr(thread_engine, operation)("t", *args)
    assert result == expected
    if isinstance(expected, dict):
        assert list(result) == list(expected)
    assert thread_engine.requests == [posted]
    assert list(thread_engine.requests[0]) == ["type", "params"]
    assert slots(thread_engine, "t") == (None, None)


def test_a_written_entry_is_read_back(thread_engine, scripted):
    value = object()
    thread_engine.set_blackboard_data("t", "obj", value)
    assert thread_engine.get_blackboard_data("t", "obj") is value


@pytest.mark.parametrize("params", [None, {}])
def test_missing_or_empty_params_post_a_new_empty_dict(thread_engine, scripted, params):
    thread_engine._send_command("t", "tick_once", params)
    (posted,) = thread_engine.requests
    assert posted == {"type": "tick_once", "params": {}}
    assert posted["params"] is not params


def test_given_params_travel_by_reference(thread_engine, scripted):
    params = {"n": 2}
    assert thread_engine._send_command("t", "tick_n_times", params) == [S, S]
    assert thread_engine.requests[0]["params"] is params


@pytest.mark.parametrize("operation, args", [(row[0], row[1]) for row in OPERATIONS]
                         + [("stop_tree", ()), ("_check_tree_exists", ())])
def test_unknown_tree_id_is_refused_before_anything_is_posted(
        thread_engine, scripted, log_lines, operation, args):
    with pytest.raises(ValueError) as excinfo:
        getattr(thread_engine, operation)("nope", *args)
    assert str(excinfo.value) == "行为树ID nope 不存在"
    assert log_lines == [("ERROR", "行为树ID nope 不存在")]
    assert thread_engine.requests == []
    assert slots(thread_engine, "t") == (None, None)


class Node(SimpleActionNode):
    pass


class Text(str):
    pass


def tick(node):
    return S


WRONG_TYPES = [
    ("tick_once", (None,), "tree_id", "str", "NoneType"),
    ("tick_until_failure", (b"t",), "tree_id", "str", "bytes"),
    ("tick_until_success", (1,), "tree_id", "str", "int"),
    ("tick_n_times", ("t", True), "n", "int", "bool"),
    ("tick_n_times", ("t", 2.0), "n", "int", "float"),
    ("tick_n_times", (Text("t"), 2), "tree_id", "str", "Text"),
    ("get_tree_status", (["t"],), "tree_id", "str", "list"),
    ("get_blackboard_data", ("t", 1), "key", "str", "int"),
    ("set_blackboard_data", ("t", None, 1), "key", "str", "NoneType"),
    ("get_all_blackboard_data", (("t",),), "tree_id", "str", "tuple"),
    ("reset_tree", (None,), "tree_id", "str", "NoneType"),
    ("stop_tree", (b"t",), "tree_id", "str", "bytes"),
    ("_check_tree_exists", (1,), "tree_id", "str", "int"),
    ("_send_command", ("t", 1), "command_type", "str", "int"),
    ("_send_command", ("t", "tick_once", []), "params", "dict", "list"),
    ("_run_tree", ("t", None), "xml_text", "str", "NoneType"),
    ("_process_command", (None, [], "t", [None]), "command", "dict", "list"),
    ("_process_command", (None, {}, "t", (None,)), "result", "list", "tuple"),
    ("create_tree_from_text", (None,), "xml_text", "str", "NoneType"),
    ("create_tree_from_text", ("<root/>", 5), "tree_id", "str", "int"),
    ("create_tree_from_file", (pathlib.Path("tree.xml"),), "file_path", "str", "PosixPath"),
    ("register_action_behavior", ("A", tick, ()), "ports_list", "list", "tuple"),
    ("register_action_behavior", (b"A", tick, []), "action_id", "str", "bytes"),
    ("register_action_class", (Node, 5), "action_id", "str", "int"),
]


@pytest.mark.parametrize("operation, args, parameter, expected, got", WRONG_TYPES)
def test_wrong_argument_type_is_refused_first(engine_class, thread_engine, scripted, log_lines,
                                              operation, args, parameter, expected, got):
    # Called as the engine's own function, past the recording override.
    with pytest.raises(TypeError) as excinfo:
        getattr(engine_class, operation)(thread_engine, *args)
    assert str(excinfo.value) == (
        f"Argument '{parameter}' has incorrect type (expected {expected}, got {got})")
    assert log_lines == []
    assert thread_engine.requests == []
    assert list(thread_engine.trees) == ["t"]
    assert len(thread_engine.action_registrations) == 1


REPLY_TYPES = [
    # operation, arguments, the reply value a worker gives, the error or None
    ("tick_until_failure", (), True, "Expected int, got bool"),
    ("tick_until_success", (), 1.0, "Expected int, got float"),
    ("tick_n_times", (2,), (S, S), "Expected list, got tuple"),
    ("get_tree_status", (), [], "Expected dict, got list"),
    ("get_all_blackboard_data", (), "k", "Expected dict, got str"),
    ("tick_until_failure", (), None, None),
    ("tick_n_times", (2,), None, None),
    ("get_all_blackboard_data", (), None, None),
    ("tick_once", (), "anything", None),
    ("get_blackboard_data", ("k",), ("any", "thing"), None),
]


@pytest.mark.parametrize("operation, args, reply, error", REPLY_TYPES)
def test_declared_result_types_are_checked_after_the_command_ran(
        engine_class, operation, args, reply, error):
    class Answering(engine_class):
        def _process_command(self, engine, command, tree_id, result):
            result[0] = (command["type"], tree_id, reply)

    engine = Answering()
    try:
        engine.create_tree_from_text(tree_xml("<AlwaysSuccess/>"), "t")
        call = getattr(engine, operation)
        if error is None:
            assert call("t", *args) == reply
        else:
            with pytest.raises(TypeError) as excinfo:
                call("t", *args)
            assert str(excinfo.value) == error
        assert slots(engine, "t") == (None, None)
    finally:
        engine.stop_all_trees()


def failing_tick(node):
    raise ValueError("boom")


def test_missing_blackboard_key_is_relayed_with_both_texts(thread_engine, scripted, log_lines):
    core_error = str(KeyError("获取黑板数据失败: missing, 错误: 'missing'"))
    worker_text = "处理命令 get_blackboard_data 时发生错误: " + core_error
    caller_text = "行为树 t 执行命令 get_blackboard_data 失败: " + worker_text
    with pytest.raises(RuntimeError) as excinfo:
        thread_engine.get_blackboard_data("t", "missing")
    assert str(excinfo.value) == caller_text
    # Only the text crosses the thread: the worker logged the traceback.
    assert excinfo.value.__cause__ is None
    errors = log_lines.messages("ERROR")
    assert errors[-2:] == [worker_text, caller_text]
    assert slots(thread_engine, "t") == (None, None)
    assert thread_engine.get_blackboard_data("t", "k") == 7


def test_failing_tick_is_relayed_and_the_worker_keeps_serving(thread_engine):
    thread_engine.register_action_behavior("Failing", failing_tick, [])
    tree_id = thread_engine.create_tree_from_text(tree_xml("<Failing/>"))
    with pytest.raises(RuntimeError) as excinfo:
        thread_engine.tick_once(tree_id)
    assert str(excinfo.value) == (
        "行为树 tree_0 执行命令 tick_once 失败: 处理命令 tick_once 时发生错误: boom")
    assert excinfo.value.__cause__ is None
    assert thread_engine.get_tree_status(tree_id)["root_node"] == "root_sequence"


def test_unknown_command_is_answered_with_an_error(thread_engine, scripted, log_lines):
    with pytest.raises(RuntimeError) as excinfo:
        thread_engine._send_command("t", "jump")
    assert str(excinfo.value) == "行为树 t 执行命令 jump 失败: 未知命令类型: jump"
    assert log_lines.messages("ERROR") == [
        "未知命令类型: jump", "行为树 t 执行命令 jump 失败: 未知命令类型: jump"]
    assert thread_engine.tick_once("t") == S


DISPATCH = [
    # request as the worker finds it, the reply it writes
    ({}, ("error", "w", "未知命令类型: None")),
    ({"type": "tick_n_times"}, ("tick_n_times", "w", [S])),
    ({"type": "tick_n_times", "params": {}}, ("tick_n_times", "w", [S])),
    ({"type": "get_blackboard_data", "params": {}},
     ("error", "w", "处理命令 get_blackboard_data 时发生错误: "
      "Argument 'key' has incorrect type (expected str, got NoneType)")),
    ({"type": "reset", "params": None}, ("reset", "w", None)),
    ({"type": "tick_once", "params": []}, ("tick_once", "w", S)),
    ({"type": "tick_n_times", "params": []},
     ("error", "w", "处理命令 tick_n_times 时发生错误: 'list' object has no attribute 'get'")),
]


@pytest.mark.parametrize("command, reply", DISPATCH)
def test_dispatch_of_one_request(engine_class, command, reply):
    worker_engine = SequentialEngine()
    worker_engine.create_tree_from_text(tree_xml("<AlwaysSuccess/>"))
    result = [None]
    assert engine_class()._process_command(worker_engine, command, "w", result) is None
    assert result == [reply]
