from enum import Enum
from typing import Any, Dict, List

import numpy as np

from norvane.plugins.yolo.infer import VisionInfer

class ModelType(Enum):
    YOLO = "yolo"
    YOLOE = "yoloe"
    YOLO_WORLD = "yolo_world"

class YoloThreadedInfer(VisionInfer):
    model_names: List[str]
    task: str
    yolo_model: Any
    model_type: ModelType
    def __init__(self, model_path: str, names: List[str], task: str = "detect", verbose: bool = False) -> None: ...
    def _init_algorithm(self, model_path: str, names: List[str], task: str = "detect", verbose: bool = False) -> None: ...
    def process(self, image: np.ndarray) -> None: ...
    def _process(self, image: np.ndarray) -> Any: ...
    def update_classes(self, names: List[str]) -> None: ...
    def update_config(self, config: Dict[str, Any]) -> None: ...
