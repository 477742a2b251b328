#pragma once

// A walk over a parsed document without recursion: the parser accepts any
// nesting depth, and so must everything that looks at what it parsed.
#include <pugixml.hpp>

namespace norvane {

// Calls visit(node) for every node below `top`, in document order.
template <class Visit>
void for_each_node_below(pugi::xml_node top, Visit visit) {
    pugi::xml_node n = top.first_child();
    while (n) {
        visit(n);
        if (n.first_child()) {
            n = n.first_child();
            continue;
        }
        while (n != top && !n.next_sibling()) n = n.parent();
        if (n == top) return;
        n = n.next_sibling();
    }
}

}  // namespace norvane
