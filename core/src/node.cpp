#include "norvane/node.hpp"

#include "norvane/node_handle.hpp"

#include <stdexcept>
#include <string>

namespace norvane {

const char *status_name(Status s) {
    switch (s) {
        case Status::Idle: return "IDLE";
        case Status::Running: return "RUNNING";
        case Status::Success: return "SUCCESS";
        case Status::Failure: return "FAILURE";
    }
    return "?";
}

const PortBinding *NodeContext::find_port(std::string_view port_name) const {
    for (const auto &p : ports)
        if (p.name == port_name) return &p;
    return nullptr;
}

Node::Node(nb::object handle) : handle_(std::move(handle)), ctx_(nb::cast<NodeHandle &>(handle_).ctx.get()) {}

int Node::traverse(visitproc visit, void *arg) const {
    Py_VISIT(handle_.ptr());
    for (const auto &c : children_)
        if (int r = c->traverse(visit, arg)) return r;
    return 0;
}

Status Node::execute() {
    Status s = tick();
    ctx_->status = s;
    return s;
}

void Node::halt() {
    halt_children();
    reset_state();
    ctx_->status = Status::Idle;
}

void Node::halt_children(std::size_t from) {
    for (std::size_t i = from; i < children_.size(); ++i) children_[i]->halt();
}

std::size_t Node::subtree_size() const {
    std::size_t n = 1;
    for (const auto &c : children_) n += c->subtree_size();
    return n;
}

long long Node::int_param(std::string_view port_name, long long fallback) const {
    const PortBinding *p = ctx_->find_port(port_name);
    if (!p || p->source == PortBinding::Source::Absent) return fallback;
    nb::handle value;
    if (p->source == PortBinding::Source::Literal) {
        value = p->literal_int;
    } else {
        value = p->slot->value;
        if (!value.is_valid())
            throw std::runtime_error("port \"" + std::string(port_name) + "\" of node \"" + ctx_->name +
                                     "\": blackboard entry \"" + p->text + "\" does not exist");
        if (PyUnicode_Check(value.ptr())) {
            Py_ssize_t size = 0;
            const char *text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
            if (!text) throw nb::python_error();
            nb::object parsed = parse_int_literal(std::string_view(text, size));
            if (parsed.is_valid()) return nb::cast<long long>(parsed);
            value = nb::handle();
        }
    }
    if (!value.is_valid() || !PyLong_Check(value.ptr()))
        throw std::runtime_error("port \"" + std::string(port_name) + "\" of node \"" + ctx_->name +
                                 "\" is not an integer");
    long long v = PyLong_AsLongLong(value.ptr());
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

}  // namespace norvane
