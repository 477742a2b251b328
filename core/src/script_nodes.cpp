// The built-ins that run scripts: Script, ScriptCondition and Precondition.
#include <stdexcept>
#include <string>

#include "norvane/node.hpp"
#include "norvane/str_view.hpp"
#include "node_makers.hpp"
#include "node_script.hpp"

namespace norvane {

// Never returns: the message names the node's kind, name and line, the attribute, the script's
// source and the script's own error.
void script_failed(const NodeContext &ctx, std::string_view attribute, const Script &script, const ScriptError &e) {
    throw std::runtime_error(excerpt(ctx.kind) + " \"" + excerpt(ctx.name) + "\" (line " + std::to_string(ctx.line) +
                             "): " + std::string(attribute) + " \"" + excerpt(script.source()) + "\": " + e.what());
}

namespace {

// Serves two node kinds: with condition_ false the script only runs and the node succeeds,
// otherwise its truth decides Success or Failure.
class ScriptNode final : public Node {
public:
    ScriptNode(py::Ref handle, NodeScript code, bool condition)
        : Node(std::move(handle)), code_(std::move(code)), condition_(condition) {
        keeps_state_ = false;
    }
    SharedScript &script() { return code_.script; }

protected:
    Status tick() override {
        if (!condition_) {
            code_.run(*ctx_);
            return Status::Success;
        }
        return code_.test(*ctx_) ? Status::Success : Status::Failure;
    }

private:
    NodeScript code_;
    bool condition_;
};

// Checks its `if` before the child starts, never while it runs.
class PreconditionNode final : public Node {
public:
    PreconditionNode(py::Ref handle, NodeScript condition, Status otherwise)
        : Node(std::move(handle)), condition_(std::move(condition)), otherwise_(otherwise) {}
    SharedScript &script() { return condition_.script; }

protected:
    Status tick() override {
        // Tested only while the child is not Running, so a child already running continues even if
        // the condition has turned false; a false test returns otherwise_ without ticking the
        // child.
        if (child(0).status() != Status::Running && !condition_.test(*ctx_)) return otherwise_;
        return child(0).execute();
    }

private:
    NodeScript condition_;
    Status otherwise_;
};

}  // namespace

// Each maker builds its node with no script yet and hands back, through `script`, the address of
// the node's SharedScript for the caller to fill; the node is heap-allocated, so that address
// stays valid while the node lives.
std::unique_ptr<Node> make_script(py::Ref handle, std::string_view attribute, SharedScript *&script) {
    auto node = std::make_unique<ScriptNode>(std::move(handle), NodeScript{nullptr, attribute}, false);
    script = &node->script();
    return node;
}
std::unique_ptr<Node> make_script_condition(py::Ref handle, std::string_view attribute, SharedScript *&script) {
    auto node = std::make_unique<ScriptNode>(std::move(handle), NodeScript{nullptr, attribute}, true);
    script = &node->script();
    return node;
}
std::unique_ptr<Node> make_precondition(py::Ref handle, std::string_view attribute, SharedScript *&script,
                                        Status otherwise) {
    auto node = std::make_unique<PreconditionNode>(std::move(handle), NodeScript{nullptr, attribute}, otherwise);
    script = &node->script();
    return node;
}

}  // namespace norvane
