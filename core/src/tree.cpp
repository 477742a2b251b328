#include "norvane/tree.hpp"

#include <pthread.h>

#include <stdexcept>
#include <string>

#include "norvane/kept_errors.hpp"
#include "norvane/yield_point.hpp"

namespace norvane {

namespace {
constexpr const char *kCleared = "this tree has been cleared by the garbage collector";

// Counts the forks this process descends from, and keeps the one thread a
// child starts with. A child forked while another thread was ticking a tree
// gets a copy marked as ticking, but no walk there will ever finish it.
unsigned g_fork_generation = 0;
pthread_t g_forking_thread{};
void count_fork_in_child() {
    ++g_fork_generation;
    g_forking_thread = pthread_self();
}
[[maybe_unused]] const int g_fork_watch = pthread_atfork(nullptr, nullptr, count_fork_in_child);
}  // namespace

bool Tree::ticking_here() {
    if (!ticking_) return false;
    if (tick_generation_ == g_fork_generation) return true;
    // Forked since the tick began. If the thread that forked was the one
    // ticking (a functor forked), the child is still inside that walk.
    if (pthread_equal(ticking_thread_, g_forking_thread)) {
        tick_generation_ = g_fork_generation;
        return true;
    }
    // Otherwise the walk stayed in the parent, and so do its promises. The
    // copy starts over without telling its actions: what they drive is the
    // parent's.
    ticking_ = false;
    reset_pending_ = false;
    if (root_) root_->rewind();
    return false;
}

void Tree::mark_ticking() {
    ticking_ = true;
    tick_generation_ = g_fork_generation;
    ticking_thread_ = pthread_self();
    reset_pending_ = false;
}

template <class Walk>
void Tree::finish_walk(Walk &&walk) {
    try {
        walk();
    } catch (...) {
        ticking_ = false;
        reset_pending_ = false;
        throw;
    }
    ticking_ = false;
    reset_pending_ = false;
}

Status Tree::tick_once() {
    // Before the tick, where nothing of it has begun: a loop that calls
    // tickOnce() on a tree of built-in nodes runs no Python code either.
    yield_point(node_count_);
    if (!root_) throw std::runtime_error(std::string("tickOnce: ") + kCleared);
    if (ticking_here()) throw std::runtime_error("tickOnce: this tree is already being ticked");
    mark_ticking();
    Status s;
    try {
        s = root_->execute();
    } catch (...) {
        // Leave the tree usable: nothing stays RUNNING after a failed tick.
        // What a halt raises now is dropped: the tick's error came first.
        KeptErrors dropped;
        root_->halt(dropped);
        ticking_ = false;
        reset_pending_ = false;
        throw;
    }
    if (reset_pending_) {
        finish_walk([&] { root_->reset(); });
        return s;
    }
    ticking_ = false;
    return s;
}

void Tree::reset() {
    if (ticking_here()) {
        reset_pending_ = true;
        return;
    }
    if (!root_) return;
    // The halts run as a tick does: one that calls back into this tree
    // finds it busy, so no tick starts on a half-halted tree and a reset
    // asked meanwhile is the one already under way.
    mark_ticking();
    finish_walk([&] { root_->reset(); });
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
    if (ticking_here()) return;
    // Detached first: releasing the nodes may run Python code that calls
    // back into this tree, which must then find it already cleared.
    std::unique_ptr<Node> released = std::move(root_);
}

}  // namespace norvane
