#pragma once

#include <nanobind/nanobind.h>

#include "norvane/status.hpp"

// The few Python objects the core keeps for its whole life: the NodeStatus
// enum and its members (compared by identity on every tick), the exception
// type for bad documents, and helpers used to equip node instances.
namespace norvane::py {

namespace nb = nanobind;

void init(nb::module_ &m);

nb::handle node_status_type();
nb::handle status_object(Status s);
// norvane.core.TreeCreationError, which DocumentError becomes in Python.
nb::handle tree_creation_error();
// True and sets `out` when `obj` is one of the NodeStatus members.
bool status_from_object(PyObject *obj, Status &out);

// Gives `instance` a `getInput(node, name, default=None)` that also reads its
// own node as `getInput(name, default=None)`, unless it has a getInput.
void give_get_input(nb::handle instance, nb::handle node_handle);

}  // namespace norvane::py
