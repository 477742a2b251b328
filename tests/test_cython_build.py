"""What the build's Cython step gives every module, checked on a small module
built here with the project's own norvane_cython_module and the real
module_log.pxi: traceback frames that name the right file, line and
function even where two includes raise at the same line number, and log
records that name the module, its source and the function that logged."""
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
FRAMES_STEP = ROOT / "cmake" / "cython_traceback_frames.py"

pytestmark = pytest.mark.timeout(300)

# Padding puts the raise of both includes at the same line number, which is
# asserted below rather than assumed.
FIRST_PXI = """\
# The first include.


def first():
    raise ValueError("first")
"""
SECOND_PXI = """\
# The second include, whose error
# comes at the first one's line.
def second():

    raise KeyError("second")
"""

SOURCE = """\
from loguru import logger

include "module_log.pxi"
include "first.pxi"
include "second.pxi"


def beside_its_lambda():
    return (lambda: 1 // 0)()


def plain():
    log_info("plain")


cdef int helper() except -1:
    log_info("helper")
    return 0


def through_helper():
    helper()


cdef class Owner:
    cdef int method(self) except -1:
        log_info("method")
        return 0

    def visible(self):
        log_info("visible")


def through_method():
    Owner().method()


async def coroutine():
    log_warning("coroutine")


def enclosing():
    def inner():
        log_debug("inner")
    inner()


def caught():
    try:
        1 // 0
    except ZeroDivisionError as error:
        log_error("caught", error)


def through_a_thread():
    # The Python callable, for code that hands the logging to a thread.
    import threading
    thread = threading.Thread(target=_module_log, args=("info", "thread", None))
    thread.start()
    thread.join()


log_info("module level")
"""

CMAKE_LISTS = """\
cmake_minimum_required(VERSION 3.26)
project(probe LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(Python 3.12 REQUIRED COMPONENTS Interpreter Development.Module)
include("{cmake}")
norvane_cython_module(probe.frames src/frames.pyx)
"""


def line_of(text, needle, within=None):
    """The one line holding `needle`, or the first after the line that
    holds `within` (a function's name)."""
    lines = text.splitlines()
    if within is None:
        (number,) = [n for n, line in enumerate(lines, 1) if needle in line]
        return number
    start = line_of(text, within)
    return next(n for n, line in enumerate(lines[start:], start + 1) if needle in line)


@pytest.fixture(scope="module")
def probe_site(tmp_path_factory):
    """A folder from which `probe.frames` imports, built the project's way."""
    import cmake
    import ninja

    project = tmp_path_factory.mktemp("probe")
    include = project / "src" / "norvane" / "_include"
    include.mkdir(parents=True)
    (include / "first.pxi").write_text(FIRST_PXI, encoding="utf-8")
    (include / "second.pxi").write_text(SECOND_PXI, encoding="utf-8")
    shutil.copy(ROOT / "src" / "norvane" / "_include" / "module_log.pxi", include)
    (project / "src" / "frames.pyx").write_text(SOURCE, encoding="utf-8")
    (project / "CMakeLists.txt").write_text(
        CMAKE_LISTS.format(cmake=(ROOT / "cmake" / "NorvaneCython.cmake").as_posix()), encoding="utf-8")

    cmake_bin = pathlib.Path(cmake.CMAKE_BIN_DIR) / "cmake"
    build, site = project / "build", project / "site"
    for command in (
        [cmake_bin, "-S", project, "-B", build, "-G", "Ninja",
         f"-DCMAKE_MAKE_PROGRAM={pathlib.Path(ninja.BIN_DIR) / 'ninja'}",
         f"-DPython_EXECUTABLE={sys.executable}", "-DCMAKE_BUILD_TYPE=Release"],
        [cmake_bin, "--build", build],
        [cmake_bin, "--install", build, "--prefix", site],
    ):
        result = subprocess.run(command, capture_output=True, text=True, timeout=240)
        assert result.returncode == 0, result.stdout + result.stderr
    return site


def run_probe(site, code):
    """Runs `code` in a fresh interpreter that imports probe.frames."""
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=site, capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout


FRAMES = """
import os, traceback
from loguru import logger
logger.remove()
from probe import frames

def frames_of(call):
    try:
        call()
    except Exception as error:
        return [(os.path.basename(f.filename), f.lineno, f.name)
                for f in traceback.extract_tb(error.__traceback__)[1:]]
    raise AssertionError("no error")

for name in {calls}:
    print(frames_of(getattr(frames, name)))
"""


def test_includes_raising_at_one_line_number_each_name_their_own_frame(probe_site):
    line = line_of(FIRST_PXI, "raise ValueError")
    assert line == line_of(SECOND_PXI, "raise KeyError")
    first = [("first.pxi", line, "probe.frames.first")]
    second = [("second.pxi", line, "probe.frames.second")]

    # Each order, and back again: whichever came first must not lend its
    # frame to the other.
    output = run_probe(probe_site, FRAMES.format(calls=["first", "second", "first", "second"]))

    assert output.splitlines() == [repr(first), repr(second), repr(first), repr(second)]


def test_a_function_and_its_lambda_on_one_line_each_name_their_own_frame(probe_site):
    line = line_of(SOURCE, "lambda: 1 // 0")
    output = run_probe(probe_site, FRAMES.format(calls=["beside_its_lambda"]))

    assert output.splitlines() == [repr([("frames.pyx", line, "probe.frames.beside_its_lambda"),
                                         ("frames.pyx", line, "probe.frames.beside_its_lambda.lambda")])]


RECORDS = """
import asyncio
from loguru import logger
logger.remove()
records = []
logger.add(lambda m: records.append(m.record), level=0)
from probe import frames
frames.plain()
frames.through_helper()
frames.through_method()
frames.Owner().visible()
asyncio.run(frames.coroutine())
frames.enclosing()
frames.caught()
frames.through_a_thread()
for r in records:
    exception = r["exception"] and type(r["exception"].value).__name__
    print(repr((r["message"], r["name"], r["module"], r["file"].name, r["file"].path, r["function"],
                r["line"], exception)))
"""


def test_records_name_the_module_its_source_and_the_function_that_logged(probe_site):
    records = [eval(line) for line in run_probe(probe_site, RECORDS).splitlines()]

    source = ("probe.frames", "frames", "frames.pyx", "src/frames.pyx")
    assert records == [
        (message, *source, function, 0, exception)
        for message, function, exception in [
            ("module level", "<module>", None),
            ("plain", "plain", None),
            ("helper", "helper", None),
            ("method", "method", None),
            ("visible", "visible", None),
            ("coroutine", "coroutine", None),
            ("inner", "inner", None),
            ("caught", "caught", "ZeroDivisionError"),
            ("thread", "_module_log", None),
        ]
    ]


def run_frames_step(tmp_path, text):
    generated = tmp_path / "module.cpp"
    generated.write_text(text, encoding="utf-8")
    result = subprocess.run([sys.executable, FRAMES_STEP, generated], capture_output=True, text=True,
                            timeout=30)
    return result, generated


@pytest.mark.parametrize("copies", [0, 2])
def test_the_frames_step_fails_the_build_when_cythons_text_changes(tmp_path, copies):
    lookup = "    py_code = __pyx_find_code_object(c_line ? -c_line : py_line);\n"

    result, generated = run_frames_step(tmp_path, "static void f(void) {\n" + lookup * copies + "}\n")

    assert result.returncode != 0
    assert f"found it {copies} times" in result.stderr
    # Nothing is left that a later build step could compile.
    assert not generated.exists()


def test_the_frames_step_edits_the_lookup_once(tmp_path):
    lookup = "    py_code = __pyx_find_code_object(c_line ? -c_line : py_line);\n"

    result, generated = run_frames_step(tmp_path, "{\n" + lookup + "}\n")

    assert result.returncode == 0, result.stderr
    text = generated.read_text(encoding="utf-8")
    assert text.startswith("{\n" + lookup) and text.count("Py_CLEAR(py_code);") == 1


class FailingTree:
    def SetRootBlackboardData(self, key, value):
        raise ValueError("refused")


def test_an_engine_frame_after_an_earlier_error_names_its_own_include(tmp_path):
    from norvane.engine.ostrin import SequentialEngine

    include = ROOT / "src" / "norvane" / "_include"
    write_line = line_of((include / "root_blackboard.pxi").read_text(encoding="utf-8"), "raise",
                         within=" write_root_entry(")
    missing_line = line_of((include / "tree_file.pxi").read_text(encoding="utf-8"), "raise FileNotFoundError")
    engine = SequentialEngine()
    engine.tree = FailingTree()
    with pytest.raises(ValueError) as written:
        engine.set_blackboard_data("key", 1)
    with pytest.raises(FileNotFoundError) as missing:
        engine.create_tree_from_file(str(tmp_path / "missing.xml"))

    def frames(error):
        """The frames of the engine's module, outermost first."""
        return [(pathlib.Path(str(f.path)).name, f.lineno + 1, f.name) for f in error.traceback
                if f.name.startswith("norvane.engine.ostrin.")]

    # The re-raise leaves a frame of its own, which Cython keeps for its line.
    assert ("root_blackboard.pxi", write_line, "norvane.engine.ostrin.write_root_entry") in frames(written)
    assert frames(missing)[-1] == ("tree_file.pxi", missing_line, "norvane.engine.ostrin.require_tree_file")
