#pragma once

// Cyclic garbage collector slots for bound types. A type T opts in with
//     nb::type_slots(gc_slots<T>())
// and provides `int traverse(visitproc, void *) const`, plus `void clear()`
// when it can break a cycle by dropping what it holds.
#include <nanobind/nanobind.h>


namespace norvane::bindings {

namespace nb = nanobind;

template <typename T>
int gc_traverse(PyObject *self, visitproc visit, void *arg) {
    // Instances of heap types keep their type alive.
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    return nb::inst_ptr<T>(self)->traverse(visit, arg);
}

template <typename T>
int gc_clear(PyObject *self) {
    if (nb::inst_ready(self)) nb::inst_ptr<T>(self)->clear();
    return 0;
}

template <typename T>
const PyType_Slot *gc_slots() {
    if constexpr (requires(T &t) { t.clear(); }) {
        static const PyType_Slot slots[] = {{Py_tp_traverse, reinterpret_cast<void *>(&gc_traverse<T>)},
                                            {Py_tp_clear, reinterpret_cast<void *>(&gc_clear<T>)},
                                            {0, nullptr}};
        return slots;
    } else {
        static const PyType_Slot slots[] = {{Py_tp_traverse, reinterpret_cast<void *>(&gc_traverse<T>)},
                                            {0, nullptr}};
        return slots;
    }
}

}  // namespace norvane::bindings
