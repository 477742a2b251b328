"""Programs whose tree creations meet signals: a terminal's Ctrl-C while a
fork server's child imports the main module again, storms of raising
handlers during starts, a fork server that dies. Each runs in a process
group of its own; no child may die, print a traceback, or be left behind,
and the engine must go on creating trees."""
import pathlib
import sys
import textwrap

import pytest

from process_support import in_own_session

pytestmark = pytest.mark.timeout(120)

HERE = pathlib.Path(__file__).resolve().parent
PROGRAM_HEAD = textwrap.dedent("""
    import multiprocessing
    import multiprocessing.forkserver
    import os
    import random
    import signal
    import sys
    import threading
    import time

    sys.path[:0] = [{here!r}, {tests!r}]
    from process_support import COUNTER_XML, own_children, register_all
""")


def run_program(tmp_path, body, *args, timeout=90):
    """Runs the program in a session of its own; its output lines and
    standard error once it has ended, having exited with 0."""
    script = tmp_path / "program.py"
    script.write_text(PROGRAM_HEAD.format(here=str(HERE), tests=str(HERE.parent)) + textwrap.dedent(body),
                      encoding="utf-8")
    with in_own_session([sys.executable, str(script), *map(str, args)]) as program:
        stdout, stderr = program.communicate(timeout=timeout)
    assert program.returncode == 0, stderr
    return stdout.splitlines(), stderr


SLOW_MAIN_PROGRAM = """
    if __name__ == "__mp_main__":
        time.sleep(0.5)  # a main module that imports numpy, cv2, torch...

    if __name__ == "__main__":
        multiprocessing.set_start_method("forkserver")
        from norvane.engine.morrava import ParallelEngine
        engine = register_all(ParallelEngine())
        trees = []
        for delay in (0, 0.005, 0.02, 0.1, 0.3):
            trees.append(engine.create_tree_from_text(COUNTER_XML))
            time.sleep(delay)
            try:
                os.killpg(0, signal.SIGINT)  # Ctrl-C in the program's terminal
                time.sleep(1)
                print("not interrupted", flush=True)
            except KeyboardInterrupt:
                pass
        print("answers", *[engine.tick_once(tree_id).name for tree_id in trees], flush=True)
        engine.stop_all_trees()
"""


def test_ctrl_c_after_a_creation_ends_no_fork_server_child_importing_the_main_module(tmp_path):
    lines, stderr = run_program(tmp_path, SLOW_MAIN_PROGRAM)
    assert lines == ["answers" + " SUCCESS" * 5], stderr
    assert "Traceback" not in stderr and "KeyboardInterrupt" not in stderr, stderr


STORM_PROGRAM = """
    class TimedOut(Exception):
        pass


    def time_out(signum, frame):
        signal.setitimer(signal.ITIMER_REAL, random.uniform(0.0005, 0.02))
        raise TimedOut


    def exit_on_term(signum, frame):
        sys.exit(1)


    def storm(kind, seconds):
        if kind == "SIGALRM raising":
            signal.signal(signal.SIGALRM, time_out)
            signal.setitimer(signal.ITIMER_REAL, 0.01)
            return lambda: signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGTERM, exit_on_term)
        calm = threading.Event()

        def terminate_now_and_then():
            while not calm.wait(random.uniform(0.0005, 0.02)):
                os.kill(os.getpid(), signal.SIGTERM)
        terminator = threading.Thread(target=terminate_now_and_then, daemon=True)
        terminator.start()

        def stop():
            calm.set()
            terminator.join()
        return stop


    def end_storm(calm):
        # The storm's last signal may come while it is being ended, or just
        # after: its handler must still find a place that catches it.
        while True:
            try:
                calm()
                time.sleep(0.1)  # for a last signal on its way
                return
            except (TimedOut, SystemExit):
                pass


    def unraisable_unless_from_the_storm(unraisable, report=sys.unraisablehook):
        # A handler that raises inside a finaliser that the collector runs
        # (a dropped queue's semaphore) is reported by Python, not by the
        # engine, wherever the program is.
        if not isinstance(unraisable.exc_value, (TimedOut, SystemExit)):
            report(unraisable)


    if __name__ == "__main__":
        sys.unraisablehook = unraisable_unless_from_the_storm
        start, kind = sys.argv[1:]
        multiprocessing.set_start_method(start)
        from loguru import logger
        logger.remove()
        from norvane.engine.morrava import ParallelEngine
        engine = register_all(ParallelEngine())
        end = time.monotonic() + 2
        calm = storm(kind, 2)
        cut = created = 0
        while True:
            try:
                if time.monotonic() > end:
                    end_storm(calm)
                    break
                engine.create_tree_from_text(COUNTER_XML)
                created += 1
            except (TimedOut, SystemExit):
                cut += 1
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        after = engine.create_tree_from_text(COUNTER_XML)
        print("after the storm", engine.tick_once(after).name, flush=True)
        # A signal that comes as a creation ends, once its tree is held, fails
        # that creation, and the tree stays held.
        print("held", len(engine.trees) >= created + 1, "cut", cut > 0, flush=True)
        engine.stop_all_trees()
        print("children left", len(own_children()), flush=True)
"""


@pytest.mark.parametrize("start", ["spawn", "forkserver"])
@pytest.mark.parametrize("kind", ["SIGALRM raising", "SIGTERM sys.exit"])
def test_a_storm_of_raising_handlers_during_starts_leaves_no_child_that_prints(tmp_path, start, kind):
    lines, stderr = run_program(tmp_path, STORM_PROGRAM, start, kind)
    assert lines == ["after the storm SUCCESS", "held True cut True", "children left 0"], stderr
    # The children of cut starts printed EOFError or FileNotFoundError
    # tracebacks; a fork server cut in its hand-over died, and refused
    # every creation after.
    assert "Traceback" not in stderr, stderr


DEAD_SERVER_PROGRAM = """
    if __name__ == "__main__":
        multiprocessing.set_start_method("forkserver")
        from loguru import logger
        logger.remove()
        from norvane.engine.morrava import ParallelEngine
        engine = register_all(ParallelEngine())
        for _ in range(3):
            tree_id = engine.create_tree_from_text(COUNTER_XML)
            print("answer", engine.tick_once(tree_id).name, flush=True)
            engine.stop_tree(tree_id)
            os.kill(multiprocessing.forkserver._forkserver._forkserver_pid, signal.SIGKILL)
        print("children left", len(own_children()), flush=True)
"""


def test_a_fork_server_that_died_is_replaced(tmp_path):
    lines, stderr = run_program(tmp_path, DEAD_SERVER_PROGRAM)
    assert lines == ["answer SUCCESS"] * 3 + ["children left 0"], stderr


# Creations in threads other than the main one, cut by exceptions that a
# thread-timeout helper sends with PyThreadState_SetAsyncExc, at a short
# switch interval so that they land anywhere in the start.
SENT_EXCEPTIONS_PROGRAM = """
    import ctypes
    import gc
    import multiprocessing.synchronize


    class Cut(Exception):
        pass


    def send_cut(thread):
        ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(thread.ident), ctypes.py_object(Cut))


    def record_semaphores(made):
        make_name = multiprocessing.synchronize.SemLock._make_name

        def recorded():
            name = make_name()
            made.append(name)
            return name
        multiprocessing.synchronize.SemLock._make_name = staticmethod(recorded)


    if __name__ == "__main__":
        start, seconds = sys.argv[1], float(sys.argv[2])
        multiprocessing.set_start_method(start)
        from loguru import logger
        logger.remove()
        from norvane.engine.morrava import ParallelEngine
        semaphores = []
        record_semaphores(semaphores)
        engine = register_all(ParallelEngine())
        # A Cut that lands outside a creation ends its thread, quietly; one
        # that lands in a finaliser the collector runs is Python's to report.
        report = threading.excepthook
        threading.excepthook = lambda args: None if args.exc_type is Cut else report(args)
        report_unraisable = sys.unraisablehook
        sys.unraisablehook = lambda args: None if args.exc_type is Cut else report_unraisable(args)
        calm = threading.Event()

        def create_until_calm():
            while not calm.is_set():
                try:
                    engine.create_tree_from_text(COUNTER_XML)
                except Cut:
                    pass

        creators = [threading.Thread(target=create_until_calm) for _ in range(4)]
        for creator in creators:
            creator.start()
        sys.setswitchinterval(1e-5)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            alive = [creator for creator in creators if creator.is_alive()]
            if not alive:
                break
            send_cut(random.choice(alive))
            time.sleep(random.uniform(0.0005, 0.005))
        calm.set()
        for creator in creators:
            creator.join(30)
        sys.setswitchinterval(0.005)
        print("creators left", sum(creator.is_alive() for creator in creators), flush=True)
        answers = {engine.tick_once(tree_id).name for tree_id in list(engine.trees)}
        print("held trees answer", answers == {"SUCCESS"}, len(engine.trees) > 0, flush=True)
        engine.stop_all_trees()
        print("children left", len(own_children()), flush=True)
        deadline = time.monotonic() + 10
        while threading.active_count() > 1 and time.monotonic() < deadline:
            time.sleep(0.01)
        print("threads left", threading.active_count() - 1, flush=True)
        with open(sys.argv[3], "w") as names:
            names.write("\\n".join(semaphores))
"""


@pytest.mark.parametrize("start", ["fork", "spawn", "forkserver"])
def test_creations_cut_by_sent_exceptions_leave_every_tree_whole(tmp_path, start):
    semaphores = tmp_path / "semaphores"
    lines, stderr = run_program(tmp_path, SENT_EXCEPTIONS_PROGRAM, start, 1.5, semaphores)
    assert lines == ["creators left 0", "held trees answer True True", "children left 0", "threads left 0"], stderr
    # A spawned child whose start was cut printed EOFError; under forkserver
    # the server died; under fork a lock of loguru's fork hooks stayed held.
    assert "Traceback" not in stderr, stderr
    made = semaphores.read_text().split()
    assert made
    assert [name for name in made if pathlib.Path("/dev/shm", "sem." + name.lstrip("/")).exists()] == []


ONE_THREAD_PROGRAM = """
    if __name__ == "__main__":
        multiprocessing.set_start_method("fork")
        from norvane.engine.morrava import ParallelEngine
        engine = register_all(ParallelEngine())
        tree_id = engine.create_tree_from_text(COUNTER_XML)
        print("threads at the creation", threading.active_count(), flush=True)
        print("answers", engine.tick_once(tree_id).name, flush=True)
        engine.stop_all_trees()
"""


def test_a_program_of_one_thread_forks_its_children_itself(tmp_path):
    """A helper thread makes the start only where another thread could cut
    it short: a program of one thread forks as a program of one thread, and
    Python's warning about forks among threads, which pytest and `-X dev`
    show, stays out."""
    script = tmp_path / "program.py"
    script.write_text(PROGRAM_HEAD.format(here=str(HERE), tests=str(HERE.parent)) + textwrap.dedent(ONE_THREAD_PROGRAM),
                      encoding="utf-8")
    with in_own_session([sys.executable, "-W", "always::DeprecationWarning", str(script)]) as program:
        stdout, stderr = program.communicate(timeout=60)
    assert program.returncode == 0, stderr
    assert stdout.splitlines() == ["threads at the creation 1", "answers SUCCESS"], stderr
    assert "multi-threaded" not in stderr, stderr
