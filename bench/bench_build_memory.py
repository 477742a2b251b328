"""Build time and memory of large documents, each measured in a child
process of its own so that its peak is not another figure's.

A child builds one document (or parses it with ElementTree, the yardstick)
and reports the build time, its peak resident size, and the memory the
result keeps: resident size after the build less before, once the
allocator has handed back what it freed."""
import ctypes
import gc
import json
import pathlib
import resource
import subprocess
import sys
import time
import xml.etree.ElementTree as ElementTree

from targets import at_most

HERE = pathlib.Path(__file__).resolve().parent
PAGE = resource.getpagesize()


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


def settle():
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):  # not glibc: resident size stays a little high
        pass


def child(builder, shape, count):
    from documents import factory, flat_actions, nested_actions
    text = (flat_actions if shape == "flat" else nested_actions)(count)
    build = factory().createTreeFromText if builder == "norvane" else ElementTree.fromstring
    settle()
    before = resident_bytes()
    start = time.perf_counter()
    result = build(text)
    seconds = time.perf_counter() - start
    settle()
    kept = resident_bytes() - before
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"seconds": seconds, "kept": kept, "peak": peak, "peak_over_start": peak - before}))
    del result


def measure(builder, shape, count):
    out = subprocess.run([sys.executable, __file__, builder, shape, str(count)], cwd=HERE,
                         capture_output=True, text=True, check=True, timeout=600).stdout
    return json.loads(out)


def elements(shape, count):
    from documents import element_count, flat_actions, nested_actions
    return element_count((flat_actions if shape == "flat" else nested_actions)(count))


def figures(quick):
    big = 1_000 if quick else 100_000
    nested = 300 if quick else 10_000
    built = measure("norvane", "flat", big)
    rows = [
        (f"build {big} actions, in a child process", built["seconds"], "s", ""),
        (f"peak resident size of that child", built["peak"], "B", ""),
        (f"peak growth during that build", built["peak_over_start"], "B", ""),
    ]
    for shape, count in (("flat", big), ("nested", nested)):
        ours = built if shape == "flat" else measure("norvane", shape, count)
        theirs = measure("etree", shape, count)
        n = elements(shape, count)
        rows.append((f"memory per element, {count} {shape} actions", ours["kept"] / n, "B", ""))
        rows.append((f"memory per element ÷ ElementTree's tree, {count} {shape} actions",
                     ours["kept"] / max(theirs["kept"], 1), "x", at_most(1)))
    return rows


if __name__ == "__main__":
    sys.path.insert(0, str(HERE))
    child(sys.argv[1], sys.argv[2], int(sys.argv[3]))
