#pragma once

// The UTF-8 text of a Python str, three ways (a str holding a lone surrogate
// has no UTF-8 text; each way says what then happens), and text as error
// messages show it (with excerpt.hpp, which messages quote through).
#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <string_view>

#include "norvane/excerpt.hpp"
#include "norvane/python_edges.hpp"

namespace norvane {

namespace nb = nanobind;

// For lookups that hand any str they cannot read on to the full path:
// nullopt, no exception left set.
inline std::optional<std::string_view> str_view(PyObject *s) {
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(s, &size);
    if (!text) {
        py::clear_error();
        return std::nullopt;
    }
    return std::string_view(text, static_cast<std::size_t>(size));
}

// How text_arg refuses a str with no UTF-8 text.
enum class Refusal {
    TypeError,   // a name or key used to look something up
    ValueError,  // a name the core keeps (an action id, a port's name)
    Document,    // a tree document: TreeCreationError, placed by line and column
};

// For a str handed to the core: its text, or an error that says the str is
// not valid Unicode and where its first lone surrogate sits, rather than
// nanobind's "incompatible function arguments", which tells a caller who
// passed a str that a str was expected. The message names the str as `what`
// ("the port name"), after `where` when given ("getInputInt"). The view
// lives as long as `s`.
std::string_view text_arg(nb::handle s, Refusal refusal, std::string_view what, std::string_view where = {});

// For a message: the text with lone surrogates written as \udXXX escapes.
// Never fails; an object that cannot be shown at all gives "?".
std::string shown_text(nb::handle s);

}  // namespace norvane
