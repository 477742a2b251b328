"""Pre- and post-conditions on any node: what each attribute makes of the
node's status tick by tick, what it writes, and halts with _onHalted."""
import time

import pytest

from core_support import F, R, S, document, run_in_thread, tick_statuses
from norvane.core import NodeStatus, TreeCreationError

K = NodeStatus.SKIPPED


class Haltable:
    """A tick functor with a halt: returns the given statuses in turn (then the
    last one again), and counts ticks and halts."""

    def __init__(self, *statuses):
        self.statuses = statuses
        self.calls = self.halts = 0

    def __call__(self, node):
        status = self.statuses[min(self.calls, len(self.statuses) - 1)]
        self.calls += 1
        return status

    def halt(self, node):
        self.halts += 1


@pytest.fixture
def action(factory):
    def register(*statuses):
        made = Haltable(*statuses)
        factory.registerSimpleAction("A", made, [])
        return made

    return register


def built(factory, body, **entries):
    tree = factory.createTreeFromText(document(body))
    for key, value in entries.items():
        tree.SetRootBlackboardData(key, value)
    return tree


# (attributes of A, A's statuses, entries, statuses tick by tick, entries changed, A's ticks, A's halts)
CASES = {
    "failure-if": ('_failureIf="true"', [S], {}, [F], {}, 0, 0),
    "success-if": ('_successIf="1"', [F], {}, [S], {}, 0, 0),
    "skip-if": ('_skipIf="skip"', [S], dict(skip=True), [K, K], {}, 0, 0),
    "skip-if-false-ticks": ('_skipIf="skip"', [S], dict(skip=False), [S], {}, 1, 0),
    "failure-if-before-success-if": ('_successIf="true" _failureIf="true"', [S], {}, [F], {}, 0, 0),
    "success-if-before-skip-if": ('_skipIf="true" _successIf="true"', [F], {}, [S], {}, 0, 0),
    "pre-conditions-wait-while-running": (
        '_skipIf="n += 1; n > 1"', [R, R, S, S], dict(n=0), [R, R, S, K], dict(n=2), 3, 0),
    "while-false-skips": ('_while="go"', [S], dict(go=False), [K], {}, 0, 0),
    "while-true-ticks": ('_while="go"', [S], dict(go=True), [S, S], {}, 2, 0),
    "while-false-halts-running": (
        '_while="w += 1; w < 3" _onHalted="h := w"', [R], dict(w=0), [R, R, K], dict(w=3, h=3), 2, 1),
    "while-checked-after-pre-conditions": (
        '_while="false" _failureIf="true"', [S], {}, [F], {}, 0, 0),
    "post-conditions": (
        '_onSuccess="s += 1" _onFailure="f += 1" _post="p += 1"', [S, F, R, S], dict(s=0, f=0, p=0),
        [S, F, R, S], dict(s=2, f=1, p=3), 4, 0),
    "on-success-then-post": (
        "_post=\"log := log .. 'P'\" _onSuccess=\"log := log .. 'S'\"", [S], dict(log=""), [S], dict(log="SP"), 1, 0),
    "nothing-after-skipped": ('_skipIf="true" _onSuccess="s := 1" _post="p := 1"', [S], {}, [K], {}, 0, 0),
    "post-after-a-decided-status": ('_successIf="true" _onSuccess="s := 1" _post="p := 1"', [F], {}, [S], dict(s=1, p=1), 0, 0),
    "on-halted-not-when-completed": ('_while="w += 1; w < 2" _onHalted="h := 1"', [S], dict(w=0), [S, K], dict(w=2), 1, 0),
}


@pytest.mark.parametrize("attributes, statuses, entries, ticks, changed, calls, halts", CASES.values(), ids=CASES.keys())
def test_condition_attributes(factory, action, attributes, statuses, entries, ticks, changed, calls, halts):
    a = action(*statuses)
    tree = built(factory, f"<A {attributes}/>", **entries)
    assert tick_statuses(tree, len(ticks)) == ticks
    assert tree.GetAllRootBlackboardData() == entries | changed
    assert (a.calls, a.halts) == (calls, halts)


def test_on_halted_runs_once_per_halt_of_a_running_node(factory, action):
    a = action(R)
    tree = built(factory, '<Sequence><A _onHalted="h += 1"/></Sequence>', h=0)
    assert tree.tickOnce() is R
    tree.reset()
    tree.reset()
    assert tree.GetRootBlackboardData("h") == 1 and a.halts == 1
    assert tree.tickOnce() is R
    tree.reset()
    assert tree.GetRootBlackboardData("h") == 2 and a.halts == 2


def test_on_halted_when_a_reactive_parent_switches_away(factory, action, scripted):
    made = scripted(C=[S, F])
    a = action(R)
    tree = built(factory, '<ReactiveSequence><C/><A _onHalted="h := true"/></ReactiveSequence>')
    assert tick_statuses(tree, 2) == [R, F]
    assert tree.GetAllRootBlackboardData() == dict(h=True)
    assert (made["C"].calls, a.halts) == (2, 1)


@pytest.mark.parametrize("body, statuses, calls", [
    ('<Sequence _skipIf="true"><A/></Sequence>', [K], 0),
    ('<Inverter _successIf="true"><A/></Inverter>', [S], 0),
    ('<Inverter _onFailure="f := 1"><A/></Inverter>', [F], 1),
    ('<Sequence><AlwaysFailure _skipIf="true"/><A/></Sequence>', [S], 1),
    ('<Script code="x := 1" _skipIf="true"/>', [K], 0),
])
def test_conditions_on_builtins(factory, action, body, statuses, calls):
    a = action(S)
    tree = built(factory, body)
    assert tick_statuses(tree, len(statuses)) == statuses
    assert a.calls == calls
    assert "x" not in tree.GetAllRootBlackboardData()


def test_conditions_of_a_subtree_see_the_outer_scope(factory, action):
    xml = """<root main_tree_to_execute="Main">
      <BehaviorTree ID="Main"><SubTree ID="Sub" skip="{outer}" _skipIf="skip" _onSuccess="done := true"/></BehaviorTree>
      <BehaviorTree ID="Sub"><A _skipIf="skip"/></BehaviorTree>
    </root>"""
    a = action(S)
    tree = factory.createTreeFromText(xml)
    tree.SetRootBlackboardData("outer", False)
    tree.SetRootBlackboardData("skip", False)
    assert tree.tickOnce() is S and a.calls == 1
    assert tree.GetRootBlackboardData("done") is True
    tree.SetRootBlackboardData("skip", True)
    assert tree.tickOnce() is K and a.calls == 1
    tree.SetRootBlackboardData("skip", False)
    tree.SetRootBlackboardData("outer", True)
    assert tree.tickOnce() is K and a.calls == 1


def test_a_failing_condition_names_node_attribute_and_script(factory, action):
    action(S)
    tree = built(factory, '<Sequence>\n<A name="mover" _skipIf="ready && x"/></Sequence>', ready=True)
    with pytest.raises(RuntimeError) as caught:
        tree.tickOnce()
    assert str(caught.value) == 'A "mover" (line 2): _skipIf "ready && x": there is no entry "x"'


def test_a_failing_post_condition_raises_after_the_tick(factory, action):
    a = action(S)
    tree = built(factory, '<A _onSuccess="1 / 0"/>')
    with pytest.raises(RuntimeError, match='_onSuccess "1 / 0": division by zero'):
        tree.tickOnce()
    assert a.calls == 1 and not tree.isRunning()


def test_a_failing_on_halted_comes_out_of_reset_after_every_halt(factory, scripted):
    b_halts = []
    made = scripted(A=[R])

    def b(node):
        return R

    b.halt = lambda node: b_halts.append(1)
    factory.registerSimpleAction("B", b, [])
    tree = built(factory, '<Parallel><A _onHalted="1 / 0"/><B _onHalted="h := 1"/></Parallel>')
    assert tree.tickOnce() is R
    with pytest.raises(RuntimeError, match='_onHalted "1 / 0": division by zero'):
        tree.reset()
    assert b_halts == [1] and tree.GetAllRootBlackboardData() == dict(h=1)
    assert made["A"].calls == 1 and not tree.isRunning()


# (tree body, words of the TreeCreationError)
REFUSED = {
    "unknown-underscore": ('<Sequence>\n<A _bogus="1"/></Sequence>', ['"_bogus" is not a pre- or post-condition', "<A>", "line 2"]),
    "autoremap-off-subtree": ('<A _autoremap="true"/>', ['"_autoremap"']),
    "bad-script": ('<A _skipIf="1 +"/>', ['attribute "_skipIf"', "does not parse", "<A>", "line 1"]),
    "bad-script-on-builtin": ('<Sequence _post="(("><A/></Sequence>', ['attribute "_post"', "<Sequence>"]),
    "empty-script": ('<A _onHalted=""/>', ['attribute "_onHalted"', "the script is empty"]),
    "condition-twice": ('<A _while="1" _while="2"/>', ['"_while" is given twice']),
}


@pytest.mark.parametrize("body, words", REFUSED.values(), ids=REFUSED.keys())
def test_refused_conditions(factory, action, body, words):
    action(S)
    with pytest.raises(TreeCreationError) as caught:
        factory.createTreeFromText(document(body))
    for word in words:
        assert word in str(caught.value)


@pytest.mark.timeout(30)
def test_a_timeout_halts_a_running_action_and_runs_its_on_halted(factory, action):
    a = action(R)
    tree = built(factory, '<Timeout msec="20"><A _onHalted="halted := halted + 1" _onFailure="failed := 1"/></Timeout>',
                 halted=0)
    statuses = [tree.tickOnce()]
    deadline = time.monotonic() + 10
    while statuses[-1] is R and time.monotonic() < deadline:
        time.sleep(0.002)
        statuses.append(tree.tickOnce())
    assert statuses[-1] is F and set(statuses[:-1]) == {R}
    assert tree.GetAllRootBlackboardData() == dict(halted=1)
    assert a.halts == 1


def test_on_halted_runs_after_the_action_s_own_halt(factory):
    seen = []

    def runs(node):
        return R

    def halt(node):
        seen.append(node.getBlackboardData("log"))

    runs.halt = halt
    factory.registerSimpleAction("A", runs, [])
    tree = built(factory, "<A _onHalted=\"log := log .. 'script'\"/>", log="")
    assert tree.tickOnce() is R
    tree.reset()
    assert seen == [""] and tree.GetRootBlackboardData("log") == "script"


def deepest_tree_with_conditions(factory):
    """At the depth limit, every level with conditions and the deepest with a
    script nested as deep as a script may be: build, tick, halt, on this thread."""
    factory.registerSimpleAction("A", lambda node: R, [])
    deep_script = "(" * 62 + "false" + ")" * 62
    level = '<Inverter _skipIf="false" _post="n += 1" _onHalted="h += 1">'
    # Near the top, where scripts compile as they are met, and at the bottom.
    near_top = f'<Inverter _skipIf="{deep_script}" _post="n += 1" _onHalted="h += 1">'
    levels = level * 15 + near_top + level * 239
    xml = document(levels + f'<A _skipIf="{deep_script}" _onHalted="h += 1"/>' + "</Inverter>" * 255)
    tree = factory.createTreeFromText(xml)
    tree.SetRootBlackboardData("h", 0)
    statuses = [tree.tickOnce(), tree.tickOnce()]
    tree.reset()
    return statuses, tree.GetAllRootBlackboardData()


def test_the_deepest_tree_with_conditions_fits_a_small_stack(factory):
    statuses, entries = run_in_thread(deepest_tree_with_conditions, factory, stack_size=512 * 1024, timeout=60)
    assert statuses == [R, R] and entries == dict(h=256)
