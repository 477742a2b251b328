"""The exit's stops with trees of both process engine modules alive: the
module that waits second finds the shared deadline past, yet names as forced
only the children that were, not those that ended on their stop marker."""
import pathlib
import sys
import textwrap

import pytest

from process_support import ENGINE_STOP_BOUNDS, exit_seconds, in_own_session

pytestmark = pytest.mark.timeout(60)

HERE = pathlib.Path(__file__).resolve().parent
FORCED = "行为树进程未在3.0秒内结束，已强制终止: "

# multiprocessing runs the exit steps of the module imported last first: the
# stuck tree's module waits out the deadline, then the idle tree's waits.
PROGRAM = """
    from loguru import logger  # before multiprocessing, so the exit's lines are written
    import multiprocessing
    import os
    import sys
    import threading

    sys.path[:0] = [{here!r}, {tests!r}]
    from engine_support import tree_xml
    from process_support import COUNTER_XML, register_all
    from waiting import wait_until
    from norvane.engine.quessant import ParallelCyclicEngine
    from norvane.engine.morrava import ParallelEngine

    if __name__ == "__main__":
        multiprocessing.set_start_method("fork")
        flag = {flag!r}
        idle = register_all(ParallelCyclicEngine())
        idle.create_tree_from_text(COUNTER_XML, "idle")
        idle.get_tree_status("idle")  # its child has built the tree
        stuck = register_all(ParallelEngine())
        stuck.create_tree_from_text(tree_xml(f'<AnnouncedSlow flag="{{flag}}"/>'), "stuck")
        threading.Thread(target=stuck.tick_once, args=("stuck",), daemon=True).start()
        assert wait_until(lambda: os.path.exists(flag))
"""


def test_an_idle_child_is_not_named_as_forced_after_another_modules_stuck_one(tmp_path):
    script = tmp_path / "program.py"
    script.write_text(textwrap.dedent(PROGRAM.format(
        here=str(HERE), tests=str(HERE.parent), flag=str(tmp_path / "ticking"))), encoding="utf-8")
    with in_own_session([sys.executable, str(script)]) as program:
        _, stderr = program.communicate(timeout=exit_seconds(ENGINE_STOP_BOUNDS))
    assert program.returncode == 0, stderr
    forced = [line.split(FORCED, 1)[1] for line in stderr.splitlines() if FORCED in line]
    assert forced == ["stuck"], stderr
