"""A long tick of built-in nodes holds up nothing beyond its own tree: not
another tree's calls, not a stop of the tick thread, not the end of a child
whose engine has died, not the end of the program."""
import contextlib
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

from cyclic_support import stopped_engine
from engine_support import call_in_thread, tree_xml
from long_forms import quick_and_long
from process_support import still_running
from waiting import wait_until
from norvane.core import NodeStatus
from norvane.engine import selvane
from norvane.engine.corvash import ThreadEngine
from norvane.engine.selvane import CyclicEngine

HERE = Path(__file__).resolve().parent

pytestmark = pytest.mark.timeout(90)

# Built-in rounds for a second or so (about 5 ns each), and a few seconds
# under `make stress`: longer than the calls and stops below take.
QUICK_ROUNDS, LONG_ROUNDS = 200_000_000, 1_000_000_000


class TickMarks:
    """The tick functors `Begin` and `End`, which a long tick passes before
    and after its built-in rounds."""

    def __init__(self):
        self.begun = threading.Event()
        self.ended = []

    def begin(self, node):
        self.begun.set()
        return NodeStatus.SUCCESS

    def end(self, node):
        self.ended.append(time.monotonic())
        return NodeStatus.SUCCESS

    def registered_on(self, engine):
        engine.register_action_behavior("Begin", self.begin, [])
        engine.register_action_behavior("End", self.end, [])
        return engine


def long_tick_xml(rounds):
    return tree_xml("<Begin/>", f'<Repeat num_cycles="{rounds}"><AlwaysSuccess/></Repeat>', "<End/>")


@pytest.mark.parametrize("rounds", quick_and_long("rounds", QUICK_ROUNDS, LONG_ROUNDS))
def test_a_long_tick_holds_up_no_other_tree_of_a_thread_engine(rounds):
    marks = TickMarks()
    engine = marks.registered_on(ThreadEngine())
    try:
        long_tree = engine.create_tree_from_text(long_tick_xml(rounds))
        other = engine.create_tree_from_text(tree_xml("<AlwaysSuccess/>"))
        call, outcome = call_in_thread(engine.tick_once, long_tree)
        assert marks.begun.wait(30)
        assert engine.tick_once(other) is NodeStatus.SUCCESS
        answered = time.monotonic()
        call.join(60)
        assert outcome == [("ok", NodeStatus.SUCCESS)]
        assert marks.ended[0] > answered
    finally:
        engine.stop_all_trees()


@pytest.fixture
def cyclic():
    yield from stopped_engine(CyclicEngine())


@pytest.fixture
def stop_bound(request):
    """The cyclic engine's stop bound while the test runs."""
    replaced = selvane._set_stop_bound(request.param)
    try:
        yield request.param
    finally:
        selvane._set_stop_bound(replaced)


# A short bound inside a short tick; under `make stress`, the engine's own
# one second inside a long one.
@pytest.mark.parametrize("rounds, stop_bound", [
    pytest.param(QUICK_ROUNDS, 0.2, id="short bound"),
    pytest.param(LONG_ROUNDS, 1.0, id="engine's bound", marks=pytest.mark.stress),
], indirect=["stop_bound"])
def test_a_stop_during_a_long_tick_keeps_its_bound(cyclic, rounds, stop_bound):
    marks = TickMarks()
    marks.registered_on(cyclic).create_tree_from_text(long_tick_xml(rounds))
    cyclic.start_tree_thread()
    assert marks.begun.wait(30)
    asked = time.monotonic()
    cyclic.stop_tree_thread()
    returned = time.monotonic()
    assert not cyclic.is_running
    assert wait_until(lambda: marks.ended, timeout=60)
    # The bound, with room for a busy machine, and inside the tick.
    assert returned - asked < stop_bound + 1.0
    assert marks.ended[0] > returned


EXIT_PROGRAM = textwrap.dedent("""
    import threading
    from norvane.core import NodeStatus
    from norvane.engine.selvane import CyclicEngine

    begun = threading.Event()
    engine = CyclicEngine()
    engine.register_action_behavior("Begin", lambda node: begun.set() or NodeStatus.SUCCESS, [])
    engine.create_tree_from_text(
        '<root BTCPP_format="4"><BehaviorTree ID="T"><Sequence><Begin/>'
        '<Repeat num_cycles="100000000000"><AlwaysSuccess/></Repeat></Sequence></BehaviorTree></root>')
    engine.start_tree_thread()
    assert begun.wait(30)
    print("ending inside the tick")
""")


def test_a_program_ends_while_its_cyclic_engine_is_inside_a_long_tick():
    # The tick would last minutes.
    child = subprocess.run([sys.executable, "-c", EXIT_PROGRAM], capture_output=True, text=True, timeout=30)
    assert (child.returncode, child.stdout) == (0, "ending inside the tick\n"), child.stderr
    assert "terminate" not in child.stderr and "Fatal" not in child.stderr, child.stderr


# The engine's process starts a tick of tens of seconds in a child, waits
# until the child is inside it, and is killed. `Flag` is defined here, at
# module level, for a spawned child to find it by name.
ORPHANING_PROGRAM = textwrap.dedent("""
    import importlib
    import multiprocessing
    import os
    import signal
    import sys
    import threading

    sys.path[:0] = [{here!r}, {tests!r}]
    from waiting import wait_until
    from norvane.core import NodeStatus

    FLAG_PORTS = [{{"name": "flag", "type": "string", "direction": "input"}}]
    LONG_TICK = (
        '<root BTCPP_format="4"><BehaviorTree ID="MainTree"><Sequence><Flag flag="{{}}"/>'
        '<Repeat num_cycles="10000000000"><AlwaysSuccess/></Repeat></Sequence></BehaviorTree></root>')


    def flag(node):
        open(node.getInputString("flag"), "w").close()
        return NodeStatus.SUCCESS


    if __name__ == "__main__":
        module, start, flag_file, pid_file = sys.argv[1:]
        multiprocessing.set_start_method(start)
        engines = importlib.import_module(module)
        engine = (getattr(engines, "ParallelEngine", None) or engines.ParallelCyclicEngine)()
        engine.register_action_behavior("Flag", flag, FLAG_PORTS)
        tree = engine.create_tree_from_text(LONG_TICK.format(flag_file))
        children = engine.trees if hasattr(engine, "trees") else engine.tree_process
        with open(pid_file, "w") as pid:
            pid.write(str(children[tree].pid))
        if hasattr(engine, "start_tree_thread"):
            engine.start_tree_thread(tree)
        else:
            threading.Thread(target=engine.tick_once, args=(tree,), daemon=True).start()
        if wait_until(lambda: os.path.exists(flag_file), timeout=60):
            os.kill(os.getpid(), signal.SIGKILL)
""")


@pytest.mark.parametrize("start", ["fork", "spawn"])
@pytest.mark.parametrize("module", ["norvane.engine.morrava", "norvane.engine.quessant"])
def test_a_child_inside_a_long_tick_ends_with_its_engines_process(tmp_path, module, start):
    script, flag, pid_file = tmp_path / "program.py", tmp_path / "ticking", tmp_path / "pid"
    script.write_text(ORPHANING_PROGRAM.format(here=str(HERE), tests=str(HERE.parent)), encoding="utf-8")
    # A file, not a pipe: the child holds the program's output too.
    output_file = tmp_path / "output"
    with open(output_file, "w") as output:
        program = subprocess.Popen([sys.executable, str(script), module, start, str(flag), str(pid_file)],
                                   stdout=output, stderr=output)
    try:
        program.wait(timeout=60)
        assert program.returncode == -signal.SIGKILL, output_file.read_text()
        child = int(pid_file.read_text())
        # The parent watch looks every quarter second; the tick lasts tens of seconds.
        assert wait_until(lambda: not still_running(child), timeout=10)
        (note,) = [line for line in output_file.read_text().splitlines() if "的父进程已退出，进程结束" in line]
        # loguru's default format: the record names the function and line that logged it.
        assert re.search(r":note_parent_gone:[1-9][0-9]* - ", note), note
    finally:
        program.kill()
        program.wait(10)
        if pid_file.exists():
            with contextlib.suppress(ProcessLookupError, ValueError):
                os.kill(int(pid_file.read_text()), signal.SIGKILL)
