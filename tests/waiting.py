"""Waiting for a state that another thread or process brings about: polling
for a condition, and seeing a thread reach a blocking wait."""
import contextlib
import sys
import time


def wait_until(predicate, timeout=20.0, period=0.005):
    """Polls `predicate` until it holds or `timeout` seconds have passed and
    returns whether it held, for the caller to assert: a slow machine only
    makes the wait longer, never the test wrong."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(period)
    return bool(predicate())


# A wait on a thread-engine tree (its caller's wait for its turn or its
# reply, a stop's wait for the worker's end, the worker's wait for a
# request) gives the tree's lock up and runs `lambda: None`, compiled from a
# string, at the start of each of its slices: that is where Python raises an
# exception sent to the thread. A thread seen running it is inside such a
# wait, with the lock given up.
_WAIT_SLICE_CODE = eval("lambda: None").__code__


def inside_a_tree_wait(frame, event, arg):
    code = frame.f_code
    return (event == "call" and code.co_filename == "<string>" and code.co_name == "<lambda>"
            and code.co_code == _WAIT_SLICE_CODE.co_code and code.co_consts == _WAIT_SLICE_CODE.co_consts)


# A thread's join about to wait on the lock the thread holds while it runs
# (CPython 3.12's threading); a signal then cuts the join's wait.
def inside_a_join(frame, event, arg):
    return (event == "c_call" and frame.f_code.co_name == "_wait_for_tstate_lock"
            and getattr(arg, "__name__", None) == "acquire")


def inside_a_wait(frame, event, arg):
    """Inside a wait on a tree, or entering a join's wait."""
    return inside_a_tree_wait(frame, event, arg) or inside_a_join(frame, event, arg)


@contextlib.contextmanager
def on_reaching(sign, notice):
    """For the block, profiles the calling thread and calls `notice()` from
    inside it the first time `sign(frame, event, arg)` holds: a positive sign
    that the thread has reached a blocking wait, for a test that must act
    only once it has (send it an exception or a signal, let what it waits
    for happen, check that it was not answered). The profile is gone before
    `notice` runs."""
    previous = sys.getprofile()

    def profile(frame, event, arg):
        if sign(frame, event, arg):
            sys.setprofile(previous)
            notice()

    sys.setprofile(profile)
    try:
        yield
    finally:
        sys.setprofile(previous)
