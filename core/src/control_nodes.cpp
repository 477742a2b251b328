// Control nodes. A child that completes at once lets the walk go on to the
// next child within the same tick; RUNNING suspends the walk until the next.
#include <stdexcept>
#include <string>
#include <vector>

#include "norvane/builtin_nodes.hpp"
#include "norvane/str_view.hpp"
#include "node_makers.hpp"

namespace norvane {
namespace {

// Sequence and Fallback differ only in which status ends the walk early.
// With memory, a failed (resp. succeeded) walk resumes at the child that
// ended it instead of starting over.
class OrderedNode final : public Node {
public:
    OrderedNode(py::Ref handle, Status stops_on, bool memory)
        : Node(std::move(handle)), stops_on_(stops_on), memory_(memory) {}

protected:
    Status tick() override {
        while (index_ < child_count()) {
            Status s = child(index_).execute();
            if (s == Status::Running) return Status::Running;
            if (s == stops_on_) {
                if (memory_) {
                    halt_children(index_);
                } else {
                    halt_children();
                    index_ = 0;
                }
                return s;
            }
            ++index_;
        }
        halt_children();
        index_ = 0;
        return stops_on_ == Status::Failure ? Status::Success : Status::Failure;
    }
    void reset_state() override { index_ = 0; }

private:
    Status stops_on_;
    bool memory_;
    std::size_t index_ = 0;
};

// Reactive variants walk from the first child on every tick, so an earlier
// child can interrupt a later one that is still running.
class ReactiveNode final : public Node {
public:
    ReactiveNode(py::Ref handle, Status stops_on) : Node(std::move(handle)), stops_on_(stops_on) {}

protected:
    Status tick() override {
        for (std::size_t i = 0; i < child_count(); ++i) {
            Status s = child(i).execute();
            if (s == Status::Running) {
                halt_children(i + 1);
                return Status::Running;
            }
            if (s == stops_on_) {
                halt_children();
                return s;
            }
        }
        halt_children();
        return stops_on_ == Status::Failure ? Status::Success : Status::Failure;
    }

private:
    Status stops_on_;
};

class ParallelNode final : public Node {
public:
    using Node::Node;

protected:
    Status tick() override {
        const std::size_t n = child_count();
        const std::size_t success_needed = threshold("success_count", -1);
        const std::size_t failure_needed = threshold("failure_count", 1);
        if (done_.size() != n) done_.assign(n, false);
        for (std::size_t i = 0; i < n; ++i) {
            if (done_[i]) continue;
            Status s = child(i).execute();
            if (s == Status::Success) {
                done_[i] = true;
                ++successes_;
            } else if (s == Status::Failure) {
                done_[i] = true;
                ++failures_;
            }
            if (successes_ >= success_needed) return finish(Status::Success);
            if (failures_ >= failure_needed || n - failures_ < success_needed) return finish(Status::Failure);
        }
        return Status::Running;
    }
    void reset_state() override {
        done_.assign(done_.size(), false);
        successes_ = failures_ = 0;
    }

private:
    // Literal counts were checked when the tree was built; `{key}` counts
    // only now.
    std::size_t threshold(std::string_view port, long long fallback) const {
        const long long count = int_param(port, fallback);
        const long long needed = parallel_threshold(count, children_.size());
        if (needed < 0)
            throw std::runtime_error("Parallel \"" + excerpt(ctx_->name) + "\": " + std::string(port) + " " +
                                     std::to_string(count) + " does not fit " + std::to_string(children_.size()) +
                                     " children");
        return static_cast<std::size_t>(needed);
    }
    Status finish(Status s) {
        halt_children();
        reset_state();
        return s;
    }

    std::vector<bool> done_;
    std::size_t successes_ = 0;
    std::size_t failures_ = 0;
};

class IfThenElseNode final : public Node {
public:
    using Node::Node;

protected:
    Status tick() override {
        if (branch_ == 0) {
            Status c = child(0).execute();
            if (c == Status::Running) return Status::Running;
            if (c == Status::Success) {
                branch_ = 1;
            } else if (child_count() == 3) {
                branch_ = 2;
            } else {
                halt_children();
                return Status::Failure;
            }
        }
        Status s = child(branch_).execute();
        if (s == Status::Running) return Status::Running;
        halt_children();
        branch_ = 0;
        return s;
    }
    void reset_state() override { branch_ = 0; }

private:
    std::size_t branch_ = 0;
};

// Re-evaluates its condition on every tick and switches branch (halting the
// other one) when the condition changes.
class WhileDoElseNode final : public Node {
public:
    using Node::Node;

protected:
    Status tick() override {
        Status c = child(0).execute();
        if (c == Status::Running) return Status::Running;
        Status s;
        if (c == Status::Success) {
            if (child_count() == 3) halt_child(2);
            s = child(1).execute();
        } else {
            halt_child(1);
            if (child_count() < 3) {
                halt_children();
                return Status::Failure;
            }
            s = child(2).execute();
        }
        if (s == Status::Running) return Status::Running;
        halt_children();
        return s;
    }
};

}  // namespace

long long parallel_threshold(long long count, std::size_t children) {
    const long long n = static_cast<long long>(children);
    const long long needed = count < 0 ? n + count + 1 : count;
    return needed < 0 || needed > n ? -1 : needed;
}

std::unique_ptr<Node> make_sequence(py::Ref c) {
    return std::make_unique<OrderedNode>(std::move(c), Status::Failure, false);
}
std::unique_ptr<Node> make_sequence_with_memory(py::Ref c) {
    return std::make_unique<OrderedNode>(std::move(c), Status::Failure, true);
}
std::unique_ptr<Node> make_fallback(py::Ref c) {
    return std::make_unique<OrderedNode>(std::move(c), Status::Success, false);
}
std::unique_ptr<Node> make_reactive_sequence(py::Ref c) {
    return std::make_unique<ReactiveNode>(std::move(c), Status::Failure);
}
std::unique_ptr<Node> make_reactive_fallback(py::Ref c) {
    return std::make_unique<ReactiveNode>(std::move(c), Status::Success);
}
std::unique_ptr<Node> make_parallel(py::Ref c) { return std::make_unique<ParallelNode>(std::move(c)); }
std::unique_ptr<Node> make_if_then_else(py::Ref c) {
    return std::make_unique<IfThenElseNode>(std::move(c));
}
std::unique_ptr<Node> make_while_do_else(py::Ref c) {
    return std::make_unique<WhileDoElseNode>(std::move(c));
}

}  // namespace norvane
