#pragma once

#include <pthread.h>

#include <cstddef>
#include <memory>

#include "norvane/blackboard.hpp"
#include "norvane/node.hpp"

namespace norvane {

// A built tree: its root node and root blackboard. Which threads may use it,
// and when, is the rule in norvane/threading.hpp: the GIL guards it, and a
// tick lets other threads have it only where the tree's state is whole.
class Tree {
public:
    Tree(std::unique_ptr<Node> root, BlackboardRef blackboard)
        : root_(std::move(root)), blackboard_(std::move(blackboard)), node_count_(root_->subtree_size()) {}

    // Ticks the root once. Raises RuntimeError if the tree is already being
    // ticked or reset (from one of its own functors or halts, or another
    // thread) or has been cleared. Whatever a functor, or a signal handler
    // at one of the walk's yield points, raises passes through, after the
    // tree has been halted (what a halt raises then is dropped). A halt
    // that raises during the tick is raised as a functor's error is. A
    // yield point before the walk (norvane/yield_point.hpp) raises what a
    // handler raises with the tree untouched.
    Status tick_once();
    // Halts every node (Node::reset). Inside a tick of this tree it takes
    // effect when the tick ends, so the walk in progress never sees
    // half-reset state, and the first error a halt raises comes out of that
    // tickOnce; otherwise out of this call, once every node is halted.
    // Asked from a halt of this very reset, it is the reset under way.
    void reset();

    bool is_running() const { return root_ && root_->status() == Status::Running; }
    Status status() const { return root_ ? root_->status() : Status::Idle; }
    // Raises RuntimeError once the tree has been cleared.
    const Node &root() const;
    std::size_t node_count() const { return node_count_; }
    const BlackboardRef &blackboard() const { return blackboard_; }

    // Cyclic collector support: every Python reference the nodes hold, and
    // the root blackboard.
    int traverse(visitproc visit, void *arg) const;
    // Drops the nodes (the blackboard clears itself). A tree in the middle
    // of a tick is left alone: the running walk still uses its nodes.
    void clear();

private:
    // Whether a tick or reset of this tree is in progress in this process.
    bool ticking_here();
    void mark_ticking();
    // Runs `walk` (a reset of the nodes) and then marks the tree idle,
    // whatever the walk raises.
    template <class Walk>
    void finish_walk(Walk &&walk);

    std::unique_ptr<Node> root_;
    BlackboardRef blackboard_;
    std::size_t node_count_;
    bool ticking_ = false;
    bool reset_pending_ = false;
    // Where the tick in progress runs: which fork of the process, which thread.
    unsigned tick_generation_ = 0;
    pthread_t ticking_thread_{};
};

}  // namespace norvane
