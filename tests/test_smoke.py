"""The installed core is the compiled extension and runs a tree end to end."""
import importlib.machinery

import norvane.core
from norvane.core import BehaviorTreeFactory, NodeStatus


def test_core_imports():
    assert norvane.core.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    factory = BehaviorTreeFactory()
    names = []

    def say(node):
        names.append(node.name())
        return NodeStatus.FAILURE

    factory.registerSimpleAction("Say", say, [])
    tree = factory.createTreeFromText('<root BTCPP_format="4"><BehaviorTree ID="T"><Say name="hi"/></BehaviorTree></root>')
    assert tree.tickOnce() is NodeStatus.FAILURE
    assert names == ["hi"]
