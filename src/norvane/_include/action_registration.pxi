# Turning a node class into the (action_id, tick, ports) registration that an
# engine hands to its own register_action_behavior.
# Needs module_log.pxi and the module-level name `SimpleActionNode`
# (norvane.nodes.halvet).


cdef tuple action_registration_for_class(object action_class, object action_id):
    """The class is never instantiated here: its `tick` attribute goes on as
    it is, and its `ports` list itself (not a copy); a class without `ports`
    gets a new empty list. A non-class fails in issubclass, unlogged."""
    if not issubclass(action_class, SimpleActionNode):
        message = "节点类 " + action_class.__name__ + " 必须继承自SimpleActionNode"
        log_error(message)
        raise TypeError(message)
    if action_id is None:
        action_id = action_class.__name__
    tick = action_class.tick
    ports = getattr(action_class, "ports", [])
    return action_id, tick, ports
