"""ParallelEngine: the child's command set, the operations by tree id,
registration replay and several trees driven from several threads."""
import importlib
import queue
import threading
import time

import pytest

from engine_support import tree_xml
from norvane.core import NodeStatus, TreeCreationError
from norvane.engine.morrava import ParallelEngine, TreeProcess
from process_support import (COUNT_PORTS, COUNTER_XML, REGISTRATIONS, SUCCESS_XML, count_up, counter_xml,
                             records_starting, start_method, stopped_at_end)
from process_support import engines_collected, error_records, method, parallel  # noqa: F401 (fixtures)

pytestmark = [
    pytest.mark.timeout(90),
    pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning"),
    pytest.mark.any_start_method,
]

S, F, R = NodeStatus.SUCCESS, NodeStatus.FAILURE, NodeStatus.RUNNING
RUNNING_TWICE_XML = counter_xml("RunningTwice")
UNTIL_THREE_XML = counter_xml("CountUntilThree")
FAILING_XML = tree_xml("<Failing/>")


def serve_in_this_process(xml, *items, tree_process=TreeProcess):
    """Runs a TreeProcess's run() here, on queue.Queue queues, over `items`
    and a final stop marker; returns the envelopes it put."""
    process = tree_process(tree_id="t", xml_text=xml, action_registrations=list(REGISTRATIONS),
                           command_queue=queue.Queue(), result_queue=queue.Queue())
    for item in items:
        process.command_queue.put(item)
    process.command_queue.put(None)
    process.run()
    envelopes = []
    while not process.result_queue.empty():
        envelopes.append(process.result_queue.get_nowait())
    return process, envelopes


def replies(xml, *commands):
    return [reply for tag, reply in serve_in_this_process(xml, *commands)[1]]


@pytest.mark.parametrize("xml, command, result", [
    (COUNTER_XML, {"type": "tick_once"}, S),
    (COUNTER_XML, {"type": "tick_n_times"}, [S]),
    (COUNTER_XML, {"type": "tick_n_times", "params": {"n": 3}}, [S, S, S]),
    (COUNTER_XML, {"type": "tick_n_times", "params": {"n": 0}}, []),
    (COUNTER_XML, {"type": "tick_n_times", "params": {"n": -2}}, []),
    (RUNNING_TWICE_XML, {"type": "tick_until_success"}, 2),
    (UNTIL_THREE_XML, {"type": "tick_until_failure"}, 2),
    (COUNTER_XML, {"type": "get_tree_status"},
     {"is_running": False, "root_node": "root_sequence", "node_count": 2}),
    (COUNTER_XML, {"type": "set_blackboard_data", "params": {"key": "k", "value": 3}}, None),
    (COUNTER_XML, {"type": "get_all_blackboard_data"}, {}),
    (COUNTER_XML, {"type": "reset_tree"}, None),
    (COUNTER_XML, {"type": "stop"}, None),
])
def test_each_command_gets_its_reply(xml, command, result):
    assert replies(xml, command) == [(command["type"], "t", result)]


def test_blackboard_commands_work_on_the_childs_tree():
    assert replies(
        COUNTER_XML,
        {"type": "tick_n_times", "params": {"n": 2}},
        {"type": "get_blackboard_data", "params": {"key": "count"}},
        {"type": "set_blackboard_data", "params": {"key": "empty"}},
        {"type": "get_all_blackboard_data"},
    )[1:] == [
        ("get_blackboard_data", "t", 2),
        ("set_blackboard_data", "t", None),
        ("get_all_blackboard_data", "t", {"count": 2, "empty": None}),
    ]


def test_replies_carry_the_requests_sequence_number():
    _, envelopes = serve_in_this_process(COUNTER_XML, {"type": "tick_once", "sequence": 7}, {"type": "nope", "sequence": 8})
    assert [tag for tag, _ in envelopes] == [7, 8]


@pytest.mark.parametrize("xml, command, text", [
    (COUNTER_XML, {"type": "get_blackboard_data", "params": {"key": "missing"}},
     "处理命令 get_blackboard_data 时发生错误: \"获取黑板数据失败: missing, 错误: "),
    (COUNTER_XML, {"type": "get_blackboard_data"},
     "处理命令 get_blackboard_data 时发生错误: Argument 'key' has incorrect type"),
    (COUNTER_XML, {"type": "tick_n_times", "params": {"n": True}},
     "处理命令 tick_n_times 时发生错误: Argument 'n' has incorrect type"),
    (COUNTER_XML, {"type": "tick_n_times", "params": None},
     "处理命令 tick_n_times 时发生错误: 'NoneType' object has no attribute 'get'"),
    (FAILING_XML, {"type": "tick_once"}, "处理命令 tick_once 时发生错误: tick failed"),
    (COUNTER_XML, {}, "未知命令类型: None"),
    (COUNTER_XML, {"type": "Tick_once"}, "未知命令类型: Tick_once"),
    (COUNTER_XML, {"type": "tick_once "}, "未知命令类型: tick_once "),
    (COUNTER_XML, {"type": "start_tree_thread"}, "未知命令类型: start_tree_thread"),
    (COUNTER_XML, {"type": "is_running"}, "未知命令类型: is_running"),
    (COUNTER_XML, {"type": "get_tree"}, "未知命令类型: get_tree"),
])
def test_a_failing_command_gets_an_error_reply_and_the_child_goes_on(xml, command, text, log_lines):
    error, after = replies(xml, command, {"type": "get_tree_status"})
    assert error[:2] == ("error", "t") and error[2].startswith(text)
    assert error[2] in log_lines.messages("ERROR")
    assert after[0] == "get_tree_status"


def test_commands_behind_stop_are_never_served():
    process, envelopes = serve_in_this_process(COUNTER_XML, {"type": "stop"}, {"type": "tick_once"})
    assert [reply for _, reply in envelopes] == [("stop", "t", None)]
    assert process.command_queue.get_nowait() == {"type": "tick_once"}


def test_an_item_that_is_not_a_command_ends_the_child_with_its_failure_reply(log_lines):
    process, envelopes = serve_in_this_process(COUNTER_XML, "oops", {"type": "tick_once"})
    [(tag, (result_type, tree_id, text))] = envelopes
    assert (tag, result_type, tree_id) == (process.name, "error", "t")
    assert text == ("行为树进程 t 发生错误: Argument 'command' has incorrect type "
                    "(expected dict, got str)")
    assert text in log_lines.messages("ERROR")


def test_xml_the_core_refuses_ends_the_child_before_serving(log_lines):
    process, envelopes = serve_in_this_process("<root>", {"type": "tick_once"})
    [(tag, (result_type, tree_id, text))] = envelopes
    assert (tag, result_type) == (process.name, "error")
    assert text.startswith("行为树进程 t 发生错误: ")
    assert "行为树进程 t 已创建行为树" not in log_lines.messages()


@pytest.mark.parametrize("xml, item, text, error_type", [
    pytest.param(FAILING_XML, {"type": "tick_once"}, "处理命令 tick_once 时发生错误: tick failed", ValueError,
                 id="command"),
    pytest.param("<root>", {"type": "tick_once"}, "行为树进程 t 发生错误: malformed XML", TreeCreationError,
                 id="building"),
    pytest.param(COUNTER_XML, "oops", "行为树进程 t 发生错误: Argument 'command' has incorrect type", TypeError,
                 id="serving"),
])
def test_a_childs_error_line_carries_its_exception(xml, item, text, error_type, error_records):
    serve_in_this_process(xml, item)
    [record] = records_starting(error_records, text)
    assert record["exception"] is not None and record["exception"].type is error_type


@pytest.mark.parametrize("module", ["norvane.engine.morrava", "norvane.engine.quessant"])
@pytest.mark.parametrize("xml, items", [
    pytest.param(COUNTER_XML, [{"type": "get_tree_status"}], id="stop marker"),
    pytest.param(COUNTER_XML, [{"type": "stop"}], id="stop command"),
    pytest.param(COUNTER_XML, ["oops"], id="failure while serving"),
    pytest.param("<root>", [], id="failure while building"),
])
def test_the_child_lets_its_worker_engine_go_when_its_loop_ends(module, xml, items):
    process, _ = serve_in_this_process(xml, *items, tree_process=importlib.import_module(module).TreeProcess)
    assert process.engine is None


@pytest.mark.every_start_method
def test_operations_by_tree_id(parallel):
    tree_id = parallel.create_tree_from_text(COUNTER_XML)
    assert tree_id == "tree_0"
    assert parallel.tick_once(tree_id) == S
    assert parallel.tick_n_times(tree_id, 2) == [S, S]
    assert parallel.get_blackboard_data(tree_id, "count") == 3
    assert parallel.set_blackboard_data(tree_id, "count", 10) is None
    assert parallel.tick_once(tree_id) == S
    assert parallel.get_all_blackboard_data(tree_id) == {"count": 11}
    assert parallel.get_tree_status(tree_id) == {"is_running": False, "root_node": "root_sequence",
                                                "node_count": 2}
    assert parallel.reset_tree(tree_id) is None
    other = parallel.create_tree_from_text(RUNNING_TWICE_XML)
    assert other == "tree_1"
    assert parallel.tick_until_success(other) == 2
    assert parallel.get_tree_ids() == ["tree_0", "tree_1"]


def test_an_idle_child_keeps_serving(parallel):
    tree_id = parallel.create_tree_from_text(COUNTER_XML)
    assert parallel.tick_once(tree_id) == S
    time.sleep(0.2)
    assert parallel.tick_once(tree_id) == S


def test_an_error_reply_raises_and_the_tree_stays_usable(parallel):
    tree_id = parallel.create_tree_from_text(COUNTER_XML)
    with pytest.raises(RuntimeError, match="^处理命令 get_blackboard_data 时发生错误: "):
        parallel.get_blackboard_data(tree_id, "missing")
    with pytest.raises(RuntimeError, match="^未知命令类型: start_tree_thread$"):
        parallel._send_command(tree_id, "start_tree_thread")
    assert parallel.tick_once(tree_id) == S


def test_unknown_ids_and_argument_types(parallel, log_lines):
    with pytest.raises(RuntimeError, match="^行为树未创建: nope$"):
        parallel.tick_once("nope")
    with pytest.raises(RuntimeError, match="^行为树未创建: nope$"):
        parallel.stop_tree("nope")
    with pytest.raises(TypeError, match="Argument 'n' has incorrect type"):
        parallel.tick_n_times("tree_0", True)
    with pytest.raises(TypeError, match="Argument 'tree_id' has incorrect type"):
        parallel.get_tree_status(0)
    assert log_lines.messages("ERROR") == ["行为树未创建: nope", "行为树未创建: nope"]
    parallel.create_tree_from_text(SUCCESS_XML, "tree_1")
    with pytest.raises(ValueError, match="^行为树ID已存在: tree_1$"):
        parallel.create_tree_from_text(SUCCESS_XML)


def test_create_from_file(parallel, tmp_path):
    path = tmp_path / "tree.xml"
    path.write_text(COUNTER_XML, encoding="utf-8")
    tree_id = parallel.create_tree_from_file(str(path), "from_file")
    assert parallel.tick_once(tree_id) == S
    with pytest.raises(FileNotFoundError, match="^行为树XML文件不存在: "):
        parallel.create_tree_from_file(str(tmp_path / "absent.xml"))
    with pytest.raises(IOError, match="^读取行为树XML文件失败: "):
        parallel.create_tree_from_file(str(tmp_path))


def test_registrations_reach_only_trees_created_after_them(parallel):
    late_xml = counter_xml("Late")
    before = parallel.create_tree_from_text(late_xml)
    parallel.register_action_behavior("Late", count_up, COUNT_PORTS)
    after = parallel.create_tree_from_text(late_xml)
    assert parallel.tick_once(after) == S
    with pytest.raises(RuntimeError, match=f"^行为树进程 {before} 发生错误: .*Late"):
        parallel.tick_once(before)


def test_refused_xml_shows_at_the_first_call_then_the_dead_child(parallel):
    tree_id = parallel.create_tree_from_text("<root>")
    assert parallel.get_tree_ids() == [tree_id]
    with pytest.raises(RuntimeError, match=f"^行为树进程 {tree_id} 发生错误: "):
        parallel.get_tree_status(tree_id)
    with pytest.raises(RuntimeError, match=f"^行为树进程已退出: {tree_id}, 退出码: 0$"):
        parallel.get_tree_status(tree_id)
    parallel.stop_tree(tree_id)
    assert parallel.get_tree_ids() == []


def test_trees_side_by_side_driven_from_threads(parallel):
    tree_ids = [parallel.create_tree_from_text(COUNTER_XML) for _ in range(4)]
    failures = []

    def drive(index, tree_id):
        try:
            parallel.set_blackboard_data(tree_id, "count", index * 1000)
            for step in range(1, 31):
                assert parallel.tick_once(tree_id) == S
                assert parallel.get_blackboard_data(tree_id, "count") == index * 1000 + step
        except BaseException as error:
            failures.append(error)

    threads = [threading.Thread(target=drive, args=(i, t)) for i, t in enumerate(tree_ids)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert failures == []
    assert [parallel.get_blackboard_data(t, "count") for t in tree_ids] == [i * 1000 + 30 for i in range(4)]


def test_two_threads_on_one_tree_each_get_their_own_answer(parallel):
    tree_id = parallel.create_tree_from_text(COUNTER_XML)
    failures = []

    def drive(key):
        try:
            for value in range(40):
                parallel.set_blackboard_data(tree_id, key, value)
                assert parallel.get_blackboard_data(tree_id, key) == value
        except BaseException as error:
            failures.append(error)

    threads = [threading.Thread(target=drive, args=(key,)) for key in ("a", "b", "c")]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert failures == []


@pytest.mark.parametrize("method_name", ["fork", "spawn"])
def test_class_registration_reaches_the_child(method_name):
    from norvane.nodes.halvet import SimpleActionNode
    with start_method(method_name), stopped_at_end(ParallelEngine()) as engine:
        engine.register_action_class(SimpleActionNode)
        tree_id = engine.create_tree_from_text(tree_xml("<SimpleActionNode/>"))
        assert engine.tick_once(tree_id) == S


@pytest.mark.parametrize("operation, reply, error", [
    ("tick_until_failure", True, "Expected int, got bool"),
    ("tick_until_failure", 1.0, "Expected int, got float"),
    ("tick_until_success", 2.5, "Expected int, got float"),
    ("tick_until_success", True, "Expected int, got bool"),
    ("tick_until_failure", 3, None),
    ("tick_until_success", 0, None),
])
def test_the_declared_int_of_a_loop_of_ticks_is_checked_exactly(operation, reply, error):
    class Answering(ParallelEngine):
        def _send_command(self, tree_id, command_type, params=None):
            return reply

    with stopped_at_end(Answering()) as engine:
        call = getattr(engine, operation)
        if error is None:
            assert type(call("t")) is int and call("t") == reply
        else:
            with pytest.raises(TypeError) as excinfo:
                call("t")
            assert str(excinfo.value) == error
