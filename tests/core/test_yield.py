"""A tick of built-in nodes runs no Python code, however long it lasts; the
other threads of the program still get their turns, and a program may end
while a daemon thread is inside such a tick."""
import subprocess
import sys
import textwrap

import pytest

# The loop runs in the program's main thread while another thread takes 20
# turns, each a sleep that needs the interpreter back, and then interrupts it
# with a signal. Without turns the loop would outlast the test's timeout:
# the counts run to days.
TURNS_PROGRAM = textwrap.dedent("""
    import collections
    import itertools
    import signal
    import sys
    import threading
    import time

    from norvane.core import BehaviorTreeFactory, Tree
    from norvane.engine.ostrin import SequentialEngine

    class Interrupted(Exception):
        pass

    def interrupt(signum, frame):
        raise Interrupted

    doc = '<root BTCPP_format="4"><BehaviorTree ID="T">{}</BehaviorTree></root>'
    endless = "<KeepRunningUntilFailure><AlwaysSuccess/></KeepRunningUntilFailure>"
    many = "9223372036854775807"
    factory = BehaviorTreeFactory()
    engine = SequentialEngine()
    engine.create_tree_from_text(doc.format(endless))
    loops = {
        "repeat": factory.createTreeFromText(
            doc.format(f'<Repeat num_cycles="{many}"><AlwaysSuccess/></Repeat>')).tickOnce,
        "retry": factory.createTreeFromText(
            doc.format(f'<RetryUntilSuccessful num_attempts="{many}"><AlwaysFailure/></RetryUntilSuccessful>')).tickOnce,
        # Rounds of a large subtree, with a loop inside each.
        "nested": factory.createTreeFromText(doc.format(
            f'<Repeat num_cycles="{many}"><Sequence>' + "<AlwaysSuccess/>" * 5000 +
            '<Repeat num_cycles="1000"><Inverter><AlwaysFailure/></Inverter></Repeat>'
            "</Sequence></Repeat>")).tickOnce,
        # tickOnce() called over and over from C, where no bytecode runs.
        "tickOnce from C": lambda: collections.deque(
            map(Tree.tickOnce, itertools.repeat(factory.createTreeFromText(doc.format(endless)))), maxlen=0),
        "tick_until_failure": engine.tick_until_failure,
    }
    loop = loops[sys.argv[1]]
    turns = 0
    in_loop = threading.Event()

    def take_turns():
        global turns
        in_loop.wait()
        for _ in range(20):
            time.sleep(0.001)
            turns += 1
        signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)

    signal.signal(signal.SIGUSR1, interrupt)
    other = threading.Thread(target=take_turns)
    other.start()
    try:
        in_loop.set()
        loop()
        print("returned")
    except Interrupted:
        print("interrupted after", turns, "turns")
    other.join()
    print("still usable", factory.createTreeFromText(doc.format("<AlwaysSuccess/>")).tickOnce().name)
""")

LOOPS = ["repeat", "retry", "nested", "tickOnce from C", "tick_until_failure"]


@pytest.mark.parametrize("loop", LOOPS)
def test_other_threads_take_turns_during_a_long_tick_of_built_in_nodes(loop):
    child = subprocess.run([sys.executable, "-c", TURNS_PROGRAM, loop], capture_output=True, text=True,
                           timeout=60)
    assert child.stdout == "interrupted after 20 turns\nstill usable SUCCESS\n", child.stderr


# A daemon thread is inside a tick when the main thread ends. Without the
# end of the program, the tick would last minutes.
EXIT_PROGRAM = textwrap.dedent("""
    import sys
    import threading
    import time

    from norvane.core import BehaviorTreeFactory, NodeStatus

    started = threading.Event()

    def nap(node):
        started.set()
        time.sleep(0.001)
        return NodeStatus.SUCCESS

    factory = BehaviorTreeFactory()
    factory.registerSimpleAction("Nap", nap, [])
    factory.registerSimpleAction("Start", lambda node: started.set() or NodeStatus.SUCCESS, [])
    bodies = {
        # Built-in rounds: the thread gives up the interpreter between them.
        "built-in": '<Sequence><Start/><Repeat num_cycles="100000000000"><AlwaysSuccess/></Repeat></Sequence>',
        # A functor that sleeps: the thread waits for the interpreter inside it.
        "sleeping functor": '<Repeat num_cycles="10000000"><Nap/></Repeat>',
    }
    tree = factory.createTreeFromText(
        '<root BTCPP_format="4"><BehaviorTree ID="T">' + bodies[sys.argv[1]] + '</BehaviorTree></root>')
    # Keeps the interpreter's finalization busy long enough that the thread
    # asks for the GIL back during it.
    ballast = [[] for _ in range(1000000)]
    threading.Thread(target=tree.tickOnce, daemon=True).start()
    assert started.wait(30)
    print("ending inside the tick")
""")


@pytest.mark.parametrize("tick", ["built-in", "sleeping functor"])
def test_a_program_ends_while_a_daemon_thread_is_inside_a_tick(tick):
    child = subprocess.run([sys.executable, "-c", EXIT_PROGRAM, tick], capture_output=True, text=True, timeout=30)
    assert (child.returncode, child.stdout) == (0, "ending inside the tick\n"), child.stderr
    assert "terminate" not in child.stderr and "Fatal" not in child.stderr, child.stderr
