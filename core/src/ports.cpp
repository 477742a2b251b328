#include "norvane/ports.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "norvane/str_view.hpp"

namespace norvane {
namespace {

using py::Name;
using py::Ref;

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The entry's value under `key`, held: reading it later may run Python code
// that changes the entry. Empty when the entry has no such key, or when the
// lookup fails (which the dict reports the same way).
Ref dict_item(nb::handle entry, Name key) {
    return Ref::borrow(py::guarded([&] { return PyDict_GetItem(entry.ptr(), py::interned(key).ptr()); }));
}

std::string entry_text(std::size_t index) { return "ports list entry " + std::to_string(index); }

// The string value of `key` in a port entry, or nullopt when absent.
std::optional<std::string> string_field(nb::handle entry, Name key, std::size_t index) {
    Ref held = dict_item(entry, key);
    PyObject *v = held.ptr();
    if (!v) return std::nullopt;
    const std::string quoted = "\"" + std::string(py::name_text(key)) + "\"";
    if (!PyUnicode_Check(v))
        throw nb::type_error((entry_text(index) + ": " + quoted + " must be a str, not " + Py_TYPE(v)->tp_name).c_str());
    return std::string(text_arg(v, Refusal::ValueError, quoted, entry_text(index)));
}

}  // namespace

std::string_view trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<bool> parse_bool_literal(std::string_view text) {
    text = trim(text);
    if (iequals(text, "true") || text == "1") return true;
    if (iequals(text, "false") || text == "0") return false;
    return std::nullopt;
}

Ref parse_int_literal(std::string_view text) {
    text = trim(text);
    if (!is_integer_text(text)) return Ref();
    std::string buffer(text);
    Ref value = Ref::steal(PyLong_FromString(buffer.c_str(), nullptr, 10));
    // Python refuses to read integers of more digits than its limit
    // (sys.set_int_max_str_digits); such text is simply not an integer here.
    if (!value.is_valid()) py::clear_error();
    return value;
}

bool is_integer_text(std::string_view text) {
    text = trim(text);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Ref int_value(nb::handle v) {
    if (PyLong_Check(v.ptr())) return Ref::borrow(v);
    // A str with no UTF-8 text (a lone surrogate) is no integer.
    if (PyUnicode_Check(v.ptr()))
        if (auto text = str_view(v.ptr())) return parse_int_literal(*text);
    return Ref();
}

Ref bool_value(nb::handle v) {
    if (PyBool_Check(v.ptr())) return Ref::borrow(v);
    // An int by its truth, which a subclass may compute in Python.
    if (PyLong_Check(v.ptr())) return Ref::borrow(py::truth(v) ? Py_True : Py_False);
    if (PyUnicode_Check(v.ptr()))
        if (auto text = str_view(v.ptr()))
            if (auto b = parse_bool_literal(*text)) return Ref::borrow(*b ? Py_True : Py_False);
    return Ref();
}

std::string bad_default(nb::handle v, bool boolean) {
    // Worded as for a literal of the document that is no such value.
    const char *wanted = boolean ? " is not a boolean (true, false, 1 or 0)" : " is not an integer";
    if (PyUnicode_Check(v.ptr())) return "declared default \"" + excerpt(shown_text(v)) + "\"" + wanted;
    return std::string("declared default of type ") + Py_TYPE(v.ptr())->tp_name + wanted;
}

PortsList read_ports_list(nb::handle ports) {
    PortsList out;
    if (ports.is_none()) return out;
    if (!PyList_Check(ports.ptr()) && !PyTuple_Check(ports.ptr()))
        throw nb::type_error((std::string("ports list must be a list of dicts, not ") + Py_TYPE(ports.ptr())->tp_name).c_str());
    // A snapshot of the items: reading an entry must not depend on the list
    // staying as it is.
    Ref items = py::checked(py::guarded([&] { return PySequence_Tuple(ports.ptr()); }));
    const std::size_t n = static_cast<std::size_t>(PyTuple_GET_SIZE(items.ptr()));
    for (std::size_t i = 0; i < n; ++i) {
        nb::handle entry = PyTuple_GET_ITEM(items.ptr(), i);
        if (!PyDict_Check(entry.ptr()))
            throw nb::type_error((entry_text(i) + " must be a dict, not " + Py_TYPE(entry.ptr())->tp_name).c_str());
        PortSpec spec;
        auto name = string_field(entry, Name::name, i);
        if (!name) throw nb::value_error((entry_text(i) + " has no \"name\"").c_str());
        spec.name = *name;
        const std::string named = entry_text(i) + " (\"" + excerpt(spec.name) + "\")";
        auto type = string_field(entry, Name::type, i);
        if (!type) throw nb::value_error((named + " has no \"type\"").c_str());
        if (*type == "int") spec.type = PortType::Int;
        else if (*type == "string") spec.type = PortType::String;
        else if (*type == "boolean") spec.type = PortType::Boolean;
        else if (*type == "object") spec.type = PortType::Object;
        else if (*type == "any") spec.type = PortType::Any;
        else
            throw nb::value_error((named + ": unknown type \"" + excerpt(*type) +
                                   "\" (expected int, string, boolean, object or any)").c_str());
        if (auto direction = string_field(entry, Name::direction, i)) {
            if (*direction == "input") spec.direction = PortDirection::Input;
            else if (*direction == "output") spec.direction = PortDirection::Output;
            else
                throw nb::value_error(
                    (named + ": unknown direction \"" + excerpt(*direction) + "\" (expected input or output)").c_str());
        }
        string_field(entry, Name::description, i);  // checked for its type only
        // Held: reading it as a boolean may run Python code.
        if (Ref d = dict_item(entry, Name::default_); d.is_valid() && !d.is_none()) {
            const bool boolean = spec.type == PortType::Boolean;
            if ((spec.type == PortType::Int && !int_value(d).is_valid()) || (boolean && !bool_value(d).is_valid()))
                throw nb::value_error((named + ": " + bad_default(d, boolean)).c_str());
            out.defaults.resize(n);
            out.defaults[i] = std::move(d);
        }
        out.specs.push_back(std::move(spec));
    }
    return out;
}

}  // namespace norvane
