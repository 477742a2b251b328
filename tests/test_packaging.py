"""What an installed norvane carries and needs: its version, a core that
runs without libpugixml, and engines that need neither NumPy nor OpenCV."""
import importlib.metadata
import shutil
import subprocess
import sys

import pytest

import norvane
import norvane.core
from package_support import extension_modules

# Every module that the `video` and `yolo` extras do not serve.
BASE_MODULES = [name for name in extension_modules() if not name.startswith("norvane.plugins.")]


def test_version_is_the_installed_distributions():
    assert norvane.__version__ == importlib.metadata.version("norvane")


def test_engines_and_nodes_import_neither_numpy_nor_opencv():
    assert "norvane.engine.ostrin" in BASE_MODULES
    probe = ("import importlib, sys\n"
             f"for name in {BASE_MODULES!r}: importlib.import_module(name)\n"
             "print(sorted(name for name in ('numpy', 'cv2') if name in sys.modules))\n")
    result = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[]"


@pytest.mark.skipif(shutil.which("readelf") is None, reason="readelf (binutils) is not installed")
def test_core_carries_pugixml_in_itself():
    dynamic = subprocess.run(["readelf", "--dynamic", "--wide", norvane.core.__file__],
                             capture_output=True, text=True, timeout=30, check=True).stdout
    needed = [line for line in dynamic.splitlines() if "(NEEDED)" in line]
    assert needed, dynamic
    assert not [line for line in needed if "pugixml" in line]
    symbols = subprocess.run(["readelf", "--dyn-syms", "--wide", norvane.core.__file__],
                             capture_output=True, text=True, timeout=30, check=True).stdout
    assert "pugi" not in symbols
