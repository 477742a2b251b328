cimport cython

include "missing_extra.pxi"

# Ultralytics brings NumPy and OpenCV with it, so it is the first import to
# miss them as well.
try:
    from ultralytics import YOLO
    from ultralytics import settings
    from ultralytics.utils import set_logging
except ModuleNotFoundError as missing:
    raise missing_extra("yolo", missing) from missing
# Under C-level names, so that they add nothing to the module's namespace.
cdef object _ultralytics_checks = __import__("ultralytics.utils.checks", fromlist=["checks"])
cdef object _path_exists = __import__("os").path.exists
from enum import Enum
from norvane.plugins.yolo.infer import VisionInfer
from typing import Optional, Tuple, List, Dict, Any
from pathlib import Path
import numpy as np
import cv2
import os
import threading
import time


class ModelType(Enum):
    YOLO = "yolo"
    YOLOE = "yoloe"
    YOLO_WORLD = "yolo_world"


cdef str MODEL_MISSING = "模型文件不存在: "
cdef str MODEL_NOT_LOCAL = "模型文件须为本地文件: "
cdef str NO_IMAGE = "图像不能为None（视频读取器读到第一帧之前get_frame返回None）"


cdef int require_local_model(str model_path) except -1:
    """Refuses, before Ultralytics is asked, a model it would fetch: anything
    named by URL, and weights that are not on disk. Ultralytics would
    download an official model's weights, and look a custom name up online,
    before its own FileNotFoundError.

    A model description (.yaml, .yml) is left to Ultralytics: it finds the
    descriptions it ships (`yolov8n.yaml`) among its own files. For weights,
    the file that must exist is the one Ultralytics opens: it adds ".pt" to
    an official model's bare name and replaces the YOLOv5 and YOLOv3 names by
    their newer "u" builds, which it would fetch."""
    if "://" in model_path:
        raise FileNotFoundError(MODEL_NOT_LOCAL + model_path)
    if model_path.lower().endswith((".yaml", ".yml")):
        return 0
    weights = str(_ultralytics_checks.check_model_file_from_stem(model_path))
    weights = _ultralytics_checks.check_yolov5u_filename(weights, verbose=False)
    if not _path_exists(weights):
        raise FileNotFoundError(MODEL_MISSING + weights)
    return 0


cdef int require_image(object image) except -1:
    """None is no image: handed on, Ultralytics runs the model on its own
    sample pictures instead."""
    if image is None:
        raise TypeError(NO_IMAGE)
    return 0


class YoloThreadedInfer(VisionInfer):
    # `_model_lock` keeps a class-list change off the model while the worker
    # is inside `predict` or `track` on it, and the other way round.

    # `verbose` reaches Ultralytics as given: a `bool` annotation alone would
    # make Cython convert it on entry.
    @cython.locals(verbose=object)
    def _init_algorithm(self, model_path: str, names: List[str], task: str = "detect", verbose: bool = False):
        require_local_model(model_path)
        self._model_lock = threading.Lock()
        set_logging(name="ultralytics", verbose=verbose)
        settings.update({"weights_dir": os.path.dirname(model_path), "sync": False})
        self.model_names = names
        self.task = task
        self.yolo_model = YOLO(model_path, task=task, verbose=verbose)
        self.model_type = ModelType.YOLO
        path = Path(model_path)
        model_suffixes = (".pt", ".yaml", ".yml")
        if "-world" in path.stem and path.suffix in model_suffixes:
            self.model_type = ModelType.YOLO_WORLD
            if names:
                self.update_classes(names)
        elif "yoloe" in path.stem and path.suffix in model_suffixes:
            self.model_type = ModelType.YOLOE
            if names:
                self.update_classes(names)

    def process(self, image: np.ndarray):
        # Refused here, so that the caller learns of it; `_process` refuses
        # it too, for an image that reaches the queue another way.
        require_image(image)
        return super().process(image)

    def _process(self, image: np.ndarray):
        require_image(image)
        with self._model_lock:
            if self.task == "detect":
                return self.yolo_model.predict(source=image, show=False)
            elif self.task == "track":
                return self.yolo_model.track(source=image, show=False, persist=True)
        raise ValueError(f"不支持的任务类型: {self.task}")

    def update_classes(self, names: List[str]):
        with self._model_lock:
            if self.model_type == ModelType.YOLO_WORLD:
                self.yolo_model.set_classes(names)
            elif self.model_type == ModelType.YOLOE:
                model = self.yolo_model
                model.set_classes(names, self.yolo_model.get_text_pe(names))
            self.model_names = names

    def update_config(self, config: Dict[str, Any]):
        model_names = config.get("model_names", [])
        if self.model_names != model_names:
            if not isinstance(model_names, list):
                raise TypeError("model_names必须是列表类型")
            self.update_classes(model_names)
