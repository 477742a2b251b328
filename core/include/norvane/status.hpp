#pragma once

#include <cstdint>

namespace norvane {

// The four states a node can be in; mirrored by the Python enum NodeStatus.
enum class Status : std::uint8_t { Idle = 0, Running = 1, Success = 2, Failure = 3 };

// The member name of each state in NodeStatus.
constexpr const char *status_name(Status s) {
    switch (s) {
        case Status::Idle: return "IDLE";
        case Status::Running: return "RUNNING";
        case Status::Success: return "SUCCESS";
        case Status::Failure: return "FAILURE";
    }
    return "?";
}

}  // namespace norvane
