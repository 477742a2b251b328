// norvane.core.BTreeData: one blackboard scope, as a tree's root blackboard
// and its SubTrees' scopes are seen from Python.
#include "bindings.hpp"
#include "fast_method.hpp"
#include "gc_slots.hpp"
#include "scope_methods.hpp"

namespace norvane::bindings {

namespace {

// Reaches the Blackboard held inside a BTreeData instance; the fast get and set paths below call
// it to find their scope from the raw self pointer.
Blackboard &own_scope(PyObject *self) { return *nb::inst_ptr<Blackboard>(self); }

}  // namespace

void bind_blackboard(nb::module_ &m) {
    // Blackboard declares both traverse and clear, so gc_slots gives the type both collector
    // slots, letting entries that refer back to this object be collected.
    nb::class_<Blackboard> scope_class(m, "BTreeData", "Entries of a tree blackboard.", nb::type_slots(gc_slots<Blackboard>()));
    scope_class.def("__init__", [](Blackboard *bb) { new (bb) Blackboard(); })
        .def("get", [](const Blackboard &bb, nb::str key) { return bb.get(key_text(key, "BTreeData.get")).object(); },
             nb::arg("key"))
        .def("set", [](Blackboard &bb, nb::str key, nb::handle value) { set_entry(bb, key_text(key, "BTreeData.set"), value); },
             nb::arg("key"), nb::arg("value").none())
        .def("getAll", &all_entries, "A new dict of all entries.")
        .def("keys", [](const Blackboard &bb) { return py::call_method(all_entries(bb), py::Name::keys).object(); })
        .def("__contains__", [](const Blackboard &bb, nb::str key) { return has_entry(bb, key_text(key, "BTreeData.__contains__")); });
    // Must come after the .def calls: put_fast_method reads the bound get and set by name and
    // hands every call it cannot serve (keywords, a non-exact str, a missing key) on to them.
    put_fast_method<&fast_get_entry<&own_scope>>(scope_class, "get");
    put_fast_method<&fast_set_entry<&own_scope>>(scope_class, "set");
}

}  // namespace norvane::bindings
