"""A str with no UTF-8 text (it holds a lone surrogate) handed to any of the
core's str parameters: an error that says the text is not valid Unicode and
where, of the kind that parameter's other errors have. And a message that
shows such a str (a tick's result, a constructor's error) shows it escaped."""
import pytest

from core_support import S, document
from norvane.core import BTreeData, InputPort, TreeCreationError, registerNodeType

BAD = "ok\ud800"  # the surrogate at index 2


class Echo:
    """A method tick that keeps its node handle."""

    def tick(self, node):
        Echo.node = node
        return S


@pytest.fixture
def built(factory):
    registerNodeType(factory, "Echo", Echo)
    tree = factory.createTreeFromText(document("<Echo/>"))
    tree.tickOnce()
    return factory, tree, Echo.node


# call(factory, tree, node), the error, the words its message holds
CALLS = {
    "xml-text": (lambda f, t, n: f.createTreeFromText('<root>\n  <BehaviorTree ID="T"><Echo name="\udc80"/>'),
                 TreeCreationError, ["the XML text is not valid Unicode", "U+DC80", "line 2, column 36"]),
    "registerSimpleAction": (lambda f, t, n: f.registerSimpleAction(BAD, lambda node: S, []),
                             ValueError, ["the action id", "U+D800", "index 2"]),
    "registerNodeType": (lambda f, t, n: registerNodeType(f, BAD, Echo), ValueError, ["the action id", "index 2"]),
    "ports-list": (lambda f, t, n: f.registerSimpleAction("P", lambda node: S, [{"name": "n", "type": BAD}]),
                   ValueError, ['ports list entry 0: "type" is not valid Unicode', "index 2"]),
    "InputPort-registered": (lambda f, t, n: f.registerSimpleAction("P", lambda node: S, [InputPort(BAD)]),
                             ValueError, ['ports list entry 0: "name"', "index 2"]),
    "getInputInt": (lambda f, t, n: n.getInputInt(BAD), TypeError, ["getInputInt: the port name", "index 2"]),
    "getInputString-default": (lambda f, t, n: n.getInputString(BAD, "d"), TypeError, ["getInputString: the port name"]),
    "setOutput": (lambda f, t, n: n.setOutput(BAD, 1), TypeError, ["setOutput: the port name", "index 2"]),
    "getBlackboardData": (lambda f, t, n: n.getBlackboardData(BAD), TypeError, ["getBlackboardData: the key"]),
    "GetRootBlackboardData": (lambda f, t, n: t.GetRootBlackboardData(BAD), TypeError, ["GetRootBlackboardData: the key"]),
    "SetRootBlackboardData": (lambda f, t, n: t.SetRootBlackboardData(BAD, 1), TypeError, ["SetRootBlackboardData: the key"]),
    "BTreeData.get": (lambda f, t, n: BTreeData().get(BAD), TypeError, ["BTreeData.get: the key", "index 2"]),
    "BTreeData.set": (lambda f, t, n: t.rootBlackboard().set(BAD, 1), TypeError, ["BTreeData.set: the key"]),
    "BTreeData.contains": (lambda f, t, n: BAD in t.rootBlackboard(), TypeError, ["BTreeData.__contains__: the key"]),
}


@pytest.mark.parametrize("call, error, words", CALLS.values(), ids=CALLS.keys())
def test_a_str_with_no_utf8_text_is_refused_clearly(built, call, error, words):
    with pytest.raises(error) as raised:
        call(*built)
    assert type(raised.value) is error
    message = str(raised.value)
    assert "incompatible function arguments" not in message
    for word in [*words, "is not valid Unicode"]:
        assert word in message


def test_a_refused_str_leaves_the_tree_as_it_was(built):
    factory, tree, node = built
    with pytest.raises(TypeError):
        tree.SetRootBlackboardData(BAD, 1)
    assert tree.GetAllRootBlackboardData() == {}
    assert tree.tickOnce() is S


class Shown:
    def __repr__(self):
        return "shown\ud800"


class Refusing:
    def __init__(self):
        raise ValueError("no\udc00 way")

    def tick(self, node):
        return S


def test_a_tick_result_shown_with_a_lone_surrogate(factory):
    factory.registerSimpleAction("Odd", lambda node: Shown(), [])
    tree = factory.createTreeFromText(document("<Odd/>"))
    with pytest.raises(TypeError, match=r'"Odd" .* returned shown\\ud800 of type Shown'):
        tree.tickOnce()


def test_a_constructor_error_shown_with_a_lone_surrogate(factory):
    registerNodeType(factory, "Refusing", Refusing)
    with pytest.raises(TreeCreationError, match=r"ValueError: no\\udc00 way"):
        factory.createTreeFromText(document("<Refusing/>"))
