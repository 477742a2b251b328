import pytest

from child_process import result_from_child
from marked_nodes import CountToThree, run_registrations
from norvane.core import NodeStatus


# Queue feeder threads of earlier tests make Python warn about fork; the child only uses the core.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
@pytest.mark.timeout(60)
@pytest.mark.parametrize("method", ["spawn", "fork"])
def test_method_tick_registration_in_a_child_process(method):
    registrations = [("CountToThree", CountToThree.tick, [{"name": "count", "type": "int", "direction": "output"}])]
    statuses, count = result_from_child(method, run_registrations, registrations)
    assert statuses == [NodeStatus.RUNNING, NodeStatus.RUNNING, NodeStatus.SUCCESS]
    assert count == 3
