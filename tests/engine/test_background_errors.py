"""An error that a background tick or a worker catches and logs keeps its
exception on the record: its type and its traceback down to the tick
function that raised it, not only its text. A loop that ticks in the
background logs every failed tick, but attaches the exception only to the
first error of a run and to one that differs from the error before it."""
import asyncio
import json
import traceback

import pytest
from loguru import logger

from cyclic_support import record_pauses, threads_running
from engine_support import tree_xml
from process_support import start_method, stopped_at_end
from waiting import wait_until
from norvane.core import NodeStatus
from norvane.engine import lunnis
from norvane.engine.corvash import ThreadEngine
from norvane.engine.lunnis import CyclicEngineScheduler
from norvane.engine.quessant import ParallelCyclicEngine
from norvane.engine.selvane import CyclicEngine
from norvane.engine.trigger.talvex import AsyncSequentialEngine

pytestmark = pytest.mark.timeout(60)

TREE = tree_xml("<Failing/>")


def failing_tick(node):
    return 1 // 0


@pytest.fixture
def errors():
    """The error records written while a test runs."""
    records = []
    handler_id = logger.add(lambda m: records.append(m.record), level="ERROR")
    yield records
    logger.remove(handler_id)


def cyclic_engine_tick(errors, monkeypatch):
    engine = CyclicEngine()
    engine.register_action_behavior("Failing", failing_tick, [])
    engine.create_tree_from_text(TREE)
    engine.start_tree_thread()
    try:
        assert wait_until(lambda: errors)
        # As before: the thread goes on ticking after a failed tick.
        assert engine.is_running
    finally:
        engine.stop_tree_thread()
    assert wait_until(lambda: not threads_running("_tree_thread_func"))


def async_engine_task(errors, monkeypatch):
    async def run():
        engine = AsyncSequentialEngine()
        engine.register_action_behavior("Failing", failing_tick, [])
        await engine.create_tree_from_text(TREE)
        await engine.start_tree_task()
        try:
            while not errors:
                await asyncio.sleep(0.005)
            assert (await engine.get_tree_status())["task_active"]
        finally:
            await engine.stop_tree_task()

    asyncio.run(asyncio.wait_for(run(), 30))


def scheduler_task(errors, monkeypatch):
    record_pauses(monkeypatch, lunnis, scale=0)
    scheduler = CyclicEngineScheduler()
    scheduler.factory.registerSimpleAction("Failing", failing_tick, [])
    scheduler.add_task("A", [], TREE)
    assert wait_until(lambda: not threads_running("_run_task"))


def thread_engine_command(errors, monkeypatch):
    engine = ThreadEngine()
    engine.register_action_behavior("Failing", failing_tick, [])
    tree_id = engine.create_tree_from_text(TREE)
    try:
        with pytest.raises(RuntimeError):
            engine.tick_once(tree_id)
    finally:
        engine.stop_all_trees()


CASES = [
    (cyclic_engine_tick, "树线程执行tick操作失败: integer division or modulo by zero"),
    (async_engine_task, "树任务执行tick操作失败: integer division or modulo by zero"),
    (scheduler_task, "任务 A 的行为树执行失败: integer division or modulo by zero"),
    (thread_engine_command, "处理命令 tick_once 时发生错误: integer division or modulo by zero"),
]


@pytest.mark.parametrize("provoke, message", CASES, ids=[provoke.__name__ for provoke, _ in CASES])
def test_a_caught_tick_error_is_logged_with_its_exception(errors, monkeypatch, provoke, message):
    provoke(errors, monkeypatch)

    record = errors[0]
    assert record["message"] == message
    assert type(record["exception"].value) is ZeroDivisionError
    assert "failing_tick" in [frame.name for frame in traceback.extract_tb(record["exception"].traceback)]


def test_a_worker_that_cannot_build_its_tree_logs_why(errors):
    engine = ThreadEngine()
    tree_id = engine.create_tree_from_text("<root")
    try:
        with pytest.raises(RuntimeError):
            engine.tick_once(tree_id)
    finally:
        engine.stop_all_trees()

    (record,) = [r for r in errors if r["message"].startswith("行为树线程 tree_0 发生错误: ")]
    assert record["exception"] is not None
    assert str(record["exception"].value) in record["message"]


# What a tick does, tick after tick: raise the exception or return the
# status. A run of the background loop, then, after a restart, another.
FIRST_RUN = [ValueError("a"), ValueError("a"), NodeStatus.SUCCESS, ValueError("a"), ValueError("b"),
             RuntimeError("b"), RuntimeError("b")]
SECOND_RUN = [RuntimeError("b")]
# Whether each error record of those ticks carries its exception: the first
# of a run does, and one that differs from the error before it in type or
# text; a repeat does not, even after a tick that went well.
CARRIES_EXCEPTION = [True, False, False, True, True, False] + [True]

# The steps the Scripted action takes, in the process that ticks it (a
# forked child ticks its own copy); once they are used up, it succeeds.
steps = []


def scripted_tick(node):
    step = steps.pop(0) if steps else NodeStatus.SUCCESS
    if isinstance(step, Exception):
        raise step
    return step


SCRIPTED_TREE = tree_xml("<Scripted/>")


def tick_errors(path, prefix):
    """The tick error records a serialising sink wrote to `path`, as whether
    each carries its exception."""
    records = [json.loads(line)["record"] for line in path.read_text(encoding="utf-8").splitlines()]
    return [r["exception"] is not None for r in records if r["message"].startswith(prefix)]


def cyclic_engine_runs(errors_so_far):
    engine = CyclicEngine()
    engine.register_action_behavior("Scripted", scripted_tick, [])
    engine.create_tree_from_text(SCRIPTED_TREE)
    # A FAILURE ends the tick thread, which a start then begins anew.
    steps[:] = FIRST_RUN + [NodeStatus.FAILURE] + SECOND_RUN
    try:
        engine.start_tree_thread()
        assert wait_until(lambda: not engine.is_running)
        engine.start_tree_thread()
        assert wait_until(lambda: len(errors_so_far()) == len(CARRIES_EXCEPTION))
    finally:
        engine.stop_tree_thread()


def parallel_cyclic_child_runs(errors_so_far):
    # Forked, the child writes to the test's sink; its tick thread is the
    # same loop as CyclicEngine's, in the child.
    steps[:] = FIRST_RUN + [NodeStatus.FAILURE] + SECOND_RUN
    with start_method("fork"), stopped_at_end(ParallelCyclicEngine()) as engine:
        engine.register_action_behavior("Scripted", scripted_tick, [])
        tree_id = engine.create_tree_from_text(SCRIPTED_TREE)
        engine.start_tree_thread(tree_id)
        assert wait_until(lambda: not engine.is_running(tree_id))
        engine.start_tree_thread(tree_id)
        assert wait_until(lambda: len(errors_so_far()) == len(CARRIES_EXCEPTION))


def async_engine_runs(errors_so_far):
    async def runs():
        engine = AsyncSequentialEngine()
        engine.register_action_behavior("Scripted", scripted_tick, [])
        await engine.create_tree_from_text(SCRIPTED_TREE)
        # The task goes on after a FAILURE; a stop ends the run.
        for run in (FIRST_RUN, SECOND_RUN):
            wanted = len(errors_so_far()) + sum(isinstance(step, Exception) for step in run)
            steps[:] = run
            await engine.start_tree_task()
            try:
                while len(errors_so_far()) < wanted:
                    await asyncio.sleep(0.01)
            finally:
                await engine.stop_tree_task()

    asyncio.run(asyncio.wait_for(runs(), 30))


RUNS = [
    (cyclic_engine_runs, "树线程执行tick操作失败: "),
    (parallel_cyclic_child_runs, "树线程执行tick操作失败: "),
    (async_engine_runs, "树任务执行tick操作失败: "),
]


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
@pytest.mark.parametrize("runs, prefix", RUNS, ids=[runs.__name__ for runs, _ in RUNS])
def test_a_repeated_tick_error_is_logged_without_its_exception(tmp_path, runs, prefix):
    path = tmp_path / "records.jsonl"
    handler_id = logger.add(path, serialize=True, level="ERROR")
    try:
        runs(lambda: tick_errors(path, prefix))
    finally:
        logger.remove(handler_id)
        steps.clear()

    assert tick_errors(path, prefix) == CARRIES_EXCEPTION
