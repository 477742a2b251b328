import pytest

from norvane.core import TreeCreationError

from core_support import F, K, R, S, document, tick_statuses

# A child that is always skipped, and never ticks its own child Z: the entry
# it watches is never written.
SKIP = '<SkipUnlessUpdated entry="never"><Z/></SkipUnlessUpdated>'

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
    "parallel-all-waits-for-every-child": (
        "<ParallelAll><A/><B/></ParallelAll>", dict(A=[R, S], B=[F]), [R, F], dict(A=2, B=1)),
    "parallel-all-under-max-failures": (
        '<ParallelAll max_failures="2"><A/><B/></ParallelAll>', dict(A=[R, S], B=[F]), [R, S], dict(A=2, B=1)),
    "parallel-all-succeeds": ("<ParallelAll><A/><B/></ParallelAll>", dict(A=[S], B=[S]), [S, S], dict(A=2, B=2)),
    "parallel-all-zero-max-failures": (
        '<ParallelAll max_failures="0"><A/></ParallelAll>', dict(A=[S]), [F], dict(A=1)),
    "run-once-then-skips": ("<RunOnce><A/></RunOnce>", dict(A=[R, S]), [R, S, K, K], dict(A=2)),
    "run-once-then-its-status": ('<RunOnce then_skip="false"><A/></RunOnce>', dict(A=[F]), [F, F, F], dict(A=1)),
    "run-once-survives-its-parents-runs": (
        "<Sequence><RunOnce><A/></RunOnce><B/></Sequence>", dict(A=[S], B=[S]), [S, S, S], dict(A=1, B=3)),
    "run-once-of-skipped-child-has-not-run": (f"<RunOnce>{SKIP}</RunOnce>", dict(Z=[S]), [K, K], dict(Z=0)),
}

# How each parent treats a child that is skipped (SKIP): passed over as if
# absent, counted neither way by a parallel, passed on by a decorator.
SKIP_CASES = {
    "sequence-passes-over": (f"<Sequence>{SKIP}<A/></Sequence>", dict(A=[F, S]), [F, S], dict(A=2)),
    "sequence-all-skipped": (f"<Sequence>{SKIP}{SKIP}</Sequence>", {}, [K, K], {}),
    "sequence-with-memory": (f"<SequenceWithMemory>{SKIP}<A/></SequenceWithMemory>", dict(A=[R, S]), [R, S], dict(A=2)),
    "sequence-with-memory-all-skipped": (f"<SequenceWithMemory>{SKIP}</SequenceWithMemory>", {}, [K], {}),
    "reactive-sequence": (f"<ReactiveSequence>{SKIP}<A/></ReactiveSequence>", dict(A=[R, S]), [R, S], dict(A=2)),
    "reactive-sequence-all-skipped": (f"<ReactiveSequence>{SKIP}{SKIP}</ReactiveSequence>", {}, [K], {}),
    "fallback-passes-over": (f"<Fallback>{SKIP}<A/></Fallback>", dict(A=[F]), [F], dict(A=1)),
    "fallback-all-skipped": (f"<Fallback>{SKIP}</Fallback>", {}, [K], {}),
    "reactive-fallback-all-skipped": (f"<ReactiveFallback>{SKIP}{SKIP}</ReactiveFallback>", {}, [K], {}),
    "parallel-counts-it-neither-way": (f"<Parallel>{SKIP}<A/></Parallel>", dict(A=[R, S]), [R, S], dict(A=2)),
    # Decided at the skip: two successes are out of reach of one child.
    "parallel-count-out-of-reach": (f'<Parallel success_count="2">{SKIP}<A/></Parallel>', dict(A=[S]), [F], dict(A=0)),
    "parallel-all-skipped": (f"<Parallel>{SKIP}{SKIP}</Parallel>", {}, [K, K], {}),
    "parallel-all-counts-it-neither-way": (f"<ParallelAll>{SKIP}<A/></ParallelAll>", dict(A=[S]), [S], dict(A=1)),
    "parallel-all-all-skipped": (f"<ParallelAll>{SKIP}</ParallelAll>", {}, [K], {}),
    "inverter": (f"<Inverter>{SKIP}</Inverter>", {}, [K], {}),
    "force-success": (f"<ForceSuccess>{SKIP}</ForceSuccess>", {}, [K], {}),
    "force-failure": (f"<ForceFailure>{SKIP}</ForceFailure>", {}, [K], {}),
    "repeat-does-not-repeat": (f'<Repeat num_cycles="3">{SKIP}</Repeat>', {}, [K, K], {}),
    "retry-does-not-retry": (f'<RetryUntilSuccessful num_attempts="3">{SKIP}</RetryUntilSuccessful>', {}, [K], {}),
    "keep-running": (f"<KeepRunningUntilFailure>{SKIP}</KeepRunningUntilFailure>", {}, [K], {}),
    "timeout": (f'<Timeout msec="1000">{SKIP}</Timeout>', {}, [K], {}),
    "if-then-else-condition": (f"<IfThenElse>{SKIP}<A/><B/></IfThenElse>", dict(A=[S], B=[S]), [K], dict(A=0, B=0)),
    "if-then-else-branch": (f"<IfThenElse><A/>{SKIP}</IfThenElse>", dict(A=[S]), [K], dict(A=1)),
    "while-do-else-condition": (f"<WhileDoElse>{SKIP}<A/><B/></WhileDoElse>", dict(A=[S], B=[S]), [K], dict(A=0, B=0)),
    "subtree-root": ("<SubTree ID=\"Skipped\"/>", {}, [K], {}),
}

SKIPPED_SUBTREE = f'<BehaviorTree ID="Skipped">{SKIP}</BehaviorTree>'


@pytest.mark.parametrize("body, scripts, statuses, calls", CASES.values(), ids=CASES.keys())
def test_status_sequence(factory, scripted, body, scripts, statuses, calls):
    made = scripted(**{"Z": [S], **scripts})
    tree = factory.createTreeFromText(document(body))
    assert tick_statuses(tree, len(statuses)) == statuses
    assert {k: s.calls for k, s in made.items() if k != "Z" or "Z" in calls} == calls


@pytest.mark.parametrize("body, scripts, statuses, calls", SKIP_CASES.values(), ids=SKIP_CASES.keys())
def test_skipped_child(factory, scripted, body, scripts, statuses, calls):
    made = scripted(Z=[S], **scripts)
    tree = factory.createTreeFromText(document(body).replace("</root>", SKIPPED_SUBTREE + "</root>"))
    assert tick_statuses(tree, len(statuses)) == statuses
    assert made.pop("Z").calls == 0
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


# Bad port values and shapes, refused at build: (document body, words the
# error holds besides the element and line).
REFUSALS = {
    "timeout-negative": ('<Timeout msec="-1"><A/></Timeout>', ['"msec"', "-1 is negative"]),
    "timeout-no-msec": ("<Timeout><A/></Timeout>", ['needs the attribute "msec"']),
    "delay-not-a-number": ('<Delay delay_msec="soon"><A/></Delay>', ['"delay_msec"', '"soon" is not an integer']),
    "sleep-with-a-child": ('<Sleep msec="5"><A/></Sleep>', ["Sleep takes 0 child node(s), not 1"]),
    "sleep-unknown-port": ('<Sleep msec="5" sec="1"/>', ['unknown attribute "sec"']),
    "run-once-not-a-boolean": ('<RunOnce then_skip="maybe"><A/></RunOnce>', ['"then_skip"', "not a boolean"]),
    "switch-too-few-children": (
        '<Switch2 variable="{v}" case_1="a" case_2="b"><A/><A/></Switch2>', ["Switch2 takes 3 child node(s), not 2"]),
    "switch-missing-case": (
        '<Switch3 variable="{v}" case_1="a" case_2="b"><A/><A/><A/><A/></Switch3>', ['needs the attribute "case_3"']),
    "switch-unknown-case": (
        '<Switch2 variable="{v}" case_1="a" case_2="b" case_3="c"><A/><A/><A/></Switch2>', ['unknown attribute "case_3"']),
    "parallel-all-negative": ('<ParallelAll max_failures="-2"><A/></ParallelAll>', ['"max_failures"', "-2 is negative"]),
    "loop-else-status": ('<LoopInt queue="1" if_empty="MAYBE"><A/></LoopInt>', ['"if_empty"', '"MAYBE" is not SUCCESS']),
    "loop-running-is-no-end": ('<LoopInt queue="1" if_empty="RUNNING"><A/></LoopInt>', ['"if_empty"']),
    "set-blackboard-no-key": ('<SetBlackboard value="1"/>', ['needs the attribute "output_key"']),
    "set-blackboard-empty-key": ('<SetBlackboard value="1" output_key=" "/>', ['"output_key" names no blackboard entry']),
    "was-entry-updated-empty-braces": ('<WasEntryUpdated entry="{}"/>', ['"entry" names no blackboard entry']),
}


@pytest.mark.parametrize("body, words", REFUSALS.values(), ids=REFUSALS.keys())
def test_bad_port_values_are_refused_at_build(factory, scripted, body, words):
    scripted(A=[S])
    element = body[1:].split(" ")[0].split(">")[0]
    with pytest.raises(TreeCreationError) as caught:
        factory.createTreeFromText(document("\n" + body))
    message = str(caught.value)
    for word in [*words, f"<{element}>", "line 2"]:
        assert word in message


# (variable's value, index of the child ticked) for
# <Switch3 case_1="1" case_2="patrol" case_3="2.5">: equal as text, or as
# numbers when both read as numbers; the last child is the default.
SWITCH_CASES = {
    "int": (1, 0), "text-of-int": ("1", 0), "real-equal-to-int": (1.0, 0), "padded-number-text": (" 1 ", 0),
    "text": ("patrol", 1), "text-is-not-trimmed": ("patrol ", 3), "real": (2.5, 2), "real-text": ("2.50", 2),
    "bool-is-no-number": (True, 3), "no-case": (7, 3), "big-int": (10**30, 3), "other-type": ([1], 3),
}


@pytest.mark.parametrize("value, chosen", SWITCH_CASES.values(), ids=SWITCH_CASES.keys())
def test_switch_ticks_the_child_of_the_first_equal_case(factory, scripted, value, chosen):
    made = scripted(A=[S], B=[S], C=[S], D=[F])
    tree = factory.createTreeFromText(document(
        '<Switch3 variable="{v}" case_1="1" case_2="patrol" case_3="2.5"><A/><B/><C/><D/></Switch3>'))
    tree.SetRootBlackboardData("v", value)
    assert tree.tickOnce() is (F if chosen == 3 else S)
    assert [made[k].calls for k in "ABCD"] == [int(i == chosen) for i in range(4)]


def test_switch_cases_read_from_the_blackboard(factory, scripted):
    made = scripted(A=[S], B=[S], C=[S])
    tree = factory.createTreeFromText(document('<Switch2 variable="{v}" case_1="{c}" case_2="x"><A/><B/><C/></Switch2>'))
    tree.SetRootBlackboardData("v", 3)
    tree.SetRootBlackboardData("c", "3.0")
    assert tree.tickOnce() is S and made["A"].calls == 1
    tree.SetRootBlackboardData("v", "gone")
    assert tree.tickOnce() is S and made["C"].calls == 1


def test_switch_missing_variable_raises(factory, scripted):
    scripted(A=[S])
    tree = factory.createTreeFromText(document('<Switch2 variable="{v}" case_1="a" case_2="b"><A/><A/><A/></Switch2>'))
    with pytest.raises(RuntimeError, match='"v" does not exist'):
        tree.tickOnce()


@pytest.mark.parametrize("element", ["Parallel", "ParallelAll"])
def test_parallel_counts_read_from_the_blackboard(factory, scripted, element):
    scripted(A=[F], B=[S])
    ports = 'success_count="1" failure_count="{n}"' if element == "Parallel" else 'max_failures="{n}"'
    tree = factory.createTreeFromText(document(f"<{element} {ports}><A/><B/></{element}>"))
    tree.SetRootBlackboardData("n", 2)
    assert tree.tickOnce() is S
    tree.SetRootBlackboardData("n", 1)
    assert tree.tickOnce() is F
