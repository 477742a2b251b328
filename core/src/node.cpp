#include "norvane/node.hpp"

#include <string>

#include "norvane/node_handle.hpp"
#include "norvane/tree.hpp"
#include "norvane/str_view.hpp"

namespace norvane {

Node::Node(py::Ref handle) : handle_(std::move(handle)), ctx_(nb::cast<NodeHandle &>(handle_.handle()).ctx.get()) {}

Node::~Node() {
    ctx_->tree = nullptr;
}

void Node::set_tree(Tree *tree) {
    ctx_->tree = tree;
    for (const auto &c : children_) c->set_tree(tree);
}

void Node::set_observed_status(Status s, KeptErrors *walk) {
    const Status previous = ctx_->status;
    ctx_->status = s;
    // A tree being freed has let go of its nodes first (Tree::~Tree).
    if (previous == s || !ctx_->tree) return;
    auto notify = [&] { ctx_->tree->status_observers().notify(handle_, previous, s); };
    if (walk) walk->keep_going(notify);
    else notify();
}

void Node::set_observed(bool observed) {
    observed_ = observed;
    for (const auto &c : children_) c->set_observed(observed);
}

int Node::traverse(visitproc visit, void *arg) const {
    Py_VISIT(handle_.ptr());
    for (const auto &c : children_)
        if (int r = c->traverse(visit, arg)) return r;
    return 0;
}

void Node::reset() {
    KeptErrors walk;
    halt_subtree(true, walk);
    // Only once every halt has run: a halt may still look at that state.
    forget_subtree();
    walk.finish();
}

void Node::halt_node(bool tell, KeptErrors &walk) {
    const bool was_running = status() == Status::Running;
    for (auto &c : children_) c->halt_subtree(tell, walk);
    if (keeps_state_) reset_state();
    set_status(Status::Idle, walk, tell);
    if (!was_running || !tells_halt_ || !tell) return;
    if (ctx_->conditions) [[unlikely]]
        return tell_halted(walk);
    walk.keep_going([this] { on_halted(); });
}

void Node::forget_subtree() {
    forget();
    for (auto &c : children_) c->forget_subtree();
}

std::size_t Node::subtree_size() const {
    std::size_t n = 1;
    for (const auto &c : children_) n += c->subtree_size();
    return n;
}

long long Node::int_param(std::string_view port_name, long long fallback) const {
    const PortBinding *p = ctx_->find_port(port_name);
    if (!p || p->source == PortBinding::Source::Absent) return fallback;
    // No default: a missing blackboard entry is an error, not the fallback.
    py::Ref value = ctx_->get_input(port_name, NodeContext::As::Int, nb::handle());
    // Literals were checked when the tree was built; a blackboard entry can
    // hold any integer, and one beyond 64 bits is a bad value, not a crash.
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow != 0)
        ctx_->port_error(port_name, "blackboard entry \"" + excerpt(p->text) +
                                        "\" holds an integer out of range (it must fit in 64 bits)");
    return v;
}

long long Node::non_negative_param(std::string_view port_name, long long fallback) const {
    const long long v = int_param(port_name, fallback);
    if (v < 0) ctx_->port_error(port_name, std::to_string(v) + " is negative");
    return v;
}

bool Node::bool_param(std::string_view port_name, bool fallback) const {
    const PortBinding *p = ctx_->find_port(port_name);
    if (!p || p->source == PortBinding::Source::Absent) return fallback;
    return ctx_->get_input(port_name, NodeContext::As::Bool, nb::handle()).is(Py_True);
}

}  // namespace norvane
