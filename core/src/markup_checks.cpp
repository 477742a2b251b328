#include "markup_checks.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "norvane/errors.hpp"
#include "norvane/excerpt.hpp"
#include "node_walk.hpp"

namespace norvane {
namespace {

constexpr std::uint32_t kPastUnicode = 0x110000;

bool is_name_start(char c) {
    // Every byte of a multi-byte UTF-8 sequence: no character past ASCII
    // ends a name the way ';' does, so a name read that far is one.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// What XML reads at an '&' (or, in a doctype, a '%'): "&#" and decimal
// digits, or "&#x" and hexadecimal ones, up to ";"; or "&", a name and ";".
struct Reference {
    std::size_t end = 0;            // past its ';', or where reading stopped when it is none
    const char *kind = nullptr;     // "character reference", ...; nullptr when it is none
    const char *refusal = nullptr;  // why it is refused; nullptr when the parser reads it as XML does
};

// Reading stops at the first character that cannot go on with a reference,
// none of which is '&', '%', '<' or a quote: a scan that goes on from `end`
// looks at each character a bounded number of times.
Reference read_reference(std::string_view text, std::size_t at, std::size_t to) {
    Reference ref;
    const bool parameter = text[at] == '%';
    std::size_t i = at + 1;
    if (!parameter && i < to && text[i] == '#') {
        const bool hex = i + 1 < to && text[i + 1] == 'x';
        i += hex ? 2 : 1;
        const std::size_t digits = i;
        std::uint32_t code = 0;
        for (; i < to; ++i) {
            const char c = text[i];
            int digit = c >= '0' && c <= '9' ? c - '0' : -1;
            if (hex && digit < 0 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) digit = (c | 0x20) - 'a' + 10;
            if (digit < 0) break;
            code = std::min<std::uint32_t>(code * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit), kPastUnicode);
        }
        ref.end = i;
        // Not a reference the parser decodes: it stays as written.
        if (i == to || text[i] != ';' || i == digits) return ref;
        ref.end = i + 1;
        ref.kind = "character reference";
        // The parser decodes these into a NUL, which ends the value there,
        // or into what is no character at all: a surrogate, or a number
        // past U+10FFFF, which it writes out as invalid UTF-8 or wraps round
        // to some other character.
        if (code == 0) ref.refusal = "names U+0000, which XML does not allow";
        else if (code >= kPastUnicode || (code >= 0xD800 && code <= 0xDFFF)) ref.refusal = "names no Unicode character";
        return ref;
    }
    if (i < to && is_name_start(text[i]))
        while (++i < to && is_name_char(text[i])) {
        }
    ref.end = i;
    if (i == at + 1 || i == to || text[i] != ';') return ref;
    ref.end = i + 1;
    // The parser decodes XML's own five and leaves any other as written:
    // what the author meant by it never reaches the tree.
    if (parameter) {
        ref.kind = "parameter-entity reference";
        ref.refusal = "is not supported: a DOCTYPE's declarations are never applied";
        return ref;
    }
    ref.kind = "entity reference";
    const std::string_view name = text.substr(at + 1, i - at - 1);
    if (name != "amp" && name != "lt" && name != "gt" && name != "quot" && name != "apos")
        ref.refusal = "is not supported: only XML's own &amp; &lt; &gt; &quot; and &apos; are read";
    return ref;
}

}  // namespace

void MarkupChecks::refuse_nul(std::size_t from) const {
    const std::size_t at = find_before(text_.size(), '\0', from);
    if (at == text_.size()) return;
    throw DocumentError("malformed XML: a NUL character, which XML does not allow (" + place(at) + ")");
}

// The text around the references is valid UTF-8 and NUL-free already, so
// only the references are looked at, wherever XML reads one: in attribute
// values, in text (which the tree ignores, inside <root> or outside it, but
// which is just as much not XML) and in the doctype. Comments, processing
// instructions and CDATA sections hold no references: "&#0;" there is four
// characters, and the parser keeps none of them as a node.
void MarkupChecks::check_references(pugi::xml_node document, pugi::xml_node root) const {
    // The parser's copy of the text, laid out as text_ is: node names and
    // values point into it, so their offsets in text_ follow.
    const char *copy = root.name() - root.offset_debug();
    // Nearly every document holds no reference to refuse anywhere, comments
    // and all: one search of the whole text then stands for a look at
    // every value and text. The doctype is always read, for its declarations.
    const bool suspect = holds_refused_reference();
    for (pugi::xml_node n = document.first_child(); n; n = n.next_sibling()) {
        if (n.type() == pugi::node_doctype) {
            const std::size_t from = static_cast<std::size_t>(n.value() - copy);
            check_doctype(n, from, from + std::strlen(n.value()));
        } else if (suspect) {
            check_place(n, copy);
            for_each_node_below(n, [&](pugi::xml_node below) { check_place(below, copy); });
        }
    }
}

bool MarkupChecks::holds_refused_reference() const {
    const std::size_t to = text_.size();
    for (std::size_t amp = find_before(to, '&', 0); amp < to;) {
        const Reference ref = read_reference(text_, amp, to);
        if (ref.refusal) return true;
        amp = find_before(to, '&', ref.end);
    }
    return false;
}

// The references of one node that is not the doctype: its text, or its
// attribute values.
void MarkupChecks::check_place(pugi::xml_node n, const char *copy) const {
    if (n.type() == pugi::node_pcdata) {
        const std::size_t from = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, n.offset_debug()));
        const std::size_t to = find_before(text_.size(), '<', from);
        const bool outside_root = n.parent().type() == pugi::node_document;
        check_range(n.parent(), from, to, outside_root ? "text outside <root>" : "text", nullptr);
        return;
    }
    for (pugi::xml_attribute a : n.attributes()) {
        // The raw value runs from where its decoded value starts to its
        // closing quote, which it cannot contain. Decoding any reference
        // shortens it: a value as long as its raw text ends at the quote.
        const std::string_view value = a.value();
        const std::ptrdiff_t from = value.data() - copy;
        const char quote = from > 0 && static_cast<std::size_t>(from) + value.size() < text_.size() ? text_[from - 1] : 0;
        if (quote != '"' && quote != '\'') throw std::logic_error("attribute value outside the parsed text");
        const std::size_t end = static_cast<std::size_t>(from) + value.size();
        const std::size_t to = text_[end] == quote ? end : find_before(text_.size(), quote, static_cast<std::size_t>(from));
        check_range(n, static_cast<std::size_t>(from), to, "attribute", a.name());
    }
}

// The doctype text_[from, to), from its name to its last "]". Its internal
// subset may declare entities and attributes' defaults, which the parser
// never applies: such a declaration is refused where it stands, and so is
// a parameter-entity reference, which stands for declarations. XML reads
// no reference in the quoted literals left once those declarations are
// refused (the system and public identifiers of the doctype and of a
// <!NOTATION>), nor in comments and processing instructions: all of these
// are skipped. A reference anywhere else is read, though XML allows none
// there but "%name;" between declarations. One pass: no character is
// looked at more than a bounded number of times.
//
// The parser does not look for the subset's "[": it reads a declaration
// wherever a "<!" stands, before the subset or after it, takes any quote
// for the start of a literal, and skips a conditional section "<![...]]>"
// whole, quotes and comments inside it included. So the doctype is read
// the same way on both sides of "[", and a conditional section (which only
// an external subset may hold) is refused: read as the parser reads it, it
// could hide a declaration from this scan.
void MarkupChecks::check_doctype(pugi::xml_node doctype, std::size_t from, std::size_t to) const {
    std::size_t i = from;
    while (i < to) {
        const char c = text_[i];
        if (c == '"' || c == '\'') {
            i = find_before(to, c, i + 1) + 1;
        } else if (c == '<') {
            const std::string_view rest = text_.substr(i, to - i);
            // The end is looked for past the opening: in "<!-->" the "-->"
            // overlaps "<!--", and ends nothing.
            auto past = [&](std::string_view end, std::size_t opening) {
                const std::size_t at = rest.find(end, opening);
                return at == std::string_view::npos ? to : i + at + end.size();
            };
            if (rest.starts_with("<![")) {
                const std::size_t end = rest.find("]]>");
                fail_at(doctype, i, "DOCTYPE: conditional section " +
                                        excerpt(rest.substr(0, end == std::string_view::npos ? rest.size() : end + 3)) +
                                        " is not supported: a DOCTYPE's declarations are never applied");
            }
            const char *declaration = rest.starts_with("<!ENTITY")    ? "entity declaration"
                                      : rest.starts_with("<!ATTLIST") ? "attribute-list declaration"
                                                                      : nullptr;
            if (declaration) {
                // The whole declaration, quoted values and all, up to its '>'.
                std::size_t end = i + 2;
                while (end < to && text_[end] != '>')
                    end = text_[end] == '"' || text_[end] == '\'' ? find_before(to, text_[end], end + 1) + 1 : end + 1;
                fail_at(doctype, i, std::string("DOCTYPE: ") + declaration + " " +
                                        excerpt(text_.substr(i, std::min(end + 1, to) - i)) +
                                        " is not supported: a DOCTYPE's declarations are never applied");
            }
            i = rest.starts_with("<!--") ? past("-->", 4) : rest.starts_with("<?") ? past("?>", 2) : i + 1;
        } else if (c == '&' || c == '%') {
            const Reference ref = read_reference(text_, i, to);
            if (ref.refusal)
                fail_at(doctype, i, std::string("DOCTYPE: ") + ref.kind + " " + excerpt(text_.substr(i, ref.end - i)) + " " +
                                        ref.refusal);
            i = ref.end;
        } else {
            ++i;
        }
    }
}

// The references in text_[from, to), which stands where `where` says (the
// value of `attribute` of `el`, its text, ...).
void MarkupChecks::check_range(pugi::xml_node el, std::size_t from, std::size_t to, std::string_view where,
                               const char *attribute) const {
    for (std::size_t amp = find_before(to, '&', from); amp < to;) {
        const Reference ref = read_reference(text_, amp, to);
        if (ref.refusal)
            fail_at(el, amp, std::string(where) + (attribute ? " \"" + excerpt(attribute) + "\"" : std::string()) + ": " +
                                 ref.kind + " " + excerpt(text_.substr(amp, ref.end - amp)) + " " + ref.refusal);
        amp = find_before(to, '&', ref.end);
    }
}

// The offset of the first `c` in text_[from, to), or `to`.
std::size_t MarkupChecks::find_before(std::size_t to, char c, std::size_t from) const {
    if (from >= to) return to;
    const void *found = std::memchr(text_.data() + from, c, to - from);
    return found ? static_cast<std::size_t>(static_cast<const char *>(found) - text_.data()) : to;
}

std::string MarkupChecks::place(std::size_t offset) const {
    return "line " + std::to_string(lines_.line_at(offset)) + ", column " + std::to_string(lines_.column_at(offset));
}

// A problem at `offset` inside element `el`, placed by line and column;
// outside any element, by line and column alone.
void MarkupChecks::fail_at(pugi::xml_node el, std::size_t offset, const std::string &problem) const {
    if (el.type() != pugi::node_element) throw DocumentError(problem + " (" + place(offset) + ")");
    throw DocumentError(problem + " (element <" + excerpt(el.name()) + ">, " + place(offset) + ")");
}

}  // namespace norvane
