# Log texts that every engine writes itself, word for word, in its own
# operations. Texts that belong to one shared step live with that step.
# C-level module globals, so including them adds nothing to a module's
# namespace.

cdef str REGISTERING_ACTION = "注册动作节点: "
cdef str CREATING_TREE_FROM_TEXT = "从XML文本创建行为树"
cdef str CREATING_TREE_FROM_FILE = "从文件创建行为树: "
cdef str TREE_RESET = "行为树已重置"
