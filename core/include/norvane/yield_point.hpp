#pragma once

// Where a walk of built-in nodes lets the rest of the program run: pending
// signals and other threads. The rule it keeps is in norvane/threading.hpp.
#include <nanobind/nanobind.h>

#include <cstddef>

namespace norvane {

namespace nb = nanobind;

namespace turns {
// Node executions this thread may still do before it next looks at signals
// and the clock. Initial-exec, so that the count costs a subtraction and no
// call to the thread-local resolver: it is the one such variable of the
// module and fits the space the loader sets aside for modules loaded later.
extern __thread long work_left __attribute__((tls_model("initial-exec")));
// Checks signals, and lets other threads take the interpreter when this one
// has held it for a switch interval.
void look();
}  // namespace turns

// Counts `work` node executions just done or about to be done, none of them
// a call into Python. Every thousand or so, looks for pending signals (raises
// what a handler raises) and, after a switch interval, releases the GIL and
// takes it back. Called only where the walk's state is consistent, as at a
// call into Python.
inline void yield_point(std::size_t work) {
    if ((turns::work_left -= static_cast<long>(work)) <= 0) [[unlikely]]
        turns::look();
}

// Ends the calling thread's part in the program without returning: for a
// thread whose interpreter is finalizing, caught in the forced unwind that
// CPython starts (pthread_exit) when such a thread asks for the GIL back.
// That unwind must never reach a handler that would run Python code or
// swallow it, as nanobind's do; the process is ending anyway.
[[noreturn]] void park_for_good() noexcept;

}  // namespace norvane
