"""`python -m norvane <module>` runs an extension module's example program,
and says plainly when there is none to run."""
import pathlib
import re
import subprocess
import sys

import pytest

from norvane.__main__ import EXAMPLES

pytestmark = pytest.mark.timeout(60)

ROOT = pathlib.Path(__file__).resolve().parents[1]


def run(*args, code=None):
    command = [sys.executable, "-c", code] if code else [sys.executable, "-m", "norvane", *args]
    return subprocess.run(command, capture_output=True, text=True, timeout=50)


def modules_with_an_example():
    """Every built module whose source ends in an example block, read from
    the build's list of modules, so a new example cannot go unlisted."""
    built = re.findall(r"^norvane_cython_module\(norvane\.(\S+) (\S+\.pyx)",
                       (ROOT / "CMakeLists.txt").read_text(encoding="utf-8"), re.MULTILINE)
    return sorted(name for name, source in built
                  if re.search(r'^if __name__ == "__main__":', (ROOT / source).read_text(encoding="utf-8"),
                               re.MULTILINE))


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


@pytest.mark.parametrize("name", ["engine.trigger.talvex", "norvane.engine.trigger.talvex"])
def test_launcher_runs_an_example_by_short_or_full_name(name):
    result = run(name)
    assert result.returncode == 0, result.stderr
    assert "执行动作: Hello World" in result.stdout


# Each record's logger name, as loguru's default sink writes it:
# "time | LEVEL | name:function:line - message".
RECORD_NAME = re.compile(r"^\S+ \S+ \S+ \| \w+ +\| ([\w.]+):")


@pytest.mark.parametrize("name", ["engine.lunnis", "engine.trigger.talvex"])
def test_an_example_logs_under_its_module_name(name):
    result = run(name)
    assert result.returncode == 0, result.stderr
    names = {match[1] for match in map(RECORD_NAME.match, result.stderr.splitlines()) if match}
    assert names == {"norvane." + name}


def test_disabling_norvane_quiets_an_example():
    probe = (
        "from loguru import logger; logger.disable('norvane')\n"
        "from norvane.__main__ import run_module_as_main\n"
        "run_module_as_main('norvane.engine.trigger.talvex', [])\n"
    )
    result = run(code=probe)
    assert result.returncode == 0, result.stderr
    assert "执行动作: Hello World" in result.stdout and result.stderr == ""


@pytest.mark.parametrize("option", ["--help", "-h"])
def test_help_lists_every_module_with_an_example(option):
    result = run(option)
    assert result.returncode == 0, result.stderr
    assert sorted(EXAMPLES) == modules_with_an_example()
    listed = [line.split()[0] for line in result.stdout.splitlines() if line.startswith("  ")]
    assert sorted(listed) == modules_with_an_example()


@pytest.mark.parametrize("args, message", [
    ((), "usage: python -m norvane MODULE"),
    (("nodes.no_such_module",), "norvane: no module named 'norvane.nodes.no_such_module'"),
    (("engine.nothere",), "norvane: no module named 'norvane.engine.nothere'"),
    (("nope.mod",), "norvane: no module named 'norvane.nope.mod'"),
    (("engine.ostrin",), "norvane: norvane.engine.ostrin has no example program"),
    (("norvane.nodes.halvet",), "norvane: norvane.nodes.halvet has no example program"),
])
def test_launcher_refuses_with_one_clear_line(args, message):
    result = run(*args)
    assert result.returncode != 0
    assert "Traceback" not in result.stderr
    assert result.stderr.startswith(message), result.stderr
    assert result.stdout == ""


# The program run without Agno: its import fails as it does where the
# `agent` extra is not installed.
WITHOUT_AGNO = """
import sys

class Uninstalled:
    def find_spec(self, name, path=None, target=None):
        if name.partition(".")[0] == "agno":
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)

sys.meta_path.insert(0, Uninstalled())
sys.argv = ["norvane", "%s"]
from norvane.__main__ import main
main()
"""


@pytest.mark.parametrize("name", ["engine.corvash", "engine.trigger.pellin"])
def test_an_example_without_its_extra_names_the_extra(name):
    result = run(code=WITHOUT_AGNO % name)

    assert result.returncode != 0
    assert result.stderr.splitlines()[-1] == (
        f"ModuleNotFoundError: norvane.{name} requires the 'agent' extra: pip install \"norvane[agent]\"")
    # The missing module's own error stays as the cause.
    assert "ModuleNotFoundError: No module named 'agno'" in result.stderr
    assert result.stdout == ""
