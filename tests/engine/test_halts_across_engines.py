"""A timer tree and a halting Python action under every kind of engine: the
caller's thread, a worker thread, a child process (fork), an asyncio loop.
Halts write a line to a file, which a child process can do too."""
import asyncio
import contextlib
import os
import time

import pytest

from engine_support import tree_xml
from process_support import start_method
from waiting import wait_until
from norvane.core import NodeStatus

R, S, F = NodeStatus.RUNNING, NodeStatus.SUCCESS, NodeStatus.FAILURE
HALT_PORTS = [{"name": "file", "type": "string", "direction": "input"}]
DEADLINE = 10.0


def runs_until_halted(node):
    """RUNNING for ever; its halt appends a line to the file its port names."""
    return NodeStatus.RUNNING


def _write_halt(node):
    with open(node.getInputString("file"), "a") as out:
        out.write(f"{node.name()} {os.getpid()}\n")


runs_until_halted.halt = _write_halt


def halt_lines(path):
    return path.read_text().splitlines() if path.exists() else []


class Sequential:
    def __init__(self):
        from norvane.engine.ostrin import SequentialEngine
        self.engine = SequentialEngine()

    def create(self, xml):
        self.engine.create_tree_from_text(xml)

    def tick(self):
        return self.engine.tick_once()

    def reset(self):
        self.engine.reset_tree()

    def close(self):
        pass


class ByTreeId:
    """ThreadEngine and ParallelEngine: every call names the tree."""

    def __init__(self, engine):
        self.engine = engine
        self.tree_id = None

    def create(self, xml):
        self.tree_id = self.engine.create_tree_from_text(xml)

    def tick(self):
        return self.engine.tick_once(self.tree_id)

    def reset(self):
        self.engine.reset_tree(self.tree_id)

    def stop(self):
        self.engine.stop_tree(self.tree_id)

    def close(self):
        self.engine.stop_all_trees()


class Async:
    def __init__(self):
        from norvane.engine.trigger.talvex import AsyncSequentialEngine
        self.loop = asyncio.new_event_loop()
        self.engine = AsyncSequentialEngine()

    def create(self, xml):
        self.loop.run_until_complete(self.engine.create_tree_from_text(xml))

    def tick(self):
        return self.loop.run_until_complete(self.engine.tick_once())

    def reset(self):
        self.loop.run_until_complete(self.engine.reset_tree())

    def close(self):
        self.loop.close()


def thread_engine():
    from norvane.engine.corvash import ThreadEngine
    return ByTreeId(ThreadEngine())


def process_engine():
    from norvane.engine.morrava import ParallelEngine
    return ByTreeId(ParallelEngine())


ENGINES = {"sequential": Sequential, "thread": thread_engine, "process-fork": process_engine, "async": Async}


# The engines that stop a tree for good.
STOPPING = {"thread": thread_engine, "process-fork": process_engine}


@contextlib.contextmanager
def made_engine(make):
    with start_method("fork"), contextlib.closing(make()) as made:
        made.engine.register_action_behavior("Runs", runs_until_halted, HALT_PORTS)
        yield made


@pytest.fixture(params=ENGINES.values(), ids=ENGINES.keys())
def engine(request):
    with made_engine(request.param) as made:
        yield made


@pytest.fixture(params=STOPPING.values(), ids=STOPPING.keys())
def stopping_engine(request):
    with made_engine(request.param) as made:
        yield made


def tick_until_done(engine):
    start = time.monotonic()
    while time.monotonic() - start < DEADLINE:
        status = engine.tick()
        if status is not R:
            return status, time.monotonic() - start
        time.sleep(0.002)
    raise AssertionError("still RUNNING at the deadline")


@pytest.mark.timeout(60)
def test_a_timer_tree(engine):
    engine.create(tree_xml('<Sleep msec="30"/>', '<Delay delay_msec="20"><AlwaysSuccess/></Delay>'))
    status, seconds = tick_until_done(engine)
    assert status is S and seconds >= 0.050


@pytest.mark.timeout(60)
def test_a_timeout_halts_a_python_action_where_it_runs(engine, tmp_path):
    halts = tmp_path / "halts"
    engine.create(tree_xml(f'<Timeout msec="30"><Runs name="arm" file="{halts}"/></Timeout>'))
    status, seconds = tick_until_done(engine)
    assert status is F and seconds >= 0.030
    assert [line.split()[0] for line in halt_lines(halts)] == ["arm"]
    # reset_tree halts it too, once.
    assert engine.tick() is R
    engine.reset()
    engine.reset()
    assert len(halt_lines(halts)) == 2


@pytest.mark.timeout(60)
def test_a_tree_stopped_for_good_is_halted_in_its_own_thread_or_child(stopping_engine, tmp_path):
    engine = stopping_engine
    halts = tmp_path / "halts"
    engine.create(tree_xml(f'<Runs name="arm" file="{halts}"/>'))
    assert engine.tick() is R
    engine.stop()
    assert wait_until(lambda: len(halt_lines(halts)) == 1)
    name, pid = halt_lines(halts)[0].split()
    assert name == "arm"
    in_this_process = type(engine.engine).__name__ == "ThreadEngine"
    assert (int(pid) == os.getpid()) == in_this_process


def test_a_collected_thread_engine_halts_nothing(tmp_path):
    from norvane.engine.corvash import ThreadEngine
    halts = tmp_path / "halts"
    engine = ThreadEngine()
    engine.register_action_behavior("Runs", runs_until_halted, HALT_PORTS)
    tree_id = engine.create_tree_from_text(tree_xml(f'<Runs file="{halts}"/>'))
    assert engine.tick_once(tree_id) is R
    engine.__del__()  # what collection runs: every worker ended
    assert engine.get_tree_ids() == []
    assert halt_lines(halts) == []


@pytest.mark.timeout(60)
def test_a_cyclic_child_stops_ticking_then_halts(tmp_path):
    from norvane.engine.quessant import ParallelCyclicEngine
    halts = tmp_path / "halts"
    with start_method("fork"):
        engine = ParallelCyclicEngine()
        engine.register_action_behavior("Runs", runs_until_halted, HALT_PORTS)
        try:
            tree_id = engine.create_tree_from_text(tree_xml(f'<Runs name="arm" file="{halts}"/>'))
            engine.start_tree_thread(tree_id)
            assert wait_until(lambda: engine.get_tree_status(tree_id)["is_running"])
            engine.stop_tree(tree_id)
        finally:
            engine.stop_all_trees()
    assert wait_until(lambda: len(halt_lines(halts)) == 1)
    name, pid = halt_lines(halts)[0].split()
    assert name == "arm" and int(pid) != os.getpid()


def refuses_to_stop(node):
    return NodeStatus.RUNNING


def _refuse(node):
    raise ValueError("arm stuck")


refuses_to_stop.halt = _refuse


def test_a_halt_error_at_a_stop_is_logged_and_the_stop_goes_on():
    from loguru import logger
    from norvane.engine.corvash import ThreadEngine
    errors = []
    handler_id = logger.add(lambda message: errors.append(message.record["message"]), level="ERROR")
    engine = ThreadEngine()
    try:
        engine.register_action_behavior("Stuck", refuses_to_stop, [])
        tree_id = engine.create_tree_from_text(tree_xml("<Stuck/>"))
        assert engine.tick_once(tree_id) is R
        engine.stop_tree(tree_id)
    finally:
        engine.stop_all_trees()
        logger.remove(handler_id)
    assert engine.get_tree_ids() == []
    assert errors == [f"停止行为树 {tree_id} 时停止动作出错: arm stuck"]
