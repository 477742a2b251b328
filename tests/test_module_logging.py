"""Log records name the module that writes them, so an application can
quiet or filter norvane the usual loguru way, and the source file and the
function that wrote them."""
import threading

import pytest
from loguru import logger

from norvane.engine import ostrin
from norvane.engine.trigger import pellin
from norvane.nodes import tamrel
from norvane.plugins.video import capture
from norvane.plugins.yolo import infer

pytestmark = pytest.mark.timeout(30)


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


def make_second_build_engine():
    pellin.ThreadEngine()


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
# (pellin is a second build of corvash.pyx) and the function that logged.
ORIGINS = [
    (ostrin, "src/norvane/engine/ostrin.pyx", "__init__"),
    (tamrel, "src/norvane/nodes/tamrel.pyx", "tick"),
    (capture, "src/norvane/plugins/video/capture.pyx", "_open_and_start"),
    (infer, "src/norvane/plugins/yolo/infer.pyx", "_process_thread"),
    (pellin, "src/norvane/engine/corvash.pyx", "__init__"),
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


@pytest.mark.parametrize("module, source, function", ORIGINS, ids=[m.__name__ for m, _, _ in ORIGINS])
def test_records_name_the_source_file_and_the_function(records, module, source, function):
    write_one = {m: write for m, write, _ in MODULES}[module]
    write_one()
    (record,) = records
    # loguru's "module" is the stem of the file's name.
    assert (record["file"].path, record["file"].name, record["module"], record["function"], record["line"]) == (
        source, source.rpartition("/")[2], source.rpartition("/")[2].removesuffix(".pyx"), function, 0)


def test_shared_steps_log_under_the_engine_module(records):
    with pytest.raises(RuntimeError):
        ostrin.SequentialEngine().tick_once()
    assert [(r["name"], r["file"].name, r["function"]) for r in records] == [
        ("norvane.engine.ostrin", "ostrin.pyx", "__init__"),
        # The check comes from an include; the record still names the module.
        ("norvane.engine.ostrin", "ostrin.pyx", "require_tree"),
    ]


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
