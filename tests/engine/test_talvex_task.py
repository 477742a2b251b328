"""AsyncSequentialEngine: the background tick task, from start to stop, and its failures."""
import asyncio

import pytest

from engine_support import tree_xml
from norvane.core import NodeStatus
from norvane.engine.trigger.talvex import AsyncSequentialEngine

pytestmark = pytest.mark.timeout(60)

S, F = NodeStatus.SUCCESS, NodeStatus.FAILURE
STARTED, LOOP_STARTED, LOOP_ENDED = "树任务已启动", "树任务开始运行", "树任务结束运行"
STOPPING, STOP_TIMED_OUT = "停止树任务", "停止树任务超时"
ALREADY_RUNNING = "树任务已经在运行"
CANCELLED_ELSEWHERE = "树任务已被取消，停止树任务时忽略该取消"


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 30))


async def until(predicate):
    while not predicate():
        await asyncio.sleep(0.001)


def waiters(lock):
    """How many tasks wait for `lock` (asyncio keeps them in a private deque)."""
    return len(lock._waiters or ())


class Boom(BaseException):
    """Not an Exception: the tick loop does not catch it."""


class Ticks:
    """A tick functor that notes the task of every tick and answers from `behaviour`,
    a status, or an exception to raise."""

    def __init__(self, behaviour=S):
        self.tasks = []
        self.behaviour = behaviour

    def __call__(self, node):
        self.tasks.append(asyncio.current_task())
        behaviour = self.behaviour(len(self.tasks)) if callable(self.behaviour) else self.behaviour
        if isinstance(behaviour, BaseException):
            raise behaviour
        return behaviour

    def count(self, task):
        return sum(1 for ticker in self.tasks if ticker is task)


async def engine_ticking(ticks, action_id="Ticks"):
    engine = AsyncSequentialEngine()
    engine.register_action_behavior(action_id, ticks, [])
    await engine.create_tree_from_text(tree_xml(f"<{action_id}/>"))
    return engine


async def ticking_task(ticks, count=0):
    """An engine whose tick task ticks `ticks`, once that task has made `count` ticks."""
    engine = await engine_ticking(ticks)
    await engine.start_tree_task()
    task = engine.task
    await until(lambda: ticks.count(task) >= count)
    return engine, task


def task_lines(log_lines):
    texts = {STARTED, LOOP_STARTED, LOOP_ENDED, STOPPING, STOP_TIMED_OUT, ALREADY_RUNNING, CANCELLED_ELSEWHERE}
    return [(level, text) for level, text in log_lines if text in texts]


@pytest.mark.parametrize("status", [S, F])
def test_start_then_stop(log_lines, status):
    ticks = Ticks(status)

    async def scenario():
        engine = await engine_ticking(ticks)
        assert await engine.start_tree_task() is None
        task = engine.task
        assert engine.running and not task.done()
        assert (await engine.get_tree_status())["task_active"] is True
        # Neither status ends the loop.
        await until(lambda: ticks.count(task) >= 3)
        assert await engine.stop_tree_task() is None
        assert task.done() and engine.task is None and engine.running is False
        assert (await engine.get_tree_status())["task_active"] is False
        assert set(ticks.tasks) == {task}

    run(scenario())
    assert task_lines(log_lines) == [("INFO", STARTED), ("INFO", LOOP_STARTED), ("INFO", STOPPING),
                                     ("INFO", LOOP_ENDED)]


def test_start_stop_start(log_lines):
    ticks = Ticks()

    async def scenario():
        engine, first = await ticking_task(ticks, 1)
        await engine.stop_tree_task()
        await engine.start_tree_task()
        second = engine.task
        assert second is not first and first.done()
        await until(lambda: ticks.count(second) >= 2)
        await engine.stop_tree_task()
        assert engine.task is None and second.done()

    run(scenario())
    assert task_lines(log_lines) == [("INFO", STARTED), ("INFO", LOOP_STARTED), ("INFO", STOPPING),
                                     ("INFO", LOOP_ENDED)] * 2


def test_start_without_a_tree():
    engine = AsyncSequentialEngine()
    with pytest.raises(RuntimeError, match="^行为树未创建，请先创建行为树$"):
        run(engine.start_tree_task())
    assert (engine.running, engine.task) == (False, None)


def test_double_start_leaves_the_first_task_ticking(log_lines):
    ticks = Ticks()

    async def scenario():
        engine, first = await ticking_task(ticks)
        with pytest.raises(RuntimeError, match=f"^{ALREADY_RUNNING}$"):
            await engine.start_tree_task()
        assert engine.task is first and not engine.tree_lock.locked()
        await until(lambda: ticks.count(first) >= 2)
        await engine.stop_tree_task()

    run(scenario())
    assert ("ERROR", ALREADY_RUNNING) in log_lines
    assert task_lines(log_lines).count(("INFO", LOOP_STARTED)) == 1


def test_stop_without_a_task_does_nothing(log_lines):
    engine = AsyncSequentialEngine()
    log_lines.clear()
    assert run(engine.stop_tree_task()) is None
    assert log_lines == []


def test_stop_right_after_start(log_lines):
    ticks = Ticks()

    async def scenario():
        engine, task = await ticking_task(ticks)
        await engine.stop_tree_task()
        assert task.done() and not task.cancelled() and engine.task is None

    run(scenario())
    assert ticks.tasks == []
    assert task_lines(log_lines) == [("INFO", STARTED), ("INFO", STOPPING), ("INFO", LOOP_STARTED),
                                     ("INFO", LOOP_ENDED)]


def test_stop_cancels_a_loop_that_cannot_end(log_lines):
    ticks = Ticks()

    async def scenario():
        engine, task = await ticking_task(ticks, 1)
        # The loop waits for tree_lock past its test of the flag, and cannot
        # take the lock again, so it never sees the flag cleared.
        async with engine.tree_lock:
            await until(lambda: waiters(engine.tree_lock) == 1)
            assert await engine.stop_tree_task() is None
            assert task.cancelled() and engine.task is None and engine.running is False

    run(scenario())
    assert task_lines(log_lines)[-2:] == [("INFO", STOPPING), ("WARNING", STOP_TIMED_OUT)]


def test_a_failing_tick_is_logged_and_ticking_goes_on(log_lines, monkeypatch):
    # Odd ticks fail, even ticks succeed.
    ticks = Ticks(lambda number: ValueError("节点失败") if number % 2 else S)
    pauses = []
    sleep = asyncio.sleep

    async def noting_sleep(delay, *args):
        pauses.append((asyncio.current_task(), delay))
        return await sleep(delay, *args)

    monkeypatch.setattr(asyncio, "sleep", noting_sleep)

    async def scenario():
        engine, task = await ticking_task(ticks, 5)
        assert engine.running and not task.done()
        await engine.stop_tree_task()
        return task

    task = run(scenario())
    loop_pauses = [delay for ticker, delay in pauses if ticker is task]
    assert loop_pauses[:4] == [0.1, 0.01, 0.1, 0.01]
    failures = log_lines.messages("ERROR")
    assert failures[:3] == ["树任务执行tick操作失败: 节点失败"] * 3
    assert len(failures) == loop_pauses.count(0.1)


def test_a_new_tree_is_ticked_from_the_next_iteration():
    old, new = Ticks(), Ticks()

    async def scenario():
        engine = await engine_ticking(old, "Old")
        engine.register_action_behavior("New", new, [])
        await engine.start_tree_task()
        task = engine.task
        await until(lambda: old.count(task) >= 2)
        await engine.create_tree_from_text(tree_xml("<New/>"))
        old_ticks = len(old.tasks)
        await until(lambda: new.count(task) >= 3)
        await engine.stop_tree_task()
        assert len(old.tasks) == old_ticks

    run(scenario())


def test_a_start_racing_a_stop_leaves_one_loop(log_lines):
    ticks = Ticks()

    async def scenario():
        engine, old = await ticking_task(ticks, 1)
        stopping = asyncio.create_task(engine.stop_tree_task())
        await asyncio.sleep(0)  # the stop has cleared the flag and waits for the old loop
        assert not engine.running and not stopping.done()
        await engine.start_tree_task()
        new = engine.task
        await stopping
        # The old loop ended on its own; the stop left the new task alone.
        assert old.done() and not old.cancelled()
        assert engine.task is new and engine.running and not new.done()
        ticks_before = len(ticks.tasks)
        await until(lambda: ticks.count(new) >= 3)
        assert set(ticks.tasks[ticks_before:]) == {new}
        await engine.stop_tree_task()
        assert engine.task is None and new.done()

    run(scenario())
    assert ("WARNING", STOP_TIMED_OUT) not in log_lines
    assert task_lines(log_lines).count(("INFO", LOOP_ENDED)) == 2


class PausesHeld:
    """Stands in for asyncio.sleep: holds the pauses of one task, once
    `task` names it, until `release` is set; `holding` is set once that
    task waits there. Every other sleep is asyncio's."""

    def __init__(self, monkeypatch):
        self.task, self.holding, self.release = None, asyncio.Event(), asyncio.Event()
        self.sleep = asyncio.sleep
        monkeypatch.setattr(asyncio, "sleep", self.pause)

    async def pause(self, delay, *args):
        if self.task is not None and asyncio.current_task() is self.task:
            self.holding.set()
            await self.release.wait()
            return args[0] if args else None
        return await self.sleep(delay, *args)


def test_a_loop_that_lost_its_place_does_not_tick_after_a_new_start(monkeypatch):
    # The old loop waits for tree_lock behind a start that replaces it.
    ticks = Ticks()
    pauses = PausesHeld(monkeypatch)

    async def scenario():
        engine, old = await ticking_task(ticks, 1)
        # The old loop is held in its pause after a tick, so that the start
        # comes first in line for the lock, whatever the pace of the loop.
        pauses.task = old
        await pauses.holding.wait()
        await engine.tree_lock.acquire()
        starting = asyncio.create_task(engine.start_tree_task())
        await until(lambda: waiters(engine.tree_lock) == 1)
        pauses.release.set()
        await until(lambda: waiters(engine.tree_lock) == 2)  # the old loop, past its flag test
        assert not starting.done()
        stopping = asyncio.create_task(engine.stop_tree_task())
        await until(lambda: not engine.running)
        ticks_before = len(ticks.tasks)
        engine.tree_lock.release()
        await starting
        new = engine.task
        await stopping
        await until(lambda: ticks.count(new) >= 2)
        assert old.done() and not old.cancelled() and engine.task is new
        assert old not in ticks.tasks[ticks_before:]
        await engine.stop_tree_task()

    run(scenario())


def test_a_task_cancelled_elsewhere(log_lines):
    ticks = Ticks()

    async def scenario():
        engine, task = await ticking_task(ticks, 1)
        task.cancel()
        await until(task.done)
        # Ended while flagged: reported active, and a start is refused.
        assert engine.running and (await engine.get_tree_status())["task_active"] is True
        with pytest.raises(RuntimeError, match=ALREADY_RUNNING):
            await engine.start_tree_task()

        async def caller():
            await engine.stop_tree_task()
            return "carried on"

        calling = asyncio.create_task(caller())
        assert await calling == "carried on"
        assert not calling.cancelled() and calling.cancelling() == 0
        assert engine.running is False and engine.task is task
        await engine.start_tree_task()
        assert engine.task is not task
        await engine.stop_tree_task()

    run(scenario())
    assert ("WARNING", CANCELLED_ELSEWHERE) in log_lines
    assert ("INFO", LOOP_ENDED) in log_lines


def test_an_exception_that_ended_the_task_reaches_the_stop():
    failure = Boom("uncaught")
    ticks = Ticks(failure)

    async def scenario():
        engine, task = await ticking_task(ticks)
        await until(task.done)
        assert engine.running
        with pytest.raises(Boom) as excinfo:
            await engine.stop_tree_task()
        assert excinfo.value is failure
        assert engine.running is False and engine.task is task
        assert await engine.stop_tree_task() is None

    run(scenario())


def test_a_stop_whose_caller_is_cancelled_is_cancelled(log_lines):
    ticks = Ticks()

    async def scenario():
        engine, task = await ticking_task(ticks, 1)
        async with engine.tree_lock:
            stopping = asyncio.create_task(engine.stop_tree_task())
            await asyncio.sleep(0)
            stopping.cancel()
            with pytest.raises(asyncio.CancelledError):
                await stopping
            assert stopping.cancelled()
        await until(task.done)
        assert engine.running is False

    run(scenario())
    assert ("WARNING", CANCELLED_ELSEWHERE) not in log_lines
