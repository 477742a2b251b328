# The check that opens every tree operation of an engine.
# Needs module_log.pxi.

cdef str TREE_NOT_CREATED = "行为树未创建，请先创建行为树"


cdef int require_tree(object tree) except -1:
    if tree is None:
        log_error(TREE_NOT_CREATED)
        raise RuntimeError(TREE_NOT_CREATED)
    return 0
