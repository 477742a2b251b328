// The nodes that write blackboard entries or watch them being written:
// SetBlackboard, UnsetBlackboard, WasEntryUpdated, SkipUnlessUpdated and
// WaitValueUpdate. The entry each names was bound to its slot when the tree
// was built; a write is any Slot::assign, whoever makes it.
#include <cstdint>
#include <memory>

#include "norvane/node.hpp"
#include "node_makers.hpp"

namespace norvane {
namespace {

// The slot port `name` of `ctx` is bound to; the builder binds every
// entry-naming port.
std::shared_ptr<Slot> bound_slot(const NodeContext &ctx, std::string_view name) { return ctx.find_port(name)->slot; }

// What one node has seen of an entry's writes.
class EntryWatch {
public:
    explicit EntryWatch(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}

    // Whether the entry was written since the last look; at the first look
    // (after the build, or a reset of the tree), whether it exists.
    bool updated_since_last_look() {
        const bool updated = looked_ ? slot_->writes != seen_ : slot_->value.is_valid();
        looked_ = true;
        seen_ = slot_->writes;
        return updated;
    }
    void forget() { looked_ = false; }
    std::uint64_t writes() const { return slot_->writes; }

private:
    std::shared_ptr<Slot> slot_;
    bool looked_ = false;
    std::uint64_t seen_ = 0;
};

// Writes `value` (the literal's text, or the entry `{key}` holds, the same
// object) to the entry `output_key` names.
class SetBlackboardNode final : public Node {
public:
    explicit SetBlackboardNode(py::Ref handle) : Node(std::move(handle)), target_(bound_slot(*ctx_, "output_key")) {
        keeps_state_ = false;
    }

protected:
    Status tick() override {
        py::Ref value = ctx_->get_input("value", NodeContext::As::Object, nb::handle());
        target_->assign(value);
        return Status::Success;
    }

private:
    std::shared_ptr<Slot> target_;
};

class UnsetBlackboardNode final : public Node {
public:
    explicit UnsetBlackboardNode(py::Ref handle) : Node(std::move(handle)), target_(bound_slot(*ctx_, "key")) {
        keeps_state_ = false;
    }

protected:
    Status tick() override {
        target_->erase();
        return Status::Success;
    }

private:
    std::shared_ptr<Slot> target_;
};

class WasEntryUpdatedNode final : public Node {
public:
    explicit WasEntryUpdatedNode(py::Ref handle) : Node(std::move(handle)), watch_(bound_slot(*ctx_, "entry")) {
        keeps_state_ = false;
    }

protected:
    Status tick() override { return watch_.updated_since_last_look() ? Status::Success : Status::Failure; }
    void forget() override { watch_.forget(); }

private:
    EntryWatch watch_;
};

// Ticks its child only when the entry was written since it last looked;
// otherwise SKIPPED. A RUNNING child is ticked on without looking.
class SkipUnlessUpdatedNode final : public Node {
public:
    explicit SkipUnlessUpdatedNode(py::Ref handle) : Node(std::move(handle)), watch_(bound_slot(*ctx_, "entry")) {}

protected:
    Status tick() override {
        if (child(0).status() != Status::Running && !watch_.updated_since_last_look()) return Status::Skipped;
        Status s = child(0).execute();
        if (s != Status::Running) halt_child(0);
        return s;
    }
    void forget() override { watch_.forget(); }

private:
    EntryWatch watch_;
};

// RUNNING until the entry is written after the node started; then the
// child's status.
class WaitValueUpdateNode final : public Node {
public:
    explicit WaitValueUpdateNode(py::Ref handle) : Node(std::move(handle)), watch_(bound_slot(*ctx_, "entry")) {}

protected:
    Status tick() override {
        if (status() != Status::Running) {
            writes_at_start_ = watch_.writes();
            waiting_ = true;
        }
        if (waiting_) {
            if (watch_.writes() == writes_at_start_) return Status::Running;
            waiting_ = false;
        }
        Status s = child(0).execute();
        if (s != Status::Running) halt_child(0);
        return s;
    }
    void reset_state() override { waiting_ = false; }

private:
    EntryWatch watch_;
    std::uint64_t writes_at_start_ = 0;
    bool waiting_ = false;
};

}  // namespace

std::unique_ptr<Node> make_set_blackboard(py::Ref c) { return std::make_unique<SetBlackboardNode>(std::move(c)); }
std::unique_ptr<Node> make_unset_blackboard(py::Ref c) { return std::make_unique<UnsetBlackboardNode>(std::move(c)); }
std::unique_ptr<Node> make_was_entry_updated(py::Ref c) { return std::make_unique<WasEntryUpdatedNode>(std::move(c)); }
std::unique_ptr<Node> make_skip_unless_updated(py::Ref c) {
    return std::make_unique<SkipUnlessUpdatedNode>(std::move(c));
}
std::unique_ptr<Node> make_wait_value_update(py::Ref c) { return std::make_unique<WaitValueUpdateNode>(std::move(c)); }

}  // namespace norvane
