"""CyclicEngineScheduler: tasks run once each, in dependency order, and no
task waits forever on one that cannot finish."""
import datetime
import gc
import sys
import threading
import time
import tracemalloc

import pytest
from loguru import logger

from child_process import result_from_child
from long_forms import quick_and_long
from cyclic_support import record_pauses, threads_running
from waiting import wait_until
from engine_support import Recorder, tree_xml
from norvane.core import NodeStatus
from norvane.engine import lunnis
from norvane.engine.lunnis import CyclicEngineScheduler

pytestmark = pytest.mark.timeout(60)

TREE = tree_xml("<AlwaysSuccess/>")


@pytest.fixture
def pauses(monkeypatch):
    """Each pause a task asks for is really slept a fiftieth as long."""
    return record_pauses(monkeypatch, lunnis, scale=1 / 50)


@pytest.fixture
def timed_log():
    """(time, level, message) of every record, in the order written."""
    records = []
    handler_id = logger.add(
        lambda m: records.append((m.record["time"], m.record["level"].name, m.record["message"])),
        level=0)
    yield records
    logger.remove(handler_id)


@pytest.fixture
def thread_errors(monkeypatch):
    """Exceptions that end a thread, caught instead of printed."""
    caught = []
    monkeypatch.setattr(threading, "excepthook", lambda args: caught.append(args.exc_value))
    return caught


@pytest.fixture
def scheduler(pauses):
    return CyclicEngineScheduler()


def wait_tasks_ended():
    """Every task thread has ended: finished, or ended without running."""
    assert wait_until(lambda: not threads_running("_run_task")), "task threads still running"


@pytest.fixture(autouse=True)
def no_task_left_behind():
    yield
    wait_tasks_ended()


def messages(records):
    return [message for _, _, message in records]


def at(records, message):
    return next(time for time, _, text in records if text == message)


# A run gives its permit just before it logs "执行完毕", so a dependant may
# start before that line: it is ordered after the dependency's own start, and
# for a task with a tree after its tick and the pause that follows.

def started_after(text, name, dependency):
    return text.index(f"任务 {name} 开始执行") > text.index(f"任务 {dependency} 开始执行")


def pause_ended(records, name):
    """When the pause after `name`'s tick ended, at the earliest (the pauses
    fixture sleeps 2 s / 50; a little is left for the clocks' grain)."""
    return at(records, f"开始执行任务 {name} 的行为树") + datetime.timedelta(seconds=2 / 50 * 0.9)


def scripted(scheduler, name, outcome):
    """Register a node `name` whose tick returns `outcome`, or raises it with
    the text "boom" when it is an exception class; count ticks."""
    ticks = []

    def tick(node):
        ticks.append(None)
        if isinstance(outcome, type):
            raise outcome("boom")
        return outcome

    # The scheduler registers nothing itself: its trees come from its factory.
    scheduler.factory.registerSimpleAction(name, tick, [])
    return ticks


def test_dependency_graph_runs_in_order(scheduler, pauses, timed_log):
    graph = {"Task A": [], "Task B": [], "Task C": ["Task A", "Task B"],
             "Task D": ["Task C"], "Task E": ["Task C"]}
    for name, dependencies in graph.items():
        scheduler.add_task(name, dependencies=dependencies, tree_xml=TREE)
    wait_tasks_ended()
    started = {name: at(timed_log, f"任务 {name} 开始执行") for name in graph}
    finished = {name: at(timed_log, f"任务 {name} 执行完毕") for name in graph}
    paused = {name: pause_ended(timed_log, name) for name in graph}
    # A and B run side by side; C waits for both; D and E wait for C.
    assert max(started["Task A"], started["Task B"]) <= min(finished["Task A"], finished["Task B"])
    assert started["Task C"] >= max(paused["Task A"], paused["Task B"])
    assert min(started["Task D"], started["Task E"]) >= paused["Task C"]
    assert pauses == [2] * 5
    text = messages(timed_log)
    assert "添加任务: Task C，依赖任务: ['Task A', 'Task B']" in text
    assert "添加任务: Task A，依赖任务: []" in text
    assert at(timed_log, "任务 Task C 等待依赖任务 Task B 完成") >= paused["Task A"]


def test_a_dependency_named_twice_holds_the_task_up_once(scheduler, timed_log):
    scheduler.add_task("first", tree_xml=TREE)
    scheduler.add_task("second", ["first", "first"])
    wait_tasks_ended()
    text = messages(timed_log)
    assert text.count("任务 second 等待依赖任务 first 完成") == 2
    # first's permit is given before its closing line is logged, so second's
    # start is ordered after first's tick, not after that line.
    assert text.index("任务 second 开始执行") > text.index("开始执行任务 first 的行为树")


# An exception instance as a parameter would outlive the test, holding the
# tick's frame and so its node handle.
@pytest.mark.parametrize("outcome", [NodeStatus.FAILURE, NodeStatus.RUNNING, ValueError],
                         ids=["failure", "running", "raises"])
def test_dependants_proceed_whatever_the_tick_gave(scheduler, pauses, timed_log, outcome):
    ticks = scripted(scheduler, "Scripted", outcome)
    scheduler.add_task("ticked", tree_xml=tree_xml("<Scripted/>"))
    scheduler.add_task("after", ["ticked"])
    wait_tasks_ended()
    assert len(ticks) == 1 and pauses == [2]
    errors = [message for _, level, message in timed_log if level == "ERROR"]
    if outcome is ValueError:
        assert len(errors) == 1 and errors[0].startswith("任务 ticked 的行为树执行失败: ")
        assert "boom" in errors[0]
    else:
        assert errors == []
    assert "任务 after 开始执行" in messages(timed_log)


@pytest.mark.parametrize("xml", [None, ""], ids=["none", "empty"])
def test_a_task_without_xml(pauses, log_lines, xml):
    scheduler = CyclicEngineScheduler()
    scheduler.factory = Recorder()
    scheduler.add_task("bare", tree_xml=xml)
    wait_tasks_ended()
    assert scheduler.factory.calls == [] and pauses == []
    assert scheduler.get_tree("bare") is None and scheduler.get_tree_status("bare") == {}
    assert log_lines.messages()[-3:] == [
        "任务 bare 开始执行", "任务 bare 没有关联行为树，跳过执行", "任务 bare 执行完毕"]
    assert ("WARNING", "任务 bare 没有关联行为树，跳过执行") in log_lines


def test_tasks_without_dependencies_share_the_default_list(scheduler):
    own = ["x"]
    scheduler.add_task("x")
    scheduler.add_task("y")
    scheduler.add_task("z", own)
    assert scheduler.tasks["x"] is scheduler.tasks["y"] is CyclicEngineScheduler.add_task.__defaults__[0]
    assert scheduler.tasks["z"] is own
    wait_tasks_ended()


def test_status_and_tree_of_a_task(scheduler):
    scheduler.add_task("t", tree_xml=TREE)
    tree = scheduler.get_tree("t")
    assert list(scheduler.get_tree_status("t")) == ["is_running", "root_node", "node_count"]
    assert scheduler.create_tree_from_text(TREE) is not tree and scheduler.get_tree("t") is tree
    assert scheduler.get_tree("never") is None and scheduler.get_tree_status("never") == {}
    wait_tasks_ended()


def test_an_unknown_dependency_ends_its_dependants_without_a_hang(scheduler, timed_log, thread_errors):
    scheduler.add_task("orphan", ["ghost"])
    scheduler.add_task("child", ["orphan"])
    scheduler.add_task("grandchild", ["child"], TREE)
    wait_tasks_ended()
    assert [type(e) for e in thread_errors] == [KeyError] and thread_errors[0].args == ("ghost",)
    errors = [message for _, level, message in timed_log if level == "ERROR"]
    assert sorted(errors) == sorted([
        "任务 child 的依赖任务 orphan 未能完成，跳过执行",
        "任务 grandchild 的依赖任务 child 未能完成，跳过执行",
    ])
    text = messages(timed_log)
    assert not any(line.endswith("开始执行") for line in text)
    assert "任务 orphan 等待依赖任务 ghost 完成" in text
    assert scheduler.get_tree("grandchild").tickOnce() == NodeStatus.SUCCESS  # never ticked by its task


def test_a_task_whose_thread_fails_does_not_leave_dependants_waiting(scheduler, timed_log, thread_errors):
    class Failing(CyclicEngineScheduler):
        def _execute_task_tree(self, task_name):
            raise RuntimeError("lost " + task_name)

    failing = Failing()
    failing.add_task("broken")
    failing.add_task("waiting", ["broken"])
    wait_tasks_ended()
    assert [str(e) for e in thread_errors] == ["lost broken"]
    assert ("ERROR", "任务 waiting 的依赖任务 broken 未能完成，跳过执行") in [r[1:] for r in timed_log]


def refuse_to_start(thread):
    raise RuntimeError("can't start new thread")


def add_with_unbuildable_tree(scheduler, monkeypatch):
    with pytest.raises(Exception):
        scheduler.add_task("unfinished", tree_xml=tree_xml("<NeverRegistered/>"))


def add_when_no_thread_can_start(scheduler, monkeypatch):
    with monkeypatch.context() as patch, pytest.raises(RuntimeError) as excinfo:
        patch.setattr(threading.Thread, "start", refuse_to_start)
        scheduler.add_task("unfinished", tree_xml=TREE)
    assert str(excinfo.value) == "can't start new thread"


def add_interrupted_before_its_thread_starts(scheduler, monkeypatch):
    """Ctrl-C out of the addition's log line, after the run is registered
    and before its thread exists."""
    def sink(message):
        if message.record["message"].startswith("添加任务: unfinished"):
            raise KeyboardInterrupt

    handler_id = logger.add(sink, level="INFO")
    try:
        with pytest.raises(KeyboardInterrupt):
            scheduler.add_task("unfinished", tree_xml=TREE)
    finally:
        logger.remove(handler_id)


# Additions of the task "unfinished" whose run ends at once, unfinished, and
# whose error reaches the caller.
FAILED_ADDITIONS = {
    "tree cannot be built": add_with_unbuildable_tree,
    "thread cannot start": add_when_no_thread_can_start,
    "interrupted before its thread starts": add_interrupted_before_its_thread_starts,
}


@pytest.mark.parametrize("add_failing", FAILED_ADDITIONS.values(), ids=FAILED_ADDITIONS.keys())
def test_a_failed_addition_releases_its_dependants(scheduler, timed_log, monkeypatch, add_failing):
    add_failing(scheduler, monkeypatch)
    scheduler.add_task("waiting", ["unfinished"])
    wait_tasks_ended()
    assert ("ERROR", "任务 waiting 的依赖任务 unfinished 未能完成，跳过执行") in [r[1:] for r in timed_log]
    # Its run has ended, so the name may be added again, and then runs.
    scheduler.add_task("unfinished", tree_xml=TREE)
    wait_tasks_ended()
    assert "任务 unfinished 开始执行" in messages(timed_log)


def test_a_thread_that_cannot_start_is_logged(scheduler, log_lines, monkeypatch):
    add_when_no_thread_can_start(scheduler, monkeypatch)
    assert ("ERROR", "任务 unfinished 的线程无法启动: can't start new thread") in log_lines


@pytest.mark.parametrize("iterations", quick_and_long("iterations", 300, 1500))
@pytest.mark.parametrize("add_failing", FAILED_ADDITIONS.values(), ids=FAILED_ADDITIONS.keys())
def test_failed_runs_leave_nothing_behind(scheduler, monkeypatch, add_failing, iterations):
    for _ in range(100):
        add_failing(scheduler, monkeypatch)
    tracemalloc.start()
    try:
        # Collected first: the failures' tracebacks are cycles, which would
        # otherwise count as long as the collector has not come round.
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(iterations):
            add_failing(scheduler, monkeypatch)
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    # A run remembered for good costs about a kilobyte; some 25 kB come and
    # go whatever the count.
    assert grown < 50_000 + 50 * iterations, grown


class InterruptInsidePermit:
    """A trace that raises KeyboardInterrupt at the `at_line`-th line the
    calling thread runs inside threading.Semaphore.release (and what it
    calls), as a Ctrl-C between two of its steps would."""
    RELEASE = threading.Semaphore.release.__code__

    def __init__(self, at_line):
        self.at_line, self.lines, self.depth = at_line, 0, 0

    def __call__(self, frame, event, arg):
        if frame.f_code is self.RELEASE or self.depth:
            self.depth += 1
            return self.inside
        return None

    def inside(self, frame, event, arg):
        if event == "line":
            self.lines += 1
            if self.lines == self.at_line:
                raise KeyboardInterrupt
        elif event == "return":
            self.depth -= 1
        return self.inside


@pytest.mark.parametrize("at_line", range(1, 9))
@pytest.mark.parametrize("add_failing", FAILED_ADDITIONS.values(), ids=FAILED_ADDITIONS.keys())
def test_an_interrupt_while_a_failed_addition_gives_its_permit(scheduler, timed_log, monkeypatch,
                                                               add_failing, at_line):
    sys.settrace(InterruptInsidePermit(at_line))
    try:
        add_failing(scheduler, monkeypatch)
    except KeyboardInterrupt:
        pass
    finally:
        sys.settrace(None)
    scheduler.add_task("waiting", ["unfinished"])
    wait_tasks_ended()
    assert ("ERROR", "任务 waiting 的依赖任务 unfinished 未能完成，跳过执行") in [r[1:] for r in timed_log]


def test_a_task_that_depends_on_itself_is_refused(scheduler, log_lines):
    with pytest.raises(ValueError) as excinfo:
        scheduler.add_task("loop", ["other", "loop"], TREE)
    assert str(excinfo.value) == "任务 loop 不能依赖自身"
    assert log_lines == [("ERROR", "任务 loop 不能依赖自身")]
    assert scheduler.tasks == {} and scheduler.task_semaphores == {} and scheduler.task_trees == {}


class Held:
    """Trees whose tick waits until the test releases them: tasks that stay
    unfinished for as long as a test needs."""

    def __init__(self, scheduler):
        self.scheduler = scheduler
        self.release = threading.Event()

    def tree(self, name):
        def tick(node):
            self.release.wait(20)
            return NodeStatus.SUCCESS

        self.scheduler.factory.registerSimpleAction(name, tick, [])
        return tree_xml(f"<{name}/>")


def add_all(scheduler, held, timed_log, tasks):
    """Adds each (name, dependencies, held) in turn; a task that neither is
    held nor waits has finished before the next is added."""
    for name, dependencies, hold in tasks:
        scheduler.add_task(name, dependencies, held.tree("Hold" + name) if hold else None)
        if not hold and not dependencies:
            assert wait_until(lambda: f"任务 {name} 执行完毕" in messages(timed_log)), name


# (tasks added before, the addition refused, its error text, tasks added
# after, the tasks that finish once the held ones are released). Without the
# refusal each case leaves tasks waiting for ever, or lets one run before a
# task it depends on has finished.
REFUSED_ADDITIONS = {
    "name again while a dependant waits on it": (
        [("A", [], True), ("B", ["A"], False)], ("A", []), "任务 A 尚未执行完毕，不能再次添加",
        [], ["A", "B"]),
    "name again, then a dependant of it": (
        [("A", [], True)], ("A", []), "任务 A 尚未执行完毕，不能再次添加",
        [("C", ["A"], False)], ["A", "C"]),
    "cycle whose lookup comes late": (
        [("C", [], True), ("A", ["C", "B"], False)], ("B", ["A"]), "任务 B 的依赖形成循环: B -> A -> B",
        [], ["C"]),
    "cycle of three": (
        [("X", [], True), ("A", ["X", "C"], False), ("B", ["A"], False)], ("C", ["B"]),
        "任务 C 的依赖形成循环: C -> B -> A -> C", [], ["X"]),
    "cycle through a finished name added again": (
        [("A", [], False), ("X", [], True), ("B", ["X", "A"], False)], ("A", ["B"]),
        "任务 A 的依赖形成循环: A -> B -> A", [], ["A", "X", "B"]),
}


@pytest.mark.parametrize("before, refused, error, after, finished", REFUSED_ADDITIONS.values(),
                         ids=REFUSED_ADDITIONS.keys())
def test_an_addition_that_would_wait_for_ever_is_refused(scheduler, timed_log, thread_errors,
                                                          before, refused, error, after, finished):
    held = Held(scheduler)
    try:
        add_all(scheduler, held, timed_log, before)
        entries = (dict(scheduler.tasks), dict(scheduler.task_semaphores), dict(scheduler.task_trees))
        with pytest.raises(ValueError) as excinfo:
            scheduler.add_task(*refused)
        assert str(excinfo.value) == error
        assert ("ERROR", error) in [record[1:] for record in timed_log]
        assert (scheduler.tasks, scheduler.task_semaphores, scheduler.task_trees) == entries
        add_all(scheduler, held, timed_log, after)
    finally:
        held.release.set()
    wait_tasks_ended()
    text = messages(timed_log)
    assert sorted(name for name in scheduler.tasks if f"任务 {name} 执行完毕" in text) == sorted(finished)
    for name in finished:
        for dependency in scheduler.tasks[name]:
            assert started_after(text, name, dependency), (name, dependency)
    # A task left behind by a refused dependency ends as one whose dependency
    # was never added: with KeyError, not waiting.
    assert all(isinstance(e, KeyError) and e.args == (refused[0],) for e in thread_errors)


def add_failing_tasks_under_an_interrupt_storm(seconds, outbox):
    """In a child: for `seconds`, additions whose tree cannot be built, each
    with a timer whose raising handler may cut it anywhere, and for each that
    got as far as registering its run, a dependant. Reports how many
    dependants there were and how many still wait once the rest have ended."""
    import random
    import signal

    logger.remove()
    threading.excepthook = lambda args: None

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGALRM, interrupt)
    scheduler = CyclicEngineScheduler()
    dependants = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        name = f"task {len(dependants)} of {time.monotonic()}"
        try:
            try:
                signal.setitimer(signal.ITIMER_REAL, random.uniform(0, 0.0004))
                scheduler.add_task(name, tree_xml=tree_xml("<NeverRegistered/>"))
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
        except BaseException:
            pass
        if name in scheduler.task_semaphores:
            scheduler.add_task("after " + name, [name])
            dependants.append("after " + name)
    wait_until(lambda: not threads_running("_run_task"), timeout=10)
    outbox.put((len(dependants), len(threads_running("_run_task"))))


def test_interrupts_anywhere_in_failed_additions_leave_no_dependant_waiting():
    dependants, still_waiting = result_from_child("fork", add_failing_tasks_under_an_interrupt_storm, 2.0)
    assert dependants > 200 and still_waiting == 0


def test_a_reused_dependency_list_changes_no_added_task(scheduler, timed_log):
    held = Held(scheduler)
    dependencies = ["fetch"]
    try:
        scheduler.add_task("fetch", [], held.tree("HoldFetch"))
        scheduler.add_task("process", dependencies)
        dependencies.append("process")
        scheduler.add_task("report", dependencies)
        # process waits for fetch alone, so this closes no cycle.
        dependencies.append("summary")
        scheduler.add_task("summary", ["process"])
    finally:
        held.release.set()
    wait_tasks_ended()
    assert scheduler.tasks["process"] is scheduler.tasks["report"] is dependencies
    text = messages(timed_log)
    assert "添加任务: process，依赖任务: ['fetch']" in text
    assert "添加任务: report，依赖任务: ['fetch', 'process']" in text
    for name, waited_for in [("process", ["fetch"]), ("report", ["fetch", "process"]),
                             ("summary", ["process"])]:
        assert text.count(f"任务 {name} 开始执行") == 1, name
        assert [line for line in text if line.startswith(f"任务 {name} 等待依赖任务 ")] == [
            f"任务 {name} 等待依赖任务 {dependency} 完成" for dependency in waited_for]
        for dependency in waited_for:
            assert started_after(text, name, dependency), (name, dependency)


def test_adding_a_finished_name_again_runs_it_again(scheduler, pauses):
    ticks = scripted(scheduler, "Scripted", NodeStatus.SUCCESS)
    scheduler.add_task("again", tree_xml=tree_xml("<Scripted/>"))
    wait_tasks_ended()
    first_tree, first_done = scheduler.get_tree("again"), scheduler.task_semaphores["again"]
    scheduler.add_task("again", [])
    assert scheduler.task_semaphores["again"] is not first_done
    wait_tasks_ended()
    assert scheduler.get_tree("again") is first_tree and len(ticks) == 2
    scheduler.add_task("again", tree_xml=TREE)
    assert scheduler.get_tree("again") is not first_tree
    wait_tasks_ended()
    assert len(ticks) == 2 and pauses == [2, 2, 2]
    # Finished tasks hold nobody up, so dependencies that once ran the other
    # way round form no cycle.
    scheduler.add_task("later", ["again"])
    wait_tasks_ended()
    scheduler.add_task("again", ["later"])
    wait_tasks_ended()


def test_a_finished_name_is_added_again_while_a_dependant_waits_on_it(
        scheduler, quiet_log, short_switch_interval):
    quiet_log("norvane.engine.lunnis")
    def ended(name):
        done = scheduler.task_semaphores[name]
        assert done.acquire(timeout=20), name
        done.release()

    scheduler.add_task("A")
    ended("A")
    # One wait for each name in the list: the dependants take the finished
    # run's permit and give it back, over and over, while A is added again.
    dependants = [f"dependant {number}" for number in range(4)]
    for name in dependants:
        scheduler.add_task(name, ["A"] * 20_000)
    added_again = 0
    deadline = time.monotonic() + 1
    while time.monotonic() < deadline:
        scheduler.add_task("A")
        added_again += 1
        ended("A")
    for name in dependants:
        ended(name)
    assert added_again > 10


def test_start_and_stop_only_log(scheduler, log_lines):
    for _ in range(2):
        scheduler.stop_tree_thread()
        scheduler.start_tree_thread()
    assert log_lines.messages() == ["停止树线程", "启动树线程"] * 2


@pytest.mark.parametrize("args, parameter, expected, got", [
    ((b"t",), "task_name", "str", "bytes"),
    (("t", None), "dependencies", "list", "NoneType"),
    (("t", ("a",)), "dependencies", "list", "tuple"),
    (("t", [], b"<root/>"), "tree_xml", "str", "bytes"),
])
def test_add_task_argument_types(scheduler, log_lines, args, parameter, expected, got):
    with pytest.raises(TypeError) as excinfo:
        scheduler.add_task(*args)
    assert str(excinfo.value) == (
        f"Argument '{parameter}' has incorrect type (expected {expected}, got {got})")
    assert scheduler.tasks == {} and log_lines == []
