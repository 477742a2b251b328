"""Graphviz's `dot` reading the DOT picture of every tree the core tests build:
conftest.py wraps the factory's build to keep each small tree's picture, and
hands a module's pictures to one `dot -Tpng` run once its tests are done."""
import shutil
import subprocess

from norvane.core import BehaviorTreeFactory

# Larger trees (the size tests') only slow `dot` down: their pictures are
# made by the same code as a small one's.
MOST_NODES = 300


class DotPictures:
    def __init__(self):
        self.pictures = {}

    def collecting(self):
        """Wraps BehaviorTreeFactory.createTreeFromText until the returned
        undo function is called."""
        build = BehaviorTreeFactory.createTreeFromText
        pictures = self.pictures

        def build_and_keep(factory, *args, **kwargs):
            tree = build(factory, *args, **kwargs)
            if tree.nodeCount() <= MOST_NODES:
                pictures.setdefault(tree.toDot(), None)
            return tree

        BehaviorTreeFactory.createTreeFromText = build_and_keep

        def undo():
            BehaviorTreeFactory.createTreeFromText = build

        return undo

    def check(self):
        """Draws every picture kept so far; raises AssertionError with dot's
        message if it refuses one."""
        pictures, self.pictures = list(self.pictures), {}
        if not pictures:
            return
        dot = shutil.which("dot")
        assert dot, "Graphviz's dot is not installed (make test installs the Debian package graphviz)"
        # All in one run; when that fails, one at a time to name the culprit.
        if draws("".join(pictures)) is None:
            return
        for picture in pictures:
            refusal = draws(picture)
            assert refusal is None, f"dot refused:\n{picture}\n{refusal}"
        raise AssertionError(f"dot refused the pictures together:\n{draws(''.join(pictures))}")


def draws(pictures):
    """None when `dot -Tpng` draws `pictures` without a word; else what it said."""
    done = subprocess.run([shutil.which("dot"), "-Tpng", "-o", "/dev/null"], input=pictures.encode(),
                          capture_output=True, timeout=120)
    if done.returncode == 0 and not done.stderr:
        return None
    return f"exit status {done.returncode}: {done.stderr.decode(errors='replace')}"
