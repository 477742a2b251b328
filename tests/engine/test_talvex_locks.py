"""AsyncSequentialEngine: what tree_lock and blackboard_lock keep apart, and what they let through."""
import asyncio

import pytest

from engine_support import tree_xml
from norvane.core import NodeStatus
from norvane.engine.trigger.talvex import AsyncSequentialEngine

pytestmark = pytest.mark.timeout(60)


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 20))


async def until(predicate):
    while not predicate():
        await asyncio.sleep(0.001)


class LockWitness:
    """A tick functor that notes, at every tick, who ticks and which locks are held."""

    def __init__(self):
        self.engine = AsyncSequentialEngine()
        self.ticks = []

    def __call__(self, node):
        self.ticks.append((asyncio.current_task(), self.engine.tree_lock.locked(),
                           self.engine.blackboard_lock.locked()))
        return NodeStatus.SUCCESS

    async def build(self):
        self.engine.register_action_behavior("Witness", self, [])
        await self.engine.create_tree_from_text(tree_xml("<Witness/>"))
        return self.engine


def test_every_tick_holds_tree_lock_whoever_ticks():
    witness = LockWitness()

    async def scenario():
        engine = await witness.build()
        await engine.start_tree_task()
        background = engine.task
        try:
            for _ in range(10):
                await engine.tick_once()
                await asyncio.sleep(0.003)
            await until(lambda: any(task is background for task, _, _ in witness.ticks))
        finally:
            await engine.stop_tree_task()
        tickers = {task for task, _, _ in witness.ticks}
        assert tickers == {background, asyncio.current_task()}

    run(scenario())
    assert all(tree_locked and not blackboard_locked for _, tree_locked, blackboard_locked in witness.ticks)


def test_blackboard_operations_run_between_background_ticks():
    witness = LockWitness()
    events = []

    async def scenario():
        engine = await witness.build()
        await engine.start_tree_task()
        try:
            for value in range(30):
                await engine.set_blackboard_data("value", value)
                events.append(("blackboard", len(witness.ticks)))
                assert await engine.get_blackboard_data("value") == value
                await asyncio.sleep(0.002)
            await until(lambda: len(witness.ticks) > events[-1][1])
        finally:
            await engine.stop_tree_task()

    run(scenario())
    tick_counts = [count for _, count in events]
    # Ticks came between blackboard operations, and operations between ticks.
    assert tick_counts[-1] > tick_counts[0]
    assert len(set(tick_counts)) > 1


def test_blackboard_operations_never_wait_for_tree_lock():
    witness = LockWitness()

    async def scenario():
        engine = await witness.build()
        async with engine.tree_lock:
            await engine.set_blackboard_data("k", 1)
            assert await engine.get_blackboard_data("k") == 1
            assert await engine.get_all_blackboard_data() == {"k": 1}

    run(scenario())


LOCKED_OPERATIONS = [
    ("tick_once", ()), ("get_tree", ()), ("reset_tree", ()), ("get_tree_status", ()),
    ("start_tree_task", ()), ("create_tree_from_text", (tree_xml("<AlwaysFailure/>"),)),
    ("tick_n_times", (2,)), ("tick_until_success", ()),
]


@pytest.mark.parametrize("operation, args", LOCKED_OPERATIONS)
def test_cancelling_a_caller_that_waits_for_tree_lock_leaves_it_free(operation, args):
    witness = LockWitness()

    async def scenario():
        engine = await witness.build()
        tree = engine.tree
        await engine.tree_lock.acquire()
        waiting = asyncio.create_task(getattr(engine, operation)(*args))
        await asyncio.sleep(0)
        waiting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiting
        engine.tree_lock.release()
        assert not engine.tree_lock.locked()
        assert (engine.tree, engine.task, engine.running) == (tree, None, False)
        assert witness.ticks == []
        # The next holder takes the lock at once, without giving up the loop.
        ticking = engine.tick_once()
        with pytest.raises(StopIteration):
            ticking.send(None)

    run(scenario())


@pytest.mark.parametrize("operation, args", LOCKED_OPERATIONS)
def test_an_operation_that_takes_tree_lock_waits_for_ever_inside_it(operation, args):
    """tree_lock is not re-entrant: inside `async with engine.tree_lock:` an
    operation that takes it never starts (here bounded by wait_for), and the
    tree's own calls, which take no lock, are the way to tick it there."""
    witness = LockWitness()

    async def scenario():
        engine = await witness.build()
        tree = await engine.get_tree()
        async with engine.tree_lock:
            with pytest.raises(TimeoutError):
                await asyncio.wait_for(getattr(engine, operation)(*args), 0.05)
            assert witness.ticks == []
            assert tree.tickOnce() == NodeStatus.SUCCESS
        assert not engine.tree_lock.locked() and len(witness.ticks) == 1

    run(scenario())
