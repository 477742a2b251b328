#pragma once

// The names met so far among one element's attributes, to find a repeated
// one. Real elements have a handful, searched in place; past that the names
// go into a hash set, so a hostile element with thousands of attributes is
// still checked in linear time.
#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>
#include <unordered_set>

namespace norvane {

class SeenNames {
public:
    // False when `name` was already met.
    bool insert(std::string_view name) {
        if (count_ < kFew) {
            if (std::find(few_.begin(), few_.begin() + count_, name) != few_.begin() + count_) return false;
            few_[count_++] = name;
            return true;
        }
        if (hashed_.empty()) hashed_.insert(few_.begin(), few_.end());
        return hashed_.insert(name).second;
    }

private:
    static constexpr std::size_t kFew = 16;
    std::array<std::string_view, kFew> few_;
    std::size_t count_ = 0;
    std::unordered_set<std::string_view> hashed_;
};

}  // namespace norvane
