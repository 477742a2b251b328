"""Runs every benchmark in this folder and prints one table of figures.

Each bench_*.py module defines figures(quick) and returns rows of
(figure, value, unit, target): value is a number (a ratio, or seconds and
bytes where no ratio applies), target is the goal as text or "". quick=True
runs every case at a tiny size, which the test suite uses so that the
scripts keep working; the figures it gives mean nothing.

    python bench/run.py [--quick] [name ...]
"""
import argparse
import importlib
import os
import pathlib
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent


def bench_modules(names=()):
    sys.path.insert(0, str(HERE))
    found = sorted(p.stem for p in HERE.glob("bench_*.py"))
    if names:
        found = [stem for stem in found if stem.removeprefix("bench_") in names]
    return [importlib.import_module(stem) for stem in found]


def format_value(value, unit):
    if unit == "s":
        for scale, suffix in ((1e-9, "ns"), (1e-6, "µs"), (1e-3, "ms")):
            if value < scale * 1000:
                return f"{value / scale:.1f} {suffix}"
        return f"{value:.2f} s"
    if unit == "B":
        if value < 2**10:
            return f"{value:.0f} B"
        if value < 2**20:
            return f"{value / 2**10:.1f} KiB"
        return f"{value / 2**20:.1f} MiB"
    if unit == "x":
        return f"{value:.2f}×"
    return f"{value:.3g} {unit}".strip()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("names", nargs="*")
    args = parser.parse_args(argv)
    rows = []
    for module in bench_modules(args.names):
        rows.extend(module.figures(args.quick))
    print(f"# norvane benchmarks, {time.strftime('%Y-%m-%d')}, "
          f"{os.cpu_count()} cores")
    width = max([len(r[0]) for r in rows] + [6])
    print(f"| {'figure':<{width}} | value | target |")
    print(f"|{'-' * (width + 2)}|---|---|")
    for figure, value, unit, target in rows:
        print(f"| {figure:<{width}} | {format_value(value, unit)} | {target} |")
    return rows


if __name__ == "__main__":
    main()
