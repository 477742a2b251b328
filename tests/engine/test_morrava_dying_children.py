"""A child that dies at any moment (inside a tick, holding its reply lock,
half-way through writing a reply) fails only its own tree's calls, and
promptly; a child whose engine's process has died ends by itself."""
import contextlib
import gc
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from norvane.core import NodeStatus
from engine_support import call_in_thread
from process_support import COUNTER_XML, START_METHODS, registry_of, still_running, tree_xml
from waiting import wait_until
from process_support import any_engine, engines_collected, method, parallel  # noqa: F401 (fixtures)

pytestmark = [
    pytest.mark.timeout(120),
    pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning"),
    pytest.mark.any_start_method,
]

HERE = pathlib.Path(__file__).resolve().parent

# Far above the second a call should need to notice that its child died, so
# that a loaded machine cannot fail a test; far below "for ever".
ANSWER_SECONDS = 10


def start_ticking(engine, tree_id):
    """Makes the tree tick in its child, from a thread of this process: on
    command in a ParallelEngine, by the child's own tick thread in a
    ParallelCyclicEngine."""
    start = engine.tick_once if hasattr(engine, "tick_once") else engine.start_tree_thread
    return call_in_thread(start, tree_id)


def answer_of(call, *args):
    """What call(*args) returns or raises; fails the test when it has not
    ended within ANSWER_SECONDS."""
    thread, outcome = call_in_thread(call, *args)
    thread.join(ANSWER_SECONDS)
    assert outcome, f"{call.__name__}{args} has not ended after {ANSWER_SECONDS} s"
    return outcome[0][1]


def neighbours(engine, count=2):
    """Trees beside the one a test kills, each with `k` set to its own id."""
    tree_ids = [engine.create_tree_from_text(COUNTER_XML) for _ in range(count)]
    for tree_id in tree_ids:
        engine.set_blackboard_data(tree_id, "k", tree_id)
    return tree_ids


def check_still_answering(engine, tree_ids):
    for tree_id in tree_ids:
        assert answer_of(engine.get_blackboard_data, tree_id, "k") == tree_id
        assert answer_of(engine.get_all_blackboard_data, tree_id)["k"] == tree_id


def check_ended(engine, tree_id):
    error = answer_of(engine.get_tree_status, tree_id)
    assert isinstance(error, RuntimeError)
    assert str(error).startswith(f"行为树进程已退出: {tree_id}, 退出码: ")


def test_a_dead_child_is_noticed_while_another_trees_replies_keep_coming(parallel, tmp_path):
    ticking = tmp_path / "ticking"
    dying = parallel.create_tree_from_text(tree_xml(f'<AnnouncedSlow flag="{ticking}"/>'))
    quiet = tmp_path / "quiet"
    chattering = parallel.create_tree_from_text(tree_xml(f'<Chatter flag="{quiet}"/>'))
    assert parallel.tick_once(chattering) == NodeStatus.SUCCESS
    time.sleep(0.5)  # a backlog of its replies builds up
    call, outcome = call_in_thread(parallel.tick_once, dying)
    try:
        assert wait_until(ticking.exists)
        os.kill(registry_of(parallel)[dying].pid, signal.SIGKILL)
        call.join(ANSWER_SECONDS)
        assert [(kind, str(error)) for kind, error in outcome] == [("raised", f"行为树进程已退出: {dying}, 退出码: -9")]
    finally:
        quiet.touch()
        call.join(30)


@pytest.mark.every_start_method
def test_a_child_dying_with_its_reply_lock_held_stops_only_its_own_tree(any_engine):
    dying = any_engine.create_tree_from_text(tree_xml("<DieHoldingTheReplyLock/>"))
    others = neighbours(any_engine)
    child = registry_of(any_engine)[dying]
    call, outcome = start_ticking(any_engine, dying)
    assert wait_until(lambda: not child.is_alive())
    call.join(ANSWER_SECONDS)
    assert outcome, "the call that made the child die has not ended"
    check_still_answering(any_engine, others)
    check_ended(any_engine, dying)


def test_a_child_killed_half_way_through_a_reply_stops_only_its_own_tree(any_engine, tmp_path):
    flag = tmp_path / "reply"
    dying = any_engine.create_tree_from_text(tree_xml(f'<DieWhileReplying flag="{flag}"/>'))
    others = neighbours(any_engine)
    child = registry_of(any_engine)[dying]
    call, outcome = start_ticking(any_engine, dying)
    call.join(ANSWER_SECONDS)
    assert outcome in ([("ok", NodeStatus.SUCCESS)], [("ok", None)])
    flag.touch()
    assert wait_until(lambda: not child.is_alive(), timeout=60)
    check_still_answering(any_engine, others)
    check_ended(any_engine, dying)


def held_here():
    """This process's open fds and threads."""
    return len(os.listdir("/proc/self/fd")), threading.active_count()


@pytest.fixture
def held_before(any_engine):
    """What this process holds before the test's tree exists; a first tree,
    stopped at once, has made whatever a start method sets up only once
    (the fork server, the semaphore tracker)."""
    any_engine.stop_tree(any_engine.create_tree_from_text(COUNTER_XML))
    gc.collect()
    return held_here()


def killed_child(engine, tree_id):
    child = registry_of(engine)[tree_id]
    os.kill(child.pid, signal.SIGKILL)
    child.join(ANSWER_SECONDS)
    return child.exitcode


def check_freed_by_stop(engine, tree_id, held_before):
    engine.stop_tree(tree_id)
    gc.collect()
    assert wait_until(lambda: held_here() == held_before, timeout=5), (held_before, held_here())


def test_calls_on_a_dead_child_send_nothing_and_its_stop_frees_what_the_tree_held(any_engine, held_before):
    tree_id = any_engine.create_tree_from_text(COUNTER_XML)
    any_engine.get_tree_status(tree_id)
    assert killed_child(any_engine, tree_id) == -signal.SIGKILL
    for value in [bytes(1 << 20)] * 3 + [1] * 50:
        with pytest.raises(RuntimeError, match=f"^行为树进程已退出: {tree_id}, 退出码: -9$"):
            any_engine.set_blackboard_data(tree_id, "k", value)
    assert any_engine.command_queues[tree_id].empty()
    check_freed_by_stop(any_engine, tree_id, held_before)


def test_a_child_that_dies_with_a_large_request_part_way_through_leaves_nothing_after_its_stop(
        any_engine, held_before):
    tree_id = any_engine.create_tree_from_text(COUNTER_XML)
    any_engine.get_tree_status(tree_id)
    child_pid = registry_of(any_engine)[tree_id].pid
    os.kill(child_pid, signal.SIGSTOP)  # reads no more of the pipe
    call, outcome = call_in_thread(any_engine.set_blackboard_data, tree_id, "big", bytes(16 << 20))
    try:
        assert wait_until(lambda: not any_engine.command_queues[tree_id].empty())
    finally:
        os.kill(child_pid, signal.SIGKILL)
    call.join(ANSWER_SECONDS)
    assert [(kind, str(error)) for kind, error in outcome] == [("raised", f"行为树进程已退出: {tree_id}, 退出码: -9")]
    check_freed_by_stop(any_engine, tree_id, held_before)


ORPHANING_PROGRAM = textwrap.dedent("""
    import multiprocessing
    import os
    import signal
    import sys
    import threading

    sys.path[:0] = [{here!r}, {tests!r}]
    from process_support import COUNTER_XML, register_all, tree_xml
    from waiting import wait_until

    if __name__ == "__main__":
        start, flag, pid_file = sys.argv[1:]
        multiprocessing.set_start_method(start)
        from norvane.engine.morrava import ParallelEngine
        engine = register_all(ParallelEngine())
        for _ in range(2):
            engine.get_tree_status(engine.create_tree_from_text(COUNTER_XML))
        # Created last, so that under fork it holds what its elder siblings
        # inherited from the engine.
        ticking = engine.create_tree_from_text(tree_xml(f'<Stubborn flag="{{flag}}"/>'))
        threading.Thread(target=engine.tick_once, args=(ticking,), daemon=True).start()
        wait_until(lambda: os.path.exists(flag), timeout=60)
        with open(pid_file, "w") as pids:
            pids.write(" ".join(str(child.pid) for child in engine.trees.values()))
        os.kill(os.getpid(), signal.SIGKILL)
""")


@pytest.mark.parametrize("start", START_METHODS)
def test_children_end_when_their_engines_process_is_killed(tmp_path, start):
    script, flag, pid_file = tmp_path / "program.py", tmp_path / "ticking", tmp_path / "pids"
    script.write_text(ORPHANING_PROGRAM.format(here=str(HERE), tests=str(HERE.parent)), encoding="utf-8")
    with open(tmp_path / "output", "w") as output:
        program = subprocess.Popen([sys.executable, str(script), start, str(flag), str(pid_file)],
                                   stdout=output, stderr=output)
        program.wait(timeout=90)
    pids = [int(pid) for pid in pid_file.read_text().split()] if pid_file.exists() else []
    try:
        assert len(pids) == 3, (tmp_path / "output").read_text()
        # An idle child and one inside a tick alike.
        assert wait_until(lambda: not any(still_running(pid) for pid in pids), timeout=ANSWER_SECONDS)
    finally:
        for pid in pids:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
