// The timers: Timeout, Delay and Sleep. Each reads the monotonic clock when
// it is ticked and keeps no thread, so it runs the same under every engine,
// in a process engine's child too. A node starts when it is ticked while
// not RUNNING (first tick, or after it completed or was halted); its clock
// starts then.
#include <chrono>

#include "norvane/node.hpp"
#include "node_makers.hpp"

namespace norvane {
namespace {

using Clock = std::chrono::steady_clock;

// Whether `msec` milliseconds have passed since `start`. Counted in whole
// milliseconds: any 64-bit count compares without overflow.
bool elapsed(Clock::time_point start, long long msec) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() >= msec;
}

// Halts its child and fails when a tick comes at or past `msec` while the
// child runs; `msec` 0 never times out.
class TimeoutNode final : public Node {
public:
    using Node::Node;

protected:
    Status tick() override {
        const long long msec = non_negative_param("msec", 0);
        if (status() != Status::Running) {
            start_ = Clock::now();
        } else if (msec > 0 && child(0).status() == Status::Running && elapsed(start_, msec)) {
            halt_child(0);
            return Status::Failure;
        }
        Status s = child(0).execute();
        if (s != Status::Running) halt_child(0);
        return s;
    }

private:
    Clock::time_point start_;
};

// RUNNING, without ticking its child, until `delay_msec` has passed; from
// then on, the child's status.
class DelayNode final : public Node {
public:
    using Node::Node;

protected:
    Status tick() override {
        if (status() != Status::Running) {
            start_ = Clock::now();
            waited_ = false;
        }
        if (!waited_) {
            if (!elapsed(start_, non_negative_param("delay_msec", 0))) return Status::Running;
            waited_ = true;
        }
        Status s = child(0).execute();
        if (s != Status::Running) halt_child(0);
        return s;
    }
    void reset_state() override { waited_ = false; }

private:
    Clock::time_point start_;
    bool waited_ = false;
};

class SleepNode final : public Node {
public:
    // Its clock starts with each run: nothing to clear on a halt.
    explicit SleepNode(py::Ref handle) : Node(std::move(handle)) { keeps_state_ = false; }

protected:
    Status tick() override {
        if (status() != Status::Running) start_ = Clock::now();
        return elapsed(start_, non_negative_param("msec", 0)) ? Status::Success : Status::Running;
    }

private:
    Clock::time_point start_;
};

}  // namespace

std::unique_ptr<Node> make_timeout(py::Ref c) { return std::make_unique<TimeoutNode>(std::move(c)); }
std::unique_ptr<Node> make_delay(py::Ref c) { return std::make_unique<DelayNode>(std::move(c)); }
std::unique_ptr<Node> make_sleep(py::Ref c) { return std::make_unique<SleepNode>(std::move(c)); }

}  // namespace norvane
