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
