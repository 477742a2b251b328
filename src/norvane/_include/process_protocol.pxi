# What travels between a process engine and its children, and how often
# either side looks for it.
#
# A request is the engine command {"type", "params"} plus "sequence", a number
# the parent gives every call. The child answers with an envelope
# (tag, reply): `reply` is the usual triple (result type, tree id, result) and
# `tag` is the request's sequence number, or, for the one failure reply a
# child puts when its own run fails, the child process's name (unique among
# the processes one parent creates). Tags let the parent hand every reply to
# the call that asked for it and recognise replies nobody waits for any more.
#
# Queues pickle in a background thread, where a value that cannot be pickled
# is only printed and dropped, and the other side then waits for nothing.
# Both sides therefore pickle what they are about to put first, so that the
# failure surfaces in the call that caused it.

cdef double PROCESS_POLL_PERIOD = 0.01

cdef object _queue_pickler = __import__(
    "multiprocessing.reduction", fromlist=["ForkingPickler"]).ForkingPickler
cdef object QueueEmpty = __import__("queue").Empty


cdef inline int require_picklable(object item) except -1:
    """Pickles `item` as the queue will; raises what pickling raises."""
    _queue_pickler.dumps(item)
    return 0


cdef inline tuple reply_envelope(object tag, object result_type, object tree_id, object result):
    return (tag, (result_type, tree_id, result))
