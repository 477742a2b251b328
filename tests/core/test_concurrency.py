import gc
import sys
import threading
import time

import pytest

from core_support import R, S, document, run_in_thread


def test_tick_inside_own_tick_is_refused_and_tree_stays_usable(factory):
    holder = {}
    refused = []

    def nested(node):
        try:
            holder["tree"].tickOnce()
        except RuntimeError as error:
            refused.append(str(error))
        return S

    factory.registerSimpleAction("Nested", nested, [])
    holder["tree"] = factory.createTreeFromText(document("<Nested/>"))
    assert holder["tree"].tickOnce() is S
    assert refused and "already being ticked" in refused[0]
    assert holder["tree"].tickOnce() is S


def test_reset_inside_tick_takes_effect_after_it(factory):
    holder = {}
    calls = []

    def resetting(node):
        calls.append(node.name())
        if node.name() == "first":
            holder["tree"].reset()
        return R if node.name() == "second" else S

    factory.registerSimpleAction("Act", resetting, [])
    holder["tree"] = tree = factory.createTreeFromText(document('<Sequence><Act name="first"/><Act name="second"/></Sequence>'))
    assert tree.tickOnce() is R
    assert tree.isRunning() is False  # the reset asked for during the tick
    assert tree.tickOnce() is R
    assert calls == ["first", "second", "first", "second"]


def test_functor_may_use_its_tree_and_factory(factory):
    holder = {}

    def busy(node):
        tree = holder["tree"]
        tree.SetRootBlackboardData("count", tree.GetAllRootBlackboardData().get("count", 0) + 1)
        factory.registerSimpleAction("Late", lambda n: S, [])
        holder["other"] = factory.createTreeFromText(document("<Sequence><Late/><Busy/></Sequence>"))
        return S

    factory.registerSimpleAction("Busy", busy, [])
    holder["tree"] = tree = factory.createTreeFromText(document("<Sequence><Busy/><Busy/></Sequence>"))
    assert tree.tickOnce() is S
    assert tree.GetRootBlackboardData("count") == 2
    assert holder["other"].nodeCount() == 3


def test_dropping_the_tree_inside_its_tick(factory):
    holder = {}

    def dropper(node):
        holder.clear()
        gc.collect()
        return S

    factory.registerSimpleAction("Drop", dropper, [])
    holder["tree"] = factory.createTreeFromText(document("<Sequence><Drop/><Drop/></Sequence>"))
    assert holder["tree"].tickOnce() is S
    assert holder == {}


@pytest.mark.timeout(60)
def test_one_tree_ticked_from_two_threads_refuses_overlap(factory):
    def slow(node):
        time.sleep(0.001)
        return S

    factory.registerSimpleAction("Slow", slow, [])
    tree = factory.createTreeFromText(document("<Sequence><Slow/><Slow/></Sequence>"))
    outcomes = []

    def worker():
        for _ in range(100):
            try:
                outcomes.append(tree.tickOnce())
            except RuntimeError:
                outcomes.append("refused")

    threads = [threading.Thread(target=worker) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert not any(t.is_alive() for t in threads)
    assert len(outcomes) == 200 and set(outcomes) <= {S, "refused"}
    assert tree.tickOnce() is S


TICKS = 500


@pytest.mark.timeout(60)
def test_stress_many_threads_one_factory(factory):
    # Switch threads often, so ticks, reads and writes interleave densely.
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        _stress(factory)
    finally:
        sys.setswitchinterval(previous)


def _stress(factory):
    class Counter:
        def __init__(self):
            self.n = 0

        def tick(self, node):
            self.n += 1
            node.setOutput("count", self.n)
            if self.n % 3 == 0:
                time.sleep(0)  # let other threads in mid-tick
            return S if self.n % 4 == 0 else R

    Counter.tick.__norvane_node_class__ = Counter

    def reader(node):
        node.getInputObject("value", None)
        return S

    factory.registerSimpleAction("Counter", Counter.tick, [{"name": "count", "type": "int", "direction": "output"}])
    factory.registerSimpleAction("Reader", reader, [{"name": "value", "type": "any"}])
    xml = document('<KeepRunningUntilFailure><Sequence><Reader value="{shared}"/><Counter count="{c}"/></Sequence></KeepRunningUntilFailure>')
    trees = [factory.createTreeFromText(xml) for _ in range(4)]
    stop = threading.Event()
    errors = []

    def guarded(fn):
        def run():
            try:
                fn()
            except Exception as error:  # reported by the assertion below
                errors.append(error)
        return run

    def ticker(tree):
        for _ in range(TICKS):
            assert tree.tickOnce() is R

    def status_reader():
        while not stop.is_set():
            for tree in trees:
                assert isinstance(tree.isRunning(), bool)
                tree.GetAllRootBlackboardData()
                tree.rootNode().name()

    def writer(k):
        i = 0
        while not stop.is_set():
            for tree in trees:
                tree.SetRootBlackboardData("shared", [k, i])
                tree.SetRootBlackboardData(f"w{k}", i)
            i += 1

    def builder():
        while not stop.is_set():
            factory.createTreeFromText(xml).tickOnce()

    workers = [threading.Thread(target=guarded(lambda t=t: ticker(t))) for t in trees]
    helpers = [threading.Thread(target=guarded(f)) for f in (status_reader, status_reader, builder)]
    helpers += [threading.Thread(target=guarded(lambda k=k: writer(k))) for k in range(2)]
    for t in workers + helpers:
        t.start()
    for t in workers:
        t.join(timeout=45)
    stop.set()
    for t in helpers:
        t.join(timeout=10)
    assert not any(t.is_alive() for t in workers + helpers)
    assert errors == []
    for tree in trees:
        assert tree.GetRootBlackboardData("c") == TICKS
        assert tree.isRunning() is True


@pytest.mark.timeout(60)
def test_tree_built_on_one_thread_is_ticked_on_another(factory):
    def where(node):
        node.setOutput("thread", threading.get_ident())
        return S

    factory.registerSimpleAction("Where", where, [{"name": "thread", "type": "int", "direction": "output"}])
    tree = run_in_thread(factory.createTreeFromText, document('<Where thread="{thread}"/>'))

    def tick_and_report():
        return tree.tickOnce(), threading.get_ident()

    status, ticker = run_in_thread(tick_and_report)
    assert status is S
    # The functor ran on the thread that ticked; the entry it wrote is read here.
    assert tree.GetRootBlackboardData("thread") == ticker != threading.get_ident()
    assert tree.tickOnce() is S
    assert tree.GetRootBlackboardData("thread") == threading.get_ident()


@pytest.mark.timeout(60)
def test_two_trees_of_one_factory_tick_at_the_same_time(factory):
    # Each tick waits inside its functor until the other tree's tick is
    # inside its own: only ticks that truly overlap get past the barrier.
    both_inside = threading.Barrier(2, timeout=20)

    def meet(node):
        both_inside.wait()
        node.setOutput("met", True)
        return S

    factory.registerSimpleAction("Meet", meet, [{"name": "met", "type": "boolean", "direction": "output"}])
    trees = [factory.createTreeFromText(document('<Meet met="{met}"/>')) for _ in range(2)]
    statuses = []
    threads = [threading.Thread(target=lambda t=t: statuses.append(t.tickOnce())) for t in trees]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=30)
    assert not any(thread.is_alive() for thread in threads)
    assert statuses == [S, S]
    assert [tree.GetRootBlackboardData("met") for tree in trees] == [True, True]


@pytest.mark.timeout(60)
def test_reset_from_another_thread_during_a_tick_takes_effect_when_it_ends(factory):
    inside, release = threading.Event(), threading.Event()

    def block(node):
        inside.set()
        assert release.wait(timeout=20)
        return S

    factory.registerSimpleAction("Block", block, [])
    factory.registerSimpleAction("Run", lambda node: R, [])
    tree = factory.createTreeFromText(document("<Sequence><Block/><Run/></Sequence>"))
    statuses = []
    ticker = threading.Thread(target=lambda: statuses.append(tree.tickOnce()))
    ticker.start()
    try:
        assert inside.wait(timeout=20)
        tree.reset()
        tree.SetRootBlackboardData("written", "during the tick")
    finally:
        release.set()
        ticker.join(timeout=30)
    assert not ticker.is_alive()
    # The tick ended RUNNING, and the reset asked for during it came after.
    assert statuses == [R]
    assert tree.isRunning() is False
    assert tree.GetRootBlackboardData("written") == "during the tick"
