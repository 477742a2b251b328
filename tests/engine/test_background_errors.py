"""An error that a background tick or a worker catches and logs keeps its
exception on the record: its type and its traceback down to the tick
function that raised it, not only its text."""
import asyncio
import traceback

import pytest
from loguru import logger

from cyclic_support import record_pauses, threads_running
from engine_support import tree_xml
from waiting import wait_until
from norvane.engine import lunnis
from norvane.engine.corvash import ThreadEngine
from norvane.engine.lunnis import CyclicEngineScheduler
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
