#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(core, m) {
    m.doc() = "Behaviour-tree core of norvane";
}
