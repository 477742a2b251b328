#pragma once

// A script a node runs (its `code` port, a pre- or post-condition): the
// compiled script with the attribute it came from, so that a run-time
// error names the node, the attribute and the script.
#include <memory>
#include <string>
#include <string_view>

#include "norvane/node_context.hpp"
#include "norvane/script.hpp"

namespace norvane {

class NodeScript {
public:
    NodeScript() = default;
    NodeScript(std::unique_ptr<Script> script, std::string_view attribute)
        : script_(std::move(script)), attribute_(attribute) {}

    explicit operator bool() const { return script_ != nullptr; }

    void run(const NodeContext &ctx) const {
        try {
            script_->run();
        } catch (const ScriptError &e) {
            failed(ctx, e);
        }
    }
    bool test(const NodeContext &ctx) const {
        try {
            return script_->test();
        } catch (const ScriptError &e) {
            failed(ctx, e);
        }
    }

private:
    // RuntimeError: `Kind "name" (line N): attribute "script": problem`.
    [[noreturn, gnu::cold]] void failed(const NodeContext &ctx, const ScriptError &e) const;

    std::unique_ptr<Script> script_;
    std::string_view attribute_;  // a string literal
};

}  // namespace norvane
