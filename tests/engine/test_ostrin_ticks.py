"""Ticking, status, reset and the root blackboard."""
import pytest

from engine_support import Recorder, Script, tree_xml
from norvane.core import NodeStatus

S, F, R = NodeStatus.SUCCESS, NodeStatus.FAILURE, NodeStatus.RUNNING


@pytest.mark.parametrize("operation, statuses, count", [
    ("tick_until_success", [S], 0),
    ("tick_until_success", [R, R, S], 2),
    ("tick_until_success", [F, R, F, S], 3),
    ("tick_until_failure", [F], 0),
    ("tick_until_failure", [S, S, F], 2),
    ("tick_until_failure", [R, S, F], 2),
])
def test_tick_until_counts_the_ticks_before_the_awaited_status(engine, script, operation, statuses, count):
    script.statuses = list(statuses)
    assert getattr(engine, operation)() == count
    assert script.ticks == len(statuses)


@pytest.mark.parametrize("operation, member", [("tick_until_success", "SUCCESS"), ("tick_until_failure", "FAILURE")])
def test_tick_until_reads_the_awaited_status_at_every_tick(engine, script, monkeypatch, operation, member):
    from types import SimpleNamespace

    from norvane.engine import ostrin

    def tick_then_await_running():
        status = ticked()
        if script.ticks == 2:
            # From the second tick on, RUNNING is what the loop waits for.
            monkeypatch.setattr(ostrin, "NodeStatus", SimpleNamespace(**{member: R}))
        return status

    ticked = engine.tick_once
    engine.tick_once = tick_then_await_running
    script.statuses = [R, R, R, R, S if member == "SUCCESS" else F]
    assert getattr(engine, operation)() == 1
    assert script.ticks == 2


@pytest.mark.parametrize("n", [0, -3])
def test_tick_n_times_without_ticks(engine, script, n):
    assert engine.tick_n_times(n) == []
    assert script.ticks == 0


def test_tick_n_times_does_not_stop_early(engine, script):
    script.statuses = [F, S, R]
    assert engine.tick_n_times(3) == [F, S, R]
    assert engine.tick_n_times(2) == [S, S]


def test_tick_errors_pass_unchanged(engine, script):
    failure = ValueError("tick failed")

    def failing(node):
        raise failure

    engine.register_action_behavior("Failing", failing, [])
    engine.create_tree_from_text(tree_xml("<Failing/>"))
    for operation, args in [("tick_once", ()), ("tick_n_times", (2,)), ("tick_until_success", ())]:
        with pytest.raises(ValueError) as excinfo:
            getattr(engine, operation)(*args)
        assert excinfo.value is failure


def test_status_record(recording_engine, log_lines):
    tree = recording_engine.tree
    tree.results.update(isRunning=False, rootNode=Recorder(name="root_sequence"), nodeCount=2)
    status = recording_engine.get_tree_status()
    assert list(status.items()) == [("is_running", False), ("root_node", "root_sequence"), ("node_count", 2)]
    assert [name for name, _ in tree.calls] == ["isRunning", "rootNode", "nodeCount"]
    assert log_lines == []


def test_status_record_from_the_core(engine, script):
    status = engine.get_tree_status()
    assert list(status) == ["is_running", "root_node", "node_count"]
    assert status["root_node"] == "root_sequence"


def test_reset_is_logged_after_the_core_reset(recording_engine, log_lines):
    assert recording_engine.reset_tree() is None
    assert recording_engine.tree.calls == [("reset", ())]
    assert log_lines == [("INFO", "行为树已重置")]


def test_failed_reset_writes_no_line(recording_engine, log_lines):
    recording_engine.tree.results["reset"] = RuntimeError("no reset")
    with pytest.raises(RuntimeError):
        recording_engine.reset_tree()
    assert log_lines == []


def test_reset_starts_the_tree_over(engine):
    first, second = Script(), Script()
    second.statuses = [R, R, R]
    engine.register_action_behavior("First", first, [])
    engine.register_action_behavior("Second", second, [])
    engine.create_tree_from_text(tree_xml("<First/>", "<Second/>"))
    assert engine.tick_n_times(2) == [R, R]
    assert (first.ticks, second.ticks) == (1, 2)
    engine.reset_tree()
    assert engine.tick_once() == R
    assert (first.ticks, second.ticks) == (2, 3)


# --- root blackboard ------------------------------------------------------------

def test_blackboard_round_trip(engine, script, log_lines):
    value = {"speed": 3}
    assert engine.set_blackboard_data("agent", value) is None
    assert engine.get_blackboard_data("agent") == value
    assert engine.get_all_blackboard_data()["agent"] == value
    assert log_lines == [("INFO", "设置黑板数据: agent")]


def test_missing_key_from_the_core(engine, script, log_lines):
    with pytest.raises(KeyError) as excinfo:
        engine.get_blackboard_data("missing")
    message = excinfo.value.args[0]
    assert message == "获取黑板数据失败: missing, 错误: " + str(excinfo.value.__context__)
    assert log_lines == [("ERROR", message)]
    assert excinfo.value.__cause__ is None and isinstance(excinfo.value.__context__, KeyError)


@pytest.mark.parametrize("failure, text", [
    (KeyError("missing"), "'missing'"),
    (ValueError("broken"), "broken"),
])
def test_every_read_failure_becomes_a_key_error(recording_engine, log_lines, failure, text):
    recording_engine.tree.results["GetRootBlackboardData"] = failure
    with pytest.raises(KeyError) as excinfo:
        recording_engine.get_blackboard_data("missing")
    message = "获取黑板数据失败: missing, 错误: " + text
    assert excinfo.value.args == (message,)
    assert str(excinfo.value) == repr(message)
    assert excinfo.value.__context__ is failure and excinfo.value.__cause__ is None
    assert log_lines == [("ERROR", message)]


def test_read_interrupt_is_not_wrapped(recording_engine, log_lines):
    recording_engine.tree.results["GetRootBlackboardData"] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        recording_engine.get_blackboard_data("k")
    assert log_lines == []


def test_failing_store_reraises_the_same_object(recording_engine, log_lines):
    failure = ValueError("read only")
    recording_engine.tree.results["SetRootBlackboardData"] = failure
    with pytest.raises(ValueError) as excinfo:
        recording_engine.set_blackboard_data("k", object())
    assert excinfo.value is failure
    assert log_lines == [("ERROR", "设置黑板数据失败: k, 错误: read only")]


def test_store_passes_key_then_value_unchanged(recording_engine):
    value = object()
    recording_engine.set_blackboard_data("k", value)
    (name, (key, stored)), = recording_engine.tree.calls
    assert (name, key) == ("SetRootBlackboardData", "k") and stored is value


class Entries(dict):
    pass


@pytest.mark.parametrize("result, got", [([("k", 1)], "list"), (Entries(k=1), "Entries")])
def test_all_entries_must_be_a_dict(recording_engine, log_lines, result, got):
    recording_engine.tree.results["GetAllRootBlackboardData"] = result
    with pytest.raises(TypeError) as excinfo:
        recording_engine.get_all_blackboard_data()
    assert str(excinfo.value) == f"Expected dict, got {got}"
    assert log_lines == [("ERROR", f"获取所有黑板数据失败, 错误: Expected dict, got {got}")]


@pytest.mark.parametrize("result", [None, {"k": 1}])
def test_all_entries_pass_through(recording_engine, result):
    recording_engine.tree.results["GetAllRootBlackboardData"] = result
    assert recording_engine.get_all_blackboard_data() is result


def test_failing_listing_reraises_the_same_object(recording_engine, log_lines):
    failure = RuntimeError("gone")
    recording_engine.tree.results["GetAllRootBlackboardData"] = failure
    with pytest.raises(RuntimeError) as excinfo:
        recording_engine.get_all_blackboard_data()
    assert excinfo.value is failure
    assert log_lines == [("ERROR", "获取所有黑板数据失败, 错误: gone")]
