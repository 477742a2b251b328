# What travels between a process engine and its children.
# Needs nothing.
#
# A request is the engine command {"type", "params"} plus "sequence", a number
# the parent gives every call to one child. A reply is the usual triple
# (result type, tree id, result) plus a tag: the request's sequence number,
# or, for the one failure reply a child sends when its own run fails, the
# child process's name. Tags tell the reply a call waits for from the reply
# of an earlier call that ended by an exception, and from the failure reply.
#
# Both cross as one message of two pickles, one after the other: a head,
# then the value, the last bytes of the message. A request's head is
# (sequence, type, size of the params' pickle), a reply's (tag, result
# type, tree id, size of the result's pickle). A head holds only numbers and
# texts, so it always loads: the child answers a request whose params it
# cannot load (a class only the parent can import, a loader that fails in a
# child) with an error reply under its tag, and the parent drops a reply
# whose call has ended without loading its result, which may well be what
# it could not load. The stop marker crosses as the one pickle None.
#
# A queue's own put pickles in a background thread, later, where a value
# that cannot be pickled, or that changes meanwhile (a dict a tick thread
# fills), is only printed and dropped, and the other side then waits for
# nothing. So each side pickles what it sends itself, once, in the step that
# sends it, and writes those very bytes: a failure surfaces in the call, or
# as the error reply, of the command that caused it.
#
# A call that ends before its reply has come (Ctrl-C in its caller) leaves
# behind it the notice that it was abandoned: one pickle, the call's
# sequence number. A child serving a command that ticks again and again
# takes anything that comes on its command queue meanwhile (that notice, a
# later call's request, the stop marker) as the sign that no one waits for
# the command any more, and ends it at its next tick; between commands it
# passes the notice over.

cdef object _pickle = __import__("pickle")
cdef object _queue_pickler = __import__(
    "multiprocessing.reduction", fromlist=["ForkingPickler"]).ForkingPickler

# The stop marker as the pickles of its message.
cdef tuple STOP_PARTS = (_pickle.dumps(None),)


cdef inline tuple abandoned_call_parts(long long sequence):
    """The notice that the call `sequence` was abandoned, as the pickles of
    its message."""
    return (_pickle.dumps(sequence, _pickle.HIGHEST_PROTOCOL),)


cdef inline bint is_abandoned_call(object head) except -1:
    """Whether a message whose head is `head` is the notice of an abandoned
    call."""
    return type(head) is int

# Results the plain pickler pickles just as the queue's own does, sooner: a
# status, a count, a flag, a text, nothing.
cdef frozenset _PLAIN_RESULTS = frozenset([
    type(None), bool, int, float, str, __import__("norvane.core", fromlist=["NodeStatus"]).NodeStatus])

# Below this size a message's length prefix and body go out in one write, as
# multiprocessing's connections send them.
cdef Py_ssize_t _ONE_WRITE_BELOW = 16384


cdef inline int require_picklable(object item) except -1:
    """Raises what pickling `item` for a queue raises. The plain pickler
    answers for almost everything; the queue's own, which knows a few more
    kinds of object and is slower to set up, only has the last word."""
    try:
        _pickle.dumps(item, _pickle.HIGHEST_PROTOCOL)
    except Exception:
        _queue_pickler.dumps(item)
    return 0


cdef int name_unpicklable_registration(list registrations, object error) except -1:
    """When `error`, which cut a child's start short, is what pickling one
    of the registrations raises, raises it again, of the same type, with the
    action's id in front: the pickler's own text names only the tick (a
    lambda is "<function <lambda> ...>"), not which of the actions it is."""
    for registration in registrations:
        try:
            _queue_pickler.dumps(registration)
        except Exception as own:
            if type(own) is not type(error) or str(own) != str(error):
                continue
        else:
            continue
        try:
            named = type(error)("动作节点无法序列化: " + registration[0] + ", 错误: " + str(error))
        except Exception:  # a type that takes other arguments: left as it is
            return 0
        raise named
    return 0


cdef tuple request_parts(long long sequence, str command_type, dict params):
    """The request as the pickles of its message, head first; raises what
    pickling its params raises. The params are pickled as a queue pickles,
    the head, an int, a str and an int, by the plain pickler."""
    params_part = _queue_pickler.dumps(params)
    head = (sequence, command_type, len(params_part))
    return (_pickle.dumps(head, _pickle.HIGHEST_PROTOCOL), params_part)


cdef tuple reply_parts(object tag, object result_type, object tree_id, object result):
    """The reply as the pickles of its message, head first; raises what
    pickling its result raises. The result is pickled as a queue pickles
    it, the head by the plain pickler."""
    if type(result) in _PLAIN_RESULTS:
        result_part = _pickle.dumps(result, _pickle.HIGHEST_PROTOCOL)
    else:
        result_part = _queue_pickler.dumps(result)
    head = (tag, result_type, tree_id, len(result_part))
    return (_pickle.dumps(head, _pickle.HIGHEST_PROTOCOL), result_part)


cdef inline object loaded_head(object message):
    """The head of a request or reply message: its first pickle, whose load
    reads nothing of what follows it."""
    return _pickle.loads(message)


cdef inline object loaded_value(object message, Py_ssize_t size):
    """The value of a request or reply message, whose pickle is the last
    `size` bytes of it; raises what loading it raises."""
    return _pickle.loads(memoryview(message)[len(message) - size:])


cdef list framed(tuple parts):
    """The message made of `parts`, one after the other, as the chunks to
    write. Framed as multiprocessing's connections frame a message, a
    signed 4-byte big-endian length, or -1 and an unsigned 8-byte length,
    then the bytes, so that a queue's connection reads it whole. A small
    message is one chunk, a large one is written without being copied."""
    size = 0
    for part in parts:
        size += len(part)
    if size > 0x7fffffff:
        header = (-1).to_bytes(4, "big", signed=True) + size.to_bytes(8, "big")
    else:
        header = size.to_bytes(4, "big")
    if size < _ONE_WRITE_BELOW:
        return [b"".join((header,) + parts)]
    return [header] + list(parts)


# A command table runs the operation named by `cmd_type` on a child's worker
# engine and returns its result, or UNKNOWN_COMMAND for a type it has no row
# for. It tests the type by equality, row after row, so that any value,
# unhashable ones included, is simply not found. A row that ticks again and
# again asks `process`, the serving TreeProcess, between two ticks whether
# its call still waits, and returns CUT_SHORT once it does not.
ctypedef object (*command_table)(object process, object engine, object cmd_type, object cmd_params)

cdef object UNKNOWN_COMMAND = object()
cdef object CUT_SHORT = object()


cdef object shared_command(object engine, object cmd_type, object cmd_params):
    """The rows every worker engine has: status, blackboard and reset."""
    if cmd_type == "get_tree_status":
        return engine.get_tree_status()
    if cmd_type == "get_blackboard_data":
        return engine.get_blackboard_data(cmd_params.get("key"))
    if cmd_type == "set_blackboard_data":
        key = cmd_params.get("key")
        engine.set_blackboard_data(key, cmd_params.get("value"))
        return None
    if cmd_type == "get_all_blackboard_data":
        return engine.get_all_blackboard_data()
    if cmd_type == "reset_tree":
        engine.reset_tree()
        return None
    return UNKNOWN_COMMAND


cdef inline tuple reply_envelope(object tag, object result_type, object tree_id, object result):
    """A reply as a child puts it on a queue of the engine's own process
    (its run() called there, as the tests do), where nothing is pickled."""
    return (tag, (result_type, tree_id, result))
