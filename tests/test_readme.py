"""Every Python block of the README, run in order in one program, works as
written: a reader who pastes them one after another gets what they say, and
a type checker reading them through the installed stubs finds nothing wrong."""
import pathlib
import re
import subprocess
import sys

import pytest

pytestmark = pytest.mark.timeout(120)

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


# The video the video reader's block reads: 20 frames of 64 x 48 at 50 fps.
CLIP = {"name": "clip.avi", "frames": 20, "fps": 50.0, "size": (64, 48)}


def python_blocks():
    return re.findall(r"^```python\n(.*?)^```$", README.read_text(encoding="utf-8"), re.MULTILINE | re.DOTALL)


def write_clip(path):
    import cv2
    import numpy as np

    width, height = CLIP["size"]
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"MJPG"), CLIP["fps"], CLIP["size"])
    assert writer.isOpened()
    for index in range(CLIP["frames"]):
        writer.write(np.full((height, width, 3), 10 * index, np.uint8))
    writer.release()


@pytest.fixture
def readme_folder(tmp_path):
    """A folder holding what the blocks import and read: a user's own package
    of actions, a tree file and a video, as the README says they should be."""
    (tmp_path / "myapp").mkdir()
    (tmp_path / "myapp" / "__init__.py").write_text("", encoding="utf-8")
    (tmp_path / "myapp" / "actions.py").write_text(MYAPP_ACTIONS, encoding="utf-8")
    (tmp_path / "tree.xml").write_text(TREE_FILE, encoding="utf-8")
    write_clip(tmp_path / CLIP["name"])
    return tmp_path


def test_the_python_blocks_run_in_order(readme_folder):
    blocks = python_blocks()
    assert len(blocks) >= 3
    program = readme_folder / "readme_blocks.py"
    program.write_text("\n\n".join(blocks), encoding="utf-8")

    # Unbuffered, so that a forked child does not print its parent's
    # unwritten output a second time.
    result = subprocess.run([sys.executable, "-u", program.name], cwd=readme_folder, capture_output=True,
                            text=True, timeout=100)

    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "hello, norvane", "hello, world",           # the sequential engine
        "basket: apple, pear",                      # a plain tick function
        "BASKET: APPLE, PEAR",
        "40 8",                                     # its output ports
        "10 1", "'2' 3",                            # getInput: defaults, then literals
        "hello, norvane", "hello, world",           # the thread engine's tree_0
        "stopped arm",                              # a Timeout halting a RUNNING action
        "64 48 50.0 20", "(48, 64, 3)",             # the video reader: its properties, a frame,
        "True", "False",                            # a seek, and no reader after the stop
        "hello from a child, tree.xml",             # the process engine
    ]


def mypy_report(folder, program_name, text):
    (folder / program_name).write_text(text, encoding="utf-8")
    result = subprocess.run(
        # Each block that makes an engine calls it `engine`, whichever engine
        # it is, as a reader's own program would.
        [sys.executable, "-m", "mypy", "--cache-dir", str(folder / ".mypy_cache"), "--allow-redefinition",
         program_name],
        cwd=folder, capture_output=True, text=True, timeout=100)
    return result.returncode, result.stdout + result.stderr


def test_the_python_blocks_type_check(readme_folder):
    """A block that starts its engines under `if __name__ == "__main__":` is
    a program of its own (it imports its own `Greet`); the others build on
    the blocks before them, and are checked as the one program they make."""
    blocks = python_blocks()
    programs = [block for block in blocks if '__name__ == "__main__"' in block]
    assert programs
    snippets = "\n\n".join(block for block in blocks if block not in programs)
    for index, text in enumerate([snippets, *programs]):
        returncode, report = mypy_report(readme_folder, f"readme_{index}.py", text)
        assert returncode == 0, report
