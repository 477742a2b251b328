"""What an installed norvane carries and needs."""
import importlib.metadata
import shutil
import subprocess

import pytest

import norvane
import norvane.core


def test_version_is_the_installed_distributions():
    assert norvane.__version__ == importlib.metadata.version("norvane")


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
