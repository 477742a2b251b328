# The loops of the commands that tick one tree again and again: until a tick
# gives an awaited status, or a given number of times. Each tick goes
# through the engine's own tick_once; between two ticks the loop asks
# `go_on(context)` whether to tick again, which is where a loop of ticks
# that run no Python code can be ended: by a signal handler's error, or
# because no one waits for the loop any more.
# Needs: the module-level name `NodeStatus`.

ctypedef bint (*GoOn)(object context) except -1


cdef object ticks_before(object engine, str awaited, GoOn go_on, object context):
    """Ticks until a tick returns the NodeStatus member named `awaited`;
    returns how many ticks came before that one, or None once go_on has
    said no."""
    count = 0
    while True:
        status = engine.tick_once()
        # The member is read from the module's NodeStatus at every tick, so
        # the loop follows that name if it is rebound while the loop runs.
        if status == getattr(NodeStatus, awaited):
            return count
        count += 1
        if not go_on(context):
            return None


cdef object statuses_of_ticks(object engine, object n, GoOn go_on, object context):
    """Ticks n times; returns the list of the statuses, or None once go_on
    has said no."""
    statuses = []
    for _ in range(n):
        if statuses and not go_on(context):
            return None
        statuses.append(engine.tick_once())
    return statuses
