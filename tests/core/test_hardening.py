"""Hostile documents and values: each case once crashed, stalled or escaped as
an undocumented error. Every outcome is now a result or a documented error."""
import gc
import os
import resource
import subprocess
import sys
import textwrap
import threading

import pytest

from child_process import result_from_child
from core_support import SANITIZED, R, S, document, run_in_thread
from norvane.core import BehaviorTreeFactory, NodeStatus, TreeCreationError, registerNodeType

SMALL_STACK = 512 * 1024
DEPTH_LIMIT = 256
NODE_LIMIT = 200000


class Raises:
    """The outcome of a case that must fail with `error` naming all `words`."""

    def __init__(self, error, *words):
        self.error, self.words = error, words


def nested(element, levels, leaf="<Echo/>"):
    return f"<{element}>" * levels + leaf + f"</{element}>" * levels


def subtree_chain(length):
    """Tree T0 uses T1 ... uses T<length>, which holds the leaf."""
    trees = [f'<BehaviorTree ID="T{i}"><SubTree ID="T{i + 1}"/></BehaviorTree>' for i in range(length)]
    trees.append(f'<BehaviorTree ID="T{length}"><Echo/></BehaviorTree>')
    return f'<root main_tree_to_execute="T0">{"".join(trees)}</root>'


def doubling(levels):
    """Each tree holds two SubTrees of the next: 2**levels leaves from a few lines."""
    trees = [
        f'<BehaviorTree ID="T{i}"><Sequence><SubTree ID="T{i + 1}"/><SubTree ID="T{i + 1}"/></Sequence></BehaviorTree>'
        for i in range(levels)
    ]
    trees.append(f'<BehaviorTree ID="T{levels}"><AlwaysSuccess/></BehaviorTree>')
    return f'<root main_tree_to_execute="T0">{"".join(trees)}</root>'


def doubling_size(levels):
    return 1 if levels == 0 else 3 + 2 * doubling_size(levels - 1)


def build_and_tick(xml, **entries):
    def run(factory):
        tree = factory.createTreeFromText(xml)
        for key, value in entries.items():
            tree.SetRootBlackboardData(key, value)
        return tree.tickOnce()

    return run


def echo_input(xml, read, **entries):
    """Builds `xml` around Echo, ticks it, and returns what Echo read with `read`."""

    def run(factory):
        seen = []
        factory.registerSimpleAction("Echo", lambda node: seen.append(read(node)) or S,
                                     [{"name": "n", "type": "int"}])
        tree = factory.createTreeFromText(xml)
        for key, value in entries.items():
            tree.SetRootBlackboardData(key, value)
        tree.tickOnce()
        return seen[0]

    return run


def on_small_stack(run):
    """Runs `run(factory)` on a thread with a 512 KiB stack; its result or error comes back."""
    return lambda factory: run_in_thread(run, factory, stack_size=SMALL_STACK, timeout=60)


def deepest_tree_lifecycle(factory):
    """At the depth limit: build, tick, reset, collect and free, all on this thread."""
    tree = factory.createTreeFromText(document(nested("Inverter", DEPTH_LIMIT - 1)))
    statuses = [tree.tickOnce()]
    tree.reset()
    statuses.append(tree.tickOnce())
    gc.collect()
    del tree
    gc.collect()
    return statuses


def surrogate_port_name_of_instance(factory):
    class Reader:
        def tick(self, node):
            return self.getInput("\ud800", S)

    registerNodeType(factory, "Reader", Reader)
    return factory.createTreeFromText(document("<Reader/>")).tickOnce()


def root_key_of_many_ats(factory):
    tree = factory.createTreeFromText(document("<Echo/>"))
    tree.SetRootBlackboardData("@" * 60000 + "k", 1)
    return tree.GetRootBlackboardData("k"), tree.GetRootBlackboardData("@" * 60000 + "k")


def expanded_node_count(levels):
    return lambda factory: factory.createTreeFromText(doubling(levels)).nodeCount()


def many_lines(factory):
    lines = "\n".join(["<AlwaysSuccess/>"] * 80000)
    return factory.createTreeFromText(document(f"<Sequence>\n{lines}\n</Sequence>")).tickOnce()


def many_attributes(factory):
    attributes = " ".join(f'a{i}="{i}"' for i in range(40000))
    return factory.createTreeFromText(document(f"<Echo {attributes}/>")).tickOnce()


# Each loop is interrupted by an alarm that raises KeyboardInterrupt; the
# child reports what it saw, and the test's own timeout ends a child that
# never answers.
INTERRUPTED_CHILD = textwrap.dedent("""
    import signal
    from norvane.core import BehaviorTreeFactory
    from norvane.engine.ostrin import SequentialEngine

    signal.signal(signal.SIGALRM, signal.default_int_handler)
    doc = '<root><BehaviorTree ID="T">{}</BehaviorTree></root>'
    factory = BehaviorTreeFactory()
    engine = SequentialEngine()
    engine.create_tree_from_text(doc.format("<KeepRunningUntilFailure><AlwaysSuccess/></KeepRunningUntilFailure>"))
    loops = {
        "repeat": factory.createTreeFromText(
            doc.format('<Repeat num_cycles="9223372036854775807"><AlwaysSuccess/></Repeat>')).tickOnce,
        "retry": factory.createTreeFromText(
            doc.format('<RetryUntilSuccessful num_attempts="9223372036854775807"><AlwaysFailure/></RetryUntilSuccessful>')).tickOnce,
        "tick_until_failure": engine.tick_until_failure,
    }
    for name, loop in loops.items():
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        try:
            loop()
            print(name, "returned")
        except KeyboardInterrupt:
            print(name, "interrupted")
    print("still usable", factory.createTreeFromText(doc.format("<AlwaysSuccess/>")).tickOnce().name)
""")


def interrupted_loops(factory):
    child = subprocess.run([sys.executable, "-c", INTERRUPTED_CHILD], capture_output=True, text=True, timeout=60)
    return child.stdout.splitlines()


def forked_while_ticked(tree, entered, release, in_child):
    """What in_child reported from a fork made while another thread ticks
    `tree`, inside the action that sets `entered` and waits for `release`."""
    ticker = threading.Thread(target=tree.tickOnce)
    ticker.start()
    try:
        assert entered.wait(30)
        return result_from_child("fork", in_child)
    finally:
        release.set()
        ticker.join(30)


def forked_mid_tick(factory):
    """Forks while another thread is inside a tick; the child ticks and resets its copy."""
    parent = os.getpid()
    entered, release = threading.Event(), threading.Event()

    def block(node):
        if os.getpid() == parent:
            entered.set()
            release.wait(30)
        return S

    def in_child(outbox):
        seen = [tree.tickOnce().name]
        tree.reset()
        outbox.put(seen + [tree.isRunning(), tree.tickOnce().name])

    factory.registerSimpleAction("Block", block, [])
    tree = factory.createTreeFromText(document("<Sequence><Block/><Echo/></Sequence>"))
    return forked_while_ticked(tree, entered, release, in_child)


def forked_mid_tick_halts_nothing(factory):
    """The same with a RUNNING action that has a halt: the child's copy starts
    over without telling it, since what it drives belongs to the parent."""
    parent = os.getpid()
    entered, release = threading.Event(), threading.Event()
    told, armed = [], []

    def block(node):
        if armed and os.getpid() == parent:
            entered.set()
            release.wait(30)
        return R

    def runs(node):
        return R

    runs.halt = lambda node: told.append(os.getpid())

    def in_child(outbox):
        tree.reset()
        outbox.put([tree.isRunning(), len(told), tree.tickOnce().name])

    factory.registerSimpleAction("Block", block, [])
    factory.registerSimpleAction("Runs", runs, [])
    tree = factory.createTreeFromText(document("<Parallel><Runs/><Block/></Parallel>"))
    assert tree.tickOnce() is R  # Runs is RUNNING in the tree being copied
    armed.append(True)
    return forked_while_ticked(tree, entered, release, in_child)


def forked_inside_own_tick(factory):
    """A functor forks: the child is still inside that tick, so it may not start another."""
    seen = {}

    def in_child(outbox):
        try:
            outbox.put(tree.tickOnce().name)
        except RuntimeError as error:
            outbox.put(str(error))

    def forking(node):
        seen["child"] = result_from_child("fork", in_child)
        return S

    factory.registerSimpleAction("Fork", forking, [])
    tree = factory.createTreeFromText(document("<Fork/>"))
    return [tree.tickOnce(), seen["child"]]


def report_build(text, address_space, outputs, outbox):
    """Child side: builds `text` with its address space capped at
    `address_space` bytes, and reports "built" or the error it met. The
    action Outputs declares `outputs` output ports."""
    # The sanitizer reserves terabytes of address space for itself.
    if not SANITIZED:
        resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
    factory = BehaviorTreeFactory()
    factory.registerSimpleAction("Echo", lambda node: S, [{"name": "who", "type": "string"}])
    factory.registerSimpleAction("Outputs", lambda node: S,
                                 [{"name": f"out{i}", "type": "any", "direction": "output"} for i in range(outputs)])
    try:
        factory.createTreeFromText(text)
        outbox.put("built")
    except BaseException as error:  # reported: a MemoryError is an outcome too
        outbox.put(f"{type(error).__name__}: {error}")


def built_in_child(text, address_space=2**30, outputs=0):
    """What building `text` gives in a fresh process of at most 1 GiB: a build
    that stalls or eats memory fails there, fast, instead of taking the suite
    (or the machine) with it. The wait and the join after it stay inside the
    test's own timeout, so a stalled child is always killed."""
    return lambda factory: result_from_child("spawn", report_build, text, address_space, outputs, timeout=30)


def doctype(subset):
    return f"<!DOCTYPE root [{subset}]>" + document("<Echo/>")


def uses_of(tree_id, count):
    return "<Sequence>" + f'<SubTree ID="{tree_id}"/>' * count + "</Sequence>"


def copied(leaf, uses, *more_trees, main="T1"):
    """Tree T0 holding `leaf`, used `uses` times by T1, and the other trees
    given; `main` is the main tree."""
    trees = "".join((f'<BehaviorTree ID="T0">{leaf}</BehaviorTree>',
                     f'<BehaviorTree ID="T1">{uses_of("T0", uses)}</BehaviorTree>', *more_trees))
    return f'<root main_tree_to_execute="{main}">{trees}</root>'


def copied_twice(leaf, uses, more_uses, *more_trees):
    """copied(), with T1 used `more_uses` times by T2, the main tree."""
    return copied(leaf, uses, f'<BehaviorTree ID="T2">{uses_of("T1", more_uses)}</BehaviorTree>', *more_trees,
                  main="T2")


LONG_TEXT = "n" * 100_000
LEAF_TREE = '<BehaviorTree ID="Leaf"><AlwaysSuccess/></BehaviorTree>'
MANY_ATTRIBUTES = " ".join(f'a{i}="{i}"' for i in range(10_000))


def beyond(limit):
    return (f"TreeCreationError: the tree has more than {limit} once its SubTrees are expanded, "
            "the most a tree may have (element <BehaviorTree>, line 1)")


HUGE_DIGITS = "7" * 5000


def scopes(levels, attributes, leaf):
    """A chain of `levels` SubTrees, S0 (the main tree) using S1 and so on,
    with `attributes(i)` on the SubTree element of Si; the last tree holds
    `leaf`."""
    trees = "".join(f'<BehaviorTree ID="S{i}"><SubTree ID="S{i + 1}" {attributes(i)}/></BehaviorTree>'
                    for i in range(levels))
    return f'<root main_tree_to_execute="S0">{trees}<BehaviorTree ID="S{levels}">{leaf}</BehaviorTree></root>'


def remapped_long_keys(levels, reads):
    """Ports reading "{a}", which each scope remaps to a long key of the one
    above: every lookup compares the long keys of every scope."""
    key = "k" * 20_000
    return scopes(levels, lambda i: f'a="{{{key}{i}}}"' if i == levels - 1 else f'{key}{i + 1}="{{{key}{i}}}"',
                  "<Sequence>" + '<Echo who="{a}"/>' * reads + "</Sequence>")


def autoremapped_keys(levels, nodes, prefix=""):
    """Nodes of nine ports each reading a key of its own, which every scope
    passes up, having looked in its own entry first; or, with the prefix
    "@", which goes up to the root scope past them all."""
    ports = lambda n: " ".join(f'p{j}="{{{prefix}k{n}_{j}}}"' for j in range(9))
    return scopes(levels, lambda i: '_autoremap="true" local="v"',
                  "<Sequence>" + "".join(f"<Echo {ports(n)}/>" for n in range(nodes)) + "</Sequence>")


KEY_LOOKUPS = ("TreeCreationError: the tree's blackboard keys take more than 2 GiB of key comparisons to look up "
               "through its SubTrees' scopes, the most a tree may take (element <Echo>, line 1)")

# (what is done with a factory holding the action Echo, its outcome); one
# group per fault found.
CASES = {
    # 1: a key of 60,000 '@' recursed once per '@'
    "1-root-key-in-document": (build_and_tick(document('<Echo x="{' + "@" * 60000 + 'k}"/>')), S),
    "1-root-key-through-tree": (root_key_of_many_ats, (1, 1)),
    # 2: integer text beyond Python's digit limit left a pending ValueError
    "2-huge-literal-count": (build_and_tick(document(f'<Repeat num_cycles="{HUGE_DIGITS}"><Echo/></Repeat>')),
                             Raises(TreeCreationError, "num_cycles", "out of range", "<Repeat>", "line 1")),
    "2-huge-literal-int-port": (echo_input(document(f'<Echo n="{HUGE_DIGITS}"/>'), lambda node: node.getInputInt("n")),
                                Raises(TreeCreationError, '"n"', "more digits", "<Echo>", "line 1")),
    "2-huge-literal-read-as-int": (echo_input(document(f'<Echo x="{HUGE_DIGITS}"/>'), lambda node: node.getInputInt("x")),
                                   Raises(RuntimeError, '"x"', "not an integer")),
    "2-huge-literal-read-as-text": (echo_input(document(f'<Echo x="{HUGE_DIGITS}"/>'), lambda node: node.getInputString("x")),
                                    HUGE_DIGITS),
    "2-huge-text-entry-read-as-int": (echo_input(document('<Echo x="{v}"/>'), lambda node: node.getInputInt("x"), v=HUGE_DIGITS),
                                      Raises(RuntimeError, '"x"', "not an integer")),
    # 3: counts beyond 64 bits raised OverflowError when ticked
    "3-literal-repeat-count": (build_and_tick(document('<Repeat num_cycles="9223372036854775808"><Echo/></Repeat>')),
                               Raises(TreeCreationError, "num_cycles", "out of range", "<Repeat>")),
    "3-literal-retry-count": (build_and_tick(document('<RetryUntilSuccessful num_attempts="-9223372036854775809"><Echo/></RetryUntilSuccessful>')),
                              Raises(TreeCreationError, "num_attempts", "out of range", "<RetryUntilSuccessful>")),
    "3-literal-parallel-count": (build_and_tick(document('<Parallel success_count="99999999999999999999"><Echo/></Parallel>')),
                                 Raises(TreeCreationError, "success_count", "out of range", "<Parallel>")),
    "3-entry-retry-count": (build_and_tick(document('<RetryUntilSuccessful num_attempts="{x}"><Echo/></RetryUntilSuccessful>'), x=10**19),
                            Raises(RuntimeError, "num_attempts", '"x"', "out of range")),
    "3-entry-parallel-count": (build_and_tick(document('<Parallel failure_count="{x}"><Echo/></Parallel>'), x=-(10**30)),
                               Raises(RuntimeError, "failure_count", '"x"', "out of range")),
    "3-entry-largest-count": (build_and_tick(document('<Repeat num_cycles="{x}"><AlwaysFailure/></Repeat>'), x=2**63 - 1),
                              NodeStatus.FAILURE),
    # 4: text with no UTF-8 form (character references to no character, lone
    # surrogates in Python strings) raised decoding errors or binding internals
    "4-surrogate-in-name": (build_and_tick(document('\n<Echo name="&#xD800;"/>')),
                            Raises(TreeCreationError, '"name"', "character reference", "<Echo>", "line 2")),
    "4-beyond-unicode-in-port": (build_and_tick(document('<Echo x="a&#x110000;"/>')),
                                 Raises(TreeCreationError, '"x"', "character reference", "<Echo>")),
    "4-in-subtree-port": (build_and_tick('<root main_tree_to_execute="M"><BehaviorTree ID="M"><SubTree ID="S" v="&#xDFFF;"/></BehaviorTree>'
                                         '<BehaviorTree ID="S"><Echo/></BehaviorTree></root>'),
                          Raises(TreeCreationError, '"v"', "character reference", "<SubTree>")),
    "4-in-tree-id": (build_and_tick('<root><BehaviorTree ID="&#xD800;"><Echo/></BehaviorTree></root>'),
                     Raises(TreeCreationError, '"ID"', "character reference", "<BehaviorTree>")),
    "4-surrogate-entry-read-as-int": (echo_input(document('<Echo x="{v}"/>'), lambda node: node.getInputInt("x"), v="\ud800"),
                                      Raises(RuntimeError, '"x"', "not an integer")),
    "4-surrogate-in-ports-list": (lambda factory: factory.registerSimpleAction("P", lambda node: S, [{"name": "\udc00", "type": "int"}]),
                                  Raises(ValueError, "ports list entry 0", '"name"')),
    "4-surrogate-instance-port-name": (surrogate_port_name_of_instance, Raises(TypeError, "getInput", "port name")),
    "4-valid-references-kept": (echo_input(document('<Echo x="&#x1F642;&#xE9;"/>'), lambda node: node.getInputString("x")),
                                "\U0001F642\u00e9"),
    # 5: nesting overflowed a small thread stack
    "5-deep-nesting-small-stack": (on_small_stack(build_and_tick(document(nested("Inverter", 800)))),
                                   Raises(TreeCreationError, f"{DEPTH_LIMIT} levels", "<Inverter>")),
    "5-deep-subtrees-small-stack": (on_small_stack(build_and_tick(subtree_chain(DEPTH_LIMIT + 10))),
                                    Raises(TreeCreationError, f"{DEPTH_LIMIT} levels", "<SubTree>")),
    "5-deepest-tree-small-stack": (on_small_stack(deepest_tree_lifecycle), [NodeStatus.FAILURE] * 2),
    # 6: expansion of SubTrees was unbounded
    "6-exponential-subtrees": (expanded_node_count(18), Raises(TreeCreationError, str(NODE_LIMIT), "<BehaviorTree>")),
    "6-expansion-within-limit": (expanded_node_count(10), doubling_size(10)),
    # 7 and 8: building was quadratic in lines and in attributes
    "7-many-lines": (many_lines, S),
    "8-many-attributes": (many_attributes, S),
    # 9: loops of built-in nodes ignored Ctrl-C
    "9-interrupted-loops": (interrupted_loops, ["repeat interrupted", "retry interrupted", "tick_until_failure interrupted",
                                                "still usable SUCCESS"]),
    # 10: a copy forked during a tick stayed "already being ticked"
    "10-forked-mid-tick": (forked_mid_tick, ["SUCCESS", False, "SUCCESS"]),
    "10-forked-mid-tick-halts-nothing": (forked_mid_tick_halts_nothing, [False, 0, "RUNNING"]),
    "10-forked-inside-own-tick": (forked_inside_own_tick, [S, "tickOnce: this tree is already being ticked"]),
    # 11: the doctype check took quadratic time over '&' without ';'
    "11-doctype-of-bare-ampersands": (built_in_child(doctype("&" * 1_000_000)), "built"),
    "11-doctype-of-unended-references": (built_in_child(doctype("&#1" * 300_000)), "built"),
    # 12: SubTree copies of long names and values, and of many attributes,
    # took gigabytes
    "12-copies-of-a-long-name": (built_in_child(copied_twice(f'<AlwaysSuccess name="{LONG_TEXT}"/>', 400, 240)),
                                 beyond("64 MiB of text")),
    "12-copies-of-a-long-port-value": (built_in_child(copied_twice(f'<Echo who="{LONG_TEXT}"/>', 400, 240)),
                                       beyond("64 MiB of text")),
    "12-copies-of-many-subtree-attributes": (
        built_in_child(copied_twice(f'<SubTree ID="Leaf" {MANY_ATTRIBUTES}/>', 400, 160, LEAF_TREE)),
        beyond("1000000 attributes")),
    "12-copies-within-the-limits": (built_in_child(copied(f'<AlwaysSuccess name="{LONG_TEXT}"/>', 600)), "built"),
    "12-attributes-within-the-limits": (
        built_in_child(copied(f'<SubTree ID="Leaf" {MANY_ATTRIBUTES}/>', 90, LEAF_TREE)), "built"),
    # 13: looking keys up through a chain of 250 scopes compared long keys in
    # every scope for every port (2.4 s per thousand ports), or short ones
    # 250 times over for each of 900,000 ports (4 s; 1.9 s going to the root)
    "13-long-keys-remapped-through-scopes": (built_in_child(remapped_long_keys(250, 20_000)), KEY_LOOKUPS),
    "13-keys-autoremapped-through-scopes": (built_in_child(autoremapped_keys(250, 90_000)), KEY_LOOKUPS),
    "13-root-keys-through-scopes": (built_in_child(autoremapped_keys(250, 90_000, "@")), KEY_LOOKUPS),
    "13-long-keys-within-the-limits": (built_in_child(remapped_long_keys(250, 20)), "built"),
    "13-autoremapped-keys-within-the-limits": (built_in_child(autoremapped_keys(250, 1_000)), "built"),
    "13-root-keys-within-the-limits": (built_in_child(autoremapped_keys(250, 1_000, "@")), "built"),
    # 14: each copy of an action binds every port its registration declares,
    # named in the document or not, so 12 kB took 10 s and 1.5 GB with 50
    # ports; and an action's ports were matched to a node's attributes by
    # walking the list for each (100,000 of each: 20 billion comparisons)
    "14-copies-of-declared-ports": (built_in_child(copied_twice("<Outputs/>", 300, 330), outputs=50),
                                    beyond("1000000 attributes and declared ports")),
    "14-declared-ports-within-the-limits": (built_in_child(copied_twice("<Outputs/>", 100, 190), outputs=50), "built"),
    "14-many-attributes-of-many-ports": (
        built_in_child(document("<Outputs " + " ".join(f'out{i}="{{k{i}}}"' for i in range(0, 200_000, 2)) + "/>"),
                       outputs=100_000), "built"),
}

# A bound for a hang, not a timing: linear building takes a fraction of a
# second, the quadratic one took half a minute.
MARKS = {
    "7-many-lines": [pytest.mark.timeout(20)],
    "8-many-attributes": [pytest.mark.timeout(20)],
    # Other tests leave threads behind, and this one starts one on purpose;
    # the child only ticks the core and exits.
    "10-forked-mid-tick": [pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")],
    "10-forked-inside-own-tick": [pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")],
    "10-forked-mid-tick-halts-nothing": [
        pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")],
}


@pytest.mark.parametrize(
    "case, outcome", [pytest.param(*value, id=key, marks=MARKS.get(key, ())) for key, value in CASES.items()]
)
def test_hostile_input(factory, case, outcome):
    factory.registerSimpleAction("Echo", lambda node: S, [])
    if isinstance(outcome, Raises):
        with pytest.raises(outcome.error) as raised:
            case(factory)
        assert type(raised.value) is outcome.error
        for word in outcome.words:
            assert word in str(raised.value)
    else:
        assert case(factory) == outcome
