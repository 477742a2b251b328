#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include "bindings.hpp"
#include "gc_slots.hpp"
#include "norvane/node_handle.hpp"
#include "norvane/python_edges.hpp"

namespace norvane::bindings {

namespace {

using As = NodeHandle::As;

template <As as>
void bind_reader(nb::class_<NodeHandle> &cls, const char *name) {
    cls.def(
        name, [](const NodeHandle &h, std::string_view port) { return h.get_input(port, as, nb::handle()); },
        nb::arg("name"));
    cls.def(
        name,
        [](const NodeHandle &h, std::string_view port, nb::handle fallback) { return h.get_input(port, as, fallback); },
        nb::arg("name"), nb::arg("default").none());
}

}  // namespace

void bind_node_handle(nb::module_ &m) {
    nb::class_<NodeHandle> cls(m, "TreeNode", "Handle of a tree node, passed to tick functors.",
                               nb::type_slots(gc_slots<NodeHandle>()));
    cls.def("name", [](const NodeHandle &h) { return h.ctx->py_name; }, "Instance name of the node.");
    cls.def("status", [](const NodeHandle &h) { return py::status_object(h.ctx->status); });
    bind_reader<As::Int>(cls, "getInputInt");
    bind_reader<As::Bool>(cls, "getInputBool");
    bind_reader<As::String>(cls, "getInputString");
    bind_reader<As::Object>(cls, "getInputObject");
    cls.def(
        "setOutput", [](const NodeHandle &h, std::string_view port, nb::handle value) { h.set_output(port, value); },
        nb::arg("name"), nb::arg("value").none());
    cls.def(
        "getBlackboardData", [](const NodeHandle &h, std::string_view key) { return h.get_blackboard(key); },
        nb::arg("key"));
    cls.def("__repr__", [](const NodeHandle &h) {
        return "<TreeNode " + h.ctx->kind + " \"" + h.ctx->name + "\" line " + std::to_string(h.ctx->line) + ">";
    });
}

}  // namespace norvane::bindings
