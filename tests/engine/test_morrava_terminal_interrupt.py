"""Ctrl-C in a terminal reaches the whole foreground process group, tree
children included: it interrupts the engine's caller only, and every tree
of every process engine goes on, also when it comes while a child starts."""
import os
import pathlib
import signal
import sys
import textwrap

import pytest

from process_support import in_own_session, still_running
from waiting import wait_until

pytestmark = pytest.mark.timeout(120)

HERE = pathlib.Path(__file__).resolve().parent

INTERRUPTED_PROGRAM = textwrap.dedent("""
    import multiprocessing
    import sys

    sys.path[:0] = [{here!r}, {tests!r}]
    from process_support import COUNTER_XML, register_all, registry_of, tree_xml

    if __name__ == "__main__":
        start, flag = sys.argv[1:]
        multiprocessing.set_start_method(start)
        from norvane.engine.morrava import ParallelEngine
        from norvane.engine.quessant import ParallelCyclicEngine
        from norvane.engine.cyclic.drovik import ParallelCyclicEngine as DrovikEngine
        parallel = register_all(ParallelEngine())
        cyclic = [register_all(ParallelCyclicEngine()), register_all(DrovikEngine())]
        busy = parallel.create_tree_from_text(tree_xml(f'<AnnouncedPause flag="{{flag}}"/>'))
        idle = parallel.create_tree_from_text(COUNTER_XML)
        ticking = [engine.create_tree_from_text(COUNTER_XML) for engine in cyclic]
        uncalled = [engine.create_tree_from_text(COUNTER_XML) for engine in cyclic]
        for engine, tree_id in zip(cyclic, ticking):
            engine.start_tree_thread(tree_id)
        children = [child.pid for engine in [parallel, *cyclic] for child in registry_of(engine).values()]
        print("children", *children, flush=True)
        try:
            parallel.tick_once(busy)  # Ctrl-C here
            print("not interrupted", flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        print("answers", parallel.tick_once(idle), parallel.tick_once(busy),
              *[engine.get_tree_status(tree_id)["is_running"] for engine, tree_id in zip(cyclic, ticking)],
              *[engine.get_tree_status(tree_id)["is_running"] for engine, tree_id in zip(cyclic, uncalled)],
              flush=True)
        for engine in [parallel, *cyclic]:
            engine.stop_all_trees()
""")


def interrupt_once(program, flag):
    """Sends SIGINT to the program's process group, as Ctrl-C in its
    terminal does, once the file `flag` exists."""
    assert wait_until(flag.exists, timeout=60), "the program never came to the moment of the interrupt"
    os.killpg(program.pid, signal.SIGINT)


def printed_nothing_of_an_interrupt(stderr):
    return "Traceback" not in stderr and "KeyboardInterrupt" not in stderr and "| ERROR" not in stderr


@pytest.mark.parametrize("start", ["fork", "spawn", "forkserver"])
def test_ctrl_c_interrupts_the_caller_and_every_tree_answers(tmp_path, start):
    script, flag = tmp_path / "program.py", tmp_path / "ticking"
    script.write_text(INTERRUPTED_PROGRAM.format(here=str(HERE), tests=str(HERE.parent)), encoding="utf-8")
    with in_own_session([sys.executable, str(script), start, str(flag)]) as program:
        interrupt_once(program, flag)
        stdout, stderr = program.communicate(timeout=60)
        lines = stdout.splitlines()
        children = [int(pid) for pid in lines[0].split()[1:]]
        assert program.returncode == 0, stderr
        # Its tree's child finishes the tick in hand, then ticks again.
        assert lines[1:] == ["interrupted", "answers NodeStatus.SUCCESS NodeStatus.SUCCESS True True False False"]
        assert printed_nothing_of_an_interrupt(stderr), stderr
        assert len(children) == 6 and wait_until(lambda: not any(still_running(pid) for pid in children), timeout=10)


STARTING_PROGRAM = textwrap.dedent("""
    import multiprocessing
    import os
    import sys
    import time

    sys.path[:0] = [{here!r}, {tests!r}]
    from process_support import COUNTER_XML, register_all, tree_xml

    if __name__ == "__mp_main__" and os.environ["SLOW_TO_IMPORT"] == "main module":
        # A spawned child imports the program again before it runs.
        open(os.environ["IMPORTING_FLAG"], "w").close()
        time.sleep(1)

    if __name__ == "__main__":
        start, slow, flag = sys.argv[1:]
        os.environ.update(SLOW_TO_IMPORT=slow, IMPORTING_FLAG=flag, ENGINE_PID=str(os.getpid()))
        multiprocessing.set_start_method(start)
        from norvane.engine.morrava import ParallelEngine
        engine = register_all(ParallelEngine())
        if slow == "registrations":
            # Imported here only: a fork server's child imports it as it
            # loads its registrations.
            from slow_actions import REGISTRATION
            engine.register_action_behavior(*REGISTRATION)
        tree_id = engine.create_tree_from_text(COUNTER_XML)
        print("child", engine.trees[tree_id].pid, flush=True)
        try:
            engine.get_tree_status(tree_id)  # waits for the child, which imports; Ctrl-C here
            print("not interrupted", flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        print("answer", engine.tick_once(tree_id), flush=True)
        engine.stop_all_trees()
""")

SLOW_ACTIONS = textwrap.dedent("""
    import os
    import time

    from norvane.core import NodeStatus

    if os.getpid() != int(os.environ["ENGINE_PID"]):
        open(os.environ["IMPORTING_FLAG"], "w").close()
        time.sleep(1)


    def succeed(node):
        return NodeStatus.SUCCESS


    REGISTRATION = ("Succeed", succeed, [])
""")


@pytest.mark.parametrize("start, slow", [
    ("spawn", "main module"),
    ("spawn", "registrations"),
    ("forkserver", "registrations"),
])
def test_ctrl_c_while_a_child_starts_ends_no_child(tmp_path, start, slow):
    script, flag = tmp_path / "program.py", tmp_path / "importing"
    script.write_text(STARTING_PROGRAM.format(here=str(HERE), tests=str(HERE.parent)), encoding="utf-8")
    (tmp_path / "slow_actions.py").write_text(SLOW_ACTIONS, encoding="utf-8")
    with in_own_session([sys.executable, str(script), start, slow, str(flag)]) as program:
        interrupt_once(program, flag)
        stdout, stderr = program.communicate(timeout=60)
        lines = stdout.splitlines()
        assert program.returncode == 0, stderr
        assert lines[1:] == ["interrupted", "answer NodeStatus.SUCCESS"], stderr
        assert printed_nothing_of_an_interrupt(stderr), stderr
        child = int(lines[0].split()[1])
        assert wait_until(lambda: not still_running(child), timeout=10)


CUT_START_PROGRAM = textwrap.dedent("""
    import multiprocessing
    import multiprocessing.forkserver
    import multiprocessing.popen_fork
    import multiprocessing.util
    import os
    import signal
    import sys
    import threading
    import time

    sys.path[:0] = [{here!r}, {tests!r}]
    from process_support import COUNTER_XML, own_children, register_all
    from waiting import wait_until


    def interrupt_after_the_child_is_made(start):
        # Ctrl-C once the start has made the child, before it is over.
        # Another thread takes the signal, as the main thread holds it off.
        module, name = {{"fork": (multiprocessing.popen_fork.os, "fork"),
                         "spawn": (multiprocessing.util, "spawnv_passfds"),
                         "forkserver": (multiprocessing.forkserver, "read_signed")}}[start]
        step = getattr(module, name)

        def interrupted(*args):
            setattr(module, name, step)
            result = step(*args)
            if result:  # in the engine's process
                os.kill(os.getpid(), signal.SIGINT)
                time.sleep(0.2)
            return result
        setattr(module, name, interrupted)


    if __name__ == "__main__":
        start = sys.argv[1]
        multiprocessing.set_start_method(start)
        from norvane.engine.morrava import ParallelEngine
        engine = register_all(ParallelEngine())
        first = engine.create_tree_from_text(COUNTER_XML)
        threading.Thread(target=threading.Event().wait, daemon=True).start()
        interrupt_after_the_child_is_made(start)
        try:
            engine.create_tree_from_text(COUNTER_XML, "second")
            print("not interrupted", flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        second = engine.create_tree_from_text(COUNTER_XML, "second")
        print("answers", engine.tick_once(first), engine.tick_once(second), flush=True)
        engine.stop_all_trees()
        wait_until(lambda: not own_children(), timeout=10)
        print("children left", len(own_children()), flush=True)
""")


@pytest.mark.parametrize("start", ["fork", "spawn", "forkserver"])
def test_ctrl_c_half_way_through_a_start_leaves_no_child_behind(tmp_path, start):
    script = tmp_path / "program.py"
    script.write_text(CUT_START_PROGRAM.format(here=str(HERE), tests=str(HERE.parent)), encoding="utf-8")
    with in_own_session([sys.executable, str(script), start]) as program:
        stdout, stderr = program.communicate(timeout=60)
        assert program.returncode == 0, stderr
        assert stdout.splitlines() == ["interrupted", "answers NodeStatus.SUCCESS NodeStatus.SUCCESS",
                                       "children left 0"], stderr
        assert printed_nothing_of_an_interrupt(stderr), stderr
