#pragma once

// How a message quotes a name or a value it did not write itself: the rule
// the core's errors follow and the extension modules' log lines share (they
// include this header; it needs neither Python nor nanobind, so a module
// that includes it links nothing of the core).
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace norvane {

// A name or value from a document or a caller as a message quotes it: past a
// few dozen bytes cut short, never inside a UTF-8 sequence, with its full
// size said, and a NUL written as \0. A message then stays short and whole
// whatever it quotes, so a hostile document cannot blow a message up to its
// own size.
inline std::string excerpt(std::string_view text) {
    constexpr std::size_t kShown = 64;
    std::size_t cut = std::min(text.size(), kShown);
    // Never split a UTF-8 sequence: step back over continuation bytes.
    while (cut < text.size() && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    std::string shown;
    // A NUL would end the message there: messages become C strings.
    for (char c : text.substr(0, cut)) {
        if (c == '\0') shown += "\\0";
        else shown += c;
    }
    if (cut < text.size()) shown += "... (" + std::to_string(text.size()) + " bytes)";
    return shown;
}

}  // namespace norvane
