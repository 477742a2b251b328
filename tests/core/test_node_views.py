"""Tree.nodes() and the node handles' views of the tree: uid, registration
name and children, and handles kept after their tree has gone."""
import gc
import weakref

import pytest

from core_support import R, S, document
from norvane.core import NodeStatus
from norvane.engine.ostrin import SequentialEngine

MAIN_AND_SUB = """<root BTCPP_format="4">
  <BehaviorTree ID="MainTree">
    <Sequence name="main">
      <Greet/>
      <Action ID="Greet" name="hello"/>
      <SubTree ID="Sub" name="sub"/>
      <Inverter><AlwaysFailure/></Inverter>
    </Sequence>
  </BehaviorTree>
  <BehaviorTree ID="Sub">
    <Fallback><AlwaysFailure name="never"/><Greet name="inner"/></Fallback>
  </BehaviorTree>
</root>"""

# (uid, name, registrationName, uids of the children): depth-first, in
# document order, the SubTree's tree where the SubTree stands.
EXPECTED = [
    (0, "main", "Sequence", [1, 2, 3, 7]),
    (1, "Greet", "Greet", []),
    (2, "hello", "Greet", []),
    (3, "sub", "SubTree", [4]),
    (4, "Fallback", "Fallback", [5, 6]),
    (5, "never", "AlwaysFailure", []),
    (6, "inner", "Greet", []),
    (7, "Inverter", "Inverter", [8]),
    (8, "AlwaysFailure", "AlwaysFailure", []),
]


@pytest.fixture
def greeted(factory):
    seen = []

    def greet(node):
        seen.append(node)
        return S

    factory.registerSimpleAction("Greet", greet, [])
    return seen


def test_nodes_are_listed_depth_first_with_subtrees_expanded(factory, greeted):
    tree = factory.createTreeFromText(MAIN_AND_SUB)
    nodes = tree.nodes()
    assert [(n.uid(), n.name(), n.registrationName(), [c.uid() for c in n.children()]) for n in nodes] == EXPECTED
    assert len(nodes) == tree.nodeCount()
    # The very handles the tree ticks with.
    assert nodes[0] is tree.rootNode()
    tree.tickOnce()
    assert greeted == [nodes[1], nodes[2], nodes[6]]
    # How a tick reaches its own tree.
    assert all(node.tree() is tree for node in greeted)
    assert all(child is nodes[child.uid()] for n in nodes for child in n.children())


def test_statuses_read_through_the_handles_follow_the_tree(factory, scripted):
    scripted(A=[S], B=[R, S])
    tree = factory.createTreeFromText(document("<SequenceWithMemory><A/><B/></SequenceWithMemory>"))
    root, a, b = tree.nodes()
    tree.tickOnce()
    assert [n.status() for n in (root, a, b)] == [R, S, R]
    tree.tickOnce()
    assert [n.status() for n in (root, a, b)] == [S, NodeStatus.IDLE, NodeStatus.IDLE]


def drop_engine(engines):
    engines.clear()


def replace(engines):
    engines[0].create_tree_from_text(document("<AlwaysSuccess/>"))


def cycle_then_replace(engines):
    # A cycle through an observer: only the collector frees the tree, by
    # clearing it first.
    tree = engines[0].get_tree()
    tree.addStatusObserver(lambda *change: tree)
    engines[0].create_tree_from_text(document("<AlwaysSuccess/>"))


@pytest.mark.parametrize("gone", [drop_engine, replace, cycle_then_replace])
def test_handles_kept_after_their_tree_is_gone(gone):
    engine = SequentialEngine()
    engine.register_action_behavior("Greet", lambda node: R, [])
    engine.create_tree_from_text(MAIN_AND_SUB)
    engine.tick_once()
    nodes = engine.get_tree().nodes()
    freed = weakref.ref(engine.get_tree())
    gone([engine])
    del engine
    gc.collect()
    assert freed() is None
    # What a handle holds itself stays readable; the links to other nodes
    # went with the tree.
    assert [(n.uid(), n.name(), n.registrationName()) for n in nodes] == [e[:3] for e in EXPECTED]
    assert nodes[1].status() == R
    for node in nodes:
        with pytest.raises(RuntimeError, match="the tree of this node is gone"):
            node.children()
        with pytest.raises(RuntimeError, match="the tree of this node is gone"):
            node.tree()


class Finalised:
    """A node class whose instances, freed with their tree's nodes, try the
    views of every kept handle from their finaliser."""

    kept = []
    outcomes = []

    def tick(self):
        return S

    def __del__(self):
        for node in Finalised.kept:
            for view in (node.tree, node.children):
                try:
                    view()
                    Finalised.outcomes.append("answered")
                except RuntimeError:
                    Finalised.outcomes.append("refused")


@pytest.mark.parametrize("how", ["dropped", "collected"])
def test_views_asked_while_the_tree_is_being_freed_are_refused(factory, how):
    from norvane.core import registerNodeType

    registerNodeType(factory, "Fin", Finalised)
    tree = factory.createTreeFromText(document("<Sequence><Fin/><Fin/></Sequence>"))
    Finalised.kept, Finalised.outcomes = tree.nodes(), []
    assert Finalised.kept[0].children()   # the tree's table of nodes is made
    if how == "collected":
        tree.addStatusObserver(lambda *change: tree)
    del tree
    gc.collect()
    try:
        assert Finalised.outcomes == ["refused"] * 6 * 2
    finally:
        Finalised.kept = []
