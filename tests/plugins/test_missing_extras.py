"""A plug-in imported without the packages of its extra says which extra to
install, in a child interpreter where those packages are not installed."""
import importlib
import sys

import pytest

from child_process import result_from_child

pytestmark = pytest.mark.timeout(120)


BROKEN_LOAD = "libGL.so.1: cannot open shared object file: No such file or directory"


class Uninstalled:
    """A first import finder that answers for `packages` as an environment
    without them does, or, when `broken`, as one where they are installed
    but cannot load."""

    def __init__(self, packages, broken):
        self.packages = packages
        self.broken = broken

    def find_spec(self, name, path=None, target=None):
        if name.partition(".")[0] not in self.packages:
            return None
        if self.broken:
            raise ImportError(BROKEN_LOAD, name=name)
        raise ModuleNotFoundError(f"No module named {name!r}", name=name)


def import_without(module, packages, broken, outbox):
    sys.meta_path.insert(0, Uninstalled(packages, broken))
    try:
        importlib.import_module(module)
    except ImportError as failure:
        cause = failure.__cause__
        outbox.put((type(failure), str(failure), failure.name,
                    None if cause is None else (type(cause), str(cause))))
    else:
        outbox.put(None)


def failed_import(module, *packages, broken=False):
    # A fresh interpreter: the parent has all of these imported already.
    return result_from_child("spawn", import_without, module, set(packages), broken, timeout=90)


@pytest.mark.parametrize(
    "module, packages, extra",
    [
        ("norvane.plugins.video.capture", ["cv2"], "video"),
        # OpenCV needs NumPy; its own import is the one that misses it.
        ("norvane.plugins.video.capture", ["numpy"], "video"),
        ("norvane.plugins.yolo.infer", ["numpy"], "yolo"),
        ("norvane.plugins.yolo.yolo", ["ultralytics"], "yolo"),
        # Ultralytics needs both; its extra brings them.
        ("norvane.plugins.yolo.yolo", ["cv2", "numpy"], "yolo"),
    ],
)
def test_a_missing_package_names_the_extra(module, packages, extra):
    error_type, message, name, cause = failed_import(module, *packages)

    assert issubclass(error_type, ImportError)
    assert message == f"{module} requires the '{extra}' extra: pip install \"norvane[{extra}]\""
    assert name in packages
    # The original error stays the cause, naming the module that is missing.
    assert cause == (ModuleNotFoundError, f"No module named {name!r}")


def test_a_package_that_fails_to_load_keeps_its_own_error():
    # Installed but broken (a shared library missing): the extra would not
    # mend it, so the error is not dressed up as a missing extra.
    error_type, message, name, cause = failed_import(
        "norvane.plugins.video.capture", "cv2", broken=True)

    assert (error_type, message, name, cause) == (ImportError, BROKEN_LOAD, "cv2", None)
