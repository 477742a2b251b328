"""ThreadEngine's trees from creation to stop: ids, registrations replayed
into new workers, trees the core refuses, stopping one tree or all."""
import gc
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from engine_support import HeldTick, tree_xml
from waiting import wait_until
from process_support import engines_collected  # noqa: F401 (fixture: a finaliser logs)
from norvane.core import NodeStatus
from norvane.engine.corvash import ThreadEngine
from norvane.nodes.halvet import SimpleActionNode

pytestmark = pytest.mark.timeout(30)

GOOD = tree_xml("<AlwaysSuccess/>")
REFUSED = tree_xml("<NoSuchAction/>")


@pytest.fixture
def thread_engine():
    engine = ThreadEngine()
    yield engine
    engine.stop_all_trees()


def workers(engine):
    return [record["thread"] for record in engine.trees.values()]


class InterleavingRegistry(dict):
    """A tree registry that lets other threads run between an id test and
    the insert that follows it, as a busy program's thread switches may, and
    keeps every record ever stored, the lost ones included."""

    def __init__(self):
        super().__init__()
        self.stored = []

    def __contains__(self, tree_id):
        held = super().__contains__(tree_id)
        time.sleep(0.001)
        return held

    def __setitem__(self, tree_id, record):
        self.stored.append(record)
        super().__setitem__(tree_id, record)


@pytest.fixture
def racing_engine():
    engine = ThreadEngine()
    engine.trees = InterleavingRegistry()
    yield engine
    engine.stop_all_trees()
    # A record lost from the registry can be stopped only through this list.
    for record in engine.trees.stored:
        with record["cond"]:
            record["command"][0] = False
            record["cond"].notify_all()
        record["thread"].join(10)


def create_at_once(engine, tree_id, callers, calls_each):
    """`callers` threads start together, each making `calls_each` creations
    with `tree_id`; returns every outcome: ("ok", id) or ("raised", error)."""
    start = threading.Barrier(callers)
    outcomes = [[] for _ in range(callers)]

    def create(outcome):
        start.wait(10)
        for _ in range(calls_each):
            try:
                outcome.append(("ok", engine.create_tree_from_text(GOOD, tree_id)))
            except Exception as error:
                outcome.append(("raised", error))

    threads = [threading.Thread(target=create, args=(outcome,), daemon=True)
               for outcome in outcomes]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(20)
    assert not any(thread.is_alive() for thread in threads)
    return [entry for outcome in outcomes for entry in outcome]


def stranded_workers(engine):
    """Workers of every record ever stored that outlive stop_all_trees."""
    engine.stop_all_trees()
    for record in engine.trees.stored:
        record["thread"].join(2)
    return [record["thread"] for record in engine.trees.stored if record["thread"].is_alive()]


def test_new_engine_holds_nothing_and_logs_once(log_lines):
    engine = ThreadEngine()
    assert (engine.trees, engine.action_registrations) == ({}, [])
    assert log_lines == [("INFO", "初始化线程引擎")]


@pytest.mark.parametrize("given, generated", [
    ((None, None), ["tree_0", "tree_1"]),
    (("mine", None), ["mine", "tree_1"]),
    (("", None), ["", "tree_1"]),
])
def test_generated_id_counts_the_trees_held(thread_engine, log_lines, given, generated):
    ids = [thread_engine.create_tree_from_text(GOOD, tree_id) for tree_id in given]
    assert ids == generated == thread_engine.get_tree_ids()
    assert [text for text in log_lines.messages("INFO") if text.startswith("创建行为树")] == [
        "创建行为树: " + tree_id for tree_id in ids]
    for thread in workers(thread_engine):
        assert not thread.daemon


def test_generated_id_that_is_held_is_refused(thread_engine, log_lines):
    thread_engine.create_tree_from_text(GOOD)
    thread_engine.create_tree_from_text(GOOD)
    thread_engine.stop_tree("tree_0")
    held = dict(thread_engine.trees)
    threads_before = threading.active_count()
    with pytest.raises(ValueError) as excinfo:
        thread_engine.create_tree_from_text(GOOD)
    assert str(excinfo.value) == "行为树ID tree_1 已存在"
    assert log_lines.messages("ERROR") == ["行为树ID tree_1 已存在"]
    assert thread_engine.trees == held
    assert threading.active_count() == threads_before
    assert thread_engine.create_tree_from_text(GOOD, "free") == "free"


def test_concurrent_creations_with_generated_ids_get_distinct_ids(racing_engine):
    outcomes = create_at_once(racing_engine, None, callers=4, calls_each=25)
    assert [kind for kind, _ in outcomes] == ["ok"] * 100
    assert sorted(tree_id for _, tree_id in outcomes) == sorted("tree_%d" % n for n in range(100))
    assert list(racing_engine.trees.values()) == racing_engine.trees.stored
    assert stranded_workers(racing_engine) == []


def test_concurrent_creations_with_one_id_refuse_all_but_one(racing_engine, log_lines):
    outcomes = create_at_once(racing_engine, "t", callers=4, calls_each=1)
    assert [entry for entry in outcomes if entry[0] == "ok"] == [("ok", "t")]
    refused = [error for kind, error in outcomes if kind == "raised"]
    assert [(type(error), str(error)) for error in refused] == [(ValueError, "行为树ID t 已存在")] * 3
    assert log_lines.messages("ERROR") == ["行为树ID t 已存在"] * 3
    assert len(racing_engine.trees.stored) == 1
    assert racing_engine.tick_once("t") == NodeStatus.SUCCESS
    assert stranded_workers(racing_engine) == []


@pytest.mark.parametrize("tree_id", ["", "t"])
def test_duplicate_id_leaves_the_held_tree_alone(thread_engine, tree_id):
    thread_engine.create_tree_from_text(GOOD, tree_id)
    thread_engine.set_blackboard_data(tree_id, "k", 1)
    record = thread_engine.trees[tree_id]
    with pytest.raises(ValueError, match=" 已存在$"):
        thread_engine.create_tree_from_text(REFUSED, tree_id)
    assert thread_engine.trees[tree_id] is record
    assert thread_engine.get_blackboard_data(tree_id, "k") == 1


def test_refused_tree_is_listed_and_answers_with_the_worker_error(thread_engine, log_lines):
    tree_id = thread_engine.create_tree_from_text(REFUSED)
    assert thread_engine.get_tree_ids() == [tree_id]
    assert ("INFO", "创建行为树: tree_0") in log_lines
    with pytest.raises(RuntimeError) as first:
        thread_engine.tick_once(tree_id)
    build_error = ('unknown node "NoSuchAction": neither a built-in node nor a '
                   "registered action (element <NoSuchAction>, line 1)")
    assert str(first.value) == (
        "行为树 tree_0 执行命令 tick_once 失败: 行为树线程 tree_0 发生错误: " + build_error)
    # The error reply is taken; the worker is gone and answers nothing more.
    with pytest.raises(RuntimeError) as later:
        thread_engine.get_tree_status(tree_id)
    assert str(later.value) == "行为树 tree_0 执行命令 get_status 失败: 行为树线程 tree_0 已结束"
    assert thread_engine.trees[tree_id]["command"] == [None]
    thread_engine.stop_tree(tree_id)
    assert thread_engine.get_tree_ids() == []


def test_registrations_reach_only_workers_started_after_them(thread_engine, log_lines):
    thread_engine.register_action_behavior("A", lambda node: NodeStatus.SUCCESS, [])
    first = thread_engine.create_tree_from_text(tree_xml("<A/>"))
    thread_engine.tick_once(first)
    thread_engine.register_action_behavior("B", lambda node: NodeStatus.FAILURE, [])
    thread_engine.register_action_behavior("A", lambda node: NodeStatus.FAILURE, [])
    second = thread_engine.create_tree_from_text(tree_xml("<A/><B/>"))
    # Both entries for "A" are replayed in order into the later worker; the
    # earlier worker never hears of the new ones.
    assert thread_engine.tick_once(first) == NodeStatus.SUCCESS
    assert thread_engine.tick_once(second) == NodeStatus.FAILURE
    replayed = [text for text in log_lines.messages("INFO") if text.startswith("注册动作节点")]
    assert replayed == ["注册动作节点: A",                   # stored
                        "注册动作节点: A",                   # first worker
                        "注册动作节点: B", "注册动作节点: A",  # stored
                        "注册动作节点: A", "注册动作节点: B", "注册动作节点: A"]  # second worker


class TuplePorts(SimpleActionNode):
    ports = ({"name": "x", "type": "int"},)


class NotANode:
    pass


@pytest.mark.parametrize("action_class, text, logged", [
    (TuplePorts, "Argument 'ports_list' has incorrect type (expected list, got tuple)", False),
    (NotANode, "节点类 NotANode 必须继承自SimpleActionNode", True),
])
def test_refused_class_registers_nothing(thread_engine, log_lines, action_class, text, logged):
    with pytest.raises(TypeError) as excinfo:
        thread_engine.register_action_class(action_class)
    assert str(excinfo.value) == text
    assert log_lines.messages("ERROR") == ([text] if logged else [])
    assert thread_engine.action_registrations == []


def test_class_registration_stores_its_tick_and_ports_themselves(thread_engine):
    class Ported(SimpleActionNode):
        ports = [{"name": "x", "type": "int"}]

        @staticmethod
        def tick(node):
            return NodeStatus.SUCCESS

    thread_engine.register_action_class(Ported)
    thread_engine.register_action_class(Ported, "Other")
    (first_id, tick, ports), (second_id, _, _) = thread_engine.action_registrations
    assert (first_id, second_id) == ("Ported", "Other")
    assert tick is Ported.tick and ports is Ported.ports


def test_tree_from_file(thread_engine, tmp_path):
    path = tmp_path / "tree.xml"
    path.write_text(GOOD, encoding="utf-8")
    tree_id = thread_engine.create_tree_from_file(str(path), "file")
    assert thread_engine.tick_once(tree_id) == NodeStatus.SUCCESS


@pytest.mark.parametrize("content, error", [(None, FileNotFoundError),
                                            (b"\xff\xfe<root/>", UnicodeDecodeError)])
def test_unreadable_file_raises_the_host_error_unlogged(thread_engine, log_lines, tmp_path,
                                                        content, error):
    path = tmp_path / "tree.xml"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(error):
        thread_engine.create_tree_from_file(str(path))
    assert log_lines == []
    assert thread_engine.trees == {}


def test_get_tree_ids_returns_a_new_list(thread_engine):
    thread_engine.create_tree_from_text(GOOD, "a")
    ids = thread_engine.get_tree_ids()
    ids.append("b")
    assert thread_engine.get_tree_ids() == ["a"]


def test_stop_tree_ends_the_worker_and_frees_the_id(thread_engine, log_lines):
    tree_id = thread_engine.create_tree_from_text(GOOD)
    record = thread_engine.trees[tree_id]
    thread_engine.tick_once(tree_id)
    thread_engine.stop_tree(tree_id)
    assert not record["thread"].is_alive()
    assert record["command"] == [False] and record["result"] == [None]
    assert log_lines[-1] == ("INFO", "停止行为树: tree_0")
    with pytest.raises(ValueError, match="^行为树ID tree_0 不存在$"):
        thread_engine.tick_once(tree_id)


def test_stop_tree_on_a_worker_that_already_ended(thread_engine, log_lines):
    tree_id = thread_engine.create_tree_from_text(REFUSED)
    thread = thread_engine.trees[tree_id]["thread"]
    thread.join(10)
    assert not thread.is_alive()
    thread_engine.stop_tree(tree_id)
    assert thread_engine.trees == {}
    assert log_lines[-1] == ("INFO", "停止行为树: tree_0")


def test_stop_all_trees_on_an_empty_engine_only_logs(thread_engine, log_lines):
    thread_engine.stop_all_trees()
    assert log_lines == [("INFO", "停止所有行为树")]


def test_stop_all_trees_leaves_no_thread_alive(thread_engine, log_lines):
    for xml in (GOOD, GOOD, REFUSED):
        thread_engine.create_tree_from_text(xml)
    thread_engine.tick_once("tree_0")
    threads = workers(thread_engine)
    thread_engine.stop_all_trees()
    assert thread_engine.trees == {}
    assert not set(threads) & set(threading.enumerate())
    # Workers log from their own threads, so only the stop lines keep an order.
    assert [text for text in log_lines.messages("INFO") if text.startswith("停止")] == [
        "停止行为树: tree_0", "停止行为树: tree_1", "停止行为树: tree_2", "停止所有行为树"]
    # The engine takes new trees afterwards.
    assert thread_engine.create_tree_from_text(GOOD) == "tree_0"


def test_stop_all_trees_passes_over_a_tree_another_thread_stopped(thread_engine, log_lines):
    long_tick = HeldTick()
    thread_engine.register_action_behavior("Long", long_tick, [])
    busy = thread_engine.create_tree_from_text(tree_xml("<Long/>"))
    thread_engine.create_tree_from_text(GOOD)
    thread_engine.create_tree_from_text(GOOD)
    threads = workers(thread_engine)
    ticker = threading.Thread(target=thread_engine.tick_once, args=(busy,), daemon=True)
    ticker.start()
    outcome = []
    stopper = threading.Thread(target=lambda: outcome.append(thread_engine.stop_all_trees()), daemon=True)
    assert long_tick.ticking.wait(10)
    stopper.start()
    try:
        # The walk waits on the busy tree while its next tree is stopped here.
        assert wait_until(lambda: thread_engine.trees[busy]["cond"].stopping)
        thread_engine.stop_tree("tree_1")
    finally:
        long_tick.release.set()
        stopper.join(10)
        ticker.join(10)
    assert outcome == [None]
    assert thread_engine.trees == {}
    assert not set(threads) & set(threading.enumerate())
    assert log_lines.messages("ERROR") == []


@pytest.mark.parametrize("xml_texts, stop_lines", [
    ((REFUSED,), ["停止行为树: tree_0", "停止所有行为树"]),
    # It says so even with nothing to stop, as stop_all_trees always does.
    ((), ["停止所有行为树"]),
])
def test_finaliser_stops_the_trees_left(log_lines, xml_texts, stop_lines):
    engine = ThreadEngine()
    for xml in xml_texts:
        engine.create_tree_from_text(xml)
    threads = workers(engine)
    for thread in threads:
        thread.join(10)  # ended by itself: a serving worker keeps its engine alive
    del engine
    gc.collect()
    assert [text for text in log_lines.messages("INFO") if text.startswith("停止")] == stop_lines


# An engine dropped while the program runs says it stopped its trees, as
# stop_all_trees always does; one left to the interpreter's finalisation,
# when the logger may be gone, writes nothing there.
DROPPED_AND_LEFT = textwrap.dedent("""
    import importlib, sys
    from loguru import logger
    logger.remove()
    logger.add(sys.stderr, format="{message}")
    ThreadEngine = importlib.import_module(sys.argv[1]).ThreadEngine
    left = ThreadEngine()
    dropped = ThreadEngine()
    del dropped
    logger.info("end of program")
""")


@pytest.mark.parametrize("module", ["norvane.engine.corvash", "norvane.engine.trigger.pellin"])
def test_finaliser_logs_the_stop_except_while_the_interpreter_finalises(module):
    child = subprocess.run([sys.executable, "-c", DROPPED_AND_LEFT, module],
                           capture_output=True, text=True, timeout=20)
    assert child.returncode == 0, child.stderr
    assert child.stderr.splitlines() == [
        "初始化线程引擎", "初始化线程引擎", "停止所有行为树", "end of program"]
