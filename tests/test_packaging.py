"""What an installed norvane carries and needs."""
import shutil
import subprocess

import pytest

import norvane.core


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
