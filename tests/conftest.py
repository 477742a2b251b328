"""Fixtures shared by every test folder."""
import pytest
from loguru import logger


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
