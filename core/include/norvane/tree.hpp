#pragma once

#include <cstddef>
#include <memory>

#include "norvane/blackboard.hpp"
#include "norvane/node.hpp"

namespace norvane {

// A built tree: its root node and root blackboard.
class Tree {
public:
    Tree(std::unique_ptr<Node> root, std::shared_ptr<Blackboard> blackboard)
        : root_(std::move(root)), blackboard_(std::move(blackboard)), node_count_(root_->subtree_size()) {}

    // Ticks the root once. Raises RuntimeError if the tree is already being
    // ticked (from one of its own functors or another thread). Whatever a
    // functor raises passes through, after the tree has been halted.
    Status tick_once();
    // Halts every node. Inside a tick of this tree it takes effect when the
    // tick ends, so the walk in progress never sees half-reset state.
    void reset();

    bool is_running() const { return root_->status() == Status::Running; }
    Status status() const { return root_->status(); }
    const Node &root() const { return *root_; }
    std::size_t node_count() const { return node_count_; }
    const std::shared_ptr<Blackboard> &blackboard() const { return blackboard_; }

private:
    std::unique_ptr<Node> root_;
    std::shared_ptr<Blackboard> blackboard_;
    std::size_t node_count_;
    bool ticking_ = false;
    bool reset_pending_ = false;
};

}  // namespace norvane
