"""A ThreadEngine command that ticks again and again (`tick_until_success`,
`tick_until_failure`, `tick_n_times`) on a tree that never gets there ends
at its next tick once no one waits for it: its caller has left on Ctrl-C,
or a stop has come. So a stop after Ctrl-C returns at once, and one Ctrl-C
ends a program that stops its trees in a `finally`.

Each case runs in a child process: before this held, the child's stop
waited for ever."""
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import pytest

pytestmark = pytest.mark.timeout(120)

MODULES = ["norvane.engine.corvash", "norvane.engine.trigger.pellin"]

# Loops that never end by themselves: the command, its arguments, and the
# one built-in node of the tree.
ENDLESS_LOOPS = [
    pytest.param("tick_until_success", [], "AlwaysFailure", id="tick_until_success"),
    pytest.param("tick_until_failure", [], "AlwaysSuccess", id="tick_until_failure"),
    pytest.param("tick_n_times", [10**15], "AlwaysSuccess", id="tick_n_times"),
]

# The child ends within moments; the bound is for a loaded machine, and a
# stop that waits for the loop never meets it.
BOUND = 20

TESTS = pathlib.Path(__file__).resolve().parent.parent

PROLOGUE = textwrap.dedent(f"""
    import importlib, sys, threading
    sys.path.insert(0, {str(TESTS)!r})
    from waiting import wait_until
    from loguru import logger
    logger.remove()
    module, operation, node = sys.argv[1:4]
    args = [int(arg) for arg in sys.argv[4:]]
    engine = importlib.import_module(module).ThreadEngine()
    tree_id = engine.create_tree_from_text(
        '<root BTCPP_format="4"><BehaviorTree ID="MainTree"><' + node + '/></BehaviorTree></root>')
    engine.get_tree_status(tree_id)  # the worker has built its tree

    def loop_running():
        # Once the worker runs the loop, its caller waits for the reply.
        return wait_until(lambda: engine.trees[tree_id]["cond"].running is not None)
""")

# The README's own pattern, under Python's own Ctrl-C handler.
STOPPED_IN_FINALLY = PROLOGUE + textwrap.dedent("""
    def say_once_running():
        if loop_running():
            print("ticking", flush=True)

    threading.Thread(target=say_once_running, daemon=True).start()
    try:
        getattr(engine, operation)(tree_id, *args)
    finally:
        engine.stop_all_trees()
        print("stopped", flush=True)
""")

# A stop from another thread while the loop's caller still waits for it.
STOPPED_FROM_ANOTHER_THREAD = PROLOGUE + textwrap.dedent("""
    outcome = []

    def call():
        try:
            outcome.append(getattr(engine, operation)(tree_id, *args))
        except RuntimeError as error:
            outcome.append(str(error))

    caller = threading.Thread(target=call)
    caller.start()
    assert loop_running()
    engine.stop_tree(tree_id)
    caller.join()
    print(outcome[0], flush=True)
    print(engine.get_tree_ids(), flush=True)
""")


def run_child(program, module, operation, args, node, interrupt=False):
    """Runs the program; with `interrupt`, sends one SIGINT once it is
    ticking. Returns (return code, stdout, stderr, seconds from the
    signal, or from the start, to its end)."""
    child = subprocess.Popen([sys.executable, "-c", program, module, operation, node, *map(str, args)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        started = time.monotonic()
        if interrupt:
            assert child.stdout.readline() == "ticking\n"
            started = time.monotonic()
            child.send_signal(signal.SIGINT)
        try:
            out, err = child.communicate(timeout=BOUND)
        except subprocess.TimeoutExpired:
            pytest.fail(f"the child was still running {BOUND} s later")
        return child.returncode, out, err, time.monotonic() - started
    finally:
        child.kill()
        child.wait(timeout=10)


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("operation, args, node", ENDLESS_LOOPS)
def test_one_ctrl_c_ends_a_program_that_stops_its_trees_in_finally(module, operation, args, node):
    returncode, out, err, _ = run_child(STOPPED_IN_FINALLY, module, operation, args, node,
                                        interrupt=True)
    # The interrupt ends the program as Python ends it: by the signal.
    assert (returncode, out) == (-signal.SIGINT, "stopped\n"), err
    assert err.rstrip().endswith("KeyboardInterrupt")


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("operation, args, node", ENDLESS_LOOPS)
def test_a_stop_ends_a_loop_whose_caller_still_waits(module, operation, args, node):
    returncode, out, err, _ = run_child(STOPPED_FROM_ANOTHER_THREAD, module, operation, args, node)
    assert returncode == 0, err
    assert out.splitlines() == [f"行为树 tree_0 执行命令 {operation} 失败: 行为树 tree_0 已停止", "[]"]
