"""AsyncSequentialEngine across event loops: one asyncio.run after another,
and two loops in two threads at once."""
import asyncio
import threading

import pytest

from engine_support import tree_xml
from norvane.core import NodeStatus
from norvane.engine.trigger.talvex import AsyncSequentialEngine

pytestmark = pytest.mark.timeout(60)

IN_ANOTHER_LOOP = "异步引擎正在另一个运行中的事件循环里使用，请在该事件循环结束后再从当前事件循环调用"


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 20))


def outcome_of(coroutine_function):
    """What asyncio.run of it gives: its result, or the exception it raised."""
    try:
        return asyncio.run(coroutine_function())
    except BaseException as error:
        return error


async def until(predicate):
    while not predicate():
        await asyncio.sleep(0.001)


class Ticks:
    """A tick functor that counts the ticks made on each event loop."""

    def __init__(self):
        self.loops = []

    def __call__(self, node):
        self.loops.append(asyncio.get_running_loop())
        return NodeStatus.SUCCESS

    def on_this_loop(self):
        loop = asyncio.get_running_loop()
        return sum(1 for ticked in self.loops if ticked is loop)


@pytest.fixture
def ticks():
    return Ticks()


@pytest.fixture
def engine(ticks):
    engine = AsyncSequentialEngine()
    engine.register_action_behavior("Ticks", ticks, [])
    run(engine.create_tree_from_text(tree_xml("<Ticks/>")))
    return engine


async def held_for_a_while(lock):
    async with lock:
        await asyncio.sleep(0.02)


async def waiting_for_each_lock(engine):
    """Calls that wait while another task holds each lock: what binds an
    asyncio lock to the loop."""
    for lock, call in ((engine.tree_lock, engine.tick_once), (engine.blackboard_lock, engine.get_all_blackboard_data)):
        holder = asyncio.create_task(held_for_a_while(lock))
        await asyncio.sleep(0)
        await asyncio.gather(call(), call())
        await holder


async def task_waiting_for_tree_lock(engine, ticks):
    await engine.start_tree_task()
    await until(lambda: ticks.on_this_loop() >= 1)
    async with engine.tree_lock:
        await asyncio.sleep(0.05)
    await until(lambda: ticks.on_this_loop() >= 3)
    await engine.stop_tree_task()


async def task_left_running(engine, ticks):
    await task_waiting_for_tree_lock(engine, ticks)
    await engine.start_tree_task()
    await until(lambda: ticks.on_this_loop() >= 5)
    # asyncio.run cancels the task as it ends; a stop then clears the flag.


async def full_use(engine, ticks):
    await engine.stop_tree_task()
    await waiting_for_each_lock(engine)
    await engine.set_blackboard_data("k", 1)
    assert await engine.get_blackboard_data("k") == 1
    await task_waiting_for_tree_lock(engine, ticks)


FIRST_LOOPS = {
    "calls waited for each lock": lambda engine, ticks: waiting_for_each_lock(engine),
    "the tick task waited for tree_lock": task_waiting_for_tree_lock,
    "the tick task was left running": task_left_running,
}


@pytest.mark.parametrize("first", FIRST_LOOPS.values(), ids=FIRST_LOOPS.keys())
def test_the_engine_works_in_each_later_loop(engine, ticks, log_lines, first):
    run(first(engine, ticks))
    for _ in range(2):
        run(full_use(engine, ticks))
    assert log_lines.messages("ERROR") == []
    assert not engine.tree_lock.locked() and not engine.blackboard_lock.locked()


def cancelled_as_the_run_ended(engine):
    run(engine.start_tree_task())


def pending_on_a_closed_loop(engine):
    loop = asyncio.new_event_loop()
    loop.run_until_complete(engine.start_tree_task())
    loop.close()


@pytest.mark.parametrize("end_of_loop", [cancelled_as_the_run_ended, pending_on_a_closed_loop])
def test_stop_clears_a_task_whose_loop_has_ended(engine, ticks, log_lines, end_of_loop):
    end_of_loop(engine)
    old_task = engine.task
    assert engine.running
    assert run(engine.stop_tree_task()) is None
    assert (engine.running, engine.task) == (False, None)
    # Closed with its loop, never ticked again.
    assert old_task.get_loop().is_closed()
    run(task_waiting_for_tree_lock(engine, ticks))
    assert log_lines.messages("ERROR") == [] and log_lines.messages("WARNING") == []


async def group_under_tree_lock(engine):
    async with engine.tree_lock:
        await engine.tick_once()


SECOND_LOOP_CALLS = {
    "tick_once": lambda engine: engine.tick_once(),
    "tick_n_times": lambda engine: engine.tick_n_times(2),
    "get_tree_status": lambda engine: engine.get_tree_status(),
    "create_tree_from_text": lambda engine: engine.create_tree_from_text(tree_xml("<Ticks/>")),
    "set_blackboard_data": lambda engine: engine.set_blackboard_data("k", 2),
    "get_all_blackboard_data": lambda engine: engine.get_all_blackboard_data(),
    "start_tree_task": lambda engine: engine.start_tree_task(),
    "stop_tree_task": lambda engine: engine.stop_tree_task(),
    "a group under tree_lock": group_under_tree_lock,
}


@pytest.mark.parametrize("call", SECOND_LOOP_CALLS.values(), ids=SECOND_LOOP_CALLS.keys())
def test_a_second_loop_meanwhile_is_refused_and_the_engine_stays_usable(engine, ticks, log_lines, call):
    first_in_use, second_done = threading.Event(), threading.Event()
    outcomes = {}

    async def first_loop():
        await engine.start_tree_task()
        task = engine.task
        await until(lambda: ticks.on_this_loop() >= 1)
        first_in_use.set()
        # The loop goes on running, and ticking, while the other tries.
        await until(second_done.is_set)
        ticked = ticks.on_this_loop()
        await until(lambda: ticks.on_this_loop() > ticked + 2)
        async with engine.tree_lock:
            await asyncio.sleep(0.01)
        await waiting_for_each_lock(engine)
        assert engine.task is task and engine.running
        await engine.stop_tree_task()
        return task.done() and not task.cancelled()

    async def second_loop():
        await asyncio.wait_for(call(engine), 10)

    def first_thread():
        outcomes["first"] = outcome_of(first_loop)

    def second_thread():
        try:
            assert first_in_use.wait(10)
            outcomes["second"] = outcome_of(second_loop)
        finally:
            second_done.set()

    # Daemons: a loop that blocks must not keep the test run from ending.
    threads = [threading.Thread(target=first_thread, daemon=True),
               threading.Thread(target=second_thread, daemon=True)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(20)
    assert not any(thread.is_alive() for thread in threads), "a loop is blocked"

    assert outcomes["first"] is True
    assert isinstance(outcomes["second"], RuntimeError) and str(outcomes["second"]) == IN_ANOTHER_LOOP
    assert log_lines.messages("ERROR") == [IN_ANOTHER_LOOP]
    # Once the first loop has ended, a third takes the engine over.
    assert not engine.tree_lock._waiters
    run(full_use(engine, ticks))
