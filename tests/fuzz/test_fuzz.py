"""A bounded run of the tree-builder fuzzer; `make fuzz` runs it for longer.

The fuzzer runs in a child process, so a crash or a stall fails this test
instead of taking the suite down, and the document it was on is shown."""
import pathlib
import signal
import subprocess
import sys

import pytest

FUZZER = pathlib.Path(__file__).with_name("fuzz_tree_builder.py")
CASES = 2000
SEED = 2026  # fixed, so a failure here reproduces; `make fuzz` varies it


@pytest.mark.timeout(600)
def test_fuzzed_documents_build_or_fail_cleanly(tmp_path):
    case_file = tmp_path / "case.xml"
    command = [sys.executable, str(FUZZER), "--cases", str(CASES), "--seed", str(SEED), "--case-file", str(case_file)]
    try:
        run = subprocess.run(command, capture_output=True, text=True, timeout=540)
        if run.returncode < 0:  # SIGPROF means a case spun, anything else a crash
            problem = f"killed by {signal.Signals(-run.returncode).name}\n{run.stderr[-4000:]}"
        else:
            problem = None if run.returncode == 0 else f"exit status {run.returncode}\n{run.stderr[-4000:]}"
    except subprocess.TimeoutExpired:
        problem = "the fuzzer stalled"
    if problem:
        document = case_file.read_text(encoding="utf-8") if case_file.exists() else ""
        pytest.fail(f"{problem}\nlast document: {document[:3000]!r}")
