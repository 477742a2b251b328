"""A program that puts on a tree's command queue itself (`command_queues`)
starts the queue's feeder thread, which closes the queue's pipe ends when the
queue is closed: a stop must leave those ends to it, closing each once, or the
feeder's close fails and it never ends, and with it the program's exit."""
import multiprocessing.connection
import os
import time

import pytest

from process_support import COUNTER_XML
from process_support import engines_collected, method, parallel  # noqa: F401 (fixtures)

pytestmark = [
    pytest.mark.timeout(60),
    pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning"),
]


@pytest.fixture
def slow_pipe_closes(monkeypatch):
    """Every close of a connection lets other threads run just before the
    descriptor is closed, as a close that races another often does: two
    closes of one end then both reach the descriptor."""

    def slow_close(self):
        handle = self._handle
        time.sleep(0.02)
        os.close(handle)

    monkeypatch.setattr(multiprocessing.connection.Connection, "_close", slow_close)


@pytest.mark.parametrize("method", ["fork"], indirect=True)
def test_a_stop_leaves_the_feeders_ends_to_it(parallel, slow_pipe_closes):
    tree_id = parallel.create_tree_from_text(COUNTER_XML)
    command_queue = parallel.command_queues[tree_id]
    # An int is the notice of an abandoned call, which the child passes over.
    command_queue.put(0)
    feeder = command_queue._thread
    try:
        parallel.stop_tree(tree_id)
        feeder.join(10)
        assert not feeder.is_alive()
        assert command_queue._writer.closed and command_queue._reader.closed
    finally:
        if feeder.is_alive():
            # It would hold this test process's exit for ever.
            command_queue.cancel_join_thread()
