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

    def _process(self, image: np.ndarray):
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
