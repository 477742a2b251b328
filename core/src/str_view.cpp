#include "norvane/str_view.hpp"

#include <cstdio>

#include "norvane/errors.hpp"
#include "norvane/python_edges.hpp"

namespace norvane {
namespace {

// Where the first lone surrogate of `s` is: its code point and its index, or
// its line and column for a document.
std::string surrogate_place(PyObject *s, bool by_line) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    // A document's byte order mark is dropped before it is read, so it
    // takes no column, as it takes none in the document's other errors.
    const bool bom = by_line && n > 0 && PyUnicode_READ(kind, data, 0) == 0xFEFF;
    Py_ssize_t line = 1, line_start = bom ? 1 : 0, i = line_start;
    Py_UCS4 c = 0;
    for (; i < n; ++i) {
        c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) break;
        // A line ends at a line feed, a carriage return, or the two together.
        if (c == '\n' || (c == '\r' && (i + 1 == n || PyUnicode_READ(kind, data, i + 1) != '\n'))) {
            ++line;
            line_start = i + 1;
        }
    }
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
    std::string place = std::string("a lone surrogate (") + code + ") at ";
    if (by_line) return place + "line " + std::to_string(line) + ", column " + std::to_string(i - line_start + 1);
    return place + "index " + std::to_string(i);
}

}  // namespace

std::string_view text_arg(nb::handle s, Refusal refusal, std::string_view what, std::string_view where) {
    Py_ssize_t size = 0;
    if (const char *text = PyUnicode_AsUTF8AndSize(s.ptr(), &size)) return {text, static_cast<std::size_t>(size)};
    // Only a str with no UTF-8 form is refused here; any other failure (no
    // memory) passes on as it is.
    if (!py::clear_error_if(PyExc_UnicodeEncodeError)) throw nb::python_error();
    std::string message = where.empty() ? std::string() : std::string(where) + ": ";
    message += std::string(what) + " is not valid Unicode: " + surrogate_place(s.ptr(), refusal == Refusal::Document);
    switch (refusal) {
        case Refusal::TypeError: throw nb::type_error(message.c_str());
        case Refusal::ValueError: throw nb::value_error(message.c_str());
        case Refusal::Document: throw DocumentError(message);
    }
    return {};
}

std::string shown_text(nb::handle s) {
    if (auto text = str_view(s.ptr())) return std::string(*text);
    // The error handler is looked up by name, and may be one registered in Python.
    py::Ref bytes = py::Ref::steal(py::guarded([&] { return PyUnicode_AsEncodedString(s.ptr(), "utf-8", "backslashreplace"); }));
    if (!bytes.is_valid()) {
        py::clear_error();
        return "?";
    }
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

}  // namespace norvane
