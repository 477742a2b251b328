#include "norvane/yield_point.hpp"

#include <time.h>

#include <cstdint>

#include "norvane/python_edges.hpp"

namespace norvane {

namespace turns {

__thread long work_left __attribute__((tls_model("initial-exec"))) = 0;

namespace {

// About 10 us of the cheapest rounds (AlwaysSuccess under Repeat): looking
// at signals and the clock that often costs a fraction of a percent.
constexpr long kWorkBetweenLooks = 1000;

// A thread waiting for the GIL asks for it only after a whole switch
// interval in which no one released it; every release wakes it and starts
// that wait again. So this thread holds the GIL a little longer than an
// interval between two releases: the waiter's request is then in, and the
// interpreter hands the GIL over at the release instead of letting this
// thread take it straight back. The margin covers the waiter's wake-up.
constexpr std::int64_t kWakeMargin = 2'500'000;                // ns
constexpr std::int64_t kDefaultSwitchInterval = 5'000'000;     // CPython's, in ns

// When this thread last took the GIL back, and the switch interval then.
__thread std::int64_t last_turn = 0;
__thread std::int64_t switch_interval = 0;

std::int64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// sys.getswitchinterval(), read at each turn so that a change applies from
// the next one.
std::int64_t read_switch_interval() {
    double seconds = -1.0;
    if (PyObject *get = PySys_GetObject("getswitchinterval")) {
        if (py::Ref r = py::Ref::steal(py::guarded([&] { return PyObject_CallNoArgs(get); })); r.is_valid())
            seconds = py::guarded([&] { return PyFloat_AsDouble(r.ptr()); });
    }
    py::clear_error();
    return seconds > 0 ? std::int64_t(seconds * 1e9) : kDefaultSwitchInterval;
}

void let_others_run() {
    PyThreadState *state = PyEval_SaveThread();
    py::guarded([&] { PyEval_RestoreThread(state); });
}

}  // namespace

void look() {
    work_left = kWorkBetweenLooks;
    if (py::guarded([] { return PyErr_CheckSignals(); }) != 0) throw nb::python_error();
    if (now_ns() - last_turn < switch_interval + kWakeMargin) return;
    let_others_run();
    last_turn = now_ns();
    switch_interval = read_switch_interval();
}

}  // namespace turns

}  // namespace norvane
