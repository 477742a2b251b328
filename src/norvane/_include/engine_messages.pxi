# Log texts that every engine writes itself, word for word, in its own
# operations. Texts that belong to one shared step live with that step.
# C-level module globals, so including them adds nothing to a module's
# namespace.

cdef str REGISTERING_ACTION = "注册动作节点: "
cdef str CREATING_TREE_FROM_TEXT = "从XML文本创建行为树"
cdef str CREATING_TREE_FROM_FILE = "从文件创建行为树: "
cdef str TREE_RESET = "行为树已重置"


cdef str call_inside_own_call(str tree_id):
    """Why a call made from a signal handler on the tree its interrupted
    thread waits on is refused: that call could only wait for the one it
    interrupted."""
    return "当前线程已有一条命令在等待行为树 " + tree_id + "，不能在其等待中再次调用该行为树"
