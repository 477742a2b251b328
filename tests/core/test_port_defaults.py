"""A ports list entry's "default" (InputPort's) is what a read that gives no
default of its own gets for a port the tree leaves unset; a default given
to the read comes first."""
import pytest

from core_support import S, document
from norvane.core import InputPort
from norvane.engine.ostrin import SequentialEngine
from norvane.nodes.halvet import SimpleActionNode

def run(factory, ports, attributes, read, entries=()):
    """Registers Probe with `ports`, ticks a tree of one Probe twice (the
    second read takes the fast path) and returns both reads."""
    seen = []

    def tick(node):
        try:
            seen.append(read(node))
        except RuntimeError as error:
            seen.append(error)
        return S

    factory.registerSimpleAction("Probe", tick, ports)
    tree = factory.createTreeFromText(document(f"<Probe {attributes}/>"))
    for key, value in dict(entries).items():
        tree.SetRootBlackboardData(key, value)
    tree.tickOnce()
    tree.tickOnce()
    return seen


# (ports, attributes, read, expected); a str expected ending in "!" is the
# tail of the RuntimeError the read raises.
READS = {
    "int": ([InputPort("n", 3)], "", lambda n: n.getInputInt("n"), 3),
    "bool": ([InputPort("n", True)], "", lambda n: n.getInputBool("n"), True),
    "string": ([InputPort("n", "hi")], "", lambda n: n.getInputString("n"), "hi"),
    "object": ([InputPort("n", ("a", 1))], "", lambda n: n.getInputObject("n"), ("a", 1)),
    "read-default-first": ([InputPort("n", 3)], "", lambda n: n.getInputInt("n", 7), 7),
    "read-default-none-first": ([InputPort("n", 3)], "", lambda n: n.getInputInt("n", None), None),
    "set-in-the-tree": ([InputPort("n", 3)], 'n="9"', lambda n: n.getInputInt("n"), 9),
    "entry-set": ([InputPort("n", 3)], 'n="{k}"', lambda n: n.getInputInt("n"), 4),
    "entry-missing": ([InputPort("n", 3)], 'n="{ghost}"', lambda n: n.getInputInt("n"), 3),
    # Converted as a blackboard entry holding it is.
    "int-text-as-int": ([InputPort("n", "12")], "", lambda n: n.getInputInt("n"), 12),
    "bool-text-as-bool": ([InputPort("n", "false")], "", lambda n: n.getInputBool("n"), False),
    "int-as-bool": ([InputPort("n", 0)], "", lambda n: n.getInputBool("n"), False),
    "int-as-string": ([InputPort("n", 3)], "", lambda n: n.getInputString("n"), "3"),
    "typed-int-text": ([{"name": "n", "type": "int", "default": "5"}], "", lambda n: n.getInputInt("n"), 5),
    # A default that is no value of the read's type is reported as a literal is.
    "text-not-an-int": ([InputPort("n", "abc")], "", lambda n: n.getInputInt("n"),
                        'node "Probe", port "n": declared default "abc" is not an integer!'),
    "text-not-a-bool": ([InputPort("n", "yes")], "", lambda n: n.getInputBool("n"),
                        'node "Probe", port "n": declared default "yes" is not a boolean (true, false, 1 or 0)!'),
    "list-not-an-int": ([InputPort("n", [1])], "", lambda n: n.getInputInt("n"),
                        'node "Probe", port "n": declared default of type list is not an integer!'),
    # Without a default: as before.
    "none-declares-none": ([{"name": "n", "type": "int", "default": None}], "", lambda n: n.getInputInt("n"),
                           'node "Probe", port "n": not set in the tree and no default given!'),
    "no-default-key": ([InputPort("n")], "", lambda n: n.getInputInt("n"),
                       'node "Probe", port "n": not set in the tree and no default given!'),
}


@pytest.mark.parametrize("ports, attributes, read, expected", READS.values(), ids=READS.keys())
def test_reads(factory, ports, attributes, read, expected):
    seen = run(factory, ports, attributes, read, {"k": 4})
    if isinstance(expected, str) and expected.endswith("!"):
        assert [type(r) for r in seen] == [RuntimeError] * 2
        assert [str(r) for r in seen] == [expected[:-1]] * 2
    else:
        assert seen == [expected] * 2 and all(type(r) is type(expected) for r in seen)


# A declared int or boolean port's default must read as one: refused when
# registered, as a literal of the document is when the tree is built.
REFUSED = {
    "int": ({"name": "n", "type": "int", "default": "x"}, 'ports list entry 0 ("n"): declared default "x" is not an integer'),
    "boolean": ({"name": "b", "type": "boolean", "default": 2.5},
                'ports list entry 0 ("b"): declared default of type float is not a boolean (true, false, 1 or 0)'),
}


@pytest.mark.parametrize("entry, message", REFUSED.values(), ids=REFUSED.keys())
def test_default_of_a_typed_port_is_checked_when_registered(factory, entry, message):
    with pytest.raises(ValueError) as raised:
        factory.registerSimpleAction("Probe", lambda node: S, [entry])
    assert str(raised.value) == message


class Reader(SimpleActionNode):
    """A node class whose method ticks read their ports with getInput."""

    ports = [InputPort("n", 3), {"name": "flag", "type": "boolean", "default": "true"}, InputPort("plain")]
    read = None

    def tick(self, node):
        Reader.read = (self.getInput(node, "n"), self.getInput(node, "n", None), self.getInput(node, "n", 8),
                       self.getInput(node, "flag"), self.getInput(node, "plain"))
        return S


class OwnNodeReader(Reader):
    def tick(self):
        Reader.read = (self.getInput("n"), self.getInput("n", None), self.getInput("n", 8),
                       self.getInput("flag"), self.getInput("plain"))
        return S


@pytest.mark.parametrize("node_class", [Reader, OwnNodeReader])
def test_method_tick_get_input(node_class):
    engine = SequentialEngine()
    engine.register_action_class(node_class, "Reader")
    engine.create_tree_from_text(document("<Reader/>"))
    engine.tick_once()
    # None stands for no default given; a declared boolean port reads as one.
    assert Reader.read == (3, 3, 8, True, None)


def test_a_later_registration_does_not_change_a_built_tree(factory):
    seen = []
    factory.registerSimpleAction("Probe", lambda node: seen.append(node.getInputInt("n")) or S, [InputPort("n", 1)])
    tree = factory.createTreeFromText(document("<Probe/>"))
    factory.registerSimpleAction("Probe", lambda node: seen.append(node.getInputInt("n")) or S, [InputPort("n", 2)])
    tree.tickOnce()
    factory.createTreeFromText(document("<Probe/>")).tickOnce()
    assert seen == [1, 2]


# Lists longer than a handful are matched by name through an index: the
# ports a node names and those it leaves out read as with a short list,
# under <Action ID=...> as under the action's own element.
@pytest.mark.parametrize("length", [3, 40])
@pytest.mark.parametrize("element", ["<Wide {}/>", '<Action ID="Wide" {}/>'])
def test_long_ports_list_reads_as_a_short_one(factory, length, element):
    seen = {}

    def tick(node):
        seen.update((f"p{i}", node.getInputInt(f"p{i}")) for i in range(length))
        return S

    factory.registerSimpleAction("Wide", tick, [{"name": f"p{i}", "type": "int", "default": -i} for i in range(length)])
    named = " ".join(f'p{i}="{i}"' for i in range(0, length, 2))
    assert factory.createTreeFromText(document(element.format(named))).tickOnce() is S
    assert seen == {f"p{i}": i if i % 2 == 0 else -i for i in range(length)}
