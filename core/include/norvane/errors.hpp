#pragma once

#include <stdexcept>
#include <string>

namespace norvane {

// A tree document that cannot be turned into a tree. Surfaces in Python as
// norvane.core.TreeCreationError, a RuntimeError: callers treat OSError as a
// failed file read, so a bad document must never look like one.
class DocumentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace norvane
