"""Scripts and pre- and post-conditions run alike under every kind of engine:
the caller's thread, a worker thread, a child process (fork), an asyncio
loop, a script's error included."""
import contextlib

import pytest

from engine_support import tree_xml
from process_support import start_method
from test_halts_across_engines import ENGINES, HALT_PORTS, halt_lines, runs_until_halted
from norvane.core import NodeStatus

R, S = NodeStatus.RUNNING, NodeStatus.SUCCESS


@pytest.fixture(params=ENGINES.values(), ids=ENGINES.keys())
def engine(request):
    with start_method("fork"), contextlib.closing(request.param()) as made:
        made.engine.register_action_behavior("Runs", runs_until_halted, HALT_PORTS)
        yield made


@pytest.mark.timeout(60)
def test_scripts_conditions_and_a_halt(engine, tmp_path):
    halts = tmp_path / "halts"
    engine.create(tree_xml(
        '<ReactiveSequence>'
        '<RunOnce><Script code="n := 0; label := \'tick\'"/></RunOnce>'
        '<Script code="n += 1"/>'
        '<ScriptCondition code="label .. n != \'tick0\' &amp;&amp; n &gt; 0"/>'
        f'<Runs name="arm" file="{halts}" _while="n &lt; 3" _onHalted="n := 100"/>'
        '</ReactiveSequence>'))
    # n is 1, 2, then 3: _while turns false on the running action, which is
    # halted and skipped; n is 101 next, and the action is skipped unticked.
    assert [engine.tick() for _ in range(4)] == [R, R, S, S]
    assert [line.split()[0] for line in halt_lines(halts)] == ["arm"]


@pytest.mark.timeout(60)
def test_a_failing_script_raises_from_the_tick(engine):
    engine.create(tree_xml('<Script name="divide" code="x := 1 / 0"/>'))
    with pytest.raises(RuntimeError, match=r'Script "divide" \(line 1\): code "x := 1 / 0": division by zero'):
        engine.tick()
