"""Trees created from several threads at once get the ids they would get one
after another, and every child started is one the engine holds."""
import threading

import pytest

from engine_support import call_in_thread
from process_support import COUNTER_XML, registry_of, tree_processes
from process_support import any_engine, engines_collected, method  # noqa: F401 (fixtures)

pytestmark = [
    pytest.mark.timeout(120),
    pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning"),
    pytest.mark.any_start_method,
]

CREATORS = 6


def create_at_once(engine, tree_id):
    """CREATORS threads released together, each creating one tree under
    `tree_id`; returns what each one returned or raised."""
    start = threading.Barrier(CREATORS)

    def create():
        start.wait(30)
        return engine.create_tree_from_text(COUNTER_XML, tree_id)

    calls = [call_in_thread(create) for _ in range(CREATORS)]
    for thread, _ in calls:
        thread.join(60)
    return [value for _, outcome in calls for _, value in outcome]


@pytest.mark.parametrize("tree_id, created", [
    pytest.param(None, sorted(f"tree_{i}" for i in range(CREATORS)), marks=pytest.mark.every_start_method),
    ("same", ["same"]),
])
def test_creations_from_several_threads_at_once(any_engine, tree_id, created):
    registry = registry_of(any_engine)
    try:
        outcomes = create_at_once(any_engine, tree_id)
        assert len(outcomes) == CREATORS
        assert sorted(o for o in outcomes if isinstance(o, str)) == created
        refused = [o for o in outcomes if not isinstance(o, str)]
        assert [(type(e), str(e)) for e in refused] == [(ValueError, f"行为树ID已存在: {tree_id}")] * len(refused)
        assert sorted(registry) == sorted(any_engine.command_queues) == created
        assert sorted(child.pid for child in tree_processes()) == sorted(child.pid for child in registry.values())
        # Each tree's queues lead to its own child.
        for held in created:
            any_engine.set_blackboard_data(held, "id", held)
        assert [any_engine.get_blackboard_data(held, "id") for held in created] == created
    finally:
        for child in tree_processes():
            if child not in registry.values():
                child.kill()
                child.join(10)
