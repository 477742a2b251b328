#pragma once

// The core's edge with the interpreter: how it calls Python code and owns
// Python references, and the few Python objects it keeps for its whole life.
//
// Why the edge has a rule. CPython ends a daemon thread that asks for the GIL
// after the interpreter has begun to finalize with pthread_exit, which unwinds
// the thread's stack as a forced unwind. Any Python code may ask for the GIL
// (the interpreter hands it to another thread every switch interval), and a
// finaliser (__del__, a weak reference's callback) runs wherever the last
// reference to its object goes. That unwind must not run through the core's
// frames: their destructors would release references without the GIL
// (a crash), and a noexcept frame or a handler that does not rethrow, as
// nanobind's dispatcher has, aborts the process ("terminate called without
// an active exception"). The thread is stopped for good instead, where control
// comes back from the interpreter; the process is ending anyway.
//
// The rule, which every line of the core that touches Python keeps:
// 1. Every call of the C API that may run Python code goes through guarded():
//    a call of a Python object, reading or writing an attribute, str(),
//    repr(), truth, an import, PyErr_Clear(), a signal check, taking the GIL
//    back, and any release of a reference. The helpers below (call, attr, str,
//    ...) are such calls. guarded() wraps the raw call and nothing else: no
//    object with a destructor may live between the call and the guard (the
//    temporaries of a nanobind expression such as obj.attr("x")(a) would be
//    destroyed by the unwind, without the GIL), so a result becomes a Ref
//    only once the call has returned (checked()).
// 2. Every reference the core owns, kept or local, is a Ref: a release that
//    may free the object is such a call. A Ref that would free its object in
//    a thread that has no thread state can only be unwound by an end that
//    started past rule 1; it stops the thread rather than free the object
//    without the GIL.
// 3. A slot that replaces a value holds the new one before the old one is
//    released (a Ref's assignment does so): the release may run code that
//    reads the slot.
// 4. nb::object belongs to the bindings: the arguments nanobind's dispatcher
//    hands a bound function (the caller holds them) and the result the
//    function hands back (Ref::object()). nb::handle, a borrowed reference,
//    may go anywhere. The core throws nb::python_error but never catches and
//    drops one, whose release is not guarded: it looks at the error indicator
//    before throwing, and drops an error with clear_error().
// 5. A raw Py_DECREF only of an object something else is known to hold (a
//    NodeStatus member, which this module holds); objects kept for the life
//    of the process are plain pointers, never released. The module's own
//    initialisation, run once by the import, may use nanobind's calls.
#include <nanobind/nanobind.h>

#include <string_view>
#include <type_traits>
#include <utility>

#include "norvane/status.hpp"

namespace norvane::py {

namespace nb = nanobind;

// Parks this thread until the process ends.
[[noreturn, gnu::cold]] void stop_thread_for_good() noexcept;

// Whether this thread runs with its thread state, which it always has while
// it holds the GIL; a thread that the interpreter's end unwinds has none.
inline bool has_thread_state() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#else
    return _PyThreadState_UncheckedGet() != nullptr;
#endif
}

namespace detail {

// Destroyed unset only by an unwind out of the guarded call: a C++ exception
// thrown with the GIL held passes on; the forced unwind of a thread the
// interpreter ends (no thread state) stops here.
struct UnwindStop {
    bool returned = false;
    ~UnwindStop() {
        if (!returned) [[unlikely]]
            if (!has_thread_state()) stop_thread_for_good();
    }
};

}  // namespace detail

// Runs `call`, a raw call of the C API that may run Python code, and returns
// what it returns. On the way back it costs nothing. The stop is a cleanup,
// so it also works inside a catch handler (where a second handler could not
// take the forced unwind); the handler that only rethrows keeps that cleanup
// where the compiler would drop it, in a noexcept function.
template <class Call>
[[gnu::always_inline]] inline decltype(auto) guarded(Call &&call) {
    try {
        detail::UnwindStop stop;
        if constexpr (std::is_void_v<std::invoke_result_t<Call>>) {
            std::forward<Call>(call)();
            stop.returned = true;
        } else {
            auto result = std::forward<Call>(call)();
            stop.returned = true;
            return result;
        }
    } catch (...) {
        throw;
    }
}

// An owned reference whose release is guarded (rule 2).
class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject *p) noexcept {
        Ref r;
        r.p_ = p;
        return r;
    }
    static Ref borrow(nb::handle h) noexcept { return steal(Py_XNewRef(h.ptr())); }

    Ref(const Ref &other) noexcept : p_(Py_XNewRef(other.p_)) {}
    Ref(Ref &&other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    // By value: `other` holds the old reference once this holds the new one,
    // and releases it last (rule 3).
    Ref &operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ref() {
        if (p_) release(p_);
    }
    void reset() noexcept {
        if (PyObject *old = std::exchange(p_, nullptr)) release(old);
    }

    PyObject *ptr() const noexcept { return p_; }
    nb::handle handle() const noexcept { return p_; }
    operator nb::handle() const noexcept { return p_; }
    bool is_valid() const noexcept { return p_ != nullptr; }
    bool is(nb::handle other) const noexcept { return p_ == other.ptr(); }
    bool is_none() const noexcept { return p_ == Py_None; }

    // The reference for nanobind to hand to Python: a bound function's result.
    nb::object object() const & { return nb::borrow(p_); }
    nb::object object() && { return nb::steal(std::exchange(p_, nullptr)); }

private:
    // Most releases leave the object alive, and then run nothing.
    static void release(PyObject *p) noexcept {
        if (Py_REFCNT(p) > 1) [[likely]]
            Py_DECREF(p);
        else
            release_last(p);
    }
    // Out of line, and never inlined into the destructor, which is noexcept.
    [[gnu::noinline]] static void release_last(PyObject *p) noexcept;

    PyObject *p_ = nullptr;
};

// The new reference a guarded call returned, or its Python error thrown.
inline Ref checked(PyObject *result) {
    if (!result) throw nb::python_error();
    return Ref::steal(result);
}

// Drops the error indicator; the exception it held may be the last
// reference to anything.
void clear_error();

// Drops the error indicator when it holds an exception of `type` (a
// subclass included), and says whether it did.
bool clear_error_if(PyObject *type);

// callable(args...), or an empty Ref with the error indicator set.
template <class... Args>
Ref try_call(nb::handle callable, Args... args) {
    PyObject *argv[] = {nullptr, nb::handle(args).ptr()...};
    constexpr std::size_t nargs = sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET;
    return Ref::steal(guarded([&] { return PyObject_Vectorcall(callable.ptr(), argv + 1, nargs, nullptr); }));
}

// callable(args...).
template <class... Args>
Ref call(nb::handle callable, Args... args) {
    Ref result = try_call(callable, args...);
    if (!result.is_valid()) throw nb::python_error();
    return result;
}

// The names the core looks up in Python: attributes, a module, the keys of a
// ports entry, an argument. Each is one interned str, made when the module
// loads and kept for the life of the process (rule 5): a lookup then builds
// no string, and the interpreter's attribute caches, which take interned
// names only, serve it. Only a thread holding the GIL reads them, so none
// does once the interpreter has gone: a daemon thread that asks for the GIL
// during the exit is stopped first (the rule above). Enumerators are spelt
// as the Python name is, where C++ allows.
enum class Name {
    getInput,
    tick,
    halt,
    popleft,
    ports,
    keys,
    node_class_marker,  // kNodeClassMarker, norvane/python_action.hpp
    inspect,
    signature,
    getattr_static,
    Parameter,
    POSITIONAL_ONLY,
    POSITIONAL_OR_KEYWORD,
    VAR_POSITIONAL,
    parameters,
    values,
    kind,
    bind,
    name,
    type,
    direction,
    description,
    default_,
    count_  // not a name: the size of the table
};

// Set when the module loads, again if it loads again.
inline PyObject *interned_names[static_cast<int>(Name::count_)] = {};

inline nb::handle interned(Name n) { return interned_names[static_cast<int>(n)]; }
// The name's UTF-8 text, for messages.
const char *name_text(Name n);

Ref attr(nb::handle obj, Name name);
// The attribute, or None when reading it raises an Exception (the error
// is dropped), as nanobind's getattr with a default of None. An interrupt
// or exit raised meanwhile is no answer about the attribute: it is thrown.
Ref attr_or_none(nb::handle obj, Name name);
// Whether reading the attribute succeeds; an Exception it raises means no,
// an interrupt or exit is thrown.
bool has_attr(nb::handle obj, Name name);
// module.name, importing the module if need be.
Ref module_attr(Name module, Name name);

// obj.name(args...), without making the bound method.
template <class... Args>
Ref call_method(nb::handle obj, Name name, Args... args) {
    PyObject *argv[] = {nullptr, obj.ptr(), nb::handle(args).ptr()...};
    constexpr std::size_t nargs = (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET;
    return checked(guarded([&] { return PyObject_VectorcallMethod(interned(name).ptr(), argv + 1, nargs, nullptr); }));
}

Ref str(nb::handle obj);
Ref repr(nb::handle obj);
bool truth(nb::handle obj);
// A new str of UTF-8 text.
Ref text(std::string_view utf8);

void init(nb::module_ &m);

// The NodeStatus members by Status value; set once, when the module loads.
inline PyObject *status_members[kStatusCount] = {};

inline nb::handle status_object(Status s) { return status_members[static_cast<int>(s)]; }
// norvane.core.TreeCreationError, which DocumentError becomes in Python.
nb::handle tree_creation_error();
// True and sets `out` when `obj` is one of the NodeStatus members. Inline:
// every action's result goes through it.
inline bool status_from_object(PyObject *obj, Status &out) {
    for (int i = 0; i < kStatusCount; ++i) {
        if (obj == status_members[i]) {
            out = static_cast<Status>(i);
            return true;
        }
    }
    return false;
}

// Gives `instance` a `getInput(node, name, default=None)` that also reads its
// own node as `getInput(name, default=None)`, unless it has a getInput: part
// of the method-tick contract in norvane/python_action.hpp.
void give_get_input(nb::handle instance, nb::handle node_handle);

}  // namespace norvane::py
