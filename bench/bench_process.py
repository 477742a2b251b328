"""Process engine: the tick_once round trip of ParallelEngine against a bare
multiprocessing.Queue ping-pong between two processes, and the time from
creating a tree to its first reply under fork and under spawn. The round
trips use the host's default start method.

The round trips are measured with every process on one CPU, for the reason
bench_thread gives: across CPUs a hand-off costs whatever waking the other
CPU costs at that moment, which on a busy machine swings several-fold with
where the scheduler puts each process.
"""
import contextlib
import multiprocessing
import statistics
import time

from targets import at_most
from timing import compare, on_one_cpu

TRIVIAL_XML = ('<root BTCPP_format="4"><BehaviorTree ID="MainTree">'
               "<AlwaysSuccess/></BehaviorTree></root>")


def echo(inbox, outbox):
    """The other end of the bare ping-pong: sends back every item until None."""
    for item in iter(inbox.get, None):
        outbox.put(item)


@contextlib.contextmanager
def bare_ping_pong():
    inbox, outbox = multiprocessing.Queue(), multiprocessing.Queue()
    child = multiprocessing.Process(target=echo, args=(inbox, outbox))
    child.start()

    def ping():
        inbox.put({"type": "tick_once", "params": {}})
        outbox.get()

    try:
        ping()
        yield ping
    finally:
        inbox.put(None)
        child.join(10)


@contextlib.contextmanager
def quiet_engine():
    from loguru import logger
    from norvane.engine.morrava import ParallelEngine
    logger.disable("norvane")
    engine = ParallelEngine()
    try:
        yield engine
    finally:
        engine.stop_all_trees()
        logger.enable("norvane")


@contextlib.contextmanager
def start_method(method):
    previous = multiprocessing.get_start_method(allow_none=True)
    multiprocessing.set_start_method(method, force=True)
    try:
        yield
    finally:
        multiprocessing.set_start_method(previous, force=True)


def create_to_first_reply(engine):
    start = time.perf_counter()
    tree_id = engine.create_tree_from_text(TRIVIAL_XML)
    engine.tick_once(tree_id)
    elapsed = time.perf_counter() - start
    engine.stop_tree(tree_id)
    return elapsed


def figures(quick):
    number, rounds, creations = (10, 2, 1) if quick else (400, 9, 7)
    with on_one_cpu(), quiet_engine() as engine, bare_ping_pong() as ping:
        tree_id = engine.create_tree_from_text(TRIVIAL_XML)
        engine.tick_once(tree_id)
        tick, bare, ratio = compare(lambda: engine.tick_once(tree_id), ping, number, rounds)
        engine.stop_tree(tree_id)
    rows = [
        ("ParallelEngine tick_once round trip", tick, "s", ""),
        ("bare Queue ping-pong round trip", bare, "s", ""),
        ("tick_once / bare ping-pong", ratio, "x", at_most(2)),
    ]
    for method in ("fork", "spawn"):
        with start_method(method), quiet_engine() as engine:
            create = statistics.median(create_to_first_reply(engine) for _ in range(creations))
        rows.append((f"tree creation to first reply ({method})", create, "s", ""))
    return rows
