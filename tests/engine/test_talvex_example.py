"""The asynchronous engine's example program, run through the module launcher."""
import subprocess
import sys

import pytest

pytestmark = pytest.mark.timeout(90)

ACTIONS = ["执行动作: Hello World", "执行动作: This is an async behavior tree"]

# Runs the example with a core factory whose registrations or documents the
# probe alters first.
ALTERED_CORE = """
import norvane.core
from norvane.__main__ import run_module_as_main

core_factory = norvane.core.BehaviorTreeFactory


class AlteredFactory:
    def __init__(self):
        self.factory = core_factory()

    def registerSimpleAction(self, *registration):
        if {register}:
            self.factory.registerSimpleAction(*registration)

    def createTreeFromText(self, xml_text):
        return self.factory.createTreeFromText(xml_text.replace({old!r}, {new!r}))


norvane.core.BehaviorTreeFactory = AlteredFactory
run_module_as_main("norvane.engine.trigger.talvex", [])
"""


def run_python(*args):
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, timeout=80)


def test_the_example_prints_its_ticks_status_and_background_ticks():
    result = run_python("-m", "norvane", "engine.trigger.talvex")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    tick_status = "Tick状态: NodeStatus.SUCCESS"
    assert lines[:9] == (ACTIONS + [tick_status]) * 3
    assert lines[9] == ("树状态: {'is_running': False, 'root_node': 'Sequence', 'node_count': 3, "
                        "'task_active': False}")
    background = lines[10:]
    assert background and len(background) % 2 == 0
    assert background == ACTIONS * (len(background) // 2)
    assert "停止树任务超时" not in result.stderr


def test_a_document_the_core_refuses_ends_the_example_normally():
    # Registrations never reach the core, which then refuses ExampleAction.
    result = run_python("-c", ALTERED_CORE.format(register=False, old="", new=""))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 1 and lines[0].startswith("发生错误: ")
    assert "ExampleAction" in lines[0]


def test_a_node_without_its_message_prints_an_empty_one():
    probe = ALTERED_CORE.format(register=True, old=' message="Hello World"', new="")
    result = run_python("-c", probe)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[:3] == ["执行动作: ", ACTIONS[1], "Tick状态: NodeStatus.SUCCESS"]
