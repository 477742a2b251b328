"""A program may end while a daemon thread still ticks a tree (a CyclicEngine's
thread is one); it ends without a report of leaked objects."""
import os
import subprocess
import sys
import textwrap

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

# `make asan` runs these tests against the sanitizer build, which keeps the report.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def test_a_program_ending_while_a_cyclic_engine_ticks_reports_no_leaks():
    child = subprocess.run([sys.executable, "-c", PROGRAM], capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout == "ending while the tree ticks\n"
    reported = [line for line in child.stderr.splitlines() if line.startswith("nanobind: leaked")]
    assert bool(reported) == SANITIZED, child.stderr
