#pragma once

// A plain METH_FASTCALL method put in front of a nanobind-bound one, for the
// few methods called once per node per tick. It serves the usual call shape
// itself and hands every other call on to the bound function it replaces,
// so argument errors, keyword calls and failed reads keep that function's
// exact behaviour and messages.
//
// A fast path returns a new reference, or nullptr with no exception set to
// hand the call on. It must not throw and must not run Python code before
// handing on, so that nothing happens twice.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>  // the bound method's __doc__, read as a std::string

#include <string>

#include "norvane/python_edges.hpp"

namespace norvane::bindings {

namespace nb = nanobind;

using FastPath = PyObject *(*)(PyObject *self, PyObject *const *args, Py_ssize_t nargs);

template <FastPath fast>
struct FastMethod {
    // Kept for the life of the process, like the type it belongs to.
    static inline PyObject *bound = nullptr;
    static inline std::string name, doc;
    static inline PyMethodDef def{};

    static PyObject *call(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
        if (!kwnames && nb::inst_ready(self)) {
            if (PyObject *result = fast(self, args, nargs)) return result;
            if (PyErr_Occurred()) return nullptr;
        }
        py::Ref method = py::Ref::steal(PyMethod_New(bound, self));
        if (!method.is_valid()) return nullptr;
        return py::guarded([&] { return PyObject_Vectorcall(method.ptr(), args, static_cast<std::size_t>(nargs), kwnames); });
    }
};

// Replaces the method `method_name` of the bound class `cls` with one that
// tries `fast` first.
template <FastPath fast>
void put_fast_method(nb::handle cls, const char *method_name) {
    using M = FastMethod<fast>;
    nb::object bound = nb::getattr(cls, method_name);
    M::name = method_name;
    if (nb::object doc = nb::getattr(bound, "__doc__", nb::none()); !doc.is_none()) M::doc = nb::cast<std::string>(doc);
    M::bound = bound.release().ptr();
    M::def = {M::name.c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&M::call)),
              METH_FASTCALL | METH_KEYWORDS, M::doc.empty() ? nullptr : M::doc.c_str()};
    nb::object descriptor = nb::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(cls.ptr()), &M::def));
    if (!descriptor.is_valid()) throw nb::python_error();
    nb::setattr(cls, method_name, descriptor);
}

}  // namespace norvane::bindings
