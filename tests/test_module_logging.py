"""Log records name the module that writes them, so an application can
quiet or filter norvane the usual loguru way, and the file, line and
function of the log call that wrote them."""
import pathlib
import threading
import traceback

import pytest
from loguru import logger

from norvane.engine import ostrin
from norvane.engine.trigger import pellin
from norvane.nodes import tamrel
from norvane.plugins.video import capture
from norvane.plugins.yolo import infer

pytestmark = pytest.mark.timeout(30)

ROOT = pathlib.Path(__file__).resolve().parents[1]


def line_of_call(path, call):
    """The line of `path` (from the project's root) where `call`, which
    occurs there once, begins."""
    text = (ROOT / path).read_text(encoding="utf-8")
    assert text.count(call) == 1, call
    return text[:text.index(call)].count("\n") + 1


class ZeroMilliseconds:
    """A node handle whose every integer input is 0."""

    def getInputInt(self, name, default=None):
        return 0


class FailingInfer(infer.VisionInfer):
    def _init_algorithm(self):
        self.attempted = threading.Event()

    def _process(self, image):
        self.attempted.set()
        raise ValueError("bad image")


def make_engine():
    ostrin.SequentialEngine()


def sleep_node_tick():
    tamrel.SleepNode.tick(ZeroMilliseconds())


def open_missing_video():
    assert capture.ParallVideoCapture("/nonexistent/clip.avi").start() is False


def fail_one_image():
    worker = FailingInfer()
    try:
        worker.process(object())
        assert worker.attempted.wait(10.0)
    finally:
        worker.stop()


# Kept alive: a dropped engine's finaliser writes a record of its own.
KEPT_ENGINES = []


def make_second_build_engine():
    KEPT_ENGINES.append(pellin.ThreadEngine())


# Each case makes its module write exactly one record.
MODULES = [
    (ostrin, make_engine, "初始化顺序引擎"),
    (tamrel, sleep_node_tick, "休眠节点执行，休眠时间: 0毫秒"),
    (capture, open_missing_video, "无法打开视频: /nonexistent/clip.avi"),
    (infer, fail_one_image, "图像处理时发生错误: bad image"),
    (pellin, make_second_build_engine, "初始化线程引擎"),
]
CASES = pytest.mark.parametrize(
    "module, write_one, message", MODULES, ids=[m.__name__ for m, _, _ in MODULES])

# Where each record above comes from: the source the module is built from
# (pellin is a second build of corvash.pyx), the log call in it and the
# function that call is in.
ORIGINS = [
    (ostrin, "src/norvane/engine/ostrin.pyx", 'log_info("初始化顺序引擎")', "__init__"),
    (tamrel, "src/norvane/nodes/tamrel.pyx", 'log_debug(f"休眠节点执行', "tick"),
    (capture, "src/norvane/plugins/video/capture.pyx", 'log_error(f"无法打开视频', "_open_and_start"),
    (infer, "src/norvane/plugins/yolo/infer.pyx", 'log_error(f"图像处理时发生错误', "_process_thread"),
    (pellin, "src/norvane/engine/corvash.pyx", 'log_info("初始化线程引擎")', "__init__"),
]


@pytest.fixture
def records():
    captured = []
    handler_id = logger.add(lambda m: captured.append(m.record), level=0)
    try:
        yield captured
    finally:
        logger.remove(handler_id)
        logger.enable("norvane")


@CASES
def test_records_name_the_writing_module(records, module, write_one, message):
    write_one()
    assert [(r["name"], r["message"]) for r in records] == [(module.__name__, message)]


@pytest.mark.parametrize("module, source, call, function", ORIGINS, ids=[m.__name__ for m, *_ in ORIGINS])
def test_records_name_the_file_line_and_function_of_the_call(records, module, source, call, function):
    write_one = {m: write for m, write, _ in MODULES}[module]
    write_one()
    (record,) = records
    # loguru's "module" is the stem of the file's name.
    assert (record["file"].path, record["file"].name, record["module"], record["line"], record["function"]) == (
        source, source.rpartition("/")[2], source.rpartition("/")[2].removesuffix(".pyx"),
        line_of_call(source, call), function)


def tick_without_tree():
    ostrin.SequentialEngine().tick_once()


def create_from_a_missing_file():
    ostrin.SequentialEngine().create_tree_from_file("/nonexistent/tree.xml")


# A step of an include logs, then raises: the record names the include's
# line of the log call, the traceback the line of the raise after it.
INCLUDE_SITES = [
    (tick_without_tree, RuntimeError, "tree_check.pxi", "log_error(TREE_NOT_CREATED)", "require_tree"),
    (create_from_a_missing_file, FileNotFoundError, "tree_file.pxi", "log_error(message)\n        raise FileNotFoundError",
     "require_tree_file"),
]


@pytest.mark.parametrize("call, error, include, log_call, function", INCLUDE_SITES,
                         ids=[function for *_, function in INCLUDE_SITES])
def test_shared_steps_log_under_the_engine_module_at_their_own_line(records, call, error, include, log_call,
                                                                   function):
    path = "src/norvane/_include/" + include
    line = line_of_call(path, log_call)

    with pytest.raises(error) as raised:
        call()

    record = records[-1]
    assert (record["name"], record["file"].path, record["line"], record["function"]) == (
        "norvane.engine.ostrin", path, line, function)
    frame = traceback.extract_tb(raised.value.__traceback__)[-1]
    assert (frame.filename, frame.lineno) == (path, line + 1)


def test_an_error_record_carries_its_exception(records):
    fail_one_image()
    (record,) = records
    assert record["level"].name == "ERROR"
    assert isinstance(record["exception"].value, ValueError)


@CASES
def test_disable_silences_and_enable_restores(records, module, write_one, message):
    for silenced in ("norvane", module.__name__.rpartition(".")[0], module.__name__):
        logger.disable(silenced)
        write_one()
        assert records == []
        logger.enable(silenced)
    write_one()
    assert [r["message"] for r in records] == [message]


@CASES
def test_a_replaced_module_logger_is_used(monkeypatch, module, write_one, message):
    calls = []

    class Recorder:
        def __getattr__(self, level):
            return lambda text: calls.append(text)

        def opt(self, **options):
            return self

    monkeypatch.setattr(module, "logger", Recorder())
    write_one()
    assert calls == [message]
