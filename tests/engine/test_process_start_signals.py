"""What a process engine's start does with the program's signals: a handler
that would cut the start short runs once the start is over, and the creation
then fails leaving no child; what the program changes meanwhile (a handler,
its signal mask) stays; a registration that cannot cross into a spawned child
is named."""
import multiprocessing.forkserver
import multiprocessing.popen_fork
import multiprocessing.reduction
import multiprocessing.util
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import _thread

import pytest

from norvane.core import NodeStatus
from norvane.engine import morrava
from engine_support import tree_xml
from process_support import (COUNT_PORTS, COUNTER_XML, count_up, own_children, start_method, stopped_at_end,
                             time_out_tick)
from process_support import engines_collected, method, parallel  # noqa: F401 (fixtures)
from waiting import wait_until

pytestmark = [
    pytest.mark.timeout(90),
    pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning"),
]

S = NodeStatus.SUCCESS
HERE = pathlib.Path(__file__).resolve().parent

# The step of each start method after which the child exists but the start
# is not over: an exception there leaves a child that no Process holds.
CHILD_MADE = {"fork": (multiprocessing.popen_fork.os, "fork"),
              "spawn": (multiprocessing.util, "spawnv_passfds"),
              "forkserver": (multiprocessing.forkserver, "read_signed")}


class TimedOut(Exception):
    pass


def time_out(signum, frame):
    raise TimedOut


def exit_on_term(signum, frame):
    sys.exit(1)


@pytest.fixture
def signal_after_the_child_is_made(method, monkeypatch):
    """Sends the signal it is given to this process once the next start has
    made its child, half-way through the start."""
    module, name = CHILD_MADE[method]
    step = getattr(module, name)
    sent = []

    def arm(signum):
        def made_then_signalled(*args):
            monkeypatch.setattr(module, name, step)
            result = step(*args)
            if result:  # in this process, not in a forked child
                sent.append(signum)
                signal.raise_signal(signum)
            return result
        monkeypatch.setattr(module, name, made_then_signalled)
    yield arm
    assert sent, "the start never came to the step"


@pytest.fixture
def handled(request):
    signum, handler = request.param
    previous = signal.signal(signum, handler)
    yield signum
    signal.signal(signum, previous)


@pytest.mark.parametrize("handled, raised", [
    ((signal.SIGALRM, time_out), TimedOut),
    ((signal.SIGTERM, exit_on_term), SystemExit),
    ((signal.SIGINT, signal.default_int_handler), KeyboardInterrupt),
], indirect=["handled"], ids=["SIGALRM raising", "SIGTERM sys.exit", "Ctrl-C"])
def test_a_handler_that_raises_during_a_start_fails_the_creation_after_it(
        parallel, signal_after_the_child_is_made, handled, raised, capfd):
    signal_after_the_child_is_made(handled)
    with pytest.raises(raised):
        parallel.create_tree_from_text(COUNTER_XML, "cut")
    assert parallel.trees == {} and parallel.command_queues == {}
    # Cut short half-way, the start left a child that no record held: a
    # spawned one printed a traceback for the data it never got, a forked
    # one ran on.
    assert wait_until(lambda: own_children() == [], timeout=10)
    assert "Traceback" not in capfd.readouterr().err
    assert parallel.tick_once(parallel.create_tree_from_text(COUNTER_XML, "cut")) == S


def on_signal(signum, frame):
    pass


@pytest.fixture
def program_handlers():
    """The program's own handlers for SIGTERM, SIGALRM and SIGUSR1, which
    a creation holds off while it starts a child, for the test's run."""
    handlers = {signal.SIGTERM: exit_on_term, signal.SIGALRM: time_out_tick, signal.SIGUSR1: on_signal}
    previous = {signum: signal.signal(signum, handler) for signum, handler in handlers.items()}
    yield
    for signum, handler in previous.items():
        signal.signal(signum, handler)


@pytest.mark.parametrize("method", ["fork"], indirect=True)
def test_a_forked_child_has_the_programs_handlers_but_for_sigint(parallel, program_handlers):
    tree_id = parallel.create_tree_from_text(tree_xml('<HandlerNames out="{names}"/>'))
    assert parallel.tick_once(tree_id) == S
    assert parallel.get_blackboard_data(tree_id, "names") == {
        "SIGINT": "SIG_IGN", "SIGTERM": "exit_on_term", "SIGALRM": "time_out_tick",
        "SIGUSR1": "on_signal"}


@pytest.mark.parametrize("method", ["fork"], indirect=True)
def test_a_tick_timed_by_the_programs_sigalrm_handler_times_out(parallel, program_handlers):
    tree_id = parallel.create_tree_from_text(tree_xml("<AlarmTimed/>"))
    assert parallel.tick_once(tree_id) == S


def started_with(monkeypatch, step):
    """Has the next starts of a ParallelEngine's child run `step` first, as a
    registration's __reduce__, a finaliser or another handler may."""
    start = morrava.TreeProcess.start

    def start_after_step(process):
        step()
        start(process)
    monkeypatch.setattr(morrava.TreeProcess, "start", start_after_step)


@pytest.fixture
def sigint_noted():
    """SIGINT handled by noting it, for the test's run."""
    noted = []
    previous = signal.signal(signal.SIGINT, lambda signum, frame: noted.append("before"))
    yield noted
    signal.signal(signal.SIGINT, previous)


def test_a_sigint_handler_set_by_the_held_one_stays(parallel, monkeypatch, sigint_noted, program_threads):
    def own(signum, frame):
        sigint_noted.append("own")

    def set_own_handler(signum, frame):
        sigint_noted.append("held")
        signal.signal(signal.SIGINT, own)
    signal.signal(signal.SIGINT, set_own_handler)
    started_with(monkeypatch, lambda: signal.raise_signal(signal.SIGINT))
    tree_id = parallel.create_tree_from_text(COUNTER_XML)
    # The Ctrl-C that came during the start ran its handler once the child
    # was held, and the handler that one set stays.
    assert signal.getsignal(signal.SIGINT) is own
    assert sigint_noted == ["held"]
    assert parallel.tick_once(tree_id) == S


@pytest.fixture(params=["alone", "among threads"])
def program_threads(request):
    """The program the creation runs in: of this thread alone, where the
    start is made in place, or with another thread running, where a helper
    thread makes it (another thread could send this one an exception)."""
    if request.param == "alone":
        assert wait_until(lambda: _thread._count() == 0), "a thread of an earlier test still runs"
        yield request.param
        return
    done = threading.Event()
    other = threading.Thread(target=done.wait, args=(30,))
    other.start()
    try:
        yield request.param
    finally:
        done.set()
        other.join(30)


@pytest.mark.parametrize("blocked_before", [False, True])
def test_the_creating_threads_signal_mask_stays(parallel, monkeypatch, blocked_before, program_threads):
    def block_usr1():
        signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])
    started_with(monkeypatch, block_usr1)
    before = signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGINT] if blocked_before else [])
    try:
        parallel.create_tree_from_text(COUNTER_XML)
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, [])
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)
    if program_threads == "alone":
        # What a step of the start blocked stays; what the engine blocked
        # for the start (SIGINT, for the child) it unblocked, and that only.
        assert signal.SIGUSR1 in mask
    else:
        # The start is made in a thread of its own: what it blocks there
        # stays there.
        assert signal.SIGUSR1 not in mask
    assert (signal.SIGINT in mask) == blocked_before


def local_tick():
    def tick(node):
        return S
    return tick


class HoldsALock:
    def __init__(self):
        self.lock = threading.Lock()

    def tick(self, node):
        return S


@pytest.mark.parametrize("start", ["spawn", "forkserver"])
@pytest.mark.parametrize("tick", [lambda node: S, local_tick(), HoldsALock().tick],
                         ids=["lambda", "local function", "bound to an object with a lock"])
def test_a_registration_that_cannot_be_pickled_is_named(start, tick):
    try:
        multiprocessing.reduction.ForkingPickler.dumps(tick)
    except Exception as error:
        pickling_error = error
    with start_method(start), stopped_at_end(morrava.ParallelEngine()) as engine:
        engine.register_action_behavior("CountUp", count_up, COUNT_PORTS)
        engine.register_action_behavior("Unpicklable", tick, [])
        with pytest.raises(type(pickling_error)) as raised:
            engine.create_tree_from_text(tree_xml("<Unpicklable/>"))
        assert type(raised.value) is type(pickling_error)
        assert str(raised.value) == "动作节点无法序列化: Unpicklable, 错误: " + str(pickling_error)
        assert str(raised.value.__context__) == str(pickling_error)
        assert engine.trees == {} and engine.command_queues == {}


# A program whose SIGALRM handler creates a tree itself, the signal coming
# half-way through another creation of the main thread. Before, the held
# handler ran while that creation held the engine's lock, and the creation
# it made waited on that lock for ever.
CREATES_IN_ITS_HANDLER = textwrap.dedent("""
    import multiprocessing
    import signal
    import sys

    sys.path[:0] = [{here!r}, {tests!r}]
    from process_support import COUNT_PORTS, COUNTER_XML, count_up

    if __name__ == "__main__":
        multiprocessing.set_start_method(sys.argv[1])
        from loguru import logger
        logger.remove()
        from norvane.engine import morrava
        engine = morrava.ParallelEngine()
        engine.register_action_behavior("CountUp", count_up, COUNT_PORTS)
        made = []
        signal.signal(signal.SIGALRM, lambda signum, frame: made.append(engine.create_tree_from_text(COUNTER_XML)))
        start = morrava.TreeProcess.start
        armed = [True]

        def start_signalled(process):
            if armed:
                armed.clear()
                signal.raise_signal(signal.SIGALRM)
            start(process)
        morrava.TreeProcess.start = start_signalled
        made.insert(0, engine.create_tree_from_text(COUNTER_XML))
        print(*made, *[engine.tick_once(tree_id).name for tree_id in engine.get_tree_ids()], flush=True)
        engine.stop_all_trees()
""")


@pytest.mark.parametrize("start", ["fork", "spawn", "forkserver"])
def test_a_handler_that_creates_a_tree_during_a_creation_gets_its_own(tmp_path, start):
    script = tmp_path / "program.py"
    script.write_text(CREATES_IN_ITS_HANDLER.format(here=str(HERE), tests=str(HERE.parent)), encoding="utf-8")
    try:
        program = subprocess.run([sys.executable, str(script), start], capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("a creation made by a signal handler during another one never returned")
    assert program.stdout.split() == ["tree_0", "tree_1", "SUCCESS", "SUCCESS"], program.stderr
