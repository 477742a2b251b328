#include <nanobind/stl/unique_ptr.h>

#include <string>

#include "bindings.hpp"
#include "gc_slots.hpp"
#include "norvane/factory.hpp"
#include "norvane/str_view.hpp"

namespace norvane::bindings {

namespace {

std::string id_text(nb::str id) { return std::string(text_arg(id, Refusal::ValueError, "the action id")); }

}  // namespace

void bind_factory(nb::module_ &m) {
    nb::class_<Factory>(m, "BehaviorTreeFactory", "Registers actions and builds trees from XML.",
                        nb::type_slots(gc_slots<Factory>()), nb::is_weak_referenceable())
        .def(nb::init<>())
        .def(
            "registerSimpleAction",
            [](Factory &f, nb::str action_id, nb::handle tick_functor, nb::handle ports_list) {
                f.register_action(ActionRegistration::from_functor(id_text(action_id), tick_functor, ports_list));
            },
            nb::arg("action_id"), nb::arg("tick_functor").none(), nb::arg("ports_list").none() = nb::none(),
            "Register (or replace) an action called as tick_functor(node).")
        .def(
            "createTreeFromText",
            [](const Factory &f, nb::str xml_text) {
                return f.create_tree(text_arg(xml_text, Refusal::Document, "the XML text"));
            },
            nb::arg("xml_text"),
             "Build a tree from a behaviour-tree XML document.");

    m.def(
        "registerNodeType",
        [](Factory &f, nb::str node_name, nb::handle node_class) {
            f.register_action(ActionRegistration::from_class(id_text(node_name), node_class));
        },
        nb::arg("factory"), nb::arg("node_name"), nb::arg("node_class").none(),
        "Register a node class as an action; a method tick runs on one instance per node.");

    // The attribute that names a method tick's class, for the node model only
    // (norvane/python_action.hpp).
    m.attr("_NODE_CLASS_MARKER") = py::interned(py::Name::node_class_marker);
}

}  // namespace norvane::bindings
