"""Fixtures and hooks shared by every test folder."""
import gc
import signal

import pytest
from loguru import logger

from leftovers import leftovers
from waiting import wait_until

# A shell starts a background job without job control (`make test &` in a
# script, some CI runners) with SIGINT ignored, and every program a test
# starts would inherit that: Python then raises no KeyboardInterrupt, and the
# tests of what Ctrl-C does would fail for the way the suite was launched.
# A handler, unlike SIG_IGN, goes back to the default in each program run.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def pytest_addoption(parser):
    group = parser.getgroup("norvane")
    group.addoption("--reverse-order", action="store_true",
                    help="run the tests last to first: none may depend on those before it")
    group.addoption("--check-leftovers", action="store_true",
                    help="fail a test that leaves a thread, a child process or a /dev/shm file behind")


def pytest_collection_modifyitems(config, items):
    if config.getoption("reverse_order"):
        items.reverse()


@pytest.fixture(autouse=True)
def nothing_left_behind(request):
    """Under --check-leftovers, what a test started has ended, and what it
    made in /dev/shm is gone, a few seconds after its own clean-up at most."""
    if not request.config.getoption("check_leftovers"):
        yield
        return
    before = leftovers()
    yield
    # A cycle that holds a child's queues (an exception's traceback, say)
    # holds their /dev/shm semaphores until it is collected.
    gc.collect()
    wait_until(lambda: leftovers() <= before, timeout=5)
    assert sorted(leftovers() - before, key=repr) == []


def pytest_collection_finish(session):
    """Collecting imports Ultralytics, and torch with it: some 200k objects
    that live as long as the run. Frozen, they are no longer traversed by
    every gc.collect() a test makes to have its engines' finalisers run."""
    gc.collect()
    gc.freeze()


def pytest_sessionfinish(session):
    """Hands the frozen objects back to the collector, so that what the test
    modules made at import (trees, handles) is freed before the interpreter
    ends, as it would be without the freeze."""
    gc.unfreeze()
    gc.collect()


class LogCapture(list):
    """Log lines written while a test runs, as (level name, message) pairs."""

    def write(self, message):
        record = message.record
        self.append((record["level"].name, record["message"]))

    def messages(self, level=None):
        return [text for name, text in self if level is None or name == level]


@pytest.fixture
def log_lines():
    """Capture loguru output at every level; compare with a list of pairs."""
    captured = LogCapture()
    handler_id = logger.add(captured.write, level=0, format="{message}")
    try:
        yield captured
    finally:
        logger.remove(handler_id)
