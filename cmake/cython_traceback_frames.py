"""Makes the traceback frames of one Cython-generated C++ file name the right
file and function: `python cython_traceback_frames.py <generated.cpp>`.

Cython keeps one code object per source line for the frames it adds to a
traceback, keyed by the line number alone (__Pyx_AddTraceback). Two shared
includes that raise at the same line number, or a function and a lambda on
one line, then share one code object, and the second frame shows the file
and function of the first. The edit below takes a cached code object only
when its file and function are this frame's, and otherwise makes a new one,
which replaces the cached one. The line a frame shows is set on the frame
itself and was right before.

The text edited is Cython's own: if it is not found exactly once, the build
stops here and removes the generated file, rather than build a module whose
tracebacks may lie. (The edit covers the AddTraceback for builds of the full
C API, which is what this project builds.)
"""
from edit_step import arguments, edit_file

LOOKUP = "    py_code = __pyx_find_code_object(c_line ? -c_line : py_line);\n"
CHECK = """\
    /* Edited by cmake/cython_traceback_frames.py: the cache key is the line
       alone, so a code object found for it may belong to another file or
       function. */
    if (py_code && !c_line &&
        (PyUnicode_CompareWithASCIIString(py_code->co_filename, filename) != 0 ||
         PyUnicode_CompareWithASCIIString(py_code->co_name, funcname) != 0)) {
        Py_CLEAR(py_code);
    }
"""


def edit(text: str) -> str:
    count = text.count(LOOKUP)
    if count != 1:
        raise ValueError(f"expected Cython's code-object lookup in __Pyx_AddTraceback once, found it "
                         f"{count} times:\n{LOOKUP}Cython's generated text has changed: see this script")
    return text.replace(LOOKUP, LOOKUP + CHECK)


if __name__ == "__main__":
    (generated,) = arguments("GENERATED.cpp")
    edit_file(generated, edit)
