import pytest

from core_support import F, R, S, document, tick_statuses

# (tree body, scripted actions, statuses of successive ticks, expected call counts)
CASES = {
    "sequence-all-succeed": ("<Sequence><A/><B/></Sequence>", dict(A=[S], B=[S]), [S, S], dict(A=2, B=2)),
    "sequence-fails": ("<Sequence><A/><B/><C/></Sequence>", dict(A=[S], B=[F], C=[S]), [F], dict(A=1, B=1, C=0)),
    "sequence-resumes-at-running-child": ("<Sequence><A/><B/></Sequence>", dict(A=[S], B=[R, R, S]), [R, R, S], dict(A=1, B=3)),
    "sequence-restarts-after-failure": ("<Sequence><A/><B/></Sequence>", dict(A=[S], B=[F, S]), [F, S], dict(A=2, B=2)),
    "sequence-with-memory-keeps-its-place": (
        "<SequenceWithMemory><A/><B/></SequenceWithMemory>", dict(A=[S], B=[F, S]), [F, S], dict(A=1, B=2)),
    "reactive-sequence-reticks-earlier-children": (
        "<ReactiveSequence><A/><B/></ReactiveSequence>", dict(A=[S], B=[R, R, S]), [R, R, S], dict(A=3, B=3)),
    "reactive-sequence-interrupts": (
        "<ReactiveSequence><A/><B/></ReactiveSequence>", dict(A=[S, F], B=[R]), [R, F], dict(A=2, B=1)),
    "fallback-first-success": ("<Fallback><A/><B/></Fallback>", dict(A=[S], B=[S]), [S], dict(A=1, B=0)),
    "fallback-tries-next": ("<Fallback><A/><B/></Fallback>", dict(A=[F], B=[S]), [S], dict(A=1, B=1)),
    "fallback-all-fail": ("<Fallback><A/><B/></Fallback>", dict(A=[F], B=[F]), [F], dict(A=1, B=1)),
    "fallback-resumes": ("<Fallback><A/><B/></Fallback>", dict(A=[F], B=[R, S]), [R, S], dict(A=1, B=2)),
    "reactive-fallback-reticks": ("<ReactiveFallback><A/><B/></ReactiveFallback>", dict(A=[F], B=[R, S]), [R, S], dict(A=2, B=2)),
    "reactive-fallback-interrupts": (
        "<ReactiveFallback><A/><B/></ReactiveFallback>", dict(A=[F, S], B=[R]), [R, S], dict(A=2, B=1)),
    "parallel-waits-for-all": ("<Parallel><A/><B/></Parallel>", dict(A=[R, S], B=[S]), [R, S], dict(A=2, B=1)),
    "parallel-one-success-enough": (
        '<Parallel success_count="1"><A/><B/></Parallel>', dict(A=[R], B=[S]), [S], dict(A=1, B=1)),
    "parallel-one-failure-fails": ("<Parallel><A/><B/></Parallel>", dict(A=[R], B=[F]), [F], dict(A=1, B=1)),
    "parallel-failure-count": (
        '<Parallel success_count="1" failure_count="2"><A/><B/></Parallel>', dict(A=[F], B=[R, F]), [R, F], dict(A=1, B=2)),
    "if-then": ("<IfThenElse><C/><T/><E/></IfThenElse>", dict(C=[S], T=[S], E=[S]), [S], dict(C=1, T=1, E=0)),
    "if-else": ("<IfThenElse><C/><T/><E/></IfThenElse>", dict(C=[F], T=[S], E=[F]), [F], dict(C=1, T=0, E=1)),
    "if-without-else": ("<IfThenElse><C/><T/></IfThenElse>", dict(C=[F], T=[S]), [F], dict(C=1, T=0)),
    "if-branch-running-keeps-branch": (
        "<IfThenElse><C/><T/><E/></IfThenElse>", dict(C=[S], T=[R, S], E=[S]), [R, S], dict(C=1, T=2, E=0)),
    "while-do-else-switches": (
        "<WhileDoElse><C/><D/><E/></WhileDoElse>", dict(C=[S, S, F], D=[R], E=[S]), [R, R, S], dict(C=3, D=2, E=1)),
    "while-do-without-else": ("<WhileDoElse><C/><D/></WhileDoElse>", dict(C=[F], D=[S]), [F], dict(C=1, D=0)),
    "inverter": ("<Inverter><A/></Inverter>", dict(A=[S, F, R]), [F, S, R], dict(A=3)),
    "force-success": ("<ForceSuccess><A/></ForceSuccess>", dict(A=[F, R, S]), [S, R, S], dict(A=3)),
    "force-failure": ("<ForceFailure><A/></ForceFailure>", dict(A=[S, R, F]), [F, R, F], dict(A=3)),
    "repeat-in-one-tick": ('<Repeat num_cycles="3"><A/></Repeat>', dict(A=[S]), [S, S], dict(A=6)),
    "repeat-running-child": ('<Repeat num_cycles="3"><A/></Repeat>', dict(A=[S, R, S]), [R, S], dict(A=4)),
    "repeat-child-fails": ('<Repeat num_cycles="3"><A/></Repeat>', dict(A=[S, F]), [F], dict(A=2)),
    "repeat-zero": ('<Repeat num_cycles="0"><A/></Repeat>', dict(A=[S]), [S], dict(A=0)),
    "repeat-forever-yields": ('<Repeat num_cycles="-1"><A/></Repeat>', dict(A=[S]), [R, R, R], dict(A=3)),
    "retry-until-success": (
        '<RetryUntilSuccessful num_attempts="3"><A/></RetryUntilSuccessful>', dict(A=[F, F, S]), [S], dict(A=3)),
    "retry-exhausted": ('<RetryUntilSuccessful num_attempts="3"><A/></RetryUntilSuccessful>', dict(A=[F]), [F], dict(A=3)),
    "retry-forever-yields": (
        '<RetryUntilSuccessful num_attempts="-1"><A/></RetryUntilSuccessful>', dict(A=[F]), [R, R], dict(A=2)),
    "keep-running-until-failure": (
        "<KeepRunningUntilFailure><A/></KeepRunningUntilFailure>", dict(A=[S, R, S, F]), [R, R, R, F], dict(A=4)),
    "always-success": ("<Sequence><AlwaysSuccess/><A/></Sequence>", dict(A=[S]), [S], dict(A=1)),
    "always-failure": ("<Fallback><AlwaysFailure/><A/></Fallback>", dict(A=[F]), [F], dict(A=1)),
    "nested": (
        "<Sequence><Fallback><A/><Inverter><B/></Inverter></Fallback><C/></Sequence>",
        dict(A=[F], B=[F], C=[R, S]), [R, S], dict(A=1, B=1, C=2)),
}


@pytest.mark.parametrize("body, scripts, statuses, calls", CASES.values(), ids=CASES.keys())
def test_status_sequence(factory, scripted, body, scripts, statuses, calls):
    made = scripted(**scripts)
    tree = factory.createTreeFromText(document(body))
    assert tick_statuses(tree, len(statuses)) == statuses
    assert {k: s.calls for k, s in made.items()} == calls


def test_blackboard_parameter_read_at_tick(factory, scripted):
    made = scripted(A=[S])
    tree = factory.createTreeFromText(document('<Repeat num_cycles="{n}"><A/></Repeat>'))
    with pytest.raises(RuntimeError, match='"n" does not exist'):
        tree.tickOnce()
    tree.SetRootBlackboardData("n", 4)
    assert tree.tickOnce() is S and made["A"].calls == 4
    tree.SetRootBlackboardData("n", "x")
    with pytest.raises(RuntimeError, match="num_cycles"):
        tree.tickOnce()


def test_reset_rewinds_running_nodes(factory, scripted):
    made = scripted(A=[S], B=[R])
    tree = factory.createTreeFromText(document("<Sequence><A/><B/></Sequence>"))
    assert tree.tickOnce() is R and tree.isRunning() is True
    tree.reset()
    assert tree.isRunning() is False
    assert tree.tickOnce() is R
    assert made["A"].calls == 2


def test_node_count_and_root_name(factory, scripted):
    scripted(A=[S])
    xml = """<root main_tree_to_execute="Main">
      <BehaviorTree ID="Main"><Sequence name="top"><A/><SubTree ID="Sub"/></Sequence></BehaviorTree>
      <BehaviorTree ID="Sub"><Fallback><A/><A/></Fallback></BehaviorTree>
    </root>"""
    tree = factory.createTreeFromText(xml)
    assert tree.nodeCount() == 6
    assert type(tree.nodeCount()) is int
    assert tree.rootNode().name() == "top"
    assert tree.tickOnce() is S
