// norvane.core.Tree: a built tree, ticked and read from Python.
#include <nanobind/stl/string.h>

#include <string>

#include "bindings.hpp"
#include "fast_method.hpp"
#include "gc_slots.hpp"
#include "norvane/python_edges.hpp"
#include "norvane/tree.hpp"
#include "norvane/tree_pictures.hpp"
#include "scope_methods.hpp"

namespace norvane::bindings {

namespace {

// The fast paths find the root blackboard through this. blackboard() returns a BlackboardRef, and
// dereferencing it yields the scope held in its BTreeData.
Blackboard &tree_scope(PyObject *self) { return *nb::inst_ptr<Tree>(self)->blackboard(); }

// Walks depth-first in pre-order: each node is appended before its children, and the children in
// order, so the root always comes first. The recursion goes as deep as the tree.
void append_handles(nb::list &out, const Node &node) {
    out.append(node.handle());
    for (std::size_t i = 0; i < node.child_count(); ++i) append_handles(out, node.child_at(i));
}

}  // namespace

void bind_tree(nb::module_ &m) {
    nb::class_<Tree> tree_class(m, "Tree", "A behaviour tree built by BehaviorTreeFactory.createTreeFromText.",
                     nb::type_slots(gc_slots<Tree>()), nb::is_weak_referenceable());
    tree_class.def("tickOnce", [](Tree &t) { return py::status_object(t.tick_once()); },
             "Tick the tree once and return the root's status.")
        .def("reset", &Tree::reset, "Halt every node; the next tick starts over.")
        .def("isRunning", &Tree::is_running)
        .def("status", [](const Tree &t) { return py::status_object(t.status()); })
        .def("rootNode", [](const Tree &t) { return nb::borrow(t.root().handle()); })
        .def("nodeCount", &Tree::node_count)
        .def("GetRootBlackboardData",
             [](const Tree &t, nb::str key) { return t.blackboard()->get(key_text(key, "GetRootBlackboardData")).object(); },
             nb::arg("key"))
        .def("SetRootBlackboardData",
             [](const Tree &t, nb::str key, nb::handle value) {
                 // The lambda takes a const Tree, but writing is still possible: BlackboardRef's
                 // operator* is const and returns a non-const Blackboard, so the const never
                 // reaches the entries.
                 set_entry(*t.blackboard(), key_text(key, "SetRootBlackboardData"), value);
             },
             nb::arg("key"), nb::arg("value").none())
        .def("GetAllRootBlackboardData", [](const Tree &t) { return all_entries(*t.blackboard()); })
        .def("rootBlackboard", [](const Tree &t) { return nb::borrow(t.blackboard().object()); })
        .def("nodes",
             [](const Tree &t) {
                 // A fresh list on every call, so changes a caller makes to it never touch the
                 // tree.
                 nb::list out;
                 append_handles(out, t.root());
                 return out;
             },
             "The node handles, root first, depth-first in document order, SubTrees expanded.")
        .def("addStatusObserver", [](Tree &t, nb::handle callback) { return t.add_status_observer(callback); },
             nb::arg("callback"),
             "Call callback(timestamp, node, previous, status) at every change of a node's status; "
             "returns a token for removeStatusObserver.")
        .def("removeStatusObserver",
             [](Tree &t, long long token) {
                 // remove_status_observer returns false for a token it does not hold, which is
                 // turned into a KeyError naming that token.
                 if (!t.remove_status_observer(token))
                     throw nb::key_error(("removeStatusObserver: no status observer has token " + std::to_string(token)).c_str());
             },
             nb::arg("token"))
        .def("toText", [](const Tree &t) { return tree_text(t.root()); },
             "The tree as indented text: name, registration name where it differs, status.")
        .def("toDot", [](const Tree &t) { return tree_dot(t.root()); }, "The tree as Graphviz DOT, filled by status.");
    // Put after the bound definitions, which put_fast_method reads by name and keeps as the
    // fallback for keyword calls, non-exact str keys and missing entries.
    put_fast_method<&fast_get_entry<&tree_scope>>(tree_class, "GetRootBlackboardData");
    put_fast_method<&fast_set_entry<&tree_scope>>(tree_class, "SetRootBlackboardData");
}

}  // namespace norvane::bindings
