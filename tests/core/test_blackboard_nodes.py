"""The nodes that write blackboard entries or watch them being written, and
the Loop nodes that take their values from a queue."""
from collections import deque

import pytest

from core_support import F, K, R, S, Script, document

SUBTREE_DOC = """<root main_tree_to_execute="Main">
  <BehaviorTree ID="Main"><SubTree ID="Inner" inner="{outer}"/></BehaviorTree>
  <BehaviorTree ID="Inner">BODY</BehaviorTree>
</root>"""


class Recorder:
    """A tick functor that records its `value` input at every tick."""

    def __init__(self, status=S):
        self.seen = []
        self.status = status

    def __call__(self, node):
        self.seen.append(node.getInputObject("value"))
        return self.status


@pytest.fixture
def recorder(factory):
    def register(status=S):
        made = Recorder(status)
        factory.registerSimpleAction("Use", made, [{"name": "value", "type": "any"}])
        return made

    return register


@pytest.mark.parametrize("output_key", ["x", "{x}", " x ", "{ x }"])
def test_set_blackboard_stores_a_literal_as_text(factory, output_key):
    tree = factory.createTreeFromText(document(f'<SetBlackboard value="42" output_key="{output_key}"/>'))
    assert tree.tickOnce() is S
    assert tree.GetRootBlackboardData("x") == "42"


def test_set_blackboard_stores_the_entry_itself(factory):
    tree = factory.createTreeFromText(document('<SetBlackboard value="{source}" output_key="copy"/>'))
    source = ["the", "object"]
    tree.SetRootBlackboardData("source", source)
    assert tree.tickOnce() is S
    assert tree.GetRootBlackboardData("copy") is source


def test_set_blackboard_of_a_missing_entry_raises(factory):
    tree = factory.createTreeFromText(document('<SetBlackboard value="{nothing}" output_key="copy"/>'))
    with pytest.raises(RuntimeError, match='"nothing" does not exist'):
        tree.tickOnce()


def test_set_and_unset_through_a_subtree_remapping(factory):
    tree = factory.createTreeFromText(SUBTREE_DOC.replace(
        "BODY", '<Sequence><SetBlackboard value="in" output_key="inner"/><UnsetBlackboard key="{other}"/></Sequence>'))
    tree.SetRootBlackboardData("other", 1)
    assert tree.tickOnce() is S
    assert tree.GetAllRootBlackboardData() == {"outer": "in", "other": 1}


@pytest.mark.parametrize("key", ["x", "{x}"])
def test_unset_blackboard_removes_the_entry_if_it_exists(factory, key):
    tree = factory.createTreeFromText(document(f'<UnsetBlackboard key="{key}"/>'))
    tree.SetRootBlackboardData("x", 1)
    assert tree.tickOnce() is S
    assert "x" not in tree.rootBlackboard()
    assert tree.tickOnce() is S  # nothing to remove


# Every write counts, whoever makes it, the same value again too.
WRITERS = {
    "tree": lambda tree, node: tree.SetRootBlackboardData("x", 1),
    "scope": lambda tree, node: tree.rootBlackboard().set("x", 1),
    "setOutput": lambda tree, node: node.setOutput("x", 1),
}


@pytest.mark.parametrize("writer", WRITERS.values(), ids=WRITERS.keys())
def test_was_entry_updated_sees_every_write(factory, writer):
    handles = []

    def keep_node(node):
        handles.append(node)
        return S

    factory.registerSimpleAction("Keep", keep_node, [{"name": "x", "type": "any", "direction": "output"}])
    tree = factory.createTreeFromText(document('<Sequence><Keep/><WasEntryUpdated entry="x"/></Sequence>'))
    tree.SetRootBlackboardData("x", 1)
    statuses = [tree.tickOnce(), tree.tickOnce()]  # the first look finds the entry; then nothing new
    writer(tree, handles[0])
    statuses += [tree.tickOnce(), tree.tickOnce()]
    assert statuses == [S, F, S, F]


def test_was_entry_updated_statuses(factory):
    tree = factory.createTreeFromText(document('<WasEntryUpdated entry="{x}"/>'))
    assert tree.tickOnce() is F  # first look, no entry
    tree.SetRootBlackboardData("x", 1)
    assert [tree.tickOnce(), tree.tickOnce()] == [S, F]
    tree.SetRootBlackboardData("x", 1)
    assert tree.tickOnce() is S
    tree.reset()  # forgets what it saw: the first look again
    assert tree.tickOnce() is S
    tree.rootBlackboard().set("x", 2)
    assert [tree.tickOnce(), tree.tickOnce()] == [S, F]


def test_written_by_set_blackboard_in_the_same_tree(factory):
    tree = factory.createTreeFromText(document(
        '<Sequence><SetBlackboard value="1" output_key="x"/><WasEntryUpdated entry="x"/></Sequence>'))
    assert [tree.tickOnce(), tree.tickOnce()] == [S, S]


def test_skip_unless_updated(factory, scripted):
    made = scripted(A=[R, S])
    tree = factory.createTreeFromText(document('<SkipUnlessUpdated entry="x"><A/></SkipUnlessUpdated>'))
    assert tree.tickOnce() is K and made["A"].calls == 0
    tree.SetRootBlackboardData("x", 1)
    # Written: the child runs, and goes on running without a new write.
    assert [tree.tickOnce(), tree.tickOnce()] == [R, S]
    assert tree.tickOnce() is K and made["A"].calls == 2


def test_wait_value_update(factory, scripted):
    made = scripted(A=[S])
    tree = factory.createTreeFromText(document('<WaitValueUpdate entry="{x}"><A/></WaitValueUpdate>'))
    tree.SetRootBlackboardData("x", 1)  # before the node started: no update
    assert [tree.tickOnce(), tree.tickOnce()] == [R, R] and made["A"].calls == 0
    tree.SetRootBlackboardData("x", 1)
    assert tree.tickOnce() is S and made["A"].calls == 1
    assert tree.tickOnce() is R  # a new run waits for a new write


# (Loop element, queue, what the child sees tick by tick)
LOOPS = {
    "int-literal": ("LoopInt", "1;2; 3", [1, 2, 3]),
    "int-list": ("LoopInt", [4, "5"], [4, 5]),
    "double-list": ("LoopDouble", [1, "2.5", 3.0], [1.0, 2.5, 3.0]),
    "string-deque": ("LoopString", deque(["a", 7]), ["a", "7"]),
    "bool-literal": ("LoopBool", "true;0;FALSE", [True, False, False]),
    "string-entry-text": ("LoopString", "x;y", ["x", "y"]),
    "empty-literal": ("LoopInt", "", []),
}


@pytest.mark.parametrize("element, queue, values", LOOPS.values(), ids=LOOPS.keys())
def test_loop_writes_each_element_then_returns_if_empty(factory, recorder, element, queue, values):
    child = recorder()
    literal = isinstance(queue, str) and element != "LoopString"
    source = queue if literal else "{q}"
    tree = factory.createTreeFromText(document(f'<{element} queue="{source}" value="{{v}}"><Use value="{{v}}"/></{element}>'))
    tree.SetRootBlackboardData("q", queue)
    statuses = [tree.tickOnce() for _ in range(len(values) + 1)]
    assert statuses == [R] * len(values) + [S]
    assert child.seen == values
    assert all(type(a) is type(b) for a, b in zip(child.seen, values))
    if not isinstance(queue, str):
        assert len(queue) == 0  # taken from the entry's own object


def test_a_literal_queue_is_read_afresh_for_each_run(factory, recorder):
    child = recorder()
    tree = factory.createTreeFromText(document('<LoopInt queue="1;2"><Use value="{value}"/></LoopInt>'))
    assert [tree.tickOnce() for _ in range(6)] == [R, R, S, R, R, S]
    assert child.seen == [1, 2, 1, 2]


def test_a_failing_child_ends_the_loop(factory, recorder):
    recorder(F)
    tree = factory.createTreeFromText(document('<LoopInt queue="{q}"><Use value="{value}"/></LoopInt>'))
    queue = [1, 2, 3]
    tree.SetRootBlackboardData("q", queue)
    assert tree.tickOnce() is F and queue == [2, 3]


def test_a_running_child_keeps_its_element(factory, scripted):
    made = scripted(A=[R, S])
    tree = factory.createTreeFromText(document('<LoopInt queue="{q}" if_empty="FAILURE"><A/></LoopInt>'))
    queue = [1]
    tree.SetRootBlackboardData("q", queue)
    assert [tree.tickOnce(), tree.tickOnce(), tree.tickOnce()] == [R, R, F]
    assert made["A"].calls == 2 and tree.GetRootBlackboardData("value") == 1


@pytest.mark.parametrize("element, queue, words", [
    ("LoopInt", ["x"], "element 'x' is not an integer"),
    ("LoopBool", [2.5], "element 2.5 is not a boolean"),
    ("LoopInt", {"a": 1}, 'blackboard entry "q" holds a dict, not a list or a deque'),
])
def test_bad_queues_make_the_tick_raise(factory, scripted, element, queue, words):
    scripted(A=[S])
    tree = factory.createTreeFromText(document(f'<{element} name="loop" queue="{{q}}"><A/></{element}>'))
    tree.SetRootBlackboardData("q", queue)
    with pytest.raises(RuntimeError, match=f'node "loop", port "queue": {words}'):
        tree.tickOnce()


def test_a_missing_queue_entry_raises(factory, scripted):
    scripted(A=[S])
    tree = factory.createTreeFromText(document('<LoopInt queue="{q}"><A/></LoopInt>'))
    with pytest.raises(RuntimeError, match='"q" does not exist'):
        tree.tickOnce()
