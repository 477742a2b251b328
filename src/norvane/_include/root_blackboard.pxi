# Reading, writing and listing root-blackboard entries, with the failure
# handling every engine repeats.
# Needs module_log.pxi.
#
# An engine with a blackboard lock passes it: it is held around the core call
# alone (and the check of what that call returned), so that the log lines,
# and the log sinks they run, come after it has been released. Any lock the
# engine holds around the whole operation stays the caller's. An engine
# without one (the sequential engine) pays for no context manager.

cdef object read_root_entry(object tree, str key, object blackboard_lock=None):
    """Every failure of the read becomes a logged KeyError, with the caught
    error as its context."""
    try:
        if blackboard_lock is None:
            return tree.GetRootBlackboardData(key)
        with blackboard_lock:
            return tree.GetRootBlackboardData(key)
    except Exception as error:
        message = "获取黑板数据失败: " + key + ", 错误: " + str(error)
        log_error(message)
        raise KeyError(message)


cdef int write_root_entry(object tree, str key, object value, object blackboard_lock=None) except -1:
    try:
        if blackboard_lock is None:
            tree.SetRootBlackboardData(key, value)
        else:
            with blackboard_lock:
                tree.SetRootBlackboardData(key, value)
        log_info("设置黑板数据: " + key)
    except Exception as error:
        log_error("设置黑板数据失败: " + key + ", 错误: " + str(error))
        raise
    return 0


cdef object read_all_root_entries(object tree, object blackboard_lock=None):
    cdef dict entries
    try:
        # The typed assignment refuses anything but an exact dict or None,
        # inside the handler so that this is logged like a core failure.
        if blackboard_lock is None:
            entries = tree.GetAllRootBlackboardData()
        else:
            with blackboard_lock:
                entries = tree.GetAllRootBlackboardData()
        return entries
    except Exception as error:
        log_error("获取所有黑板数据失败, 错误: " + str(error))
        raise
