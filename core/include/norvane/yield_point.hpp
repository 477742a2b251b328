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
// call to the thread-local resolver: it is the module's only such variable,
// and its 8 bytes fit the room the loader keeps for modules loaded later.
extern __thread long work_left __attribute__((tls_model("initial-exec")));
// Looks for signals, and lets other threads take the GIL when this one has
// held it for a little more than a switch interval (yield_point.cpp says why).
void look();
}  // namespace turns

// Counts `work` node executions just done or about to be done, none of them
// a call into Python. Every thousand or so, looks for pending signals (raises
// what a handler raises) and, about once a switch interval, releases the GIL
// and takes it back. Called only where the walk's state is consistent, as it
// is at a call into Python.
inline void yield_point(std::size_t work) {
    if ((turns::work_left -= static_cast<long>(work)) <= 0) [[unlikely]]
        turns::look();
}

}  // namespace norvane
