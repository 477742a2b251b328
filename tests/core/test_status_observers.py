"""Tree.addStatusObserver: every change of a node's status, in order, in the
thread that makes it; errors raised by callbacks; adding and removing
observers from callbacks and from other threads while the tree ticks."""
import threading
import time

import pytest

from core_support import F, R, S, document
from norvane.core import NodeStatus

I = NodeStatus.IDLE

REACTIVE = document('<ReactiveSequence name="root"><C/><A/></ReactiveSequence>')


class Recorder:
    def __init__(self):
        self.changes = []

    def __call__(self, timestamp, node, previous, status):
        self.changes.append((timestamp, node, previous, status))

    def take(self):
        """(name, previous, status) of each change since the last take."""
        taken = [(node.name(), previous, status) for _, node, previous, status in self.changes]
        self.changes.clear()
        return taken


@pytest.fixture
def reactive(factory, scripted):
    scripted(C=[S, S, F, S], A=[R])
    return factory.createTreeFromText(REACTIVE)


def test_every_change_in_order_over_ticks_halts_and_a_reset(reactive):
    recorder = Recorder()
    reactive.addStatusObserver(recorder)
    steps = [
        (reactive.tickOnce, [("C", I, S), ("A", I, R), ("root", I, R)]),
        # Nothing changes: nothing is reported.
        (reactive.tickOnce, []),
        # The condition fails: the running action is halted, children first.
        (reactive.tickOnce, [("C", S, F), ("C", F, I), ("A", R, I), ("root", R, F)]),
        (reactive.tickOnce, [("C", I, S), ("A", I, R), ("root", F, R)]),
        (reactive.reset, [("C", S, I), ("A", R, I), ("root", R, I)]),
    ]
    for step, expected in steps:
        before = time.monotonic()
        step()
        after = time.monotonic()
        stamps = [timestamp for timestamp, *_ in recorder.changes]
        assert stamps == sorted(stamps) and all(before <= t <= after for t in stamps)
        assert recorder.take() == expected


def test_the_node_is_the_handle_and_shows_the_new_status(reactive):
    seen = []
    reactive.addStatusObserver(lambda t, node, previous, status: seen.append((node, node.status(), status)))
    reactive.tickOnce()
    nodes = reactive.nodes()
    assert [(node.uid(), shown) for node, shown, _ in seen] == [(1, S), (2, R), (0, R)]
    assert all(node is nodes[node.uid()] and shown == status for node, shown, status in seen)


class Boom(Exception):
    pass


def raise_on(change, every_time=False):
    """An observer that raises Boom at `change` (name, previous, status), once
    or every time it sees one."""
    raised = []

    def observe(timestamp, node, previous, status):
        if (node.name(), previous, status) == change or (every_time and raised):
            raised.append(Boom(node.name()))
            raise raised[-1]

    observe.raised = raised
    return observe


# (change the observer raises at, whether it then raises at every change,
# how the tree is driven to it)
RAISING = {
    "tick": (("A", I, R), False, ["tick"]),
    "tick-then-every-halt": (("A", I, R), True, ["tick"]),
    "halt-in-a-tick": (("A", R, I), False, ["tick", "tick", "tick"]),
    "reset": (("C", S, I), False, ["tick", "reset"]),
    "reset-then-every-halt": (("C", S, I), True, ["tick", "reset"]),
}


@pytest.mark.parametrize("change, every_time, steps", RAISING.values(), ids=RAISING)
def test_a_callback_error_comes_out_of_the_call_and_the_tree_ends_halted(reactive, change, every_time, steps):
    observe = raise_on(change, every_time)
    token = reactive.addStatusObserver(observe)
    calls = {"tick": reactive.tickOnce, "reset": reactive.reset}
    for step in steps[:-1]:
        calls[step]()
    with pytest.raises(Boom) as raised:
        calls[steps[-1]]()
    # The first error, however many followed while the tree was halted.
    assert raised.value is observe.raised[0]
    assert [node.status() for node in reactive.nodes()] == [I, I, I]
    reactive.removeStatusObserver(token)
    assert reactive.tickOnce() == R


def test_a_callback_may_remove_itself_and_others_and_add_more(reactive):
    later, added = Recorder(), Recorder()
    tokens = {}

    def once(timestamp, node, previous, status):
        once.calls += 1
        reactive.removeStatusObserver(tokens["once"])
        reactive.removeStatusObserver(tokens["later"])
        tokens["added"] = reactive.addStatusObserver(added)

    once.calls = 0
    tokens["once"] = reactive.addStatusObserver(once)
    tokens["later"] = reactive.addStatusObserver(later)
    reactive.tickOnce()
    assert once.calls == 1
    # Removed before its turn came: it never saw the change.
    assert later.take() == []
    # Added during the first change: it sees from the second on.
    assert added.take() == [("A", I, R), ("root", I, R)]
    with pytest.raises(KeyError):
        reactive.removeStatusObserver(tokens["once"])


def test_observers_are_refused_when_not_callable_and_unknown_tokens_when_removed(reactive):
    with pytest.raises(TypeError):
        reactive.addStatusObserver(42)
    token = reactive.addStatusObserver(Recorder())
    reactive.removeStatusObserver(token)
    for unknown in (token, token + 1, 0):
        with pytest.raises(KeyError, match=str(unknown)):
            reactive.removeStatusObserver(unknown)


def test_observers_added_and_removed_by_another_thread_while_the_tree_ticks(factory):
    """The other thread adds an observer, waits until the ticking thread has
    called it, and removes it, again and again. The callbacks all run in the
    ticking thread, and none is called in a tick that began after its
    removal (a call already begun may still see the removal)."""
    factory.registerSimpleAction("Work", lambda node: S, [])
    tree = factory.createTreeFromText(document("<Sequence>" + "<Work/>" * 20 + "</Sequence>"))
    ticker = threading.get_ident()
    ticks_done = [0]
    threads_seen = set()
    late = []
    done = threading.Event()
    failure = []

    def churn():
        try:
            for _ in range(50):
                called = threading.Event()
                ticks_seen = []

                def observe(timestamp, node, previous, status, called=called, ticks_seen=ticks_seen):
                    threads_seen.add(threading.get_ident())
                    ticks_seen.append(ticks_done[0])
                    called.set()

                token = tree.addStatusObserver(observe)
                if not called.wait(timeout=20):
                    raise AssertionError("an observer added while the tree ticks was never called")
                tree.removeStatusObserver(token)
                # Read after the removal: the tick then in progress, or a later one.
                removed_during = ticks_done[0]
                late.append((removed_during, ticks_seen))
        except BaseException as error:  # handed to the test's thread
            failure.append(error)
        finally:
            done.set()

    worker = threading.Thread(target=churn)
    worker.start()
    try:
        deadline = time.monotonic() + 60
        while not done.is_set() and time.monotonic() < deadline:
            tree.tickOnce()
            ticks_done[0] += 1
        # Two more ticks after the last removal: they must reach no observer.
        tree.tickOnce()
        tree.tickOnce()
    finally:
        worker.join(timeout=30)
    assert not worker.is_alive() and done.is_set()
    assert not failure, failure
    assert threads_seen == {ticker}
    assert len(late) == 50
    assert [(removed, seen) for removed, seen in late if max(seen) > removed] == []


class Halted:
    """A RUNNING action with a halt, both written into `log`."""

    def __init__(self, log):
        self.log = log

    def __call__(self, node):
        return R

    def halt(self, node):
        self.log.append(("halted", node.name()))


def test_a_halted_action_is_seen_idle_before_its_halt_runs(factory):
    log = []
    factory.registerSimpleAction("Work", Halted(log), [])
    tree = factory.createTreeFromText(document('<Sequence name="root"><Work name="work"/></Sequence>'))
    tree.addStatusObserver(lambda t, node, previous, status: log.append((node.name(), previous, status)))
    tree.tickOnce()
    log.clear()
    tree.reset()
    assert log == [("work", R, I), ("halted", "work"), ("root", R, I)]
