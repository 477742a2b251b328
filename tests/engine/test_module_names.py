"""The names an engine module imports stay in its namespace, and its tree
file check asks the module's own `os`, so replacing it there has effect."""
import asyncio
import os
import time
import types

import pytest

from engine_support import tree_xml
from process_support import engines_collected, stopped_at_end  # noqa: F401 (fixture)
from norvane.core import BehaviorTreeFactory
from norvane.engine import lunnis, morrava, ostrin, quessant, selvane
from norvane.engine.cyclic import drovik
from norvane.engine.trigger import talvex

pytestmark = pytest.mark.timeout(60)


@pytest.mark.parametrize("module, names", [
    (morrava, {"os": os, "time": time, "BehaviorTreeFactory": BehaviorTreeFactory}),
    (quessant, {"os": os, "time": time}),
    (drovik, {"os": os, "time": time}),
    (talvex, {"os": os}),
    (ostrin, {"os": os}),
    (selvane, {"os": os}),
    (lunnis, {"os": os}),
], ids=lambda value: getattr(value, "__name__", None))
def test_imported_names_stay_in_the_module(module, names):
    assert {name: getattr(module, name, None) for name in names} == names


def test_a_parallel_engine_has_a_factory_of_its_own():
    with stopped_at_end(morrava.ParallelEngine()) as first, stopped_at_end(morrava.ParallelEngine()) as second:
        assert type(first.factory) is BehaviorTreeFactory and type(second.factory) is BehaviorTreeFactory
        assert first.factory is not second.factory


def create_with_sequential_engine(path):
    ostrin.SequentialEngine().create_tree_from_file(path)


def create_with_cyclic_engine(path):
    selvane.CyclicEngine().create_tree_from_file(path)


def create_with_async_engine(path):
    asyncio.run(asyncio.wait_for(talvex.AsyncSequentialEngine().create_tree_from_file(path), 20))


def create_with_parallel_engine(path):
    with stopped_at_end(morrava.ParallelEngine()) as engine:
        engine.create_tree_from_file(path)


def create_with_parallel_cyclic_engine(path):
    with stopped_at_end(quessant.ParallelCyclicEngine()) as engine:
        engine.create_tree_from_file(path)


@pytest.mark.parametrize("module, create", [
    (ostrin, create_with_sequential_engine),
    (selvane, create_with_cyclic_engine),
    (talvex, create_with_async_engine),
    (morrava, create_with_parallel_engine),
    (quessant, create_with_parallel_cyclic_engine),
], ids=lambda value: getattr(value, "__name__", None))
def test_the_file_check_asks_the_module_os(module, create, monkeypatch, tmp_path, log_lines):
    path = tmp_path / "tree.xml"
    path.write_text(tree_xml("<AlwaysSuccess/>"), encoding="utf-8")
    asked = []

    def exists(file_path):
        asked.append(file_path)
        return False

    monkeypatch.setattr(module, "os", types.SimpleNamespace(path=types.SimpleNamespace(exists=exists)))
    with pytest.raises(FileNotFoundError) as excinfo:
        create(str(path))
    assert str(excinfo.value) == f"行为树XML文件不存在: {path}"
    assert asked == [str(path)]
    assert ("ERROR", f"行为树XML文件不存在: {path}") in log_lines
