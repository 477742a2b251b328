"""The YOLO worker with the real Ultralytics library, on random weights.
test_yolo_real.py runs these in a pytest program of their own.

Models are built from the model descriptions that Ultralytics ships, so
nothing is downloaded; where Ultralytics would download (weights not on
disk, the text encoders of the open-vocabulary families), its calls are
replaced by recorders.
"""
import threading

import numpy as np
import pytest
from ultralytics.models.yolo.model import YOLOE, YOLOWorld

from norvane.plugins.yolo.yolo import ModelType
from waiting import wait_until

pytestmark = pytest.mark.timeout(300)


def frames_from_reader(make_video, captures, count):
    capture = captures(make_video(frames=count + 5, fps=50.0, size=(160, 128)))
    assert capture.start()
    frames = []
    while len(frames) < count:
        frame = capture.get_frame(wait_for_frame=True, timeout=2.0)
        assert frame is not None
        frames.append(frame)
    capture.stop()
    return frames


# The frames' own width: Ultralytics' default of 640 takes seconds an
# image on a loaded CPU, and changes nothing the checks look at.
IMAGE_SIZE = 160


def run_on(worker, frames):
    """Feeds the frames one at a time and returns the result of each."""
    worker.yolo_model.overrides["imgsz"] = IMAGE_SIZE
    results = []
    for frame in frames:
        before = worker.get_result()
        worker.process(frame)
        assert wait_until(lambda: worker.get_result() is not before, timeout=60.0)
        results.append(worker.get_result())
    return results


def test_detect_then_track_on_frames_from_the_reader(make_video, captures, workers):
    frames = frames_from_reader(make_video, captures, 4)
    worker = workers("yolov8n.yaml", [], "detect")
    assert worker.model_type is ModelType.YOLO

    for result in run_on(worker, frames[:2]):
        assert len(result) == 1
        assert result[0].orig_shape == (128, 160)
        assert result[0].boxes is not None

    worker.task = "track"
    tracked = run_on(worker, frames[2:])
    for result in tracked:
        assert len(result) == 1 and result[0].boxes is not None
    # persist=True keeps one tracker across the calls.
    trackers = worker.yolo_model.predictor.trackers
    assert len(trackers) == 1 and trackers[0].frame_id == 2


@pytest.mark.parametrize(
    "model_file, model_class, patched, model_type",
    [
        ("yolov8n-worldv2.yaml", YOLOWorld, ("set_classes",), ModelType.YOLO_WORLD),
        ("yoloe-11n.yaml", YOLOE, ("get_text_pe", "set_classes"), ModelType.YOLOE),
    ],
)
def test_open_vocabulary_families_on_real_models(monkeypatch, workers, model_file, model_class, patched, model_type):
    calls = []

    def recorder(name):
        def record(model, *args):
            calls.append((name, type(model), args))
            return "embeddings" if name == "get_text_pe" else None

        return record

    for name in patched:
        monkeypatch.setattr(model_class, name, recorder(name))
    names = ["person", "bus"]

    worker = workers(model_file, names)

    assert worker.model_type is model_type
    assert isinstance(worker.yolo_model, model_class)
    expected = [("set_classes", model_class, (names,))]
    if model_type is ModelType.YOLOE:
        expected = [("get_text_pe", model_class, (names,)), ("set_classes", model_class, (names, "embeddings"))]
    assert calls == expected

    calls.clear()
    worker.update_config({"model_names": ["cat"]})
    assert [call[0] for call in calls] == list(patched)
    assert worker.model_names == ["cat"]


@pytest.fixture
def no_downloads(monkeypatch, tmp_path):
    """Runs the test in an empty directory, with Ultralytics' download and
    release lookup replaced by recorders that fail: the list they fill is
    returned."""
    from ultralytics.utils import downloads

    monkeypatch.chdir(tmp_path)
    asked = []

    def refuse(name):
        def record(*args, **kwargs):
            asked.append(name)
            raise ConnectionError(f"{name} called in a test")

        return record

    for name in ("safe_download", "get_github_assets"):
        monkeypatch.setattr(downloads, name, refuse(name))
    return asked


# Weights not on disk go to Ultralytics, which fetches an official model's
# from its releases, and looks any other name up there first.
@pytest.mark.parametrize(
    "path, asked",
    [("yolov8n.pt", ["safe_download"]), ("yolov8n", ["safe_download"]), ("no-such-model.pt", ["get_github_assets"])],
)
def test_weights_not_on_disk_are_left_to_ultralytics(no_downloads, path, asked):
    from norvane.plugins.yolo.yolo import YoloThreadedInfer

    before = set(threading.enumerate())

    with pytest.raises((ConnectionError, FileNotFoundError)):
        YoloThreadedInfer(path, [])

    assert no_downloads == asked
    assert set(threading.enumerate()) - before == set()


def test_weights_on_disk_load_without_a_download(no_downloads, tmp_path, workers):
    from ultralytics import YOLO

    YOLO("yolov8n.yaml").save(tmp_path / "mine.pt")
    worker = workers("mine.pt", [])
    image = np.zeros((64, 80, 3), np.uint8)

    (result,) = run_on(worker, [image])[0]

    assert result.orig_shape == (64, 80)
    assert no_downloads == []


def test_no_frame_yet_is_refused_and_the_model_never_runs_on_sample_pictures(make_video, captures, workers):
    worker = workers("yolov8n.yaml", [])
    capture = captures(make_video(frames=5, size=(160, 128)))

    # Before the reader's first frame, get_frame() gives None.
    with pytest.raises(TypeError, match="图像不能为None"):
        worker.process(capture.get_frame())

    frames = frames_from_reader(make_video, captures, 1)
    results = run_on(worker, frames)
    assert [len(result) for result in results] == [1]
    assert results[0][0].orig_shape == (128, 160)
