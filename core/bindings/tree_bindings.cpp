#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include "bindings.hpp"
#include "fast_method.hpp"
#include "gc_slots.hpp"
#include "norvane/python_edges.hpp"
#include "norvane/str_view.hpp"
#include "norvane/tree.hpp"

namespace norvane::bindings {

namespace {

// A blackboard key handed in by Python.
std::string_view key_text(nb::str key, const char *method) { return text_arg(key, Refusal::TypeError, "the key", method); }

// norvane.core.BTreeData: one blackboard scope.
void set_entry(Blackboard &bb, std::string_view key, nb::handle value) { bb.resolve(key)->assign(value); }

bool has_entry(const Blackboard &bb, std::string_view key) {
    std::shared_ptr<Slot> slot = bb.find(key);
    return slot && slot->value.is_valid();
}

nb::dict all_entries(const Blackboard &bb) {
    nb::dict out;
    for (auto &[key, value] : bb.snapshot()) out[nb::str(key.data(), key.size())] = value;
    return out;
}

// get(key) and set(key, value) of a scope, as a tree's root blackboard
// methods and BTreeData's own; a missing key is reported by the bound
// function.
Blackboard &tree_scope(PyObject *self) { return *nb::inst_ptr<Tree>(self)->blackboard(); }
Blackboard &own_scope(PyObject *self) { return *nb::inst_ptr<Blackboard>(self); }

template <Blackboard &(*scope)(PyObject *)>
PyObject *fast_get_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 1 || !PyUnicode_CheckExact(args[0])) return nullptr;
    Slot *slot = scope(self).slot_of(args[0], false);
    return slot && slot->value.is_valid() ? Py_NewRef(slot->value.ptr()) : nullptr;
}

template <Blackboard &(*scope)(PyObject *)>
PyObject *fast_set_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyUnicode_CheckExact(args[0])) return nullptr;
    Slot *slot = nullptr;
    try {
        slot = scope(self).slot_of(args[0], true);
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
    if (!slot) return nullptr;
    // The caller holds `self`, hence the scope, whose slots are never
    // removed: the slot outlives whatever releasing the old value runs.
    slot->assign(args[1]);
    return Py_NewRef(Py_None);
}

}  // namespace

void bind_tree(nb::module_ &m) {
    nb::class_<Blackboard> scope_class(m, "BTreeData", "Entries of a tree blackboard.", nb::type_slots(gc_slots<Blackboard>()));
    scope_class.def("__init__", [](Blackboard *bb) { new (bb) Blackboard(); })
        .def("get", [](const Blackboard &bb, nb::str key) { return bb.get(key_text(key, "BTreeData.get")); }, nb::arg("key"))
        .def("set", [](Blackboard &bb, nb::str key, nb::handle value) { set_entry(bb, key_text(key, "BTreeData.set"), value); },
             nb::arg("key"), nb::arg("value").none())
        .def("getAll", &all_entries, "A new dict of all entries.")
        .def("keys", [](const Blackboard &bb) { return all_entries(bb).attr("keys")(); })
        .def("__contains__", [](const Blackboard &bb, nb::str key) { return has_entry(bb, key_text(key, "BTreeData.__contains__")); });
    put_fast_method<&fast_get_entry<&own_scope>>(scope_class, "get");
    put_fast_method<&fast_set_entry<&own_scope>>(scope_class, "set");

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
             [](const Tree &t, nb::str key) { return t.blackboard()->get(key_text(key, "GetRootBlackboardData")); },
             nb::arg("key"))
        .def("SetRootBlackboardData",
             [](const Tree &t, nb::str key, nb::handle value) {
                 set_entry(*t.blackboard(), key_text(key, "SetRootBlackboardData"), value);
             },
             nb::arg("key"), nb::arg("value").none())
        .def("GetAllRootBlackboardData", [](const Tree &t) { return all_entries(*t.blackboard()); })
        .def("rootBlackboard", [](const Tree &t) { return nb::borrow(t.blackboard().object()); });
    put_fast_method<&fast_get_entry<&tree_scope>>(tree_class, "GetRootBlackboardData");
    put_fast_method<&fast_set_entry<&tree_scope>>(tree_class, "SetRootBlackboardData");
}

}  // namespace norvane::bindings
