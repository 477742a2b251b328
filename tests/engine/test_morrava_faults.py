"""Process engines never wait for ever, never hand a call another call's
reply, and leave no child process behind."""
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
import weakref

import pytest

from norvane.core import NodeStatus
from norvane.engine.morrava import ParallelEngine
from engine_support import call_in_thread
from long_forms import quick_and_long
from process_support import (COUNTER_XML, ENGINE_STOP_BOUNDS, PROGRAM_STOP_BOUNDS, START_METHODS, LoadRefused,
                             OnlyInAChild, exit_seconds, records_starting, register_all,
                             start_method, stopped_at_end, still_running, tree_processes, tree_xml)
from waiting import wait_until
from process_support import (any_engine, cyclic, cyclic_module, engines_collected, error_records,  # noqa: F401 (fixtures)
                             method, parallel, stop_bounds)

pytestmark = [
    pytest.mark.timeout(90),
    pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning"),
]

S = NodeStatus.SUCCESS
SLOW_XML = tree_xml("<Slow/>")
HERE = pathlib.Path(__file__).resolve().parent


class Interrupted(Exception):
    pass


def test_a_child_killed_during_a_tick_fails_the_call(parallel, log_lines):
    tree_id = parallel.create_tree_from_text(SLOW_XML)
    child = parallel.trees[tree_id]
    killer = threading.Timer(0.3, os.kill, (child.pid, signal.SIGKILL))
    killer.start()
    with pytest.raises(RuntimeError, match=f"^行为树进程已退出: {tree_id}, 退出码: -9$"):
        parallel.tick_once(tree_id)
    killer.join()
    assert f"行为树进程已退出: {tree_id}, 退出码: -9" in log_lines.messages("ERROR")
    with pytest.raises(RuntimeError, match="^行为树进程已退出: "):
        parallel.get_tree_status(tree_id)


def test_a_killed_cyclic_child_fails_the_call(cyclic):
    tree_id = cyclic.create_tree_from_text(COUNTER_XML)
    cyclic.get_tree_status(tree_id)
    os.kill(cyclic.tree_process[tree_id].pid, signal.SIGKILL)
    with pytest.raises(RuntimeError, match=f"^行为树进程已退出: {tree_id}, 退出码: -9$"):
        cyclic.get_tree_status(tree_id)


def test_a_reply_read_by_another_call_reaches_its_own_caller(parallel):
    pausing = parallel.create_tree_from_text(tree_xml("<Pause/>"))
    quick = parallel.create_tree_from_text(COUNTER_XML)
    parallel.get_tree_status(quick)
    # The pausing call waits half a second and reads the result queue
    # meanwhile, so it takes replies meant for the quick calls.
    thread, outcome = call_in_thread(parallel.tick_n_times, pausing, 2)
    for value in range(20):
        parallel.set_blackboard_data(quick, "v", value)
        assert parallel.get_blackboard_data(quick, "v") == value
    thread.join(30)
    assert outcome == [("ok", [S, S])]


def test_an_interrupted_calls_reply_does_not_answer_the_next_call(parallel):
    tree_id = parallel.create_tree_from_text(tree_xml("<Pause/>"))
    parallel.set_blackboard_data(tree_id, "k", "mine")

    def interrupt(signum, frame):
        raise Interrupted()

    previous = signal.signal(signal.SIGUSR1, interrupt)
    try:
        timer = threading.Timer(0.1, signal.pthread_kill, (threading.main_thread().ident, signal.SIGUSR1))
        timer.start()
        with pytest.raises(Interrupted):
            parallel.tick_once(tree_id)
        timer.join()
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert parallel.get_blackboard_data(tree_id, "k") == "mine"
    assert parallel.tick_once(tree_id) == S


def test_a_stopped_trees_failure_reply_does_not_answer_a_new_tree_of_its_id(parallel):
    parallel.create_tree_from_text("<root>", "x")
    parallel.trees["x"].join(30)
    parallel.stop_tree("x")
    parallel.create_tree_from_text(COUNTER_XML, "x")
    assert parallel.tick_once("x") == S


def test_a_value_that_cannot_be_pickled_is_refused_in_the_parent(parallel, log_lines):
    tree_id = parallel.create_tree_from_text(COUNTER_XML)
    with pytest.raises(TypeError, match="^数据无法跨进程传递: lock, 错误: cannot pickle"):
        parallel.set_blackboard_data(tree_id, "lock", threading.Lock())
    assert any(m.startswith("数据无法跨进程传递: lock") for m in log_lines.messages("ERROR"))
    assert parallel.tick_once(tree_id) == S


def test_a_result_that_cannot_be_pickled_becomes_an_error_reply(parallel):
    tree_id = parallel.create_tree_from_text(tree_xml('<StoreLock out="{out}"/>'))
    assert parallel.tick_once(tree_id) == S
    for call, args in [(parallel.get_blackboard_data, (tree_id, "out")), (parallel.get_all_blackboard_data, (tree_id,))]:
        with pytest.raises(RuntimeError, match="^处理命令 get_.* 时发生错误: cannot pickle"):
            call(*args)
    assert parallel.tick_once(tree_id) == S


@pytest.mark.parametrize("read", [
    lambda engine, tree_id: engine.get_blackboard_data(tree_id, "v"),
    lambda engine, tree_id: engine.get_all_blackboard_data(tree_id),
], ids=["get_blackboard_data", "get_all_blackboard_data"])
def test_a_result_this_process_cannot_unpickle_raises_runtime_error(any_engine, read, log_lines):
    tree_id = any_engine.create_tree_from_text(COUNTER_XML)
    any_engine.set_blackboard_data(tree_id, "v", OnlyInAChild())
    with pytest.raises(RuntimeError, match="^结果无法跨进程传递: get_.*, 错误: only a child process loads this$") as raised:
        read(any_engine, tree_id)
    assert type(raised.value.__cause__) is LoadRefused
    assert str(raised.value) in log_lines.messages("ERROR")
    # The reply was taken whole: the next call gets its own.
    any_engine.set_blackboard_data(tree_id, "k", 1)
    assert any_engine.get_blackboard_data(tree_id, "k") == 1


def test_stop_does_not_wait_behind_a_call_in_flight(stop_bounds, parallel, log_lines, tmp_path):
    ticking = tmp_path / "ticking"
    tree_id = parallel.create_tree_from_text(tree_xml(f'<AnnouncedSlow flag="{ticking}"/>'))
    parallel.get_tree_status(tree_id)
    child = parallel.trees[tree_id]
    thread, outcome = call_in_thread(parallel.tick_once, tree_id)
    assert wait_until(ticking.exists)
    parallel.stop_tree(tree_id)
    thread.join(30)
    assert [(kind, type(e), str(e)) for kind, e in outcome] == [("raised", RuntimeError, f"行为树进程已停止: {tree_id}")]
    assert not child.is_alive()
    assert parallel.get_tree_ids() == []
    assert f"行为树进程未在{stop_bounds[0]}秒内结束，已强制终止: {tree_id}" in log_lines.messages("WARNING")
    assert log_lines.messages("INFO")[-1] == f"行为树进程已停止: {tree_id}"



def test_a_call_that_reaches_its_tree_as_a_stop_ends_gets_the_stopped_error(parallel):
    tree_id = parallel.create_tree_from_text(COUNTER_XML)
    parallel.get_tree_status(tree_id)
    pickling, release = threading.Event(), threading.Event()

    class PickledSlowly:
        """Holds its call up in the parent, where a large value would."""

        def __reduce__(self):
            if not pickling.is_set():
                pickling.set()
                release.wait(20)
            return int, (1,)

    thread, outcome = call_in_thread(parallel.set_blackboard_data, tree_id, "k", PickledSlowly())
    try:
        assert pickling.wait(20)
        parallel.stop_tree(tree_id)
    finally:
        release.set()
        thread.join(30)
    assert [(kind, type(e), str(e)) for kind, e in outcome] == [("raised", RuntimeError, f"行为树进程已停止: {tree_id}")]


class StopsSeen(ParallelEngine):
    """Records every tree id stop_tree is called with."""

    def __init__(self):
        super().__init__()
        self.stops = []

    def stop_tree(self, tree_id):
        self.stops.append(tree_id)
        super().stop_tree(tree_id)


def test_stop_all_trees_passes_over_a_tree_another_thread_stopped(tmp_path):
    ticking = tmp_path / "ticking"
    with start_method("fork"), stopped_at_end(register_all(StopsSeen())) as engine:
        busy = engine.create_tree_from_text(tree_xml(f'<AnnouncedSlow flag="{ticking}"/>'))
        idle, last = (engine.create_tree_from_text(COUNTER_XML) for _ in range(2))
        assert engine.get_tree_status(last)["is_running"] is False
        ticker, _ = call_in_thread(engine.tick_once, busy)
        assert wait_until(ticking.exists)
        # The walk waits seconds for the busy child; meanwhile its next tree
        # is stopped here.
        stopper, outcome = call_in_thread(engine.stop_all_trees)
        assert wait_until(lambda: engine.stops == [busy])
        engine.stop_tree(idle)
        stopper.join(30)
        ticker.join(30)
        assert outcome == [("ok", None)]
        assert engine.get_tree_ids() == [] and tree_processes() == []

def test_stop_kills_a_child_that_ignores_terminate(stop_bounds, parallel, tmp_path):
    flag = tmp_path / "ticking"
    tree_id = parallel.create_tree_from_text(tree_xml(f'<Stubborn flag="{flag}"/>'))
    child = parallel.trees[tree_id]
    thread, outcome = call_in_thread(parallel.tick_once, tree_id)
    assert wait_until(flag.exists, timeout=60)
    parallel.stop_tree(tree_id)
    thread.join(30)
    assert child.exitcode == -signal.SIGKILL
    assert tree_id not in parallel.trees and tree_id not in parallel.command_queues


def test_stop_of_an_ended_child_returns_and_forgets_the_tree(parallel, log_lines):
    tree_id = parallel.create_tree_from_text("<root>")
    parallel.trees[tree_id].join(30)
    parallel.stop_tree(tree_id)
    assert f"行为树进程已停止: {tree_id}" in log_lines.messages("INFO")
    with pytest.raises(RuntimeError, match=f"^行为树未创建: {tree_id}$"):
        parallel.stop_tree(tree_id)


def test_dropping_the_engine_stops_its_children(method):
    engine = register_all(ParallelEngine())
    children = [engine.trees[engine.create_tree_from_text(COUNTER_XML)] for _ in range(2)]
    assert engine.tick_once("tree_1") == S
    engine_ref = weakref.ref(engine)
    del engine
    gc.collect()
    assert engine_ref() is None
    assert [child.exitcode for child in children] == [0, 0]
    assert tree_processes() == []


class Unjoinable:
    """Stands in for a tree's child in the engine's record: joining it fails."""

    def __init__(self, child):
        self.child = child
        self.sentinel = child.sentinel

    def is_alive(self):
        return self.child.is_alive()

    def join(self, timeout=None):
        raise OSError("join refused")


def test_a_leftover_that_cannot_be_stopped_is_logged_with_its_exception(parallel, error_records):
    tree_id = parallel.create_tree_from_text(COUNTER_XML)
    parallel.get_tree_status(tree_id)
    child = parallel.trees[tree_id]
    parallel.trees[tree_id] = Unjoinable(child)
    try:
        # What the engine's finaliser runs, at exit or when it is collected.
        parallel._children.stop_leftovers()
    finally:
        parallel.trees[tree_id] = child
    [record] = records_starting(error_records, "停止行为树进程失败: ")
    assert record["message"] == f"停止行为树进程失败: {tree_id}, 错误: join refused"
    assert record["exception"] is not None and record["exception"].type is OSError


def test_a_forked_copy_of_the_engine_leaves_the_owners_trees_alone(parallel):
    tree_id = parallel.create_tree_from_text(COUNTER_XML)
    assert parallel.tick_once(tree_id) == S
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            parallel.stop_all_trees()
            code = 0 if parallel.get_tree_ids() == [] else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert parallel.tick_once(tree_id) == S


EXITING_PROGRAM = textwrap.dedent("""
    import multiprocessing
    import os
    import signal
    import sys
    import threading
    import time

    sys.path[:0] = [{here!r}, {tests!r}]
    from process_support import COUNTER_XML, register_all, registry_of, tree_xml
    from waiting import wait_until

    if __name__ == "__main__":
        start, creation, ending, *stop_bounds = sys.argv[1:]
        multiprocessing.set_start_method(start)
        from norvane.engine import morrava, quessant
        from norvane.engine.morrava import ParallelEngine
        from norvane.engine.quessant import ParallelCyclicEngine
        for module in (morrava, quessant):
            module._set_stop_bounds(*map(float, stop_bounds))
        engines = [register_all(ParallelEngine()), register_all(ParallelCyclicEngine())]
        printing = threading.Lock()

        created = []

        def create(engine):
            tree_id = engine.create_tree_from_text(COUNTER_XML)
            if creation == "called":
                engine.get_tree_status(tree_id)
            child = registry_of(engine).get(tree_id)
            with printing:
                if child is not None:
                    print(child.pid, flush=True)
                    created.append(threading.get_ident())

        def create_when_released(engine, ready):
            ready.wait(30)
            create(engine)

        def create_until_refused(engine, tries=8, pause=0.05):
            for _ in range(tries):
                try:
                    create(engine)
                except RuntimeError:  # refused once the interpreter exits
                    return
                time.sleep(pause)

        def tick_until_stopped(engine, tree_id):
            try:
                engine.tick_once(tree_id)
            except RuntimeError:  # the exit stops the tree
                pass

        def create_on_new_engines_until_refused(engine_class, made):
            while True:
                made.append(register_all(engine_class()))
                try:
                    create(made[-1])
                except RuntimeError:  # refused once the interpreter exits
                    with printing:
                        print("refused creation", flush=True)
                    return
                time.sleep(0.05)

        if creation == "from threads":
            # Released together; the program ends as soon as they return,
            # its children still starting.
            ready = threading.Barrier(6)
            creators = [threading.Thread(target=create_when_released, args=(engines[i % 2], ready))
                        for i in range(6)]
            for creator in creators:
                creator.start()
            for creator in creators:
                creator.join()
        elif creation == "during the exit":
            creators = [threading.Thread(target=create_until_refused, args=(engines[i % 2],), daemon=True)
                        for i in range(3)]
            for creator in creators:
                creator.start()
            # The exit comes once each has made a tree, while they go on.
            wait_until(lambda: {{creator.ident for creator in creators}} <= set(created), timeout=60)
        elif creation == "ticking at exit":
            flags = [os.path.join(os.path.dirname(__file__), f"ticking{{i}}") for i in range(5)]
            for flag in flags:
                tree_id = engines[0].create_tree_from_text(tree_xml(f'<AnnouncedSlow flag="{{flag}}"/>'))
                print(engines[0].trees[tree_id].pid, flush=True)
                threading.Thread(target=tick_until_stopped, args=(engines[0], tree_id), daemon=True).start()
            wait_until(lambda: all(os.path.exists(flag) for flag in flags), timeout=60)
        elif creation == "new engines during the exit":
            flag = os.path.join(os.path.dirname(__file__), "ticking")
            tree_id = engines[0].create_tree_from_text(tree_xml(f'<AnnouncedSlow flag="{{flag}}"/>'))
            print(engines[0].trees[tree_id].pid, flush=True)
            threading.Thread(target=tick_until_stopped, args=(engines[0], tree_id), daemon=True).start()
            wait_until(lambda: os.path.exists(flag), timeout=60)
            made = []
            for engine in engines:
                threading.Thread(target=create_on_new_engines_until_refused, args=(type(engine), made),
                                 daemon=True).start()
            time.sleep(0.2)
        elif creation == "without pause at exit":
            for i in range(8):
                threading.Thread(target=create_until_refused, args=(engines[i % 2], 10 ** 6, 0),
                                 daemon=True).start()
            # Dozens pile up meanwhile; the exit comes once four are made.
            time.sleep(0.3)
            wait_until(lambda: len(created) >= 4, timeout=60)
        else:
            for engine in engines:
                for _ in range(2):
                    create(engine)
        if ending == "killed":
            os.kill(os.getpid(), signal.SIGKILL)
        with printing:
            print("end", time.monotonic(), flush=True)
""")


@pytest.mark.parametrize("stop_bounds", quick_and_long("bounds", PROGRAM_STOP_BOUNDS, ENGINE_STOP_BOUNDS))
@pytest.mark.parametrize("start", START_METHODS)
@pytest.mark.parametrize("creation, ending, children", [
    ("called", "exits", 4),
    ("called", "killed", 4),
    # Trees never called, children still starting, trees still being
    # created: the exit must stop them all, without a thread of its own,
    # which the interpreter refuses then.
    ("uncalled", "exits", 4),
    ("from threads", "exits", 6),
    ("during the exit", "exits", 3),
    # Children inside long ticks, each ended only by a signal once the
    # bound of its stop has passed.
    ("ticking at exit", "exits", 5),
    # Engines made while the exit waits for a stuck child: each one's
    # creations are refused as the others' are, or its child would keep the
    # exit waiting for ever.
    ("new engines during the exit", "exits", 1),
    # Dozens of children, many still starting, and creations that go on
    # until the exit refuses them.
    ("without pause at exit", "exits", 4),
])
def test_no_child_outlives_its_program(tmp_path, start, creation, ending, children, stop_bounds):
    script = tmp_path / "program.py"
    script.write_text(EXITING_PROGRAM.format(here=str(HERE), tests=str(HERE.parent)), encoding="utf-8")
    output = tmp_path / "output"
    with open(output, "w") as stdout, open(tmp_path / "errors", "w") as stderr:
        program = subprocess.Popen([sys.executable, str(script), start, creation, ending, *map(str, stop_bounds)],
                                   stdout=stdout, stderr=stderr)
        try:
            program.wait(timeout=60)
            exited = time.monotonic()
        finally:
            program.kill()
            program.wait(10)
            lines = [line.split() for line in output.read_text().splitlines()]
            pids = [int(line[0]) for line in lines if len(line) == 1]
            ended = wait_until(lambda: not any(still_running(pid) for pid in pids), timeout=20)
            for pid in pids:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
    errors = (tmp_path / "errors").read_text()
    assert len(pids) >= children, errors
    assert ended
    if creation == "new engines during the exit":
        assert lines.count(["refused", "creation"]) == 2
    if ending == "exits":
        assert program.returncode == 0, errors
        assert "Traceback" not in errors and "停止行为树进程失败" not in errors, errors
        # The children still running or starting are stopped side by side,
        # within about the bound of one stop (the wait at the stop marker,
        # then one for each signal); one after another they took that bound
        # each.
        [main_returned] = [float(line[1]) for line in lines if line[0] == "end"]
        assert exited - main_returned < exit_seconds(stop_bounds), errors


def test_a_child_that_cannot_start_leaves_no_record(tmp_path):
    # Under spawn a registration travels pickled, and a lambda cannot: the
    # start fails, and the engine must not keep a queue for a tree it lacks.
    with start_method("spawn"), stopped_at_end(ParallelEngine()) as engine:
        engine.register_action_behavior("Unpicklable", lambda node: S, [])
        with pytest.raises(Exception, match="pickle"):
            engine.create_tree_from_text(tree_xml("<Unpicklable/>"), "lost")
        assert engine.trees == {} and engine.command_queues == {}


def test_a_creation_interrupted_once_its_child_runs_leaves_no_child(parallel, monkeypatch):
    from norvane.engine import morrava
    start = morrava.TreeProcess.start

    def interrupted_once_started(process):
        start(process)
        raise KeyboardInterrupt  # Ctrl-C as the start returns

    monkeypatch.setattr(morrava.TreeProcess, "start", interrupted_once_started)
    try:
        with pytest.raises(KeyboardInterrupt):
            parallel.create_tree_from_text(COUNTER_XML)
        assert parallel.trees == {} and parallel.command_queues == {}
        # A child left running here would hold up the interpreter's exit,
        # which waits for every child it started.
        assert tree_processes() == []
    finally:
        for child in tree_processes():
            child.kill()
            child.join(10)
    monkeypatch.undo()
    assert parallel.tick_once(parallel.create_tree_from_text(COUNTER_XML)) == S
