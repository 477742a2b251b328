"""Fixtures for the engine tests: a real engine, a scripted tree, recording fakes."""
import multiprocessing
import sys

import pytest
from loguru import logger

from engine_support import Recorder, Script, tree_xml
from norvane.engine.ostrin import SequentialEngine

# A tree's child under forkserver is forked from the fork server with these
# already imported, instead of importing them itself: 100 ms a child, not
# 150. Set before any test starts the server, which imports them then.
multiprocessing.set_forkserver_preload(["process_support", "norvane.engine.morrava", "norvane.engine.quessant"])


@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(items):
    """Makes long forms, before the stress marker is selected on, of the
    spawn and forkserver cases of any_start_method files: a child costs
    under fork a few milliseconds to start, under spawn a third of a second."""
    for item in items:
        method = getattr(item, "callspec", None) and item.callspec.params.get("method")
        if (method in ("spawn", "forkserver") and item.get_closest_marker("any_start_method")
                and not item.get_closest_marker("every_start_method")):
            item.add_marker(pytest.mark.stress)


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


@pytest.fixture
def short_switch_interval():
    """Threads take turns with the GIL far more often: a race between them
    shows within a short test."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


@pytest.fixture
def quiet_log():
    """Silences, until the test ends, the records of each module it is given:
    a race provoked by many calls shows sooner without their cost."""
    quieted = []

    def quiet(module_name):
        logger.disable(module_name)
        quieted.append(module_name)

    yield quiet
    for module_name in quieted:
        logger.enable(module_name)
