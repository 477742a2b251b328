#include "norvane/tree_pictures.hpp"

#include <cstdio>
#include <string_view>

#include "norvane/excerpt.hpp"

namespace norvane {

namespace {

// Fill colours by status, light enough for black text.
const char *fill_colour(Status s) {
    switch (s) {
        case Status::Running: return "#ffd966";
        case Status::Success: return "#93c47d";
        case Status::Failure: return "#e06666";
        case Status::Skipped: return "#a4c2f4";
        case Status::Idle: return "#f3f3f3";
    }
    return "#ffffff";
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// A backslash is doubled, so each escape reads one way only.
void append_text_escaped(std::string &out, std::string_view name) {
    for (unsigned char c : name) {
        if (c == '\\') {
            out += "\\\\";
            continue;
        }
        if (!is_control(c)) {
            out += static_cast<char>(c);
            continue;
        }
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            }
        }
    }
}

// Inside a DOT quoted string: a quote and a backslash are escaped (so no
// name can close the string or make one of DOT's own escapes such as \N),
// a line break becomes DOT's centred one, and any other control character
// the replacement character.
void append_dot_escaped(std::string &out, std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\r' && i + 1 < name.size() && name[i + 1] == '\n') {
            continue;  // the \n that follows makes the break
        } else if (c == '\n' || c == '\r') {
            out += "\\n";
        } else if (c == '\t') {
            out += ' ';
        } else if (is_control(c)) {
            out += "\xEF\xBF\xBD";
        } else {
            out += static_cast<char>(c);
        }
    }
}

void text_lines(std::string &out, const Node &node, std::size_t depth) {
    const NodeContext &ctx = node.context();
    out.append(2 * depth, ' ');
    append_text_escaped(out, ctx.name);
    if (ctx.kind != ctx.name) {
        out += " (";
        append_text_escaped(out, ctx.kind);
        out += ')';
    }
    out += " [";
    out += status_name(ctx.status);
    out += "]\n";
    for (std::size_t i = 0; i < node.child_count(); ++i) text_lines(out, node.child_at(i), depth + 1);
}

void dot_nodes(std::string &out, const Node &node) {
    const NodeContext &ctx = node.context();
    const std::string id = "n" + std::to_string(ctx.uid);
    // Names cut as messages quote them: dot refuses a string past 16 KiB,
    // and a box is no place for a long text anyway.
    out += "  " + id + " [label=\"";
    append_dot_escaped(out, excerpt(ctx.name));
    if (ctx.kind != ctx.name) {
        out += "\\n";
        append_dot_escaped(out, excerpt(ctx.kind));
    }
    out += "\", fillcolor=\"";
    out += fill_colour(ctx.status);
    out += "\"];\n";
    for (std::size_t i = 0; i < node.child_count(); ++i) {
        out += "  " + id + " -> n" + std::to_string(node.child_at(i).context().uid) + ";\n";
        dot_nodes(out, node.child_at(i));
    }
}

}  // namespace

std::string tree_text(const Node &root) {
    std::string out;
    text_lines(out, root, 0);
    return out;
}

std::string tree_dot(const Node &root) {
    std::string out =
        "digraph tree {\n"
        "  ordering=out;\n"
        "  node [shape=box, style=\"rounded,filled\", fontname=\"Helvetica\"];\n";
    dot_nodes(out, root);
    out += "}\n";
    return out;
}

}  // namespace norvane
