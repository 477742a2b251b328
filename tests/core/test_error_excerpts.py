"""Error texts quote a name or value from a document or a caller cut to an
excerpt, so that a 1 MB name makes a message of a few hundred characters,
not of megabytes."""
import pytest

from child_process import result_from_child
from core_support import S, document
from norvane.core import InputPort, TreeCreationError, registerNodeType

LONG = "N" * 1_000_000
BOUND = 500  # fixed words and a few excerpts


def build(xml, **entries):
    def run(factory):
        tree = factory.createTreeFromText(xml)
        for key, value in entries.items():
            tree.SetRootBlackboardData(key, value)
        tree.tickOnce()

    return run


def read(attributes, reader, **entries):
    """Builds Reader with `attributes` and ticks it; Reader runs reader(node)."""
    def run(factory):
        factory.registerSimpleAction("Reader", lambda node: reader(node) or S, ECHO_PORTS)
        build(document(f"<Reader {attributes}/>"), **entries)(factory)

    return run


def register(*args):
    return lambda factory: factory.registerSimpleAction(*args)


class Refuses:
    def __init__(self, name):
        raise ValueError("no")

    def tick(self, node):
        return S


def subtrees(main, sub="<AlwaysSuccess/>", sub_id="S"):
    return (f'<root main_tree_to_execute="M"><BehaviorTree ID="M">{main}</BehaviorTree>'
            f'<BehaviorTree ID="{sub_id}">{sub}</BehaviorTree></root>')


ECHO_PORTS = [{"name": "n", "type": "int"}, {"name": "flag", "type": "boolean"}]

# (what raises, the error)
CASES = {
    "element-name": (build(document(f"<{LONG}/>")), TreeCreationError),
    "attribute-name-of-a-built-in": (build(document(f'<AlwaysSuccess {LONG}="1"/>')), TreeCreationError),
    "attribute-given-twice": (build(document(f'<Echo {LONG}="1" {LONG}="2"/>')), TreeCreationError),
    "condition-attribute": (build(document(f'<Echo _{LONG}="1"/>')), TreeCreationError),
    "empty-key-of-a-long-port": (build(document(f'<Echo {LONG}="{{}}"/>')), TreeCreationError),
    "reference-in-a-long-attribute": (build(document(f'<Echo {LONG}="&#0;"/>')), TreeCreationError),
    "entity-reference": (build(document(f'<Echo p="&{LONG};"/>')), TreeCreationError),
    "parameter-entity-reference": (build(f"<!DOCTYPE root [%{LONG};]>" + document("<Echo/>")), TreeCreationError),
    "entity-declaration": (build(f'<!DOCTYPE root [<!ENTITY e "{LONG}">]>' + document("<Echo/>")), TreeCreationError),
    "format": (build(f'<root BTCPP_format="{LONG}"><BehaviorTree ID="M"><Echo/></BehaviorTree></root>'),
               TreeCreationError),
    "main-tree": (build(f'<root main_tree_to_execute="{LONG}"><BehaviorTree ID="M"><Echo/></BehaviorTree></root>'),
                  TreeCreationError),
    "tree-defined-twice": (build(f'<root><BehaviorTree ID="{LONG}"><Echo/></BehaviorTree>'
                                 f'<BehaviorTree ID="{LONG}"><Echo/></BehaviorTree></root>'), TreeCreationError),
    "tree-of-two-nodes": (build(document("<Echo/><Echo/>", LONG)), TreeCreationError),
    "tree-including-itself": (build(subtrees(f'<SubTree ID="{LONG}"/>', f'<SubTree ID="{LONG}"/>', LONG)),
                              TreeCreationError),
    "subtree-id": (build(document(f'<SubTree ID="{LONG}"/>')), TreeCreationError),
    "autoremap": (build(subtrees(f'<SubTree ID="S" _autoremap="{LONG}"/>')), TreeCreationError),
    "int-literal": (read(f'n="{LONG}"', lambda node: None), TreeCreationError),
    "bool-literal": (read(f'flag="{LONG}"', lambda node: None), TreeCreationError),
    "parallel-count-padded": (build(document(f'<Parallel success_count="5{" " * 1_000_000}"><Echo/></Parallel>')),
                              TreeCreationError),
    "node-class-of-a-long-action": (lambda factory: registerNodeType(factory, LONG, Refuses)
                                    or build(document(f"<{LONG}/>"))(factory), TreeCreationError),
    # Read while ticking.
    "node-name": (read(f'name="{LONG}"', lambda node: node.getInputInt("n")), RuntimeError),
    "port-name-read": (read("", lambda node: node.getInputInt(LONG)), RuntimeError),
    "missing-entry": (read(f'n="{{{LONG}}}"', lambda node: node.getInputInt("n")), RuntimeError),
    "entry-of-another-type": (read(f'n="{{{LONG}}}"', lambda node: node.getInputInt("n"), **{LONG: object()}),
                              RuntimeError),
    "literal-read-as-int": (read(f'x="{LONG}"', lambda node: node.getInputInt("x")), RuntimeError),
    "literal-read-as-bool": (read(f'x="{LONG}"', lambda node: node.getInputBool("x")), RuntimeError),
    "declared-default": (lambda factory: factory.registerSimpleAction("D", lambda node: node.getInputInt("d"),
                                                                      [InputPort("d", LONG)])
                         or build(document("<D/>"))(factory), RuntimeError),
    "count-entry-out-of-range": (build(document(f'<Repeat name="{LONG}" num_cycles="{{{LONG}}}"><Echo/></Repeat>'),
                                       **{LONG: 10**19}), RuntimeError),
    "parallel-count-entry": (build(document(f'<Parallel name="{LONG}" success_count="{{k}}"><Echo/></Parallel>'), k=5),
                             RuntimeError),
    "tick-result": (lambda factory: factory.registerSimpleAction(LONG, lambda node: LONG)
                    or build(document(f'<{LONG} name="{LONG}"/>'))(factory), TypeError),
    # Registration.
    "functor": (register(LONG, 5), TypeError),
    "node-class": (lambda factory: registerNodeType(factory, LONG, 5), TypeError),
    "port-type": (register("P", lambda node: S, [{"name": LONG, "type": LONG}]), ValueError),
    "port-direction": (register("P", lambda node: S, [{"name": LONG, "type": "int", "direction": LONG}]), ValueError),
    "port-default": (register("P", lambda node: S, [{"name": LONG, "type": "int", "default": LONG}]), ValueError),
}


@pytest.mark.parametrize("case, error", CASES.values(), ids=CASES.keys())
def test_error_quotes_an_excerpt(factory, case, error):
    factory.registerSimpleAction("Echo", lambda node: S, ECHO_PORTS)
    with pytest.raises(error) as raised:
        case(factory)
    assert type(raised.value) is error
    assert len(str(raised.value)) < BOUND, str(raised.value)[:BOUND]


def test_an_excerpt_keeps_the_start_and_says_the_size(factory):
    name = "é" * 100 + "tail"
    with pytest.raises(TreeCreationError) as raised:
        factory.createTreeFromText(document(f"<{name}/>"))
    shown = "é" * 32 + "... (204 bytes)"
    assert str(raised.value) == (f'unknown node "{shown}": neither a built-in node nor a registered action '
                                 f"(element <{shown}>, line 1)")


def test_a_nul_in_a_quoted_name_does_not_end_the_message(factory):
    factory.registerSimpleAction("Echo", lambda node: S, [])
    with pytest.raises(RuntimeError) as raised:
        factory.createTreeFromText(document("<Echo/>")).rootNode().getInputInt("a\0b")
    assert str(raised.value) == 'node "Echo", port "a\\0b": not set in the tree and no default given'


def resident_kib(field):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(field + ":"))


def build_with_a_long_name(size, outbox):
    """Child side: the build's peak resident size over what the process held
    before it, for a document naming an unknown node of `size` bytes."""
    from norvane.core import BehaviorTreeFactory

    text = document("<" + "N" * size + "/>")
    before = resident_kib("VmRSS")
    try:
        BehaviorTreeFactory().createTreeFromText(text)
    except TreeCreationError as error:
        length = len(str(error))
    # The peak of this process's own memory: ru_maxrss would count the
    # parent it was forked from before it started Python afresh.
    outbox.put(((resident_kib("VmHWM") - before) * 1024, length))


@pytest.mark.timeout(120)
def test_a_long_name_costs_the_parser_copy_and_no_more():
    size = 50 * 2**20
    growth, length = result_from_child("spawn", build_with_a_long_name, size, timeout=90)
    # The parser's own copy of the text is all a refused name costs; each
    # further copy of it (node name, kind, Python str, message) was another.
    assert length < BOUND and growth < 1.5 * size
