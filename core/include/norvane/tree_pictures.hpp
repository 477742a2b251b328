#pragma once

// A built tree drawn as text: indented lines for a terminal or a log, and
// Graphviz DOT for `dot`. Both show each node's name, its registration name
// where that differs, and its status at the moment of the call.
#include <string>

#include "norvane/node.hpp"

namespace norvane {

// One line per node, depth-first, two spaces of indent per level:
// `name (RegistrationName) [STATUS]`. Control characters in names are
// written as escapes, so a name never breaks a line or sends a terminal
// code.
std::string tree_text(const Node &root);

// A digraph of one filled box per node, coloured by status, with edges in
// child order. Names are escaped for DOT's quoted strings, so a document's
// names cannot change the graph's syntax, and long ones are cut short
// (norvane/excerpt.hpp), as dot refuses a string of more than 16 KiB.
std::string tree_dot(const Node &root);

}  // namespace norvane
