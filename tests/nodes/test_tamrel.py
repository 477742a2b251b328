"""The general-purpose action nodes against a fake node handle."""
import time

import pytest

from norvane.core import NodeStatus
from norvane.nodes.tamrel import (
    ConditionNode,
    CounterNode,
    GetBlackboardNode,
    LogNode,
    SetBlackboardNode,
    SleepNode,
    TimerNode,
)
from stdnode_support import FakeNodeHandle

S, F, R = NodeStatus.SUCCESS, NodeStatus.FAILURE, NodeStatus.RUNNING


@pytest.fixture
def sleeps(monkeypatch):
    """Record the sleeps instead of sleeping, but keep the host's checks."""
    done = []
    real_sleep = time.sleep

    def fake_sleep(seconds):
        if seconds < 0:
            real_sleep(seconds)  # the host's own refusal
        done.append(seconds)

    monkeypatch.setattr(time, "sleep", fake_sleep)
    return done


# --- sleep ----------------------------------------------------------------------------

@pytest.mark.parametrize("milliseconds, seconds", [(250, 0.25), (0, 0.0), (1, 0.001)])
def test_sleep(milliseconds, seconds, sleeps, log_lines):
    assert SleepNode.tick(FakeNodeHandle(milliseconds=milliseconds)) is S
    assert sleeps == [seconds]
    assert log_lines == [("DEBUG", f"休眠节点执行，休眠时间: {milliseconds}毫秒")]


def test_sleep_really_sleeps():
    started = time.monotonic()
    assert SleepNode().tick(FakeNodeHandle(milliseconds=30)) is S
    assert time.monotonic() - started >= 0.03


def test_sleep_with_a_negative_duration_raises(sleeps):
    with pytest.raises(ValueError):
        SleepNode.tick(FakeNodeHandle(milliseconds=-5))
    assert sleeps == []


# --- log ------------------------------------------------------------------------------------

@pytest.mark.parametrize("ports, expected", [
    ({"message": "m", "level": "debug"}, ("DEBUG", "m")),
    ({"message": "m", "level": "INFO"}, ("INFO", "m")),
    ({"message": "m", "level": "WARNING"}, ("WARNING", "m")),
    ({"message": "m", "level": "Error"}, ("ERROR", "m")),
    ({"message": "m", "level": "critical"}, ("INFO", "m")),
    ({"message": "m", "level": " debug"}, ("INFO", "m")),
    ({"message": "m", "level": ""}, ("INFO", "m")),
    ({"message": "{not a format}"}, ("INFO", "{not a format}")),
    ({}, ("INFO", "默认日志消息")),
])
def test_log_levels(ports, expected, log_lines):
    assert LogNode().tick(FakeNodeHandle(**ports)) is S
    assert log_lines == [expected]


def test_log_level_that_is_not_text_raises(log_lines):
    with pytest.raises(AttributeError):
        LogNode().tick(FakeNodeHandle(level=3))
    assert log_lines == []


# --- blackboard --------------------------------------------------------------------------

@pytest.mark.parametrize("ports, outputs, logged", [
    ({"key": "k", "value": "v"}, {"blackboard_key": "k", "blackboard_value": "v"}, ("DEBUG", "设置黑板数据: k = v")),
    ({"key": "k"}, {"blackboard_key": "k", "blackboard_value": ""}, ("DEBUG", "设置黑板数据: k = ")),
])
def test_set_blackboard_writes_its_outputs(ports, outputs, logged, log_lines):
    handle = FakeNodeHandle(**ports)
    assert SetBlackboardNode().tick(handle) is S
    assert handle.outputs == outputs
    assert log_lines == [logged]


@pytest.mark.parametrize("node_class, ports, warning", [
    (SetBlackboardNode, {"key": "", "value": "v"}, "设置黑板数据失败: 键名为空"),
    (SetBlackboardNode, {"value": "v"}, "设置黑板数据失败: 键名为空"),
    (SetBlackboardNode, {"key": None}, "设置黑板数据失败: 键名为空"),
    (GetBlackboardNode, {"key": ""}, "获取黑板数据失败: 键名为空"),
    (GetBlackboardNode, {}, "获取黑板数据失败: 键名为空"),
])
def test_blackboard_nodes_fail_on_an_empty_key(node_class, ports, warning, log_lines):
    handle = FakeNodeHandle(blackboard={"": 1}, **ports)
    assert node_class().tick(handle) is F
    assert handle.outputs == {}
    assert log_lines == [("WARNING", warning)]


def test_get_blackboard_hands_on_the_stored_object(log_lines):
    stored = [1, 2]
    handle = FakeNodeHandle(blackboard={"answer": 42, "list": stored}, key="answer")
    assert GetBlackboardNode().tick(handle) is S
    assert handle.outputs == {"value": 42}
    assert type(handle.outputs["value"]) is int
    handle.inputs["key"] = "list"
    assert GetBlackboardNode().tick(handle) is S
    assert handle.outputs["value"] is stored
    assert log_lines == [("DEBUG", "获取黑板数据: answer = 42"), ("DEBUG", "获取黑板数据: list = [1, 2]")]


@pytest.mark.parametrize("node_class, handle, logged", [
    (SetBlackboardNode, FakeNodeHandle(key="k", value="v" * 100_000), "设置黑板数据: k = " + "v" * 64 + "... (100000 bytes)"),
    (GetBlackboardNode, FakeNodeHandle(blackboard={"k": ["值" * 50_000]}, key="k"),
     "获取黑板数据: k = ['" + "值" * 20 + "... (150004 bytes)"),
], ids=["set", "get"])
def test_blackboard_nodes_log_an_excerpt_of_a_large_value(node_class, handle, logged, log_lines):
    assert node_class().tick(handle) is S
    assert log_lines == [("DEBUG", logged)]


class FailingOutputHandle(FakeNodeHandle):
    def setOutput(self, name, value):
        raise RuntimeError("端口不可写")


@pytest.mark.parametrize("handle, error_text", [
    (FakeNodeHandle(key="missing"), "获取黑板数据失败: missing, 错误: 'missing'"),
    (FailingOutputHandle(blackboard={"k": 1}, key="k"), "获取黑板数据失败: k, 错误: 端口不可写"),
])
def test_get_blackboard_turns_errors_into_failure(handle, error_text, log_lines):
    assert GetBlackboardNode().tick(handle) is F
    assert log_lines == [("ERROR", error_text)]


# --- condition ---------------------------------------------------------------------------

@pytest.mark.parametrize("ports, result, logged", [
    ({"condition": True}, S, "条件节点: 条件为真"),
    ({"condition": False}, F, "条件节点: 条件为假"),
    ({}, F, "条件节点: 条件为假"),
])
def test_condition(ports, result, logged, log_lines):
    assert ConditionNode().tick(FakeNodeHandle(**ports)) is result
    assert log_lines == [("DEBUG", logged)]


# --- counter -----------------------------------------------------------------------------

@pytest.mark.parametrize("ports, results, counts", [
    pytest.param({}, [R, R, R, R, S, R], [1, 2, 3, 4, 0, 1], id="defaults"),
    pytest.param({"max_count": 2}, [R, S, R, S], [1, 0, 1, 0], id="two"),
    pytest.param({"max_count": 1}, [S, S], [0, 0], id="one"),
    pytest.param({"max_count": 0}, [S, S], [0, 0], id="zero"),
    pytest.param({"max_count": -3}, [S], [0], id="negative"),
    pytest.param({"reset": True}, [S, S], [0, 0], id="reset"),
])
def test_counter_cycles(ports, results, counts):
    node = CounterNode()
    handle = FakeNodeHandle(**ports)
    seen = [(node.tick(handle), node._count) for _ in results]
    assert seen == list(zip(results, counts))


def test_counter_log_lines(log_lines):
    node = CounterNode()
    node.tick(FakeNodeHandle(max_count=0))
    node.tick(FakeNodeHandle(max_count=3))
    node.tick(FakeNodeHandle(reset=True))
    assert log_lines.messages() == [
        "计数器节点: 当前计数 = 1/0",
        "计数器节点: 当前计数 = 1/3",
        "计数器节点: 重置计数器",
    ]


def test_counter_reset_mid_cycle_restarts_it():
    node = CounterNode()
    handle = FakeNodeHandle(max_count=3)
    assert [node.tick(handle), node.tick(handle)] == [R, R]
    assert node.tick(FakeNodeHandle(reset=True)) is S
    assert [node.tick(handle), node.tick(handle), node.tick(handle)] == [R, R, S]


def test_counters_count_independently():
    first, second = CounterNode(), CounterNode()
    handle = FakeNodeHandle(max_count=2)
    assert [first.tick(handle), first.tick(handle), second.tick(handle)] == [R, S, R]


def test_counter_keeps_the_increment_when_the_comparison_fails():
    node = CounterNode()
    with pytest.raises(TypeError):
        node.tick(FakeNodeHandle(max_count="5"))
    assert node._count == 1


# --- timer -------------------------------------------------------------------------------

def test_timer_period(clock, log_lines):
    node = TimerNode()
    handle = FakeNodeHandle(milliseconds=1000)
    assert node.tick(handle) is R
    clock.advance(0.25)
    assert node.tick(handle) is R
    clock.advance(0.75)
    assert node.tick(handle) is S  # exactly the duration
    assert node._is_running is False
    clock.advance(0.2)
    assert node.tick(handle) is R  # a new period
    assert node._start_time == clock.now
    assert log_lines.messages() == [
        "定时器节点: 开始计时，目标时间 = 1000毫秒",
        "定时器节点: 已计时 250/1000毫秒",
        "定时器节点: 时间到，已计时 1000毫秒",
        "定时器节点: 开始计时，目标时间 = 1000毫秒",
    ]
    assert clock.readings == 4


def test_timer_with_zero_duration_runs_one_tick(clock):
    node = TimerNode()
    handle = FakeNodeHandle(milliseconds=0)
    assert [node.tick(handle), node.tick(handle), node.tick(handle)] == [R, S, R]


def test_timer_default_duration(clock):
    node = TimerNode()
    handle = FakeNodeHandle()
    node.tick(handle)
    clock.advance(4.5)
    assert node.tick(handle) is R
    clock.advance(0.5)
    assert node.tick(handle) is S


def test_timer_held_in_reset_never_succeeds(clock):
    node = TimerNode()
    handle = FakeNodeHandle(milliseconds=10, reset=True)
    results = []
    for _ in range(3):
        results.append(node.tick(handle))
        clock.advance(1)
    assert results == [R, R, R]


def test_timer_reads_a_changed_duration_during_a_period(clock):
    node = TimerNode()
    node.tick(FakeNodeHandle(milliseconds=5000))
    clock.advance(1)
    assert node.tick(FakeNodeHandle(milliseconds=5000)) is R
    assert node.tick(FakeNodeHandle(milliseconds=500)) is S


def test_timers_time_independently(clock):
    first, second = TimerNode(), TimerNode()
    handle = FakeNodeHandle(milliseconds=125)
    first.tick(handle)
    clock.advance(0.125)
    second.tick(handle)
    assert (first.tick(handle), second.tick(handle)) == (S, R)
