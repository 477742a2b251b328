"""The names an action may be registered under. A registration takes a
built-in node's name over; an element of the document's structure is no node
name, and registering under one is refused at once."""
import pytest

from core_support import R, S, document
from norvane.core import TreeCreationError, registerNodeType

BUILTINS = ["Sequence", "SequenceWithMemory", "ReactiveSequence", "Fallback", "ReactiveFallback", "Parallel",
            "IfThenElse", "WhileDoElse", "Inverter", "ForceSuccess", "ForceFailure", "Repeat",
            "RetryUntilSuccessful", "KeepRunningUntilFailure", "AlwaysSuccess", "AlwaysFailure"]
STRUCTURAL = ["root", "BehaviorTree", "SubTree", "TreeNodesModel", "Action", "Condition"]


class Calls(list):
    """The names of the nodes an action ran for; the action answers RUNNING,
    which no built-in leaf does."""

    def functor(self, node):
        self.append(node.name())
        return R

    def node_class(self):
        calls = self

        class Recorded:
            def tick(self, node):
                return calls.functor(node)

        return Recorded


WAYS = {
    "registerSimpleAction": lambda factory, name, calls: factory.registerSimpleAction(name, calls.functor, []),
    "registerNodeType": lambda factory, name, calls: registerNodeType(factory, name, calls.node_class()),
}


@pytest.mark.parametrize("register", WAYS.values(), ids=WAYS.keys())
@pytest.mark.parametrize("name", BUILTINS)
def test_a_registration_takes_a_builtin_name_over(factory, register, name):
    calls = Calls()
    register(factory, name, calls)
    tree = factory.createTreeFromText(document(f'<{name} name="mine"/>'))
    assert tree.tickOnce() is R
    assert calls == ["mine"]


def test_the_explicit_form_reaches_a_registration_under_a_builtin_name(factory):
    calls = Calls()
    factory.registerSimpleAction("Inverter", calls.functor, [])
    assert factory.createTreeFromText(document('<Action ID="Inverter" name="mine"/>')).tickOnce() is R
    assert calls == ["mine"]


def test_a_registration_under_a_builtin_name_is_a_leaf(factory):
    factory.registerSimpleAction("Inverter", Calls().functor, [])
    factory.registerSimpleAction("A", lambda node: S, [])
    with pytest.raises(TreeCreationError, match='action "Inverter" cannot have child nodes'):
        factory.createTreeFromText(document("<Inverter><A/></Inverter>"))


@pytest.mark.parametrize("register", WAYS.values(), ids=WAYS.keys())
@pytest.mark.parametrize("name", STRUCTURAL)
def test_a_structural_name_is_refused_at_registration(factory, register, name):
    with pytest.raises(ValueError, match=f'^"{name}" cannot name an action'):
        register(factory, name, Calls())


@pytest.mark.parametrize("name", ["AlwaysSuccess", "Sleep", "A", "", "root2", "subtree"])
def test_any_other_name_may_name_an_action(factory, name):
    assert factory.registerSimpleAction(name, Calls().functor, []) is None


def test_a_refused_registration_leaves_the_document_structure_working(factory):
    with pytest.raises(ValueError):
        factory.registerSimpleAction("SubTree", Calls().functor, [])
    factory.registerSimpleAction("A", lambda node: S, [])
    xml = ('<root main_tree_to_execute="Main"><BehaviorTree ID="Main"><SubTree ID="Inner"/></BehaviorTree>'
           '<BehaviorTree ID="Inner"><Condition ID="A"/></BehaviorTree>'
           '<TreeNodesModel><Action ID="A"/></TreeNodesModel></root>')
    assert factory.createTreeFromText(xml).tickOnce() is S
