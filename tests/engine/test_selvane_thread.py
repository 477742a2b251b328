"""The background tick thread: ticking, ending, stopping, restarting, and
at most one tick thread per engine however starts and stops interleave."""
import threading
import time
import types

import pytest

from cyclic_support import record_pauses, stopped_engine, threads_running
from waiting import wait_until
from engine_support import tree_xml
from norvane.core import NodeStatus
from norvane.engine import selvane
from norvane.engine.selvane import CyclicEngine

S, F = NodeStatus.SUCCESS, NodeStatus.FAILURE
TREE_MISSING = "行为树未创建，请先创建行为树"
ALREADY_RUNNING = "树线程已经在运行"

pytestmark = pytest.mark.timeout(60)


def tick_threads():
    return threads_running("_tree_thread_func")


class Ticks:
    """A tick functor that records which thread ticked, returns the prepared
    statuses (then SUCCESS) and can be told to raise or to block."""

    def __init__(self, statuses=(), error=None):
        self.statuses = list(statuses)
        self.error = error
        self.threads = []
        self.gate = None
        self.entered = threading.Event()
        self.lock = threading.Lock()

    def __call__(self, node):
        with self.lock:
            self.threads.append(threading.current_thread())
        self.entered.set()
        if self.gate is not None:
            self.gate.wait(30)
        if self.error is not None:
            raise self.error
        return self.statuses.pop(0) if self.statuses else S

    @property
    def count(self):
        return len(self.threads)

    def runs(self):
        """The ticking threads in order, each run of one thread folded."""
        folded = []
        for thread in self.threads:
            if not folded or folded[-1] is not thread:
                folded.append(thread)
        return folded


@pytest.fixture
def cyclic():
    yield from stopped_engine(CyclicEngine())


@pytest.fixture
def ticks(cyclic):
    functor = Ticks()
    cyclic.register_action_behavior("Ticks", functor, [])
    cyclic.create_tree_from_text(tree_xml("<Ticks/>"))
    return functor


@pytest.fixture
def pauses(monkeypatch):
    return record_pauses(monkeypatch, selvane)


def test_ticks_until_stopped(cyclic, ticks, log_lines):
    cyclic.start_tree_thread()
    assert cyclic.is_running and cyclic.get_tree_status() == {"is_running": True}
    assert wait_until(lambda: ticks.count >= 3)
    cyclic.stop_tree_thread()
    assert not cyclic.is_running and cyclic.tree_thread is None
    assert not tick_threads()
    stopped_at = ticks.count
    time.sleep(0.05)
    assert ticks.count == stopped_at
    messages = log_lines.messages()
    assert messages.count("树线程结束运行") == 1
    assert {"树线程已启动", "树线程开始运行", "停止树线程"} <= set(messages)
    assert messages.index("停止树线程") < messages.index("树线程结束运行")


def test_failure_ends_the_thread_and_a_new_start_ticks_the_same_tree(cyclic, ticks, log_lines):
    ticks.statuses = [F]
    cyclic.start_tree_thread()
    first = cyclic.tree_thread
    assert wait_until(lambda: not first.is_alive())
    assert ticks.count == 1 and not cyclic.is_running
    assert log_lines.messages("ERROR") == ["树线程执行tick操作失败,结束任务"]
    assert log_lines.messages()[-1] == "树线程结束运行"
    del log_lines[:]
    cyclic.stop_tree_thread()
    assert log_lines == [] and cyclic.tree_thread is first
    cyclic.start_tree_thread()
    assert wait_until(lambda: ticks.count >= 3)
    assert cyclic.tree_thread is not first and cyclic.is_running


def test_start_right_after_a_failure_end_is_not_refused(cyclic, ticks):
    # The flag drops while the ended thread still writes its closing line.
    for _ in range(20):
        ticks.statuses = [F]
        cyclic.start_tree_thread()
        assert wait_until(lambda: not cyclic.is_running)
    assert ticks.count == 20
    assert ticks.runs() == ticks.threads


def test_an_exception_in_a_tick_is_logged_and_ticking_goes_on(cyclic, ticks, log_lines, pauses):
    ticks.error = ValueError("boom")
    cyclic.start_tree_thread()
    assert wait_until(lambda: ticks.count >= 3)
    assert cyclic.is_running
    cyclic.stop_tree_thread()
    errors = log_lines.messages("ERROR")
    assert len(errors) >= 2 and all(e.startswith("树线程执行tick操作失败: ") and "boom" in e for e in errors)
    assert set(pauses) == {0.1}


def test_each_cycle_pauses_outside_the_tick(cyclic, ticks, pauses):
    cyclic.start_tree_thread()
    assert wait_until(lambda: ticks.count >= 3)
    cyclic.stop_tree_thread()
    assert pauses and set(pauses) == {0.01}


def test_stop_during_a_long_tick_returns_after_its_bound(cyclic, ticks, log_lines):
    ticks.gate = threading.Event()
    cyclic.start_tree_thread()
    old = cyclic.tree_thread
    assert ticks.entered.wait(10)
    cyclic.stop_tree_thread()
    assert cyclic.tree_thread is None and not cyclic.is_running
    assert old.is_alive()
    ticks.gate.set()
    old.join(10)
    assert not old.is_alive() and ticks.count == 1
    assert log_lines.messages().count("树线程结束运行") == 1


# Holding the lock for a moment only catches the thread in its pause; holding
# it longer than a pause finds it waiting for the lock at its next cycle.
@pytest.mark.parametrize("held_before_stop", [0, 0.1], ids=["in-pause", "waiting-for-lock"])
def test_stop_under_the_tree_lock_lets_the_thread_end(cyclic, ticks, log_lines, held_before_stop):
    cyclic.start_tree_thread()
    assert wait_until(lambda: ticks.count >= 1)
    thread = cyclic.tree_thread
    with cyclic.tree_lock:
        time.sleep(held_before_stop)
        ticked = ticks.count
        cyclic.stop_tree_thread()
        # Still holding the lock: the join returned because the thread ended,
        # not because its one-second bound ran out.
        assert not thread.is_alive()
    assert ticks.count == ticked
    assert cyclic.tree_thread is None and not cyclic.is_running
    assert log_lines.messages().count("树线程结束运行") == 1
    cyclic.start_tree_thread()
    assert wait_until(lambda: ticks.count >= ticked + 2)


def test_start_after_a_timed_out_stop_never_ticks_beside_the_old_thread(cyclic, ticks):
    ticks.gate = threading.Event()
    cyclic.start_tree_thread()
    old = cyclic.tree_thread
    assert ticks.entered.wait(10)
    cyclic.stop_tree_thread()
    outcome = []

    def start():
        try:
            cyclic.start_tree_thread()
            outcome.append("started")
        except RuntimeError as error:
            outcome.append(str(error))

    starter = threading.Thread(target=start)
    starter.start()
    time.sleep(0.05)
    ticks.gate.set()
    starter.join(10)
    assert outcome in (["started"], [ALREADY_RUNNING])
    if outcome == ["started"]:
        assert wait_until(lambda: ticks.count >= 3)
        assert not old.is_alive() and cyclic.tree_thread is not old
    assert ticks.runs() == list(dict.fromkeys(ticks.runs()))
    assert len(tick_threads()) <= 1


def test_concurrent_stops_during_a_long_tick(cyclic, ticks, log_lines):
    ticks.gate = threading.Event()
    cyclic.start_tree_thread()
    assert ticks.entered.wait(10)
    failures = []

    def stop():
        try:
            cyclic.stop_tree_thread()
        except Exception as error:
            failures.append(error)

    stoppers = [threading.Thread(target=stop) for _ in range(4)]
    for stopper in stoppers:
        stopper.start()
    for stopper in stoppers:
        stopper.join(10)
    ticks.gate.set()
    assert failures == [] and not any(s.is_alive() for s in stoppers)
    assert log_lines.messages().count("停止树线程") == 1
    assert cyclic.tree_thread is None and not cyclic.is_running
    assert wait_until(lambda: not tick_threads())
    assert ticks.count == 1


def test_start_when_running_is_refused(cyclic, ticks, log_lines):
    cyclic.start_tree_thread()
    thread = cyclic.tree_thread
    with pytest.raises(RuntimeError) as excinfo:
        cyclic.start_tree_thread()
    assert str(excinfo.value) == ALREADY_RUNNING
    assert ("ERROR", ALREADY_RUNNING) in log_lines
    assert cyclic.tree_thread is thread and tick_threads() == [thread]


def test_start_without_a_tree_is_refused(cyclic, log_lines):
    with pytest.raises(RuntimeError) as excinfo:
        cyclic.start_tree_thread()
    assert str(excinfo.value) == TREE_MISSING
    assert log_lines == [("ERROR", TREE_MISSING)]
    assert not cyclic.is_running and cyclic.tree_thread is None and not tick_threads()


def test_stop_on_an_engine_never_started_does_nothing(cyclic, log_lines):
    cyclic.stop_tree_thread()
    assert log_lines == [] and cyclic.get_tree_status() == {"is_running": False}


class Unstartable(threading.Thread):
    def start(self):
        raise RuntimeError("can't start new thread")


def uncreatable(*args, **kwargs):
    raise RuntimeError("can't create thread")


@pytest.mark.parametrize("thread_class", [Unstartable, uncreatable], ids=["start-fails", "creation-fails"])
def test_a_failed_start_leaves_the_engine_idle(cyclic, ticks, monkeypatch, thread_class):
    host_threading = types.SimpleNamespace(**vars(threading))
    host_threading.Thread = thread_class
    monkeypatch.setattr(selvane, "threading", host_threading)
    with pytest.raises(RuntimeError, match="can't"):
        cyclic.start_tree_thread()
    assert not cyclic.is_running and cyclic.tree_thread is None
    monkeypatch.undo()
    cyclic.start_tree_thread()
    assert wait_until(lambda: ticks.count >= 1)
    assert cyclic.is_running


@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
@pytest.mark.parametrize("fatal", [KeyboardInterrupt, SystemExit])
def test_a_fatal_error_in_a_tick_clears_the_flag(cyclic, ticks, fatal):
    ticks.error = fatal()
    cyclic.start_tree_thread()
    assert wait_until(lambda: not cyclic.is_running)
    assert wait_until(lambda: not tick_threads())
    assert ticks.count == 1
    ticks.error = None
    cyclic.start_tree_thread()
    assert wait_until(lambda: ticks.count >= 2)


def test_stop_from_inside_a_tick_ends_the_thread_without_an_error(cyclic, log_lines):
    def stopping(node):
        cyclic.stop_tree_thread()
        return S

    cyclic.register_action_behavior("Stopping", stopping, [])
    cyclic.create_tree_from_text(tree_xml("<Stopping/>"))
    cyclic.start_tree_thread()
    assert wait_until(lambda: not tick_threads())
    assert log_lines.messages("ERROR") == []
    assert not cyclic.is_running and cyclic.tree_thread is None


def test_a_new_tree_is_ticked_from_the_next_cycle(cyclic, ticks):
    other = Ticks()
    cyclic.register_action_behavior("Other", other, [])
    cyclic.start_tree_thread()
    assert wait_until(lambda: ticks.count >= 1)
    cyclic.create_tree_from_text(tree_xml("<Other/>"))
    seen = ticks.count
    assert wait_until(lambda: other.count >= 3)
    assert ticks.count == seen


@pytest.mark.timeout(120)
def test_racing_starts_and_stops_leave_at_most_one_tick_thread(cyclic, ticks):
    errors = []

    def churn(seed):
        for i in range(60):
            try:
                if (i + seed) % 2:
                    cyclic.start_tree_thread()
                else:
                    cyclic.stop_tree_thread()
            except RuntimeError as error:
                if str(error) != ALREADY_RUNNING:
                    errors.append(error)
            except Exception as error:  # anything else is a fault
                errors.append(error)

    workers = [threading.Thread(target=churn, args=(seed,)) for seed in range(6)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(100)
    assert not any(worker.is_alive() for worker in workers)
    assert errors == []
    # No thread ever took up ticking again after another had ticked.
    runs = ticks.runs()
    assert len(runs) == len(set(runs))
    assert wait_until(lambda: len(tick_threads()) == (1 if cyclic.is_running else 0))
    if cyclic.is_running:
        assert tick_threads() == [cyclic.tree_thread]
    cyclic.stop_tree_thread()
    assert wait_until(lambda: not tick_threads())
    assert not cyclic.is_running
