#pragma once

// The makers of the built-in nodes. Each is defined beside its node class
// (control_nodes.cpp, decorator_nodes.cpp, timer_nodes.cpp,
// blackboard_nodes.cpp, loop_queue_nodes.cpp, switch_node.cpp,
// script_nodes.cpp); the table of built-ins
// (builtin_table.cpp) names them, and the tree builder makes SubTree nodes.
#include <nanobind/nanobind.h>

#include <memory>

#include "norvane/node.hpp"
#include "norvane/python_edges.hpp"
#include "node_script.hpp"

namespace norvane {

std::unique_ptr<Node> make_sequence(py::Ref);
std::unique_ptr<Node> make_sequence_with_memory(py::Ref);
std::unique_ptr<Node> make_reactive_sequence(py::Ref);
std::unique_ptr<Node> make_fallback(py::Ref);
std::unique_ptr<Node> make_reactive_fallback(py::Ref);
std::unique_ptr<Node> make_parallel(py::Ref);
std::unique_ptr<Node> make_parallel_all(py::Ref);
std::unique_ptr<Node> make_if_then_else(py::Ref);
std::unique_ptr<Node> make_while_do_else(py::Ref);
std::unique_ptr<Node> make_switch2(py::Ref);
std::unique_ptr<Node> make_switch3(py::Ref);
std::unique_ptr<Node> make_switch4(py::Ref);
std::unique_ptr<Node> make_switch5(py::Ref);
std::unique_ptr<Node> make_switch6(py::Ref);

std::unique_ptr<Node> make_inverter(py::Ref);
std::unique_ptr<Node> make_force_success(py::Ref);
std::unique_ptr<Node> make_force_failure(py::Ref);
std::unique_ptr<Node> make_repeat(py::Ref);
std::unique_ptr<Node> make_retry_until_successful(py::Ref);
std::unique_ptr<Node> make_keep_running_until_failure(py::Ref);
std::unique_ptr<Node> make_run_once(py::Ref);
std::unique_ptr<Node> make_subtree(py::Ref);

std::unique_ptr<Node> make_timeout(py::Ref);
std::unique_ptr<Node> make_delay(py::Ref);
std::unique_ptr<Node> make_sleep(py::Ref);

std::unique_ptr<Node> make_set_blackboard(py::Ref);
std::unique_ptr<Node> make_unset_blackboard(py::Ref);
std::unique_ptr<Node> make_was_entry_updated(py::Ref);
std::unique_ptr<Node> make_skip_unless_updated(py::Ref);
std::unique_ptr<Node> make_wait_value_update(py::Ref);

std::unique_ptr<Node> make_loop_int(py::Ref);
std::unique_ptr<Node> make_loop_double(py::Ref);
std::unique_ptr<Node> make_loop_string(py::Ref);
std::unique_ptr<Node> make_loop_bool(py::Ref);

std::unique_ptr<Node> make_always_success(py::Ref);
std::unique_ptr<Node> make_always_failure(py::Ref);

// Built by the tree builder itself, which compiles their script (of port
// `attribute`) into `script` once every node is built.
std::unique_ptr<Node> make_script(py::Ref, std::string_view attribute, SharedScript *&script);
std::unique_ptr<Node> make_script_condition(py::Ref, std::string_view attribute, SharedScript *&script);
std::unique_ptr<Node> make_precondition(py::Ref, std::string_view attribute, SharedScript *&script, Status otherwise);

}  // namespace norvane
