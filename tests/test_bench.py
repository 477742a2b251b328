"""Every benchmark runs at a tiny size, so the scripts cannot rot. The
figures of a quick run mean nothing and are not checked."""
import pathlib
import sys

import pytest

BENCH = pathlib.Path(__file__).resolve().parents[1] / "bench"
sys.path.insert(0, str(BENCH))
import run  # noqa: E402


@pytest.mark.parametrize("module", run.bench_modules(), ids=lambda m: m.__name__)
def test_benchmark_runs_quickly(module):
    rows = module.figures(True)
    assert rows
    for figure, value, unit, target in rows:
        assert isinstance(figure, str) and value >= 0
