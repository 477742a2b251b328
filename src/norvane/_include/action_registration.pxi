# Turning a node class into the (action_id, tick, ports) registration that an
# engine hands to its own register_action_behavior, and keeping a
# registration for the engines that replay them into workers later.
# Needs module_log.pxi, engine_messages.pxi and the module-level name
# `SimpleActionNode` (norvane.nodes.halvet).


cdef object mark_method_tick = __import__("norvane.nodes.halvet", fromlist=["_mark_method_tick"])._mark_method_tick


cdef tuple action_registration_for_class(object action_class, object action_id):
    """The class is never instantiated here: its `tick` attribute goes on as
    it is, and its `ports` list itself (not a copy); a class without `ports`
    gets a new empty list. A non-class is refused unlogged, with the
    TypeError issubclass would raise, but saying what was given."""
    try:
        is_node_class = issubclass(action_class, SimpleActionNode)
    except TypeError:
        if isinstance(action_class, type):
            raise  # a metaclass's own subclass check failed: its error says why
        raise TypeError(not_a_node_class(action_class)) from None
    if not is_node_class:
        message = "节点类 " + action_class.__name__ + " 必须继承自SimpleActionNode"
        log_error(message)
        raise TypeError(message)
    if action_id is None:
        action_id = action_class.__name__
    mark_method_tick(action_class)
    tick = action_class.tick
    ports = getattr(action_class, "ports", [])
    return action_id, tick, ports


cdef str not_a_node_class(object given):
    """What register_action_class says of something that is no class: most
    often None, or an instance of the node class meant."""
    cdef str wanted = "register_action_class 需要一个继承自SimpleActionNode的节点类, 传入的却是 "
    if given is None:
        return wanted + "None"
    given_type = type(given)
    if isinstance(given, SimpleActionNode):
        return (wanted + given_type.__qualname__ + " 的实例; 请传入类本身: register_action_class("
                + given_type.__qualname__ + ")")
    return wanted + given_type.__qualname__ + " 的实例"


cdef object new_core_factory = __import__("norvane.core", fromlist=["BehaviorTreeFactory"]).BehaviorTreeFactory


cdef int store_action_registration(object registrations, str action_id, object tick_functor,
                                   object ports_list) except -1:
    """Appends the registration for later replay. A factory of its own takes
    it first, so what no factory would take (an id that is an element of the
    document's structure, a tick that cannot be called, a ports list with an
    unknown type word) fails here, after the log line, as it does in the
    engines that register at once, and not later inside every worker."""
    log_info(REGISTERING_ACTION + action_id)
    new_core_factory().registerSimpleAction(action_id, tick_functor, ports_list)
    registrations.append((action_id, tick_functor, ports_list))
    return 0
