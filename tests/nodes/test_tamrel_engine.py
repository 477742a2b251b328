"""The general-purpose action nodes in real trees built from XML by the engine."""
import pytest

from norvane.core import NodeStatus
from norvane.engine.ostrin import SequentialEngine
from norvane.nodes.tamrel import (
    ConditionNode,
    CounterNode,
    GetBlackboardNode,
    LogNode,
    SetBlackboardNode,
    SleepNode,
    TimerNode,
)

S, F, R = NodeStatus.SUCCESS, NodeStatus.FAILURE, NodeStatus.RUNNING
ALL_NODES = [SleepNode, LogNode, SetBlackboardNode, GetBlackboardNode, ConditionNode, CounterNode, TimerNode]


def document(*elements):
    return ('<root BTCPP_format="4"><BehaviorTree ID="MainTree"><Sequence>'
            + "".join(elements) + "</Sequence></BehaviorTree></root>")


@pytest.fixture
def engine():
    engine = SequentialEngine()
    for node_class in ALL_NODES:
        engine.register_action_class(node_class)
    return engine


def run(engine, *elements, ticks=1):
    engine.create_tree_from_text(document(*elements))
    return [engine.tick_once() for _ in range(ticks)]


def test_set_blackboard_publishes_through_remapped_outputs(engine):
    assert run(engine, '<SetBlackboardNode key="k" value="v" blackboard_key="{out_k}" blackboard_value="{out_v}"/>') == [S]
    assert (engine.get_blackboard_data("out_k"), engine.get_blackboard_data("out_v")) == ("k", "v")


def test_get_blackboard_reads_an_entry_written_earlier_in_the_tree(engine):
    assert run(
        engine,
        '<SetBlackboardNode key="greeting" value="你好" blackboard_key="{k}" blackboard_value="{greeting}"/>',
        '<GetBlackboardNode key="greeting" value="{copy}"/>',
    ) == [S]
    assert engine.get_blackboard_data("copy") == "你好"


def test_get_blackboard_hands_on_the_object_itself(engine):
    stored = {"answer": 42}
    engine.create_tree_from_text(document('<GetBlackboardNode key="payload" value="{copy}"/>'))
    engine.set_blackboard_data("payload", stored)
    assert engine.tick_once() == S
    assert engine.get_blackboard_data("copy") is stored


@pytest.mark.parametrize("element, warning", [
    ('<SetBlackboardNode key="" value="v" blackboard_key="{k}" blackboard_value="{v}"/>', "设置黑板数据失败: 键名为空"),
    ('<SetBlackboardNode value="v" blackboard_key="{k}" blackboard_value="{v}"/>', "设置黑板数据失败: 键名为空"),
    ('<GetBlackboardNode key="" value="{v}"/>', "获取黑板数据失败: 键名为空"),
])
def test_blackboard_nodes_fail_on_an_empty_key(engine, element, warning, log_lines):
    assert run(engine, element) == [F]
    assert ("WARNING", warning) in log_lines
    for key in ("k", "v"):
        with pytest.raises(Exception):
            engine.get_blackboard_data(key)


def test_get_blackboard_of_a_missing_entry_fails_with_an_error_log(engine, log_lines):
    assert run(engine, '<GetBlackboardNode key="nowhere" value="{v}"/>') == [F]
    errors = log_lines.messages("ERROR")
    assert len(errors) == 1 and errors[0].startswith("获取黑板数据失败: nowhere, 错误: ")


@pytest.mark.parametrize("attributes, result", [('condition="true"', S), ('condition="false"', F), ("", F)])
def test_condition(engine, attributes, result):
    assert run(engine, f"<ConditionNode {attributes}/>") == [result]


def test_condition_from_the_blackboard(engine):
    engine.create_tree_from_text(document('<ConditionNode condition="{flag}"/>'))
    engine.set_blackboard_data("flag", True)
    assert engine.tick_once() == S
    engine.set_blackboard_data("flag", False)
    assert engine.tick_once() == F


@pytest.mark.parametrize("attributes, expected", [
    ('message="出发" level="WARNING"', ("WARNING", "出发")),
    ('message="出发" level="debug"', ("DEBUG", "出发")),
    ('message="出发" level="critical"', ("INFO", "出发")),
    ("", ("INFO", "默认日志消息")),
])
def test_log(engine, attributes, expected, log_lines):
    assert run(engine, f"<LogNode {attributes}/>") == [S]
    assert expected in log_lines


def test_sleep(engine, log_lines):
    assert run(engine, '<SleepNode milliseconds="0"/>') == [S]
    assert ("DEBUG", "休眠节点执行，休眠时间: 0毫秒") in log_lines


def test_counter_cycles_across_ticks(engine):
    assert run(engine, "<CounterNode/>", ticks=6) == [R, R, R, R, S, R]


def test_counter_with_reset(engine):
    assert run(engine, '<CounterNode max_count="3" reset="true"/>', ticks=2) == [S, S]


def test_each_element_gets_its_own_node_instance(engine):
    instances = []

    class SpyCounter(CounterNode):
        def tick(self, node):
            instances.append(self)
            return super().tick(node)

    engine.register_action_class(SpyCounter)
    assert run(engine, '<SpyCounter max_count="2"/>', '<SpyCounter max_count="2"/>', ticks=3) == [R, R, S]
    first, second = instances[0], instances[-1]
    assert first is not second
    assert instances == [first, first, second, second]
    assert (first._count, second._count) == (0, 0)


def test_timer_runs_until_its_time_has_passed(engine, clock):
    engine.create_tree_from_text(document('<TimerNode milliseconds="500"/>'))
    assert engine.tick_once() == R
    clock.advance(0.25)
    assert engine.tick_once() == R
    clock.advance(0.25)
    assert engine.tick_once() == S
    assert engine.tick_once() == R


def test_timers_in_one_tree_time_independently(engine, clock):
    engine.create_tree_from_text(document('<TimerNode milliseconds="250"/>', '<TimerNode milliseconds="250"/>'))
    results = []
    for _ in range(4):
        results.append(engine.tick_once())
        clock.advance(0.25)
    # The second timer starts only when the first has finished; then the
    # tree starts over with a new period of the first.
    assert results == [R, R, S, R]


def test_a_bound_tick_registered_as_a_behaviour_runs_on_its_own_instance(engine):
    counter = CounterNode()
    engine.register_action_behavior("SharedCounter", counter.tick, CounterNode.ports)
    # Both elements count on the one instance the application handed over.
    assert run(engine, '<SharedCounter max_count="3"/>', '<SharedCounter max_count="3"/>', ticks=4) == [R, R, R, R]
    assert counter._count == 2

