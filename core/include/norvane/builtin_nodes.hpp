#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

#include "norvane/node.hpp"

namespace norvane {

// What an attribute of a built-in node holds, and so how the tree builder
// checks and binds it.
enum class ParamKind : std::uint8_t {
    Count,        // an integer of any sign, or `{key}` (num_cycles, success_count)
    NonNegative,  // an integer not below 0, or `{key}` (msec, max_failures)
    Boolean,      // true, false, 1 or 0, or `{key}`
    Value,        // a literal, read as its text, or `{key}`, the entry's value itself
    Status,       // SUCCESS, FAILURE or SKIPPED, as a literal
    Entry,        // names a blackboard entry, with or without braces: bound to its slot
    Output,       // as Entry; when absent, the entry named after the port
};

// A parameter of a built-in node, given as an XML attribute.
struct BuiltinParam {
    std::string_view name;
    bool required;
    ParamKind kind = ParamKind::Count;
};

// What the tree builder needs to know to build one kind of built-in node.
struct BuiltinSpec {
    std::string_view name;
    std::size_t min_children;
    std::size_t max_children;
    std::vector<BuiltinParam> params;
    std::unique_ptr<Node> (*make)(py::Ref);
};

// How many of a Parallel's `children` a success_count or failure_count of
// `count` asks for: a negative count counts back from the number of
// children (-1: all of them). -1 when the count does not fit.
long long parallel_threshold(long long count, std::size_t children);

// nullptr when `element` names no built-in node (the table is in
// builtin_table.cpp).
const BuiltinSpec *find_builtin(std::string_view element);

}  // namespace norvane
