#include "norvane/tree.hpp"

#include <stdexcept>

namespace norvane {

Status Tree::tick_once() {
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
    root_->halt();
}

}  // namespace norvane
