"""A CyclicEngine built and ticking inside a child process, spawned or
forked, while an engine of the parent ticks at the moment of the fork."""
import time

import pytest

from child_process import result_from_child
from engine_support import tree_xml
from norvane.core import NodeStatus
from norvane.engine.selvane import CyclicEngine

ticks_in_this_process = []


def count_tick(node):
    ticks_in_this_process.append(None)
    return NodeStatus.SUCCESS


def run_engine(outbox):
    """Child process body; module level so that a spawned child finds it."""
    engine = CyclicEngine()
    engine.register_action_behavior("CountTick", count_tick, [])
    engine.create_tree_from_text(tree_xml("<CountTick/>"))
    engine.start_tree_thread()
    engine.set_blackboard_data("k", 7)
    deadline = time.monotonic() + 20
    while len(ticks_in_this_process) < 3 and time.monotonic() < deadline:
        time.sleep(0.01)
    report = [len(ticks_in_this_process) >= 3, engine.is_running, engine.get_blackboard_data("k")]
    engine.stop_tree_thread()
    report.append(engine.is_running)
    outbox.put(report)


@pytest.fixture
def parent_ticking():
    engine = CyclicEngine()
    engine.register_action_behavior("CountTick", count_tick, [])
    engine.create_tree_from_text(tree_xml("<CountTick/>"))
    engine.start_tree_thread()
    yield engine
    engine.stop_tree_thread()


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
@pytest.mark.timeout(90)
@pytest.mark.parametrize("method", ["spawn", "fork"])
def test_engine_runs_in_a_child_process(parent_ticking, method):
    assert result_from_child(method, run_engine, timeout=60) == [True, True, 7, False]
    assert parent_ticking.is_running
