"""`python -m norvane <module>` runs an extension module as the main program."""
import subprocess
import sys

import pytest

pytestmark = pytest.mark.timeout(60)


def run(*args, code=None):
    command = [sys.executable, "-c", code] if code else [sys.executable, "-m", "norvane", *args]
    return subprocess.run(command, capture_output=True, text=True, timeout=50)


def test_module_body_runs_as_main_and_is_registered_as_main():
    probe = (
        "import sys; from norvane.__main__ import run_module_as_main\n"
        "run_module_as_main('norvane.nodes.halvet', ['a'])\n"
        "main = sys.modules['__main__']\n"
        "print(main.__name__, main.SimpleActionNode.__name__, sys.argv[1:])\n"
    )
    result = run(code=probe)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["__main__", "SimpleActionNode", "['a']"]


@pytest.mark.parametrize("name", ["nodes.halvet", "norvane.nodes.halvet"])
def test_launcher_accepts_short_and_full_names(name):
    assert run(name).returncode == 0


@pytest.mark.parametrize("args", [(), ("nodes.no_such_module",)])
def test_launcher_refuses_missing_or_unknown_module(args):
    result = run(*args)
    assert result.returncode != 0
    assert result.stderr
