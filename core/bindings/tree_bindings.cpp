#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include "bindings.hpp"
#include "norvane/node_handle.hpp"
#include "norvane/python_edges.hpp"
#include "norvane/tree.hpp"

namespace norvane::bindings {

namespace {

// norvane.core.BTreeData: a view of one blackboard scope.
struct BlackboardView {
    std::shared_ptr<Blackboard> blackboard;

    nb::object get(std::string_view key) const {
        std::shared_ptr<Slot> slot = blackboard->find(key);
        if (!slot || !slot->value.is_valid()) {
            nb::object k = nb::str(key.data(), key.size());
            PyErr_SetObject(PyExc_KeyError, k.ptr());
            throw nb::python_error();
        }
        return slot->value;
    }
    void set(std::string_view key, nb::handle value) const { blackboard->resolve(key)->assign(value); }
    bool contains(std::string_view key) const {
        std::shared_ptr<Slot> slot = blackboard->find(key);
        return slot && slot->value.is_valid();
    }
    nb::dict get_all() const {
        nb::dict out;
        for (auto &[key, value] : blackboard->snapshot()) out[nb::str(key.data(), key.size())] = value;
        return out;
    }
};

}  // namespace

void bind_tree(nb::module_ &m) {
    nb::class_<BlackboardView>(m, "BTreeData", "Entries of a tree blackboard.")
        .def("__init__", [](BlackboardView *v) { new (v) BlackboardView{std::make_shared<Blackboard>()}; })
        .def("get", &BlackboardView::get, nb::arg("key"))
        .def("set", &BlackboardView::set, nb::arg("key"), nb::arg("value").none())
        .def("getAll", &BlackboardView::get_all, "A new dict of all entries.")
        .def("keys", [](const BlackboardView &v) { return v.get_all().attr("keys")(); })
        .def("__contains__", &BlackboardView::contains);

    nb::class_<Tree>(m, "Tree", "A behaviour tree built by BehaviorTreeFactory.createTreeFromText.")
        .def("tickOnce", [](Tree &t) { return py::status_object(t.tick_once()); },
             "Tick the tree once and return the root's status.")
        .def("reset", &Tree::reset, "Halt every node; the next tick starts over.")
        .def("isRunning", &Tree::is_running)
        .def("status", [](const Tree &t) { return py::status_object(t.status()); })
        .def("rootNode", [](const Tree &t) { return NodeHandle{t.root().context()}; })
        .def("nodeCount", &Tree::node_count)
        .def("GetRootBlackboardData",
             [](const Tree &t, std::string_view key) { return BlackboardView{t.blackboard()}.get(key); }, nb::arg("key"))
        .def("SetRootBlackboardData",
             [](const Tree &t, std::string_view key, nb::handle value) { BlackboardView{t.blackboard()}.set(key, value); },
             nb::arg("key"), nb::arg("value").none())
        .def("GetAllRootBlackboardData", [](const Tree &t) { return BlackboardView{t.blackboard()}.get_all(); })
        .def("rootBlackboard", [](const Tree &t) { return BlackboardView{t.blackboard()}; });
}

}  // namespace norvane::bindings
