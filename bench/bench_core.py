"""The core against plain Python: building from XML, ticking, port reads,
the root blackboard, and py_trees as the peer."""
import collections
import statistics
from time import monotonic
import xml.etree.ElementTree as ElementTree

from documents import SUCCESS, document, factory, flat_actions, nested_actions, succeed
from norvane.core import BehaviorTreeFactory, NodeStatus, registerNodeType
from targets import at_least, at_most
from timing import compare, per_call

TICKED_ACTIONS = 100
IDLE = NodeStatus.IDLE


def build_figures(quick):
    f = factory()
    rounds = 3 if quick else 11
    # Batches of about 20k elements, so that one slow spell or one garbage
    # collection does not decide a round.
    def batch(size):
        return 1 if quick else max(1, 20_000 // size)

    rows = []
    for size in (20, 200) if quick else (1_000, 10_000):
        text = flat_actions(size)
        _, _, ratio = compare(lambda: f.createTreeFromText(text), lambda: ElementTree.fromstring(text), batch(size), rounds)
        rows.append((f"build {size} actions ÷ ElementTree parse", ratio, "x", ""))
    # One build at a time on both sides: a batch of small builds reuses
    # memory still in the caches, which no single build of a large tree can.
    small, large = (flat_actions(20), flat_actions(200)) if quick else (flat_actions(2_000), flat_actions(20_000))
    _, _, growth = compare(lambda: f.createTreeFromText(large), lambda: f.createTreeFromText(small), 1, rounds + 4)
    rows.append(("build 20k ÷ build 2k actions (linear: 10)", growth, "x", at_most(11)))
    # The same step for ElementTree shows what the machine's caches add.
    _, _, growth = compare(lambda: ElementTree.fromstring(large), lambda: ElementTree.fromstring(small), 1, rounds + 4)
    rows.append(("  reference: ElementTree parse 20k ÷ 2k actions", growth, "x", ""))
    nested_size = 30 if quick else 10_000
    text = nested_actions(nested_size)
    _, _, ratio = compare(lambda: f.createTreeFromText(text), lambda: ElementTree.fromstring(text), batch(nested_size),
                          rounds)
    rows.append(("build 10k nested actions with ports ÷ ElementTree parse", ratio, "x", at_most(1)))
    # A method tick gets an instance per node, built as the tree is: the
    # names the core looks up on the class and the instance are what this
    # figure guards.
    classes = BehaviorTreeFactory()
    registerNodeType(classes, "Ok", MethodNode)
    text = flat_actions(20 if quick else 1_000)
    _, _, ratio = compare(lambda: classes.createTreeFromText(text), lambda: f.createTreeFromText(text), batch(1_000),
                          rounds)
    rows.append(("build 1000 method-tick class nodes ÷ 1000 function actions", ratio, "x", ""))
    padded = "\n" * (10_000 if quick else 1_000_000) + flat_actions(1_000)
    plain = flat_actions(1_000)
    padded_s, plain_s, _ = compare(lambda: f.createTreeFromText(padded), lambda: f.createTreeFromText(plain), 1, rounds)
    megabytes = (len(padded) - len(plain)) / 1e6
    rows.append(("build cost of leading white space, per MB", max(0.0, padded_s - plain_s) / megabytes, "s", ""))
    return rows


def tick_case(register, element, node):
    """A tree of TICKED_ACTIONS `element`s under one Sequence, with what
    `register` put in the factory."""
    f = BehaviorTreeFactory()
    register(f)
    return f.createTreeFromText(flat_actions(TICKED_ACTIONS, element).replace(' name="', ' msg="hello" name="'))


def python_loop(calls, argument):
    def loop():
        for call in calls:
            if call(argument) is not SUCCESS:
                break
    return loop


class MethodNode:
    def tick(self):
        return SUCCESS


def ignore_change(timestamp, node, previous, status):
    pass


def read_port(node):
    node.getInputString("msg")
    return SUCCESS


def read_dict(entries):
    entries["msg"]
    return SUCCESS


def tick_figures(quick):
    number, rounds = (5, 3) if quick else (2_000, 15)
    rows = []

    tree = tick_case(lambda f: f.registerSimpleAction("Ok", succeed), "Ok", None)
    _, _, ratio = compare(tree.tickOnce, python_loop([succeed] * TICKED_ACTIONS, None), number, rounds)
    rows.append((f"tickOnce, {TICKED_ACTIONS} function actions ÷ Python loop", ratio, "x", at_most(1.2)))
    # Any caller written in C pays for entering the interpreter once per
    # call, which a Python loop does not: map() shows that floor.
    nones = [None] * TICKED_ACTIONS
    _, _, ratio = compare(lambda: collections.deque(map(succeed, nones), 0),
                          python_loop([succeed] * TICKED_ACTIONS, None), number, rounds)
    rows.append(("  reference: C loop (map) calling the same functions ÷ Python loop", ratio, "x", ""))

    # The same tree with one observer that does nothing: each action's
    # tick changes two statuses (IDLE to SUCCESS, then back to IDLE when
    # the Sequence ends), so a tick calls the observer 200 times.
    observed = tick_case(lambda f: f.registerSimpleAction("Ok", succeed), "Ok", None)
    observed.addStatusObserver(ignore_change)
    _, _, ratio = compare(observed.tickOnce, tree.tickOnce, number, rounds)
    rows.append((f"tickOnce, {TICKED_ACTIONS} function actions, one idle status observer ÷ none", ratio, "x",
                 at_most(2)))
    # What those calls cost a Python loop that makes them itself, reading
    # the clock as the core does: the floor of any observer.
    nodes, statuses = observed.nodes()[1:] * 2, (SUCCESS,) * TICKED_ACTIONS + (IDLE,) * TICKED_ACTIONS

    def observer_loop():
        for node, status in zip(nodes, statuses):
            ignore_change(monotonic(), node, status, status)
    _, _, ratio = compare(observer_loop, tree.tickOnce, number, rounds)
    rows.append((f"  reference: a Python loop making the same {2 * TICKED_ACTIONS} observer calls ÷ tickOnce without",
                 ratio, "x", ""))

    tree = tick_case(lambda f: registerNodeType(f, "M", MethodNode), "M", None)
    instances = [MethodNode() for _ in range(TICKED_ACTIONS)]

    def method_loop():
        for instance in instances:
            if instance.tick() is not SUCCESS:
                break
    _, _, ratio = compare(tree.tickOnce, method_loop, number, rounds)
    rows.append((f"tickOnce, {TICKED_ACTIONS} method ticks ÷ Python loop", ratio, "x", at_most(1.2)))

    tree = tick_case(lambda f: f.registerSimpleAction("R", read_port), "R", None)
    ours, theirs, ratio = compare(tree.tickOnce, python_loop([read_dict] * TICKED_ACTIONS, {"msg": "hello"}),
                                  number, rounds)
    rows.append(("tickOnce, one getInputString per action ÷ loop with one dict lookup", ratio, "x", at_most(1.3)))
    return rows


def loop_figures(quick):
    """A round of built-in nodes calls no Python code: its cost is the walk's
    own, with the look for signals and other threads' turns."""
    cycles, rounds = (1_000, 3) if quick else (10_000_000, 9)
    tree = BehaviorTreeFactory().createTreeFromText(
        document(f'<Repeat num_cycles="{cycles}"><AlwaysSuccess/></Repeat>'))
    seconds = statistics.median(per_call(tree.tickOnce, 1) for _ in range(rounds))
    return [("Repeat round over AlwaysSuccess (no Python code)", seconds / cycles, "s", "")]


def blackboard_figures(quick):
    number, rounds = (50, 3) if quick else (200_000, 15)
    tree = factory().createTreeFromText(flat_actions(1))
    tree.SetRootBlackboardData("goal", 1)
    entries = {"goal": 1}
    get, set_, dict_get = tree.GetRootBlackboardData, tree.SetRootBlackboardData, entries.get

    def dict_set():
        entries["goal"] = 2

    _, _, get_ratio = compare(lambda: get("goal"), lambda: dict_get("goal"), number, rounds)
    _, _, set_ratio = compare(lambda: set_("goal", 2), dict_set, number, rounds)
    return [
        ("root blackboard get ÷ dict.get", get_ratio, "x", at_most(1.3)),
        ("root blackboard set ÷ dict item assignment", set_ratio, "x", at_most(1.3)),
    ]


def peer_figures(quick):
    try:
        import py_trees
    except ImportError:  # the bench extra is not installed
        return []
    number, rounds = (5, 3) if quick else (200, 9)

    class Succeed(py_trees.behaviour.Behaviour):
        def update(self):
            return py_trees.common.Status.SUCCESS

    peer = py_trees.composites.Sequence(
        "root", memory=False, children=[Succeed(f"step{i}") for i in range(TICKED_ACTIONS)])
    peer.setup_with_descendants()
    tree = tick_case(lambda f: f.registerSimpleAction("Ok", succeed), "Ok", None)
    _, _, ratio = compare(peer.tick_once, tree.tickOnce, number, rounds)
    return [(f"py_trees tick_once ÷ tickOnce, {TICKED_ACTIONS} actions", ratio, "x", at_least(100))]


def figures(quick):
    return (build_figures(quick) + tick_figures(quick) + loop_figures(quick) + blackboard_figures(quick)
            + peer_figures(quick))
