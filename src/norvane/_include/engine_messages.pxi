# Log and error texts that every engine writes word for word. Kept as C-level
# module globals so including them adds nothing to a module's namespace.

cdef str TREE_NOT_CREATED = "行为树未创建，请先创建行为树"
cdef str REGISTERING_ACTION = "注册动作节点: "
cdef str CREATING_TREE_FROM_TEXT = "从XML文本创建行为树"
cdef str CREATING_TREE_FROM_FILE = "从文件创建行为树: "
cdef str TREE_FILE_MISSING = "行为树XML文件不存在: "
cdef str TREE_FILE_UNREADABLE = "读取行为树XML文件失败: "
cdef str ERROR_SEPARATOR = ", 错误: "
cdef str TREE_RESET = "行为树已重置"
cdef str BLACKBOARD_READ_FAILED = "获取黑板数据失败: "
cdef str BLACKBOARD_WRITTEN = "设置黑板数据: "
cdef str BLACKBOARD_WRITE_FAILED = "设置黑板数据失败: "
cdef str BLACKBOARD_LIST_FAILED = "获取所有黑板数据失败, 错误: "
