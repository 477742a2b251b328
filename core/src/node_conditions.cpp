// How a node with pre- and post-conditions is ticked and halted.
#include "node_conditions.hpp"

#include "norvane/node.hpp"
#include "script_program.hpp"

namespace norvane {

void Node::set_conditions(std::unique_ptr<NodeConditions> conditions) {
    if (conditions->on_halted) {
        conditions->calls_on_halted = tells_halt_;
        tells_halt_ = true;
    }
    ctx_->conditions = std::move(conditions);
}

void Node::tell_halted(KeptErrors &walk) {
    const NodeConditions &c = *ctx_->conditions;
    if (c.calls_on_halted) walk.keep_going([this] { on_halted(); });
    if (c.has(NodeConditions::OnHalted)) walk.keep_going([&] { c.run(NodeConditions::OnHalted, *ctx_); });
}

namespace {

// NodeConditions::test() with a script of one bool entry tested inline: the
// usual pre-condition, run on every tick of its node.
bool holds(const NodeConditions &c, NodeConditions::Which w, const NodeContext &ctx) {
    const Script &s = *c.scripts[w];
    try {
        return script::test(s);
    } catch (const ScriptError &e) {
        script_failed(ctx, NodeConditions::kAttributes[w], s, e);
    }
}

}  // namespace

Status Node::execute_with_conditions() {
    using C = NodeConditions;
    const NodeConditions &c = *ctx_->conditions;
    auto holds = [&](C::Which w) { return c.has(w) && norvane::holds(c, w, *ctx_); };
    auto decided = [&](Status s) {
        set_status(s);
        return s;
    };
    const bool running = status() == Status::Running;
    if (c.pre && !running) {
        if (holds(C::FailureIf)) return after(decided(Status::Failure));
        if (holds(C::SuccessIf)) return after(decided(Status::Success));
        if (holds(C::SkipIf)) return decided(Status::Skipped);
    }
    if (c.has(C::While) && !norvane::holds(c, C::While, *ctx_)) {
        if (running) halt();
        return decided(Status::Skipped);
    }
    Status s = tick();
    set_status(s);
    return c.post ? after(s) : s;
}

// Runs the post-conditions of status `s`, the node's, and returns it.
Status Node::after(Status s) {
    using C = NodeConditions;
    const NodeConditions &c = *ctx_->conditions;
    if (s != Status::Success && s != Status::Failure) return s;
    if (const C::Which own = s == Status::Success ? C::OnSuccess : C::OnFailure; c.has(own)) c.run(own, *ctx_);
    if (c.has(C::Post)) c.run(C::Post, *ctx_);
    return s;
}

}  // namespace norvane
