#pragma once

#include <Python.h>

#include <optional>
#include <string_view>

namespace norvane {

// The UTF-8 text of a Python str, for lookups that hand any str they cannot
// read (a lone surrogate) on to the full path: nullopt, no exception left set.
inline std::optional<std::string_view> str_view(PyObject *s) {
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(s, &size);
    if (!text) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string_view(text, static_cast<std::size_t>(size));
}

}  // namespace norvane
