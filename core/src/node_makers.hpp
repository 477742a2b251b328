#pragma once

// The makers of the built-in nodes. Each is defined beside its node class
// (control_nodes.cpp, decorator_nodes.cpp); the table of built-ins
// (builtin_table.cpp) names them, and the tree builder makes SubTree nodes.
#include <nanobind/nanobind.h>

#include <memory>

#include "norvane/node.hpp"

namespace norvane {

std::unique_ptr<Node> make_sequence(nb::object);
std::unique_ptr<Node> make_sequence_with_memory(nb::object);
std::unique_ptr<Node> make_reactive_sequence(nb::object);
std::unique_ptr<Node> make_fallback(nb::object);
std::unique_ptr<Node> make_reactive_fallback(nb::object);
std::unique_ptr<Node> make_parallel(nb::object);
std::unique_ptr<Node> make_if_then_else(nb::object);
std::unique_ptr<Node> make_while_do_else(nb::object);

std::unique_ptr<Node> make_inverter(nb::object);
std::unique_ptr<Node> make_force_success(nb::object);
std::unique_ptr<Node> make_force_failure(nb::object);
std::unique_ptr<Node> make_repeat(nb::object);
std::unique_ptr<Node> make_retry_until_successful(nb::object);
std::unique_ptr<Node> make_keep_running_until_failure(nb::object);
std::unique_ptr<Node> make_subtree(nb::object);

std::unique_ptr<Node> make_always_success(nb::object);
std::unique_ptr<Node> make_always_failure(nb::object);

}  // namespace norvane
