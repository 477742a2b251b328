"""CyclicEngine's tree and blackboard operations, alone and beside its tick
thread: argument checks, the tree check, files, and what the locks allow."""
import pathlib
import threading
import time

import pytest
from loguru import logger

from cyclic_support import stopped_engine
from waiting import wait_until
from engine_support import Recorder, tree_xml
from norvane.core import NodeStatus
from norvane.engine.selvane import CyclicEngine
from norvane.nodes.halvet import SimpleActionNode

S = NodeStatus.SUCCESS
TREE_MISSING = "行为树未创建，请先创建行为树"

pytestmark = pytest.mark.timeout(60)


class Node(SimpleActionNode):
    pass


def tick(node):
    return S


@pytest.fixture
def cyclic():
    yield from stopped_engine(CyclicEngine())


@pytest.fixture
def recording(cyclic):
    cyclic.factory = Recorder()
    cyclic.tree = Recorder()
    return cyclic


def start_ticking(engine, functor, name="Ticker"):
    """Build a one-node tree of `functor` and wait for its first tick."""
    first = threading.Event()

    def ticking(node):
        first.set()
        return functor(node)

    engine.register_action_behavior(name, ticking, [])
    engine.create_tree_from_text(tree_xml(f"<{name}/>"))
    engine.start_tree_thread()
    assert first.wait(10)


def test_fresh_engine(log_lines):
    engine = CyclicEngine()
    assert (engine.tree, engine.tree_thread, engine.running) == (None, None, False)
    assert engine.is_running is False and engine.get_tree_status() == {"is_running": False}
    assert log_lines == [("INFO", "初始化循环引擎")]
    with pytest.raises(AttributeError):
        engine.is_running = True


REJECTIONS = [
    ("register_action_behavior", (b"id", tick, ()), "action_id", "str", "bytes"),
    ("register_action_behavior", ("id", tick, ()), "ports_list", "list", "tuple"),
    ("register_action_class", (Node, 5), "action_id", "str", "int"),
    ("create_tree_from_text", (None,), "xml_text", "str", "NoneType"),
    ("create_tree_from_file", (pathlib.Path("t.xml"),), "file_path", "str", "PosixPath"),
    ("get_blackboard_data", (None,), "key", "str", "NoneType"),
    ("set_blackboard_data", (1, 1), "key", "str", "int"),
]


@pytest.mark.parametrize("operation, args, parameter, expected, got", REJECTIONS)
def test_wrong_argument_type_is_refused_first(recording, log_lines, operation, args, parameter, expected, got):
    with pytest.raises(TypeError) as excinfo:
        getattr(recording, operation)(*args)
    assert str(excinfo.value) == (
        f"Argument '{parameter}' has incorrect type (expected {expected}, got {got})")
    assert log_lines == [] and recording.factory.calls == [] and recording.tree.calls == []


@pytest.mark.parametrize("operation, args", [
    ("get_tree", ()),
    ("reset_tree", ()),
    ("get_blackboard_data", ("k",)),
    ("set_blackboard_data", ("k", 1)),
    ("get_all_blackboard_data", ()),
])
def test_tree_operations_need_a_tree(cyclic, log_lines, operation, args):
    with pytest.raises(RuntimeError) as excinfo:
        getattr(cyclic, operation)(*args)
    assert str(excinfo.value) == TREE_MISSING
    assert log_lines == [("ERROR", TREE_MISSING)]


def test_registration_and_tree_building(cyclic, log_lines):
    cyclic.register_action_class(Node, "Speak")
    tree = cyclic.create_tree_from_text(tree_xml("<Speak/>"))
    assert cyclic.get_tree() is tree and tree.tickOnce() == S
    cyclic.reset_tree()
    assert log_lines == [("INFO", "注册动作节点: Speak"), ("INFO", "从XML文本创建行为树"),
                         ("INFO", "行为树已重置")]
    with pytest.raises(Exception):
        cyclic.create_tree_from_text(tree_xml("<NeverRegistered/>"))
    assert cyclic.get_tree() is tree


def test_unregistered_class_is_refused(cyclic, log_lines):
    with pytest.raises(TypeError, match="^节点类 Recorder 必须继承自SimpleActionNode$"):
        cyclic.register_action_class(Recorder)
    assert log_lines == [("ERROR", "节点类 Recorder 必须继承自SimpleActionNode")]


def test_tree_from_file_goes_through_the_instance(tmp_path, log_lines):
    built = []

    class Custom(CyclicEngine):
        def create_tree_from_text(self, xml_text):
            built.append(xml_text)
            return "custom tree"

    path = tmp_path / "tree.xml"
    path.write_text("<root/>", encoding="utf-8")
    engine = Custom()
    assert engine.create_tree_from_file(str(path)) == "custom tree"
    assert built == ["<root/>"]
    missing = str(tmp_path / "missing.xml")
    with pytest.raises(FileNotFoundError, match="^行为树XML文件不存在: "):
        engine.create_tree_from_file(missing)
    with pytest.raises(OSError) as excinfo:
        engine.create_tree_from_file(str(tmp_path))
    assert str(excinfo.value).startswith(f"读取行为树XML文件失败: {tmp_path}, 错误: ")
    assert log_lines.messages("INFO")[-1] == "从文件创建行为树: " + str(path)


def test_blackboard_round_trip_and_failures(cyclic, log_lines):
    cyclic.create_tree_from_text(tree_xml("<AlwaysSuccess/>"))
    cyclic.set_blackboard_data("agent", {"speed": 3})
    assert cyclic.get_blackboard_data("agent") == {"speed": 3}
    assert cyclic.get_all_blackboard_data()["agent"] == {"speed": 3}
    with pytest.raises(KeyError) as excinfo:
        cyclic.get_blackboard_data("missing")
    assert excinfo.value.args[0].startswith("获取黑板数据失败: missing, 错误: ")
    assert log_lines.messages() == ["从XML文本创建行为树", "设置黑板数据: agent", excinfo.value.args[0]]


def test_listing_refuses_a_result_that_is_not_a_dict(recording, log_lines):
    recording.tree.results["GetAllRootBlackboardData"] = [("k", 1)]
    with pytest.raises(TypeError, match="^Expected dict, got list$"):
        recording.get_all_blackboard_data()
    assert log_lines == [("ERROR", "获取所有黑板数据失败, 错误: Expected dict, got list")]


def held_elsewhere(lock):
    """Whether a thread other than the caller holds `lock`, or the caller
    does: another thread cannot take it."""
    taken = []

    def try_lock():
        if lock.acquire(blocking=False):
            lock.release()
            taken.append(True)

    thread = threading.Thread(target=try_lock)
    thread.start()
    thread.join(10)
    return not taken


# (operation, arguments, what the core tree answers, the one log line)
BLACKBOARD_LINES = {
    "set": ("set_blackboard_data", ("k", 1), {}, "设置黑板数据: k"),
    "set fails": ("set_blackboard_data", ("k", 1), {"SetRootBlackboardData": ValueError},
                  "设置黑板数据失败: k, 错误: boom"),
    "get fails": ("get_blackboard_data", ("k",), {"GetRootBlackboardData": ValueError},
                  "获取黑板数据失败: k, 错误: boom"),
    "list fails": ("get_all_blackboard_data", (), {"GetAllRootBlackboardData": ValueError},
                   "获取所有黑板数据失败, 错误: boom"),
    "list is no dict": ("get_all_blackboard_data", (), {"GetAllRootBlackboardData": [("k", 1)]},
                        "获取所有黑板数据失败, 错误: Expected dict, got list"),
}


@pytest.mark.parametrize("operation, args, answers, line", BLACKBOARD_LINES.values(),
                         ids=BLACKBOARD_LINES.keys())
def test_blackboard_lines_are_written_after_the_blackboard_lock_is_released(recording, operation, args,
                                                                            answers, line):
    # Built here: an exception kept as a parameter would outlive the test.
    recording.tree.results.update(
        (name, answer("boom") if answer is ValueError else answer) for name, answer in answers.items())
    seen = []
    handler_id = logger.add(
        lambda message: seen.append((message.record["message"], held_elsewhere(recording.tree_lock),
                                     held_elsewhere(recording.blackboard_lock))),
        level=0)
    try:
        try:
            getattr(recording, operation)(*args)
        except Exception:
            pass
    finally:
        logger.remove(handler_id)
    # Still within the operation's tree_lock; past its blackboard_lock.
    assert seen == [(line, True, False)]


def test_create_returns_the_tree_this_call_built():
    class Replaced(CyclicEngine):
        """Stands for another thread that replaces the tree as soon as
        this call has released the lock."""

        @property
        def tree(self):
            return "another thread's tree"

        @tree.setter
        def tree(self, value):
            self.built = value

    engine = Replaced()
    tree = engine.create_tree_from_text(tree_xml("<AlwaysSuccess/>"))
    assert tree is engine.built and tree.tickOnce() == S


# --- beside the tick thread ---------------------------------------------------------

def test_a_tick_may_use_its_own_engine(cyclic):
    seen = []

    def counting(node):
        count = cyclic.get_blackboard_data("count") if seen else 0
        cyclic.set_blackboard_data("count", count + 1)
        seen.append(cyclic.get_all_blackboard_data()["count"])
        cyclic.get_tree()
        return S

    start_ticking(cyclic, counting)
    assert wait_until(lambda: len(seen) >= 5)
    cyclic.stop_tree_thread()
    assert seen[:5] == [1, 2, 3, 4, 5]


def test_other_threads_get_in_between_ticks(cyclic):
    # Each tick writes `a`, pauses, then writes `b`: a reader let in during a
    # tick would see them differ.
    ticks = []

    def paired(node):
        ticks.append(None)
        cyclic.set_blackboard_data("a", len(ticks))
        time.sleep(0.002)
        cyclic.set_blackboard_data("b", len(ticks))
        return S

    start_ticking(cyclic, paired)
    readings = []

    def read():
        seen = set()
        deadline = time.monotonic() + 20
        while len(seen) < 3 and time.monotonic() < deadline:
            entries = cyclic.get_all_blackboard_data()
            readings.append((entries["a"], entries["b"]))
            seen.add(entries["a"])
            time.sleep(0.001)

    readers = [threading.Thread(target=read) for _ in range(3)]
    for reader in readers:
        reader.start()
    for reader in readers:
        reader.join(30)
    cyclic.stop_tree_thread()
    assert all(a == b for a, b in readings)
    assert len({a for a, _ in readings}) >= 3, "the readers never saw the tree move on"


def test_concurrent_writers_lose_no_update(cyclic):
    ticks = []

    def writing(node):
        ticks.append(None)
        cyclic.set_blackboard_data("ticker", len(ticks))
        return S

    start_ticking(cyclic, writing)

    def write(writer):
        for i in range(50):
            cyclic.set_blackboard_data(f"w{writer}_{i}", i)
            # A read-modify-write made atomic by holding the engine's lock.
            with cyclic.tree_lock:
                cyclic.set_blackboard_data("total", cyclic.get_blackboard_data("total") + 1)

    cyclic.set_blackboard_data("total", 0)
    writers = [threading.Thread(target=write, args=(n,)) for n in range(4)]
    for writer in writers:
        writer.start()
    for writer in writers:
        writer.join(30)
    cyclic.stop_tree_thread()
    entries = cyclic.get_all_blackboard_data()
    assert entries["total"] == 200
    assert all(entries[f"w{w}_{i}"] == i for w in range(4) for i in range(50))
    assert entries["ticker"] >= 1
