"""What a benchmark figure is held to: the text its row shows, and the test
run.py applies to mark a row whose figure misses it. bench/README.md says
what each target stands for."""
from dataclasses import dataclass
from typing import Callable


@dataclass(frozen=True)
class Target:
    text: str
    met: Callable[[float], bool]


def at_most(limit):
    """A ratio that must not exceed `limit`."""
    return Target(f"≤ {limit:g}×", lambda value: value <= limit)


def at_least(limit):
    """A ratio that must not fall below `limit`."""
    return Target(f"≥ {limit:g}×", lambda value: value >= limit)


def about_one(band):
    """A ratio of a case to its yardstick that should be about 1: below 1 is
    the yardstick's noise, so only a ratio past `band` misses."""
    return Target(f"≈ 1× (≤ {band:g}×)", lambda value: value <= band)


def under_seconds(limit, text):
    """A time that must stay below `limit` seconds, shown as `text`."""
    return Target(text, lambda value: value < limit)


def at_most_seconds(limit, text):
    """A time that must not exceed `limit` seconds, a figure measured in the
    same run, shown as `text` (which names it)."""
    return Target(text, lambda value: value <= limit)
