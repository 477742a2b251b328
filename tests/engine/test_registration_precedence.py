"""Every engine, however an action is registered with it: an action registered
under a built-in node's name is the one the tree runs, in the worker thread or
child process that ticks the tree; a name that is part of the document's
structure, or anything else no factory takes, is refused when it is
registered."""
import asyncio
import gc
import importlib
import inspect
import os
import threading

import pytest

from engine_support import tree_xml
from norvane.core import NodeStatus
from norvane.engine.ostrin import SequentialEngine
from norvane.nodes.halvet import SimpleActionNode, register_node
from process_support import start_method
from waiting import wait_until

pytestmark = [
    pytest.mark.timeout(90),
    pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning"),
]

XML = tree_xml("<AlwaysSuccess/>")


def mark_ran(node):
    """Records where it ran, and fails where the built-in would succeed.
    At module level: a spawned child finds it by name."""
    node.setOutput("ran", (os.getpid(), threading.get_ident()))
    return NodeStatus.FAILURE


class MarkRan(SimpleActionNode):
    tick = staticmethod(mark_ran)


def here():
    return os.getpid(), threading.get_ident()


# Each driver builds XML on the engine, lets it tick once and returns the
# status of that tick (None where the engine ticks by itself) and where the
# action ran.

def tick_here(engine):
    engine.create_tree_from_text(XML)
    return engine.tick_once(), engine.get_blackboard_data("ran")


def tick_awaited(engine):
    async def run():
        await engine.create_tree_from_text(XML)
        return await engine.tick_once(), await engine.get_blackboard_data("ran")

    return asyncio.run(asyncio.wait_for(run(), 20))


def tick_on_its_thread(engine):
    engine.create_tree_from_text(XML)
    engine.start_tree_thread()
    try:
        assert wait_until(lambda: "ran" in engine.get_all_blackboard_data())
        return None, engine.get_blackboard_data("ran")
    finally:
        engine.stop_tree_thread()


def tick_in_worker(engine):
    tree_id = engine.create_tree_from_text(XML)
    try:
        return engine.tick_once(tree_id), engine.get_blackboard_data(tree_id, "ran")
    finally:
        engine.stop_all_trees()


def tick_in_cyclic_child(engine):
    tree_id = engine.create_tree_from_text(XML)
    try:
        engine.start_tree_thread(tree_id)
        assert wait_until(lambda: "ran" in engine.get_all_blackboard_data(tree_id))
        return None, engine.get_blackboard_data(tree_id, "ran")
    finally:
        engine.stop_all_trees()


# engine: (module, class, driver, where the action must run)
ENGINES = {
    "SequentialEngine": ("norvane.engine.ostrin", "SequentialEngine", tick_here, "this thread"),
    "AsyncSequentialEngine": ("norvane.engine.trigger.talvex", "AsyncSequentialEngine", tick_awaited, "this thread"),
    "CyclicEngine": ("norvane.engine.selvane", "CyclicEngine", tick_on_its_thread, "another thread"),
    "ThreadEngine": ("norvane.engine.corvash", "ThreadEngine", tick_in_worker, "another thread"),
    "ThreadEngine-pellin": ("norvane.engine.trigger.pellin", "ThreadEngine", tick_in_worker, "another thread"),
    "ParallelEngine": ("norvane.engine.morrava", "ParallelEngine", tick_in_worker, "a child process"),
    "ParallelCyclicEngine": ("norvane.engine.quessant", "ParallelCyclicEngine", tick_in_cyclic_child, "a child process"),
    "ParallelCyclicEngine-drovik": ("norvane.engine.cyclic.drovik", "ParallelCyclicEngine", tick_in_cyclic_child,
                                    "a child process"),
}


def finished(result):
    """register_action_class is a coroutine in the asynchronous engine."""
    if inspect.isawaitable(result):
        return asyncio.run(asyncio.wait_for(result, 20))
    return result


WAYS = {
    "register_action_behavior": lambda engine, name: engine.register_action_behavior(name, mark_ran, []),
    "register_action_class": lambda engine, name: finished(engine.register_action_class(MarkRan, name)),
}


def where(ran):
    if ran == here():
        return "this thread"
    return "another thread" if ran[0] == os.getpid() else "a child process"


@pytest.fixture(params=ENGINES.values(), ids=ENGINES.keys())
def engine_case(request):
    module, name, drive, runs_in = request.param
    # spawn: the child imports this module afresh, as a program's child does.
    with start_method("spawn"):
        yield getattr(importlib.import_module(module), name)(), drive, runs_in
    gc.collect()


@pytest.mark.parametrize("register", WAYS.values(), ids=WAYS.keys())
def test_an_action_registered_under_a_builtin_name_runs_where_the_tree_ticks(engine_case, register):
    engine, drive, runs_in = engine_case
    register(engine, "AlwaysSuccess")
    status, ran = drive(engine)
    ticks_by_itself = drive in (tick_on_its_thread, tick_in_cyclic_child)
    assert status == (None if ticks_by_itself else NodeStatus.FAILURE)
    assert where(ran) == runs_in


@pytest.mark.parametrize("name", ["root", "BehaviorTree", "SubTree"])
@pytest.mark.parametrize("register", WAYS.values(), ids=WAYS.keys())
def test_a_structural_name_is_refused_when_registered(engine_case, register, name):
    engine, _, _ = engine_case
    with pytest.raises(ValueError, match=f'"{name}" cannot name an action'):
        register(engine, name)
    assert getattr(engine, "action_registrations", []) == []


# tick, ports list, the error and what its text names: what no factory takes.
UNTAKEABLE = {
    "unknown-type-word": (mark_ran, [{"name": "loud", "type": "bool"}], ValueError, 'unknown type "bool"'),
    "unknown-direction": (mark_ran, [{"name": "out", "type": "any", "direction": "out"}], ValueError,
                          'unknown direction "out"'),
    "default-no-int": (mark_ran, [{"name": "n", "type": "int", "default": "x"}], ValueError,
                       'declared default "x" is not an integer'),
    "tick-not-callable": (None, [], TypeError, "must be callable"),
}


@pytest.mark.parametrize("tick, ports, error, named", UNTAKEABLE.values(), ids=UNTAKEABLE.keys())
def test_a_registration_no_factory_takes_is_refused_when_registered(engine_case, tick, ports, error, named):
    engine, _, _ = engine_case
    with pytest.raises(error, match=named):
        engine.register_action_behavior("Probe", tick, ports)
    assert getattr(engine, "action_registrations", []) == []


def test_register_node_takes_a_builtin_name_over_and_refuses_a_structural_one():
    engine = SequentialEngine()
    register_node(engine.factory, MarkRan, "AlwaysSuccess")
    assert tick_here(engine) == (NodeStatus.FAILURE, here())
    with pytest.raises(ValueError, match='"SubTree" cannot name an action'):
        register_node(engine.factory, MarkRan, "SubTree")
