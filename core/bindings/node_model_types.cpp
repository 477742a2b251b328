// Small types the Python node model imports and names in its declarations.
#include <nanobind/stl/string.h>

#include "bindings.hpp"
#include "gc_slots.hpp"
#include "norvane/python_edges.hpp"

namespace norvane::bindings {

namespace {

struct NodeConfig {
    nb::object blackboard = nb::none();
    nb::dict input_ports;
    nb::dict output_ports;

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
    nb::str name;
    nb::object config = nb::none();

    int traverse(visitproc visit, void *arg) const {
        Py_VISIT(name.ptr());
        Py_VISIT(config.ptr());
        return 0;
    }
    void clear() {
        nb::object released = std::move(config);
        config = nb::none();
    }
};

}  // namespace

void bind_node_model_types(nb::module_ &m) {
    nb::class_<NodeConfig>(m, "NodeConfig", "Configuration of a node: its blackboard and port remappings.",
                           nb::type_slots(gc_slots<NodeConfig>()))
        .def(nb::init<>())
        .def_rw("blackboard", &NodeConfig::blackboard)
        .def_rw("input_ports", &NodeConfig::input_ports)
        .def_rw("output_ports", &NodeConfig::output_ports);

    nb::class_<SyncActionNode>(m, "SyncActionNode", "Base of a node that completes within one tick.",
                               nb::type_slots(gc_slots<SyncActionNode>()))
        .def(
            "__init__",
            [](SyncActionNode *n, nb::str name, nb::object config) { new (n) SyncActionNode{std::move(name), config}; },
            nb::arg("name") = nb::str(""), nb::arg("config").none() = nb::none())
        .def("name", [](const SyncActionNode &n) { return n.name; })
        .def("config", [](const SyncActionNode &n) { return n.config; })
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
