#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "norvane/node.hpp"
#include "norvane/ports.hpp"
#include "norvane/python_edges.hpp"

namespace norvane {

namespace nb = nanobind;

// Refuses, with ValueError, an id that cannot name an action: an element of
// the document's structure (norvane/document_elements.hpp). Every way of
// registering passes here; an id that names a built-in node is allowed, and
// the registration then takes that name over.
void check_action_id(std::string_view id);

// Method ticks: the whole contract, for both languages.
//
// A node class whose `tick` is an ordinary method, tick(self) or
// tick(self, node), runs on instances: one per tree node, made when the tree
// is built and kept by that node alone.
// - Which class: registerNodeType(factory, name, cls) hands it over; its
//   tick is a method when the raw attribute binds to instances and is no
//   static or class method. registerSimpleAction(id, functor, ports), which
//   the engines call with the class's `tick` alone, finds the class in the
//   function's attribute kNodeClassMarker. The core owns that name and
//   exports it as norvane.core._NODE_CLASS_MARKER; the node model
//   (norvane.nodes.halvet) marks the tick of each SimpleActionNode subclass
//   with it, standing a forwarder in for an inherited or borrowed tick, whose
//   `__wrapped__` is what it runs. A bound method already has its instance:
//   it is called as a plain functor.
// - Arity, read once at registration from inspect.signature of the tick
//   (through `__wrapped__`): one positional parameter is tick(self), two or
//   more, or *args, is tick(self, node); none is a TypeError. With no
//   signature to read, tick(self, node).
// - Construction: cls() when the class can be called with no arguments,
//   otherwise cls(element name) when it can be called with one (the node
//   model's kind classes take `name`). A constructor that fails makes the
//   build fail with TreeCreationError naming the element, its line and the
//   cause.
// - getInput: an instance without one of its own gets getInput bound to its
//   node, called as getInput(name, default=None) from tick(self) or
//   getInput(node, name, default=None) from tick(self, node)
//   (py::give_get_input). An instance that takes no new attributes
//   (__slots__) goes without.
//
// Halts: a node halted while RUNNING tells its action, when the action has a
// `halt`. Read once, at registration:
// - a method-tick class's `halt` (class_halt): a static or class method is
//   called with the node handle; a method runs on the node's instance, as
//   halt(self) or halt(self, node) by its own signature;
// - the `halt` of a static-tick class registered with registerNodeType, and
//   a callable attribute `halt` of a plain functor (the node model puts its
//   class's `halt` on a static tick it owns), called with the node handle.
// An action without one makes nodes that are never told, at no cost.
inline constexpr const char *kNodeClassMarker = "__norvane_node_class__";

// One registered action, immutable once made. Only the factory keeps it:
// a tree copies what its nodes need, so re-registering an id never changes
// a tree already built, and each Python reference has a single owner.
struct ActionRegistration {
    std::string id;
    py::Ref functor;
    // For a method tick: the class whose instances the functor is called on
    // (one instance per node), and whether the functor also takes the node.
    py::Ref node_class;
    bool passes_node = true;
    // Whether each instance is built as node_class(element name) rather
    // than node_class(): decided once, from the class's signature.
    bool named_instances = false;
    PortsList ports;
    // The action's `halt`, if it has one; called on the instance (as
    // functor is) when halt_on_instance, otherwise with the node alone.
    py::Ref halt;
    bool halt_on_instance = false;
    bool halt_passes_node = true;

    // A plain functor, called as functor(node); or, when it carries
    // kNodeClassMarker, a method tick.
    static std::shared_ptr<const ActionRegistration> from_functor(std::string id, nb::handle functor,
                                                                  nb::handle ports);
    // A node class: its `tick` (static, or a method on per-node instances)
    // and its `ports`.
    static std::shared_ptr<const ActionRegistration> from_class(std::string id, nb::handle node_class);
};

// A leaf that calls a Python functor. Everything a tick needs is prepared
// when the node is built: a tick is one vectorcall and an identity test.
class ActionNode final : public Node {
public:
    ActionNode(py::Ref handle, const ActionRegistration &reg);

    int traverse(visitproc visit, void *arg) const override;

protected:
    Status tick() override;
    void on_halted() override;

private:
    // First, in the tail padding of Node's flags.
    std::uint8_t nargs_ = 0;
    py::Ref functor_;
    py::Ref instance_;
    // args_[0] is scratch space the callee may use (vectorcall offset rule).
    PyObject *args_[3] = {nullptr, nullptr, nullptr};
    // The same for the action's halt. Most actions have none, so it lives
    // apart and costs them one null pointer.
    struct HaltCall {
        py::Ref callable;
        PyObject *args[3] = {nullptr, nullptr, nullptr};
        std::size_t nargs = 0;
    };
    std::unique_ptr<HaltCall> halt_;
};

}  // namespace norvane
