"""Calls that a signal handler makes while its thread waits on a process
engine's tree: one on that very tree is refused at once (it could only wait
for the call it interrupted), one on another tree is served."""
import os
import signal
import threading

import pytest

from norvane.core import NodeStatus
from norvane.engine.morrava import ParallelEngine
from engine_support import tree_xml
from process_support import COUNTER_XML, register_all, start_method, stopped_at_end
from process_support import engines_collected  # noqa: F401 (fixture)
from waiting import wait_until

pytestmark = [
    pytest.mark.timeout(30),
    pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning"),
]

S = NodeStatus.SUCCESS
REFUSED = "当前线程已有一条命令在等待行为树 held，不能在其等待中再次调用该行为树"


def outcome(call):
    try:
        return call()
    except RuntimeError as error:
        return str(error)


@pytest.mark.parametrize("handler_call, expected", [
    pytest.param(lambda engine: engine.tick_once("held"), REFUSED, id="tick on its tree"),
    pytest.param(lambda engine: engine.get_blackboard_data("held", "count"), REFUSED, id="read on its tree"),
    pytest.param(lambda engine: engine.tick_once("other"), S, id="tick on another tree"),
    pytest.param(lambda engine: engine.get_tree_ids(), ["held", "other"], id="tree ids"),
])
def test_a_handler_call_on_the_tree_its_thread_waits_on_is_refused(tmp_path, handler_call, expected):
    flag = tmp_path / "ticking"
    outcomes = []

    def watchdog(signum, frame):
        outcomes.append(outcome(lambda: handler_call(engine)))
        open(f"{flag}.go", "w").close()  # lets the interrupted call end

    def signal_once_ticking():
        if wait_until(flag.exists, timeout=20):
            signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)

    previous = signal.signal(signal.SIGUSR1, watchdog)
    sender = threading.Thread(target=signal_once_ticking)
    try:
        with start_method("fork"), stopped_at_end(register_all(ParallelEngine())) as engine:
            engine.create_tree_from_text(tree_xml(f'<AnnouncedHeld flag="{flag}"/>'), "held")
            engine.create_tree_from_text(COUNTER_XML, "other")
            sender.start()
            assert engine.tick_once("held") == S
            assert outcomes == [expected]
            # The refusal leaves the tree to its next caller.
            assert engine.tick_once("held") == S
    finally:
        sender.join(20)
        signal.signal(signal.SIGUSR1, previous)
