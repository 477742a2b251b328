"""ThreadEngine's workers seen from the calling threads: a worker that is
gone never leaves a caller waiting, and trees never wait on one another."""
import importlib
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time
import types

import pytest
from loguru import logger

from waiting import wait_until
from engine_support import HeldTick, call_in_thread, tree_xml
from process_support import engines_collected  # noqa: F401 (fixture: a finaliser logs)
from norvane.core import NodeStatus
from norvane.engine import corvash
from norvane.engine.corvash import ThreadEngine
from norvane.nodes.halvet import SimpleActionNode

pytestmark = pytest.mark.timeout(30)


@pytest.fixture
def thread_engine():
    engine = ThreadEngine()
    yield engine
    engine.stop_all_trees()


def still_alive(threads, timeout=20):
    """Joins the threads within one shared time-out; returns those left."""
    deadline = time.monotonic() + timeout
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    return [thread for thread in threads if thread.is_alive()]


@pytest.fixture
def slow_build(thread_engine):
    """Registers "SlowToBuild", whose instances are built only once the
    returned `release` event is set; `building` is set when a worker starts
    building one."""
    building, release = threading.Event(), threading.Event()

    class SlowToBuild(SimpleActionNode):
        def __init__(self):
            building.set()
            release.wait(20)

        def tick(self, node):
            return NodeStatus.SUCCESS

    thread_engine.register_action_class(SlowToBuild)
    yield building, release
    release.set()


def raise_system_exit(node):
    raise SystemExit(3)


def raise_keyboard_interrupt(node):
    raise KeyboardInterrupt


# The worker ends on these errors without a reply, as any thread does; the
# interrupt is reported by the thread machinery, which is expected here.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
@pytest.mark.parametrize("tick", [raise_system_exit, raise_keyboard_interrupt])
def test_worker_ended_by_an_error_outside_exception_fails_its_caller(thread_engine, log_lines,
                                                                     tick):
    thread_engine.register_action_behavior("Ending", tick, [])
    tree_id = thread_engine.create_tree_from_text(tree_xml("<Ending/>"))
    record = thread_engine.trees[tree_id]
    with pytest.raises(RuntimeError) as excinfo:
        thread_engine.tick_once(tree_id)
    text = "行为树 tree_0 执行命令 tick_once 失败: 行为树线程 tree_0 已结束"
    assert str(excinfo.value) == text
    assert log_lines.messages("ERROR") == [text]
    # The answer comes as the worker ends, before its thread is gone.
    assert still_alive([record["thread"]]) == []
    assert record["command"] == [None] and record["result"] == [None]
    with pytest.raises(RuntimeError, match="执行命令 reset 失败: 行为树线程 tree_0 已结束$"):
        thread_engine.reset_tree(tree_id)
    thread_engine.stop_tree(tree_id)
    assert thread_engine.trees == {}


def test_call_made_while_the_worker_builds_is_served_once_built(thread_engine, slow_build):
    building, release = slow_build
    tree_id = thread_engine.create_tree_from_text(tree_xml("<SlowToBuild/>"))
    assert building.wait(10)
    caller, outcome = call_in_thread(thread_engine.tick_once, tree_id)
    release.set()
    caller.join(10)
    assert outcome == [("ok", NodeStatus.SUCCESS)]


def test_stop_answers_a_request_the_worker_has_not_taken(thread_engine, slow_build):
    building, release = slow_build
    tree_id = thread_engine.create_tree_from_text(tree_xml("<SlowToBuild/>"))
    record = thread_engine.trees[tree_id]
    assert building.wait(10)
    sender, sent = call_in_thread(thread_engine.tick_once, tree_id)
    # The worker is still building, so the request stays in the slot.
    while True:
        with record["cond"]:
            if record["command"][0] is not None:
                break
    stopper, stopped = call_in_thread(thread_engine.stop_tree, tree_id)
    sender.join(10)
    assert not sender.is_alive()
    ((kind, error),) = sent
    assert kind == "raised" and isinstance(error, RuntimeError)
    assert str(error) == "行为树 tree_0 执行命令 tick_once 失败: 行为树 tree_0 已停止"
    release.set()
    stopper.join(10)
    assert stopped == [("ok", None)]
    assert not record["thread"].is_alive()
    assert record["command"] == [False] and record["result"] == [None]
    assert thread_engine.trees == {}


def test_worker_that_cannot_start_frees_its_id(thread_engine, monkeypatch):
    class Unstartable(threading.Thread):
        def start(self):
            raise RuntimeError("can't start new thread")

    monkeypatch.setattr(corvash, "threading",
                        types.SimpleNamespace(Thread=Unstartable))
    with pytest.raises(RuntimeError, match="^can't start new thread$"):
        thread_engine.create_tree_from_text(tree_xml("<AlwaysSuccess/>"), "t")
    assert thread_engine.trees == {}
    monkeypatch.undo()
    assert thread_engine.create_tree_from_text(tree_xml("<AlwaysSuccess/>"), "t") == "t"
    assert thread_engine.tick_once("t") == NodeStatus.SUCCESS


def test_a_call_made_while_the_worker_is_made_ends_when_it_cannot_start(thread_engine, monkeypatch):
    calls, records = [], []

    class CalledBeforeStart(threading.Thread):
        """A worker that cannot start, made while another thread already
        calls its tree: the id is held from before the worker exists."""

        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            records.append(thread_engine.trees["t"])
            calls.append(call_in_thread(thread_engine.tick_once, "t"))
            assert wait_until(lambda: records[0]["command"][0] is not None)

        def start(self):
            raise RuntimeError("can't start new thread")

    monkeypatch.setattr(corvash, "threading",
                        types.SimpleNamespace(Thread=CalledBeforeStart,
                                              current_thread=threading.current_thread))
    try:
        with pytest.raises(RuntimeError, match="^can't start new thread$"):
            thread_engine.create_tree_from_text(tree_xml("<AlwaysSuccess/>"), "t")
        ((caller, outcome),) = calls
        caller.join(10)
    finally:
        for record in records:  # a caller still waiting is let go
            with record["cond"]:
                record["result"][0] = ("error", "t", "let go by the test")
                record["cond"].notify_all()
        for caller, _ in calls:
            caller.join(10)
    ((kind, error),) = outcome
    assert kind == "raised" and str(error) == "行为树 t 执行命令 tick_once 失败: 行为树线程 t 已结束"
    assert thread_engine.trees == {}


def interrupt_out_of_start(thread_engine, slow_build, monkeypatch):
    """Ctrl-C out of the worker's start, which has started it: the worker
    is still building the tree."""
    building, release = slow_build

    class InterruptedStart(threading.Thread):
        def start(self):
            super().start()
            assert building.wait(10)
            raise KeyboardInterrupt

    monkeypatch.setattr(corvash, "threading",
                        types.SimpleNamespace(Thread=InterruptedStart,
                                              current_thread=threading.current_thread))
    return release.set


def interrupt_out_of_the_log_line(thread_engine, slow_build, monkeypatch):
    """Ctrl-C out of the creation's log line: the worker has started, and
    may have built the tree and be waiting for commands."""
    building, release = slow_build
    release.set()

    def sink(message):
        if message.record["message"] == "创建行为树: t":
            raise KeyboardInterrupt

    handler_id = logger.add(sink, level="INFO")
    return lambda: logger.remove(handler_id)


@pytest.mark.parametrize("interrupt", [interrupt_out_of_start, interrupt_out_of_the_log_line])
def test_an_interrupted_creation_leaves_no_tree_and_no_worker(thread_engine, log_lines,
                                                              slow_build, monkeypatch, interrupt):
    # A worker left serving a record that no longer holds its id could never
    # be stopped, and, not being a daemon, would hold the program's exit.
    then = interrupt(thread_engine, slow_build, monkeypatch)
    workers_before = set(threading.enumerate())
    try:
        with pytest.raises(KeyboardInterrupt):
            thread_engine.create_tree_from_text(tree_xml("<SlowToBuild/>"), "t")
    finally:
        then()
    monkeypatch.undo()
    assert thread_engine.trees == {}
    workers = [thread for thread in threading.enumerate() if thread not in workers_before]
    assert still_alive(workers) == []
    assert log_lines.messages("ERROR") == []
    # The id is free for a tree of its own.
    assert thread_engine.create_tree_from_text(tree_xml("<AlwaysSuccess/>"), "t") == "t"
    assert thread_engine.tick_once("t") == NodeStatus.SUCCESS


def test_trees_driven_from_several_threads_keep_their_own_blackboards(thread_engine):
    thread_engine.register_action_behavior(
        "Copy", lambda node: node.setOutput("out", node.getInputObject("in")) or NodeStatus.SUCCESS,
        [{"name": "in", "type": "object", "direction": "input"},
         {"name": "out", "type": "object", "direction": "output"}])
    tree_ids = [thread_engine.create_tree_from_text(tree_xml('<Copy in="{in}" out="{out}"/>'))
                for _ in range(4)]

    def drive(tree_id):
        seen = []
        for round_number in range(50):
            value = (tree_id, round_number)
            thread_engine.set_blackboard_data(tree_id, "in", value)
            thread_engine.tick_once(tree_id)
            seen.append(thread_engine.get_blackboard_data(tree_id, "out"))
        return seen

    callers = [call_in_thread(drive, tree_id) for tree_id in tree_ids]
    for thread, _ in callers:
        thread.join(20)
    for tree_id, (_, outcome) in zip(tree_ids, callers):
        assert outcome == [("ok", [(tree_id, n) for n in range(50)])]
        assert thread_engine.get_all_blackboard_data(tree_id) == {"in": (tree_id, 49),
                                                                  "out": (tree_id, 49)}


@pytest.mark.parametrize("module", ["norvane.engine.corvash", "norvane.engine.trigger.pellin"])
def test_callers_sharing_a_tree_each_get_their_own_answers(module):
    engine = importlib.import_module(module).ThreadEngine()
    tree_id = engine.create_tree_from_text(tree_xml("<AlwaysSuccess/>"))

    def write_and_read(key):
        seen = []
        for round_number in range(300):
            engine.set_blackboard_data(tree_id, key, (key, round_number))
            seen.append(engine.get_blackboard_data(tree_id, key))
        return seen

    keys = ["k0", "k1", "k2", "k3"]
    callers = [call_in_thread(write_and_read, key) for key in keys]
    try:
        assert still_alive([thread for thread, _ in callers]) == []
        assert [outcome for _, outcome in callers] == [
            [("ok", [(key, n) for n in range(300)])] for key in keys]
    finally:
        engine.stop_all_trees()
        still_alive([thread for thread, _ in callers], timeout=5)


def test_a_caller_that_calls_again_and_again_keeps_no_one_waiting(thread_engine):
    tree_id = thread_engine.create_tree_from_text(tree_xml("<AlwaysSuccess/>"))
    done = threading.Event()

    def call_again_and_again():
        while not done.is_set():
            thread_engine.set_blackboard_data(tree_id, "busy", 1)

    def call_a_hundred_times():
        return [thread_engine.tick_once(tree_id) for _ in range(100)]

    busy, _ = call_in_thread(call_again_and_again)
    caller, outcome = call_in_thread(call_a_hundred_times)
    try:
        # Moments when each caller waits its turn; for ever when the busy
        # one can take the turn back before the other has had it.
        caller.join(15)
        assert outcome == [("ok", [NodeStatus.SUCCESS] * 100)]
    finally:
        done.set()
        assert still_alive([busy, caller]) == []


class ArrivalsSeen(ThreadEngine):
    """Records the threads whose calls have looked their tree up."""

    def __init__(self):
        super().__init__()
        self.arrivals = []

    def _check_tree_exists(self, tree_id):
        super()._check_tree_exists(tree_id)
        self.arrivals.append(threading.current_thread())


# Callers queued behind the tick that ends the worker learn of the end one
# after another, as each leaves: not a wait slice (20 ms) later each, which
# made the last of 100 wait about a second.
QUEUED_BEHIND_THE_END = 100


@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
@pytest.mark.parametrize("tick", [raise_system_exit, raise_keyboard_interrupt])
def test_callers_queued_when_the_worker_ends_are_answered_at_once(tick):
    engine = ArrivalsSeen()
    ticking, release = threading.Event(), threading.Event()

    def ending_tick(node):
        ticking.set()
        release.wait(20)
        tick(node)

    engine.register_action_behavior("Ending", ending_tick, [])
    tree_id = engine.create_tree_from_text(tree_xml("<Ending/>"))
    callers = [call_in_thread(engine.tick_once, tree_id)]
    try:
        assert ticking.wait(10)
        callers += [call_in_thread(engine.tick_once, tree_id)
                    for _ in range(QUEUED_BEHIND_THE_END)]
        assert wait_until(lambda: len(engine.arrivals) == len(callers))
        released_at = time.monotonic()
        release.set()
        assert still_alive([thread for thread, _ in callers]) == []
        answered_in = time.monotonic() - released_at
    finally:
        release.set()
        engine.stop_all_trees()
    text = "行为树 tree_0 执行命令 tick_once 失败: 行为树线程 tree_0 已结束"
    assert [(kind, type(error), str(error)) for (_, ((kind, error),)) in callers] == (
        [("raised", RuntimeError, text)] * len(callers))
    assert answered_in < 0.5


def test_stop_answers_the_callers_queued_behind_a_long_tick(log_lines):
    engine = ArrivalsSeen()
    ticking, release = threading.Event(), threading.Event()
    ticks = []

    def long_tick(node):
        ticks.append(node)
        ticking.set()
        release.wait(20)
        return NodeStatus.SUCCESS

    engine.register_action_behavior("Long", long_tick, [])
    tree_id = engine.create_tree_from_text(tree_xml("<Long/>"))
    record = engine.trees[tree_id]
    first, first_outcome = call_in_thread(engine.tick_once, tree_id)
    queued = []
    stopper = None
    try:
        assert ticking.wait(10)
        queued = [call_in_thread(engine.tick_once, tree_id) for _ in range(3)]
        assert wait_until(lambda: len(engine.arrivals) == 4)
        stopper, stopped = call_in_thread(engine.stop_tree, tree_id)
        # The stop is known before it can take the tree's lock from the tick.
        assert wait_until(lambda: record["cond"].stopping)
    finally:
        release.set()
        callers = [first] + [thread for thread, _ in queued]
        assert still_alive(callers + ([stopper] if stopper else [])) == []
    assert first_outcome == [("ok", NodeStatus.SUCCESS)]
    text = "行为树 tree_0 执行命令 tick_once 失败: 行为树 tree_0 已停止"
    for _, outcome in queued:
        ((kind, error),) = outcome
        assert kind == "raised" and type(error) is RuntimeError and str(error) == text
    assert stopped == [("ok", None)]
    assert len(ticks) == 1
    assert not record["thread"].is_alive() and engine.trees == {}
    assert log_lines.messages("ERROR") == [text] * 3


def test_a_busy_tree_does_not_hold_up_another(thread_engine):
    blocking = HeldTick()
    busy, release = blocking.ticking, blocking.release
    thread_engine.register_action_behavior("Blocking", blocking, [])
    blocked_id = thread_engine.create_tree_from_text(tree_xml("<Blocking/>"))
    free_id = thread_engine.create_tree_from_text(tree_xml("<AlwaysSuccess/>"))
    blocked_caller, blocked = call_in_thread(thread_engine.tick_once, blocked_id)
    try:
        assert busy.wait(10)
        free_caller, free = call_in_thread(
            lambda: [thread_engine.tick_once(free_id), thread_engine.get_tree_status(free_id)])
        free_caller.join(10)
        assert free[0][0] == "ok" and free[0][1][0] == NodeStatus.SUCCESS
        assert blocked == [] and blocked_caller.is_alive()
    finally:
        release.set()
        blocked_caller.join(10)
    assert blocked == [("ok", NodeStatus.SUCCESS)]


def test_a_tick_that_calls_its_own_tree_fails_instead_of_waiting(thread_engine):
    def ask_own_tree(node):
        thread_engine.get_tree_status("t")
        return NodeStatus.SUCCESS

    thread_engine.register_action_behavior("AskOwnTree", ask_own_tree, [])
    thread_engine.create_tree_from_text(tree_xml("<AskOwnTree/>"), "t")
    with pytest.raises(RuntimeError) as excinfo:
        thread_engine.tick_once("t")
    assert str(excinfo.value) == (
        "行为树 t 执行命令 tick_once 失败: 处理命令 tick_once 时发生错误: "
        "行为树 t 执行命令 get_status 失败: 行为树线程 t 不能向自身发送命令")
    assert thread_engine.get_tree_status("t")["root_node"] == "root_sequence"


INTERRUPTED_CALLER = textwrap.dedent("""
    import signal, threading
    from loguru import logger
    from norvane.core import NodeStatus
    from norvane.engine.corvash import ThreadEngine

    logger.remove()
    release = threading.Event()

    def on_interrupt(signum, frame):
        release.set()  # the tick may end now; the caller is interrupted all the same
        raise KeyboardInterrupt

    def slow(node):
        print("ticking", flush=True)
        release.wait(20)
        return NodeStatus.FAILURE

    signal.signal(signal.SIGINT, on_interrupt)
    engine = ThreadEngine()
    engine.register_action_behavior("Slow", slow, [])
    engine.create_tree_from_text(
        '<root BTCPP_format="4"><BehaviorTree ID="MainTree"><Slow/></BehaviorTree></root>', "t")
    try:
        try:
            engine.tick_once("t")
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        print(engine.get_tree_status("t"), flush=True)
    finally:
        engine.stop_all_trees()
""")


def test_next_call_after_an_interrupted_one_gets_its_own_reply():
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_CALLER],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ticking\n"
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=20)
        assert child.returncode == 0, err
        assert out.splitlines() == [
            "interrupted", "{'is_running': False, 'root_node': 'Slow', 'node_count': 1}"]
    finally:
        child.kill()
        child.wait(timeout=10)


def test_a_call_does_not_displace_a_stop_marker(thread_engine):
    tree_id = thread_engine.create_tree_from_text(tree_xml("<AlwaysSuccess/>"))
    thread_engine.tick_once(tree_id)
    record = thread_engine.trees[tree_id]
    with record["cond"]:
        record["command"][0] = False  # as a stop on another thread leaves it
    with pytest.raises(RuntimeError) as excinfo:
        thread_engine.tick_once(tree_id)
    assert str(excinfo.value) == "行为树 tree_0 执行命令 tick_once 失败: 行为树 tree_0 已停止"
    assert record["command"] == [False]
    thread_engine.stop_tree(tree_id)
    assert not record["thread"].is_alive()


class StoppedRightAfterTheCheck(ThreadEngine):
    """Lets a stop on another thread run to its end between an operation's
    id check and what follows it, as a busy program's thread switches may."""

    def __init__(self):
        super().__init__()
        self.stop_next_checked = False

    def _check_tree_exists(self, tree_id):
        super()._check_tree_exists(tree_id)
        if self.stop_next_checked:
            self.stop_next_checked = False
            stopper, stopped = call_in_thread(self.stop_tree, tree_id)
            stopper.join(10)
            assert stopped == [("ok", None)]


@pytest.mark.parametrize("operation", ["tick_once", "stop_tree"])
def test_a_tree_stopped_after_the_id_check_is_reported_as_unknown(operation):
    engine = StoppedRightAfterTheCheck()
    tree_id = engine.create_tree_from_text(tree_xml("<AlwaysSuccess/>"))
    engine.stop_next_checked = True
    try:
        with pytest.raises(ValueError, match="^行为树ID tree_0 不存在$"):
            getattr(engine, operation)(tree_id)
        assert engine.trees == {}
    finally:
        engine.stop_all_trees()


# For the programs run as children, which use the tests' helpers.
TESTS = str(pathlib.Path(__file__).resolve().parent.parent)

# Two trees whose ticks read each other's blackboard, both ticking at once:
# each worker waits for the other, until one of the trees is stopped.
CROSSED_TICKS = textwrap.dedent("""
    import sys, threading
    sys.path.insert(0, sys.argv[1])
    from waiting import inside_a_tree_wait, on_reaching
    from loguru import logger
    from norvane.core import NodeStatus
    from norvane.engine.corvash import ThreadEngine

    logger.remove()
    engine = ThreadEngine()
    both_ticking = threading.Barrier(2)
    waiting = {"a": threading.Event(), "b": threading.Event()}

    def reading(other):
        def tick(node):
            both_ticking.wait(10)
            with on_reaching(inside_a_tree_wait, waiting[other].set):
                engine.get_blackboard_data(other, "k")
            return NodeStatus.SUCCESS
        return tick

    engine.register_action_behavior("ReadB", reading("b"), [])
    engine.register_action_behavior("ReadA", reading("a"), [])
    for tree_id, node in [("a", "ReadB"), ("b", "ReadA")]:
        engine.create_tree_from_text(
            '<root BTCPP_format="4"><BehaviorTree ID="MainTree"><' + node + '/></BehaviorTree></root>',
            tree_id)
        engine.set_blackboard_data(tree_id, "k", 1)
    outcomes = {}

    def tick(tree_id):
        try:
            outcomes[tree_id] = engine.tick_once(tree_id)
        except RuntimeError as error:
            outcomes[tree_id] = str(error)

    callers = [threading.Thread(target=tick, args=(tree_id,)) for tree_id in "ab"]
    for caller in callers:
        caller.start()
    # Each tick waits on the other's tree: neither caller is answered.
    assert all(event.wait(10) for event in waiting.values())
    print(sorted(outcomes), flush=True)
    engine.stop_tree("a")
    for caller in callers:
        caller.join()
    print(outcomes["a"], flush=True)
    print(outcomes["b"], flush=True)
    engine.stop_all_trees()
""")


def test_trees_whose_ticks_call_each_other_wait_until_one_is_stopped():
    child = subprocess.run([sys.executable, "-c", CROSSED_TICKS, TESTS], capture_output=True,
                           text=True, timeout=20)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == [
        "[]",
        "NodeStatus.SUCCESS",
        "行为树 b 执行命令 tick_once 失败: 处理命令 tick_once 时发生错误: "
        "行为树 a 执行命令 get_blackboard_data 失败: 行为树 a 已停止"]
