"""A request whose value pickles in the engine's process but cannot be
loaded in the tree's child fails its own call with the child's error reply;
the child goes on serving and its tree keeps its state."""
import itertools
import sys
import types

import pytest

from process_support import COUNTER_XML, OnlyInTheEngine, registry_of
from process_support import any_engine, engines_collected, method  # noqa: F401 (fixtures)

pytestmark = [
    pytest.mark.timeout(90),
    pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning"),
    pytest.mark.any_start_method,
]

_module_numbers = itertools.count()


@pytest.fixture
def only_here():
    """Makes instances of a class whose module only this process holds, as
    a class defined in a script's main block is under spawn. Called once the
    tree's child runs, so that no child, forked ones included, has it."""
    made = []

    def make():
        module = types.ModuleType(f"held_only_by_the_engine_{next(_module_numbers)}")
        module.Held = type("Held", (), {"__module__": module.__name__})
        sys.modules[module.__name__] = module
        made.append(module.__name__)
        return module.Held(), f"No module named '{module.__name__}'"

    yield make
    for name in made:
        del sys.modules[name]


VALUES = {
    "class only the engine imports": lambda only_here: only_here(),
    "loader that fails in a child": lambda only_here: (OnlyInTheEngine(), "only the engine's process loads this"),
}
CALLS = {
    "set_blackboard_data": lambda engine, tree_id, value: engine.set_blackboard_data(tree_id, "bad", value),
    "get_blackboard_data": lambda engine, tree_id, value: engine._send_command(
        tree_id, "get_blackboard_data", {"key": value}),
}


@pytest.mark.parametrize("command", CALLS)
@pytest.mark.parametrize("value_kind", [
    pytest.param("class only the engine imports", marks=pytest.mark.every_start_method),
    "loader that fails in a child",
])
def test_a_request_the_child_cannot_load_fails_only_its_call(any_engine, command, value_kind, only_here, log_lines):
    tree_id = any_engine.create_tree_from_text(COUNTER_XML)
    any_engine.set_blackboard_data(tree_id, "k", "kept")
    child = registry_of(any_engine)[tree_id]
    for _ in range(2):
        value, error = VALUES[value_kind](only_here)
        with pytest.raises(RuntimeError) as raised:
            CALLS[command](any_engine, tree_id, value)
        assert str(raised.value) == f"处理命令 {command} 时发生错误: {error}"
        assert any_engine.get_all_blackboard_data(tree_id) == {"k": "kept"}
    any_engine.set_blackboard_data(tree_id, "k", 2)
    assert any_engine.get_blackboard_data(tree_id, "k") == 2
    assert registry_of(any_engine)[tree_id] is child and child.is_alive()
    assert not [line for line in log_lines.messages() if "已退出" in line or "发生错误" in line]
