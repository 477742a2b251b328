#pragma once

// Element names that a behaviour-tree document gives a meaning of its own.
// The tree builder reads them as the document's structure, never as the name
// of a node, so an action registered under one of them could never be built:
// registration refuses them (check_action_id); the engines that only store
// registrations hand each to a factory of their own first, so they refuse
// the same ids.
#include <array>
#include <string_view>

namespace norvane::document {

inline constexpr std::string_view kRoot = "root";
inline constexpr std::string_view kBehaviorTree = "BehaviorTree";
inline constexpr std::string_view kSubTree = "SubTree";
inline constexpr std::string_view kTreeNodesModel = "TreeNodesModel";
// <Action ID="..."/> and <Condition ID="..."/> name their action in ID.
inline constexpr std::string_view kAction = "Action";
inline constexpr std::string_view kCondition = "Condition";

inline constexpr std::array kStructural = {kRoot, kBehaviorTree, kSubTree, kTreeNodesModel, kAction, kCondition};

inline bool is_structural(std::string_view name) {
    for (std::string_view s : kStructural)
        if (s == name) return true;
    return false;
}

}  // namespace norvane::document
