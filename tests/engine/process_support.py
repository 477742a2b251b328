"""Tick functors, XML and fixtures for the process-engine tests.

Everything a child process must find lives here at module level: a spawned
child imports this module by name to unpickle the registrations."""
import contextlib
import gc
import importlib
import multiprocessing
import multiprocessing.util
import os
import select
import signal
import threading
import time

import pytest

from engine_support import tree_xml
from leftovers import own_children  # noqa: F401 (for the tests and their programs)
from long_forms import quick_and_long
from waiting import wait_until
from norvane.core import NodeStatus

COUNT_PORTS = [{"name": "count", "type": "int", "direction": "input"},
               {"name": "next", "type": "int", "direction": "output"}]
OUT_PORTS = [{"name": "out", "type": "any", "direction": "output"}]
FLAG_PORTS = [{"name": "flag", "type": "string", "direction": "input"}]



def counter_xml(action):
    """A tree of one `action` that counts through the blackboard entry `count`."""
    return tree_xml(f'<{action} count="{{count}}" next="{{count}}"/>')


COUNTER_XML = counter_xml("CountUp")
SUCCESS_XML = tree_xml("<AlwaysSuccess/>")

# The start methods the engines must work under: the host default is one of
# them, and forkserver becomes Linux's default after Python 3.13.
START_METHODS = ["fork", "spawn", "forkserver"]
# The engines' stop bounds (the wait for a child to end at its stop marker,
# then for each signal), and the shorter ones a test that waits them out
# runs under: still far longer than a child takes to end at the marker.
# A program's exit, which finalizes the interpreter too, gets a little more.
ENGINE_STOP_BOUNDS = (3.0, 1.0)
SHORT_STOP_BOUNDS = (0.6, 0.3)
PROGRAM_STOP_BOUNDS = (1.0, 0.5)
# The modules that keep their own copy of the bounds.
PROCESS_ENGINE_MODULES = ["norvane.engine.morrava", "norvane.engine.quessant", "norvane.engine.cyclic.drovik"]


def exit_seconds(stop_bounds):
    """How long an exit may take after a program's main part has ended:
    twice the longest one stop may take under `stop_bounds`, for a loaded
    machine."""
    join_seconds, signal_seconds = stop_bounds
    return 2 * (join_seconds + 2 * signal_seconds)


def count_up(node):
    """Adds one to the blackboard entry `count` at every tick."""
    node.setOutput("next", node.getInputInt("count", 0) + 1)
    return NodeStatus.SUCCESS


def count_until_three(node):
    """Like count_up, and fails once the count has reached three, which
    ends a cyclic engine's tick thread."""
    count = node.getInputInt("count", 0) + 1
    node.setOutput("next", count)
    return NodeStatus.FAILURE if count >= 3 else NodeStatus.SUCCESS


def running_twice(node):
    """RUNNING, RUNNING, then SUCCESS, counting through `count`."""
    count = node.getInputInt("count", 0) + 1
    node.setOutput("next", count)
    return NodeStatus.SUCCESS if count % 3 == 0 else NodeStatus.RUNNING


def failing_tick(node):
    raise ValueError("tick failed")


def slow_tick(node):
    """Long enough that a test ends it, never long enough to stall a run."""
    time.sleep(60)
    return NodeStatus.SUCCESS


def announced_slow_tick(node):
    """slow_tick, which first creates the file named by its input `flag`, to
    tell the test that the child has taken the command and is ticking."""
    open(node.getInputString("flag"), "w").close()
    return slow_tick(node)


def pause_tick(node):
    time.sleep(0.5)
    return NodeStatus.SUCCESS


def announced_pause_tick(node):
    """Creates the file named by its input `flag`, then ticks for a second:
    long enough for a test to interrupt it, short enough to wait for."""
    open(node.getInputString("flag"), "w").close()
    time.sleep(1)
    return NodeStatus.SUCCESS


def announced_held_tick(node):
    """Creates the file named by its input `flag`, then ticks until the file
    of that name with ".go" added exists: the test decides when the tick
    ends."""
    flag = node.getInputString("flag")
    open(flag, "w").close()
    wait_until(lambda: os.path.exists(flag + ".go"), timeout=60)
    return NodeStatus.SUCCESS


def stubborn_tick(node):
    """Ignores SIGTERM, so only SIGKILL ends the child; then creates the
    file named by its input `flag`, to tell the test it has come so far."""
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    open(node.getInputString("flag"), "w").close()
    time.sleep(60)
    return NodeStatus.SUCCESS


def handler_names(node):
    """Puts on the blackboard the name of the handler of each signal a
    program commonly handles, as this child has them."""
    names = {}
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGALRM, signal.SIGUSR1):
        handler = signal.getsignal(signum)
        names[signum.name] = handler.name if isinstance(handler, signal.Handlers) else handler.__name__
    node.setOutput("out", names)
    return NodeStatus.SUCCESS


class TickTimedOut(Exception):
    pass


def time_out_tick(signum, frame):
    """A program's SIGALRM handler that times a tick out."""
    raise TickTimedOut


def alarm_timed_tick(node):
    """A tick timed by the program's SIGALRM handler (time_out_tick) after
    50 ms: succeeds once timed out, fails when two seconds pass first."""
    signal.setitimer(signal.ITIMER_REAL, 0.05)
    try:
        time.sleep(2)
        return NodeStatus.FAILURE
    except TickTimedOut:
        return NodeStatus.SUCCESS
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)


def store_lock(node):
    """Puts a value on the blackboard that cannot be pickled."""
    node.setOutput("out", threading.Lock())
    return NodeStatus.SUCCESS


def store_pid(node):
    node.setOutput("out", os.getpid())
    return NodeStatus.SUCCESS


class SlowToLoad:
    """A value that takes a few milliseconds to unpickle."""

    def __reduce__(self):
        return _load_slowly, ()


def _load_slowly():
    time.sleep(0.005)
    return SlowToLoad()


class LoadRefused(Exception):
    pass


class OnlyInAChild:
    """A value that crosses into a tree's child and back out pickled, but
    that only a child can unpickle: the engine's process refuses it."""

    def __reduce__(self):
        return _load_only_in_a_child, ()


def _load_only_in_a_child():
    if multiprocessing.parent_process() is None:
        raise LoadRefused("only a child process loads this")
    return OnlyInAChild()


class OnlyInTheEngine:
    """The other way round: a value that only the engine's process loads,
    so that a request carrying it cannot be read in the child."""

    def __reduce__(self):
        return _load_only_in_the_engine, ()


def _load_only_in_the_engine():
    if multiprocessing.parent_process() is not None:
        raise LoadRefused("only the engine's process loads this")
    return OnlyInTheEngine()


def slow_to_exit(node):
    """Succeeds; from its first tick on, its child takes a moment to end
    once it has left its command loop, as a child whose exit flushes
    something does."""
    if not _exit_delays:
        _exit_delays.append(multiprocessing.util.Finalize(None, time.sleep, (0.2,), exitpriority=0))
    return NodeStatus.SUCCESS


_exit_delays = []


class PickledByPython:
    """A value whose pickling runs Python code, which lets other threads in."""

    def __reduce__(self):
        time.sleep(0)
        return int, (1,)


_changed_in_place = {}


def change_in_place(node):
    """Puts one dict on the blackboard, then changes that very dict at every
    tick, as a tick thread filling a table does."""
    if not _changed_in_place:
        node.setOutput("out", _changed_in_place)
    count = len(_changed_in_place) + 1
    _changed_in_place[count] = PickledByPython()
    if count > 40:
        _changed_in_place.clear()
    return NodeStatus.SUCCESS


class HeldInTheChild:
    """Crosses into a tree's child as itself. Pickled there again, for a
    reply, it creates the file `started`, waits until the file `release`
    exists, then pickles as `reduced()` says: the test decides when the
    reply leaves the child, and what it carries."""

    def __init__(self, started, release, reduced):
        self.started, self.release, self.reduced = started, release, reduced

    def __reduce__(self):
        if multiprocessing.parent_process() is None:
            return HeldInTheChild, (self.started, self.release, self.reduced)
        open(self.started, "w").close()
        wait_until(lambda: os.path.exists(self.release), timeout=60)
        return self.reduced()


def far_larger_than_a_pipe():
    return bytes, (bytes(64 << 20),)


def loaded_only_in_a_child():
    return _load_only_in_a_child, ()


def chatter(node):
    """Returns at once, leaving a thread that keeps this child's reply pipe
    full of replies nobody waits for, each slow to unpickle, until the file
    named by its input `flag` exists: a neighbour that keeps whoever reads
    its replies busy."""
    flag = node.getInputString("flag")
    replies = multiprocessing.current_process().result_queue
    threading.Thread(target=_chatter_until, args=(flag, replies), daemon=True).start()
    return NodeStatus.SUCCESS


def _chatter_until(flag, replies):
    room = select.poll()
    room.register(replies._writer.fileno(), select.POLLOUT)
    deadline = time.monotonic() + 60
    while not os.path.exists(flag) and time.monotonic() < deadline:
        if room.poll(1):
            replies.put((0, ("chatter", "chatter", SlowToLoad())))
        time.sleep(0.001)
    # What is still buffered need not delay the child's exit.
    replies.cancel_join_thread()


def die_holding_the_reply_lock(node):
    """Dies the way a child killed while its queue's feeder writes does: with
    the write lock of its result queue held for ever."""
    multiprocessing.current_process().result_queue._wlock.acquire()
    os.kill(os.getpid(), signal.SIGKILL)
    return NodeStatus.SUCCESS


def die_while_replying(node):
    """Returns at once; then, once the file named by its input `flag` exists
    (the test creates it when nothing waits on this tree any more), puts a
    reply larger than a pipe holds and kills the child while the feeder is
    blocked half-way through writing it."""
    if not _dying:  # a cyclic child ticks it again and again
        _dying.append(True)
        flag = node.getInputString("flag")
        replies = multiprocessing.current_process().result_queue
        threading.Thread(target=_reply_then_die, args=(flag, replies), daemon=True).start()
    return NodeStatus.SUCCESS


_dying = []


def _reply_then_die(flag, replies):
    wait_until(lambda: os.path.exists(flag), timeout=60)
    replies.put((0, ("get_all_blackboard_data", "dying", bytes(16 << 20))))
    # The pipe stops being writable once the feeder fills it; nobody reads.
    pipe = select.poll()
    pipe.register(replies._writer.fileno(), select.POLLOUT)
    wait_until(lambda: not pipe.poll(0), timeout=60)
    os.kill(os.getpid(), signal.SIGKILL)


REGISTRATIONS = [
    ("CountUp", count_up, COUNT_PORTS),
    ("CountUntilThree", count_until_three, COUNT_PORTS),
    ("RunningTwice", running_twice, COUNT_PORTS),
    ("Failing", failing_tick, []),
    ("Slow", slow_tick, []),
    ("AnnouncedSlow", announced_slow_tick, FLAG_PORTS),
    ("Pause", pause_tick, []),
    ("AnnouncedPause", announced_pause_tick, FLAG_PORTS),
    ("AnnouncedHeld", announced_held_tick, FLAG_PORTS),
    ("Stubborn", stubborn_tick, FLAG_PORTS),
    ("HandlerNames", handler_names, OUT_PORTS),
    ("AlarmTimed", alarm_timed_tick, []),
    ("StoreLock", store_lock, OUT_PORTS),
    ("StorePid", store_pid, OUT_PORTS),
    ("Chatter", chatter, FLAG_PORTS),
    ("ChangeInPlace", change_in_place, OUT_PORTS),
    ("SlowToExit", slow_to_exit, []),
    ("DieHoldingTheReplyLock", die_holding_the_reply_lock, []),
    ("DieWhileReplying", die_while_replying, FLAG_PORTS),
]


def register_all(engine):
    for registration in REGISTRATIONS:
        engine.register_action_behavior(*registration)
    return engine


@contextlib.contextmanager
def start_method(method):
    """The engines use the host default; tests set it for their own run."""
    previous = multiprocessing.get_start_method(allow_none=True)
    multiprocessing.set_start_method(method, force=True)
    try:
        yield method
    finally:
        multiprocessing.set_start_method(previous, force=True)


@contextlib.contextmanager
def stopped_at_end(engine):
    """Stops every tree of `engine`, then checks that no child is left."""
    try:
        yield engine
    finally:
        engine.stop_all_trees()
        assert tree_processes() == []


@contextlib.contextmanager
def in_own_session(command):
    """Starts `command` as a terminal starts a program: in a process group
    of its own, so that a signal sent to the group (os.killpg) reaches the
    program and its children, and nothing else. Yields the Popen, its
    output piped as text; whatever of the group is left at the end is
    killed, so that a program that hangs stalls no test."""
    import subprocess
    program = subprocess.Popen(command, start_new_session=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    try:
        yield program
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(program.pid, signal.SIGKILL)
        program.communicate()


def still_running(pid):
    """Whether process `pid` runs; a zombie that no one has reaped does not."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (FileNotFoundError, ProcessLookupError):  # gone before or while read
        return False


def tree_processes():
    """TreeProcess children of this process that are still running."""
    return [p for p in multiprocessing.active_children() if type(p).__name__ == "TreeProcess"]


@pytest.fixture
def error_records():
    """The records of the error lines written while a test runs, each with
    its attached exception, if any, under "exception"."""
    from loguru import logger
    records = []
    handler_id = logger.add(lambda message: records.append(message.record), level="ERROR")
    try:
        yield records
    finally:
        logger.remove(handler_id)
        # An exception's traceback holds the frames it passed, and with them
        # what they held: a tree's child and its queues' semaphores.
        records.clear()


def records_starting(records, text):
    return [record for record in records if record["message"].startswith(text)]


@pytest.fixture(autouse=True)
def engines_collected():
    """A process engine's finaliser writes a log line; collecting the test's
    engines when it ends keeps that line out of later tests' logs."""
    yield
    gc.collect()


@pytest.fixture(params=quick_and_long("bounds", SHORT_STOP_BOUNDS, ENGINE_STOP_BOUNDS))
def stop_bounds(request):
    """The process engines' stop bounds while the test runs, as (seconds
    for the stop marker, seconds for each signal): short ones, and under
    `make stress` the engines' own."""
    modules = []
    for name in PROCESS_ENGINE_MODULES:
        with contextlib.suppress(ImportError):
            modules.append(importlib.import_module(name))
    for module in modules:
        assert module._set_stop_bounds(*request.param) == ENGINE_STOP_BOUNDS
    try:
        yield request.param
    finally:
        for module in modules:
            module._set_stop_bounds(*ENGINE_STOP_BOUNDS)


@pytest.fixture(params=START_METHODS)
def method(request):
    with start_method(request.param):
        yield request.param


@pytest.fixture
def parallel(method):
    """A ParallelEngine knowing every action of this module."""
    from norvane.engine.morrava import ParallelEngine
    with stopped_at_end(register_all(ParallelEngine())) as engine:
        yield engine


@pytest.fixture(params=["norvane.engine.morrava", "norvane.engine.quessant"])
def any_engine(request, method):
    """A process engine of either kind, knowing every action of this module."""
    module = importlib.import_module(request.param)
    engine_class = getattr(module, "ParallelEngine", None) or module.ParallelCyclicEngine
    with stopped_at_end(register_all(engine_class())) as engine:
        yield engine


def registry_of(engine):
    """The engine's tree id -> TreeProcess dictionary, whichever its kind."""
    return engine.trees if hasattr(engine, "trees") else engine.tree_process


@pytest.fixture(params=["norvane.engine.quessant", "norvane.engine.cyclic.drovik"])
def cyclic_module(request):
    return pytest.importorskip(request.param)


@pytest.fixture
def cyclic(method, cyclic_module):
    """A ParallelCyclicEngine of either build, knowing every action of this module."""
    with stopped_at_end(register_all(cyclic_module.ParallelCyclicEngine())) as engine:
        yield engine

