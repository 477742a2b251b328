"""The YOLO worker against a stand-in model that records every call."""
import threading
import time

import pytest

from norvane.plugins.yolo.infer import VisionInfer
from norvane.plugins.yolo.yolo import ModelType, YoloThreadedInfer
from vision_support import forked
from waiting import wait_until

pytestmark = pytest.mark.timeout(20)


@pytest.fixture
def fake(fake_ultralytics):
    return fake_ultralytics


# None of these is on disk: the path goes to Ultralytics as given, which
# loads it, fetches it (official weights, a URL) or refuses it.
@pytest.mark.parametrize(
    "path, verbose, weights_dir",
    [
        ("weights/yolov8n.pt", True, "weights"),
        ("yolov8n.pt", False, ""),
        ("yolov8n", False, ""),
        ("yolov5s.pt", False, ""),
        ("/a/b/yolo11n.yaml", False, "/a/b"),
        ("best_openvino_model", False, ""),
        ("https://example.com/models/yolov8n.pt", False, "https://example.com/models"),
    ],
)
def test_construction_sets_up_the_library_then_loads_the_model(fake, workers, path, verbose, weights_dir):
    names = ["person"]
    worker = workers(path, names, verbose=verbose)

    assert fake.calls[:3] == [
        ("set_logging", (), {"name": "ultralytics", "verbose": verbose}),
        ("settings.update", ({"weights_dir": weights_dir, "sync": False},), {}),
        ("YOLO", (path,), {"task": "detect", "verbose": verbose}),
    ]
    assert worker.model_names is names
    assert worker.task == "detect"
    assert isinstance(worker.yolo_model, fake.YOLO)
    assert worker._thread.is_alive()


NAMES = ["person", "car"]
WORLD_CALLS = [("set_classes", (NAMES,), {})]
YOLOE_CALLS = [("get_text_pe", (NAMES,), {}), ("set_classes", (NAMES, "text embeddings"), {})]


@pytest.mark.parametrize(
    "path, names, model_type, class_calls",
    [
        ("yolov8s-world.pt", NAMES, ModelType.YOLO_WORLD, WORLD_CALLS),
        ("models/yolov8s-worldv2.yaml", NAMES, ModelType.YOLO_WORLD, WORLD_CALLS),
        ("yolov8s-world.yml", NAMES, ModelType.YOLO_WORLD, WORLD_CALLS),
        ("yoloe-11s-seg.pt", NAMES, ModelType.YOLOE, YOLOE_CALLS),
        ("deep/dir/yoloe-v8l.yaml", NAMES, ModelType.YOLOE, YOLOE_CALLS),
        ("yoloe-11s-world.pt", NAMES, ModelType.YOLO_WORLD, WORLD_CALLS),
        ("yoloe-11s.pt", [], ModelType.YOLOE, []),
        ("yolov8s-world.pt", [], ModelType.YOLO_WORLD, []),
        ("yolov8n.pt", NAMES, ModelType.YOLO, []),
        ("YOLOE-11s.pt", NAMES, ModelType.YOLO, []),
        ("yoloe-11s.PT", NAMES, ModelType.YOLO, []),
        ("yolov8s-World.pt", NAMES, ModelType.YOLO, []),
        ("yoloe-11s.onnx", NAMES, ModelType.YOLO, []),
        ("yolov8s-world.engine", NAMES, ModelType.YOLO, []),
        ("yoloe-models/model.pt", NAMES, ModelType.YOLO, []),
        ("x-world/model.yaml", NAMES, ModelType.YOLO, []),
    ],
)
def test_model_family_decides_how_classes_are_applied(fake, workers, path, names, model_type, class_calls):
    worker = workers(path, names)

    assert worker.model_type is model_type
    assert fake.names("set_classes", "get_text_pe") == class_calls
    assert worker.model_names == names


@pytest.mark.parametrize(
    "task, call, extra",
    [("detect", "predict", {}), ("track", "track", {"persist": True})],
)
def test_each_image_goes_to_the_task_call(fake, workers, task, call, extra):
    worker = workers("yolov8n.pt", [], task)
    image = object()

    worker.process(image)

    assert wait_until(lambda: worker.get_result() is not None)
    assert worker.get_result()[1] is image
    (made,) = fake.names(call)
    assert made == (call, (), {"source": image, "show": False, **extra})


def test_task_can_be_switched_on_a_running_worker(fake, workers):
    worker = workers("yolov8n.pt", [])
    worker.process(1)
    assert wait_until(lambda: worker.get_result() == ("detected", 1))

    worker.task = "track"
    worker.process(2)

    assert wait_until(lambda: worker.get_result() == ("tracked", 2))


def test_unknown_task_is_reported_and_the_worker_goes_on(fake, workers, logs):
    worker = workers("yolov8n.pt", [], "segment")
    worker.process(1)
    assert logs.wait_for("不支持的任务类型: segment")

    worker.task = "detect"
    worker.process(2)
    assert wait_until(lambda: worker.get_result() == ("detected", 2))


class NameList(list):
    pass


@pytest.mark.parametrize(
    "current, config, calls, names, error",
    [
        (["a"], {}, [("set_classes", ([],), {})], [], None),
        ([], {}, [], [], None),
        (["a"], {"model_names": ["a"]}, [], ["a"], None),
        (["a"], {"model_names": ["a"], "task": "track"}, [], ["a"], None),
        (["a"], {"model_names": ["b", "c"]}, [("set_classes", (["b", "c"],), {})], ["b", "c"], None),
        (["a"], {"model_names": "a"}, [], ["a"], "model_names必须是列表类型"),
        (["a"], {"model_names": ("a",)}, [], ["a"], "model_names必须是列表类型"),
        (["a"], {"model_names": NameList(["b"])}, [], ["a"], "incorrect type"),
    ],
)
def test_update_config(fake, workers, current, config, calls, names, error):
    worker = workers("yolov8s-world.pt", current)
    fake.calls.clear()

    if error is None:
        assert worker.update_config(config) is None
    else:
        with pytest.raises(TypeError, match=error):
            worker.update_config(config)

    assert fake.calls == calls
    assert worker.model_names == names


@pytest.mark.parametrize("config", [[("model_names", [])], None])
def test_update_config_takes_only_a_dict(fake, workers, config):
    worker = workers("yolov8s-world.pt", ["a"])
    with pytest.raises(TypeError):
        worker.update_config(config)


def test_update_classes_on_a_plain_model_only_stores_the_names(fake, workers):
    worker = workers("yolov8n.pt", ["a"])
    fake.calls.clear()
    names = ["b"]

    worker.update_classes(names)

    assert worker.model_names is names and fake.calls == []
    with pytest.raises(TypeError):
        worker.update_classes(("c",))


def test_failing_set_classes_keeps_the_old_names(fake, workers):
    worker = workers("yolov8s-world.pt", ["a"])
    fake.fail_set_classes = RuntimeError("text model missing")

    with pytest.raises(RuntimeError, match="text model missing"):
        worker.update_classes(["b"])

    assert worker.model_names == ["a"]


def test_class_change_waits_for_the_inference_in_progress(fake, workers):
    worker = workers("yolov8s-world.pt", ["a"])
    fake.predict_gate = threading.Event()
    worker.process("image")
    assert fake.predict_entered.wait(3.0)

    changer = threading.Thread(target=worker.update_classes, args=(["b"],))
    changer.start()
    time.sleep(0.1)
    assert changer.is_alive() and worker.model_names == ["a"]

    fake.predict_gate.set()
    changer.join(timeout=3.0)

    assert not changer.is_alive() and worker.model_names == ["b"]
    order = [name for name, _, _ in fake.calls if name in ("predict done", "set_classes")]
    assert order == ["set_classes", "predict done", "set_classes"]


@pytest.mark.parametrize("path", ["yolov8s-world.pt", "yoloe-11s.pt"])
def test_a_forked_child_changes_classes_while_the_parent_is_inside_the_model(fake, workers, path):
    worker = workers(path, ["a"])
    fake.predict_gate = threading.Event()
    worker.process("image")
    assert fake.predict_entered.wait(3.0)

    def change_classes():
        worker.update_classes(["b"])
        assert worker.model_names == ["b"]

    try:
        assert forked(change_classes) == 0
    finally:
        fake.predict_gate.set()
    assert worker.model_names == ["a"]


def test_a_model_that_does_not_load_leaves_no_worker(fake):
    fake.fail_load = TypeError("not a loadable checkpoint")
    before = set(threading.enumerate())

    with pytest.raises(TypeError, match="not a loadable checkpoint"):
        YoloThreadedInfer("damaged.pt", [])

    assert set(threading.enumerate()) - before == set()
    assert [name for name, _, _ in fake.calls] == ["set_logging", "settings.update", "YOLO"]


def test_none_is_refused_and_never_reaches_the_model(fake, workers):
    worker = workers("yolov8n.pt", [])

    with pytest.raises(TypeError, match="图像不能为None"):
        worker.process(None)
    worker.process("image")

    assert wait_until(lambda: worker.get_result() is not None)
    assert [call[2]["source"] for call in fake.names("predict")] == ["image"]


def test_none_put_in_the_queue_another_way_never_reaches_the_model(fake, workers, logs):
    worker = workers("yolov8n.pt", [])

    VisionInfer.process(worker, None)
    assert logs.wait_for("图像处理时发生错误: 图像不能为None")
    worker.process("image")

    assert wait_until(lambda: worker.get_result() is not None)
    assert [call[2]["source"] for call in fake.names("predict")] == ["image"]


@pytest.mark.parametrize(
    "args",
    [(1, []), ("a.pt", ("x",)), ("a.pt", NameList()), ("a.pt", [], 3)],
)
def test_declared_argument_types(fake, args):
    with pytest.raises(TypeError, match="incorrect type"):
        YoloThreadedInfer(*args)
    assert fake.calls == []
