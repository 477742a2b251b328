"""Every benchmark runs at a tiny size, so the scripts cannot rot. The
figures of a quick run mean nothing and are not checked.

Each runs in a process of its own, as `make bench` runs them: some start
processes by fork, which is unsafe in a test process that other tests have
left threads in."""
import pathlib
import subprocess
import sys

import pytest

BENCH = pathlib.Path(__file__).resolve().parents[1] / "bench"
NAMES = sorted(p.stem.removeprefix("bench_") for p in BENCH.glob("bench_*.py"))


@pytest.mark.timeout(180)
@pytest.mark.parametrize("name", NAMES)
def test_benchmark_runs_quickly(name):
    done = subprocess.run([sys.executable, str(BENCH / "run.py"), "--quick", name],
                          capture_output=True, text=True, timeout=150)
    assert done.returncode == 0, done.stderr
    rows = [line for line in done.stdout.splitlines()
            if line.startswith("| ") and not line.startswith("| figure")]
    assert rows, done.stdout
