import pytest

from core_support import S, document

PORTS = [
    {"name": "n", "type": "int"},
    {"name": "flag", "type": "boolean"},
    {"name": "text", "type": "string"},
    {"name": "out", "type": "any", "direction": "output"},
]


@pytest.fixture
def probe(factory):
    """Registers Probe, which runs `probe.read(node)` and keeps its result."""

    class Probe:
        read = staticmethod(lambda node: None)
        result = None

        @staticmethod
        def tick(node):
            Probe.result = Probe.read(node)
            return S

    factory.registerSimpleAction("Probe", Probe.tick, PORTS)

    def run(attributes, read, blackboard=()):
        Probe.read = read
        tree = factory.createTreeFromText(document(f"<Probe {attributes}/>"))
        for key, value in dict(blackboard).items():
            tree.SetRootBlackboardData(key, value)
        tree.tickOnce()
        return Probe.result, tree

    return run


READS = {
    "int-literal": ('n="42"', lambda n: n.getInputInt("n"), 42),
    "int-literal-spaces": ('n=" -7 "', lambda n: n.getInputInt("n"), -7),
    "int-default-when-absent": ("", lambda n: n.getInputInt("n", 5), 5),
    "bool-true-any-case": ('flag="TrUe"', lambda n: n.getInputBool("flag"), True),
    "bool-zero": ('flag="0"', lambda n: n.getInputBool("flag"), False),
    "bool-default": ("", lambda n: n.getInputBool("flag", False), False),
    "string-literal": ('text="héllo wörld"', lambda n: n.getInputString("text"), "héllo wörld"),
    "string-of-int-port": ('n="12"', lambda n: n.getInputString("n"), "12"),
    "object-literal-is-string": ('text="x"', lambda n: n.getInputObject("text"), "x"),
    "undeclared-port": ('extra="9"', lambda n: n.getInputInt("extra"), 9),
    "remapped-int": ('n="{k}"', lambda n: n.getInputInt("n"), 3),
    "remapped-string-of-int": ('text="{k}"', lambda n: n.getInputString("text"), "3"),
    "remapped-missing-uses-default": ('n="{nothing}"', lambda n: n.getInputInt("n", 8), 8),
    "none-is-a-default": ("", lambda n: n.getInputInt("n", None), None),
    "blackboard-read": ("", lambda n: n.getBlackboardData("k"), 3),
}


@pytest.mark.parametrize("attributes, read, expected", READS.values(), ids=READS.keys())
def test_reads(probe, attributes, read, expected):
    result, _ = probe(attributes, read, {"k": 3})
    assert result == expected and type(result) is type(expected)


def test_remapped_object_is_the_stored_object(probe):
    thing = object()
    result, _ = probe('text="{thing}"', lambda n: n.getInputObject("text"), {"thing": thing})
    assert result is thing


READ_ERRORS = {
    "absent-without-default": ("", lambda n: n.getInputInt("n"), RuntimeError, '"n"'),
    "not-an-int": ('text="abc"', lambda n: n.getInputInt("text"), RuntimeError, "text"),
    "not-a-bool": ('text="yes"', lambda n: n.getInputBool("text"), RuntimeError, "text"),
    "missing-entry": ('n="{ghost}"', lambda n: n.getInputInt("n"), RuntimeError, "ghost"),
    "blackboard-object-not-int": ('n="{obj}"', lambda n: n.getInputInt("n"), RuntimeError, "obj"),
    "missing-blackboard-data": ("", lambda n: n.getBlackboardData("ghost"), KeyError, "ghost"),
}


@pytest.mark.parametrize("attributes, read, error, named", READ_ERRORS.values(), ids=READ_ERRORS.keys())
def test_read_errors(probe, attributes, read, error, named):
    with pytest.raises(error, match=named):
        probe(attributes, read, {"obj": object()})


def test_set_output_through_remapping_and_by_port_name(probe):
    value = ["shared"]

    def write(node):
        node.setOutput("out", value)
        node.setOutput("undeclared", 1)
        node.setOutput("result", 2)

    _, tree = probe('out="{target}" result="{r}"', write)
    assert tree.GetAllRootBlackboardData() == {"target": value, "undeclared": 1, "r": 2}
    assert tree.GetRootBlackboardData("target") is value


def test_unremapped_declared_output_goes_under_its_name(probe):
    _, tree = probe("", lambda node: node.setOutput("out", "v"))
    assert tree.GetAllRootBlackboardData() == {"out": "v"}


SUBTREE = """<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main"><Sequence>{main}</Sequence></BehaviorTree>
  <BehaviorTree ID="Inner"><Sequence>{inner}</Sequence></BehaviorTree>
</root>"""


@pytest.fixture
def copier(factory):
    def copy(node):
        node.setOutput("dst", node.getInputObject("src"))
        return S

    factory.registerSimpleAction("Copy", copy, [{"name": "src", "type": "any"}, {"name": "dst", "type": "any", "direction": "output"}])
    return factory


def test_subtree_port_remapping(copier):
    xml = SUBTREE.format(main='<SubTree ID="Inner" a="{outer_in}" b="{outer_out}"/>', inner='<Copy src="{a}" dst="{b}"/>')
    tree = copier.createTreeFromText(xml)
    tree.SetRootBlackboardData("outer_in", 5)
    assert tree.tickOnce() is S
    assert tree.GetAllRootBlackboardData() == {"outer_in": 5, "outer_out": 5}


def test_subtree_literal_port(copier):
    xml = SUBTREE.format(main='<SubTree ID="Inner" a="hello" b="{got}"/>', inner='<Copy src="{a}" dst="{b}"/>')
    tree = copier.createTreeFromText(xml)
    tree.tickOnce()
    assert tree.GetAllRootBlackboardData() == {"got": "hello"}


def test_subtree_without_remapping_is_isolated(copier):
    xml = SUBTREE.format(main='<SubTree ID="Inner"/>', inner='<Copy src="x" dst="{private}"/>')
    tree = copier.createTreeFromText(xml)
    tree.tickOnce()
    assert tree.GetAllRootBlackboardData() == {}


def test_subtree_autoremap(copier):
    xml = SUBTREE.format(main='<SubTree ID="Inner" _autoremap="true"/>', inner='<Copy src="{x}" dst="{y}"/>')
    tree = copier.createTreeFromText(xml)
    tree.SetRootBlackboardData("x", 1)
    tree.tickOnce()
    assert tree.GetAllRootBlackboardData() == {"x": 1, "y": 1}


def test_root_blackboard_reference_from_subtree(copier):
    xml = SUBTREE.format(main='<SubTree ID="Inner"/>', inner='<Copy src="{@x}" dst="{@y}"/>')
    tree = copier.createTreeFromText(xml)
    tree.SetRootBlackboardData("x", 2)
    tree.tickOnce()
    assert tree.GetRootBlackboardData("y") == 2
