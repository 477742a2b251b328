import norvane.core as core

EXPORTS = ["BehaviorTreeFactory", "NodeStatus", "registerNodeType", "TreeNode", "NodeConfig", "SyncActionNode", "InputPort", "BTreeData"]


def test_exports():
    missing = [name for name in EXPORTS if not hasattr(core, name)]
    assert missing == []
    assert issubclass(core.TreeCreationError, RuntimeError)


def test_node_model_helper_types():
    config = core.NodeConfig()
    assert config.input_ports == {} and config.blackboard is None

    class Mine(core.SyncActionNode):
        pass

    node = Mine("mine", config)
    assert node.name() == "mine" and node.config() is config
    assert core.InputPort("speed", description="m/s") == {"name": "speed", "type": "any", "direction": "input", "description": "m/s"}
    data = core.BTreeData()
    data.set("k", 1)
    assert data.getAll() == {"k": 1} and "k" in data
