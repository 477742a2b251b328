#pragma once

// Checks of what the parser would pass on other than as written: a NUL,
// which ends the text or a value there; character references to NUL or to
// no character at all; entity references and declarations, which it never
// applies (a reference then reaches the tree as written, a declared default
// not at all). Each refusal is a DocumentError placed by line and column.
#include <pugixml.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "line_index.hpp"

namespace norvane {

class MarkupChecks {
public:
    MarkupChecks(std::string_view text, const LineIndex &lines) : text_(text), lines_(lines) {}

    // Refuses a NUL at or after `from`.
    void refuse_nul(std::size_t from) const;

    // Refuses the references and declarations above wherever XML reads
    // them, in `document`, parsed from the text in place with `root` as its
    // document element: attribute values, text inside <root> or outside it,
    // and the doctype.
    void check_references(pugi::xml_node document, pugi::xml_node root) const;

    // "line L, column C" of `offset`.
    std::string place(std::size_t offset) const;

private:
    bool holds_refused_reference() const;
    void check_place(pugi::xml_node n, const char *copy) const;
    void check_doctype(pugi::xml_node doctype, std::size_t from, std::size_t to) const;
    void check_range(pugi::xml_node el, std::size_t from, std::size_t to, std::string_view where,
                     const char *attribute) const;
    std::size_t find_before(std::size_t to, char c, std::size_t from) const;
    [[noreturn]] void fail_at(pugi::xml_node el, std::size_t offset, const std::string &problem) const;

    std::string_view text_;
    const LineIndex &lines_;
};

}  // namespace norvane
