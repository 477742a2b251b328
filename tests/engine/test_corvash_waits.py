"""What reaches a thread that waits on a ThreadEngine tree: an exception
sent to it (as thread-timeout helpers do) arrives while it waits, a call
made from inside its own wait is refused instead of waiting for itself, a
thread holding the tree's condition is served, and a stop waits for the
worker's own end whatever an interrupted join left behind."""
import ctypes
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from engine_support import call_in_thread, tree_xml
from process_support import engines_collected  # noqa: F401 (fixture: a finaliser logs)
from waiting import inside_a_join, inside_a_tree_wait, on_reaching, wait_until
from norvane.core import NodeStatus
from norvane.engine.corvash import ThreadEngine

pytestmark = pytest.mark.timeout(60)

# An exception sent to a waiting caller arrives within moments; the bound
# leaves room for a loaded machine and is far inside HELD_FOR.
PROMPT = 5.0
HELD_FOR = 30


class Sent(Exception):
    """What the tests send to a waiting thread."""


def send_exception(thread, exception_class):
    assert ctypes.pythonapi.PyThreadState_SetAsyncExc(
        ctypes.c_ulong(thread.ident), ctypes.py_object(exception_class)) == 1


class HeldTree:
    """An engine with one tree whose tick waits until `release` is set."""

    def __init__(self):
        self.begun, self.release, self.ended = threading.Event(), threading.Event(), threading.Event()
        self.engine = ThreadEngine()
        self.engine.register_action_behavior("Held", self.tick, [])
        self.tree_id = self.engine.create_tree_from_text(tree_xml("<Held/>"))
        self.record = self.engine.trees[self.tree_id]

    def tick(self, node):
        self.begun.set()
        self.release.wait(HELD_FOR)
        self.ended.set()
        return NodeStatus.SUCCESS

    def close(self):
        self.release.set()
        self.engine.stop_all_trees()


@pytest.fixture
def held():
    tree = HeldTree()
    yield tree
    tree.close()


def while_ticking(held):
    """The test's caller waits for the reply of the held tick itself."""
    return []


def behind_a_tick(held):
    """The test's caller waits for its turn behind another caller's tick."""
    first = call_in_thread(held.engine.tick_once, held.tree_id)
    assert held.begun.wait(10)
    return [first]


@pytest.mark.parametrize("place", [while_ticking, behind_a_tick])
def test_an_exception_sent_to_a_waiting_caller_arrives_while_it_waits(held, place):
    others = place(held)
    arrived, waiting = [], threading.Event()

    def call():
        try:
            with on_reaching(inside_a_tree_wait, waiting.set):
                held.engine.tick_once(held.tree_id)
        except Sent:
            arrived.append(time.monotonic())

    caller = threading.Thread(target=call, daemon=True)
    caller.start()
    assert held.begun.wait(10)
    assert wait_until(lambda: held.record["cond"].turn_taken)
    assert waiting.wait(10)
    sent_at = time.monotonic()
    send_exception(caller, Sent)
    caller.join(PROMPT)
    assert arrived and arrived[0] - sent_at < PROMPT
    assert not held.ended.is_set()
    # The tree's next call waits for the tick in progress and gets its own
    # answer; the caller that was in front gets its own.
    held.release.set()
    assert held.engine.get_tree_status(held.tree_id)["root_node"] == "root_sequence"
    for thread, outcome in others:
        thread.join(10)
        assert outcome == [("ok", NodeStatus.SUCCESS)]
    assert held.record["command"] == [None] and held.record["result"] == [None]


class Interrupted(Exception):
    """What the tests' SIGINT handler raises."""


def interrupt_main_thread_when(event):
    """Sends SIGINT to the main thread from a thread of its own once `event`
    is set; returns the sending thread."""
    def send():
        if event.wait(10):
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    return sender


@pytest.fixture
def sigint_handler():
    """Installs the handler the test sets in `handler[0]`."""
    handler = [None]
    previous = signal.signal(signal.SIGINT, lambda signum, frame: handler[0]())
    yield handler
    signal.signal(signal.SIGINT, previous)


CALL_INSIDE_OWN_CALL = ("行为树 tree_0 执行命令 get_status 失败: "
                        "当前线程已有一条命令在等待行为树 tree_0，不能在其等待中再次调用该行为树")


@pytest.mark.parametrize("place", [while_ticking, behind_a_tick])
def test_a_signal_handler_calling_the_tree_its_thread_waits_on_is_refused(held, sigint_handler,
                                                                         log_lines, place):
    others = place(held)
    refused = []

    def read_the_tree():
        try:
            held.engine.get_tree_status(held.tree_id)
        except RuntimeError as error:
            refused.append(str(error))
        held.release.set()

    sigint_handler[0] = read_the_tree
    waiting = threading.Event()
    sender = interrupt_main_thread_when(waiting)
    # The handler runs inside this wait, is refused at once, and lets the
    # tick end: the call itself then gets its answer.
    with on_reaching(inside_a_tree_wait, waiting.set):
        assert held.engine.tick_once(held.tree_id) is NodeStatus.SUCCESS
    sender.join(10)
    assert refused == [CALL_INSIDE_OWN_CALL]
    assert ("ERROR", CALL_INSIDE_OWN_CALL) in log_lines
    for thread, outcome in others:
        thread.join(10)
        assert outcome == [("ok", NodeStatus.SUCCESS)]
    assert held.engine.get_tree_status(held.tree_id)["root_node"] == "root_sequence"


# A signal handler that calls the tree whose creation it interrupted, before
# the worker's start: no worker could start while the handler waits, so
# the call waited for ever. Run in a child, as it could hang.
INSIDE_OWN_CREATION = textwrap.dedent("""
    import signal, threading
    from loguru import logger
    logger.remove()
    from norvane.engine.corvash import ThreadEngine

    engine = ThreadEngine()
    refused = []

    def read_the_tree(signum, frame):
        try:
            engine.get_tree_status("made")
        except RuntimeError as error:
            refused.append(str(error))

    class SignalledOnCreation(threading.Thread):
        def __init__(self, *args, **kwargs):
            signal.raise_signal(signal.SIGUSR1)
            super().__init__(*args, **kwargs)

    signal.signal(signal.SIGUSR1, read_the_tree)
    threading.Thread = SignalledOnCreation
    engine.create_tree_from_text(
        '<root BTCPP_format="4"><BehaviorTree ID="MainTree"><AlwaysSuccess/></BehaviorTree></root>',
        "made")
    print(refused, engine.tick_once("made"), flush=True)
    engine.stop_all_trees()
""")


def test_a_signal_handler_calling_the_tree_its_thread_creates_is_refused():
    try:
        child = subprocess.run([sys.executable, "-c", INSIDE_OWN_CREATION],
                               capture_output=True, text=True, timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail("the handler's call waited for ever")
    text = ("行为树 made 执行命令 get_status 失败: "
            "当前线程正在创建行为树 made，其工作线程启动之前不能调用该行为树")
    assert (child.returncode, child.stdout) == (0, repr([text]) + " NodeStatus.SUCCESS\n"), (
        child.stderr)


class OthersLookupsSeen(ThreadEngine):
    """Sets `other_looked_up` once a call from a thread other than the one
    that made it has looked its tree up: what such a call does next is take
    the tree's condition."""

    def __init__(self):
        super().__init__()
        self.maker = threading.get_ident()
        self.other_looked_up = threading.Event()

    def _check_tree_exists(self, tree_id):
        super()._check_tree_exists(tree_id)
        if threading.get_ident() != self.maker:
            self.other_looked_up.set()


def test_a_thread_holding_the_condition_is_served():
    engine = OthersLookupsSeen()
    tree_id = engine.create_tree_from_text(tree_xml("<AlwaysSuccess/>"))
    cond = engine.trees[tree_id]["cond"]
    try:
        with cond:
            assert engine.tick_once(tree_id) is NodeStatus.SUCCESS
            engine.set_blackboard_data(tree_id, "k", 1)
            with cond:
                assert engine.get_blackboard_data(tree_id, "k") == 1
            # Another thread's call waits until this one lets go: once it
            # is on its way to the condition, this thread's calls are still
            # served, and the other's read comes after them.
            other, outcome = call_in_thread(engine.get_blackboard_data, tree_id, "k")
            assert engine.other_looked_up.wait(10)
            engine.set_blackboard_data(tree_id, "k", 2)
            assert outcome == []
        other.join(10)
        assert outcome == [("ok", 2)]
        with cond:
            engine.stop_tree(tree_id)
        assert engine.trees == {}
    finally:
        engine.stop_all_trees()


def test_a_stop_after_an_interrupted_join_waits_for_the_worker(held, sigint_handler):
    worker = held.record["thread"]
    caller, outcome = call_in_thread(held.engine.tick_once, held.tree_id)
    assert held.begun.wait(10)

    def interrupt():
        raise Interrupted

    sigint_handler[0] = interrupt
    # A join's wait is not cut into slices: a signal that came just before
    # it began would be seen only once it ended. So the main thread signals
    # itself as it enters the wait, and its handler runs at once, there.
    main = threading.main_thread().ident
    with pytest.raises(Interrupted), on_reaching(
            inside_a_join, lambda: signal.pthread_kill(main, signal.SIGINT)):
        worker.join()
    # What CPython leaves behind an interrupted join: the thread counts as
    # ended, while its tick still runs.
    assert not worker.is_alive() and not held.ended.is_set()
    # The tick ends only once the stop waits for the worker.
    with on_reaching(inside_a_tree_wait, held.release.set):
        held.engine.stop_all_trees()
    assert held.ended.is_set() and held.record["cond"].ended
    assert held.engine.trees == {}
    caller.join(10)
    assert outcome == [("ok", NodeStatus.SUCCESS)]
