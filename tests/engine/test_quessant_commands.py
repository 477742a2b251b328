"""ParallelCyclicEngine, in both builds: the child's command set, ticking by
itself inside the child, and the operations only the cyclic kind has."""
import queue

import pytest

from process_support import COUNTER_XML, REGISTRATIONS, counter_xml
from waiting import wait_until
from process_support import cyclic, cyclic_module, engines_collected, method  # noqa: F401 (fixtures)

pytestmark = [
    pytest.mark.timeout(90),
    pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning"),
    pytest.mark.any_start_method,
]

UNTIL_THREE_XML = counter_xml("CountUntilThree")
WITH_IS_RUNNING = {"norvane.engine.quessant": True, "norvane.engine.cyclic.drovik": False}


@pytest.fixture
def serve(cyclic_module, monkeypatch):
    """Runs a TreeProcess of the module here, on queue.Queue queues, over the
    given commands and a final stop marker; returns the replies it put."""
    # The child lets its worker engine go when its loop ends; the engines are
    # kept here, so that a tick thread one of them started can be stopped.
    workers = []

    class KeptCyclicEngine(cyclic_module.CyclicEngine):
        def __init__(self):
            super().__init__()
            workers.append(self)

    monkeypatch.setattr(cyclic_module, "CyclicEngine", KeptCyclicEngine)

    def serve(xml, *commands):
        process = cyclic_module.TreeProcess(
            tree_id="t", xml_text=xml, action_registrations=list(REGISTRATIONS),
            command_queue=queue.Queue(), result_queue=queue.Queue())
        for command in commands:
            process.command_queue.put(command)
        process.command_queue.put(None)
        process.run()
        found = []
        while not process.result_queue.empty():
            found.append(process.result_queue.get_nowait()[1])
        return found

    yield serve
    for engine in workers:
        if engine.is_running:
            engine.stop_tree_thread()


@pytest.mark.parametrize("command, result", [
    ({"type": "get_tree_status"}, {"is_running": False}),
    ({"type": "get_tree"}, {"is_running": False}),
    ({"type": "set_blackboard_data", "params": {"key": "k", "value": 1}}, None),
    ({"type": "get_all_blackboard_data"}, {}),
    ({"type": "reset_tree"}, None),
    ({"type": "start_tree_thread"}, None),
    ({"type": "stop"}, None),
])
def test_each_command_gets_its_reply(serve, command, result):
    assert serve(COUNTER_XML, command) == [(command["type"], "t", result)]


@pytest.mark.parametrize("command, text", [
    ({"type": "tick_once"}, "未知命令类型: tick_once"),
    ({"type": "tick_n_times", "params": {"n": 2}}, "未知命令类型: tick_n_times"),
    ({"type": "get_blackboard_data", "params": {"key": "missing"}},
     "处理命令 get_blackboard_data 时发生错误: \"获取黑板数据失败: missing, 错误: "),
    ({}, "未知命令类型: None"),
])
def test_a_failing_command_gets_an_error_reply_and_the_child_goes_on(serve, command, text):
    error, after = serve(COUNTER_XML, command, {"type": "get_tree_status"})
    assert error[:2] == ("error", "t") and error[2].startswith(text)
    assert after == ("get_tree_status", "t", {"is_running": False})


def test_an_item_that_is_not_a_command_ends_the_child(serve):
    [(result_type, tree_id, text)] = serve(COUNTER_XML, ["get_tree_status"], {"type": "get_tree_status"})
    assert (result_type, tree_id) == ("error", "t")
    assert text == ("行为树进程 t 发生错误: Argument 'command' has incorrect type "
                    "(expected dict, got list)")


def test_is_running_is_a_command_of_quessant_only(serve, cyclic_module):
    found = serve(UNTIL_THREE_XML, {"type": "is_running"}, {"type": "start_tree_thread"},
                  {"type": "is_running"}, {"type": "start_tree_thread"})
    if WITH_IS_RUNNING[cyclic_module.__name__]:
        assert found[0] == ("is_running", "t", False)
        assert found[2][0] == "is_running"
    else:
        assert found[0] == found[2] == ("error", "t", "未知命令类型: is_running")
    # A second start while the thread runs, or after it ended on FAILURE.
    assert found[3][0] in ("start_tree_thread", "error")


@pytest.mark.every_start_method
def test_the_child_ticks_by_itself_once_started(cyclic, cyclic_module):
    tree_id = cyclic.create_tree_from_text(COUNTER_XML)
    assert cyclic.get_tree_status(tree_id) == {"is_running": False}
    cyclic.set_blackboard_data(tree_id, "count", 0)
    assert cyclic.start_tree_thread(tree_id) is None
    assert wait_until(lambda: cyclic.get_blackboard_data(tree_id, "count") >= 5)
    assert cyclic.get_tree_status(tree_id) == {"is_running": True}
    assert cyclic.get_tree(tree_id) == {"is_running": True, "is_paused": False, "current_node": None,
                                        "node_status": None, "tree_status": None}
    with pytest.raises(RuntimeError, match="^处理命令 start_tree_thread 时发生错误: 树线程已经在运行$"):
        cyclic.start_tree_thread(tree_id)
    before = cyclic.get_blackboard_data(tree_id, "count")
    assert wait_until(lambda: cyclic.get_blackboard_data(tree_id, "count") > before)
    if WITH_IS_RUNNING[cyclic_module.__name__]:
        assert cyclic.is_running(tree_id) is True


def test_ticking_ends_on_failure(cyclic, cyclic_module):
    tree_id = cyclic.create_tree_from_text(UNTIL_THREE_XML)
    cyclic.set_blackboard_data(tree_id, "count", 0)
    cyclic.start_tree_thread(tree_id)
    assert wait_until(lambda: cyclic.get_tree_status(tree_id) == {"is_running": False})
    assert cyclic.get_blackboard_data(tree_id, "count") == 3
    if WITH_IS_RUNNING[cyclic_module.__name__]:
        assert cyclic.is_running(tree_id) is False


def test_is_running_exists_in_quessant_only(cyclic, cyclic_module):
    if WITH_IS_RUNNING[cyclic_module.__name__]:
        tree_id = cyclic.create_tree_from_text(COUNTER_XML)
        assert cyclic.is_running(tree_id) is False
        assert cyclic.is_running("absent") is False
    else:
        assert not hasattr(cyclic, "is_running")
        tree_id = cyclic.create_tree_from_text(COUNTER_XML)
        with pytest.raises(RuntimeError, match="^未知命令类型: is_running$"):
            cyclic._send_command(tree_id, "is_running")


def test_unknown_ids(cyclic, log_lines):
    with pytest.raises(ValueError, match="^Tree absent not found$"):
        cyclic.get_tree("absent")
    assert log_lines.messages("ERROR") == []
    with pytest.raises(RuntimeError, match="^行为树未创建: absent$"):
        cyclic.start_tree_thread("absent")


def test_tick_commands_are_unknown_to_a_cyclic_child(cyclic):
    tree_id = cyclic.create_tree_from_text(COUNTER_XML)
    with pytest.raises(RuntimeError, match="^未知命令类型: tick_once$"):
        cyclic._send_command(tree_id, "tick_once")
    cyclic.set_blackboard_data(tree_id, "k", [1, 2])
    assert cyclic.get_all_blackboard_data(tree_id) == {"k": [1, 2]}
    assert cyclic.reset_tree(tree_id) is None


def test_stop_ends_a_ticking_child(cyclic):
    tree_id = cyclic.create_tree_from_text(COUNTER_XML)
    cyclic.start_tree_thread(tree_id)
    child = cyclic.tree_process[tree_id]
    cyclic.stop_tree(tree_id)
    assert child.exitcode == 0
    assert cyclic.get_tree_ids() == []
