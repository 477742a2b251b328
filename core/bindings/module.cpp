#include <nanobind/nanobind.h>

#include "bindings.hpp"
#include "norvane/python_edges.hpp"

namespace nb = nanobind;

NB_MODULE(core, m) {
    m.doc() = "Behaviour-tree core of norvane: builds trees from XML and ticks them.";
#ifndef NORVANE_SANITIZE
    // At exit nanobind reports every bound instance still alive as a leak,
    // "likely caused by a reference counting issue". In a normal run those
    // are objects held by daemon threads that the interpreter abandons at
    // exit (a CyclicEngine still ticking, a scheduler task in its pause, a
    // process child's engine): they go with the process, and memory does not
    // grow while it runs, so the report would only alarm users. The sanitizer
    // build keeps it, where a real leak is worth seeing.
    nb::set_leak_warnings(false);
#endif
    norvane::py::init(m);
    norvane::bindings::bind_node_handle(m);
    norvane::bindings::bind_blackboard(m);
    norvane::bindings::bind_tree(m);
    norvane::bindings::bind_factory(m);
    norvane::bindings::bind_node_model_types(m);
}
