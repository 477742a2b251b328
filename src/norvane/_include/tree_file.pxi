# Reading a tree file and reporting why it could not be read.
# Needs module_log.pxi.
#
# The caller keeps the handler, so that it can cover the tree creation too:
#     require_tree_file(path)
#     try:
#         xml_text = read_tree_file(path)
#         ...
#     except IOError as error:
#         raise tree_file_error(path, error)

# Its own reference, so that a module need not import os for it.
cdef object _os_path = __import__("os").path

cdef str TREE_FILE_MISSING = "行为树XML文件不存在: "
cdef str TREE_FILE_UNREADABLE = "读取行为树XML文件失败: "


cdef int require_tree_file(str file_path) except -1:
    if not _os_path.exists(file_path):
        message = TREE_FILE_MISSING + file_path
        log_error(message)
        raise FileNotFoundError(message)
    return 0


cdef str read_tree_file(str file_path):
    # Plain utf-8: a byte-order mark stays in the text for the parser to judge.
    with open(file_path, "r", encoding="utf-8") as stream:
        return stream.read()


cdef object tree_file_error(str file_path, object error):
    """The logged OSError that replaces `error`. Raised inside the handler it
    keeps `error` as its context and names no cause."""
    message = TREE_FILE_UNREADABLE + file_path + ", 错误: " + str(error)
    log_error(message)
    return IOError(message)
