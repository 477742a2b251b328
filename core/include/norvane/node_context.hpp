#pragma once

// What a node is to everything that reads or writes its ports: its names,
// its resolved ports, its blackboard scope and its status, with the port
// reads built on them. Built-in nodes read their parameters through it, and
// the node handle (norvane/node_handle.hpp) hands it to Python.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "norvane/blackboard.hpp"
#include "norvane/ports.hpp"
#include "norvane/python_edges.hpp"
#include "norvane/status.hpp"

namespace norvane {

namespace nb = nanobind;

class Tree;

// It lives inside the node's one handle object, which the node holds; so a
// handle kept by Python code stays valid after its tree is gone, and the
// cyclic collector sees every owner of the context as an ordinary Python
// reference.
struct NodeConditions;

struct NodeContext {
    std::string name;       // instance name
    std::string kind;       // element name or action id
    int line = 0;           // line of the element in its document
    // Position in the tree's depth-first order of nodes, root 0.
    std::uint32_t uid = 0;
    // Whether a port has a declared default: the collector's walk looks at
    // the ports of only such a node.
    bool declared_defaults = false;
    Status status = Status::Idle;  // beside the flag, where it takes no room
    // The node's pre- and post-conditions (_skipIf, _onSuccess, ...), when
    // it has any. Every tick of a node reads it with the status, which it
    // sits beside.
    std::unique_ptr<NodeConditions> conditions;
    py::Ref py_name;        // `name` as a Python str, built once
    PortList ports;
    BlackboardRef blackboard;
    // The tree of this context's node, from the end of the build to the
    // node's end: a handle kept after the tree is gone finds null here.
    // Every byte here is paid per node: up to 136 bytes the context takes
    // a 144-byte block of glibc's allocator, one pointer more a 160-byte one.
    Tree *tree = nullptr;

    NodeContext();
    ~NodeContext();
    NodeContext(const NodeContext &) = delete;
    NodeContext &operator=(const NodeContext &) = delete;

    const PortBinding *find_port(std::string_view port_name) const;
    // The same for a name given as an exact Python str; nullptr also when
    // the str cannot be read (no exception is left set).
    const PortBinding *find_port(PyObject *port_name) const;

    enum class As { Int, Bool, String, Object, Declared };

    // Reads an input port. `fallback` is returned when the port is absent
    // (or its blackboard entry is missing); an empty `fallback` means none
    // was given, and then those cases read the port's declared default, or
    // raise RuntimeError when it has none.
    py::Ref get_input(std::string_view port, As as, nb::handle fallback) const;
    // The same read of `port` as found by find_port (nullptr: not there),
    // when it needs no conversion that could fail or run Python code (a
    // borrowed handle); an empty handle when it does.
    static nb::handle peek_input(const PortBinding *port, As as, nb::handle fallback);
    void set_output(std::string_view port, nb::handle value) const;
    // Reports the declared defaults of the ports to the cyclic collector.
    int traverse_declared_defaults(visitproc visit, void *arg) const;
    // RuntimeError `problem` of reading or writing `port` of this node.
    [[noreturn]] void port_error(std::string_view port, const std::string &problem) const;
    py::Ref get_blackboard(std::string_view key) const { return blackboard->get(key); }
};

}  // namespace norvane
