"""Timeout, Delay and Sleep, on the monotonic clock: each test ticks until the
status it waits for comes, within a deadline, and checks the time it took."""
import time

import pytest

from core_support import F, R, S, Script, document

DEADLINE = 10.0


def tick_until_done(tree, deadline=DEADLINE):
    """Ticks every few milliseconds until a tick returns something other than
    RUNNING; returns (that status, seconds since the first tick, ticks)."""
    start = time.monotonic()
    ticks = 0
    while time.monotonic() - start < deadline:
        ticks += 1
        status = tree.tickOnce()
        if status is not R:
            return status, time.monotonic() - start, ticks
        time.sleep(0.002)
    raise AssertionError("still RUNNING at the deadline")


class Told(Script):
    """A Script whose halts are counted."""

    def __init__(self, *statuses):
        super().__init__(*statuses)
        self.halts = 0

    def halt(self, node):
        self.halts += 1


@pytest.fixture
def told(factory):
    def register(action_id, *statuses):
        made = Told(*statuses)
        factory.registerSimpleAction(action_id, made, [])
        return made

    return register


@pytest.mark.parametrize("msec", ["30", "{ms}"])
def test_timeout_halts_its_running_child_and_fails(factory, told, msec):
    child = told("A", R)
    tree = factory.createTreeFromText(document(f'<Timeout msec="{msec}"><A/></Timeout>'))
    tree.SetRootBlackboardData("ms", 30)
    status, seconds, ticks = tick_until_done(tree)
    assert (status, child.halts, child.calls) == (F, 1, ticks - 1)
    assert seconds >= 0.030
    # The next tick starts the clock again, and the child with it.
    assert tree.tickOnce() is R and child.calls == ticks


def test_timeout_returns_the_childs_status_in_time(factory, told):
    child = told("A", R, R, S)
    tree = factory.createTreeFromText(document('<Timeout msec="5000"><A/></Timeout>'))
    assert [tree.tickOnce() for _ in range(3)] == [R, R, S]
    assert child.halts == 0


def test_timeout_zero_never_times_out(factory, told):
    child = told("A", R)
    tree = factory.createTreeFromText(document('<Timeout msec="0"><A/></Timeout>'))
    start = time.monotonic()
    assert tree.tickOnce() is R
    while time.monotonic() - start < 0.040:
        time.sleep(0.005)
    assert tree.tickOnce() is R and child.halts == 0


def test_delay_waits_before_ticking_its_child(factory, told):
    child = told("A", S)
    tree = factory.createTreeFromText(document('<Delay delay_msec="30"><A/></Delay>'))
    status, seconds, ticks = tick_until_done(tree)
    assert (status, child.calls) == (S, 1) and ticks > 1
    assert seconds >= 0.030
    # A new run waits again.
    assert tree.tickOnce() is R and child.calls == 1


def test_delay_then_ticks_a_running_child_until_it_completes(factory, told):
    child = told("A", R, R, F)
    tree = factory.createTreeFromText(document('<Delay delay_msec="20"><A/></Delay>'))
    status, seconds, _ = tick_until_done(tree)
    assert (status, child.calls) == (F, 3) and seconds >= 0.020


def test_halted_delay_starts_its_wait_over(factory, told):
    child = told("A", R)
    tree = factory.createTreeFromText(document('<Delay delay_msec="20"><A/></Delay>'))
    tick_until_child = time.monotonic()
    while child.calls == 0 and time.monotonic() - tick_until_child < DEADLINE:
        tree.tickOnce()
        time.sleep(0.002)
    tree.reset()
    assert child.halts == 1
    assert tree.tickOnce() is R and child.calls == 1  # waiting again, child not ticked


@pytest.mark.parametrize("msec, least", [("30", 0.030), ("0", 0.0), ("{ms}", 0.020)])
def test_sleep_succeeds_once_its_time_has_passed(factory, msec, least):
    tree = factory.createTreeFromText(document(f'<Sleep msec="{msec}"/>'))
    tree.SetRootBlackboardData("ms", "20")
    status, seconds, _ = tick_until_done(tree)
    assert status is S and seconds >= least


@pytest.mark.parametrize("value, words", [(-1, "-1 is negative"), ("soon", "not an integer"), (2**70, "out of range")])
def test_bad_milliseconds_from_the_blackboard_make_the_tick_raise(factory, value, words):
    tree = factory.createTreeFromText(document('<Sleep name="nap" msec="{ms}"/>'))
    tree.SetRootBlackboardData("ms", value)
    with pytest.raises(RuntimeError, match=f'node "nap", port "msec": .*{words}'):
        tree.tickOnce()


def test_a_huge_timeout_never_overflows(factory, told):
    told("A", R)
    tree = factory.createTreeFromText(document(f'<Timeout msec="{2**63 - 1}"><A/></Timeout>'))
    assert [tree.tickOnce() for _ in range(3)] == [R, R, R]
