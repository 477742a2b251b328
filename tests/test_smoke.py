import importlib

import pytest


def test_core_imports():
    import norvane.core  # noqa: F401


# These modules read files through their shared include, which keeps its own
# reference to os.path: the module itself binds no `os` it does not use.
@pytest.mark.parametrize("name", ["norvane.engine.lunnis", "norvane.engine.ostrin", "norvane.engine.selvane",
                                  "norvane.engine.trigger.talvex"])
def test_engine_module_binds_no_unused_os(name):
    assert not hasattr(importlib.import_module(name), "os")
