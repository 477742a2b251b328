"""The asynchronous engine: what `await engine.tick_once()` costs over the
core's own `tickOnce()` on the same tree of ten actions.

The awaits run inside a coroutine on a running event loop, as an application
would make them; the two sides alternate round by round and each gives its
median, as timing.compare does for plain calls.
"""
import asyncio
import statistics
import time

from documents import document, succeed
from targets import under_seconds

from norvane.engine.trigger.talvex import AsyncSequentialEngine

ACTIONS = 10
DOCUMENT = document("<Sequence>" + "<Act/>" * ACTIONS + "</Sequence>")


async def seconds_per_tick(number, rounds):
    """Median seconds per awaited engine tick and per direct core tick."""
    engine = AsyncSequentialEngine()
    engine.register_action_behavior("Act", succeed, [])
    tree = await engine.create_tree_from_text(DOCUMENT)
    tick_once, core_tick = engine.tick_once, tree.tickOnce
    awaited, direct = [], []
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(number):
            await tick_once()
        awaited.append((time.perf_counter() - start) / number)
        start = time.perf_counter()
        for _ in range(number):
            core_tick()
        direct.append((time.perf_counter() - start) / number)
    return statistics.median(awaited), statistics.median(direct)


def figures(quick):
    number, rounds = (20, 1) if quick else (20000, 15)
    engine_tick, core_tick = asyncio.run(seconds_per_tick(number, rounds))
    # Below zero is noise of a quick run.
    added = max(engine_tick - core_tick, 0.0)
    return [
        (f"async: await tick_once(), {ACTIONS} actions", engine_tick, "s", ""),
        (f"async: core tickOnce(), {ACTIONS} actions", core_tick, "s", ""),
        ("async: added per awaited tick (coroutine + lock)", added, "s", under_seconds(1e-6, "< 1 µs")),
        ("async: await tick_once() / tickOnce()", engine_tick / core_tick, "x", ""),
    ]
