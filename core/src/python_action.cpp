#include "norvane/python_action.hpp"

#include <string>

#include "norvane/document_elements.hpp"
#include "norvane/python_edges.hpp"
#include "norvane/str_view.hpp"

namespace norvane {
namespace {

using py::Name;
using py::Ref;

std::string py_type_name(nb::handle o) { return Py_TYPE(o.ptr())->tp_name; }

// inspect.signature(obj), or an empty Ref when it has none to read. An
// interrupt or exit raised meanwhile is no answer about the signature: it
// is thrown.
Ref signature_of(nb::handle obj) {
    Ref signature = py::try_call(py::module_attr(Name::inspect, Name::signature), obj);
    if (!signature.is_valid() && !py::clear_error_if(PyExc_Exception)) throw nb::python_error();
    return signature;
}

// Whether a method tick takes the node besides the instance: tick(self) or
// tick(self, node). Decided once, at registration.
bool method_tick_passes_node(nb::handle tick) {
    Ref signature = signature_of(tick);
    if (!signature.is_valid()) return true;  // no signature to read (some builtins): assume tick(self, node)
    Ref kinds = py::module_attr(Name::inspect, Name::Parameter);
    Ref kind_positional_only = py::attr(kinds, Name::POSITIONAL_ONLY);
    Ref kind_positional = py::attr(kinds, Name::POSITIONAL_OR_KEYWORD);
    Ref kind_var_positional = py::attr(kinds, Name::VAR_POSITIONAL);
    Ref parameters = py::call_method(py::attr(signature, Name::parameters), Name::values);
    Ref listed = py::checked(py::guarded([&] { return PySequence_Tuple(parameters.ptr()); }));
    int positional = 0;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(listed.ptr()); ++i) {
        Ref kind = py::attr(PyTuple_GET_ITEM(listed.ptr(), i), Name::kind);
        if (kind.is(kind_var_positional)) return true;
        if (kind.is(kind_positional_only) || kind.is(kind_positional)) ++positional;
    }
    if (positional == 0)
        throw nb::type_error("a method tick must take the instance, and optionally the node: tick(self) or tick(self, node)");
    return positional >= 2;
}

// Whether instances of a method-tick class must be built with the element's
// name: only when the class cannot be called with no arguments but can be
// called with one (the node-model kind classes take `name`). A class that
// builds without arguments is never handed a name it did not ask for.
bool construct_with_name(nb::handle node_class) {
    Ref signature = signature_of(node_class);
    if (!signature.is_valid()) return false;  // no signature to read: build with no arguments
    Ref bind = py::attr(signature, Name::bind);
    auto binds = [&](auto... args) {
        if (py::try_call(bind, args...).is_valid()) return true;
        if (!py::clear_error_if(PyExc_TypeError)) throw nb::python_error();
        return false;
    };
    return !binds() && binds(py::interned(Name::name));
}

// Whether a raw class attribute is called without an instance.
bool is_static_attribute(nb::handle raw) {
    return PyObject_TypeCheck(raw.ptr(), &PyStaticMethod_Type) || PyObject_TypeCheck(raw.ptr(), &PyClassMethod_Type);
}

// The raw attribute `name` of `node_class`, as the class statement wrote it
// (inspect.getattr_static), or an empty Ref when it has none.
Ref raw_class_attribute(nb::handle node_class, Name name) {
    Ref raw = py::try_call(py::module_attr(Name::inspect, Name::getattr_static), node_class, py::interned(name));
    if (!raw.is_valid() && !py::clear_error_if(PyExc_AttributeError)) throw nb::python_error();
    return raw;
}

// Reads the `halt` of a node class into `reg`: on the instances when it is
// a method and the tick runs on instances (`method_ticks`), otherwise with
// the node alone. None stands for no halt.
void read_class_halt(ActionRegistration &reg, nb::handle node_class, bool method_ticks) {
    Ref raw = raw_class_attribute(node_class, Name::halt);
    if (!raw.is_valid() || raw.is_none()) return;
    Ref halt = py::attr(node_class, Name::halt);
    if (!PyCallable_Check(halt.ptr()))
        throw nb::type_error(("halt of node class for \"" + excerpt(reg.id) + "\" is not callable").c_str());
    const bool binds = Py_TYPE(raw.ptr())->tp_descr_get != nullptr;
    if (method_ticks && binds && !is_static_attribute(raw)) {
        reg.halt_on_instance = true;
        reg.halt_passes_node = method_tick_passes_node(halt);
    }
    reg.halt = std::move(halt);
}

// A plain functor's `halt`: a callable attribute, called with the node.
void read_functor_halt(ActionRegistration &reg) {
    Ref halt = py::attr_or_none(reg.functor, Name::halt);
    if (PyCallable_Check(halt.ptr())) reg.halt = std::move(halt);
}

// Makes `reg` run `reg.functor` as a method on one instance of
// `node_class` per node.
void run_on_instances(ActionRegistration &reg, nb::handle node_class) {
    reg.passes_node = method_tick_passes_node(reg.functor);
    reg.named_instances = construct_with_name(node_class);
    reg.node_class = Ref::borrow(node_class);
    read_class_halt(reg, node_class, true);
}

}  // namespace

void check_action_id(std::string_view id) {
    if (document::is_structural(id))
        throw nb::value_error(("\"" + excerpt(id) +
                               "\" cannot name an action: it is an element of the tree document's structure, not a node")
                                  .c_str());
}

std::shared_ptr<const ActionRegistration> ActionRegistration::from_functor(std::string id, nb::handle functor,
                                                                           nb::handle ports) {
    check_action_id(id);
    if (!PyCallable_Check(functor.ptr()))
        throw nb::type_error(("tick functor of action \"" + excerpt(id) + "\" must be callable, not " + py_type_name(functor)).c_str());
    auto reg = std::make_shared<ActionRegistration>();
    reg->id = std::move(id);
    reg->ports = read_ports_list(ports);
    reg->functor = Ref::borrow(functor);
    // A bound method forwards attribute reads to its function, marker
    // included, but it already carries its instance: call it as it is.
    Ref node_class = PyMethod_Check(functor.ptr()) ? Ref::borrow(Py_None) : py::attr_or_none(functor, Name::node_class_marker);
    if (!node_class.is_none()) {
        if (!PyCallable_Check(node_class.ptr()))
            throw nb::type_error((std::string(kNodeClassMarker) + " of the tick of action \"" + excerpt(reg->id) + "\" is not a class").c_str());
        run_on_instances(*reg, node_class);
    } else {
        read_functor_halt(*reg);
    }
    return reg;
}

std::shared_ptr<const ActionRegistration> ActionRegistration::from_class(std::string id, nb::handle node_class) {
    check_action_id(id);
    if (!PyType_Check(node_class.ptr()))
        throw nb::type_error(("node class for \"" + excerpt(id) + "\" must be a class, not " + py_type_name(node_class)).c_str());
    Ref raw_tick = raw_class_attribute(node_class, Name::tick);
    if (!raw_tick.is_valid()) throw nb::type_error(("node class for \"" + excerpt(id) + "\" has no tick").c_str());
    auto reg = std::make_shared<ActionRegistration>();
    reg->id = std::move(id);
    reg->ports = read_ports_list(py::attr_or_none(node_class, Name::ports));
    reg->functor = py::attr(node_class, Name::tick);
    if (!PyCallable_Check(reg->functor.ptr()))
        throw nb::type_error(("tick of node class for \"" + excerpt(reg->id) + "\" is not callable").c_str());
    // A static or class method is called with the node alone; anything that
    // binds to instances (a plain function) runs on a per-node instance.
    const bool binds = Py_TYPE(raw_tick.ptr())->tp_descr_get != nullptr;
    if (!is_static_attribute(raw_tick) && binds) {
        run_on_instances(*reg, node_class);
    } else {
        read_class_halt(*reg, node_class, false);
    }
    return reg;
}

// One allocation class per action: the memory a large tree takes is mostly
// its actions (bench/bench_build_memory.py).
static_assert(sizeof(ActionNode) <= 104, "an action node outgrew its allocation");

ActionNode::ActionNode(Ref handle, const ActionRegistration &reg) : Node(std::move(handle)), functor_(reg.functor) {
    keeps_state_ = false;
    if (reg.node_class.is_valid()) {
        instance_ = reg.named_instances ? py::call(reg.node_class, ctx_->py_name) : py::call(reg.node_class);
        py::give_get_input(instance_, handle_);
        args_[1] = instance_.ptr();
        args_[2] = handle_.ptr();
        nargs_ = reg.passes_node ? 2 : 1;
    } else {
        args_[1] = handle_.ptr();
        nargs_ = 1;
    }
    if (reg.halt.is_valid()) {
        halt_ = std::make_unique<HaltCall>();
        halt_->callable = reg.halt;
        tells_halt_ = true;
        if (reg.halt_on_instance) {
            halt_->args[1] = instance_.ptr();
            halt_->args[2] = handle_.ptr();
            halt_->nargs = reg.halt_passes_node ? 2 : 1;
        } else {
            halt_->args[1] = handle_.ptr();
            halt_->nargs = 1;
        }
    }
}

int ActionNode::traverse(visitproc visit, void *arg) const {
    Py_VISIT(functor_.ptr());
    Py_VISIT(instance_.ptr());
    if (halt_) Py_VISIT(halt_->callable.ptr());
    return Node::traverse(visit, arg);
}

Status ActionNode::tick() {
    PyObject *callable = functor_.ptr();
    const std::size_t nargsf = nargs_ | PY_VECTORCALL_ARGUMENTS_OFFSET;
    // A Python function's own vectorcall, called straight: the generic call
    // only adds a thread-state lookup and a result check that a function
    // run by the interpreter always passes.
    vectorcallfunc call = PyFunction_Check(callable) ? reinterpret_cast<PyFunctionObject *>(callable)->vectorcall : nullptr;
    PyObject *result = py::guarded([&] {
        return call ? call(callable, args_ + 1, nargsf, nullptr) : PyObject_Vectorcall(callable, args_ + 1, nargsf, nullptr);
    });
    if (!result) throw nb::python_error();
    Status s = Status::Idle;
    if (py::status_from_object(result, s) && s != Status::Idle && s != Status::Skipped) {
        Py_DECREF(result);  // a NodeStatus member, which the module holds
        return s;
    }
    Ref returned = Ref::steal(result);
    std::string shown;
    if (Ref r = Ref::steal(py::guarded([&] { return PyObject_Repr(result); })); r.is_valid()) shown = shown_text(r);
    else py::clear_error();
    throw nb::type_error(("tick of action \"" + excerpt(ctx_->kind) + "\" (node \"" + excerpt(ctx_->name) + "\") returned " + excerpt(shown) +
                          " of type " + py_type_name(returned) +
                          "; expected NodeStatus.SUCCESS, NodeStatus.FAILURE or NodeStatus.RUNNING")
                             .c_str());
}

}  // namespace norvane

namespace norvane {

void ActionNode::on_halted() {
    const std::size_t nargsf = halt_->nargs | PY_VECTORCALL_ARGUMENTS_OFFSET;
    // What a halt returns means nothing.
    py::checked(py::guarded([&] { return PyObject_Vectorcall(halt_->callable.ptr(), halt_->args + 1, nargsf, nullptr); }));
}

}  // namespace norvane
