// Small types the Python node model imports and names in its declarations.
#include <nanobind/stl/string.h>

#include "bindings.hpp"
#include "gc_slots.hpp"
#include "norvane/python_edges.hpp"

namespace norvane::bindings {

namespace {

struct NodeConfig {
    py::Ref blackboard = py::Ref::borrow(Py_None);
    py::Ref input_ports = py::checked(PyDict_New());
    py::Ref output_ports = py::checked(PyDict_New());

    int traverse(visitproc visit, void *arg) const {
        Py_VISIT(blackboard.ptr());
        Py_VISIT(input_ports.ptr());
        Py_VISIT(output_ports.ptr());
        return 0;
    }
    void clear() {
        NodeConfig released = std::move(*this);
        *this = NodeConfig();
    }
};

// Its name is kept as the str given, which the core never reads. That str
// may be of a subclass whose attributes refer back to the node, so the
// collector is shown it like the config.
struct SyncActionNode {
    py::Ref name;
    py::Ref config = py::Ref::borrow(Py_None);

    int traverse(visitproc visit, void *arg) const {
        Py_VISIT(name.ptr());
        Py_VISIT(config.ptr());
        return 0;
    }
    void clear() {
        py::Ref released = std::move(config);
        config = py::Ref::borrow(Py_None);
    }
};

}  // namespace

void bind_node_model_types(nb::module_ &m) {
    nb::class_<NodeConfig>(m, "NodeConfig", "Configuration of a node: its blackboard and port remappings.",
                           nb::type_slots(gc_slots<NodeConfig>()))
        .def(nb::init<>())
        .def_prop_rw(
            "blackboard", [](const NodeConfig &c) { return c.blackboard.object(); },
            [](NodeConfig &c, nb::object value) { c.blackboard = py::Ref::borrow(value); })
        .def_prop_rw(
            "input_ports", [](const NodeConfig &c) { return nb::borrow<nb::dict>(c.input_ports); },
            [](NodeConfig &c, nb::dict value) { c.input_ports = py::Ref::borrow(value); })
        .def_prop_rw(
            "output_ports", [](const NodeConfig &c) { return nb::borrow<nb::dict>(c.output_ports); },
            [](NodeConfig &c, nb::dict value) { c.output_ports = py::Ref::borrow(value); });

    nb::class_<SyncActionNode>(m, "SyncActionNode", "Base of a node that completes within one tick.",
                               nb::type_slots(gc_slots<SyncActionNode>()))
        .def(
            "__init__",
            [](SyncActionNode *n, nb::str name, nb::handle config) {
                new (n) SyncActionNode{py::Ref::borrow(name), py::Ref::borrow(config)};
            },
            nb::arg("name") = nb::str(""), nb::arg("config").none() = nb::none())
        .def("name", [](const SyncActionNode &n) { return nb::borrow<nb::str>(n.name); })
        .def("config", [](const SyncActionNode &n) { return n.config.object(); })
        .def("tick", [](const SyncActionNode &) -> nb::object {
            throw nb::type_error("SyncActionNode.tick must be overridden");
        });

    // Name and description go into the entry as given: a ports list is read,
    // and refused if it must be, when it is registered.
    m.def(
        "InputPort",
        [](nb::str name, nb::handle default_value, nb::str description) {
            nb::dict port;
            port["name"] = name;
            port["type"] = "any";
            port["direction"] = "input";
            port["description"] = description;
            if (!default_value.is_none()) port["default"] = default_value;
            return port;
        },
        nb::arg("name"), nb::arg("default").none() = nb::none(), nb::arg("description") = nb::str(""),
        "A ports-list entry for an input port of any type.");
}

}  // namespace norvane::bindings
