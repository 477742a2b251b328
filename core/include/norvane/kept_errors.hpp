#pragma once

// Walks that must reach every node whatever a step along the way raises.
// A halt walk is one: a Python `halt` that raises does not spare the other
// nodes their halt, and the first exception comes out once all are halted.
//
// The walk is a KeptErrors on the stack of whoever starts it, handed down
// the walk by reference (Node::halt_subtree); every step of it that may
// raise (a Python halt, a callback on a change of status, a script run on
// halting) goes through its keep_going(), and whoever started it calls
// finish() at the end. Nothing is registered anywhere, so a walk costs two
// empty pointers, and a walk started from inside a step (a halt that resets
// another tree) is a walk of its own, whose errors come out of its own call.
#include <nanobind/nanobind.h>

#include <cxxabi.h>

#include <exception>
#include <memory>
#include <utility>

#include "norvane/python_edges.hpp"

namespace norvane {

namespace nb = nanobind;

class KeptErrors {
public:
    KeptErrors() noexcept = default;
    // Without finish() (an error is already on its way out), whatever was
    // kept is dropped: the error in flight came first.
    ~KeptErrors() = default;
    KeptErrors(const KeptErrors &) = delete;
    KeptErrors &operator=(const KeptErrors &) = delete;

    // Runs `step`; an exception it throws is kept (the first one; later
    // ones are dropped) and the walk goes on.
    template <class Step>
    void keep_going(Step &&step) {
        try {
            std::forward<Step>(step)();
        } catch (const abi::__forced_unwind &) {
            throw;  // a thread being ended is no error of the step
        } catch (nb::python_error &e) {
            keep(e);
        } catch (...) {
            if (!python_first_.is_valid() && !cpp_first_) cpp_first_ = std::make_unique<std::exception_ptr>(std::current_exception());
        }
    }

    // Ends the walk: raises the first error a step raised, if any.
    void finish() {
        if (python_first_.is_valid() || cpp_first_) [[unlikely]]
            raise_first();
    }

private:
    void keep(nb::python_error &e);
    [[noreturn]] void raise_first();

    // The first error: a Python exception, held as the object it is, or
    // any other C++ exception (boxed: a walk that keeps none then ends
    // without a call into the C++ runtime).
    py::Ref python_first_;
    std::unique_ptr<std::exception_ptr> cpp_first_;
};

}  // namespace norvane
