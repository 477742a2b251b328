// Control nodes. A child that completes at once lets the walk go on to the
// next child within the same tick; RUNNING suspends the walk until the next.
// A SKIPPED child is passed over as if absent; a node whose children were
// all skipped is SKIPPED itself.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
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
            if (s == Status::Skipped) {
                ++index_;
                continue;
            }
            ran_ = true;
            if (s == Status::Running) return Status::Running;
            if (s == stops_on_) {
                if (memory_) {
                    halt_children(index_);
                } else {
                    halt_children();
                    index_ = 0;
                }
                ran_ = false;
                return s;
            }
            ++index_;
        }
        halt_children();
        index_ = 0;
        if (!std::exchange(ran_, false)) return Status::Skipped;
        return stops_on_ == Status::Failure ? Status::Success : Status::Failure;
    }
    void reset_state() override {
        index_ = 0;
        ran_ = false;
    }

private:
    Status stops_on_;
    bool memory_;
    std::size_t index_ = 0;
    bool ran_ = false;  // a child of this run was not skipped
};

// Reactive variants walk from the first child on every tick, so an earlier
// child can interrupt a later one that is still running.
class ReactiveNode final : public Node {
public:
    ReactiveNode(py::Ref handle, Status stops_on) : Node(std::move(handle)), stops_on_(stops_on) {}

protected:
    Status tick() override {
        bool ran = false;
        for (std::size_t i = 0; i < child_count(); ++i) {
            Status s = child(i).execute();
            if (s == Status::Skipped) continue;
            ran = true;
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
        if (!ran) return Status::Skipped;
        return stops_on_ == Status::Failure ? Status::Success : Status::Failure;
    }

private:
    Status stops_on_;
};

// Parallel and ParallelAll: tick every child that has not completed, on
// every tick. A skipped child has completed, as neither a success nor a
// failure; when every child is skipped the node is SKIPPED.
class ParallelBase : public Node {
public:
    using Node::Node;

protected:
    // Whether the tally decides the node's status, which it then sets.
    virtual bool decided(Status &result) const = 0;

    Status tick() override {
        const std::size_t n = child_count();
        if (done_.size() != n) done_.assign(n, false);
        before_walk();
        for (std::size_t i = 0; i < n; ++i) {
            if (done_[i]) continue;
            Status s = child(i).execute();
            if (s == Status::Running) continue;
            done_[i] = true;
            ++completed_;
            if (s == Status::Success) ++successes_;
            else if (s == Status::Failure) ++failures_;
            else if (s == Status::Skipped) ++skipped_;
            if (skipped_ == n) return finish(Status::Skipped);
            if (Status result; decided(result)) return finish(result);
        }
        return Status::Running;
    }
    void reset_state() override {
        done_.assign(done_.size(), false);
        successes_ = failures_ = skipped_ = completed_ = 0;
    }
    // Reads what the tally is measured against, once per tick.
    virtual void before_walk() {}

    std::size_t successes_ = 0;
    std::size_t failures_ = 0;
    std::size_t skipped_ = 0;
    std::size_t completed_ = 0;

private:
    Status finish(Status s) {
        halt_children();
        reset_state();
        return s;
    }

    std::vector<bool> done_;
};

// Decides as soon as success_count children succeeded (SUCCESS), or
// failure_count failed or success can no longer be reached (FAILURE). A
// negative count counts back from the children not skipped so far.
class ParallelNode final : public ParallelBase {
public:
    using ParallelBase::ParallelBase;

protected:
    void before_walk() override {
        success_count_ = count("success_count", -1);
        failure_count_ = count("failure_count", 1);
    }
    bool decided(Status &result) const override {
        const std::size_t active = children_.size() - skipped_;
        const std::size_t success_needed = needed(success_count_, active);
        const std::size_t failure_needed = needed(failure_count_, active);
        if (successes_ >= success_needed) result = Status::Success;
        else if (failures_ >= failure_needed || active - failures_ < success_needed) result = Status::Failure;
        else return false;
        return true;
    }

private:
    // Literal counts were checked when the tree was built; `{key}` counts
    // only now.
    long long count(std::string_view port, long long fallback) const {
        const long long count = int_param(port, fallback);
        if (parallel_threshold(count, children_.size()) < 0)
            throw std::runtime_error("Parallel \"" + excerpt(ctx_->name) + "\": " + std::string(port) + " " +
                                     std::to_string(count) + " does not fit " + std::to_string(children_.size()) +
                                     " children");
        return count;
    }
    // What `count` asks of the `active` children. A negative count asking
    // for some children asks for one at least, however many were skipped.
    std::size_t needed(long long count, std::size_t active) const {
        if (count >= 0) return static_cast<std::size_t>(count);
        const long long declared = parallel_threshold(count, children_.size());
        const long long floor = declared > 0 ? 1 : 0;
        return static_cast<std::size_t>(std::max(static_cast<long long>(active) + count + 1, floor));
    }

    long long success_count_ = -1;
    long long failure_count_ = 1;
};

// Ticks until every child has completed; then FAILURE when at least
// max_failures of them failed, otherwise SUCCESS.
class ParallelAllNode final : public ParallelBase {
public:
    using ParallelBase::ParallelBase;

protected:
    void before_walk() override {
        max_failures_ = int_param("max_failures", 1);
        if (max_failures_ < 0) ctx_->port_error("max_failures", std::to_string(max_failures_) + " is negative");
    }
    bool decided(Status &result) const override {
        if (completed_ < children_.size()) return false;
        result = static_cast<long long>(failures_) >= max_failures_ ? Status::Failure : Status::Success;
        return true;
    }

private:
    long long max_failures_ = 1;
};

class IfThenElseNode final : public Node {
public:
    using Node::Node;

protected:
    Status tick() override {
        if (branch_ == 0) {
            Status c = child(0).execute();
            if (c == Status::Running) return Status::Running;
            if (c == Status::Skipped) {
                halt_children();
                return Status::Skipped;
            }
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
        if (c == Status::Skipped) {
            halt_children();
            return Status::Skipped;
        }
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
std::unique_ptr<Node> make_parallel_all(py::Ref c) { return std::make_unique<ParallelAllNode>(std::move(c)); }
std::unique_ptr<Node> make_if_then_else(py::Ref c) {
    return std::make_unique<IfThenElseNode>(std::move(c));
}
std::unique_ptr<Node> make_while_do_else(py::Ref c) {
    return std::make_unique<WhileDoElseNode>(std::move(c));
}

}  // namespace norvane
