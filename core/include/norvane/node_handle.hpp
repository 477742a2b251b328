#pragma once

#include <nanobind/nanobind.h>

#include <memory>

#include "norvane/node_context.hpp"
#include "norvane/python_edges.hpp"

namespace norvane {

namespace nb = nanobind;

// norvane.core.TreeNode: the node handle passed to tick functors. Each node
// has exactly one, made with the node, and it owns the node's context; its
// Python methods are the context's port reads (bindings/node_handle_bindings.cpp).
struct NodeHandle {
    std::unique_ptr<NodeContext> ctx;

    static py::Ref wrap(std::unique_ptr<NodeContext> ctx) {
        return py::Ref::steal(nb::cast(NodeHandle{std::move(ctx)}).release().ptr());
    }

    // Cyclic collector support. Nothing to clear: a cycle through a handle
    // runs on through its blackboard, which clears its entries, or through
    // a declared default, a Python object that clears its own.
    int traverse(visitproc visit, void *arg) const {
        Py_VISIT(ctx->blackboard.object().ptr());
        if (ctx->declared_defaults) [[unlikely]]
            return ctx->traverse_declared_defaults(visit, arg);
        return 0;
    }
};

}  // namespace norvane
