#include "norvane/kept_errors.hpp"

namespace norvane {

void KeptErrors::keep(nb::python_error &e) {
    // Back into the error indicator and out again as the exception object:
    // a dropped one is then released as any Ref is, never by nanobind's
    // unguarded release.
    e.restore();
    py::Ref raised = py::Ref::steal(PyErr_GetRaisedException());
    if (!python_first_.is_valid() && !cpp_first_) python_first_ = std::move(raised);
}

void KeptErrors::raise_first() {
    if (python_first_.is_valid()) {
        PyObject *first = Py_NewRef(python_first_.ptr());
        python_first_.reset();  // still held by `first`: frees nothing
        PyErr_SetRaisedException(first);
        throw nb::python_error();
    }
    std::exception_ptr first = *cpp_first_;
    cpp_first_.reset();
    std::rethrow_exception(first);
}

}  // namespace norvane
