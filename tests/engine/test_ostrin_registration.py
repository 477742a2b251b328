"""Registration, tree creation from text and file, and the tree check."""
import pytest

from norvane.core import NodeStatus
from norvane.engine.ostrin import SequentialEngine
from norvane.nodes.halvet import SimpleActionNode

from engine_support import Recorder, tree_xml


class Unrelated:
    pass


def make_node_class():
    class Nested(SimpleActionNode):
        ports = [{"name": "text", "type": "string", "direction": "input", "description": ""}]

        @staticmethod
        def tick(node):
            return NodeStatus.SUCCESS

    return Nested


Nested = make_node_class()


@pytest.mark.parametrize("args, registered_id", [
    ((Nested,), "Nested"),
    ((Nested, None), "Nested"),
    ((Nested, ""), ""),
    ((Nested, "Speak"), "Speak"),
], ids=["default-id", "none-id", "empty-id", "given-id"])
def test_register_action_class(recording_engine, log_lines, args, registered_id):
    recording_engine.register_action_class(*args)
    assert recording_engine.factory.calls == [("registerSimpleAction", (registered_id, Nested.tick, Nested.ports))]
    _, (_, tick, ports) = recording_engine.factory.calls[0]
    assert tick is Nested.tick and ports is Nested.ports
    assert log_lines == [("INFO", "注册动作节点: " + registered_id)]


@pytest.mark.parametrize("action_class, message, logged", [
    (Unrelated, "节点类 Unrelated 必须继承自SimpleActionNode", True),
    (42, "register_action_class 需要一个继承自SimpleActionNode的节点类, 传入的却是 int 的实例", False),
], ids=["unrelated-class", "not-a-class"])
def test_register_action_class_refuses(recording_engine, log_lines, action_class, message, logged):
    with pytest.raises(TypeError) as excinfo:
        recording_engine.register_action_class(action_class)
    assert str(excinfo.value) == message
    assert log_lines == ([("ERROR", message)] if logged else [])
    assert recording_engine.factory.calls == []


def test_classes_without_ports_share_the_base_list(recording_engine):
    first = type("First", (SimpleActionNode,), {})
    second = type("Second", (SimpleActionNode,), {})
    recording_engine.register_action_class(first)
    recording_engine.register_action_class(second)
    (_, (_, _, first_ports)), (_, (_, _, second_ports)) = recording_engine.factory.calls
    assert first_ports is second_ports is SimpleActionNode.ports


def test_class_without_ports_attribute_registers_a_new_empty_list(recording_engine):
    class Bare(SimpleActionNode):
        pass

    # Only a metaclass can make a subclass of the base lack the attribute.
    class NoPorts(type):
        def __getattribute__(cls, name):
            if name == "ports":
                raise AttributeError(name)
            return super().__getattribute__(name)

    hidden = NoPorts("Hidden", (Bare,), {})
    recording_engine.register_action_class(hidden)
    (_, (_, _, ports)), = recording_engine.factory.calls
    assert ports == [] and ports is not SimpleActionNode.ports


def test_registration_is_logged_before_the_core_refuses(recording_engine, log_lines):
    refusal = RuntimeError("refused")
    recording_engine.factory.results["registerSimpleAction"] = refusal
    with pytest.raises(RuntimeError) as excinfo:
        recording_engine.register_action_behavior("Speak", print, [])
    assert excinfo.value is refusal
    assert log_lines == [("INFO", "注册动作节点: Speak")]


def test_fresh_engine(log_lines):
    engine = SequentialEngine()
    assert engine.tree is None
    assert log_lines == [("INFO", "初始化顺序引擎")]


TREE_OPERATIONS = [
    ("get_tree", ()),
    ("reset_tree", ()),
    ("get_tree_status", ()),
    ("tick_once", ()),
    ("tick_until_failure", ()),
    ("tick_until_success", ()),
    ("tick_n_times", (2,)),
    ("get_blackboard_data", ("k",)),
    ("set_blackboard_data", ("k", 1)),
    ("get_all_blackboard_data", ()),
]


@pytest.mark.parametrize("operation, args", TREE_OPERATIONS)
def test_tree_operations_need_a_tree(engine, log_lines, operation, args):
    with pytest.raises(RuntimeError) as excinfo:
        getattr(engine, operation)(*args)
    assert str(excinfo.value) == "行为树未创建，请先创建行为树"
    assert log_lines == [("ERROR", "行为树未创建，请先创建行为树")]


def test_create_tree_from_text(engine, log_lines):
    engine.register_action_class(Nested)
    tree = engine.create_tree_from_text(tree_xml("<Nested/>"))
    assert tree and engine.tree is tree and engine.get_tree() is tree
    assert log_lines[-1] == ("INFO", "从XML文本创建行为树")
    assert engine.tick_once() == NodeStatus.SUCCESS


def test_failed_creation_keeps_the_earlier_tree(engine, log_lines):
    engine.register_action_class(Nested)
    earlier = engine.create_tree_from_text(tree_xml("<Nested/>"))
    with pytest.raises(Exception):
        engine.create_tree_from_text(tree_xml("<NeverRegistered/>"))
    with pytest.raises(Exception):
        engine.create_tree_from_text("<root><unclosed></root>")
    assert engine.tree is earlier
    assert log_lines.messages("INFO").count("从XML文本创建行为树") == 3


def test_core_failure_during_creation_passes_unchanged(recording_engine, log_lines):
    earlier = recording_engine.tree
    failure = ValueError("bad document")
    recording_engine.factory.results["createTreeFromText"] = failure
    with pytest.raises(ValueError) as excinfo:
        recording_engine.create_tree_from_text("<root/>")
    assert excinfo.value is failure
    assert recording_engine.tree is earlier
    assert log_lines == [("INFO", "从XML文本创建行为树")]


# --- files -----------------------------------------------------------------

def write_file(tmp_path, content):
    path = tmp_path / "tree.xml"
    path.write_bytes(content)
    return str(path)


def missing(tmp_path):
    path = str(tmp_path / "missing.xml")
    message = "行为树XML文件不存在: " + path
    return path, FileNotFoundError, message, [("ERROR", message)]


def directory(tmp_path):
    path = str(tmp_path)
    message = f"读取行为树XML文件失败: {path}, 错误: [Errno 21] Is a directory: '{path}'"
    return path, OSError, message, [("ERROR", message)]


def invalid_utf8(tmp_path):
    path = write_file(tmp_path, b"<root>\xff\xfe</root>")
    return path, UnicodeDecodeError, None, []


@pytest.mark.parametrize("case", [missing, directory, invalid_utf8])
def test_unreadable_tree_file(engine, log_lines, tmp_path, case):
    engine.register_action_class(Nested)
    earlier = engine.create_tree_from_text(tree_xml("<Nested/>"))
    path, error_type, message, logged = case(tmp_path)
    log_lines.clear()
    with pytest.raises(error_type) as excinfo:
        engine.create_tree_from_file(path)
    if message is not None:
        assert type(excinfo.value) is error_type
        assert str(excinfo.value) == message
    assert log_lines == logged
    assert engine.tree is earlier


def test_directory_error_keeps_its_context_and_names_no_cause(engine, tmp_path):
    with pytest.raises(OSError) as excinfo:
        engine.create_tree_from_file(str(tmp_path))
    error = excinfo.value
    assert error.__cause__ is None and not error.__suppress_context__
    assert isinstance(error.__context__, IsADirectoryError)


def test_create_tree_from_file(engine, log_lines, tmp_path):
    engine.register_action_class(Nested)
    path = write_file(tmp_path, tree_xml("<Nested/>").encode("utf-8"))
    log_lines.clear()
    tree = engine.create_tree_from_file(path)
    assert tree is engine.tree
    assert log_lines == [("INFO", "从文件创建行为树: " + path), ("INFO", "从XML文本创建行为树")]


def test_file_text_reaches_the_core_as_read(recording_engine, tmp_path):
    path = write_file(tmp_path, "\ufeff<root>\r\n中文</root>".encode("utf-8"))
    recording_engine.factory.results["createTreeFromText"] = "tree"
    assert recording_engine.create_tree_from_file(path) == "tree"
    assert recording_engine.factory.calls == [("createTreeFromText", ("\ufeff<root>\n中文</root>",))]


def test_core_os_error_during_file_creation_is_wrapped(recording_engine, log_lines, tmp_path):
    path = write_file(tmp_path, b"<root/>")
    recording_engine.factory.results["createTreeFromText"] = PermissionError("denied")
    with pytest.raises(OSError) as excinfo:
        recording_engine.create_tree_from_file(path)
    message = f"读取行为树XML文件失败: {path}, 错误: denied"
    assert type(excinfo.value) is OSError and str(excinfo.value) == message
    assert log_lines[-1] == ("ERROR", message)


# --- overrides ----------------------------------------------------------------

def test_overrides_of_registration_and_creation_are_used(tmp_path):
    seen = []

    class Custom(SequentialEngine):
        def register_action_behavior(self, action_id, tick_functor, ports_list):
            seen.append(("register", action_id))

        def create_tree_from_text(self, xml_text):
            seen.append(("create", xml_text))
            return "custom tree"

    engine = Custom()
    engine.factory = Recorder()
    engine.register_action_class(Nested)
    assert engine.create_tree_from_file(write_file(tmp_path, b"<root/>")) == "custom tree"
    assert engine.factory.calls == []
    assert seen == [("register", "Nested"), ("create", "<root/>")]


class RefusingCheck(SequentialEngine):
    def _check_tree_exists(self):
        raise LookupError("checked through the instance")


@pytest.mark.parametrize("operation, args", TREE_OPERATIONS)
def test_every_tree_operation_checks_through_the_instance(log_lines, operation, args):
    engine = RefusingCheck()
    engine.tree = Recorder()
    log_lines.clear()
    with pytest.raises(LookupError):
        getattr(engine, operation)(*args)
    assert engine.tree.calls == [] and log_lines == []


S, F, R = NodeStatus.SUCCESS, NodeStatus.FAILURE, NodeStatus.RUNNING


@pytest.mark.parametrize("operation, args, statuses, result", [
    ("tick_until_success", (), [R, F, S], 2),
    ("tick_until_failure", (), [R, S, F], 2),
    ("tick_n_times", (3,), [R, F, S], [R, F, S]),
])
def test_tick_loops_tick_through_the_instance(operation, args, statuses, result):
    checks = []

    class Scripted(SequentialEngine):
        def _check_tree_exists(self):
            checks.append(len(statuses))

        def tick_once(self):
            return statuses.pop(0)

    engine = Scripted()
    engine.tree = Recorder()
    assert getattr(engine, operation)(*args) == result
    assert statuses == [] and engine.tree.calls == []
    assert checks == [3]
