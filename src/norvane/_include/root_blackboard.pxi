# Reading, writing and listing root-blackboard entries, with the failure
# handling every engine repeats. Locks, if an engine has any, are the caller's.
# Needs module_log.pxi.


cdef object read_root_entry(object tree, str key):
    """Every failure of the read becomes a logged KeyError, with the caught
    error as its context."""
    try:
        return tree.GetRootBlackboardData(key)
    except Exception as error:
        message = "获取黑板数据失败: " + key + ", 错误: " + str(error)
        log_error(message)
        raise KeyError(message)


cdef int write_root_entry(object tree, str key, object value) except -1:
    try:
        tree.SetRootBlackboardData(key, value)
        log_info("设置黑板数据: " + key)
    except Exception as error:
        log_error("设置黑板数据失败: " + key + ", 错误: " + str(error))
        raise
    return 0


cdef object read_all_root_entries(object tree):
    cdef dict entries
    try:
        # The typed assignment refuses anything but an exact dict or None,
        # inside the handler so that this is logged like a core failure.
        entries = tree.GetAllRootBlackboardData()
        return entries
    except Exception as error:
        log_error("获取所有黑板数据失败, 错误: " + str(error))
        raise
