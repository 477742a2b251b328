#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

#include "norvane/node.hpp"

namespace norvane {

// An integer parameter of a built-in node, given as an XML attribute.
struct BuiltinParam {
    std::string_view name;
    bool required;
};

// What the tree builder needs to know to build one kind of built-in node.
struct BuiltinSpec {
    std::string_view name;
    std::size_t min_children;
    std::size_t max_children;
    std::vector<BuiltinParam> params;
    std::unique_ptr<Node> (*make)(nb::object);
};

// How many of a Parallel's `children` a success_count or failure_count of
// `count` asks for: a negative count counts back from the number of
// children (-1: all of them). -1 when the count does not fit.
long long parallel_threshold(long long count, std::size_t children);

// nullptr when `element` names no built-in node.
const BuiltinSpec *find_builtin(std::string_view element);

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
