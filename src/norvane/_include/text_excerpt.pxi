# `excerpt(text)`: a value's text as a log line quotes it, cut short the way
# the core's error messages quote names and values (at most 64 bytes shown,
# never inside a UTF-8 sequence, then its full size in bytes, a NUL written
# as \0), by the core's own rule (core/include/norvane/excerpt.hpp, a header
# that links nothing of the core). A line that quotes a caller's value then
# stays a line, whatever the value's size.
# Needs nothing.
from libcpp.string cimport string as _std_string

cdef extern from "norvane/excerpt.hpp" namespace "norvane":
    _std_string _core_excerpt "norvane::excerpt" (_std_string text) except +


cdef str excerpt(str text):
    # A lone surrogate has no UTF-8 form; it is shown escaped, as the core
    # shows it.
    return _core_excerpt(text.encode("utf-8", "backslashreplace")).decode("utf-8")
