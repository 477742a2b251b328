"""How long a blackboard read waits while CyclicEngine's tick thread runs.

The tick thread holds the tree lock for one whole tick and frees it during
its pause, so a get_blackboard_data from another thread should wait at most
about one tick. The tree is a Sequence of 100 Python actions; the reads are
timed one by one at random moments of the tick cycle, and set against the
same read on an idle engine and against one tick of the tree.
"""
import random
import statistics
import time

from documents import document, succeed
from targets import about_one, at_most_seconds
from timing import per_call

from norvane.engine.selvane import CyclicEngine

ACTIONS = 100


def engine_with_actions():
    engine = CyclicEngine()
    engine.register_action_behavior("Act", succeed, [])
    engine.create_tree_from_text(document("<Sequence>" + "<Act/>" * ACTIONS + "</Sequence>"))
    engine.set_blackboard_data("k", 1)
    return engine


def timed_reads(engines, count):
    """Each read timed alone, after a random gap of up to two tick cycles,
    taking the engines in turn so that both meet the same machine."""
    waits = [[] for _ in engines]
    for _ in range(count):
        for engine, engine_waits in zip(engines, waits):
            time.sleep(random.uniform(0, 0.02))
            start = time.perf_counter()
            engine.get_blackboard_data("k")
            engine_waits.append(time.perf_counter() - start)
    return [sorted(engine_waits) for engine_waits in waits]


def percentile(sorted_values, fraction):
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * fraction))]


def figures(quick):
    from loguru import logger
    logger.disable("norvane")
    try:
        idle = engine_with_actions()
        ticking = engine_with_actions()
        tree = idle.get_tree()
        one_tick = statistics.median(
            per_call(tree.tickOnce, 5 if quick else 50) for _ in range(3 if quick else 7))
        ticking.start_tree_thread()
        try:
            idle_waits, ticking_waits = timed_reads([idle, ticking], 10 if quick else 400)
        finally:
            ticking.stop_tree_thread()
    finally:
        logger.enable("norvane")
    label = "cyclic get_blackboard_data"
    rows = []
    for name, waits in (("idle engine", idle_waits), (f"ticking {ACTIONS} actions", ticking_waits)):
        rows += [
            (f"{label}, {name}, median", statistics.median(waits), "s", ""),
            (f"{label}, {name}, 99th pct", percentile(waits, 0.99), "s", ""),
            (f"{label}, {name}, worst", waits[-1], "s", ""),
        ]
    # Machine noise alone moves single reads by tens of microseconds, far
    # more than one tick of this tree, so the extra wait is read against the
    # idle engine's reads taken in the same rounds.
    extra = percentile(ticking_waits, 0.99) - percentile(idle_waits, 0.99)
    return rows + [
        (f"cyclic one tick of {ACTIONS} Python actions", one_tick, "s", ""),
        (f"{label}, ticking / idle, median", statistics.median(ticking_waits) / statistics.median(idle_waits),
         "x", about_one(1.25)),
        (f"{label}, 99th pct extra wait while ticking", max(extra, 0.0), "s",
         at_most_seconds(one_tick, "≤ one tick")),
    ]
