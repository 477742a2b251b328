#include "norvane/node_context.hpp"

#include <stdexcept>
#include <string>

#include "norvane/str_view.hpp"
#include "node_conditions.hpp"

namespace norvane {
namespace {

using py::Ref;

Ref str_of(nb::handle v) { return PyUnicode_Check(v.ptr()) ? Ref::borrow(v) : py::str(v); }

// Converts a blackboard value for a typed read.
Ref convert_entry(const NodeContext &ctx, const PortBinding &p, NodeContext::As as, nb::handle v) {
    switch (as) {
        case NodeContext::As::Object:
        case NodeContext::As::Declared:
            return Ref::borrow(v);
        case NodeContext::As::String:
            return str_of(v);
        case NodeContext::As::Int:
            if (Ref i = int_value(v); i.is_valid()) return i;
            ctx.port_error(p.name, "blackboard entry \"" + excerpt(p.text) + "\" holds a " + Py_TYPE(v.ptr())->tp_name +
                                       " that is not an integer");
        case NodeContext::As::Bool:
            if (Ref b = bool_value(v); b.is_valid()) return b;
            ctx.port_error(p.name, "blackboard entry \"" + excerpt(p.text) + "\" holds a " + Py_TYPE(v.ptr())->tp_name +
                                       " that is not a boolean");
    }
    return Ref::borrow(v);
}

// What a read as `as` reads a literal or a declared default as: a declared
// int or boolean port as that type, any other as `otherwise` (a literal as
// text, a default as the value it is).
NodeContext::As typed_read(const PortBinding &p, NodeContext::As as, NodeContext::As otherwise) {
    if (as != NodeContext::As::Declared) return as;
    if (p.type == PortType::Int) return NodeContext::As::Int;
    if (p.type == PortType::Boolean) return NodeContext::As::Bool;
    return otherwise;
}

NodeContext::As literal_read(const PortBinding &p, NodeContext::As as) { return typed_read(p, as, NodeContext::As::String); }
NodeContext::As default_read(const PortBinding &p, NodeContext::As as) { return typed_read(p, as, NodeContext::As::Object); }

Ref convert_literal(const NodeContext &ctx, const PortBinding &p, NodeContext::As as) {
    switch (literal_read(p, as)) {
        case NodeContext::As::Int:
            if (!p.literal_int.is_valid()) ctx.port_error(p.name, "\"" + excerpt(p.text) + "\" is not an integer");
            return p.literal_int;
        case NodeContext::As::Bool:
            if (!p.literal_bool.is_valid())
                ctx.port_error(p.name, "\"" + excerpt(p.text) + "\" is not a boolean (true, false, 1 or 0)");
            return p.literal_bool;
        default:
            return p.literal_str;
    }
}

// A declared default is read as a blackboard entry holding it would be, and
// one that is no value of the read's type is reported as a literal is.
Ref convert_default(const NodeContext &ctx, const PortBinding &p, NodeContext::As as) {
    const nb::handle v = p.declared_default;
    switch (default_read(p, as)) {
        case NodeContext::As::Int:
            if (Ref i = int_value(v); i.is_valid()) return i;
            ctx.port_error(p.name, bad_default(v, false));
        case NodeContext::As::Bool:
            if (Ref b = bool_value(v); b.is_valid()) return b;
            ctx.port_error(p.name, bad_default(v, true));
        case NodeContext::As::String:
            return str_of(v);
        default:
            return Ref::borrow(v);
    }
}

// `v` as a read of `as` returns it when that needs no conversion; an empty
// handle when it does.
nb::handle unconverted(nb::handle v, NodeContext::As as) {
    switch (as) {
        case NodeContext::As::Object:
        case NodeContext::As::Declared: return v;
        case NodeContext::As::String: return PyUnicode_Check(v.ptr()) ? v : nb::handle();
        case NodeContext::As::Int: return PyLong_Check(v.ptr()) ? v : nb::handle();
        case NodeContext::As::Bool: return PyBool_Check(v.ptr()) ? v : nb::handle();
    }
    return {};
}

// What a read falls back on when the port has no value: the read's own
// default first, then the declared one, as peek_input finds them.
nb::handle peek_fallback(const PortBinding *p, NodeContext::As as, nb::handle fallback) {
    if (fallback.is_valid() || !p || !p->declared_default.is_valid()) return fallback;
    return unconverted(p->declared_default, default_read(*p, as));
}

}  // namespace

static_assert(sizeof(NodeContext) <= 136, "a node context outgrew its allocation block");

NodeContext::NodeContext() = default;
NodeContext::~NodeContext() = default;

void NodeContext::port_error(std::string_view port, const std::string &problem) const {
    throw std::runtime_error("node \"" + excerpt(name) + "\", port \"" + excerpt(port) + "\": " + problem);
}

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
    if (p) p->name_seen = Ref::borrow(port_name);
    return p;
}

nb::handle NodeContext::peek_input(const PortBinding *p, As as, nb::handle fallback) {
    if (!p || p->source == PortBinding::Source::Absent) return peek_fallback(p, as, fallback);
    if (p->source == PortBinding::Source::Literal) {
        switch (literal_read(*p, as)) {
            case As::Int: return p->literal_int;
            case As::Bool: return p->literal_bool;
            default: return p->literal_str;
        }
    }
    nb::handle value = p->slot->value;
    if (!value.is_valid()) return peek_fallback(p, as, fallback);
    return unconverted(value, as);
}

Ref NodeContext::get_input(std::string_view port, As as, nb::handle fallback) const {
    const PortBinding *p = find_port(port);
    if (nb::handle value = peek_input(p, as, fallback); value.is_valid()) return Ref::borrow(value);
    if (!p || p->source == PortBinding::Source::Absent) {
        if (fallback.is_valid()) return Ref::borrow(fallback);
        if (p && p->declared_default.is_valid()) return convert_default(*this, *p, as);
        port_error(port, "not set in the tree and no default given");
    }
    if (p->source == PortBinding::Source::Literal) return convert_literal(*this, *p, as);
    nb::handle value = p->slot->value;
    if (!value.is_valid()) {
        if (fallback.is_valid()) return Ref::borrow(fallback);
        if (p->declared_default.is_valid()) return convert_default(*this, *p, as);
        port_error(port, "blackboard entry \"" + excerpt(p->text) + "\" does not exist");
    }
    // Keep the value alive while converting: conversion may run Python code
    // that overwrites the entry.
    Ref held = Ref::borrow(value);
    return convert_entry(*this, *p, as, held);
}

int NodeContext::traverse_declared_defaults(visitproc visit, void *arg) const {
    for (const PortBinding &p : ports) Py_VISIT(p.declared_default.ptr());
    return 0;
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
