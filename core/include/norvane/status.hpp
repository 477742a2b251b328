#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace norvane {

// The five states a node can be in; mirrored by the Python enum NodeStatus.
// SKIPPED is a node that was passed over without running (a pre-condition,
// RunOnce after its run, SkipUnlessUpdated): parents treat it as absent.
enum class Status : std::uint8_t { Idle = 0, Running = 1, Success = 2, Failure = 3, Skipped = 4 };

inline constexpr int kStatusCount = 5;

// The member name of each state in NodeStatus.
constexpr const char *status_name(Status s) {
    switch (s) {
        case Status::Idle: return "IDLE";
        case Status::Running: return "RUNNING";
        case Status::Success: return "SUCCESS";
        case Status::Failure: return "FAILURE";
        case Status::Skipped: return "SKIPPED";
    }
    return "?";
}

// The state a member name names, as a document writes it ("SUCCESS"); no
// other spelling is read.
constexpr std::optional<Status> status_from_name(std::string_view name) {
    for (int i = 0; i < kStatusCount; ++i)
        if (name == status_name(static_cast<Status>(i))) return static_cast<Status>(i);
    return std::nullopt;
}

}  // namespace norvane
