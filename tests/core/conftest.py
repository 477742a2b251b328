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
