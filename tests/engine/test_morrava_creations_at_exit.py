"""Once a program's exit has begun, tree creations are refused with
RuntimeError, quietly, whether the main thread has ended or a
multiprocessing child's run() has returned: a child started then would
outlive the exit's stops, or be a copy of an interpreter that can start no
thread."""
import pathlib
import sys
import textwrap
import time

import pytest

from long_forms import quick_and_long
from process_support import (ENGINE_STOP_BOUNDS, PROGRAM_STOP_BOUNDS, START_METHODS, exit_seconds, in_own_session,
                             still_running)
from waiting import wait_until

pytestmark = pytest.mark.timeout(120)

HERE = pathlib.Path(__file__).resolve().parent

FORK_AT_THE_END = textwrap.dedent("""
    import atexit
    import multiprocessing
    import os
    import sys
    import threading
    import time

    sys.path[:0] = [{here!r}, {tests!r}]
    from process_support import COUNTER_XML, register_all

    if __name__ == "__main__":
        multiprocessing.set_start_method("fork")
        from norvane.engine.morrava import ParallelEngine
        engine = register_all(ParallelEngine())
        go, told = threading.Event(), threading.Event()

        def create():
            go.wait()
            try:
                engine.create_tree_from_text(COUNTER_XML)
                print("created", flush=True)
            except RuntimeError as error:
                print("refused:", error, flush=True)
            finally:
                told.set()

        threading.Thread(target=create, daemon=True).start()
        # Run at exit before the engines' own exit steps.
        atexit.register(told.wait, 30)
        # A library's fork hook that waits a moment (for a lock, say): the
        # main thread ends while the creating thread is inside the fork.
        os.register_at_fork(before=lambda: time.sleep(0.3))
        go.set()
        time.sleep(0.1)
""")


def test_a_fork_as_the_main_thread_ends_is_refused_quietly(tmp_path):
    script = tmp_path / "program.py"
    script.write_text(FORK_AT_THE_END.format(here=str(HERE), tests=str(HERE.parent)), encoding="utf-8")
    for _ in range(3):
        with in_own_session([sys.executable, str(script)]) as program:
            stdout, stderr = program.communicate(timeout=60)
        assert program.returncode == 0, stderr
        assert stdout.splitlines() == ["refused: can't start new process at interpreter shutdown"], stderr
        # The child, a copy of an interpreter that had begun to exit, would
        # fail to start its first thread and log the error.
        assert "| ERROR" not in stderr and "Traceback" not in stderr, stderr


WORKER_EXITING = textwrap.dedent("""
    import multiprocessing
    import os
    import sys
    import threading
    import time

    sys.path[:0] = [{here!r}, {tests!r}]
    from process_support import COUNTER_XML, register_all, registry_of, tree_xml
    from waiting import wait_until


    def create_on_new_engines_until_refused(made):
        from norvane.engine.morrava import ParallelEngine
        from norvane.engine.quessant import ParallelCyclicEngine
        while True:
            made.append(register_all((ParallelEngine, ParallelCyclicEngine)[len(made) % 2]()))
            try:
                tree_id = made[-1].create_tree_from_text(COUNTER_XML)
            except RuntimeError as error:
                print("refused:", error, flush=True)
                return
            print("child", registry_of(made[-1])[tree_id].pid, flush=True)
            time.sleep(0.05)


    def work(flag, stop_bounds):
        from norvane.engine import morrava, quessant
        from norvane.engine.morrava import ParallelEngine
        for module in (morrava, quessant):
            module._set_stop_bounds(*stop_bounds)
        engine = register_all(ParallelEngine())
        stuck = engine.create_tree_from_text(tree_xml(f'<AnnouncedSlow flag="{{flag}}"/>'))
        print("child", engine.trees[stuck].pid, flush=True)
        threading.Thread(target=engine.tick_once, args=(stuck,), daemon=True).start()
        wait_until(lambda: os.path.exists(flag), timeout=60)
        threading.Thread(target=create_on_new_engines_until_refused, args=([],), daemon=True).start()
        time.sleep(0.2)
        # run() returns: the worker's exit stops the stuck tree, within the
        # stop bound, while its main thread lives on.
        print("returns", time.monotonic(), flush=True)


    if __name__ == "__main__":
        start, flag, *stop_bounds = sys.argv[1:]
        multiprocessing.set_start_method(start)
        worker = multiprocessing.Process(target=work, args=(flag, [float(bound) for bound in stop_bounds]))
        worker.start()
        worker.join(60)
        print("worker", "ended" if worker.exitcode is not None else "hangs", time.monotonic(), flush=True)
""")


@pytest.mark.parametrize("stop_bounds", quick_and_long("bounds", PROGRAM_STOP_BOUNDS, ENGINE_STOP_BOUNDS))
@pytest.mark.parametrize("start", START_METHODS)
def test_engines_made_while_a_multiprocessing_child_exits_are_refused(tmp_path, start, stop_bounds):
    script = tmp_path / "program.py"
    script.write_text(WORKER_EXITING.format(here=str(HERE), tests=str(HERE.parent)), encoding="utf-8")
    with in_own_session([sys.executable, str(script), start, str(tmp_path / "ticking"),
                         *map(str, stop_bounds)]) as program:
        stdout, stderr = program.communicate(timeout=90)
        lines = [line.split() for line in stdout.splitlines()]
        children = [int(line[1]) for line in lines if line[0] == "child"]
        assert program.returncode == 0, stderr
        [returned] = [float(line[1]) for line in lines if line[0] == "returns"]
        assert lines[-2] == ["refused:", "can't", "start", "new", "process", "at", "interpreter", "shutdown"], stderr
        assert lines[-1][:2] == ["worker", "ended"], stderr
        assert float(lines[-1][2]) - returned < exit_seconds(stop_bounds), stderr
        assert wait_until(lambda: not any(still_running(pid) for pid in children), timeout=10)
