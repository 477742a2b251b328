"""Every benchmark runs at a tiny size, so the scripts cannot rot. The
figures of a quick run mean nothing and are not checked; what the table
shows besides them is.

Each runs in a process of its own, as `make bench` runs them: some start
processes by fork, which is unsafe in a test process that other tests have
left threads in."""
import importlib.util
import pathlib
import subprocess
import sys

import pytest

BENCH = pathlib.Path(__file__).resolve().parents[1] / "bench"
NAMES = sorted(p.stem.removeprefix("bench_") for p in BENCH.glob("bench_*.py"))


def bench_module(name):
    """A module of the bench folder, imported as run.py imports them."""
    sys.path.insert(0, str(BENCH))
    try:
        spec = importlib.util.spec_from_file_location(f"bench_{name}_under_test", BENCH / f"{name}.py")
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module
    finally:
        sys.path.remove(str(BENCH))


@pytest.mark.timeout(180)
@pytest.mark.parametrize("name", NAMES)
def test_benchmark_runs_quickly(name):
    done = subprocess.run([sys.executable, str(BENCH / "run.py"), "--quick", name],
                          capture_output=True, text=True, timeout=150)
    assert done.returncode == 0, done.stderr
    rows = [line for line in done.stdout.splitlines()
            if line.startswith("| ") and not line.startswith("| figure")]
    assert rows, done.stdout
    # The engines' info records stay out of the output; a warning would not.
    assert "| INFO " not in done.stderr, done.stderr


def test_rows_that_miss_their_target_are_marked_and_counted():
    run, targets = bench_module("run"), bench_module("targets")
    rows = [
        ("no target", 5.0, "x", ""),
        ("meets it", 1.1, "x", targets.at_most(1.2)),
        ("misses it", 1.3, "x", targets.at_most(1.2)),
        ("misses a floor", 90.0, "x", targets.at_least(100)),
        ("noise below one", 0.7, "x", targets.about_one(1.25)),
    ]
    lines = run.table(rows)
    marks = {line.split("|")[1].strip(): line.split("|")[-2].strip() for line in lines[2:2 + len(rows)]}
    assert marks == {"no target": "", "meets it": "✓", "misses it": "✗ missed", "misses a floor": "✗ missed",
                     "noise below one": "✓"}
    assert "| 1.30× | ≤ 1.2× | ✗ missed |" in lines[4]
    assert any(line.startswith("✗ missed: 2 of the 4 figures with a target miss it") for line in lines[2 + len(rows):])
