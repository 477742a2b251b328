"""A tick loop over a tree that never reaches its status can be interrupted."""
import signal
import subprocess
import sys
import textwrap

import pytest

PROGRAM = textwrap.dedent("""
    import sys
    from loguru import logger
    from norvane.engine.ostrin import SequentialEngine

    logger.remove()
    engine = SequentialEngine()
    engine.create_tree_from_text(
        '<root BTCPP_format="4"><BehaviorTree ID="MainTree"><AlwaysFailure/></BehaviorTree></root>')
    try:
        print("ticking", flush=True)
        getattr(engine, sys.argv[1])(*map(int, sys.argv[2:]))
    except KeyboardInterrupt:
        print("interrupted", flush=True)
""")


@pytest.mark.timeout(90)
@pytest.mark.parametrize("operation", [["tick_until_success"], ["tick_n_times", str(10**12)]])
def test_ctrl_c_stops_a_tick_loop_of_built_in_nodes(operation):
    child = subprocess.Popen([sys.executable, "-c", PROGRAM, *operation],
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ticking\n"
        child.send_signal(signal.SIGINT)
        # Generous: the child ends at once, but a machine busy with installs
        # has been seen to take over ten seconds to let it.
        out, _ = child.communicate(timeout=45)
        assert out == "interrupted\n"
    finally:
        child.kill()
        child.wait(timeout=10)
