"""AsyncSequentialEngine across event loops: one asyncio.run after another,
and two loops in two threads at once."""
import asyncio
import itertools
import threading
import time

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
    """A tick functor that counts the ticks made on each event loop, and
    notes for each whether a test's group of calls was open at that moment."""

    def __init__(self):
        self.loops = []
        self.group_open = False
        self.in_group = []

    def __call__(self, node):
        self.loops.append(asyncio.get_running_loop())
        self.in_group.append(self.group_open)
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


def test_a_tick_task_of_a_stopped_loop_holds_nothing_and_ends_once_cleared(engine, ticks, log_lines):
    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(engine.start_tree_task())
        old_task = engine.task
        loop.run_until_complete(until(lambda: ticks.on_this_loop() >= 1))
        # Between two ticks the task holds no lock: another loop may clear it.
        assert run(engine.stop_tree_task()) is None
        assert (engine.running, engine.task) == (False, None)
        ticked = len(ticks.loops)
        loop.run_until_complete(asyncio.wait_for(old_task, 5))
        assert len(ticks.loops) == ticked
    finally:
        loop.close()
    run(task_waiting_for_tree_lock(engine, ticks))
    assert log_lines.messages("ERROR") == []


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


@pytest.fixture
def loop():
    loop = asyncio.new_event_loop()
    yield loop
    loop.close()


def group_left_open(engine, ticks, loop, lock_name):
    """Stops `loop` while a task of it holds the engine's lock of that name
    around an await; returns a coroutine function that ends the group once
    the loop runs again, then ticks."""
    gate = loop.create_future()

    async def group():
        async with getattr(engine, lock_name):
            ticks.group_open = True
            await gate
            ticks.group_open = False

    async def group_ends():
        asyncio.get_running_loop().call_soon(gate.set_result, None)
        async with getattr(engine, lock_name):
            assert not ticks.group_open
        await engine.tick_once()

    loop.create_task(group())
    loop.run_until_complete(until(lambda: ticks.group_open))
    return group_ends


def tree_lock_handed_to_the_tick_task(engine, ticks, loop):
    """Stops `loop` just as tree_lock passes to its tick task: the lock reads
    as free, and the task takes it when the loop next runs. Returns a
    coroutine function that waits for that tick, then stops the task."""
    loop.run_until_complete(engine.start_tree_task())
    lock = engine.tree_lock
    loop.run_until_complete(lock.acquire())
    loop.run_until_complete(until(lambda: lock._waiters))

    def release_and_stop():
        lock.release()
        loop.stop()

    loop.call_soon(release_and_stop)
    loop.run_forever()
    assert not lock.locked() and lock._waiters
    ticked = len(ticks.in_group)

    async def tick_task_ticks_and_stops():
        await until(lambda: len(ticks.in_group) > ticked)
        await engine.stop_tree_task()

    return tick_task_ticks_and_stops


async def locks_of(engine):
    return engine.tree_lock, engine.blackboard_lock


# Ways to stop the first loop while a task of it holds or waits for a lock;
# each returns what ends that state once the loop runs again.
STOPPED_IN_USE = {
    "a group holds tree_lock": lambda engine, ticks, loop: group_left_open(engine, ticks, loop, "tree_lock"),
    "a group holds blackboard_lock":
        lambda engine, ticks, loop: group_left_open(engine, ticks, loop, "blackboard_lock"),
    "tree_lock is handed to the tick task": tree_lock_handed_to_the_tick_task,
}


@pytest.mark.parametrize("stop_in_use", STOPPED_IN_USE.values(), ids=STOPPED_IN_USE.keys())
def test_a_stopped_loop_keeps_the_engine_while_a_task_of_it_holds_or_awaits_a_lock(
        engine, ticks, loop, log_lines, stop_in_use):
    locks = loop.run_until_complete(locks_of(engine))
    resume = stop_in_use(engine, ticks, loop)

    for call in SECOND_LOOP_CALLS.values():
        with pytest.raises(RuntimeError) as excinfo:
            run(call(engine))
        assert str(excinfo.value) == IN_ANOTHER_LOOP

    loop.run_until_complete(asyncio.wait_for(resume(), 20))
    assert loop.run_until_complete(locks_of(engine)) == locks
    assert ticks.in_group and not any(ticks.in_group)
    assert set(log_lines.messages("ERROR")) == {IN_ANOTHER_LOOP}
    # Stopped with nothing held, the first loop gives the engine up.
    assert run(engine.tick_once()) == NodeStatus.SUCCESS


def test_a_closed_loop_gives_the_engine_up_whatever_it_held(engine, loop):
    loop.run_until_complete(engine.tree_lock.acquire())
    loop.run_until_complete(engine.blackboard_lock.acquire())
    loop.close()
    assert run(engine.tick_once()) == NodeStatus.SUCCESS
    assert run(engine.get_all_blackboard_data()) == {}


class SlowLock(asyncio.Lock):
    """An asyncio lock slow to make: the thread that hands the engine over
    is held up half-way, as a busy machine may hold it."""

    def __init__(self):
        time.sleep(0.0005)
        super().__init__()


def test_loops_of_two_threads_hand_the_engine_over_whole(engine, ticks, monkeypatch,
                                                          short_switch_interval, quiet_log):
    monkeypatch.setattr(asyncio, "Lock", SlowLock)
    # Refusals are many, and their records would slow each turn down.
    quiet_log("norvane.engine.trigger.talvex")
    deadline = time.monotonic() + 1.5
    served, failures, turn_seconds = [], [], []

    async def group():
        async with engine.tree_lock:
            ticks.group_open = True
            await asyncio.sleep(0.001)
            ticks.group_open = False

    def use_the_engine_in_turns():
        loop = asyncio.new_event_loop()
        try:
            for turn in itertools.count():
                if time.monotonic() > deadline:
                    return
                call = group() if turn % 2 else engine.tick_once()
                started = time.monotonic()
                try:
                    loop.run_until_complete(asyncio.wait_for(call, 5))
                    served.append(turn)
                except RuntimeError as error:
                    if str(error) != IN_ANOTHER_LOOP:
                        failures.append(error)
                except TimeoutError as error:
                    failures.append(error)
                turn_seconds.append(time.monotonic() - started)
                # The loop stays stopped a while: the other thread's loop
                # may take the engine over meanwhile.
                time.sleep(0.0005)
        finally:
            loop.close()

    threads = [threading.Thread(target=use_the_engine_in_turns, daemon=True) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    assert not any(thread.is_alive() for thread in threads)
    assert failures == [] and served
    assert not any(ticks.in_group)
    # Two loops waiting on one lock lose wake-ups: a turn then lasts until
    # its loop wakes for something else.
    assert max(turn_seconds) < 1
