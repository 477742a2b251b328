"""Arguments of the wrong type are refused before anything else happens."""
import pathlib

import pytest

from norvane.nodes.halvet import SimpleActionNode


class Node(SimpleActionNode):
    pass


class Text(str):
    pass


def tick(node):
    return None


REJECTIONS = [
    ("register_action_behavior", (b"id", tick, []), {}, "action_id", "str", "bytes"),
    ("register_action_behavior", ("id", tick, ()), {}, "ports_list", "list", "tuple"),
    ("register_action_behavior", (b"id", tick, ()), {}, "action_id", "str", "bytes"),
    ("register_action_behavior", ("id", tick, None), {}, "ports_list", "list", "NoneType"),
    ("register_action_class", (Node, 5), {}, "action_id", "str", "int"),
    ("register_action_class", (42,), {"action_id": b"x"}, "action_id", "str", "bytes"),
    ("create_tree_from_text", (None,), {}, "xml_text", "str", "NoneType"),
    ("create_tree_from_text", (b"<root/>",), {}, "xml_text", "str", "bytes"),
    ("create_tree_from_file", (pathlib.Path("tree.xml"),), {}, "file_path", "str", "PosixPath"),
    ("create_tree_from_file", (Text("tree.xml"),), {}, "file_path", "str", "Text"),
    ("tick_n_times", (True,), {}, "n", "int", "bool"),
    ("tick_n_times", (2.0,), {}, "n", "int", "float"),
    ("tick_n_times", (), {"n": None}, "n", "int", "NoneType"),
    ("tick_n_times", ("3",), {}, "n", "int", "str"),
    ("get_blackboard_data", (1,), {}, "key", "str", "int"),
    ("get_blackboard_data", (), {"key": Text("k")}, "key", "str", "Text"),
    ("set_blackboard_data", (None, 1), {}, "key", "str", "NoneType"),
    ("set_blackboard_data", (b"k",), {"value": 1}, "key", "str", "bytes"),
]


@pytest.mark.parametrize("with_tree", [True, False], ids=["tree", "no-tree"])
@pytest.mark.parametrize("operation, args, kwargs, parameter, expected, got", REJECTIONS)
def test_wrong_argument_type_is_refused_first(recording_engine, log_lines, with_tree,
                                              operation, args, kwargs, parameter, expected, got):
    tree = recording_engine.tree if with_tree else None
    recording_engine.tree = tree
    with pytest.raises(TypeError) as excinfo:
        getattr(recording_engine, operation)(*args, **kwargs)
    assert str(excinfo.value) == (
        f"Argument '{parameter}' has incorrect type (expected {expected}, got {got})")
    assert log_lines == []
    assert recording_engine.factory.calls == []
    assert recording_engine.tree is tree
    if with_tree:
        assert tree.calls == []


def test_integer_count_is_accepted(recording_engine):
    recording_engine.tree.results["tickOnce"] = "status"
    assert recording_engine.tick_n_times(n=2) == ["status", "status"]


def test_none_is_accepted_only_for_the_optional_id(recording_engine):
    recording_engine.register_action_class(Node, None)
    recording_engine.register_action_class(action_class=Node, action_id="Other")
    assert [args[0] for _, args in recording_engine.factory.calls] == ["Node", "Other"]

