"""Runs a function in a child process and hands back what it reported."""
import multiprocessing


def result_from_child(method, target, *args, timeout=30):
    """Starts target(*args, outbox) in a `method` child; returns the one item it puts in outbox.

    The child is always joined, and killed if it outlives the wait.
    """
    ctx = multiprocessing.get_context(method)
    outbox = ctx.Queue()
    child = ctx.Process(target=target, args=(*args, outbox))
    child.start()
    try:
        result = outbox.get(timeout=timeout)
    except BaseException:
        # Nothing came in time: the child is stuck, and waiting for it again
        # would only double the test's time.
        child.kill()
        child.join(5)
        raise
    child.join(timeout=timeout)
    if child.is_alive():
        child.kill()
        child.join(5)
    return result
