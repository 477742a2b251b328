"""What the build's Cython step gives every module, checked on a small module
built here with the project's own norvane_cython_module and the real
module_log.pxi: traceback frames that name the right file, line and
function even where two includes raise at the same line number, log
records that name the module and the file, line and function of the log
call, and compiler messages that name the .pyx line of a statement and the
generated file's own line for everything else."""
import pathlib
import shutil
import subprocess
import sys
import textwrap
import types

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
FRAMES_STEP = ROOT / "cmake" / "cython_traceback_frames.py"
LINES_STEP = ROOT / "cmake" / "cython_line_directives.py"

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

LOGS_PXI = """\
# An include's own log calls.
cdef int from_an_include() except -1:
    log_info("include cdef")
    return 0


def include_def():
    log_info("include def")
"""

SOURCE = """\
from loguru import logger

include "module_log.pxi"
include "first.pxi"
include "second.pxi"
include "logs.pxi"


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


cimport cython


@cython.internal
cdef class Hidden:
    def shown(self):
        log_info("hidden")


def through_a_hidden_class():
    Hidden().shown()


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


def in_a_thread():
    log_info("thread")


def through_a_thread():
    import threading
    thread = threading.Thread(target=in_a_thread)
    thread.start()
    thread.join()


def through_the_include():
    from_an_include()


cdef extern from *:
    \"\"\"
    [[deprecated("probe warning")]] static inline int probe_deprecated() { return 0; }
    \"\"\"
    int probe_deprecated()


def warns():
    return probe_deprecated()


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
def probe_build(tmp_path_factory):
    """The probe built the project's way: its sources, its build, the folder
    from which `probe.frames` imports, the build's output and the generated
    C++, and `build()`, which builds again and returns the output."""
    import cmake
    import ninja

    project = tmp_path_factory.mktemp("probe")
    include = project / "src" / "norvane" / "_include"
    include.mkdir(parents=True)
    (include / "first.pxi").write_text(FIRST_PXI, encoding="utf-8")
    (include / "second.pxi").write_text(SECOND_PXI, encoding="utf-8")
    (include / "logs.pxi").write_text(LOGS_PXI, encoding="utf-8")
    shutil.copy(ROOT / "src" / "norvane" / "_include" / "module_log.pxi", include)
    (project / "src" / "frames.pyx").write_text(SOURCE, encoding="utf-8")
    (project / "CMakeLists.txt").write_text(
        CMAKE_LISTS.format(cmake=(ROOT / "cmake" / "NorvaneCython.cmake").as_posix()), encoding="utf-8")

    cmake_bin = pathlib.Path(cmake.CMAKE_BIN_DIR) / "cmake"
    build, site = project / "build", project / "site"

    def run(command):
        result = subprocess.run(command, capture_output=True, text=True, timeout=240)
        assert result.returncode == 0, result.stdout + result.stderr
        return result.stdout + result.stderr

    output = run([cmake_bin, "-S", project, "-B", build, "-G", "Ninja",
                  f"-DCMAKE_MAKE_PROGRAM={pathlib.Path(ninja.BIN_DIR) / 'ninja'}",
                  f"-DPython_EXECUTABLE={sys.executable}", "-DCMAKE_BUILD_TYPE=Release"])
    output += run([cmake_bin, "--build", build])
    run([cmake_bin, "--install", build, "--prefix", site])
    return types.SimpleNamespace(
        include=include, site=site, output=output, generated=build / "cython" / "probe.frames.cpp",
        build=lambda: run([cmake_bin, "--build", build]))


@pytest.fixture(scope="module")
def probe_site(probe_build):
    return probe_build.site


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
frames.through_a_hidden_class()
asyncio.run(frames.coroutine())
frames.enclosing()
frames.caught()
frames.through_the_include()
frames.include_def()
frames.through_a_thread()
for r in records:
    exception = r["exception"] and type(r["exception"].value).__name__
    print(repr((r["message"], r["name"], r["module"], r["file"].name, r["file"].path, r["line"],
                r["function"], exception)))
"""

MODULE = ("frames", "frames.pyx", "src/frames.pyx", SOURCE)
INCLUDE = ("logs", "logs.pxi", "src/norvane/_include/logs.pxi", LOGS_PXI)
# Each log call of the probe, in the order RECORDS makes them: the file and
# the line of the call, and the function it is in.
SITES = [
    ("module level", MODULE, 'log_info("module level")', "<module>", None),
    ("plain", MODULE, 'log_info("plain")', "plain", None),
    ("helper", MODULE, 'log_info("helper")', "helper", None),
    ("method", MODULE, 'log_info("method")', "method", None),
    ("visible", MODULE, 'log_info("visible")', "visible", None),
    ("hidden", MODULE, 'log_info("hidden")', "shown", None),
    ("coroutine", MODULE, 'log_warning("coroutine")', "coroutine", None),
    ("inner", MODULE, 'log_debug("inner")', "inner", None),
    ("caught", MODULE, 'log_error("caught", error)', "caught", "ZeroDivisionError"),
    ("include cdef", INCLUDE, 'log_info("include cdef")', "from_an_include", None),
    ("include def", INCLUDE, 'log_info("include def")', "include_def", None),
    ("thread", MODULE, 'log_info("thread")', "in_a_thread", None),
]


def test_records_name_the_module_and_the_file_line_and_function_of_the_call(probe_site):
    records = [eval(line) for line in run_probe(probe_site, RECORDS).splitlines()]

    assert records == [
        (message, "probe.frames", module, name, path, line_of(text, call), function,
         exception)
        for message, (module, name, path, text), call, function, exception in SITES
    ]


def presumed_places(text):
    """The (file, line) a compiler reports for each line of a C++ text, as
    its #line directives set them; None for a directive itself."""
    places, file, line = [], None, 1
    for physical in text.splitlines():
        if physical.startswith("#line "):
            number, _, quoted = physical[len("#line "):].partition(" ")
            file, line = quoted.strip('"'), int(number)
            places.append(None)
            continue
        places.append((file, line))
        line += 1
    return places


def test_compiler_messages_name_the_statement_or_the_generated_line(probe_build):
    build_output, generated = probe_build.output, probe_build.generated
    text = generated.read_text(encoding="utf-8")
    places = presumed_places(text)

    def place_of(needle):
        (index,) = [i for i, line in enumerate(text.splitlines()) if needle in line]
        file, line = places[index]
        return (file or str(generated), line, index + 1)

    # A warning about a statement's code names the statement.
    assert f"src/frames.pyx:{line_of(SOURCE, 'return probe_deprecated()')}:" in build_output
    assert "probe_deprecated" in build_output
    # So does the place a log call reads as __FILE__ and __LINE__.
    log_calls = {places[i] for i, line in enumerate(text.splitlines()) if "= NORVANE_LOG_INFO(" in line}
    assert ("src/frames.pyx", line_of(SOURCE, 'log_info("plain")')) in log_calls
    # Code Cython places in no source, after code it does place, is reported
    # at its own line of the generated file: runtime support declared ahead
    # of the functions, and defined after them.
    for needle in ("/* Refnanny.proto */", "py_code = __pyx_find_code_object(c_line ? -c_line : py_line);"):
        file, line, physical = place_of(needle)
        assert (file, line) == (str(generated), physical), needle


def test_a_rebuild_translates_a_module_again_only_when_an_input_changed(probe_build):
    translated = "Cython probe.frames"

    assert translated not in probe_build.build()
    (probe_build.include / "logs.pxi").touch()
    assert translated in probe_build.build()
    assert translated not in probe_build.build()


def run_step(tmp_path, text, step=FRAMES_STEP):
    """Runs one of the build's steps over `text` as a generated file."""
    generated = tmp_path / "module.cpp"
    generated.write_text(text, encoding="utf-8")
    result = subprocess.run([sys.executable, step, generated], capture_output=True, text=True, timeout=30)
    return result, generated


@pytest.mark.parametrize("copies", [0, 2])
def test_the_frames_step_fails_the_build_when_cythons_text_changes(tmp_path, copies):
    lookup = "    py_code = __pyx_find_code_object(c_line ? -c_line : py_line);\n"

    result, generated = run_step(tmp_path, "static void f(void) {\n" + lookup * copies + "}\n")

    assert result.returncode != 0
    assert f"found it {copies} times" in result.stderr
    # Nothing is left that a later build step could compile.
    assert not generated.exists()


def test_the_frames_step_edits_the_lookup_once(tmp_path):
    lookup = "    py_code = __pyx_find_code_object(c_line ? -c_line : py_line);\n"

    result, generated = run_step(tmp_path, "{\n" + lookup + "}\n")

    assert result.returncode == 0, result.stderr
    text = generated.read_text(encoding="utf-8")
    assert text.startswith("{\n" + lookup) and text.count("Py_CLEAR(py_code);") == 1


HEADING = "/* #### Code section: utility_code_proto ### */\n"
UTILITY = '#line 1 "cython_utility"\n'


@pytest.mark.parametrize("text, found", [
    ("int a;\n" + UTILITY, "found 0 headings and 1 such lines"),
    (HEADING + "int a;\n", "found 1 headings and 0 such lines"),
    (HEADING + UTILITY + UTILITY, "found 1 headings and 2 such lines"),
], ids=["no heading", "no utility directive", "two utility directives"])
def test_the_line_step_fails_the_build_when_cythons_text_changes(tmp_path, text, found):
    result, generated = run_step(tmp_path, text, step=LINES_STEP)

    assert result.returncode != 0
    assert found in result.stderr
    assert not generated.exists()


def test_the_line_step_gives_unplaced_code_its_own_lines(tmp_path):
    text = '#line 9 "m.pyx"\nint placed;\n' + HEADING + "int proto;\n" + UTILITY + "int utility;\n"

    result, generated = run_step(tmp_path, text, step=LINES_STEP)

    assert result.returncode == 0, result.stderr
    edited = generated.read_text(encoding="utf-8")
    places = dict(zip(edited.splitlines(), presumed_places(edited)))
    lines = edited.splitlines()
    assert places["int placed;"] == ("m.pyx", 9)
    for declaration in ("int proto;", "int utility;"):
        assert places[declaration] == (str(generated), lines.index(declaration) + 1)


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
