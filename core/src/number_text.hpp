#pragma once

// Text read as a real number, for the nodes that compare or convert values
// as numbers (Switch, LoopDouble).
#include <charconv>
#include <optional>
#include <string_view>

#include "norvane/ports.hpp"

namespace norvane {

// `text` (white space around it ignored) read whole as a decimal real
// ("3.5", "-2", "1e-3"); nullopt when it is not one.
inline std::optional<double> parse_real(std::string_view text) {
    text = trim(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace norvane
