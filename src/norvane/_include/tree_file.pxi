# Reading a tree file and reporting why it could not be read.
# Needs module_log.pxi; uses the module-level name `os` where the module
# binds one.
#
# The caller keeps the handler, so that it can cover the tree creation too:
#     require_tree_file(path)
#     try:
#         xml_text = read_tree_file(path)
#         ...
#     except IOError as error:
#         raise tree_file_error(path, error)

cdef object _tree_file_own_os = __import__("os")

cdef str TREE_FILE_MISSING = "行为树XML文件不存在: "
cdef str TREE_FILE_UNREADABLE = "读取行为树XML文件失败: "


cdef object _module_os():
    """The including module's `os`, looked up at each check, so that an `os`
    (or `os.path.exists`) a test or an application puts in the module is the
    one asked; a module that binds none gets the standard one."""
    return globals().get("os", _tree_file_own_os)


cdef int require_tree_file(str file_path) except -1:
    if not _module_os().path.exists(file_path):
        message = TREE_FILE_MISSING + file_path
        log_error(message)
        raise FileNotFoundError(message)
    return 0


cdef str read_tree_file(str file_path):
    # Plain utf-8: a byte-order mark stays in the text for the parser to judge.
    try:
        with open(file_path, "r", encoding="utf-8") as stream:
            return stream.read()
    except UnicodeDecodeError as error:
        raise tree_file_decode_error(file_path, error) from None


cdef object tree_file_decode_error(str file_path, object error):
    """The decoding error of a file that is not UTF-8, as the host raises it
    (its type, encoding and reason), but naming the file and placing the first
    bad byte in the whole file: by its offset, and by line and column as an
    editor counts them. The read decodes the file in chunks, so `error`
    alone places it in a chunk; the file is read once more to place it, only
    now that it has failed."""
    with open(file_path, "rb") as stream:
        data = stream.read()
    try:
        data.decode("utf-8")
    except UnicodeDecodeError as whole:
        start, end, reason = whole.start, whole.end, whole.reason
    else:  # the file changed since: say what the read met
        return UnicodeDecodeError(error.encoding, error.object, error.start, error.end,
                                  error.reason + " (行为树XML文件: " + file_path + ")")
    head = data[:start]
    line_start = max(head.rfind(b"\n"), head.rfind(b"\r")) + 1
    if line_start == 0 and head.startswith(b"\xef\xbb\xbf"):
        line_start = 3  # a byte-order mark takes no column
    line = head.count(b"\n") + head.count(b"\r") - head.count(b"\r\n") + 1
    column = len(head[line_start:].decode("utf-8")) + 1
    return UnicodeDecodeError(error.encoding, data, start, end,
                              reason + " (行为树XML文件: " + file_path + ", 第 " + str(line)
                              + " 行, 第 " + str(column) + " 列)")


cdef object tree_file_error(str file_path, object error):
    """The logged OSError that replaces `error`. Raised inside the handler it
    keeps `error` as its context and names no cause."""
    message = TREE_FILE_UNREADABLE + file_path + ", 错误: " + str(error)
    log_error(message)
    return IOError(message)
