"""Helpers for the background-thread engine tests: waiting on threads by
their target, and recording the pauses a module asks for."""
import threading
import time
import types

from waiting import wait_until


def threads_running(target_name):
    """Live threads whose target is a function of that name."""
    return [t for t in threading.enumerate() if t.name.endswith(f"({target_name})")]


def record_pauses(monkeypatch, module, scale=1.0):
    """Replace `module.time` so that every sleep it asks for is recorded and
    really slept `scale` times as long; returns the list of asked pauses."""
    asked = []

    def sleep(seconds):
        asked.append(seconds)
        time.sleep(seconds * scale)

    monkeypatch.setattr(module, "time", types.SimpleNamespace(sleep=sleep))
    return asked


def stopped_engine(engine):
    """Fixture body: yield `engine`, then stop its tick thread and wait until
    no tick thread is left."""
    yield engine
    engine.stop_tree_thread()
    assert wait_until(lambda: not threads_running("_tree_thread_func")), "tick threads still running"
