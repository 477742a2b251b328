"""Polling for a condition that another thread or process brings about."""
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
