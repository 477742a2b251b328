"""A log line that shows a caller's value shows it as the core's error
messages quote a value: the first 64 bytes at most, never part of a UTF-8
sequence, then the full size, so that a large value makes a line and not a
copy of itself."""
import asyncio

import pytest

from engine_support import tree_xml
from norvane.engine.trigger.talvex import AsyncSequentialEngine

pytestmark = pytest.mark.timeout(30)


class Shown:
    """A value whose text is given."""

    def __init__(self, text):
        self.text = text

    def __format__(self, spec):
        return self.text


VALUES = [
    ("short", "norvane", "norvane"),
    ("64 bytes", "x" * 64, "x" * 64),
    ("ascii", "x" * 100_000, "x" * 64 + "... (100000 bytes)"),
    # Three bytes a character: 21 whole characters fit in 64 bytes.
    ("cjk", "值" * 100_000, "值" * 21 + "... (300000 bytes)"),
    ("nul", "a\0b", "a\\0b"),
    ("lone surrogate", "a\ud800b", "a\\ud800b"),
    ("any object", Shown("o" * 1000), "o" * 64 + "... (1000 bytes)"),
]


@pytest.mark.parametrize("value, shown", [v[1:] for v in VALUES], ids=[v[0] for v in VALUES])
def test_async_set_blackboard_data_logs_an_excerpt_of_the_value(log_lines, value, shown):
    async def set_value():
        engine = AsyncSequentialEngine()
        await engine.create_tree_from_text(tree_xml("<AlwaysSuccess/>"))
        log_lines.clear()
        await engine.set_blackboard_data("key", value)
        assert await engine.get_blackboard_data("key") is value

    asyncio.run(set_value())

    assert log_lines == [("DEBUG", "设置黑板数据: key = " + shown)]
