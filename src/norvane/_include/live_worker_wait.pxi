# Waiting for a worker's reply in a one-slot exchange under a condition,
# without trusting the worker to still be there to give it.
#
# A worker can end without replying: an error outside the Exception family
# raised in a tick (SystemExit, KeyboardInterrupt) ends it mid-command, and a
# worker that already ended by its own failure answers nothing more. The wait
# therefore wakes on the worker's notification as usual, and only when a
# period passes without one does it ask whether the worker still lives. A
# live call never pays for the check; a dead worker is noticed within one
# period.

cdef double WORKER_CHECK_PERIOD = 0.05


cdef bint wait_for_reply(object cond, list slot, object worker) except -1:
    """Holding `cond`: waits until slot[0] holds a reply and returns True, or
    returns False once `worker` (anything with is_alive()) has ended with the
    slot still empty. A worker not yet stored (None) is waited for."""
    while slot[0] is None:
        if cond.wait(WORKER_CHECK_PERIOD) or slot[0] is not None:
            continue
        # The lock is held: an ended worker can no longer fill the slot.
        if worker is not None and not worker.is_alive():
            return False
    return True
