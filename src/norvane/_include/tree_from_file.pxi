# Building a tree from a file through the engine's own create-from-text
# operation, with the failure reporting every engine repeats.
# Needs module_log.pxi, engine_messages.pxi and tree_file.pxi.
#
# An engine passes its bound create_tree_from_text (or a callable that adds
# its own arguments, such as a tree id), so that an override in a subclass
# builds file trees too:
#     return tree_from_file(file_path, self.create_tree_from_text)


cdef object tree_from_file(str file_path, object create_from_text):
    """The handler covers the build as well: an OSError the core raises while
    building is reported like an unreadable file."""
    require_tree_file(file_path)
    try:
        xml_text = read_tree_file(file_path)
        log_info(CREATING_TREE_FROM_FILE + file_path)
        return create_from_text(xml_text)
    except IOError as error:
        raise tree_file_error(file_path, error)
