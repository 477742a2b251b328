"""`python -m norvane engine.lunnis` runs the scheduler's example graph to
its end and logs the dependency order."""
import datetime
import re
import subprocess
import sys

import pytest

LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) .*? - (.*)$")
TASKS = ["Task A", "Task B", "Task C", "Task D", "Task E"]


@pytest.mark.timeout(90)
def test_example_runs_the_graph_in_dependency_order():
    result = subprocess.run([sys.executable, "-m", "norvane", "engine.lunnis"],
                            capture_output=True, text=True, timeout=80)
    assert result.returncode == 0, result.stderr
    times = {}
    for line in result.stderr.splitlines():
        match = LINE.match(line)
        if match:
            times.setdefault(match[2], datetime.datetime.fromisoformat(match[1]))

    def started(task):
        return times[f"任务 {task} 开始执行"]

    def finished(task):
        return times[f"任务 {task} 执行完毕"]

    assert all(f"任务 {task} 执行完毕" in times for task in TASKS), result.stderr
    assert "启动树线程" in times
    # A and B side by side, then C, then D and E.
    assert max(started("Task A"), started("Task B")) <= min(finished("Task A"), finished("Task B"))
    assert started("Task C") >= max(finished("Task A"), finished("Task B"))
    assert min(started("Task D"), started("Task E")) >= finished("Task C")
    assert not [line for line in result.stderr.splitlines() if "| ERROR" in line]
