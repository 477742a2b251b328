# Steps every engine repeats around its own tree: the tree check, turning a
# node class into a registration, reading a tree file, the tree status record
# and the three root-blackboard operations.
#
# The including module must bind `os`, `logger` (loguru) and
# `SimpleActionNode` (norvane.nodes.halvet) at module level, and include
# engine_messages.pxi first. Locks, if an engine has any, are the caller's.


cdef int require_tree(object tree) except -1:
    if tree is None:
        logger.error(TREE_NOT_CREATED)
        raise RuntimeError(TREE_NOT_CREATED)
    return 0


cdef tuple action_registration_for_class(object action_class, object action_id):
    """(action_id, tick, ports) for a node class, ready for registration.

    The class object is never instantiated: its `tick` attribute goes to the
    core as it is, and its `ports` list itself (not a copy).
    """
    if not issubclass(action_class, SimpleActionNode):
        message = "节点类 " + action_class.__name__ + " 必须继承自SimpleActionNode"
        logger.error(message)
        raise TypeError(message)
    if action_id is None:
        action_id = action_class.__name__
    tick = action_class.tick
    ports = getattr(action_class, "ports", [])
    return action_id, tick, ports


cdef int require_tree_file(str file_path) except -1:
    if not os.path.exists(file_path):
        message = TREE_FILE_MISSING + file_path
        logger.error(message)
        raise FileNotFoundError(message)
    return 0


cdef str read_tree_file(str file_path):
    with open(file_path, "r", encoding="utf-8") as stream:
        return stream.read()


cdef object tree_file_error(str file_path, object error):
    """The logged OSError for a failed read; raise it inside the handler so
    the caught error stays attached as its context (and no cause is named)."""
    message = TREE_FILE_UNREADABLE + file_path + ERROR_SEPARATOR + str(error)
    logger.error(message)
    return IOError(message)


cdef dict tree_status_record(object tree):
    cdef dict record = {}
    record["is_running"] = tree.isRunning()
    record["root_node"] = tree.rootNode().name()
    record["node_count"] = tree.nodeCount()
    return record


cdef object read_root_entry(object tree, str key):
    try:
        return tree.GetRootBlackboardData(key)
    except Exception as error:
        message = BLACKBOARD_READ_FAILED + key + ERROR_SEPARATOR + str(error)
        logger.error(message)
        raise KeyError(message)


cdef int write_root_entry(object tree, str key, object value) except -1:
    try:
        tree.SetRootBlackboardData(key, value)
        logger.info(BLACKBOARD_WRITTEN + key)
    except Exception as error:
        logger.error(BLACKBOARD_WRITE_FAILED + key + ERROR_SEPARATOR + str(error))
        raise
    return 0


cdef object read_all_root_entries(object tree):
    cdef dict entries
    try:
        # The typed assignment refuses anything but an exact dict or None,
        # inside the handler so that failure is logged like a core failure.
        entries = tree.GetAllRootBlackboardData()
        return entries
    except Exception as error:
        logger.error(BLACKBOARD_LIST_FAILED + str(error))
        raise
