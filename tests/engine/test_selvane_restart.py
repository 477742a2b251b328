"""A start that follows a stop which gave up on a long tick, as the README
tells it: it waits for the rest of that tick, then starts the new thread."""
import threading

import pytest

from cyclic_support import stopped_engine, threads_running
from engine_support import HeldTick, call_in_thread, tree_xml
from norvane.engine.selvane import CyclicEngine

pytestmark = pytest.mark.timeout(60)


@pytest.fixture
def cyclic():
    yield from stopped_engine(CyclicEngine())


def test_a_start_after_a_timed_out_stop_waits_for_the_tick_then_starts(cyclic):
    held = HeldTick()
    cyclic.register_action_behavior("Held", held, [])
    cyclic.create_tree_from_text(tree_xml("<Held/>"))
    cyclic.start_tree_thread()
    old = cyclic.tree_thread
    try:
        assert held.ticking.wait(10)
        cyclic.stop_tree_thread()          # gives up after its 1 s bound
        assert old.is_alive()

        starter, outcome = call_in_thread(cyclic.start_tree_thread)
        # Behind the tick, on tree_lock: no answer while the tick lasts.
        starter.join(1.5)
        assert starter.is_alive() and outcome == []
    finally:
        held.release.set()
    starter.join(10)

    assert outcome == [("ok", None)]
    assert cyclic.is_running and cyclic.tree_thread is not old and not old.is_alive()
    assert len(threads_running("_tree_thread_func")) == 1
