"""Port reads and blackboard methods give the same answers and errors
whatever the shape of the call: positional or keyword, a str or a str
subclass, the same name object again or an equal one."""
import pytest

from core_support import S, document


class Name(str):
    pass


@pytest.fixture
def node(factory):
    caught = []
    factory.registerSimpleAction("Keep", lambda n: caught.append(n) or S)
    tree = factory.createTreeFromText(document('<Keep text="hi" n="{k}"/>'))
    tree.SetRootBlackboardData("k", 4)
    tree.tickOnce()
    return caught[0]


READS = {
    "positional": (lambda n: n.getInputString("text"), "hi"),
    "keyword-name": (lambda n: n.getInputString(name="text"), "hi"),
    "str-subclass-name": (lambda n: n.getInputString(Name("text")), "hi"),
    "keyword-default": (lambda n: n.getInputInt("absent", default=3), 3),
    "positional-default-unused": (lambda n: n.getInputInt("n", 9), 4),
    "remapped-int-as-string": (lambda n: n.getInputString("n"), "4"),
    "remapped-int-as-bool": (lambda n: n.getInputBool("n"), True),
}


@pytest.mark.parametrize("read, expected", READS.values(), ids=READS.keys())
def test_read_shapes(node, read, expected):
    result = read(node)
    assert result == expected and type(result) is type(expected)


BAD_READS = {
    "no-name": (lambda n: n.getInputString(), TypeError),
    "name-not-str": (lambda n: n.getInputString(5), TypeError),
    "three-arguments": (lambda n: n.getInputString("text", 1, 2), TypeError),
    "unknown-keyword": (lambda n: n.getInputString(port="text"), TypeError),
    "unencodable-name": (lambda n: n.getInputString("te\ud800xt"), TypeError),
    "literal-not-int": (lambda n: n.getInputInt("text"), RuntimeError),
}


@pytest.mark.parametrize("read, error", BAD_READS.values(), ids=BAD_READS.keys())
def test_read_shape_errors(node, read, error):
    with pytest.raises(error):
        read(node)


def test_blackboard_reads_and_writes_by_any_name_object(factory):
    factory.registerSimpleAction("Ok", lambda n: S)
    tree = factory.createTreeFromText(document("<Ok/>"))
    scope = tree.rootBlackboard()
    key = "".join(["go", "al"])
    tree.SetRootBlackboardData(key, 1)
    assert tree.GetRootBlackboardData("goal") == 1
    with pytest.raises(KeyError, match="other"):
        tree.GetRootBlackboardData("other")
    scope.set(Name("other"), 2)
    assert tree.GetRootBlackboardData(key="other") == 2
    tree.SetRootBlackboardData("@goal", 3)
    assert (scope.get("goal"), tree.GetRootBlackboardData(key), scope.get(Name("@goal"))) == (3, 3, 3)
    tree.SetRootBlackboardData(value=None, key="goal")
    assert tree.GetRootBlackboardData("goal") is None
    for key in (1, "te\ud800xt"):
        with pytest.raises(TypeError):
            tree.GetRootBlackboardData(key)
