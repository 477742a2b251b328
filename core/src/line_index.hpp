#pragma once

// Line numbers of offsets in a document. The newlines are found once, so
// each lookup is a binary search instead of a count from the start.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

namespace norvane {

class LineIndex {
public:
    explicit LineIndex(std::string_view text) : size_(text.size()) {
        const char *begin = text.data();
        const char *end = begin + text.size();
        for (const char *p = begin; p < end; ++p) {
            p = static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            if (!p) break;
            newlines_.push_back(static_cast<std::size_t>(p - begin));
        }
    }

    // 1 + the number of newlines before `offset`.
    int line_at(std::size_t offset) const {
        offset = std::min(offset, size_);
        auto before = std::lower_bound(newlines_.begin(), newlines_.end(), offset);
        return 1 + static_cast<int>(before - newlines_.begin());
    }

private:
    std::size_t size_;
    std::vector<std::size_t> newlines_;
};

}  // namespace norvane
