# The tree status record, keys in this order; values as the core gives them.


cdef dict tree_status_record(object tree):
    cdef dict record = {}
    record["is_running"] = tree.isRunning()
    record["root_node"] = tree.rootNode().name()
    record["node_count"] = tree.nodeCount()
    return record
