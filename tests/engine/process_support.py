"""Tick functors, XML and fixtures for the process-engine tests.

Everything a child process must find lives here at module level: a spawned
child imports this module by name to unpickle the registrations."""
import contextlib
import gc
import importlib
import multiprocessing
import os
import signal
import threading
import time

import pytest

from engine_support import tree_xml
from norvane.core import NodeStatus

COUNT_PORTS = [{"name": "count", "type": "int", "direction": "input"},
               {"name": "next", "type": "int", "direction": "output"}]
OUT_PORTS = [{"name": "out", "type": "any", "direction": "output"}]



def counter_xml(action):
    """A tree of one `action` that counts through the blackboard entry `count`."""
    return tree_xml(f'<{action} count="{{count}}" next="{{count}}"/>')


COUNTER_XML = counter_xml("CountUp")
SUCCESS_XML = tree_xml("<AlwaysSuccess/>")

# The start methods the engines must work under: the host default is one of
# them, and forkserver becomes Linux's default after Python 3.13.
START_METHODS = ["fork", "spawn", "forkserver"]


def count_up(node):
    """Adds one to the blackboard entry `count` at every tick."""
    node.setOutput("next", node.getInputInt("count", 0) + 1)
    return NodeStatus.SUCCESS


def count_until_three(node):
    """Like count_up, and fails once the count has reached three, which
    ends a cyclic engine's tick thread."""
    count = node.getInputInt("count", 0) + 1
    node.setOutput("next", count)
    return NodeStatus.FAILURE if count >= 3 else NodeStatus.SUCCESS


def running_twice(node):
    """RUNNING, RUNNING, then SUCCESS, counting through `count`."""
    count = node.getInputInt("count", 0) + 1
    node.setOutput("next", count)
    return NodeStatus.SUCCESS if count % 3 == 0 else NodeStatus.RUNNING


def failing_tick(node):
    raise ValueError("tick failed")


def slow_tick(node):
    """Long enough that a test ends it, never long enough to stall a run."""
    time.sleep(60)
    return NodeStatus.SUCCESS


def pause_tick(node):
    time.sleep(0.5)
    return NodeStatus.SUCCESS


def stubborn_tick(node):
    """Ignores SIGTERM, so only SIGKILL ends the child; then creates the
    file named by its input `flag`, to tell the test it has come so far."""
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    open(node.getInputString("flag"), "w").close()
    time.sleep(60)
    return NodeStatus.SUCCESS


def store_lock(node):
    """Puts a value on the blackboard that cannot be pickled."""
    node.setOutput("out", threading.Lock())
    return NodeStatus.SUCCESS


def store_pid(node):
    node.setOutput("out", os.getpid())
    return NodeStatus.SUCCESS


REGISTRATIONS = [
    ("CountUp", count_up, COUNT_PORTS),
    ("CountUntilThree", count_until_three, COUNT_PORTS),
    ("RunningTwice", running_twice, COUNT_PORTS),
    ("Failing", failing_tick, []),
    ("Slow", slow_tick, []),
    ("Pause", pause_tick, []),
    ("Stubborn", stubborn_tick, [{"name": "flag", "type": "string", "direction": "input"}]),
    ("StoreLock", store_lock, OUT_PORTS),
    ("StorePid", store_pid, OUT_PORTS),
]


def register_all(engine):
    for registration in REGISTRATIONS:
        engine.register_action_behavior(*registration)
    return engine


@contextlib.contextmanager
def start_method(method):
    """The engines use the host default; tests set it for their own run."""
    previous = multiprocessing.get_start_method(allow_none=True)
    multiprocessing.set_start_method(method, force=True)
    try:
        yield method
    finally:
        multiprocessing.set_start_method(previous, force=True)


@contextlib.contextmanager
def stopped_at_end(engine):
    """Stops every tree of `engine`, then checks that no child is left."""
    try:
        yield engine
    finally:
        engine.stop_all_trees()
        assert tree_processes() == []


def tree_processes():
    """TreeProcess children of this process that are still running."""
    return [p for p in multiprocessing.active_children() if type(p).__name__ == "TreeProcess"]


@pytest.fixture(autouse=True)
def engines_collected():
    """A process engine's finaliser writes a log line; collecting the test's
    engines when it ends keeps that line out of later tests' logs."""
    yield
    gc.collect()


@pytest.fixture(params=START_METHODS)
def method(request):
    with start_method(request.param):
        yield request.param


@pytest.fixture
def parallel(method):
    """A ParallelEngine knowing every action of this module."""
    from norvane.engine.morrava import ParallelEngine
    with stopped_at_end(register_all(ParallelEngine())) as engine:
        yield engine


@pytest.fixture(params=["norvane.engine.morrava", "norvane.engine.quessant"])
def any_engine(request, method):
    """A process engine of either kind, knowing every action of this module."""
    module = importlib.import_module(request.param)
    engine_class = getattr(module, "ParallelEngine", None) or module.ParallelCyclicEngine
    with stopped_at_end(register_all(engine_class())) as engine:
        yield engine


def registry_of(engine):
    """The engine's tree id -> TreeProcess dictionary, whichever its kind."""
    return engine.trees if hasattr(engine, "trees") else engine.tree_process


@pytest.fixture(params=["norvane.engine.quessant", "norvane.engine.cyclic.drovik"])
def cyclic_module(request):
    return pytest.importorskip(request.param)


@pytest.fixture
def cyclic(method, cyclic_module):
    """A ParallelCyclicEngine of either build, knowing every action of this module."""
    with stopped_at_end(register_all(cyclic_module.ParallelCyclicEngine())) as engine:
        yield engine


def wait_until(predicate, timeout=20.0, period=0.02):
    """Polls `predicate` until it is true; False when `timeout` passed first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(period)
    return predicate()


def in_background(call, *args):
    """Runs call(*args) in a daemon thread; the returned list receives its
    result or the exception it raised."""
    outcome = []

    def run():
        try:
            outcome.append(call(*args))
        except BaseException as error:
            outcome.append(error)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, outcome
