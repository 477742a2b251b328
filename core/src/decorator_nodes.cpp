// Decorators (one child each), SubTree and the two constant leaves. A
// decorator whose child is skipped is SKIPPED and does nothing else: no
// retry, no repeat, no inversion.
#include "norvane/node.hpp"
#include "norvane/yield_point.hpp"
#include "node_makers.hpp"

namespace norvane {
namespace {

// Maps the child's completed status; RUNNING passes through.
class MappingNode final : public Node {
public:
    MappingNode(py::Ref handle, Status on_success, Status on_failure)
        : Node(std::move(handle)), on_success_(on_success), on_failure_(on_failure) {}

protected:
    Status tick() override {
        Status s = child(0).execute();
        if (s == Status::Running) return Status::Running;
        halt_child(0);
        if (s == Status::Skipped) return s;
        return s == Status::Success ? on_success_ : on_failure_;
    }

private:
    Status on_success_;
    Status on_failure_;
};

// Repeat and RetryUntilSuccessful: run the child again, within the same
// tick, each time it ends with `again_on`, up to a count. A negative count
// means "forever"; then each round ends the tick with RUNNING, since looping
// inside one tick would never return.
class LoopNode final : public Node {
public:
    LoopNode(py::Ref handle, std::string_view count_port, Status again_on)
        : Node(std::move(handle)), count_port_(count_port), again_on_(again_on) {}

protected:
    Status tick() override {
        const Status exhausted = again_on_;
        const long long limit = int_param(count_port_, 0);
        for (;;) {
            if (limit >= 0 && rounds_ >= limit) {
                rounds_ = 0;
                return exhausted;
            }
            Status s = child(0).execute();
            if (s == Status::Running) return Status::Running;
            halt_child(0);
            if (s != again_on_) {  // SKIPPED included
                rounds_ = 0;
                return s;
            }
            ++rounds_;
            if (limit < 0) return Status::Running;
            // Rounds of built-in children run no Python code, so without
            // this a count in the billions would hold off Ctrl-C and every
            // other thread for good. A round costs at most its subtree's
            // nodes, a loop inside it counting its own rounds.
            if (round_work_ == 0) round_work_ = child(0).subtree_size();
            yield_point(round_work_);
        }
    }
    void reset_state() override { rounds_ = 0; }

private:
    std::string_view count_port_;
    Status again_on_;
    long long rounds_ = 0;
    std::size_t round_work_ = 0;  // known once the children are in
};

class KeepRunningUntilFailureNode final : public Node {
public:
    using Node::Node;

protected:
    Status tick() override {
        Status s = child(0).execute();
        if (s == Status::Running) return Status::Running;
        halt_child(0);
        if (s == Status::Skipped) return s;
        return s == Status::Success ? Status::Running : Status::Failure;
    }
};

// Ticks its child until it completes once; from then on SKIPPED
// (then_skip, the default) or that completed status, without ticking it.
// Only a reset of the tree makes it run again: the halts of ordinary runs
// leave it done.
class RunOnceNode final : public Node {
public:
    using Node::Node;

protected:
    Status tick() override {
        if (done_) return bool_param("then_skip", true) ? Status::Skipped : result_;
        Status s = child(0).execute();
        if (s == Status::Running) return Status::Running;
        halt_child(0);
        if (s == Status::Skipped) return s;
        done_ = true;
        result_ = s;
        return s;
    }
    void forget() override { done_ = false; }

private:
    bool done_ = false;
    Status result_ = Status::Success;
};

class SubTreeNode final : public Node {
public:
    using Node::Node;

protected:
    Status tick() override { return child(0).execute(); }
};

class ConstantNode final : public Node {
public:
    ConstantNode(py::Ref handle, Status result) : Node(std::move(handle)), result_(result) { keeps_state_ = false; }

protected:
    Status tick() override { return result_; }

private:
    Status result_;
};

}  // namespace

std::unique_ptr<Node> make_inverter(py::Ref c) {
    return std::make_unique<MappingNode>(std::move(c), Status::Failure, Status::Success);
}
std::unique_ptr<Node> make_force_success(py::Ref c) {
    return std::make_unique<MappingNode>(std::move(c), Status::Success, Status::Success);
}
std::unique_ptr<Node> make_force_failure(py::Ref c) {
    return std::make_unique<MappingNode>(std::move(c), Status::Failure, Status::Failure);
}
std::unique_ptr<Node> make_repeat(py::Ref c) {
    return std::make_unique<LoopNode>(std::move(c), "num_cycles", Status::Success);
}
std::unique_ptr<Node> make_retry_until_successful(py::Ref c) {
    return std::make_unique<LoopNode>(std::move(c), "num_attempts", Status::Failure);
}
std::unique_ptr<Node> make_keep_running_until_failure(py::Ref c) {
    return std::make_unique<KeepRunningUntilFailureNode>(std::move(c));
}
std::unique_ptr<Node> make_run_once(py::Ref c) { return std::make_unique<RunOnceNode>(std::move(c)); }
std::unique_ptr<Node> make_subtree(py::Ref c) { return std::make_unique<SubTreeNode>(std::move(c)); }
std::unique_ptr<Node> make_always_success(py::Ref c) {
    return std::make_unique<ConstantNode>(std::move(c), Status::Success);
}
std::unique_ptr<Node> make_always_failure(py::Ref c) {
    return std::make_unique<ConstantNode>(std::move(c), Status::Failure);
}

}  // namespace norvane
