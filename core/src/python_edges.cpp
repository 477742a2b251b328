#include "norvane/python_edges.hpp"

#include <nanobind/stl/string_view.h>
#include <unistd.h>

#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "norvane/errors.hpp"
#include "norvane/node_handle.hpp"
#include "norvane/python_action.hpp"
#include "norvane/str_view.hpp"

namespace norvane::py {

void stop_thread_for_good() noexcept {
    for (;;) pause();
}

void Ref::release_last(PyObject *p) noexcept {
    if (!has_thread_state()) [[unlikely]]
        stop_thread_for_good();
    guarded([p] { Py_DECREF(p); });
}

void clear_error() {
    guarded([] { PyErr_Clear(); });
}

namespace {

// Each name's text, in the order of Name.
constexpr std::pair<Name, const char *> kNameTexts[] = {
    {Name::getInput, "getInput"},
    {Name::tick, "tick"},
    {Name::halt, "halt"},
    {Name::popleft, "popleft"},
    {Name::ports, "ports"},
    {Name::keys, "keys"},
    {Name::node_class_marker, kNodeClassMarker},
    {Name::inspect, "inspect"},
    {Name::signature, "signature"},
    {Name::getattr_static, "getattr_static"},
    {Name::Parameter, "Parameter"},
    {Name::POSITIONAL_ONLY, "POSITIONAL_ONLY"},
    {Name::POSITIONAL_OR_KEYWORD, "POSITIONAL_OR_KEYWORD"},
    {Name::VAR_POSITIONAL, "VAR_POSITIONAL"},
    {Name::parameters, "parameters"},
    {Name::values, "values"},
    {Name::kind, "kind"},
    {Name::bind, "bind"},
    {Name::name, "name"},
    {Name::type, "type"},
    {Name::direction, "direction"},
    {Name::description, "description"},
    {Name::default_, "default"},
};

constexpr bool every_name_in_order() {
    for (std::size_t i = 0; i < std::size(kNameTexts); ++i)
        if (static_cast<std::size_t>(kNameTexts[i].first) != i) return false;
    return std::size(kNameTexts) == static_cast<std::size_t>(Name::count_);
}
static_assert(every_name_in_order(), "kNameTexts lists every Name once, in the enum's order");

void intern_names() {
    for (auto [name, text] : kNameTexts) {
        PyObject *interned = PyUnicode_InternFromString(text);
        if (!interned) throw nb::python_error();
        interned_names[static_cast<int>(name)] = interned;
    }
}

// 1 with the attribute in `out`, 0 when there is none, or -1 with the error
// set. A missing attribute raises nothing, so costs no exception object.
int find_attr(nb::handle obj, Name name, PyObject **out) {
    return guarded([&] {
#if PY_VERSION_HEX >= 0x030D0000
        return PyObject_GetOptionalAttr(obj.ptr(), interned(name).ptr(), out);
#else
        return _PyObject_LookupAttr(obj.ptr(), interned(name).ptr(), out);
#endif
    });
}

// Drops the error of a lookup whose failure means "none", unless it is no
// Exception (KeyboardInterrupt, SystemExit): that one goes on to the caller.
void drop_lookup_error() {
    if (!clear_error_if(PyExc_Exception)) throw nb::python_error();
}

}  // namespace

const char *name_text(Name n) { return kNameTexts[static_cast<int>(n)].second; }

Ref attr(nb::handle obj, Name name) {
    return checked(guarded([&] { return PyObject_GetAttr(obj.ptr(), interned(name).ptr()); }));
}

bool clear_error_if(PyObject *type) {
    if (!PyErr_ExceptionMatches(type)) return false;
    clear_error();
    return true;
}

Ref attr_or_none(nb::handle obj, Name name) {
    PyObject *value = nullptr;
    const int found = find_attr(obj, name, &value);
    if (found > 0) return Ref::steal(value);
    if (found < 0) drop_lookup_error();
    return Ref::borrow(Py_None);
}

bool has_attr(nb::handle obj, Name name) {
    PyObject *value = nullptr;
    const int found = find_attr(obj, name, &value);
    if (found < 0) drop_lookup_error();
    Ref::steal(value).reset();
    return found > 0;
}

Ref module_attr(Name module, Name name) {
    return attr(checked(guarded([&] { return PyImport_Import(interned(module).ptr()); })), name);
}

Ref str(nb::handle obj) { return checked(guarded([&] { return PyObject_Str(obj.ptr()); })); }

Ref repr(nb::handle obj) { return checked(guarded([&] { return PyObject_Repr(obj.ptr()); })); }

bool truth(nb::handle obj) {
    const int truth = guarded([&] { return PyObject_IsTrue(obj.ptr()); });
    if (truth < 0) throw nb::python_error();
    return truth != 0;
}

Ref text(std::string_view utf8) {
    return checked(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
}

namespace {

// Kept for the life of the process: the module lives as long as the
// interpreter.
PyObject *g_method_type = nullptr;
PyObject *g_instance_get_input = nullptr;
PyObject *g_tree_creation_error = nullptr;

void init_node_status(nb::module_ &m) {
    nb::module_ enum_module = nb::module_::import_("enum");
    nb::list members;
    for (Status s : {Status::Idle, Status::Running, Status::Success, Status::Failure, Status::Skipped})
        members.append(nb::make_tuple(status_name(s), static_cast<int>(s)));
    nb::object type = enum_module.attr("Enum")("NodeStatus", members, nb::arg("module") = "norvane.core",
                                               nb::arg("qualname") = "NodeStatus");
    // By name, so a member sent to another process comes back as that
    // process's own member.
    type.attr("__reduce_ex__") = enum_module.attr("pickle_by_enum_name");
    type.attr("__doc__") = "Status of a behaviour-tree node: IDLE, RUNNING, SUCCESS, FAILURE or SKIPPED.";
    m.attr("NodeStatus") = type;
    for (Status s : {Status::Idle, Status::Running, Status::Success, Status::Failure, Status::Skipped})
        status_members[static_cast<int>(s)] = nb::object(type.attr(status_name(s))).release().ptr();
}

// getInput of a node instance, bound to the instance's own node handle. It
// takes the node explicitly, getInput(node, name, default=None), as a tick
// that receives the node does; or reads the instance's own node,
// getInput(name, default=None), for ticks that take only `self`.
nb::object instance_get_input(nb::handle own, nb::handle first, nb::handle second, nb::handle third) {
    nb::handle node = own, name = first, fallback = second;
    if (nb::isinstance<NodeHandle>(first)) {
        node = first;
        name = second;
        fallback = third;
    } else if (!third.is_none()) {
        throw nb::type_error("getInput takes (node, name, default=None) or (name, default=None)");
    }
    if (!nb::isinstance<nb::str>(name))
        throw nb::type_error(("getInput: the port name must be a str, not " +
                              std::string(Py_TYPE(name.ptr())->tp_name)).c_str());
    // Refused with TypeError, as the node handle's own readers refuse it.
    std::string_view text = text_arg(name, Refusal::TypeError, "the port name", "getInput");
    const NodeContext &ctx = *nb::cast<const NodeHandle &>(node).ctx;
    // None is no default given: the port's declared default comes first.
    if (fallback.is_none())
        if (const PortBinding *p = ctx.find_port(text); p && p->declared_default.is_valid()) fallback = nb::handle();
    return ctx.get_input(text, NodeContext::As::Declared, fallback).object();
}

}  // namespace

void init(nb::module_ &m) {
    intern_names();
    init_node_status(m);
    static nb::exception<DocumentError> tree_creation_error_type(m, "TreeCreationError", PyExc_RuntimeError);
    g_tree_creation_error = tree_creation_error_type.ptr();
    g_method_type = nb::object(nb::module_::import_("types").attr("MethodType")).release().ptr();
    g_instance_get_input = nb::cpp_function(&instance_get_input, nb::name("getInput"), nb::arg("own").none(),
                                            nb::arg("node_or_name").none(), nb::arg("name_or_default").none() = nb::none(),
                                            nb::arg("default").none() = nb::none())
                               .release()
                               .ptr();
}

nb::handle tree_creation_error() { return g_tree_creation_error; }

void give_get_input(nb::handle instance, nb::handle node_handle) {
    if (has_attr(instance, Name::getInput)) return;
    Ref bound = call(g_method_type, g_instance_get_input, node_handle);
    // Instances without a __dict__ (__slots__) simply go without.
    if (guarded([&] { return PyObject_SetAttr(instance.ptr(), interned(Name::getInput).ptr(), bound.ptr()); }) != 0)
        drop_lookup_error();
}

}  // namespace norvane::py
