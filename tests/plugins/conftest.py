import os
import shutil
import tempfile

import cv2
import pytest
from loguru import logger

from fake_ultralytics import FakeUltralytics
from vision_support import LogRecorder, ReaderClock, frame_image

# Ultralytics reads these when it is first imported: keep its settings file in
# a throw-away directory and never let it reach the network or pip.
_ULTRALYTICS_HOME = tempfile.mkdtemp(prefix="norvane-ultralytics-")
os.environ["YOLO_CONFIG_DIR"] = _ULTRALYTICS_HOME
os.environ["YOLO_OFFLINE"] = "1"
os.environ["YOLO_AUTOINSTALL"] = "False"


def pytest_unconfigure(config):
    shutil.rmtree(_ULTRALYTICS_HOME, ignore_errors=True)


@pytest.fixture
def make_video(tmp_path):
    def make(frames=20, fps=50.0, size=(64, 48), name="clip.avi"):
        path = str(tmp_path / name)
        writer = cv2.VideoWriter(path, cv2.VideoWriter_fourcc(*"MJPG"), fps, size)
        assert writer.isOpened()
        for i in range(frames):
            writer.write(frame_image(i, size))
        writer.release()
        return path

    return make


@pytest.fixture
def logs():
    recorder = LogRecorder()
    sink_id = logger.add(recorder.sink, level="DEBUG", format="{message}")
    yield recorder
    logger.remove(sink_id)


@pytest.fixture
def captures():
    """Makes ParallVideoCapture objects and stops every one of them afterwards."""
    from norvane.plugins.video.capture import ParallVideoCapture

    made = []

    def make(*args, **kwargs):
        capture = ParallVideoCapture(*args, **kwargs)
        made.append(capture)
        return capture

    yield make
    for capture in made:
        capture.stop()
        if capture.thread is not None and capture.thread.ident is not None:
            capture.thread.join(timeout=3.0)
            assert not capture.thread.is_alive()


@pytest.fixture
def reader_clock(monkeypatch):
    """Puts a ReaderClock in place of the video reader's `time` module."""
    import norvane.plugins.video.capture as capture_module

    clock = ReaderClock()
    monkeypatch.setattr(capture_module, "time", clock)
    return clock


@pytest.fixture
def fake_ultralytics(monkeypatch):
    """Puts a FakeUltralytics in place of the YOLO module's YOLO, settings
    and set_logging."""
    import norvane.plugins.yolo.yolo as yolo_module

    stand_in = FakeUltralytics()
    for name in ("YOLO", "settings", "set_logging"):
        monkeypatch.setattr(yolo_module, name, getattr(stand_in, name))
    return stand_in


@pytest.fixture
def workers():
    """Builds YOLO workers and stops and joins them at the end of the test.
    A generous join: a real model may be inside predict when the test ends."""
    from norvane.plugins.yolo.yolo import YoloThreadedInfer

    made = []

    def make(*args, **kwargs):
        worker = YoloThreadedInfer(*args, **kwargs)
        made.append(worker)
        return worker

    yield make
    for worker in made:
        worker._stop_event.set()
        worker._thread.join(timeout=60.0)
        assert not worker._thread.is_alive()
