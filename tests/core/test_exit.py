"""A program may end while a daemon thread is inside the core: it ends with
status 0 and writes nothing to stderr, whatever Python code the core was
running for that thread (a tick, a node class, a conversion, a finaliser)."""
import subprocess
import sys
import textwrap

import pytest

from core_support import SANITIZED

PROGRAM = textwrap.dedent("""
    import threading
    from norvane.core import NodeStatus
    from norvane.engine.selvane import CyclicEngine

    ticked = threading.Event()

    def work(node):
        ticked.set()
        return NodeStatus.SUCCESS

    engine = CyclicEngine()
    engine.register_action_behavior("Work", work, [])
    engine.create_tree_from_text(
        '<root><BehaviorTree ID="T"><Sequence><Work/><Work/></Sequence></BehaviorTree></root>')
    engine.start_tree_thread()
    assert ticked.wait(30)
    print("ending while the tree ticks")
""")

# `make asan` runs these tests against the sanitizer build (SANITIZED), which keeps the report.


def test_a_program_ending_while_a_cyclic_engine_ticks_reports_no_leaks():
    child = subprocess.run([sys.executable, "-c", PROGRAM], capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout == "ending while the tree ticks\n"
    reported = [line for line in child.stderr.splitlines() if line.startswith("nanobind: leaked")]
    assert bool(reported) == SANITIZED, child.stderr


# What every program below shares: objects whose finaliser, initialiser or
# conversion runs Python code (where the interpreter may hand the GIL to
# another thread, and where finalization ends a daemon thread), an engine
# that writes no log lines, and a document of `count` actions.
SHARED = textwrap.dedent("""
    import threading, time, weakref
    from loguru import logger
    from norvane.core import BehaviorTreeFactory, NodeStatus
    from norvane.engine.ostrin import SequentialEngine
    from norvane.nodes.halvet import SimpleActionNode

    logger.disable("norvane")
    S = NodeStatus.SUCCESS

    def python_work():
        return sum(len(str(i)) for i in range(30))

    class Finalised:
        def __del__(self):
            python_work()

    def document(body):
        return '<root BTCPP_format="4"><BehaviorTree ID="MainTree">' + body + '</BehaviorTree></root>'

    def actions(name, count=20):
        return document("<Sequence>" + ("<" + name + "/>") * count + "</Sequence>")

    engine = SequentialEngine()
""")

# Starts `work` over and over in a daemon thread; the main thread returns
# 0.3 s after its first round.
RUN = textwrap.dedent("""
    went_round = threading.Event()

    def loop():
        while True:
            work()
            went_round.set()

    threading.Thread(target=loop, daemon=True).start()
    assert went_round.wait(30)
    time.sleep(0.3)
""")

# The work the daemon thread repeats, by what it makes the core do.
SHAPES = {
    "building nodes whose class initialiser runs Python code": """
        class Built(SimpleActionNode):
            def __init__(self):
                self.words = [str(i) for i in range(20)]
            def tick(self):
                return S
        engine.register_action_class(Built)
        XML = actions("Built")
        def work():
            engine.create_tree_from_text(XML)
    """,
    "replacing a blackboard value that has a finaliser": """
        engine.create_tree_from_text(actions("AlwaysSuccess", 1))
        def work():
            engine.set_blackboard_data("value", Finalised())
    """,
    "replacing root blackboard entries of a tree directly": """
        tree = BehaviorTreeFactory().createTreeFromText(actions("AlwaysSuccess", 1))
        scope = tree.rootBlackboard()
        def work():
            tree.SetRootBlackboardData("value", Finalised())
            scope.set("other", Finalised())
    """,
    "an action writing output ports over values that have finalisers": """
        def write(node):
            node.setOutput("out", Finalised())
            node.setOutput("mapped", Finalised())
            return S
        engine.register_action_behavior("Write", write, [
            {"name": "out", "type": "any", "direction": "output"},
            {"name": "mapped", "type": "any", "direction": "output"}])
        engine.create_tree_from_text(document('<Sequence><Write mapped="{entry}"/><Write/></Sequence>'))
        def work():
            engine.tick_once()
    """,
    "replacing a tree whose node instances have finalisers": """
        class Kept(SimpleActionNode):
            def tick(self):
                return S
            def __del__(self):
                python_work()
        engine.register_action_class(Kept)
        XML = actions("Kept")
        def work():
            engine.create_tree_from_text(XML)
            engine.tick_once()
    """,
    "dropping a value watched by a weak reference callback": """
        class Watched:
            pass
        def noticed(ref):
            python_work()
        watches = []
        engine.create_tree_from_text(actions("AlwaysSuccess", 1))
        def work():
            value = Watched()
            watches.append(weakref.ref(value, noticed))
            engine.set_blackboard_data("watched", value)
            del value
            if len(watches) > 1000:
                del watches[:500]
    """,
    "reading ports whose values convert through Python code": """
        class Text:
            def __str__(self):
                python_work()
                return "text"
        class Flag(int):
            def __bool__(self):
                python_work()
                return True
        def read(node):
            node.getInputString("text")
            node.getInputBool("flag")
            return S
        engine.register_action_behavior("Read", read, [
            {"name": "text", "type": "string"}, {"name": "flag", "type": "any"}])
        engine.create_tree_from_text(actions('Read text="{text}" flag="{flag}"'))
        engine.set_blackboard_data("text", Text())
        engine.set_blackboard_data("flag", Flag(1))
        def work():
            engine.tick_once()
    """,
    "a tick returning what is no status, whose repr and finaliser run Python code": """
        class Odd:
            def __repr__(self):
                python_work()
                return "odd"
            def __del__(self):
                for _ in range(5):
                    python_work()
        engine.register_action_behavior("Odd", lambda node: Odd(), [])
        engine.create_tree_from_text(actions("Odd", 1))
        def work():
            try:
                engine.tick_once()
            except TypeError:
                pass
    """,
    "ticks that run Python code": """
        def busy(node):
            python_work()
            return S
        engine.register_action_behavior("Busy", busy, [])
        engine.create_tree_from_text(actions("Busy"))
        def work():
            engine.tick_once()
    """,
    "registering node classes again and again": """
        class Method(SimpleActionNode):
            def tick(self, node):
                return S
        def work():
            engine.register_action_class(Method)
            engine.register_action_behavior("Plain", Finalised().__del__, [])
    """,
}


def exit_outcomes(program, runs):
    """(return code, stderr) of `runs` runs of `program`, run side by side."""
    children = [subprocess.Popen([sys.executable, "-c", program], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, text=True) for _ in range(runs)]
    outcomes = []
    try:
        for child in children:
            _, stderr = child.communicate(timeout=60)
            outcomes.append((child.returncode, stderr))
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
    return outcomes


def our_lines(stderr):
    """stderr without the sanitizer build's report of objects kept by the stopped thread."""
    lines = stderr.splitlines()
    if SANITIZED:
        lines = [line for line in lines if not line.startswith(("nanobind:", " - ", "See "))]
    return lines


@pytest.mark.parametrize("shape", SHAPES)
def test_a_program_ends_cleanly_while_a_daemon_thread_is_inside_the_core(shape):
    program = SHARED + textwrap.dedent(SHAPES[shape]) + RUN
    outcomes = exit_outcomes(program, runs=6)
    assert [code for code, _ in outcomes] == [0] * len(outcomes), outcomes
    assert [our_lines(stderr) for _, stderr in outcomes] == [[]] * len(outcomes), outcomes
