"""Fixtures of the standard node tests."""
import time

import pytest

from stdnode_support import FakeClock


@pytest.fixture
def clock(monkeypatch):
    """`time.time()` frozen at a known instant; move it with `advance`."""
    fake = FakeClock()
    monkeypatch.setattr(time, "time", fake)
    return fake
