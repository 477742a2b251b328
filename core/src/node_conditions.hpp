#pragma once

// The pre- and post-conditions a document gives a node (_failureIf,
// _successIf, _skipIf, _while, _onSuccess, _onFailure, _post, _onHalted).
// A node holds a block of them only when it has any: the others pay one
// test of a null pointer per tick.
#include <array>
#include <string_view>

#include "node_script.hpp"

namespace norvane {

struct NodeConditions {
    enum Which { FailureIf, SuccessIf, SkipIf, While, OnSuccess, OnFailure, Post, OnHalted, kCount };
    // The attribute of each, in the order of Which.
    static constexpr std::array<std::string_view, kCount> kAttributes = {
        "_failureIf", "_successIf", "_skipIf", "_while", "_onSuccess", "_onFailure", "_post", "_onHalted"};

    // The condition attribute `name` is, or kCount.
    static Which which(std::string_view name) {
        for (int i = 0; i < kCount; ++i)
            if (kAttributes[i] == name) return static_cast<Which>(i);
        return kCount;
    }

    std::array<NodeScript, kCount> scripts;

    const NodeScript &operator[](Which w) const { return scripts[w]; }
};

}  // namespace norvane
