import pytest

from norvane.core import NodeStatus
from norvane.engine.ostrin import SequentialEngine
from norvane.nodes import dornet as dornet_module
from norvane.nodes.dornet import (
    CustomConditionNode,
    IsFalseNode,
    IsGreaterThanNode,
    IsLessThanNode,
    IsTrueNode,
    IsValueNode,
)

S, F = NodeStatus.SUCCESS, NodeStatus.FAILURE


def fed(node, value):
    """Give `node` the input reader an application supplies: one port, "value"."""
    ports = {"value": value}
    node.getInput = ports.__getitem__
    return node


@pytest.mark.parametrize("node, value, result", [
    (IsGreaterThanNode("g", 5), 5, F),
    (IsGreaterThanNode("g", 5), 6, S),
    (IsGreaterThanNode("g", 5), 5.5, S),
    (IsLessThanNode("l", 5), 5, F),
    (IsLessThanNode("l", 5), 4, S),
    (IsValueNode("v", 1), 1.0, S),
    (IsValueNode("v", 1), "1", F),
    (IsValueNode("v", value=None), None, S),
    *[(IsTrueNode("t"), falsy, F) for falsy in (None, 0, "", [])],
    *[(IsFalseNode("f"), falsy, S) for falsy in (None, 0, "", [])],
    (IsTrueNode("t"), "0", S),
    (IsFalseNode("f"), "0", F),
    (CustomConditionNode("c", lambda value: [value]), 0, S),
    (CustomConditionNode("c", lambda value: None), 1, F),
    (CustomConditionNode("c", lambda value: value % 2 == 0), 4, S),
])
def test_condition_results(node, value, result):
    assert fed(node, value).tick() is result


@pytest.mark.parametrize("node, result", [
    (IsTrueNode("t"), F),
    (IsFalseNode("f"), S),
    (IsValueNode("v", None), S),
])
def test_a_port_read_as_none_is_tested_like_any_value(node, result):
    node.getInput = lambda name: None
    assert node.tick() is result


def test_without_an_input_reader_the_tick_raises_attribute_error():
    with pytest.raises(AttributeError):
        IsTrueNode("t").tick()


def test_the_port_is_read_by_position_under_its_name():
    reads = []
    node = IsValueNode("v", 3)
    node.getInput = lambda *args, **kwargs: reads.append((args, kwargs)) or 3
    assert node.tick() is S
    assert reads == [(("value",), {})]


@pytest.mark.parametrize("node, value, error", [
    (IsGreaterThanNode("g", 5), None, TypeError),
    (IsLessThanNode("l", 5), "x", TypeError),
    (CustomConditionNode("c", lambda value: 1 / value), 0, ZeroDivisionError),
    (CustomConditionNode("c", "not callable"), 1, TypeError),
])
def test_errors_leave_the_tick(node, value, error):
    with pytest.raises(error):
        fed(node, value).tick()


def test_operands_are_read_at_every_tick():
    node = fed(IsGreaterThanNode("g", 5), 7)
    assert node.tick() is S
    node.threshold = 10
    assert node.tick() is F
    fed(node, 11)
    assert node.tick() is S

    custom = fed(CustomConditionNode("c", lambda value: False), 1)
    custom.condition_func = lambda value: True
    assert custom.tick() is S


def test_a_subclass_may_read_its_input_elsewhere():
    class FromBlackboard(IsValueNode):
        blackboard = {"value": "ready"}

        def getInput(self, name, default=None):
            return self.blackboard.get(name, default)

    assert FromBlackboard("b", "ready").tick() is S


def test_comparison_result_is_truth_tested():
    class Vague:
        def __gt__(self, other):
            return []

    assert fed(IsGreaterThanNode("g", 1), Vague()).tick() is F


@pytest.mark.parametrize("node_class", [
    IsValueNode, IsGreaterThanNode, IsLessThanNode, IsTrueNode, IsFalseNode, CustomConditionNode,
])
def test_provided_ports_are_fresh_on_every_call(node_class):
    first = node_class.providedPorts()
    assert first == [{"name": "value", "type": "any"}]
    first[0]["name"] = "changed"
    first.append({})
    assert node_class.providedPorts() == [{"name": "value", "type": "any"}]


@pytest.mark.parametrize("build, message", [
    (lambda: IsTrueNode("t", []), "Argument 'config' has incorrect type (expected dict, got list)"),
    (lambda: IsValueNode(3, 1), "Argument 'name' has incorrect type (expected str, got int)"),
    (lambda: IsLessThanNode(None, 1, ()), "Argument 'name' has incorrect type (expected str, got NoneType)"),
])
def test_constructor_rejects_wrong_argument_types(build, message):
    with pytest.raises(TypeError) as excinfo:
        build()
    assert str(excinfo.value) == message


def test_constructor_accepts_none_or_dict_config():
    assert fed(IsFalseNode("f", None), 0).tick() is S
    assert fed(IsFalseNode("f", {"k": "v"}), 0).tick() is S
    assert IsValueNode(name="v", value=2).value == 2


def test_condition_nodes_serve_as_decorator_children():
    from norvane.nodes.pavrin import InverterNode

    inverter = InverterNode("not")
    inverter.children = [fed(IsTrueNode("t"), 1)]
    assert inverter.tick() is F


@pytest.mark.parametrize(
    "node_class, flag, expected",
    [("IsTrueNode", True, "SUCCESS"), ("IsTrueNode", 0, "FAILURE"),
     ("IsFalseNode", None, "SUCCESS"), ("IsFalseNode", "yes", "FAILURE")],
)
def test_truth_conditions_run_in_an_xml_tree(node_class, flag, expected):
    """Built by the core, a condition node reads its port through the
    instance's own getInput, since its tick takes no node."""
    engine = SequentialEngine()
    engine.register_action_class(getattr(dornet_module, node_class))
    engine.create_tree_from_text(
        f'<root BTCPP_format="4"><BehaviorTree ID="MainTree">'
        f'<{node_class} name="check" value="{{flag}}"/></BehaviorTree></root>')
    engine.set_blackboard_data("flag", flag)
    assert engine.tick_once() == getattr(NodeStatus, expected)
