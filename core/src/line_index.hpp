#pragma once

// Line numbers of offsets in a document, and columns for the few errors that
// name one. The line ends are found once, so each lookup is a binary search
// instead of a count from the start. As in XML, a line ends at a line feed,
// a carriage return, or the two together.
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
        auto next = [end](const char *from, char c) {
            return from < end ? static_cast<const char *>(std::memchr(from, c, static_cast<std::size_t>(end - from))) : nullptr;
        };
        const char *cr = next(begin, '\r');
        // Most documents hold no carriage return: their line ends are their
        // line feeds, found one search each.
        if (!cr) {
            for (const char *lf = next(begin, '\n'); lf; lf = next(lf + 1, '\n'))
                line_ends_.push_back(static_cast<std::size_t>(lf - begin));
            return;
        }
        // Each line end is recorded by its last character; the two searches
        // go forward side by side, so each byte is looked at once per search.
        const char *lf = next(begin, '\n');
        while (lf || cr) {
            if (cr && (!lf || cr < lf)) {
                if (cr + 1 != lf) line_ends_.push_back(static_cast<std::size_t>(cr - begin));
                cr = next(cr + 1, '\r');
            } else {
                line_ends_.push_back(static_cast<std::size_t>(lf - begin));
                lf = next(lf + 1, '\n');
            }
        }
    }

    // 1 + the number of line ends before `offset`.
    int line_at(std::size_t offset) const {
        offset = std::min(offset, text_.size());
        // The builder asks mostly in document order, a line or two further
        // each time: look just past the last answer before searching.
        std::size_t i = last_;
        if (i == 0 || line_ends_[i - 1] < offset) {
            const std::size_t stop = std::min(line_ends_.size(), i + kNear);
            while (i < stop && line_ends_[i] < offset) ++i;
            if (i == line_ends_.size() || line_ends_[i] >= offset) return answer(i);
        }
        return answer(static_cast<std::size_t>(std::lower_bound(line_ends_.begin(), line_ends_.end(), offset) -
                                               line_ends_.begin()));
    }

    // 1 + the number of characters between the start of its line and
    // `offset`, as an editor counts them: a UTF-8 sequence is one.
    std::size_t column_at(std::size_t offset) const {
        offset = std::min(offset, text_.size());
        auto after = std::lower_bound(line_ends_.begin(), line_ends_.end(), offset);
        std::size_t column = 1;
        for (std::size_t i = after == line_ends_.begin() ? 0 : *(after - 1) + 1; i < offset; ++i)
            column += (static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80;
        return column;
    }

private:
    static constexpr std::size_t kNear = 8;

    int answer(std::size_t line_ends_before) const {
        last_ = line_ends_before;
        return 1 + static_cast<int>(line_ends_before);
    }

    std::string_view text_;
    mutable std::size_t last_ = 0;
    std::vector<std::size_t> line_ends_;
};

}  // namespace norvane
