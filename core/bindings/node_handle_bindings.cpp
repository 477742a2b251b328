/*
 * Binds NodeHandle as TreeNode, the object a tick functor receives for its node. Every method
 * works through the handle's ctx, the node's context, for its name, status, uid, ports and
 * blackboard. It reaches other nodes and the tree object through ctx->tree. The four getInput
 * readers are each bound as two overloads and then fronted by a fast path that reads an already
 * known port straight from the context, leaving every other call to those overloads.
 */
#include <nanobind/stl/string.h>

#include <stdexcept>
#include <string>

#include "bindings.hpp"
#include "fast_method.hpp"
#include "gc_slots.hpp"
#include "norvane/node.hpp"
#include "norvane/node_handle.hpp"
#include "norvane/tree.hpp"
#include "norvane/python_edges.hpp"
#include "norvane/str_view.hpp"

namespace norvane::bindings {

namespace {

using As = NodeContext::As;

// The two overloads share one name and nanobind tries them in order. A one-argument call passes an
// empty handle, not None, as the fallback, so an explicit default of None stays distinct from no
// default at all.
template <As as>
void bind_reader(nb::class_<NodeHandle> &cls, const char *name) {
    cls.def(
        name,
        [name](const NodeHandle &h, nb::str port) {
            return h.ctx->get_input(text_arg(port, Refusal::TypeError, "the port name", name), as, nb::handle()).object();
        },
        nb::arg("name"));
    cls.def(
        name,
        [name](const NodeHandle &h, nb::str port, nb::handle fallback) {
            return h.ctx->get_input(text_arg(port, Refusal::TypeError, "the port name", name), as, fallback).object();
        },
        nb::arg("name"), nb::arg("default").none());
}

// getInput*(name) and getInput*(name, default), for reads that need no
// conversion: the read of a port once per tick.
template <As as>
PyObject *fast_get_input(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    // Any other call shape (no name, too many arguments, a non-str or a str subclass) returns
    // nullptr with no error set. FastMethod then hands the call to the bound overloads, which
    // raise their usual errors.
    if (nargs < 1 || nargs > 2 || !PyUnicode_CheckExact(args[0])) return nullptr;
    const PortBinding *port = nb::inst_ptr<NodeHandle>(self)->ctx->find_port(args[0]);
    // An unknown name may still be a bad one (not UTF-8): the full path says.
    if (!port) return nullptr;
    nb::handle fallback = nargs == 2 ? nb::handle(args[1]) : nb::handle();
    nb::handle value = NodeContext::peek_input(port, as, fallback);
    // An empty result from peek_input also hands the call on, so the full get_input path decides
    // the result instead of this one.
    return value.is_valid() ? Py_NewRef(value.ptr()) : nullptr;
}

// Order matters: put_fast_method reads the bound method by name and keeps it as the fallback, so
// bind_reader must run first.
template <As as>
void bind_reader_fast(nb::class_<NodeHandle> &cls, const char *name) {
    bind_reader<as>(cls, name);
    put_fast_method<&fast_get_input<as>>(cls, name);
}

}  // namespace

void bind_node_handle(nb::module_ &m) {
    nb::class_<NodeHandle> cls(m, "TreeNode", "Handle of a tree node, passed to tick functors.",
                               nb::type_slots(gc_slots<NodeHandle>()));
    cls.def("name", [](const NodeHandle &h) { return h.ctx->py_name.object(); }, "Instance name of the node.");
    cls.def("status", [](const NodeHandle &h) { return py::status_object(h.ctx->status); });
    cls.def("uid", [](const NodeHandle &h) { return h.ctx->uid; }, "Position of the node in Tree.nodes(), from 0.");
    cls.def("registrationName", [](const NodeHandle &h) { return h.ctx->kind; },
            "The element's id: a built-in's element name or an action's id.");
    cls.def(
        "children",
        [](const NodeHandle &h) {
            // ctx->tree is null while the tree is still being built or once it is gone, so
            // children() refuses rather than indexing into it.
            Tree *tree = h.ctx->tree;
            if (!tree) throw std::runtime_error("children: the tree of this node is gone or not yet built");
            // The uid is also the node's index in the tree, the same position Tree.nodes() lists
            // it at.
            const Node &node = tree->node_at(h.ctx->uid);
            nb::list out;
            for (std::size_t i = 0; i < node.child_count(); ++i) out.append(node.child_at(i).handle());
            return out;
        },
        "Handles of the node's children, in order.");
    cls.def(
        "tree",
        [](const NodeHandle &h) {
            // The Python object of the tree, found by its address: none while
            // the tree is still being built or once it is being freed.
            nb::object tree = h.ctx->tree ? nb::find(h.ctx->tree) : nb::object();
            // nb::find may leave a Python error set when it finds nothing. That error is cleared
            // so that only the runtime_error below reaches the caller, which nanobind raises as
            // RuntimeError.
            if (!tree.is_valid()) {
                if (PyErr_Occurred()) py::clear_error();
                throw std::runtime_error("tree: the tree of this node is gone or not yet built");
            }
            return tree;
        },
        "The tree this node belongs to: how a tick reaches its own tree.");
    bind_reader_fast<As::Int>(cls, "getInputInt");
    bind_reader_fast<As::Bool>(cls, "getInputBool");
    bind_reader_fast<As::String>(cls, "getInputString");
    bind_reader_fast<As::Object>(cls, "getInputObject");
    cls.def(
        "setOutput",
        [](const NodeHandle &h, nb::str port, nb::handle value) {
            h.ctx->set_output(text_arg(port, Refusal::TypeError, "the port name", "setOutput"), value);
        },
        nb::arg("name"), nb::arg("value").none());
    cls.def(
        "getBlackboardData",
        [](const NodeHandle &h, nb::str key) {
            return h.ctx->get_blackboard(text_arg(key, Refusal::TypeError, "the key", "getBlackboardData")).object();
        },
        nb::arg("key"));
    cls.def("__repr__", [](const NodeHandle &h) {
        return "<TreeNode " + h.ctx->kind + " \"" + h.ctx->name + "\" line " + std::to_string(h.ctx->line) + ">";
    });
}

}  // namespace norvane::bindings
