import enum
import multiprocessing
import pickle

import pytest

from norvane.core import NodeStatus


def test_members_and_kind():
    assert [m.name for m in NodeStatus] == ["IDLE", "RUNNING", "SUCCESS", "FAILURE", "SKIPPED"]
    assert [m.value for m in NodeStatus] == [0, 1, 2, 3, 4]
    assert issubclass(NodeStatus, enum.Enum)
    assert not issubclass(NodeStatus, int)
    assert NodeStatus.__module__ == "norvane.core"
    assert NodeStatus.__qualname__ == "NodeStatus"


@pytest.mark.parametrize("foreign", [2, 2.0, "SUCCESS", None, object(), ("SUCCESS",)])
def test_equality_with_foreign_objects_is_false(foreign):
    assert (NodeStatus.SUCCESS == foreign) is False
    assert (NodeStatus.SUCCESS != foreign) is True


@pytest.mark.parametrize("member", list(NodeStatus))
def test_pickle_round_trip_gives_the_same_member(member):
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(member, protocol)) is member


def _echo_status(inbox, outbox):
    received = inbox.get(timeout=20)
    from norvane.core import NodeStatus as ChildStatus

    outbox.put((received is ChildStatus[received.name], received.name, ChildStatus.FAILURE))


# Queue feeder threads of earlier tests make Python warn about fork; the child only uses the core.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
@pytest.mark.timeout(60)
@pytest.mark.parametrize("method", ["spawn", "fork"])
def test_status_crosses_a_child_process(method):
    ctx = multiprocessing.get_context(method)
    inbox, outbox = ctx.Queue(), ctx.Queue()
    child = ctx.Process(target=_echo_status, args=(inbox, outbox))
    child.start()
    try:
        inbox.put(NodeStatus.RUNNING)
        same, name, sent_back = outbox.get(timeout=30)
    finally:
        child.join(timeout=30)
        if child.is_alive():
            child.kill()
            child.join(5)
    assert same and name == "RUNNING"
    assert sent_back is NodeStatus.FAILURE
    assert child.exitcode == 0
