"""Runs yolo_real_checks.py, the YOLO worker with the real Ultralytics
library, in a pytest program of its own. Torch's inference leaves a pool of
threads in the process that ran it for as long as it lives: a test that
forks after it would fork a multi-threaded process, which the tests avoid
whatever their order."""
import pathlib
import subprocess
import sys

import pytest

CHECKS = pathlib.Path(__file__).with_name("yolo_real_checks.py")

pytestmark = pytest.mark.timeout(600)


def test_the_worker_with_the_real_ultralytics(pytestconfig):
    command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--rootdir", str(pytestconfig.rootpath),
               str(CHECKS)]
    checks = subprocess.run(command, capture_output=True, text=True, timeout=550, cwd=pytestconfig.rootpath)
    assert checks.returncode == 0, checks.stdout[-20000:] + checks.stderr[-5000:]
    assert " passed" in checks.stdout, checks.stdout[-20000:]
