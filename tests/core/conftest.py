import pytest

from core_support import Script
from norvane.core import BehaviorTreeFactory


@pytest.fixture
def factory():
    return BehaviorTreeFactory()


@pytest.fixture
def scripted(factory):
    """Registers Script functors by id: scripted(A=(S, F), B=(R, S)) -> {id: Script}."""

    def register(**scripts):
        made = {}
        for action_id, statuses in scripts.items():
            made[action_id] = Script(*statuses)
            factory.registerSimpleAction(action_id, made[action_id], [])
        return made

    return register


@pytest.fixture(scope="module", autouse=True)
def every_tree_drawn():
    """`dot` reads the picture of every small tree a module's tests built."""
    from dot_pictures import DotPictures

    pictures = DotPictures()
    undo = pictures.collecting()
    try:
        yield
    finally:
        undo()
    pictures.check()
