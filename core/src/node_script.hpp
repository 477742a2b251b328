#pragma once

// A script a node runs (its `code` port, a pre- or post-condition), and how
// a run-time error names the node, the attribute and the script. Scripts
// are immutable once compiled, so nodes that hold the same text in the same
// blackboard scope share one (see the tree builder).
#include <memory>
#include <string>
#include <string_view>

#include "norvane/node_context.hpp"
#include "norvane/script.hpp"

namespace norvane {

using SharedScript = std::shared_ptr<const Script>;

// RuntimeError: `Kind "name" (line N): attribute "script": problem`.
[[noreturn, gnu::cold]] void script_failed(const NodeContext &ctx, std::string_view attribute, const Script &script,
                                           const ScriptError &e);

inline void run_script(const Script &script, const NodeContext &ctx, std::string_view attribute) {
    try {
        script.run();
    } catch (const ScriptError &e) {
        script_failed(ctx, attribute, script, e);
    }
}

inline bool test_script(const Script &script, const NodeContext &ctx, std::string_view attribute) {
    try {
        return script.test();
    } catch (const ScriptError &e) {
        script_failed(ctx, attribute, script, e);
    }
}

// A script with the attribute it came from (a string literal).
struct NodeScript {
    SharedScript script;
    std::string_view attribute;

    void run(const NodeContext &ctx) const { run_script(*script, ctx, attribute); }
    bool test(const NodeContext &ctx) const { return test_script(*script, ctx, attribute); }
};

}  // namespace norvane
