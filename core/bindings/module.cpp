#include <nanobind/nanobind.h>

#include "bindings.hpp"
#include "norvane/python_edges.hpp"

namespace nb = nanobind;

NB_MODULE(core, m) {
    m.doc() = "Behaviour-tree core of norvane: builds trees from XML and ticks them.";
    // Trees own references to functors whose globals often own the trees
    // again; such cycles (and the status members kept for the life of the
    // process) are still alive at shutdown by design, not leaks to report.
    nb::set_leak_warnings(false);
    norvane::py::init(m);
    norvane::bindings::bind_node_handle(m);
    norvane::bindings::bind_tree(m);
    norvane::bindings::bind_factory(m);
    norvane::bindings::bind_node_model_types(m);
}
