"""A NUL in a tree document, literal or as a character reference, fails the
tree's creation in every engine, from text and from a file, with the
core's error naming line and column, in the shape each engine already
reports a bad document in."""
import asyncio
import contextlib

import pytest

from engine_support import tree_xml
from process_support import engines_collected, stopped_at_end  # noqa: F401 (fixture)
from norvane.core import BehaviorTreeFactory, TreeCreationError
from norvane.engine.corvash import ThreadEngine
from norvane.engine.morrava import ParallelEngine
from norvane.engine.ostrin import SequentialEngine
from norvane.engine.quessant import ParallelCyclicEngine
from norvane.engine.selvane import CyclicEngine
from norvane.engine.trigger.talvex import AsyncSequentialEngine

pytestmark = [
    pytest.mark.timeout(60),
    pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning"),
]

DOCUMENTS = {
    "literal-nul": tree_xml("<AlwaysSuccess/>") + "\0<<<garbage",
    "reference-to-nul": tree_xml('<AlwaysSuccess name="abc&#0;def"/>'),
}


def build_alone(create):
    """One-tree engines: the create call raises the core's error."""
    create()


def build_and_call(engine):
    """Multi-tree engines: the create call answers a tree id, and the first
    call on that tree reports why its worker could not build it."""
    def run(create):
        engine.get_tree_status(create())
    return run


@contextlib.contextmanager
def sequential():
    yield SequentialEngine(), build_alone, TreeCreationError


@contextlib.contextmanager
def cyclic():
    yield CyclicEngine(), build_alone, TreeCreationError


@contextlib.contextmanager
def asynchronous():
    engine = AsyncSequentialEngine()
    yield engine, lambda create: asyncio.run(asyncio.wait_for(create(), 20)), TreeCreationError


@contextlib.contextmanager
def threads():
    engine = ThreadEngine()
    try:
        yield engine, build_and_call(engine), RuntimeError
    finally:
        engine.stop_all_trees()


@contextlib.contextmanager
def processes(engine_class):
    with stopped_at_end(engine_class()) as engine:
        yield engine, build_and_call(engine), RuntimeError


ENGINES = {
    "SequentialEngine": sequential,
    "CyclicEngine": cyclic,
    "AsyncSequentialEngine": asynchronous,
    "ThreadEngine": threads,
    "ParallelEngine": lambda: processes(ParallelEngine),
    "ParallelCyclicEngine": lambda: processes(ParallelCyclicEngine),
}


@pytest.mark.parametrize("source", ["text", "file"])
@pytest.mark.parametrize("document", DOCUMENTS.values(), ids=DOCUMENTS.keys())
@pytest.mark.parametrize("engine_kind", ENGINES.values(), ids=ENGINES.keys())
def test_a_nul_fails_the_creation(engine_kind, document, source, tmp_path):
    with pytest.raises(TreeCreationError) as core_error:
        BehaviorTreeFactory().createTreeFromText(document)
    assert "line 1, column " in str(core_error.value)
    path = tmp_path / "tree.xml"
    path.write_text(document, encoding="utf-8")
    with engine_kind() as (engine, build, error_type):
        if source == "text":
            create = lambda: engine.create_tree_from_text(document)
        else:
            create = lambda: engine.create_tree_from_file(str(path))
        with pytest.raises(error_type) as raised:
            build(create)
    assert type(raised.value) is error_type
    assert str(raised.value).endswith(str(core_error.value))
