# What travels between a process engine and its children.
# Needs nothing.
#
# A request is the engine command {"type", "params"} plus "sequence", a number
# the parent gives every call to one child. It crosses as one message of two
# pickles, one after the other: its head (sequence, type, size of the params'
# pickle), then its params, the last bytes of the message. The child loads
# the head first, so that a request whose params it cannot load (a class
# only the parent can import, a loader that fails in a child) still gets an
# error reply under its tag, and the child goes on serving. The stop marker
# crosses as the one pickle None. The child answers on its own
# result queue with an envelope (tag, reply): `reply` is the usual triple
# (result type, tree id, result) and `tag` is the request's sequence number,
# or, for the one failure reply a child puts when its own run fails, the
# child process's name. Tags tell the reply a call waits for from the reply
# of an earlier call that ended by an exception, and from the failure reply.
#
# Queues pickle in a background thread, where a value that cannot be pickled
# is only printed and dropped, and the other side then waits for nothing.
# The child therefore pickles what it is about to put first, and the parent
# pickles its requests itself, in the call (process_exchange.pxi), so that
# the failure surfaces in the call that caused it.

cdef object _pickle = __import__("pickle")
cdef object _queue_pickler = __import__(
    "multiprocessing.reduction", fromlist=["ForkingPickler"]).ForkingPickler

# The stop marker as the pickles of its message.
cdef tuple STOP_PARTS = (_pickle.dumps(None),)


cdef inline int require_picklable(object item) except -1:
    """Raises what pickling `item` for a queue raises. The plain pickler
    answers for almost everything; the queue's own, which knows a few more
    kinds of object and is slower to set up, only has the last word."""
    try:
        _pickle.dumps(item, _pickle.HIGHEST_PROTOCOL)
    except Exception:
        _queue_pickler.dumps(item)
    return 0


cdef tuple request_parts(long long sequence, str command_type, dict params):
    """The request as the pickles of its message, head first; raises what
    pickling its params raises. The params are pickled as a queue pickles,
    the head, an int, a str and an int, by the plain pickler."""
    params_part = _queue_pickler.dumps(params)
    head = (sequence, command_type, len(params_part))
    return (_pickle.dumps(head, _pickle.HIGHEST_PROTOCOL), params_part)


# A command table runs the operation named by `cmd_type` on a child's worker
# engine and returns its result, or UNKNOWN_COMMAND for a type it has no row
# for. It tests the type by equality, row after row, so that any value,
# unhashable ones included, is simply not found.
ctypedef object (*command_table)(object engine, object cmd_type, object cmd_params)

cdef object UNKNOWN_COMMAND = object()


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
    return (tag, (result_type, tree_id, result))
