/*
 * Declares the functions that each add one group of bound types or functions to the core module.
 */
#pragma once

#include <nanobind/nanobind.h>

namespace norvane::bindings {

namespace nb = nanobind;

void bind_node_handle(nb::module_ &m);
void bind_blackboard(nb::module_ &m);
void bind_tree(nb::module_ &m);
void bind_factory(nb::module_ &m);
void bind_node_model_types(nb::module_ &m);

}  // namespace norvane::bindings
