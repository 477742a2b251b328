#pragma once

#include <nanobind/nanobind.h>

#include "norvane/status.hpp"

// The few Python objects the core keeps for its whole life: the NodeStatus
// members (compared by identity on every tick), the exception
// type for bad documents, and helpers used to equip node instances.
namespace norvane::py {

namespace nb = nanobind;

void init(nb::module_ &m);

// The NodeStatus members by Status value; set once, when the module loads.
inline PyObject *status_members[4] = {nullptr, nullptr, nullptr, nullptr};

inline nb::handle status_object(Status s) { return status_members[static_cast<int>(s)]; }
// norvane.core.TreeCreationError, which DocumentError becomes in Python.
nb::handle tree_creation_error();
// True and sets `out` when `obj` is one of the NodeStatus members. Inline:
// every action's result goes through it.
inline bool status_from_object(PyObject *obj, Status &out) {
    for (int i = 0; i < 4; ++i) {
        if (obj == status_members[i]) {
            out = static_cast<Status>(i);
            return true;
        }
    }
    return false;
}

// Gives `instance` a `getInput(node, name, default=None)` that also reads its
// own node as `getInput(name, default=None)`, unless it has a getInput: part
// of the method-tick contract in norvane/python_action.hpp.
void give_get_input(nb::handle instance, nb::handle node_handle);

}  // namespace norvane::py
