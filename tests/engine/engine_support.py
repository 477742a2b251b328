"""Test doubles and XML for the engine tests: scripted tick functors, recording fakes."""
import threading

from norvane.core import NodeStatus


def tree_xml(*elements):
    """A MainTree document whose root is a Sequence of the given elements."""
    children = "".join(elements)
    return (
        '<root BTCPP_format="4"><BehaviorTree ID="MainTree">'
        f'<Sequence name="root_sequence">{children}</Sequence>'
        "</BehaviorTree></root>"
    )


class Script:
    """A tick functor that returns a prepared series of statuses, one per tick."""

    def __init__(self):
        self.statuses = []
        self.ticks = 0

    def __call__(self, node):
        self.ticks += 1
        return self.statuses.pop(0) if self.statuses else NodeStatus.SUCCESS


class HeldTick:
    """A tick functor that sets `ticking` and returns SUCCESS only once the
    test sets `release` (or after 20 s): a tick in progress for as long as
    a test needs one."""

    def __init__(self):
        self.ticking, self.release = threading.Event(), threading.Event()

    def __call__(self, node):
        self.ticking.set()
        self.release.wait(20)
        return NodeStatus.SUCCESS


class Recorder:
    """Stands in for a core factory or tree: records calls, answers from `results`.

    A result that is an exception instance is raised instead of returned.
    """

    def __init__(self, **results):
        self.calls = []
        self.results = results

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        def call(*args):
            self.calls.append((name, args))
            result = self.results.get(name)
            if isinstance(result, BaseException):
                raise result
            return result

        return call


def call_in_thread(function, *args):
    """Runs function(*args) in a new daemon thread; returns the thread and a
    list that receives ("ok", result) or ("raised", exception)."""
    outcome = []

    def run():
        try:
            outcome.append(("ok", function(*args)))
        except BaseException as error:
            outcome.append(("raised", error))

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, outcome
