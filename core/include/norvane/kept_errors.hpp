#pragma once

// Walks that must reach every node whatever a step along the way raises.
// A halt walk is one: a Python `halt` that raises does not spare the other
// nodes their halt, and the first exception comes out once all are halted.
// Any step of such a walk that may raise (a Python halt, a callback on a
// change of status, a script run on halting) goes through
// KeptErrors::keep_going().
//
// A walk is open on a thread from the outermost KeptErrors made there to its
// finish(); a KeptErrors made inside joins it and does nothing of its own,
// so a walk started from within another (a halt of a subtree while the
// whole tree is being halted) keeps its errors for the outer one.
#include <nanobind/nanobind.h>

#include <cxxabi.h>

#include <exception>
#include <utility>

#include "norvane/python_edges.hpp"

namespace norvane {

namespace nb = nanobind;

class KeptErrors {
public:
    KeptErrors() noexcept {
        if (!open_) open_ = this;
    }
    // Without finish() (an error is already on its way out), whatever was
    // kept is dropped: the error in flight came first.
    ~KeptErrors() {
        if (open_ == this) open_ = nullptr;
    }
    KeptErrors(const KeptErrors &) = delete;
    KeptErrors &operator=(const KeptErrors &) = delete;

    // Ends the walk this object opened and raises the first error a step
    // raised, if any. For a joined walk it does nothing.
    void finish() {
        if (open_ != this) return;
        open_ = nullptr;
        if (python_first_.is_valid() || cpp_first_) [[unlikely]]
            raise_first();
    }

    // Runs `step`. Inside an open walk an exception it throws is kept (the
    // first one; later ones are dropped) and the walk goes on; with no walk
    // open it passes on as thrown.
    template <class Step>
    static void keep_going(Step &&step) {
        KeptErrors *walk = open_;
        if (!walk) return static_cast<void>(std::forward<Step>(step)());
        try {
            std::forward<Step>(step)();
        } catch (const abi::__forced_unwind &) {
            throw;  // a thread being ended is no error of the step
        } catch (nb::python_error &e) {
            walk->keep(e);
        } catch (...) {
            walk->keep(std::current_exception());
        }
    }

    // Where the core is entered from Python (tickOnce, reset), its walks
    // are its own: a walk open further out on this thread (a halt that
    // resets another tree) keeps none of their errors.
    class Fresh {
    public:
        Fresh() noexcept : saved_(std::exchange(open_, nullptr)) {}
        ~Fresh() { open_ = saved_; }
        Fresh(const Fresh &) = delete;
        Fresh &operator=(const Fresh &) = delete;

    private:
        KeptErrors *saved_;
    };

private:
    void keep(nb::python_error &e);
    void keep(std::exception_ptr e) {
        if (!python_first_.is_valid() && !cpp_first_) cpp_first_ = std::move(e);
    }
    [[noreturn]] void raise_first();

    static inline thread_local KeptErrors *open_ = nullptr;

    // The first error: a Python exception, held as the object it is, or
    // any other C++ exception.
    py::Ref python_first_;
    std::exception_ptr cpp_first_;
};

}  // namespace norvane
