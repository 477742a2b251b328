#include "norvane/status_observers.hpp"

#include <time.h>

#include <algorithm>
#include <utility>

namespace norvane {

namespace {

// time.monotonic()'s clock on this platform.
double monotonic_seconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

long long StatusObservers::add(nb::handle callback) {
    if (!PyCallable_Check(callback.ptr())) throw nb::type_error("a status observer must be callable");
    entries_.push_back({++last_token_, py::Ref::borrow(callback)});
    ++live_;
    return last_token_;
}

bool StatusObservers::remove(long long token) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry &e) { return e.token == token && e.callback.is_valid(); });
    if (it == entries_.end()) return false;
    // Released last, once the list is whole again: the release may run a
    // finaliser that adds or removes observers.
    py::Ref dropped = std::move(it->callback);
    --live_;
    if (notifying_ == 0) entries_.erase(it);
    return true;
}

void StatusObservers::compact() {
    std::erase_if(entries_, [](const Entry &e) { return !e.callback.is_valid(); });
}

void StatusObservers::notify(nb::handle node, Status previous, Status status) {
    struct InProgress {
        StatusObservers &observers;
        explicit InProgress(StatusObservers &o) : observers(o) { ++observers.notifying_; }
        ~InProgress() {
            if (--observers.notifying_ == 0 && observers.live_ != observers.entries_.size()) observers.compact();
        }
    } in_progress(*this);
    py::Ref stamp = py::checked(PyFloat_FromDouble(monotonic_seconds()));
    PyObject *args[5] = {nullptr, stamp.ptr(), node.ptr(), py::status_object(previous).ptr(),
                         py::status_object(status).ptr()};
    constexpr std::size_t nargsf = 4 | PY_VECTORCALL_ARGUMENTS_OFFSET;
    // Observers added by a callback see the next change, not this one.
    const std::size_t present = entries_.size();
    for (std::size_t i = 0; i < present && i < entries_.size(); ++i) {
        if (!entries_[i].callback.is_valid()) continue;
        // Held for the call: the callback may remove itself.
        py::Ref callback = entries_[i].callback;
        PyObject *f = callback.ptr();
        // A Python function's own vectorcall, as an action's tick is called
        // (python_action.cpp).
        vectorcallfunc call = PyFunction_Check(f) ? reinterpret_cast<PyFunctionObject *>(f)->vectorcall : nullptr;
        py::checked(py::guarded([&] {
            return call ? call(f, args + 1, nargsf, nullptr) : PyObject_Vectorcall(f, args + 1, nargsf, nullptr);
        }));
    }
}

int StatusObservers::traverse(visitproc visit, void *arg) const {
    for (const Entry &e : entries_) Py_VISIT(e.callback.ptr());
    return 0;
}

void StatusObservers::clear() {
    // Emptied before anything is released, as in remove().
    std::vector<Entry> dropped;
    for (Entry &e : entries_) dropped.push_back({e.token, std::move(e.callback)});
    if (notifying_ == 0) entries_.clear();
    live_ = 0;
}

}  // namespace norvane
