#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <string_view>

#include "norvane/node.hpp"

namespace norvane {

namespace nb = nanobind;

// norvane.core.TreeNode: the node handle passed to tick functors. Each node
// has exactly one, made with the node, and it owns the node's context.
struct NodeHandle {
    std::unique_ptr<NodeContext> ctx;

    static nb::object wrap(std::unique_ptr<NodeContext> ctx);

    enum class As { Int, Bool, String, Object, Declared };

    // Reads an input port. `fallback` is returned when the port is absent
    // (or its blackboard entry is missing); an empty `fallback` means none
    // was given, and then those cases raise RuntimeError.
    nb::object get_input(std::string_view port, As as, nb::handle fallback) const;
    // The same read of `port` as found by NodeContext::find_port (nullptr:
    // not there), when it needs no conversion that could fail or run Python
    // code (a borrowed handle); an empty handle when it does.
    static nb::handle peek_input(const PortBinding *port, As as, nb::handle fallback);
    void set_output(std::string_view port, nb::handle value) const;
    nb::object get_blackboard(std::string_view key) const;

    // Cyclic collector support. Nothing to clear: a cycle through a handle
    // runs on through its blackboard, which clears its entries.
    int traverse(visitproc visit, void *arg) const {
        Py_VISIT(ctx->blackboard.object().ptr());
        return 0;
    }
};

}  // namespace norvane
