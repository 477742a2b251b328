#include <nanobind/nanobind.h>

#include "bindings.hpp"
#include "norvane/python_edges.hpp"

namespace nb = nanobind;

NB_MODULE(core, m) {
    m.doc() = "Behaviour-tree core of norvane: builds trees from XML and ticks them.";
    norvane::py::init(m);
    norvane::bindings::bind_node_handle(m);
    norvane::bindings::bind_tree(m);
    norvane::bindings::bind_factory(m);
    norvane::bindings::bind_node_model_types(m);
}
