#include "norvane/node_context.hpp"

#include <stdexcept>
#include <string>

#include "norvane/str_view.hpp"

namespace norvane {
namespace {

[[noreturn]] void port_error(const NodeContext &ctx, std::string_view port, const std::string &problem) {
    throw std::runtime_error("node \"" + ctx.name + "\", port \"" + std::string(port) + "\": " + problem);
}

nb::object str_of(nb::handle v) {
    if (PyUnicode_Check(v.ptr())) return nb::borrow(v);
    nb::object s = nb::steal(PyObject_Str(v.ptr()));
    if (!s.is_valid()) throw nb::python_error();
    return s;
}

// Converts a blackboard value for a typed read.
nb::object convert_entry(const NodeContext &ctx, const PortBinding &p, NodeContext::As as, nb::handle v) {
    switch (as) {
        case NodeContext::As::Object:
        case NodeContext::As::Declared:
            return nb::borrow(v);
        case NodeContext::As::String:
            return str_of(v);
        case NodeContext::As::Int:
            if (PyLong_Check(v.ptr())) return nb::borrow(v);
            if (PyUnicode_Check(v.ptr())) {
                // A str with no UTF-8 text (a lone surrogate) is no integer.
                if (auto text = str_view(v.ptr()))
                    if (nb::object i = parse_int_literal(*text); i.is_valid()) return i;
            }
            port_error(ctx, p.name, "blackboard entry \"" + p.text + "\" holds a " + Py_TYPE(v.ptr())->tp_name +
                                        " that is not an integer");
        case NodeContext::As::Bool:
            if (PyBool_Check(v.ptr())) return nb::borrow(v);
            if (PyLong_Check(v.ptr())) {
                int truth = PyObject_IsTrue(v.ptr());
                if (truth < 0) throw nb::python_error();
                return nb::borrow(truth ? Py_True : Py_False);
            }
            if (PyUnicode_Check(v.ptr())) {
                if (auto text = str_view(v.ptr()))
                    if (auto b = parse_bool_literal(*text)) return nb::borrow(*b ? Py_True : Py_False);
            }
            port_error(ctx, p.name, "blackboard entry \"" + p.text + "\" holds a " + Py_TYPE(v.ptr())->tp_name +
                                        " that is not a boolean");
    }
    return nb::borrow(v);
}

// What a read of a literal as `as` reads it as: a declared int or boolean
// port as that type, any other as text.
NodeContext::As literal_read(const PortBinding &p, NodeContext::As as) {
    if (as != NodeContext::As::Declared) return as;
    if (p.type == PortType::Int) return NodeContext::As::Int;
    if (p.type == PortType::Boolean) return NodeContext::As::Bool;
    return NodeContext::As::String;
}

nb::object convert_literal(const NodeContext &ctx, const PortBinding &p, NodeContext::As as) {
    switch (literal_read(p, as)) {
        case NodeContext::As::Int:
            if (!p.literal_int.is_valid()) port_error(ctx, p.name, "\"" + p.text + "\" is not an integer");
            return p.literal_int;
        case NodeContext::As::Bool:
            if (!p.literal_bool.is_valid())
                port_error(ctx, p.name, "\"" + p.text + "\" is not a boolean (true, false, 1 or 0)");
            return p.literal_bool;
        default:
            return p.literal_str;
    }
}

}  // namespace

const PortBinding *NodeContext::find_port(std::string_view port_name) const {
    for (const auto &p : ports)
        if (p.name == port_name) return &p;
    return nullptr;
}

const PortBinding *NodeContext::find_port(PyObject *port_name) const {
    for (const auto &p : ports)
        if (p.name_seen.ptr() == port_name) return &p;
    auto text = str_view(port_name);
    if (!text) return nullptr;
    const PortBinding *p = find_port(*text);
    if (p) p->name_seen = nb::borrow(port_name);
    return p;
}

nb::handle NodeContext::peek_input(const PortBinding *p, As as, nb::handle fallback) {
    if (!p || p->source == PortBinding::Source::Absent) return fallback;
    if (p->source == PortBinding::Source::Literal) {
        switch (literal_read(*p, as)) {
            case As::Int: return p->literal_int;
            case As::Bool: return p->literal_bool;
            default: return p->literal_str;
        }
    }
    nb::handle value = p->slot->value;
    if (!value.is_valid()) return fallback;
    switch (as) {
        case As::Object:
        case As::Declared: return value;
        case As::String: return PyUnicode_Check(value.ptr()) ? value : nb::handle();
        case As::Int: return PyLong_Check(value.ptr()) ? value : nb::handle();
        case As::Bool: return PyBool_Check(value.ptr()) ? value : nb::handle();
    }
    return {};
}

nb::object NodeContext::get_input(std::string_view port, As as, nb::handle fallback) const {
    const PortBinding *p = find_port(port);
    if (nb::handle value = peek_input(p, as, fallback); value.is_valid()) return nb::borrow(value);
    if (!p || p->source == PortBinding::Source::Absent) {
        if (fallback.is_valid()) return nb::borrow(fallback);
        port_error(*this, port, "not set in the tree and no default given");
    }
    if (p->source == PortBinding::Source::Literal) return convert_literal(*this, *p, as);
    nb::handle value = p->slot->value;
    if (!value.is_valid()) {
        if (fallback.is_valid()) return nb::borrow(fallback);
        port_error(*this, port, "blackboard entry \"" + p->text + "\" does not exist");
    }
    // Keep the value alive while converting: conversion may run Python code
    // that overwrites the entry.
    nb::object held = nb::borrow(value);
    return convert_entry(*this, *p, as, held);
}

void NodeContext::set_output(std::string_view port, nb::handle value) const {
    const PortBinding *p = find_port(port);
    if (p && p->slot) {
        p->slot->assign(value);
        return;
    }
    // Not remapped: the entry named after the port, in the node's own scope.
    blackboard->resolve(port)->assign(value);
}

}  // namespace norvane
