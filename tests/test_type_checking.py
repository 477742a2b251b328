"""A type checker reads a user's program through the installed stubs: the
node-class patterns the README shows pass, in normal and strict mode, and a
mistake on a tree handle or a port read is reported."""
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.timeout(240)

# Runs as written: every engine, the three tick shapes and the core itself.
USER_PROGRAM = '''
import asyncio
from typing import Any

from norvane.core import BehaviorTreeFactory, NodeStatus, Tree, TreeNode
from norvane.engine.corvash import ThreadEngine
from norvane.engine.morrava import ParallelEngine
from norvane.engine.ostrin import SequentialEngine
from norvane.engine.trigger.talvex import AsyncSequentialEngine
from norvane.nodes.gavrel import FallbackNode, IfThenElseNode, ParallelNode, SequenceNode, WhileDoNode
from norvane.nodes.halvet import ActionNode, SimpleActionNode

XML = """
<root BTCPP_format="4">
  <BehaviorTree ID="MainTree">
    <Sequence>
      <Greet who="{name}"/>
      <Count limit="2"/>
      <Check flag="true"/>
      <Remember n="41" seen="{seen}"/>
    </Sequence>
  </BehaviorTree>
</root>"""
TWO_TICKS = [NodeStatus.RUNNING, NodeStatus.SUCCESS]


class Greet(SimpleActionNode):
    ports = [{"name": "who", "type": "string"}]

    @staticmethod
    def tick(node: TreeNode) -> NodeStatus:
        who: str = node.getInputString("who", "world")
        return NodeStatus.SUCCESS if who else NodeStatus.FAILURE


class Count(SimpleActionNode):
    ports = [{"name": "limit", "type": "int", "default": 1}]

    def __init__(self) -> None:
        self.count = 0

    def tick(self, node: TreeNode) -> NodeStatus:
        self.count += 1
        limit: int = self.getInput(node, "limit", 1)
        return NodeStatus.SUCCESS if self.count >= limit else NodeStatus.RUNNING


class Check(ActionNode):
    ports = [{"name": "flag", "type": "boolean"}]

    def tick(self) -> NodeStatus:
        return NodeStatus.SUCCESS if self.getInput("flag", False) else NodeStatus.FAILURE


def remember(node: TreeNode) -> NodeStatus:
    node.setOutput("seen", node.getInputInt("n") + 1)
    return NodeStatus.SUCCESS if node.getInputBool("loud", True) else NodeStatus.FAILURE


NODE_CLASSES: list[type[SimpleActionNode]] = [Greet, Count, Check]
# A port's default is of any type. Built outside a class body or a call, a
# list of dicts whose values differ in type needs its annotation: mypy would
# take it for a list[object].
REMEMBER_PORTS: list[dict[str, Any]] = [{"name": "n", "type": "int"}, {"name": "loud", "type": "boolean", "default": True},
                  {"name": "seen", "type": "int", "direction": "output"}]


def register(engine: SequentialEngine | ThreadEngine | ParallelEngine) -> None:
    for node_class in NODE_CLASSES:
        engine.register_action_class(node_class)
    engine.register_action_behavior("Remember", remember, REMEMBER_PORTS)


def sequential() -> None:
    engine = SequentialEngine()
    register(engine)
    tree: Tree = engine.create_tree_from_text(XML)
    engine.set_blackboard_data("name", "norvane")
    assert engine.tick_n_times(2) == TWO_TICKS
    assert tree.GetRootBlackboardData("seen") == 42
    assert engine.get_tree().nodeCount() == 5


def threaded() -> None:
    engine = ThreadEngine()
    register(engine)
    tree_id: str = engine.create_tree_from_text(XML)
    try:
        engine.set_blackboard_data(tree_id, "name", "threads")
        assert engine.tick_n_times(tree_id, 2) == TWO_TICKS
    finally:
        engine.stop_all_trees()


def in_processes() -> None:
    engine = ParallelEngine()
    register(engine)
    tree_id = engine.create_tree_from_text(XML)
    try:
        engine.set_blackboard_data(tree_id, "name", "processes")
        assert engine.tick_n_times(tree_id, 2) == TWO_TICKS
        assert engine.get_blackboard_data(tree_id, "seen") == 42
    finally:
        engine.stop_all_trees()


async def asynchronous() -> None:
    engine = AsyncSequentialEngine()
    for node_class in NODE_CLASSES:
        await engine.register_action_class(node_class)
    engine.register_action_behavior("Remember", remember, REMEMBER_PORTS)
    tree = await engine.create_tree_from_text(XML)
    await engine.set_blackboard_data("name", "asyncio")
    assert await engine.tick_n_times(2) == TWO_TICKS
    assert tree.rootNode().name() == "Sequence"


class Leaf:
    """A child of a control node need only tick with the node handle."""

    def __init__(self, status: NodeStatus) -> None:
        self.status = status

    def tick(self, handle: TreeNode) -> NodeStatus:
        return self.status


class Done(SimpleActionNode):
    @staticmethod
    def tick(node: TreeNode) -> NodeStatus:
        return NodeStatus.SUCCESS


def controls() -> None:
    # Control nodes nest, beside action nodes and plain objects; a list made
    # beforehand holds children of one class.
    successes = [Leaf(NodeStatus.SUCCESS), Leaf(NodeStatus.SUCCESS)]
    body = SequenceNode("body", [Done(), FallbackNode("pick", [Leaf(NodeStatus.FAILURE), Done()])])
    loop = WhileDoNode("loop", Leaf(NodeStatus.SUCCESS), body, 1)
    choose = IfThenElseNode("choose", body, ParallelNode("both", successes, 2, 1), SequenceNode("none", []))
    root = FallbackNode("root", [loop, choose])
    factory = BehaviorTreeFactory()
    factory.registerSimpleAction("Controls", root.tick, [])
    tree = factory.createTreeFromText(
        '<root BTCPP_format="4"><BehaviorTree ID="MainTree"><Controls/></BehaviorTree></root>')
    assert [tree.tickOnce(), tree.tickOnce()] == TWO_TICKS
    assert loop.iteration_count == 1


def core() -> None:
    factory = BehaviorTreeFactory()
    for node_class in NODE_CLASSES:
        factory.registerSimpleAction(node_class.__name__, node_class.tick, node_class.ports)
    factory.registerSimpleAction("Remember", remember, REMEMBER_PORTS)
    tree = factory.createTreeFromText(XML)
    tree.SetRootBlackboardData("name", "core")
    assert [tree.tickOnce(), tree.tickOnce()] == TWO_TICKS


if __name__ == "__main__":
    sequential()
    threaded()
    in_processes()
    asyncio.run(asynchronous())
    controls()
    core()
    print("all engines ran")
'''

# Each line is a mistake the type checker must report, with what it says.
MISTAKES = [
    ("SequentialEngine().create_tree_from_text(XML).tickOnc()", '"Tree" has no attribute "tickOnc"'),
    ("SequentialEngine().get_tree().nodeCont()", '"Tree" has no attribute "nodeCont"'),
    ("CyclicEngine().get_tree().rest()", '"Tree" has no attribute "rest"'),
    ("BehaviorTreeFactory().createTreeFromText(XML).rootNod()", '"Tree" has no attribute "rootNod"'),
    ("(await AsyncSequentialEngine().create_tree_from_text(XML)).isRuning()",
     '"Tree" has no attribute "isRuning"'),
    ('count: str = node.getInputInt("n", 0)', "Incompatible types in assignment"),
    ('flag: str = node.getInputBool("flag")', "Incompatible types in assignment"),
    ('name: int = node.getInputString("who", "world")', "Incompatible types in assignment"),
]
MISTAKES_HEADER = '''
from norvane.core import BehaviorTreeFactory, TreeNode
from norvane.engine.ostrin import SequentialEngine
from norvane.engine.selvane import CyclicEngine
from norvane.engine.trigger.talvex import AsyncSequentialEngine

XML = ""


async def mistakes(node: TreeNode) -> None:
'''


@pytest.fixture(scope="module")
def mypy(tmp_path_factory):
    """Runs mypy on a program text; gives its exit code and report. The
    program lies outside the source tree, so only the installed stubs count."""
    folder = tmp_path_factory.mktemp("typed")

    def run(program, *options):
        """`program` is checked as a file, or None when `options` name what to check."""
        targets = []
        if program is not None:
            (folder / "user_program.py").write_text(program, encoding="utf-8")
            targets = ["user_program.py"]
        result = subprocess.run(
            [sys.executable, "-m", "mypy", "--cache-dir", str(folder / "cache"), *options, *targets],
            cwd=folder, capture_output=True, text=True, timeout=200)
        return result.returncode, result.stdout + result.stderr

    return run


def test_the_user_program_runs(tmp_path):
    path = tmp_path / "user_program.py"
    path.write_text(USER_PROGRAM, encoding="utf-8")
    result = subprocess.run([sys.executable, path.name], cwd=tmp_path, capture_output=True, text=True,
                            timeout=100)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "all engines ran"


@pytest.mark.parametrize("options", [(), ("--strict",)], ids=["normal", "strict"])
def test_the_user_program_type_checks(mypy, options):
    returncode, report = mypy(USER_PROGRAM, *options)
    assert returncode == 0, report


def test_the_package_type_checks(mypy):
    """The stubs agree with one another (a subclass's stub with its base's),
    and the package's Python code with them."""
    returncode, report = mypy(None, "-p", "norvane")
    assert returncode == 0, report


def test_mistakes_are_reported(mypy):
    program = MISTAKES_HEADER + "".join(f"    {code}\n" for code, _ in MISTAKES)
    first_line = MISTAKES_HEADER.count("\n") + 1
    returncode, report = mypy(program)
    assert returncode == 1
    for line, (code, message) in enumerate(MISTAKES, start=first_line):
        assert any(f"user_program.py:{line}: error: {message}" in entry for entry in report.splitlines()), \
            (code, report)
