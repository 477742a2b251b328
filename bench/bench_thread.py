"""Thread engine: the cost of one command round trip to a tree's worker,
and the calls many threads get through one tree.

`tick_once` on a tree of one trivial action, against the least any
two-thread hand-off can cost in Python: a bare `threading.Condition`
ping-pong that passes one object to a worker and one back. Then the calls
per second that 16 threads calling one tree at once get through, against
one thread alone, and how evenly the 16 are served.

Both are measured with every thread on one CPU. Across CPUs a hand-off
costs whatever waking the other CPU costs at that moment, which on a busy
machine swings tenfold with where the scheduler happens to put each pair of
threads, and says nothing about the engine.
"""
import statistics
import threading
import time

from documents import document, succeed
from targets import at_least, at_most
from timing import compare, on_one_cpu

from norvane.engine.corvash import ThreadEngine

TREE = document("<Trivial/>")

# Callers of one tree at once, for the shared-tree figures.
MANY_CALLERS = 16


class PingPong:
    """One worker thread that hands back whatever it is handed."""

    def __init__(self):
        self.cond = threading.Condition()
        self.request = [None]
        self.reply = [None]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            with self.cond:
                while self.request[0] is None:
                    self.cond.wait()
                item = self.request[0]
                if item is False:
                    return
                self.reply[0] = item
                self.request[0] = None
                self.cond.notify()

    def round_trip(self, item):
        with self.cond:
            self.request[0] = item
            self.cond.notify()
            while self.reply[0] is None:
                self.cond.wait()
            answer = self.reply[0]
            self.reply[0] = None
            return answer

    def close(self):
        with self.cond:
            self.request[0] = False
            self.cond.notify()
        self.thread.join()


def one_round(engine, number):
    """One side-by-side measurement on a new tree and a new ping-pong, so
    that where the scheduler happens to put one pair of threads does not
    decide every round."""
    tree_id = engine.create_tree_from_text(TREE)
    ping_pong = PingPong()
    try:
        engine.tick_once(tree_id)  # the worker has built its tree
        engine_s, bare_s, _ = compare(lambda: engine.tick_once(tree_id),
                                      lambda: ping_pong.round_trip(tree_id), number, 1)
    finally:
        ping_pong.close()
        engine.stop_tree(tree_id)
    return engine_s, bare_s


def calls_of(engine, tree_id, callers, seconds):
    """`callers` threads call tick_once on the tree for `seconds`, all at
    once; returns the calls per second they made together and the fewest
    calls of one ÷ the most of one."""
    go, done = threading.Barrier(callers + 1), threading.Event()
    counts = [0] * callers

    def call(index):
        go.wait()
        made = 0
        while not done.is_set():
            engine.tick_once(tree_id)
            made += 1
        counts[index] = made

    threads = [threading.Thread(target=call, args=(index,)) for index in range(callers)]
    for thread in threads:
        thread.start()
    go.wait()
    started = time.perf_counter()
    time.sleep(seconds)
    done.set()
    for thread in threads:
        thread.join()
    elapsed = time.perf_counter() - started
    return sum(counts) / elapsed, min(counts) / max(max(counts), 1)


def shared_tree(engine, seconds, rounds):
    """One caller and MANY_CALLERS on one tree, round by round."""
    tree_id = engine.create_tree_from_text(TREE)
    try:
        engine.tick_once(tree_id)
        one, many, evenness = [], [], []
        for _ in range(rounds):
            one.append(calls_of(engine, tree_id, 1, seconds)[0])
            rate, even = calls_of(engine, tree_id, MANY_CALLERS, seconds)
            many.append(rate)
            evenness.append(even)
    finally:
        engine.stop_tree(tree_id)
    return statistics.median(one), statistics.median(many), min(evenness)


def figures(quick):
    number, rounds = (50, 3) if quick else (3000, 21)
    seconds, shared_rounds = (0.02, 1) if quick else (0.5, 7)
    engine = ThreadEngine()
    engine.register_action_behavior("Trivial", succeed, [])
    with on_one_cpu():
        measured = [one_round(engine, number) for _ in range(rounds)]
        one, many, evenness = shared_tree(engine, seconds, shared_rounds)
    engine_s = statistics.median(pair[0] for pair in measured)
    bare_s = statistics.median(pair[1] for pair in measured)
    return [
        ("thread engine tick_once round trip", engine_s, "s", ""),
        ("bare Condition ping-pong round trip", bare_s, "s", ""),
        ("tick_once round trip / bare ping-pong", engine_s / bare_s, "x", at_most(1.5)),
        ("tick_once per call, one caller of a tree", 1 / one, "s", ""),
        (f"tick_once calls/s, {MANY_CALLERS} callers of one tree ÷ one caller", many / one, "x",
         at_least(0.5)),
        (f"fewest ÷ most calls among the {MANY_CALLERS} callers", evenness, "x", at_least(0.9)),
    ]
