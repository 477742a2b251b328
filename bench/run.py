"""Runs every benchmark in this folder and prints one table of figures.

Each bench_*.py module defines figures(quick) and returns rows of
(figure, value, unit, target): value is a number (a ratio, or seconds and
bytes where no ratio applies), target a targets.Target or "" where the
figure has none. A row whose figure misses its target is marked in the
table, and a note under it counts them. quick=True runs every case at a
tiny size, which the test suite uses so that the scripts keep working; the
figures it gives, and so the marks, mean nothing.

The engines log every tree they create and stop at info level; that would
bury the table, so main() shows loguru's records from warnings up, in this
process and in every child it starts (the variable is loguru's own, read
when it is first imported; one set by the caller is kept).

    python bench/run.py [--quick] [name ...]
"""
import argparse
import importlib
import os
import pathlib
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
MISSED = "✗ missed"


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


def mark(value, target):
    """The last column of a row: whether its figure meets its target."""
    if not target:
        return ""
    return "✓" if target.met(value) else MISSED


def table(rows, quick=False):
    """The printed table of `rows`, and the note under it, as lines."""
    width = max([len(r[0]) for r in rows] + [6])
    lines = [f"| {'figure':<{width}} | value | target | met |", f"|{'-' * (width + 2)}|---|---|---|"]
    for figure, value, unit, target in rows:
        lines.append(f"| {figure:<{width}} | {format_value(value, unit)} | {target.text if target else ''} | "
                     f"{mark(value, target)} |")
    with_target = [r for r in rows if r[3]]
    missed = sum(mark(r[1], r[3]) == MISSED for r in with_target)
    lines += ["", f"{MISSED}: {missed} of the {len(with_target)} figures with a target miss it "
                  "(bench/README.md says what each target is). Single figures move by about 10% from run "
                  "to run on a quiet machine, more on a busy one: run again before reading much into a miss."]
    if quick:
        lines.append("Quick run: every case at a tiny size; the figures, and so the marks, mean nothing.")
    return lines


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("names", nargs="*")
    args = parser.parse_args(argv)
    # Before the first import of loguru, which the benchmarks bring in.
    os.environ.setdefault("LOGURU_LEVEL", "WARNING")
    rows = []
    for module in bench_modules(args.names):
        rows.extend(module.figures(args.quick))
    print(f"# norvane benchmarks, {time.strftime('%Y-%m-%d')}, "
          f"{os.cpu_count()} cores")
    print("\n".join(table(rows, args.quick)))
    return rows


if __name__ == "__main__":
    main()
