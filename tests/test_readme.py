"""Every Python block of the README, run in order in one program, works as
written: a reader who pastes them one after another gets what they say."""
import pathlib
import re
import subprocess
import sys

import pytest

pytestmark = pytest.mark.timeout(90)

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"

# What the process-engine block imports and reads: a user's own package of
# actions and a tree file, as it says they should be.
MYAPP_ACTIONS = '''
from norvane.core import NodeStatus
from norvane.nodes.halvet import SimpleActionNode


class Greet(SimpleActionNode):
    ports = [{"name": "who", "type": "string"}]

    @staticmethod
    def tick(node):
        print("hello from a child,", node.getInputString("who", "world"))
        return NodeStatus.SUCCESS
'''
TREE_FILE = '''<root BTCPP_format="4">
  <BehaviorTree ID="MainTree">
    <Greet who="tree.xml"/>
  </BehaviorTree>
</root>
'''


def python_blocks():
    return re.findall(r"^```python\n(.*?)^```$", README.read_text(encoding="utf-8"), re.MULTILINE | re.DOTALL)


def test_the_python_blocks_run_in_order(tmp_path):
    blocks = python_blocks()
    assert len(blocks) >= 3
    (tmp_path / "myapp").mkdir()
    (tmp_path / "myapp" / "__init__.py").write_text("", encoding="utf-8")
    (tmp_path / "myapp" / "actions.py").write_text(MYAPP_ACTIONS, encoding="utf-8")
    (tmp_path / "tree.xml").write_text(TREE_FILE, encoding="utf-8")
    program = tmp_path / "readme_blocks.py"
    program.write_text("\n\n".join(blocks), encoding="utf-8")

    # Unbuffered, so that a forked child does not print its parent's
    # unwritten output a second time.
    result = subprocess.run([sys.executable, "-u", program.name], cwd=tmp_path, capture_output=True,
                            text=True, timeout=80)

    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "hello, norvane", "hello, world",           # the sequential engine
        "basket: apple, pear",                      # a plain tick function
        "BASKET: APPLE, PEAR",
        "40 8",                                     # its output ports
        "10 1", "'2' 3",                            # getInput: defaults, then literals
        "hello, norvane", "hello, world",           # the thread engine's tree_0
        "hello from a child, tree.xml",             # the process engine
    ]
