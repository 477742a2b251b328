"""Fixtures for the engine tests: a real engine, a scripted tree, recording fakes."""
import pytest

from engine_support import Recorder, Script, tree_xml
from norvane.engine.ostrin import SequentialEngine


@pytest.fixture
def engine():
    return SequentialEngine()


@pytest.fixture
def script(engine):
    """Register `Scripted` on `engine` and create a tree of one such node."""
    scripted = Script()
    engine.register_action_behavior("Scripted", scripted, [])
    engine.create_tree_from_text(tree_xml("<Scripted/>"))
    return scripted


@pytest.fixture
def recording_engine(engine):
    """`engine` with a recording fake factory and a recording fake tree."""
    engine.factory = Recorder()
    engine.tree = Recorder()
    return engine
