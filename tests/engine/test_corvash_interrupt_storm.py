"""Interrupts at any point of a ThreadEngine call: a timer ticks every
millisecond and, at random ticks, raises KeyboardInterrupt in the main
thread, while it and 14 other threads call two trees. Each interrupt comes out of its call as
itself, leaves no lock held and no reply behind, and the trees keep
serving every caller with its own answers; the stop at the end returns at
once.

Before this held, a few seconds of this were enough for an interrupt to
land between the tree's lock being taken and being owned (the tree then
hung) or after a wait had given the lock up (RuntimeError "cannot release
un-acquired lock" in place of the interrupt). It runs in a child process
under a bound, so that a hang fails the test."""
import json
import subprocess
import sys
import textwrap

import pytest

from long_forms import quick_and_long

pytestmark = pytest.mark.timeout(120)

# How long a storm lasts: a few seconds of it found each fault it guards.
STORM_SECONDS = quick_and_long("seconds", 2, 8)
# The chance that one tick of the timer interrupts the main thread's call.
CHANCE = 0.5

STORM = textwrap.dedent("""
    import importlib, json, os, random, signal, sys, threading, time
    from loguru import logger
    logger.remove()
    from norvane.core import NodeStatus

    module, seconds = sys.argv[1], float(sys.argv[2])
    CHANCE = float(sys.argv[3])
    engine = importlib.import_module(module).ThreadEngine()
    engine.register_action_behavior("Tick", lambda node: NodeStatus.SUCCESS, [])
    xml = '<root BTCPP_format="4"><BehaviorTree ID="MainTree"><Tick/></BehaviorTree></root>'
    trees = [engine.create_tree_from_text(xml), engine.create_tree_from_text(xml)]
    report = {"calls": 0, "answered": 0, "interrupts": 0, "wrong": [], "raised": []}
    done = threading.Event()

    def call(n):
        tree, key = trees[n % 2], "caller" + str(n)
        round_number = 0
        while not done.is_set():
            round_number += 1
            try:
                engine.set_blackboard_data(tree, key, (n, round_number))
                seen = engine.get_blackboard_data(tree, key)
                status = engine.tick_once(tree)
            except BaseException as error:
                report["raised"].append(repr(error))
                return
            if seen != (n, round_number) or status is not NodeStatus.SUCCESS:
                report["wrong"].append([n, round_number, repr(seen), repr(status)])
            report["calls"] += 1

    armed = [False]

    def interrupt(signum, frame):
        # At random ticks of the timer, so that the main thread's calls are
        # interrupted at any point and still answered now and then; once
        # per round, so that none lands in this program's own handling of
        # the one before.
        if armed[0] and random.random() < CHANCE:
            armed[0] = False
            raise KeyboardInterrupt

    callers = [threading.Thread(target=call, args=(n,), daemon=True) for n in range(14)]
    for thread in callers:
        thread.start()
    signal.signal(signal.SIGALRM, interrupt)
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    deadline = time.monotonic() + seconds
    round_number = 0
    while time.monotonic() < deadline:
        round_number += 1
        tree = trees[round_number % 2]
        answers = []
        try:
            armed[0] = True
            engine.set_blackboard_data(tree, "main", round_number)
            answers.append(None)
            answers.append(engine.get_blackboard_data(tree, "main"))
            answers.append(engine.tick_n_times(tree, 20))
            armed[0] = False
        except KeyboardInterrupt:
            report["interrupts"] += 1
        except BaseException as error:
            armed[0] = False
            report["raised"].append(repr(error))
            break
        # Each call answered before the interrupt gave its own answer.
        if answers != [None, round_number, [NodeStatus.SUCCESS] * 20][:len(answers)]:
            report["wrong"].append(["main", round_number, repr(answers)])
        report["answered"] += len(answers)
    signal.setitimer(signal.ITIMER_REAL, 0)
    done.set()
    for thread in callers:
        thread.join(5)
    report["callers_stuck"] = sum(thread.is_alive() for thread in callers)
    if not report["callers_stuck"]:
        report["served_after"] = [engine.tick_once(tree) is NodeStatus.SUCCESS for tree in trees]
        started = time.monotonic()
        engine.stop_all_trees()
        report["stop_seconds"] = time.monotonic() - started
    print(json.dumps(report), flush=True)
    os._exit(0)
""")


def storm_report(program, module, seconds, chance, hang):
    """The JSON report of a storm program run for `seconds` on the engine
    module `module`, once it has ended with 0; `hang` says what its not
    ending would mean."""
    try:
        child = subprocess.run([sys.executable, "-c", program, module, str(seconds), str(chance)],
                               capture_output=True, text=True, timeout=seconds + 60)
    except subprocess.TimeoutExpired:
        pytest.fail(hang)
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout)


@pytest.mark.parametrize("seconds", STORM_SECONDS)
@pytest.mark.parametrize("module", ["norvane.engine.corvash", "norvane.engine.trigger.pellin"])
def test_interrupts_at_any_point_leave_the_trees_serving(module, seconds):
    report = storm_report(STORM, module, seconds, CHANCE, "the storm's child hung")
    assert report["raised"] == [] and report["wrong"] == []
    assert report["callers_stuck"] == 0 and report["served_after"] == [True, True]
    assert report["stop_seconds"] < 2
    # The storm did reach the calls, and the main thread's calls were
    # still answered between its interrupts.
    assert report["interrupts"] > 100 and report["answered"] > 100 and report["calls"] > 1000


# Creations under a storm: a raising SIGALRM handler at random moments of
# `create_tree_from_text`. Before the main thread's starts were made where
# no interrupt reaches them, one could land inside Thread.start()'s own
# wait and leave a worker that is not a daemon hung before it ran: the
# program could not end.
CREATION_STORM = textwrap.dedent("""
    import importlib, json, random, signal, sys, time
    from loguru import logger
    logger.remove()

    module, seconds, chance = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
    engine = importlib.import_module(module).ThreadEngine()
    xml = '<root BTCPP_format="4"><BehaviorTree ID="MainTree"><AlwaysSuccess/></BehaviorTree></root>'
    report = {"created": 0, "interrupted": 0, "raised": []}
    armed = [False]

    def interrupt(signum, frame):
        if armed[0] and random.random() < chance:
            armed[0] = False
            raise KeyboardInterrupt

    signal.signal(signal.SIGALRM, interrupt)
    signal.setitimer(signal.ITIMER_REAL, 0.0002, 0.0002)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            armed[0] = True
            engine.create_tree_from_text(xml)
            armed[0] = False
            report["created"] += 1
        except KeyboardInterrupt:
            report["interrupted"] += 1
        except BaseException as error:
            armed[0] = False
            report["raised"].append(repr(error))
            break
        if len(engine.trees) > 20:
            engine.stop_all_trees()
    signal.setitimer(signal.ITIMER_REAL, 0)
    engine.stop_all_trees()
    print(json.dumps(report), flush=True)
""")


@pytest.mark.parametrize("seconds", STORM_SECONDS)
@pytest.mark.parametrize("module", ["norvane.engine.corvash", "norvane.engine.trigger.pellin"])
def test_interrupted_creations_leave_no_worker_that_holds_the_exit(module, seconds):
    report = storm_report(CREATION_STORM, module, seconds, 0.2, "the program could not end")
    assert report["raised"] == []
    assert report["interrupted"] > 100 and report["created"] > 100


# Creations in threads other than the main one, each cut at random moments
# by an exception sent with PyThreadState_SetAsyncExc, as thread-timeout
# helpers do. Before those starts too were made where nothing is sent, one
# could land inside Thread.start(): it raised KeyError in place of the
# exception sent, or left a worker that is not a daemon hung before it ran
# (the program could not end), or left its creator waiting for ever.
SENT_STORM = textwrap.dedent("""
    import ctypes, importlib, itertools, json, random, sys, threading, time
    from loguru import logger
    logger.remove()

    class Sent(Exception):
        pass

    module, seconds, pause = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
    sys.setswitchinterval(1e-5)
    engine = importlib.import_module(module).ThreadEngine()
    xml = '<root BTCPP_format="4"><BehaviorTree ID="MainTree"><AlwaysSuccess/></BehaviorTree></root>'
    report = {"created": 0, "interrupted": 0, "raised": []}
    ids = itertools.count()
    stop = threading.Event()
    # A creator is armed while it creates; the sender sends it at most one
    # exception per arming, so that none lands outside its try.
    armed_lock = threading.Lock()
    armed = {}

    def create():
        me = threading.get_ident()
        while True:
            try:
                while not stop.is_set():
                    with armed_lock:
                        armed[me] = True
                    engine.create_tree_from_text(xml, "tree_" + str(next(ids)))
                    report["created"] += 1
                    with armed_lock:
                        armed[me] = False
                    if len(engine.trees) > 20:
                        engine.stop_all_trees()
                return
            except Sent:
                report["interrupted"] += 1
            except BaseException as error:
                report["raised"].append(repr(error))

    creators = [threading.Thread(target=create) for _ in range(4)]
    for thread in creators:
        thread.start()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        target = random.choice(creators)
        with armed_lock:
            if armed.get(target.ident):
                armed[target.ident] = False
                ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(target.ident),
                                                           ctypes.py_object(Sent))
        time.sleep(random.random() * pause)
    stop.set()
    for thread in creators:
        thread.join(10)
    report["creators_stuck"] = sum(thread.is_alive() for thread in creators)
    engine.stop_all_trees()
    report["trees_left"] = len(engine.trees)
    # Workers whose creation was cut end on their own, soon.
    for thread in threading.enumerate():
        if thread is not threading.main_thread() and not thread.daemon:
            thread.join(5)
    report["workers_stuck"] = sum(not thread.daemon for thread in threading.enumerate()) - 1
    print(json.dumps(report), flush=True)
""")


@pytest.mark.parametrize("module", ["norvane.engine.corvash", "norvane.engine.trigger.pellin"])
def test_creations_cut_by_sent_exceptions_leave_no_worker_that_holds_the_exit(module):
    report = storm_report(SENT_STORM, module, 3, 0.002, "the program could not end")
    assert report["raised"] == []
    assert report["creators_stuck"] == 0 and report["trees_left"] == 0
    assert report["workers_stuck"] == 0
    assert report["interrupted"] > 100 and report["created"] > 100
