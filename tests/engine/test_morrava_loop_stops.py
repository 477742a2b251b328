"""A ParallelEngine command that ticks again and again (`tick_until_success`,
`tick_until_failure`, `tick_n_times`) on a tree that never gets there ends
in the child at its next tick once no one waits for it: its caller has left
on Ctrl-C, or a stop has come. The tree then answers its next call, and a
stop ends the child without terminating it.

And `stop_all_trees` stops children stuck inside long ticks side by side,
in either process engine: their stops cost one bound together, not one
each.

Before, the interrupted tree answered nothing until the stop, and each stop
waited its whole bound, then terminated the child."""
import multiprocessing
import os
import pathlib
import signal
import sys
import textwrap
import threading
import time

import pytest

from engine_support import call_in_thread, tree_xml
from norvane.core import NodeStatus
from process_support import (FLAG_PORTS, in_own_session, register_all, registry_of, start_method, still_running,
                             stopped_at_end)
from waiting import wait_until
from process_support import engines_collected, method, parallel, stop_bounds  # noqa: F401 (fixtures)

pytestmark = [
    pytest.mark.timeout(180),
    pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning"),
]

HERE = pathlib.Path(__file__).resolve().parent
# Far above what a loop needs to end on a loaded machine, far below for ever.
ANSWER_SECONDS = 60
TERMINATED = "已强制终止"
STOPPED = "行为树进程已停止: "


def mark_tick(node):
    """Appends one byte to the file named by its input `flag` at every tick,
    a tick of 5 ms: the test sees the child tick without asking it."""
    with open(node.getInputString("flag"), "ab") as ticks:
        ticks.write(b".")
    time.sleep(0.005)
    return NodeStatus.SUCCESS


class TakenInTheChild:
    """A blackboard value that creates the file `path` as a child loads it
    off its command queue: from then on the child's command loop serves the
    command that carries it, and reads nothing else until that is done."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return _taken, (self.path,)


def _taken(path):
    if multiprocessing.parent_process() is not None:
        open(path, "w").close()
    return path


def marked_loop_xml(flag, last):
    """A tree that marks each tick in `flag`, then returns what the built-in
    node `last` returns."""
    return tree_xml(f'<Sequence><MarkTick flag="{flag}"/><{last}/></Sequence>')


# Loops that never end by themselves: the command, its arguments, and the
# last node of the tree.
ENDLESS_LOOPS = [
    pytest.param("tick_until_success", [], "AlwaysFailure", id="tick_until_success"),
    pytest.param("tick_until_failure", [], "AlwaysSuccess", id="tick_until_failure"),
    pytest.param("tick_n_times", [10**15], "AlwaysSuccess", id="tick_n_times"),
]


class Interrupted(Exception):
    pass


def interrupt_main_thread_once(ticking):
    """Raises Interrupted in the main thread, as a Ctrl-C handler does, once
    the file `ticking` exists; returns the thread that sends the signal."""
    def send():
        if wait_until(ticking.exists, timeout=ANSWER_SECONDS):
            signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    return sender


def raise_interrupted(signum, frame):
    raise Interrupted()


def ticks_have_stopped(ticks):
    """Whether the child has stopped marking ticks: no mark for a while."""
    before = ticks.stat().st_size
    time.sleep(0.3)
    return ticks.stat().st_size == before


def looping_engine(engine):
    engine.register_action_behavior("MarkTick", mark_tick, FLAG_PORTS)
    return engine


@pytest.mark.parametrize("operation, args, last", ENDLESS_LOOPS)
def test_an_interrupted_loop_ends_in_the_child_and_its_tree_answers(parallel, tmp_path, log_lines,
                                                                      operation, args, last):
    engine = looping_engine(parallel)
    ticks = tmp_path / "ticks"
    tree_id = engine.create_tree_from_text(marked_loop_xml(ticks, last))
    child = engine.trees[tree_id]
    previous = signal.signal(signal.SIGUSR1, raise_interrupted)
    try:
        sender = interrupt_main_thread_once(ticks)
        with pytest.raises(Interrupted):
            getattr(engine, operation)(tree_id, *args)
        sender.join(ANSWER_SECONDS)
    finally:
        signal.signal(signal.SIGUSR1, previous)
    # Nothing more is asked of the child: the notice of the abandoned call
    # alone ends its loop.
    assert wait_until(lambda: ticks_have_stopped(ticks), timeout=ANSWER_SECONDS / 2)
    # Its next call gets its own answer, not the cut-short loop's.
    marked = ticks.stat().st_size
    assert engine.tick_n_times(tree_id, 2) == [getattr(NodeStatus, last.removeprefix("Always").upper())] * 2
    assert ticks.stat().st_size == marked + 2
    engine.stop_tree(tree_id)
    assert child.exitcode == 0
    assert log_lines.messages("WARNING") == [] and log_lines.messages("ERROR") == []


@pytest.mark.parametrize("operation, args, last", ENDLESS_LOOPS)
def test_a_stop_ends_a_loop_whose_caller_still_waits(parallel, tmp_path, log_lines, operation, args, last):
    engine = looping_engine(parallel)
    ticks = tmp_path / "ticks"
    tree_id = engine.create_tree_from_text(marked_loop_xml(ticks, last))
    child = engine.trees[tree_id]
    caller, outcome = call_in_thread(getattr(engine, operation), tree_id, *args)
    assert wait_until(ticks.exists, timeout=ANSWER_SECONDS)
    engine.stop_tree(tree_id)
    caller.join(ANSWER_SECONDS)
    assert [(kind, type(error), str(error)) for kind, error in outcome] == [
        ("raised", RuntimeError, STOPPED + tree_id)]
    # The child ended on the stop marker, by itself.
    assert child.exitcode == 0
    assert TERMINATED not in " ".join(log_lines.messages("WARNING"))


def test_ctrl_c_on_one_of_three_loops_then_stop_all_trees(parallel, tmp_path, log_lines):
    """The issue's own case: three trees in tick_until_success, two of them
    called from threads, Ctrl-C reaching the main caller."""
    engine = looping_engine(parallel)
    marks = [tmp_path / f"ticks_{index}" for index in range(3)]
    tree_ids = [engine.create_tree_from_text(marked_loop_xml(ticks, "AlwaysFailure")) for ticks in marks]
    children = [engine.trees[tree_id] for tree_id in tree_ids]
    callers = [call_in_thread(engine.tick_until_success, tree_id) for tree_id in tree_ids[1:]]
    assert wait_until(lambda: all(ticks.exists() for ticks in marks[1:]), timeout=ANSWER_SECONDS)
    previous = signal.signal(signal.SIGUSR1, raise_interrupted)
    try:
        sender = interrupt_main_thread_once(marks[0])
        with pytest.raises(Interrupted):
            engine.tick_until_success(tree_ids[0])
        sender.join(ANSWER_SECONDS)
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert engine.tick_n_times(tree_ids[0], 1) == [NodeStatus.FAILURE]
    engine.stop_all_trees()
    for thread, _ in callers:
        thread.join(ANSWER_SECONDS)
    assert [[(kind, str(error)) for kind, error in outcome] for _, outcome in callers] == [
        [("raised", STOPPED + tree_id)] for tree_id in tree_ids[1:]]
    assert [child.exitcode for child in children] == [0, 0, 0]
    assert log_lines.messages("WARNING") == []
    assert [line for line in log_lines.messages("INFO") if "已停止" in line] == [
        *(STOPPED + tree_id for tree_id in tree_ids), "所有行为树进程已停止"]


# The README's own pattern, under Python's own Ctrl-C handler, with the
# Ctrl-C of a terminal: SIGINT to the whole process group.
STOPPED_IN_FINALLY = textwrap.dedent("""
    import multiprocessing
    import sys
    import threading

    sys.path[:0] = [{here!r}, {tests!r}]
    from test_morrava_loop_stops import looping_engine, marked_loop_xml

    if __name__ == "__main__":
        start, mark_prefix = sys.argv[1:]
        multiprocessing.set_start_method(start)
        from loguru import logger
        logger.remove()
        logger.add(sys.stderr, level="WARNING", format="{{level}} {{message}}")
        from norvane.engine.morrava import ParallelEngine
        engine = looping_engine(ParallelEngine())
        tree_ids = [engine.create_tree_from_text(marked_loop_xml(mark_prefix + str(index), "AlwaysFailure"))
                    for index in range(3)]
        print("children", *[engine.trees[tree_id].pid for tree_id in tree_ids], flush=True)
        outcomes = []

        def loop(tree_id):
            try:
                engine.tick_until_success(tree_id)
            except RuntimeError as error:
                outcomes.append(str(error))

        callers = [threading.Thread(target=loop, args=(tree_id,)) for tree_id in tree_ids[1:]]
        for caller in callers:
            caller.start()
        try:
            engine.tick_until_success(tree_ids[0])  # Ctrl-C here
        finally:
            engine.stop_all_trees()
            for caller in callers:
                caller.join()
            print("stopped", *sorted(outcomes), sep="\\n", flush=True)
""")


@pytest.mark.parametrize("start", ["fork", "spawn"])
def test_one_ctrl_c_ends_a_program_that_stops_its_looping_trees_in_finally(tmp_path, start):
    script = tmp_path / "program.py"
    script.write_text(STOPPED_IN_FINALLY.format(here=str(HERE), tests=str(HERE.parent)), encoding="utf-8")
    mark_prefix = str(tmp_path / "ticks_")
    with in_own_session([sys.executable, str(script), start, mark_prefix]) as program:
        children = [int(pid) for pid in program.stdout.readline().split()[1:]]
        marks = [pathlib.Path(mark_prefix + str(index)) for index in range(3)]
        assert wait_until(lambda: all(ticks.exists() for ticks in marks), timeout=ANSWER_SECONDS)
        os.killpg(program.pid, signal.SIGINT)
        stdout, stderr = program.communicate(timeout=ANSWER_SECONDS)
    # The interrupt ends the program as Python ends it, by the signal, once
    # every tree has stopped on its own.
    assert program.returncode == -signal.SIGINT, stderr
    assert stdout.splitlines() == ["stopped", STOPPED + "tree_1", STOPPED + "tree_2"]
    assert TERMINATED not in stderr and stderr.rstrip().endswith("KeyboardInterrupt"), stderr
    assert len(children) == 3 and wait_until(lambda: not any(still_running(pid) for pid in children))


@pytest.mark.parametrize("module", ["norvane.engine.morrava", "norvane.engine.quessant",
                                    "norvane.engine.cyclic.drovik"])
def test_stop_all_trees_stops_trees_stuck_in_long_ticks_side_by_side(stop_bounds, module, tmp_path, log_lines):
    engine_module = pytest.importorskip(module)
    engine_class = getattr(engine_module, "ParallelEngine", None) or engine_module.ParallelCyclicEngine
    flags = [tmp_path / f"tick_{index}" for index in range(3)]
    with start_method("fork"), stopped_at_end(register_all(engine_class())) as engine:
        tree_ids = [engine.create_tree_from_text(tree_xml(f'<AnnouncedSlow flag="{flag}"/>')) for flag in flags]
        if engine_class.__name__ == "ParallelEngine":
            stuck = [call_in_thread(engine.tick_once, tree_id) for tree_id in tree_ids]
            assert wait_until(lambda: all(flag.exists() for flag in flags), timeout=ANSWER_SECONDS)
        else:
            # The tick thread holds the tree for its tick; a command waits
            # for it, and the child's command loop with it.
            for tree_id in tree_ids:
                engine.start_tree_thread(tree_id)
            assert wait_until(lambda: all(flag.exists() for flag in flags), timeout=ANSWER_SECONDS)
            taken = [tmp_path / f"taken_{index}" for index in range(3)]
            stuck = [call_in_thread(engine.set_blackboard_data, tree_id, "taken", TakenInTheChild(str(path)))
                     for tree_id, path in zip(tree_ids, taken)]
            assert wait_until(lambda: all(path.exists() for path in taken), timeout=ANSWER_SECONDS)
        children = list(registry_of(engine).values())
        log_lines.clear()
        started = time.monotonic()
        engine.stop_all_trees()
        took = time.monotonic() - started
        messages = [line for level, line in log_lines
                    if level in ("WARNING", "INFO") and (TERMINATED in line or "已停止" in line)]
        for thread, _ in stuck:
            thread.join(ANSWER_SECONDS)
    assert [child.exitcode for child in children] == [-signal.SIGTERM] * 3
    # All three were terminated at the end of one bound, before any of their
    # trees was let go; then the trees went in their order of creation.
    bound = stop_bounds[0]
    assert messages == [*(f"行为树进程未在{bound}秒内结束，{TERMINATED}: {tree_id}" for tree_id in tree_ids),
                        *(STOPPED + tree_id for tree_id in tree_ids), "所有行为树进程已停止"]
    # One after another, the stops took three bounds.
    assert bound < took < 2 * bound + 0.6
