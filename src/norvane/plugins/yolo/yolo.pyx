# The YOLO inference worker: `YoloThreadedInfer` runs one Ultralytics model
# (YOLO, YOLOE or YOLO-World) on the images a `VisionInfer` worker takes.
# The model path goes to Ultralytics as given: it loads what it finds on
# disk or among the model descriptions it ships, and fetches the official
# weights it does not find (README, "What norvane does not do").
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


cdef str NO_IMAGE = "图像不能为None（视频读取器读到第一帧之前get_frame返回None）"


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

    def _forget_after_fork(self):
        super()._forget_after_fork()
        # The parent's worker may have been inside the model at the fork.
        self._model_lock = threading.Lock()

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
