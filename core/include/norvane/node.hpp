#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "norvane/kept_errors.hpp"
#include "norvane/node_context.hpp"
#include "norvane/python_edges.hpp"
#include "norvane/status.hpp"

namespace norvane {

struct NodeConditions;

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
        if (ctx_->conditions) [[unlikely]]
            return execute_with_conditions();
        Status s = tick();
        set_status(s);
        return s;
    }
    // Halts the node and its descendants, depth-first: a node's children
    // before the node itself. Each goes back to IDLE, and one that was
    // RUNNING is told (on_halted), once. Every node is halted whatever a
    // step raises; then the first error comes out (norvane/kept_errors.hpp).
    void halt() {
        if (idles_alone()) [[likely]]
            return set_status(Status::Idle);
        KeptErrors walk;
        halt_node(true, walk);
        walk.finish();
    }
    // The same as a part of `walk`, which keeps the errors.
    void halt(KeptErrors &walk) { halt_subtree(true, walk); }
    // The same without telling anyone, the status observers included: for
    // a copy of a tree whose run goes on elsewhere (a forked child), where a
    // halt would stop what the original still drives. It runs no Python
    // code: it may happen inside the collector's clear (Tree::clear).
    void rewind() {
        KeptErrors walk;
        halt_subtree(false, walk);
        walk.finish();
    }
    // halt(), and then every node of the subtree forgets what it keeps from
    // one run to the next (RunOnce's run, the writes an entry-updated node
    // has seen): what a reset of the whole tree does.
    void reset();

    Status status() const { return ctx_->status; }
    // The one place a node's status is written: whatever must follow a
    // change of status hooks in here. The observers see the new status in
    // place; what they raise passes through (Tree::tick_once, Tree::reset).
    // A halt writes IDLE with the overload below, which has its walk at
    // hand for an observer that raises (see idles_alone()).
    void set_status(Status s) {
        if (observed_) [[unlikely]]
            return set_observed_status(s, nullptr);
        ctx_->status = s;
    }
    // The same inside a halt walk, which keeps what the observers raise
    // until every node is halted (norvane/kept_errors.hpp); or, not
    // telling, without them.
    void set_status(Status s, KeptErrors &walk, bool tell) {
        if (observed_ && tell) [[unlikely]]
            return set_observed_status(s, &walk);
        ctx_->status = s;
    }
    nb::handle handle() const { return handle_; }
    const std::string &name() const { return ctx_->name; }

    const NodeContext &context() const { return *ctx_; }
    void add_child(std::unique_ptr<Node> child) { children_.push_back(std::move(child)); }
    // Gives the node its pre- and post-conditions (kept in its context),
    // once, when it is built.
    void set_conditions(std::unique_ptr<NodeConditions> conditions);
    std::size_t child_count() const { return children_.size(); }
    const Node &child_at(std::size_t i) const { return *children_[i]; }
    // Tells this node and its descendants whether their tree has observers.
    void set_observed(bool observed);
    // Points this node and its descendants at the tree that holds them.
    void set_tree(Tree *tree);
    // This node and all of its descendants.
    std::size_t subtree_size() const;
    // Reports the Python references of this node and its descendants to the
    // cyclic collector; each is owned by exactly one node.
    virtual int traverse(visitproc visit, void *arg) const;

protected:
    virtual Status tick() = 0;
    // Clears the node's own state of the current run; children are halted
    // by halt(). Called on every halt, RUNNING or not.
    virtual void reset_state() {}
    // Called once the node, halted while RUNNING, is IDLE again; only when
    // tells_halt_ is set. An error it throws is kept by the halt's walk.
    virtual void on_halted() {}
    // Clears what the node keeps from one run to the next (see reset()).
    virtual void forget() {}

    Node &child(std::size_t i) { return *children_[i]; }
    // Halts children `from` on, as one walk.
    void halt_children(std::size_t from = 0) {
        KeptErrors walk;
        for (std::size_t i = from; i < children_.size(); ++i) children_[i]->halt_subtree(true, walk);
        walk.finish();
    }
    void halt_child(std::size_t i) { children_[i]->halt(); }

    // Reads an integer parameter of a built-in node (literal or `{key}`).
    long long int_param(std::string_view port_name, long long fallback) const;
    // The same for one that must not be negative (milliseconds, counts):
    // a `{key}` entry below 0 makes the tick raise RuntimeError.
    long long non_negative_param(std::string_view port_name, long long fallback) const;
    // Reads a boolean parameter of a built-in node (literal or `{key}`).
    bool bool_param(std::string_view port_name, bool fallback) const;

    py::Ref handle_;
    NodeContext *ctx_;  // lives inside handle_
    std::vector<std::unique_ptr<Node>> children_;
    // The flags come last: a derived node's first small member goes in
    // their tail padding, which keeps the most common node, an action, in
    // a smaller allocation.
    //
    // Cleared by a leaf whose reset_state() does nothing: a walk halts every
    // child it completed, and such a halt then costs no call.
    bool keeps_state_ = true;
    // Set by a node with an on_halted(); the others pay one test per halt.
    bool tells_halt_ = false;
    // Whether the tree has status observers (Tree::add_status_observer).
    // Here rather than in the context: a walk has the node at hand already.
    bool observed_ = false;

private:
    void forget_subtree();
    // set_status() of an observed node: out of line, so that the inline
    // walks stay small and an unobserved write reads nothing but the flag.
    [[gnu::noinline]] void set_observed_status(Status s, KeptErrors *walk);
    // The walk of every halt, inline for the common leaf, which has nothing
    // to do but go IDLE: every walk halts each child it completed.
    void halt_subtree(bool tell, KeptErrors &walk) {
        if (idles_alone()) [[likely]]
            return set_status(Status::Idle, walk, tell);
        halt_node(tell, walk);
    }
    // Whether halting this node is only making it IDLE: a leaf with no
    // state of a run and nobody to tell. Whatever a halt must run besides
    // (a script) makes this false, and runs in halt_node() through
    // walk.keep_going(); the status observers are told by set_status(),
    // through the same walk, so that an unobserved leaf tests no more.
    bool idles_alone() const { return children_.empty() && !keeps_state_ && !tells_halt_; }
    // The rest of the walk (node.cpp). The status goes to IDLE before the
    // node is told: a halt that calls back into the tree finds it halted,
    // and halts it no more.
    void halt_node(bool tell, KeptErrors &walk);
    // For a node with conditions, whose tells_halt_ may be set for its
    // _onHalted alone: on_halted() where the node has its own, then the
    // script, each as a step of the walk (node_conditions.cpp).
    void tell_halted(KeptErrors &walk);
    // execute() for a node with conditions.
    Status execute_with_conditions();
    // Runs the post-conditions of status `s` and returns it.
    Status after(Status s);

};

}  // namespace norvane
