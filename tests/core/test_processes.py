import multiprocessing

import pytest

from marked_nodes import CountToThree, run_registrations
from norvane.core import NodeStatus


# Queue feeder threads of earlier tests make Python warn about fork; the child only uses the core.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
@pytest.mark.timeout(60)
@pytest.mark.parametrize("method", ["spawn", "fork"])
def test_method_tick_registration_in_a_child_process(method):
    ctx = multiprocessing.get_context(method)
    outbox = ctx.Queue()
    registrations = [("CountToThree", CountToThree.tick, [{"name": "count", "type": "int", "direction": "output"}])]
    child = ctx.Process(target=run_registrations, args=(registrations, outbox))
    child.start()
    try:
        statuses, count = outbox.get(timeout=30)
    finally:
        child.join(timeout=30)
        if child.is_alive():
            child.kill()
            child.join(5)
    assert statuses == [NodeStatus.RUNNING, NodeStatus.RUNNING, NodeStatus.SUCCESS]
    assert count == 3
