#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "norvane/node_context.hpp"
#include "norvane/python_edges.hpp"
#include "norvane/status.hpp"
#include "norvane/status_observers.hpp"

namespace norvane {

// A node of a built tree. The node graph never changes after the build, so
// the walk may keep `this` across a call into Python.
class Node {
public:
    // `handle` is the node's TreeNode, which owns its context.
    explicit Node(py::Ref handle);
    // The handle may outlive the node: it learns here that the node is gone.
    virtual ~Node();
    Node(const Node &) = delete;
    Node &operator=(const Node &) = delete;

    // Ticks the node and records the result as its status.
    // Inline: a parent's walk calls it once per child per tick.
    Status execute() {
        Status s = tick();
        set_status(s);
        return s;
    }
    // Stops the node and its descendants; all of them go back to IDLE.
    void halt() {
        if (!children_.empty()) halt_children();
        if (keeps_state_) reset_state();
        set_status(Status::Idle);
    }

    Status status() const { return ctx_->status; }
    // The one place a node's status is written: whatever must follow a
    // change of status hooks in here. The observers see the new status in
    // place; what they raise passes through (Tree::tick_once, Tree::reset).
    void set_status(Status s) {
        const Status previous = ctx_->status;
        ctx_->status = s;
        if (ctx_->observers) [[unlikely]]
            if (previous != s) ctx_->observers->notify(handle_, previous, s);
    }
    nb::handle handle() const { return handle_; }
    const std::string &name() const { return ctx_->name; }

    const NodeContext &context() const { return *ctx_; }
    void add_child(std::unique_ptr<Node> child) { children_.push_back(std::move(child)); }
    std::size_t child_count() const { return children_.size(); }
    const Node &child_at(std::size_t i) const { return *children_[i]; }
    // Points this node and its descendants at their tree's observers.
    void set_observers(StatusObservers *observers);
    // This node and all of its descendants.
    std::size_t subtree_size() const;
    // Reports the Python references of this node and its descendants to the
    // cyclic collector; each is owned by exactly one node.
    virtual int traverse(visitproc visit, void *arg) const;

protected:
    virtual Status tick() = 0;
    // Clears the node's own state; children are halted by halt().
    virtual void reset_state() {}

    Node &child(std::size_t i) { return *children_[i]; }
    void halt_children(std::size_t from = 0);
    void halt_child(std::size_t i) { children_[i]->halt(); }

    // Reads an integer parameter of a built-in node (literal or `{key}`).
    long long int_param(std::string_view port_name, long long fallback) const;

    py::Ref handle_;
    NodeContext *ctx_;  // lives inside handle_
    // Cleared by a leaf whose reset_state() does nothing: a walk halts every
    // child it completed, and such a halt then costs no call.
    bool keeps_state_ = true;
    std::vector<std::unique_ptr<Node>> children_;
};

}  // namespace norvane
