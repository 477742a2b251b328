"""Status observers of trees the thread and process engines keep out of the
caller's reach: an action adds them from its first tick, and they run where
the tree ticks, in the worker thread or in the child process."""
import os
import threading

import pytest

from engine_support import tree_xml
from norvane.core import NodeStatus
from norvane.engine.corvash import ThreadEngine
from norvane.engine.morrava import ParallelEngine
from process_support import start_method, stopped_at_end

pytestmark = [
    pytest.mark.timeout(60),
    pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning"),
]

WATCHED_XML = tree_xml('<Watch name="watch"/>', '<AlwaysSuccess name="done"/>')

# The first tick's changes from the moment the observer is added, as the
# Watch action's tick returns.
FIRST_TICK = [
    ("watch", "IDLE", "SUCCESS"),
    ("done", "IDLE", "SUCCESS"),
    ("watch", "SUCCESS", "IDLE"),
    ("done", "SUCCESS", "IDLE"),
    ("root_sequence", "IDLE", "SUCCESS"),
]


def watch(node):
    """At its first tick, has the tree's status changes kept in the root
    blackboard entry `changes`, each with where its observer ran."""
    tree = node.tree()
    if "changes" not in tree.GetAllRootBlackboardData():
        changes = []
        tree.SetRootBlackboardData("changes", changes)

        def keep(timestamp, changed, previous, status):
            changes.append((changed.name(), previous.name, status.name, os.getpid(), threading.get_ident()))

        tree.addStatusObserver(keep)
    return NodeStatus.SUCCESS


def test_thread_engine_observers_run_in_the_worker_thread():
    engine = ThreadEngine()
    engine.register_action_behavior("Watch", watch, [])
    tree_id = engine.create_tree_from_text(WATCHED_XML)
    try:
        assert engine.tick_once(tree_id) == NodeStatus.SUCCESS
        # A copy: the stop resets the tree, and its observer sees that too.
        changes = list(engine.get_blackboard_data(tree_id, "changes"))
    finally:
        engine.stop_all_trees()
    assert [change[:3] for change in changes] == FIRST_TICK
    assert {change[3:] for change in changes} == {(os.getpid(), engine_thread_ident(changes))}
    assert engine_thread_ident(changes) != threading.get_ident()


def engine_thread_ident(changes):
    return changes[0][4]


def test_process_engine_observers_run_in_the_child():
    with start_method("fork"), stopped_at_end(ParallelEngine()) as engine:
        engine.register_action_behavior("Watch", watch, [])
        tree_id = engine.create_tree_from_text(WATCHED_XML)
        assert engine.tick_once(tree_id) == NodeStatus.SUCCESS
        assert engine.tick_once(tree_id) == NodeStatus.SUCCESS
        changes = engine.get_blackboard_data(tree_id, "changes")
    # Both ticks; the root stays SUCCESS through the second.
    assert [change[:3] for change in changes] == FIRST_TICK + FIRST_TICK[:4]
    assert {change[3] for change in changes} != {os.getpid()} and len({change[3] for change in changes}) == 1
