"""Timing helpers shared by the benchmarks: per-call medians and A/B ratios.

Only public tools: time.perf_counter, alternating runs, medians. A ratio is
always measured side by side in one run, so machine load hits both sides.
"""
import contextlib
import os
import statistics
import time


def per_call(fn, number):
    """Seconds per call of fn(), over one batch of `number` calls."""
    start = time.perf_counter()
    for _ in range(number):
        fn()
    return (time.perf_counter() - start) / number


def compare(subject, baseline, number, rounds):
    """Median seconds per call of subject and of baseline, and their ratio.

    The two alternate round by round, so a slow spell of the machine falls
    on both. Returns (subject_seconds, baseline_seconds, ratio)."""
    subject_times, baseline_times = [], []
    for _ in range(rounds):
        subject_times.append(per_call(subject, number))
        baseline_times.append(per_call(baseline, number))
    a = statistics.median(subject_times)
    b = statistics.median(baseline_times)
    return a, b, a / b


@contextlib.contextmanager
def on_one_cpu():
    """Keeps this thread, and the threads and processes it starts meanwhile,
    on one CPU: a hand-off between CPUs costs whatever waking the other one
    costs at that moment, which says nothing about the code measured."""
    if not hasattr(os, "sched_setaffinity"):
        yield
        return
    allowed = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(allowed)})
    try:
        yield
    finally:
        os.sched_setaffinity(0, allowed)
