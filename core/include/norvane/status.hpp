#pragma once

#include <cstdint>

namespace norvane {

// The four states a node can be in; mirrored by the Python enum NodeStatus.
enum class Status : std::uint8_t { Idle = 0, Running = 1, Success = 2, Failure = 3 };

inline bool is_completed(Status s) { return s == Status::Success || s == Status::Failure; }

const char *status_name(Status s);

}  // namespace norvane
