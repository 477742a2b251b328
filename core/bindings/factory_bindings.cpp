/*
 * Binds Factory as BehaviorTreeFactory, plus the module-level registerNodeType and the
 * _NODE_CLASS_MARKER attribute. Actions are registered either from a tick functor or from a node
 * class, both turned into an ActionRegistration before reaching the factory. The factory also
 * keeps named integer enums for scripts. createTreeFromText builds a tree from XML text. Each str
 * argument is read through text_arg, which names what it refused.
 */
#include <nanobind/stl/unique_ptr.h>

#include <string>

#include "bindings.hpp"
#include "gc_slots.hpp"
#include "norvane/factory.hpp"
#include "norvane/str_view.hpp"

namespace norvane::bindings {

namespace {

// Action ids that text_arg cannot read are refused as ValueError, unlike the port names and keys
// elsewhere, which raise TypeError.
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
            "registerScriptingEnum",
            [](Factory &f, nb::str name, nb::handle value) {
                std::string_view text = text_arg(name, Refusal::ValueError, "the enum name");
                // The name is checked before the value, so a bad name is reported even when the
                // value is wrong too.
                if (!is_script_identifier(text))
                    throw nb::value_error(("registerScriptingEnum: \"" + shown_text(name) +
                                           "\" is not a name a script can use (a letter or \"_\", then letters, digits "
                                           "or \"_\"; not true or false)")
                                              .c_str());
                // bool is a subclass of int in Python, so True and False are refused here rather
                // than being registered as 1 and 0.
                if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
                    throw nb::type_error(("registerScriptingEnum: the value of \"" + std::string(text) +
                                          "\" must be an int, not " + Py_TYPE(value.ptr())->tp_name)
                                             .c_str());
                int overflow = 0;
                long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
                // PyLong_AsLongLongAndOverflow returns -1 both for a real -1 and on error; only
                // PyErr_Occurred tells them apart, so registering -1 still works.
                if (v == -1 && PyErr_Occurred()) throw nb::python_error();
                // Overflow sets no exception: for 2**64 the call returns -1 with overflow set to
                // 1, and it is refused here as a ValueError.
                if (overflow != 0)
                    throw nb::value_error(("registerScriptingEnum: the value of \"" + std::string(text) +
                                           "\" does not fit in 64 bits")
                                              .c_str());
                f.register_enum(text, v);
            },
            nb::arg("name"), nb::arg("value"),
            "Name an integer constant for the scripts of the trees this factory builds from now on.")
        .def(
            "createTreeFromText",
            [](const Factory &f, nb::str xml_text) {
                // Unreadable XML text is refused with the Refusal::Document kind rather than
                // ValueError or TypeError.
                return f.create_tree(text_arg(xml_text, Refusal::Document, "the XML text"));
            },
            nb::arg("xml_text"),
             "Build a tree from a behaviour-tree XML document.");

    // A module function rather than a method, so it takes the factory as its first argument.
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
