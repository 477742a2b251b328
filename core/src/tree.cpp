#include "norvane/tree.hpp"

#include <stdexcept>
#include <string>

namespace norvane {

namespace {
constexpr const char *kCleared = "this tree has been cleared by the garbage collector";
}

Status Tree::tick_once() {
    if (!root_) throw std::runtime_error(std::string("tickOnce: ") + kCleared);
    if (ticking_) throw std::runtime_error("tickOnce: this tree is already being ticked");
    ticking_ = true;
    reset_pending_ = false;
    Status s;
    try {
        s = root_->execute();
    } catch (...) {
        // Leave the tree usable: nothing stays RUNNING after a failed tick.
        ticking_ = false;
        reset_pending_ = false;
        root_->halt();
        throw;
    }
    ticking_ = false;
    if (reset_pending_) {
        reset_pending_ = false;
        root_->halt();
    }
    return s;
}

void Tree::reset() {
    if (ticking_) {
        reset_pending_ = true;
        return;
    }
    if (root_) root_->halt();
}

const Node &Tree::root() const {
    if (!root_) throw std::runtime_error(kCleared);
    return *root_;
}

int Tree::traverse(visitproc visit, void *arg) const {
    Py_VISIT(blackboard_.object().ptr());
    return root_ ? root_->traverse(visit, arg) : 0;
}

void Tree::clear() {
    if (ticking_) return;
    // Detached first: releasing the nodes may run Python code that calls
    // back into this tree, which must then find it already cleared.
    std::unique_ptr<Node> released = std::move(root_);
}

}  // namespace norvane
