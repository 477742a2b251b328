"""Mutation fuzzer for the tree builder of norvane.core.

Mutates the valid documents in seeds/ (and documents it has already seen
build), builds each one, and if it builds, fills its blackboard keys with
awkward values and ticks it, with a status observer that checks every
change is reported, and draws it as text and DOT. A case fails when it raises anything but a
TreeCreationError or a plain RuntimeError, TypeError, ValueError or KeyError,
when a message leaks a binding internal, or when it spins: the process is
then killed by SIGPROF, and --case-file holds the document that did it. A
crash leaves that file behind too.

    python tests/fuzz/fuzz_tree_builder.py --cases 2000
    python tests/fuzz/fuzz_tree_builder.py --seconds 600 --seed 7
"""
import argparse
import collections
import pathlib
import random
import re
import signal
import sys
import time
import traceback

from norvane.core import BehaviorTreeFactory, NodeStatus, TreeCreationError, registerNodeType

S, F, R = NodeStatus.SUCCESS, NodeStatus.FAILURE, NodeStatus.RUNNING
SEEDS = pathlib.Path(__file__).with_name("seeds")

# Exact types: a subclass (UnicodeDecodeError, RecursionError) is a fault.
DOCUMENTED = (TreeCreationError, RuntimeError, TypeError, ValueError, KeyError)
# Texts that only the binding layer writes: a user who meets one learns
# nothing about the document.
LEAKS = ("nanobind", "incompatible function arguments", "returned a result with an exception set",
         "error return without exception set")

TICKS_PER_CASE = 3
# Mutations that would grow a document past this are dropped: size alone is
# not what the fuzzer looks for, and huge documents only slow it down.
MAX_DOCUMENT = 1_000_000
# A case gets this long before an alarm interrupts it; a loop that ignores
# the alarm is ended by SIGPROF (whose default action kills the process)
# after STALL_SECONDS of processor time.
ALARM_SECONDS = 1.0
STALL_SECONDS = 20.0

BUILTINS = [
    "Sequence", "SequenceWithMemory", "ReactiveSequence", "Fallback", "ReactiveFallback", "Parallel",
    "IfThenElse", "WhileDoElse", "Inverter", "ForceSuccess", "ForceFailure", "Repeat",
    "RetryUntilSuccessful", "KeepRunningUntilFailure", "AlwaysSuccess", "AlwaysFailure",
    "ParallelAll", "Switch2", "Switch3", "Switch6", "RunOnce", "Timeout", "Delay", "Sleep", "SetBlackboard",
    "UnsetBlackboard", "LoopInt", "LoopDouble", "LoopString", "LoopBool", "WasEntryUpdated",
    "SkipUnlessUpdated", "WaitValueUpdate",
]
DECORATORS = [
    "Inverter", "ForceSuccess", "ForceFailure", "KeepRunningUntilFailure",
    'Repeat num_cycles="2"', 'RetryUntilSuccessful num_attempts="2"', "Sequence", "Fallback",
    'Timeout msec="1"', 'Delay delay_msec="0"', "RunOnce", 'SkipUnlessUpdated entry="x"',
    'WaitValueUpdate entry="{x}"', 'LoopInt queue="1;2"', 'LoopString queue="{value}"',
]
ELEMENT_NAMES = BUILTINS + [
    "SubTree", "Act", "Check", "Counter", "Action", "Condition", "BehaviorTree", "root", "TreeNodesModel",
    "Script", "ScriptCondition", "Precondition", "Timeout", "include", "Unknown", "Détecter", "a:b",
]
ATTRIBUTE_NAMES = [
    "name", "ID", "n", "flag", "text", "out", "limit", "num_cycles", "num_attempts", "success_count",
    "failure_count", "_autoremap", "_skipIf", "main_tree_to_execute", "BTCPP_format", "value", "x", "literal",
    "msec", "delay_msec", "then_skip", "variable", "case_1", "case_2", "max_failures", "output_key", "key",
    "entry", "queue", "if_empty",
    "code", "if", "else", "_failureIf", "_successIf", "_while", "_onSuccess", "_onFailure", "_post", "_onHalted",
    "_bogus",
]
VALUES = [
    "", " ", "0", "-0", "+5", "-1", "-2", "1", "2", "3", " 4 ", "true", "FALSE", "yes",
    "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
    "18446744073709551616", "7" * 5000, "-" + "9" * 4400,
    "{}", "{ }", "{=}", "{@}", "{@@count}", "{" + "@" * 3000 + "k}", "{count}", "{limit}", "{cycles}", "{n}",
    "{@root_count}", "{value}", "{{x}}", "{x", "x}",
    "&#xD800;", "&#xDFFF;", "&#x110000;", "&#xFFFFFFFF;", "&#0;", "&#x1F642;", "&#65;", "&#xFFFE;", "&amp;", "&lt;",
    "&target;", "&apos;&quot;", "a & b", "&#65",
    "MainTree", "Inner", "Auto", "Leaf", "4", "x" * 3000, "é" * 200,
    "SUCCESS", "SKIPPED", "RUNNING", "MAYBE", "1;2;3", "a;;b", ";", "2.5", "1e400", "nan",
    # scripts
    "x := 1", "n += 1; n &lt; 3", "@count := count + 1", "flag ? n : text", "'s' .. n .. 2.5", "1 / 0", "n / 0.0",
    "9223372036854775807 + 1", "-9223372036854775807 - 2", "(" * 40 + "1" + ")" * 40, "(" * 200 + "1" + ")" * 200,
    "-" * 300 + "1", "!" * 100 + "x", "x = 1", "RED", "RED := 2", "@RED", "0x", "0xFFFFFFFFFFFFFFFFF", "1e999", "1e-999",
    "'unclosed", "flag &amp;&amp; !flag || ~n", "n &gt; 1 ? 'a' : 2.5", "text .. text .. text", ";;;", "@", "@@x",
    "a := b := c := 1", "count *= count; count *= count", "'10' &gt; 9", "'a' &lt; 1", "x := 'é🙂'; x .. x",
    "1" + "+1" * 40000, "x := " + "'" + "y" * 4000 + "'", "&#0;", "a ; ; b",
]
SNIPPETS = [
    "<", ">", "/>", "</", "</Sequence>", '"', "'", "=", "{", "}", "@", "&", "&#", ";", "<!--", "-->",
    "<![CDATA[<x/>]]>", "<?pi x?>", "<!DOCTYPE root>", "\n", " ", "\t", "\x00", "\ufeff", "é", "🙂",
    "<AlwaysSuccess/>", "<SubTree ID=\"MainTree\"/>", "<Act/>", "<Sequence>", "</BehaviorTree>", "\ud800",
    "\r", "\r\n", "&target;", "%p;", "<!ENTITY e 'x'>", "<!ATTLIST Act n CDATA '1'>", "<!-->", "<!ELEMENT a ANY>",
    "<!DOCTYPE root [<!-->&#0;-->]>", "<!DOCTYPE root [" + "&" * 5000 + "]>", "<![IGNORE[ \" ]]>",
    "<!DOCTYPE root <!ATTLIST Act n CDATA '1'>>",
    "<!NOTATION n PUBLIC \"-//it's//%p;\" 'a&x;&#0;'>", "<!DOCTYPE root SYSTEM \"&#0;\" [<!NOTATION n SYSTEM \"&x;\">]>",
    '<Script code="n := n + 1"/>', '<ScriptCondition code="n"/>', ' _skipIf="n"', ' _while="flag"', ' _onHalted="h := 1"',
    "&amp;&amp;", "||", ":=", "+=", "..", "?", "0x1F", "1e3", "'",
]
ENTRY_VALUES = [0, 1, -1, 2, 10**19, -(10**30), 2**63 - 1, -(2**63), "12", "-3", "7" * 5000, "true", "nope", None,
                3.5, True, b"bytes", ("t",), "é🙂", "\udc80", "1\ud800", "1;x;2.5", float("nan"), {"k": 1}]
# Queues the Loop nodes shrink: a new one for every entry set.
ENTRY_QUEUES = [lambda: [1, "2", 3.5, None], lambda: collections.deque(["a", 7, "\udc80"]), list]

ELEMENT = re.compile(r"<(/?)([^\s<>/!?=\"']+)")
# Patterns that cannot backtrack far: documents grow large under mutation.
ATTRIBUTE = re.compile(r'\s([^\s<>/="]{1,64})="([^"<]*)"')
SELF_CLOSED = re.compile(r"<[^<>!?/][^<>]*/>")
KEY = re.compile(r"\{([^{}]*)\}")


class CaseAlarm(Exception):
    """Raised by the per-case alarm; a case that can be interrupted is no fault."""


class Undocumented(Exception):
    """A case ended in an error callers are not promised."""


# ---------------------------------------------------------------- actions

def act(node):
    n = node.getInputInt("n", 0)
    node.getInputBool("flag", False)
    text = node.getInputString("text", "")
    node.setOutput("out", f"{text}{n}")
    act.calls += 1
    return (S, F, R)[act.calls % 3]


act.calls = 0


def act_halt(node):
    """Told when a RUNNING Act is halted; now and then it refuses."""
    act_halt.calls += 1
    if act_halt.calls % 7 == 0:
        raise ValueError("halt refused")


act_halt.calls = 0
act.halt = act_halt


def check(node):
    check.calls += 1
    return S if check.calls % 2 else F


check.calls = 0


class Counter:
    """A method tick with state of its own, one instance per element."""

    ports = [{"name": "limit", "type": "int"}]

    def __init__(self):
        self.count = 0

    def tick(self, node):
        self.count += 1
        return S if self.count >= node.getInputInt("limit", 2) else R


def make_factory():
    factory = BehaviorTreeFactory()
    factory.registerSimpleAction("Act", act, [
        {"name": "n", "type": "int"},
        {"name": "flag", "type": "boolean"},
        {"name": "text", "type": "string"},
        {"name": "out", "type": "any", "direction": "output"},
    ])
    factory.registerSimpleAction("Check", check, [])
    registerNodeType(factory, "Counter", Counter)
    factory.registerScriptingEnum("RED", 1)
    factory.registerScriptingEnum("count_max", 2**63 - 1)
    return factory


# -------------------------------------------------------------- mutations

def pick_match(rng, pattern, text):
    matches = list(pattern.finditer(text))
    return rng.choice(matches) if matches else None


def replace_value(rng, doc, _):
    m = pick_match(rng, ATTRIBUTE, doc)
    if not m:
        return doc
    value = rng.choice(VALUES) if rng.random() < 0.8 else str(rng.randint(-5, 5) * 10 ** rng.randint(0, 25))
    return doc[:m.start(2)] + value + doc[m.end(2):]


def rename_element(rng, doc, _):
    m = pick_match(rng, ELEMENT, doc)
    return doc[:m.start(2)] + rng.choice(ELEMENT_NAMES) + doc[m.end(2):] if m else doc


def add_attribute(rng, doc, _):
    m = pick_match(rng, ELEMENT, doc)
    if not m or m.group(1):
        return doc
    attribute = f' {rng.choice(ATTRIBUTE_NAMES)}="{rng.choice(VALUES)}"'
    return doc[:m.end()] + attribute + doc[m.end():]


def duplicate_leaf(rng, doc, _):
    m = pick_match(rng, SELF_CLOSED, doc)
    return doc[:m.end()] + m.group() * rng.choice([1, 2, 50, 2000]) + doc[m.end():] if m else doc


def wrap_leaf(rng, doc, _):
    m = pick_match(rng, SELF_CLOSED, doc)
    if not m:
        return doc
    decorator = rng.choice(DECORATORS)
    closing = decorator.split()[0]
    levels = rng.choice([1, 2, 3, 100, 255, 256, 400])
    return doc[:m.start()] + f"<{decorator}>" * levels + m.group() + f"</{closing}>" * levels + doc[m.end():]


def splice(rng, doc, pool):
    other = rng.choice(pool)
    start = rng.randrange(len(other) + 1)
    piece = other[start:start + rng.randint(1, 200)]
    at = rng.randrange(len(doc) + 1)
    return doc[:at] + piece + doc[at:]


def insert_snippet(rng, doc, _):
    at = rng.randrange(len(doc) + 1)
    return doc[:at] + rng.choice(SNIPPETS) + doc[at:]


def delete_span(rng, doc, _):
    if not doc:
        return doc
    start = rng.randrange(len(doc))
    return doc[:start] + doc[start + rng.randint(1, 40):]


def duplicate_span(rng, doc, _):
    if not doc:
        return doc
    start = rng.randrange(len(doc))
    span = doc[start:start + rng.randint(1, 80)]
    return doc[:start] + span * rng.randint(2, 4) + doc[start:]


MUTATIONS = [replace_value, replace_value, rename_element, add_attribute, duplicate_leaf, wrap_leaf, splice,
             insert_snippet, delete_span, duplicate_span]


def mutate(rng, pool):
    doc = rng.choice(pool)
    for _ in range(rng.randint(1, 4)):
        mutated = rng.choice(MUTATIONS)(rng, doc, pool)
        if len(mutated) <= MAX_DOCUMENT:
            doc = mutated
    return doc


# ------------------------------------------------------------------ cases

# The DOT a tree draws itself as, line by line: whatever the names, only
# quoted labels, colours and edges.
DOT_HEAD = ["digraph tree {", "  ordering=out;", '  node [shape=box, style="rounded,filled", fontname="Helvetica"];']
DOT_LINE = re.compile(r'  n\d+ \[label="(?:[^"\\\n]|\\.)*", fillcolor="#[0-9a-f]{6}"\];|  n\d+ -> n\d+;')


class StatusChain:
    """A status observer that checks each change of a node starts where its
    last one ended (IDLE before the first), and changes something."""

    def __init__(self):
        self.last = {}
        self.breaks = []

    def __call__(self, timestamp, node, previous, status):
        if previous != self.last.get(node.uid(), NodeStatus.IDLE) or previous == status:
            self.breaks.append((node.uid(), self.last.get(node.uid()), previous, status))
        self.last[node.uid()] = status


def check_views(tree, chain, interrupted):
    """The tree's node list, its pictures and, for a case the alarm did not
    cut (it may land between a change and its report), the observer's record
    of every change."""
    nodes = tree.nodes()
    if [node.uid() for node in nodes] != list(range(tree.nodeCount())):
        raise Undocumented("nodes() is not the tree's nodes in uid order")
    text = tree.toText()
    if len(text.splitlines()) != len(nodes) or "\x1b" in text:
        raise Undocumented(f"toText() is not one plain line per node: {text[:300]!r}")
    dot = tree.toDot().splitlines()
    if dot[:3] != DOT_HEAD or dot[-1] != "}" or not all(DOT_LINE.fullmatch(line) for line in dot[3:-1]):
        raise Undocumented(f"toDot() wrote more than labels and edges: {tree.toDot()[:300]!r}")
    if interrupted:
        return
    if chain.breaks:
        raise Undocumented(f"a status change left unreported: {chain.breaks[:3]}")
    unreported = [node.uid() for node in nodes if node.status() != chain.last.get(node.uid(), NodeStatus.IDLE)]
    if unreported:
        raise Undocumented(f"nodes whose last change was not reported: {unreported[:10]}")


def check_documented(error):
    if type(error) not in DOCUMENTED:
        raise Undocumented(f"{type(error).__name__}: {str(error)[:300]}") from error
    if any(leak in str(error) for leak in LEAKS):
        raise Undocumented(f"{type(error).__name__} leaks an internal: {str(error)[:300]}") from error


def run_case(factory, rng, doc):
    """Builds and ticks one document; returns what happened, raises Undocumented."""
    try:
        tree = factory.createTreeFromText(doc)
    except CaseAlarm:
        return "interrupted"
    except Exception as error:
        check_documented(error)
        return "refused"
    outcome = "ticked"
    chain = StatusChain()
    tree.addStatusObserver(chain)
    try:
        for key in sorted(set(KEY.findall(doc)))[:20]:
            if rng.random() < 0.6:
                value = rng.choice(ENTRY_QUEUES)() if rng.random() < 0.2 else rng.choice(ENTRY_VALUES)
                tree.SetRootBlackboardData(key.strip(), value)
        for _ in range(TICKS_PER_CASE):
            tree.tickOnce()
    except CaseAlarm:
        outcome = "interrupted"
    except Exception as error:
        check_documented(error)
        outcome = "tick error"
    try:
        tree.reset()
    except ValueError as error:  # what a halt raised, after every node was halted
        check_documented(error)
    assert not tree.isRunning()
    tree.GetAllRootBlackboardData()
    tree.rootNode().name()
    tree.nodeCount()
    check_views(tree, chain, outcome == "interrupted")
    return outcome


# Whether a case is running: an alarm that fires just as a case ends must
# not escape into the fuzzer's own loop.
case_running = False


def on_alarm(signum, frame):
    if case_running:
        raise CaseAlarm()


def fuzz(cases, seconds, seed, case_file):
    global case_running
    rng = random.Random(seed)
    pool = [path.read_text(encoding="utf-8") for path in sorted(SEEDS.glob("*.xml"))]
    seed_count = len(pool)
    factory = make_factory()
    signal.signal(signal.SIGALRM, on_alarm)
    signal.signal(signal.SIGPROF, signal.SIG_DFL)
    tally = {}
    deadline = time.monotonic() + seconds if seconds else None
    done = 0
    while (cases is None or done < cases) and (deadline is None or time.monotonic() < deadline):
        doc = mutate(rng, pool)
        if case_file:
            case_file.write_text(doc, encoding="utf-8", errors="surrogatepass")
        case_running = True
        signal.setitimer(signal.ITIMER_PROF, STALL_SECONDS)
        signal.setitimer(signal.ITIMER_REAL, ALARM_SECONDS)
        try:
            outcome = run_case(factory, rng, doc)
        except CaseAlarm:
            outcome = "interrupted"
        except Undocumented as fault:
            case_running = False
            print(f"case {done} (seed {seed}) failed: {fault}", file=sys.stderr)
            traceback.print_exception(fault.__cause__, file=sys.stderr)
            print("document:", repr(doc[:2000]), file=sys.stderr)
            return 1
        finally:
            case_running = False
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.setitimer(signal.ITIMER_PROF, 0)
        tally[outcome] = tally.get(outcome, 0) + 1
        # Documents that build are worth mutating further; a bounded pool
        # keeps old seeds in play.
        if outcome != "refused" and len(doc) < 20000:
            if len(pool) < seed_count + 200:
                pool.append(doc)
            else:
                pool[rng.randrange(seed_count, len(pool))] = doc
        done += 1
    print(f"{done} cases (seed {seed}): " + ", ".join(f"{k} {v}" for k, v in sorted(tally.items())))
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cases", type=int, help="stop after this many cases")
    parser.add_argument("--seconds", type=float, help="stop after this long")
    parser.add_argument("--seed", type=int, default=None, help="random seed (default: from the clock)")
    parser.add_argument("--case-file", type=pathlib.Path, help="holds the document under test while it runs")
    args = parser.parse_args(argv)
    if args.cases is None and args.seconds is None:
        parser.error("give --cases or --seconds")
    seed = args.seed if args.seed is not None else int(time.time())
    return fuzz(args.cases, args.seconds, seed, args.case_file)


if __name__ == "__main__":
    sys.exit(main())
