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

    std::array<SharedScript, kCount> scripts;
    // Whether any of _failureIf, _successIf and _skipIf is given, and any
    // of _onSuccess, _onFailure and _post: most nodes with conditions have
    // one or two, and skip the tests of the rest.
    bool pre = false, post = false;
    // Whether the node has an on_halted() of its own to call before
    // _onHalted: its tells_halt_ may be set for the script alone.
    bool calls_on_halted = true;

    bool on_halted = false;  // an _onHalted is given

    // Notes that the document gives condition `w`, whose script the tree
    // builder compiles into scripts[w] once every node is built.
    void expect(Which w) {
        pre |= w == FailureIf || w == SuccessIf || w == SkipIf;
        post |= w == OnSuccess || w == OnFailure || w == Post;
        on_halted |= w == OnHalted;
    }
    bool has(Which w) const { return scripts[w] != nullptr; }
    bool test(Which w, const NodeContext &ctx) const { return test_script(*scripts[w], ctx, kAttributes[w]); }
    void run(Which w, const NodeContext &ctx) const { run_script(*scripts[w], ctx, kAttributes[w]); }
};

}  // namespace norvane
