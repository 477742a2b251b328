#pragma once

// The methods of one blackboard scope as Python calls them: BTreeData's own
// (blackboard_bindings.cpp) and a Tree's root-blackboard methods
// (tree_bindings.cpp) are the same reads and writes.
#include <nanobind/nanobind.h>

#include <memory>
#include <new>
#include <string_view>

#include "norvane/blackboard.hpp"
#include "norvane/str_view.hpp"

namespace norvane::bindings {

namespace nb = nanobind;

// A key handed in by Python, read for `method`'s lookup.
inline std::string_view key_text(nb::str key, const char *method) {
    return text_arg(key, Refusal::TypeError, "the key", method);
}

inline void set_entry(Blackboard &bb, std::string_view key, nb::handle value) { bb.resolve(key)->assign(value); }

inline bool has_entry(const Blackboard &bb, std::string_view key) {
    std::shared_ptr<Slot> slot = bb.find(key);
    return slot && slot->value.is_valid();
}

inline nb::dict all_entries(const Blackboard &bb) {
    nb::dict out;
    // A dict of str keys runs no Python code as it fills.
    for (auto &[key, value] : bb.snapshot())
        if (PyDict_SetItem(out.ptr(), py::text(key).ptr(), value.ptr()) != 0) throw nb::python_error();
    return out;
}

// Fast paths (fast_method.hpp) of get(key) and set(key, value) on the scope
// that `scope` finds in `self`; a missing key is reported by the bound
// function they hand on to.
template <Blackboard &(*scope)(PyObject *)>
PyObject *fast_get_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 1 || !PyUnicode_CheckExact(args[0])) return nullptr;
    Slot *slot = scope(self).slot_of(args[0], false);
    return slot && slot->value.is_valid() ? Py_NewRef(slot->value.ptr()) : nullptr;
}

template <Blackboard &(*scope)(PyObject *)>
PyObject *fast_set_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyUnicode_CheckExact(args[0])) return nullptr;
    Slot *slot = nullptr;
    try {
        slot = scope(self).slot_of(args[0], true);
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
    if (!slot) return nullptr;
    // The caller holds `self`, hence the scope, whose slots are never
    // removed: the slot outlives whatever releasing the old value runs.
    slot->assign(args[1]);
    return Py_NewRef(Py_None);
}

}  // namespace norvane::bindings
