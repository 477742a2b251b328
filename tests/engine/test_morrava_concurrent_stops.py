"""Stops of one tree from two places at once: one stops the child, the other
waits for that stop and returns as the stop of a stopped tree does. Each
round catches a second look at the child, which would read a child that
had ended as one still running, and warn that it was terminated."""
import contextlib
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

from engine_support import call_in_thread, tree_xml
from process_support import register_all, start_method, still_running, stopped_at_end, tree_processes
from waiting import wait_until
from process_support import engines_collected  # noqa: F401 (fixtures)

pytestmark = [
    pytest.mark.timeout(300),
    pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning"),
]

HERE = pathlib.Path(__file__).resolve().parent
# A second look at the child misread it in a third to a half of the rounds.
ROUNDS = 20
PROGRAM_ROUNDS = 8


def starts_and_rounds(rounds, spawn_rounds):
    """Every round under fork; under spawn, where each child costs a third
    of a second to start, a few, and every round under `make stress`."""
    return [pytest.param("fork", rounds, id="fork"),
            pytest.param("spawn", spawn_rounds, id="spawn"),
            pytest.param("spawn", rounds, id="spawn-every-round", marks=pytest.mark.stress)]
# A child that takes a moment to end, so that the second stop comes while
# the first is under way, however the two threads are scheduled.
SLOW_TO_EXIT_XML = tree_xml("<SlowToExit/>")


@pytest.mark.parametrize("start, rounds", starts_and_rounds(ROUNDS, 5))
def test_two_threads_stopping_one_tree(start, rounds, log_lines):
    from norvane.engine.morrava import ParallelEngine
    with start_method(start), stopped_at_end(register_all(ParallelEngine())) as engine:
        for _ in range(rounds):
            tree_id = engine.create_tree_from_text(SLOW_TO_EXIT_XML)
            engine.tick_once(tree_id)
            child = engine.trees[tree_id]
            together = threading.Barrier(2)

            def stop():
                together.wait(30)
                return engine.stop_tree(tree_id)

            stoppers = [call_in_thread(stop) for _ in range(2)]
            for thread, _ in stoppers:
                thread.join(30)
            assert [outcome for _, outcome in stoppers] == [[("ok", None)]] * 2
            assert not child.is_alive() and engine.get_tree_ids() == []
        assert log_lines.messages("WARNING") == [] and log_lines.messages("ERROR") == []
        assert log_lines.messages("INFO").count("行为树进程已停止: tree_0") == rounds
        assert tree_processes() == []


STOPPED_AT_EXIT = textwrap.dedent("""
    import multiprocessing
    import sys
    import threading

    sys.path[:0] = [{here!r}, {tests!r}]
    from process_support import COUNTER_XML, register_all

    if __name__ == "__main__":
        start, stopper = sys.argv[1:]
        multiprocessing.set_start_method(start)
        from loguru import logger
        logger.remove()
        logger.add(sys.stdout, level="WARNING", format="{{level}} {{message}}")
        from norvane.engine.morrava import ParallelEngine
        held = [register_all(ParallelEngine())]
        for _ in range(3):
            tree_id = held[0].create_tree_from_text(COUNTER_XML)
            held[0].get_tree_status(tree_id)
            print("child", held[0].trees[tree_id].pid, flush=True)
        go = threading.Event()

        def stop_beside_the_exit():
            go.wait()
            try:
                if stopper == "stop_all_trees":
                    held[0].stop_all_trees()
                else:
                    held.clear()  # the engine's finaliser runs in this thread
            except Exception as error:
                print("RAISED", repr(error), flush=True)

        threading.Thread(target=stop_beside_the_exit, daemon=True).start()
        go.set()  # the program ends here, its exit stopping the trees
""")


@pytest.mark.parametrize("start, rounds", starts_and_rounds(PROGRAM_ROUNDS, 2))
@pytest.mark.parametrize("stopper", ["stop_all_trees", "dropped engine"])
def test_a_stop_beside_the_exit_stops(tmp_path, start, rounds, stopper):
    script = tmp_path / "program.py"
    script.write_text(STOPPED_AT_EXIT.format(here=str(HERE), tests=str(HERE.parent)), encoding="utf-8")
    for _ in range(rounds):
        program = subprocess.run([sys.executable, str(script), start, stopper],
                                 capture_output=True, text=True, timeout=60)
        lines = program.stdout.splitlines()
        pids = [int(line.split()[1]) for line in lines if line.startswith("child ")]
        try:
            assert program.returncode == 0, program.stderr
            assert len(pids) == 3 and [line for line in lines if not line.startswith("child ")] == []
            assert wait_until(lambda: not any(still_running(pid) for pid in pids), timeout=10)
        finally:
            for pid in pids:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
