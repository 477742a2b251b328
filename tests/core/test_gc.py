import collections
import ctypes
import gc
import sys
import weakref

import pytest

from core_support import S, document
from norvane.core import (
    BehaviorTreeFactory,
    BTreeData,
    InputPort,
    NodeConfig,
    NodeStatus,
    SyncActionNode,
    Tree,
    TreeCreationError,
    TreeNode,
    registerNodeType,
)

CORE_TYPES = (BehaviorTreeFactory, Tree, TreeNode, BTreeData)
SUBTREE_DOC = (
    '<root BTCPP_format="4">'
    '<BehaviorTree ID="MainTree"><SubTree ID="Inner" _autoremap="true"/></BehaviorTree>'
    '<BehaviorTree ID="Inner"><Keep/></BehaviorTree>'
    "</root>"
)


class Marker:
    """A weakly referenceable stand-in placed inside a cycle."""


@pytest.fixture
def collector_paused():
    """Keeps automatic collections from freeing a cycle before the test looks at it."""
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if was_enabled:
            gc.enable()


def call_slot(obj, slot):
    """Calls a type slot of `obj` directly, as the collector would."""
    get_slot = ctypes.pythonapi.PyType_GetSlot
    get_slot.restype = ctypes.c_void_p
    get_slot.argtypes = [ctypes.py_object, ctypes.c_int]
    return ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(get_slot(type(obj), slot))(obj)


def clear(obj):
    assert call_slot(obj, 51) == 0  # tp_clear


# Each builder makes a cycle through the core, drops its own references and
# returns weak references to objects that only the cycle keeps alive.


def functor_closes_over_tree():
    factory = BehaviorTreeFactory()
    holder = {}
    factory.registerSimpleAction("Act", lambda node: S if holder["tree"] else None)
    holder["tree"] = factory.createTreeFromText(document("<Act/>"))
    assert holder["tree"].tickOnce() is S
    return [weakref.ref(holder["tree"])]


def bound_method_of_engine_holding_tree():
    class Engine:
        def __init__(self):
            self.factory = BehaviorTreeFactory()
            self.factory.registerSimpleAction("Act", self.tick)
            self.tree = self.factory.createTreeFromText(document("<Sequence><Act/><Act/></Sequence>"))

        def tick(self, node):
            return S

    engine = Engine()
    assert engine.tree.tickOnce() is S
    return [weakref.ref(engine), weakref.ref(engine.tree), weakref.ref(engine.factory)]


def registration_refers_to_factory():
    factory = BehaviorTreeFactory()
    factory.registerSimpleAction("Act", lambda node: factory and S)
    return [weakref.ref(factory)]


def node_class_refers_to_factory():
    class Keep:
        def tick(self, node):
            return S

    factory = BehaviorTreeFactory()
    Keep.factory = factory
    registerNodeType(factory, "Keep", Keep)
    return [weakref.ref(factory), weakref.ref(Keep)]


def blackboard_value_refers_to_tree():
    tree = BehaviorTreeFactory().createTreeFromText(document("<AlwaysSuccess/>"))
    tree.SetRootBlackboardData("tree", tree)
    return [weakref.ref(tree)]


def subtree_scope_value_refers_to_tree():
    factory = BehaviorTreeFactory()
    factory.registerSimpleAction("Keep", lambda node: node.setOutput("me", marker) or S, [])
    marker = Marker()
    tree = factory.createTreeFromText(SUBTREE_DOC)
    marker.tree = tree
    factory = None
    assert tree.tickOnce() is S
    return [weakref.ref(tree), weakref.ref(marker)]


def node_handle_kept_in_its_blackboard():
    factory = BehaviorTreeFactory()
    marker = Marker()
    factory.registerSimpleAction("Keep", lambda node: node.setOutput("me", [node, marker]) or S, [])
    tree = factory.createTreeFromText(SUBTREE_DOC)
    assert tree.tickOnce() is S
    # The tree itself goes by reference counting; its handle and scope remain.
    return [weakref.ref(marker)]


def node_instances_refer_to_tree():
    made = []

    class Counter:
        def __init__(self):
            made.append(self)

        def tick(self, node):
            return S

    factory = BehaviorTreeFactory()
    registerNodeType(factory, "Counter", Counter)
    tree = factory.createTreeFromText(document("<Sequence><Counter/><Counter/></Sequence>"))
    for instance in made:
        instance.tree = tree
    refs = [weakref.ref(tree)] + [weakref.ref(instance) for instance in made]
    made.clear()
    return refs


def declared_default_refers_to_factory():
    factory = BehaviorTreeFactory()
    marker = Marker()
    marker.factory = factory
    factory.registerSimpleAction("Act", lambda node: S, [InputPort("n", marker)])
    return [weakref.ref(factory), weakref.ref(marker)]


def declared_default_refers_to_tree():
    factory = BehaviorTreeFactory()
    marker = Marker()
    factory.registerSimpleAction("Act", lambda node: S if node.getInputObject("n") is marker else None,
                                 [InputPort("n", marker)])
    marker.tree = factory.createTreeFromText(document("<Act/>"))
    assert marker.tree.tickOnce() is S
    factory = None
    return [weakref.ref(marker.tree), weakref.ref(marker)]


def node_config_holds_its_holder():
    config = NodeConfig()
    marker = Marker()
    marker.config = config
    config.input_ports["marker"] = marker
    return [weakref.ref(marker)]


def sync_action_node_named_by_its_holder():
    class Name(str):
        """A str that can hold the node it names."""

    name = Name("holder")
    name.node = SyncActionNode(name)
    return [weakref.ref(name)]


CYCLES = [
    functor_closes_over_tree,
    bound_method_of_engine_holding_tree,
    registration_refers_to_factory,
    node_class_refers_to_factory,
    blackboard_value_refers_to_tree,
    subtree_scope_value_refers_to_tree,
    node_handle_kept_in_its_blackboard,
    node_instances_refer_to_tree,
    declared_default_refers_to_factory,
    declared_default_refers_to_tree,
    node_config_holds_its_holder,
    sync_action_node_named_by_its_holder,
]


@pytest.mark.parametrize("make_cycle", CYCLES, ids=lambda f: f.__name__)
def test_cycle_through_the_core_is_collected(make_cycle, collector_paused):
    refs = make_cycle()
    assert all(ref() is not None for ref in refs), "not a cycle: freed without the collector"
    gc.collect()
    assert [ref() for ref in refs] == [None] * len(refs)


def test_collection_inside_a_tick_spares_the_ticking_tree(factory, collector_paused):
    holder = {}
    seen = []

    def drop_and_collect(node):
        # The running call now holds the only reference from outside the
        # tree's own cycle; unrelated garbage cycles are collected meanwhile.
        holder.pop("tree", None)
        others = functor_closes_over_tree()
        gc.collect()
        seen.append([ref() for ref in others])
        node.setOutput("after", 1)
        return S

    factory.registerSimpleAction("Drop", drop_and_collect)
    factory.registerSimpleAction("Then", lambda node: seen.append(node.getBlackboardData("after")) or S)
    holder["tree"] = factory.createTreeFromText(document("<Sequence><Drop/><Then/></Sequence>"))
    holder["tree"].SetRootBlackboardData("me", holder["tree"])
    tree_ref = weakref.ref(holder["tree"])

    assert holder["tree"].tickOnce() is S
    assert seen == [[None], 1]
    tree = tree_ref()
    assert tree is not None and tree.GetRootBlackboardData("me") is tree
    assert tree.tickOnce() is S
    del tree
    gc.collect()
    assert tree_ref() is None


def test_cleared_tree_refuses_ticks_and_keeps_its_handles(factory):
    factory.registerSimpleAction("Act", lambda node: S)
    tree = factory.createTreeFromText(document("<Sequence><Act/></Sequence>"))
    root = tree.rootNode()
    tree.SetRootBlackboardData("x", 1)
    clear(tree)
    with pytest.raises(RuntimeError, match="cleared"):
        tree.tickOnce()
    with pytest.raises(RuntimeError, match="cleared"):
        tree.rootNode()
    tree.reset()
    assert (tree.status(), tree.isRunning()) == (NodeStatus.IDLE, False)
    assert tree.GetRootBlackboardData("x") == 1
    assert (root.name(), root.status()) == ("Sequence", NodeStatus.IDLE)
    clear(tree)


def test_clearing_a_tree_during_its_tick_is_refused(factory):
    holder = {}

    def clear_own_tree(node):
        clear(holder["tree"])
        return S

    factory.registerSimpleAction("Clear", clear_own_tree)
    factory.registerSimpleAction("Then", lambda node: S)
    holder["tree"] = factory.createTreeFromText(document("<Sequence><Clear/><Then/></Sequence>"))
    assert [holder["tree"].tickOnce() for _ in range(2)] == [S, S]


def test_cleared_factory_is_empty(factory):
    factory.registerSimpleAction("Act", lambda node: S)
    clear(factory)
    with pytest.raises(TreeCreationError, match="unknown node"):
        factory.createTreeFromText(document("<Act/>"))
    factory.registerSimpleAction("Act", lambda node: S)
    assert factory.createTreeFromText(document("<Act/>")).tickOnce() is S


def test_cleared_blackboard_is_empty_but_its_tree_still_runs(factory):
    factory.registerSimpleAction("Read", lambda node: S if node.getInputInt("n", 7) == 7 else None)
    tree = factory.createTreeFromText(document('<Read n="{n}"/>'))
    tree.SetRootBlackboardData("n", 3)
    clear(tree.rootBlackboard())
    assert tree.GetAllRootBlackboardData() == {}
    assert tree.tickOnce() is S


def core_objects(*roots):
    """Every core object reachable from `roots` through the core's own references."""
    found, queue = {}, list(roots)
    while queue:
        obj = queue.pop()
        if id(obj) in found:
            continue
        found[id(obj)] = obj
        queue.extend(o for o in gc.get_referents(obj) if isinstance(o, CORE_TYPES))
    return list(found.values())


def test_each_reference_is_reported_once_per_owner(factory):
    functor = lambda node: S  # noqa: E731
    factory.registerSimpleAction("Act", functor)
    trees = [factory.createTreeFromText(document("<Sequence><Act/><Act/></Sequence>")) for _ in range(2)]
    value = Marker()
    trees[0].SetRootBlackboardData("v", value)
    kept = [trees[0].rootBlackboard(), trees[1].rootNode()]

    visits = collections.Counter()
    for owner in core_objects(factory, *trees, *kept):
        for referent in gc.get_referents(owner):
            visits[id(referent)] += 1
            # Owners never report more references than the object has.
            assert visits[id(referent)] <= sys.getrefcount(referent) - 1
    assert visits[id(functor)] == 1 + 2 * 2  # the factory, and each node of each tree
    assert visits[id(value)] == 1


def test_registration_used_by_a_build_in_progress_is_not_reported(factory):
    reported = []

    class Probe:
        def __init__(self):
            reported.append(Probe.tick in gc.get_referents(factory))

        def tick(self, node):
            return S

    registerNodeType(factory, "Probe", Probe)
    assert Probe.tick in gc.get_referents(factory)
    factory.createTreeFromText(document("<Probe/>"))
    assert reported == [False]
