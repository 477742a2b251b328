"""A signal reaches a caller waiting on a ThreadEngine tree at once, whatever
the tree's worker is doing. A command that ticks once goes on in the worker
and the tree's next call waits for it; a command that ticks again and again
ends at its next tick. Either way the next call gets its own answer, and
the other callers and trees are served as usual.

The signal is a real SIGINT sent to this process; only the main thread runs
signal handlers, so the tests call from the main thread (pytest's), under a
handler that raises `Interrupted`, or, for the plain Ctrl-C, in a child
process with Python's own handler."""
import importlib
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from engine_support import call_in_thread, tree_xml
from waiting import inside_a_tree_wait, inside_a_wait, on_reaching, wait_until
from process_support import engines_collected  # noqa: F401 (fixture: a finaliser logs)
from norvane.core import NodeStatus
from norvane.engine.corvash import ThreadEngine
from norvane.nodes.halvet import SimpleActionNode

pytestmark = pytest.mark.timeout(90)

MODULES = ["norvane.engine.corvash", "norvane.engine.trigger.pellin"]

# The interrupt must come within a fraction of a second; the bound leaves
# room for a loaded machine and is still far inside every command below.
PROMPT = 2.0

# Built-in rounds for a second or so, and under `make stress` for some
# seconds (test_long_ticks.py measures the same).
QUICK_ROUNDS, LONG_ROUNDS = 200_000_000, 1_000_000_000

# How long a held Python tick waits for the test to let it end.
HELD_FOR = 30

# For the programs run as children, which use the tests' helpers.
TESTS = str(pathlib.Path(__file__).resolve().parent.parent)


class Interrupted(Exception):
    """What the tests' SIGINT handler raises."""


@pytest.fixture
def sigint_raises_interrupted():
    def raise_interrupted(signum, frame):
        raise Interrupted

    previous = signal.signal(signal.SIGINT, raise_interrupted)
    yield
    signal.signal(signal.SIGINT, previous)


class Signaller:
    """Sends SIGINT to this process from a thread of its own once `event` is
    set and the thread that entered the block is inside a wait on a tree,
    unless the block has ended first; keeps the time it did."""

    def __init__(self, event):
        self.event, self.sent_at = event, None
        self.done, self.waiting = threading.Event(), threading.Event()
        self.thread = threading.Thread(target=self._send, daemon=True)
        self.watch = on_reaching(inside_a_tree_wait, self.waiting.set)

    def __enter__(self):
        self.watch.__enter__()
        self.thread.start()
        return self

    def __exit__(self, *exc_info):
        self.watch.__exit__(*exc_info)
        self.done.set()
        self.thread.join(10)

    def _send(self):
        while not self.done.is_set():
            if self.event.wait(0.05) and self.waiting.wait(0.05):
                self.sent_at = time.monotonic()
                os.kill(os.getpid(), signal.SIGINT)
                return

    def delay(self):
        """Seconds from the signal to now."""
        return time.monotonic() - self.sent_at


class BuiltInLoop:
    """A tick that spends seconds in a Repeat of built-in nodes, between two
    tick functions that mark its start and its end."""

    operation = "tick_once"
    ends_when_left = False
    rounds = QUICK_ROUNDS

    def __init__(self):
        self.begun, self.ended = threading.Event(), threading.Event()

    def register(self, engine):
        engine.register_action_behavior("Begin", lambda node: self.begun.set() or NodeStatus.SUCCESS, [])
        engine.register_action_behavior("End", lambda node: self.ended.set() or NodeStatus.SUCCESS, [])
        return tree_xml("<Begin/>", f'<Repeat num_cycles="{self.rounds}"><AlwaysSuccess/></Repeat>', "<End/>")

    def release(self):
        """It ends by itself."""


class PythonTick:
    """A tick function that waits until the test lets it return (or until
    HELD_FOR seconds have passed)."""

    operation = "tick_once"
    ends_when_left = False

    def __init__(self):
        self.begun, self.ended, self.let_go = threading.Event(), threading.Event(), threading.Event()
        self.ticks = 0

    def tick(self, node):
        self.begun.set()
        self.let_go.wait(HELD_FOR)
        self.ended.set()
        return NodeStatus.SUCCESS

    def register(self, engine):
        engine.register_action_behavior("Held", self.tick, [])
        return tree_xml("<Held/>")

    def release(self):
        self.let_go.set()


class NeverSucceeding(PythonTick):
    """`tick_until_success` on a tree that fails, tick after tick, until the
    test lets it succeed (or until HELD_FOR seconds have passed)."""

    operation = "tick_until_success"
    # No one waits for it once its caller has left.
    ends_when_left = True

    def tick(self, node):
        self.ticks += 1
        if not self.begun.is_set():
            self.begun.set()
            self.deadline = time.monotonic() + HELD_FOR
        if not self.let_go.is_set() and time.monotonic() < self.deadline:
            return NodeStatus.FAILURE
        self.ended.set()
        return NodeStatus.SUCCESS


def released_once_waiting(state):
    """Lets the state's command end once the block's call waits for it."""
    return on_reaching(inside_a_wait, state.release)


class LongBuiltInLoop(BuiltInLoop):
    rounds = LONG_ROUNDS


WORKER_STATES = [
    pytest.param(BuiltInLoop, "norvane.engine.corvash", id="built-in loop"),
    pytest.param(LongBuiltInLoop, "norvane.engine.corvash", id="long built-in loop", marks=pytest.mark.stress),
    *(pytest.param(PythonTick, module, id=f"Python tick, {module}") for module in MODULES),
    *(pytest.param(NeverSucceeding, module, id=f"tick_until_success, {module}") for module in MODULES),
]


@pytest.mark.parametrize("state_class, module", WORKER_STATES)
def test_a_signal_reaches_a_caller_at_once_and_the_tree_keeps_serving(sigint_raises_interrupted,
                                                                       state_class, module):
    state = state_class()
    engine = importlib.import_module(module).ThreadEngine()
    try:
        tree_id = engine.create_tree_from_text(state.register(engine))
        other = engine.create_tree_from_text(tree_xml("<AlwaysSuccess/>"))
        with Signaller(state.begun) as signaller, pytest.raises(Interrupted):
            getattr(engine, state.operation)(tree_id)
        assert signaller.delay() < PROMPT
        assert not state.ended.is_set()
        # Another tree answers while the command goes on.
        assert engine.tick_once(other) is NodeStatus.SUCCESS
        if state.ends_when_left:
            # The loop has ended at its next tick, and the tree answers at
            # once, with no release from the test.
            status = engine.get_tree_status(tree_id)
            ticks = state.ticks
            time.sleep(0.2)
            assert state.ticks == ticks and not state.ended.is_set()
        else:
            assert not state.ended.is_set()
            # The tree's next call waits for the command in flight, then
            # gets its own answer, not the interrupted command's.
            with released_once_waiting(state):
                status = engine.get_tree_status(tree_id)
            assert state.ended.is_set()
        assert status["root_node"] == "root_sequence" and status["is_running"] is False
        # The tree keeps serving the commands that tick again and again.
        assert len(engine.tick_n_times(tree_id, 2)) == 2
    finally:
        state.release()
        engine.stop_all_trees()


def test_callers_queued_behind_an_interrupted_call_get_their_own_answers(sigint_raises_interrupted):
    state = PythonTick()
    engine = ThreadEngine()
    engine.register_action_behavior("Held", state.tick, [])
    # Each later command lasts a while in the worker, so that a reply
    # posted for the wrong caller would be seen before the right one.
    engine.register_action_behavior("Slowish", lambda node: time.sleep(0.05) or NodeStatus.SUCCESS, [])
    tree_id = engine.create_tree_from_text(tree_xml("<Held/>", "<Slowish/>"))
    keys = {"a": 1, "b": 2, "c": 3}
    all_queued = threading.Event()
    in_line = []

    def tick_write_and_read(key):
        with on_reaching(inside_a_tree_wait, lambda: in_line.append(key)):
            statuses = engine.tick_n_times(tree_id, keys[key])
        engine.set_blackboard_data(tree_id, key, keys[key])
        return statuses, engine.get_blackboard_data(tree_id, key)

    def queue_behind_the_tick():
        state.begun.wait(HELD_FOR)
        callers = [call_in_thread(tick_write_and_read, key) for key in keys]
        if wait_until(lambda: len(in_line) == len(keys)):
            all_queued.set()
        return callers

    queuer, queued = call_in_thread(queue_behind_the_tick)
    try:
        with Signaller(all_queued) as signaller, pytest.raises(Interrupted):
            engine.tick_once(tree_id)
        assert signaller.delay() < PROMPT
        queuer.join(10)
        state.release()
        ((_, callers),) = queued
        for thread, _ in callers:
            thread.join(20)
        assert [outcome for _, outcome in callers] == [
            [("ok", ([NodeStatus.SUCCESS] * rounds, rounds))] for rounds in keys.values()]
        assert engine.get_all_blackboard_data(tree_id) == keys
    finally:
        state.release()
        engine.stop_all_trees()
        queuer.join(10)


def test_a_call_interrupted_before_its_request_is_taken_withdraws_it(sigint_raises_interrupted):
    building, release = threading.Event(), threading.Event()
    ticks = []

    class SlowToBuild(SimpleActionNode):
        def __init__(self):
            building.set()
            release.wait(HELD_FOR)

        def tick(self, node):
            ticks.append(node)
            return NodeStatus.SUCCESS

    engine = ThreadEngine()
    engine.register_action_class(SlowToBuild)
    tree_id = engine.create_tree_from_text(tree_xml("<SlowToBuild/>"))
    record = engine.trees[tree_id]
    try:
        # The worker is still building the tree: the request waits in its slot.
        with Signaller(building) as signaller, pytest.raises(Interrupted):
            engine.tick_once(tree_id)
        assert signaller.delay() < PROMPT
        assert record["command"] == [None] and record["result"] == [None]
        release.set()
        assert engine.get_tree_status(tree_id)["node_count"] == 2
        assert ticks == []
        assert engine.tick_once(tree_id) is NodeStatus.SUCCESS and len(ticks) == 1
    finally:
        release.set()
        engine.stop_all_trees()


def test_a_call_interrupted_once_its_reply_came_drops_it():
    state = PythonTick()
    engine = ThreadEngine()
    tree_id = engine.create_tree_from_text(state.register(engine))
    record = engine.trees[tree_id]

    def interrupt_once_answered(signum, frame):
        # The handler runs with the tree's lock given up, so the worker
        # can post its reply before the interrupt leaves the call.
        state.release()
        assert wait_until(lambda: record["result"][0] is not None)
        raise Interrupted

    previous = signal.signal(signal.SIGINT, interrupt_once_answered)
    try:
        with Signaller(state.begun), pytest.raises(Interrupted):
            engine.tick_once(tree_id)
        assert record["command"] == [None] and record["result"] == [None]
        assert engine.get_tree_status(tree_id)["root_node"] == "root_sequence"
    finally:
        signal.signal(signal.SIGINT, previous)
        state.release()
        engine.stop_all_trees()


def test_a_stop_after_an_interrupted_call_waits_for_its_command_only(sigint_raises_interrupted):
    state = PythonTick()
    engine = ThreadEngine()
    tree_id = engine.create_tree_from_text(state.register(engine))
    record = engine.trees[tree_id]
    try:
        with Signaller(state.begun) as signaller, pytest.raises(Interrupted):
            engine.tick_once(tree_id)
        assert signaller.delay() < PROMPT
        with released_once_waiting(state):
            engine.stop_tree(tree_id)
        assert state.ended.is_set()
        assert not record["thread"].is_alive() and engine.trees == {}
        assert record["command"] == [False] and record["result"] == [None]
    finally:
        state.release()
        engine.stop_all_trees()


# Ctrl-C as a user gives it, with Python's own handler, on a tree of built-in
# nodes that never succeeds: the loop ends at its next tick, and the tree
# answers its next call at once.
NEVER_ENDING = textwrap.dedent("""
    import importlib, sys, threading
    sys.path.insert(0, sys.argv[2])
    from waiting import wait_until
    from loguru import logger
    logger.remove()
    engine = importlib.import_module(sys.argv[1]).ThreadEngine()
    tree_id = engine.create_tree_from_text(
        '<root BTCPP_format="4"><BehaviorTree ID="MainTree"><AlwaysFailure/></BehaviorTree></root>')
    other = engine.create_tree_from_text(
        '<root BTCPP_format="4"><BehaviorTree ID="MainTree"><AlwaysSuccess/></BehaviorTree></root>')
    engine.get_tree_status(tree_id)

    def say_once_running():
        # The worker runs the loop, so its caller waits for the reply.
        if wait_until(lambda: engine.trees[tree_id]["cond"].running is not None):
            print("ticking", flush=True)

    threading.Thread(target=say_once_running, daemon=True).start()
    try:
        engine.tick_until_success(tree_id)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        print(engine.tick_once(other), flush=True)
        print(engine.tick_once(tree_id), flush=True)
    engine.stop_all_trees()
""")


@pytest.mark.parametrize("module", MODULES)
def test_ctrl_c_reaches_a_caller_whose_command_never_ends(module):
    child = subprocess.Popen([sys.executable, "-c", NEVER_ENDING, module, TESTS],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ticking\n"
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
        assert (child.returncode, out) == (
            0, "interrupted\nNodeStatus.SUCCESS\nNodeStatus.FAILURE\n"), err
    finally:
        child.kill()
        child.wait(timeout=10)
