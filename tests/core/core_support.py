"""Helpers shared by the core tests: statuses, documents, scripted functors and threads."""
import os
import threading

from norvane.core import NodeStatus

S, F, R = NodeStatus.SUCCESS, NodeStatus.FAILURE, NodeStatus.RUNNING
K, I = NodeStatus.SKIPPED, NodeStatus.IDLE

# Whether the tests run against the sanitizer build (`make asan`).
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def document(body, tree_id="MainTree"):
    """A one-tree document around `body`."""
    return f'<root BTCPP_format="4"><BehaviorTree ID="{tree_id}">{body}</BehaviorTree></root>'


class Script:
    """A tick functor that returns the given statuses in turn, then repeats the last one."""

    def __init__(self, *statuses):
        self.statuses = statuses
        self.calls = 0

    def __call__(self, node):
        status = self.statuses[min(self.calls, len(self.statuses) - 1)]
        self.calls += 1
        return status


def tick_statuses(tree, n):
    return [tree.tickOnce() for _ in range(n)]


def run_in_thread(fn, *args, stack_size=None, timeout=30):
    """Runs fn(*args) in a new thread, with a stack of `stack_size` bytes if given;
    returns what it returned, or raises what it raised."""
    outcome = {}

    def run():
        try:
            outcome["value"] = fn(*args)
        except BaseException as error:  # handed back to the calling thread
            outcome["error"] = error

    previous = threading.stack_size(stack_size) if stack_size else None
    try:
        thread = threading.Thread(target=run)
        thread.start()
    finally:
        if stack_size:
            threading.stack_size(previous)
    thread.join(timeout=timeout)
    assert not thread.is_alive()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]
