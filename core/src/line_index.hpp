#pragma once

// Line numbers of offsets in a document, and columns for the few errors that
// name one. The newlines are found once, so each lookup is a binary search
// instead of a count from the start.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

namespace norvane {

class LineIndex {
public:
    explicit LineIndex(std::string_view text) : text_(text) {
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
        offset = std::min(offset, text_.size());
        // The builder asks mostly in document order, a line or two further
        // each time: look just past the last answer before searching.
        std::size_t i = last_;
        if (i == 0 || newlines_[i - 1] < offset) {
            const std::size_t stop = std::min(newlines_.size(), i + kNear);
            while (i < stop && newlines_[i] < offset) ++i;
            if (i == newlines_.size() || newlines_[i] >= offset) return answer(i);
        }
        return answer(static_cast<std::size_t>(std::lower_bound(newlines_.begin(), newlines_.end(), offset) -
                                               newlines_.begin()));
    }

    // 1 + the number of characters between the start of its line and
    // `offset`, as an editor counts them: a UTF-8 sequence is one.
    std::size_t column_at(std::size_t offset) const {
        offset = std::min(offset, text_.size());
        auto after = std::lower_bound(newlines_.begin(), newlines_.end(), offset);
        std::size_t column = 1;
        for (std::size_t i = after == newlines_.begin() ? 0 : *(after - 1) + 1; i < offset; ++i)
            column += (static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80;
        return column;
    }

private:
    static constexpr std::size_t kNear = 8;

    int answer(std::size_t newlines_before) const {
        last_ = newlines_before;
        return 1 + static_cast<int>(newlines_before);
    }

    std::string_view text_;
    mutable std::size_t last_ = 0;
    std::vector<std::size_t> newlines_;
};

}  // namespace norvane
