// Turns a version-4 behaviour-tree document into a node graph. Ports,
// remappings and blackboard slots are all resolved here, so ticking never
// has to look anything up.
#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "norvane/builtin_nodes.hpp"
#include "norvane/document_elements.hpp"
#include "norvane/errors.hpp"
#include "norvane/factory.hpp"
#include "norvane/node_handle.hpp"
#include "norvane/python_edges.hpp"
#include "norvane/script.hpp"
#include "norvane/str_view.hpp"
#include "line_index.hpp"
#include "markup_checks.hpp"
#include "node_conditions.hpp"
#include "node_makers.hpp"
#include "node_walk.hpp"
#include "seen_names.hpp"

namespace norvane {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Building, ticking, halting and the collector's walk recurse once per
// level. This bound keeps all of them, and a tick functor at the deepest
// level, well inside a 512 KiB thread stack (sanitizer builds included).
constexpr std::size_t kMaxDepth = 256;
// SubTrees are copied where they are used, so a small document can name an
// exponential number of nodes, attributes (each a port or a blackboard entry
// of every copy) and bytes of names and values. Far above any hand-made or
// generated tree; at these bounds a build takes about half a second and a
// few hundred MB.
constexpr std::size_t kMaxNodes = 200000;
constexpr std::size_t kMaxAttributes = 1000000;
constexpr std::size_t kMaxTextMiB = 64;
constexpr std::size_t kMaxText = kMaxTextMiB << 20;
// Bytes of keys compared while carrying the blackboard keys of a tree's
// ports up through its SubTrees' scopes (see Blackboard::walk_cost): at
// this bound well under a second of work. A tree without SubTrees spends
// none of it; 640,000 ports, each with a key of its own, under four
// autoremapped SubTrees, less than a third.
constexpr std::size_t kMaxWalkGiB = 2;
constexpr std::size_t kMaxWalk = kMaxWalkGiB << 30;
// What the scripts of a tree may compile to, in instructions and constants
// (a few dozen bytes each, about two for every byte of a script at most).
// The text bound above holds their sources, each SubTree copy counted; this
// holds what they become: at most a few hundred MB, and a tick that runs
// every script once at most a few tenths of a second.
constexpr std::size_t kMaxScriptUnits = 8'000'000;
// Scripts of nodes this deep or less compile as they are met (see later()).
constexpr std::size_t kCompileInPlaceDepth = 16;
// Ports lists up to this long are searched in place.
constexpr std::size_t kFewPorts = 16;
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_fragment | pugi::parse_doctype;

// "{key}" -> key; nullopt for a literal.
std::optional<std::string_view> blackboard_key(std::string_view value) {
    std::string_view v = trim(value);
    if (v.size() < 2 || v.front() != '{' || v.back() != '}') return std::nullopt;
    return trim(v.substr(1, v.size() - 2));
}

template <class Visit>
void for_each_element_below(pugi::xml_node top, Visit visit) {
    for_each_node_below(top, [&](pugi::xml_node n) {
        if (n.type() == pugi::node_element) visit(n);
    });
}

std::vector<pugi::xml_node> element_children(pugi::xml_node el) {
    std::vector<pugi::xml_node> out;
    for (pugi::xml_node c : el.children())
        if (c.type() == pugi::node_element) out.push_back(c);
    return out;
}

// Elements of the dialect this core deliberately does not run.
const char *unsupported_reason(std::string_view element) {
    static const std::pair<std::string_view, const char *> known[] = {
        {"include", "<include> is not supported; put every BehaviorTree in one document"},
    };
    for (const auto &[name, reason] : known)
        if (name == element) return reason;
    return nullptr;
}

class Builder {
public:
    Builder(std::string_view text, ActionTable actions, ScriptEnums enums)
        : text_(text), lines_(text), actions_(std::move(actions)), enums_(std::move(enums)) {}

    std::unique_ptr<Tree> build() {
        // As a fragment, the parser keeps text outside the document element
        // as nodes, and with the doctype as a node too, every place where a
        // character reference may stand is one the checks below can reach.
        pugi::xml_parse_result parsed = doc_.load_buffer(text_.data(), text_.size(), kParseOptions, pugi::encoding_utf8);
        // The parser takes a NUL for the end of the text. When it fails,
        // whatever it then reports (a tag left open, no document element)
        // may be the NUL's doing; when it succeeds, a NUL can only follow
        // the last node it read, and everything after it went unread.
        if (!parsed) {
            markup_.refuse_nul(0);
            throw DocumentError(std::string("malformed XML: ") + parsed.description() + " (line " +
                                std::to_string(line_at(static_cast<std::size_t>(parsed.offset))) + ")");
        }
        markup_.refuse_nul(offset_of_last_node());
        auto top = element_children(doc_);
        // What the parser reports for such a text when it is not read as a
        // fragment, at its end.
        if (top.empty())
            throw DocumentError("malformed XML: No document element found (line " + std::to_string(line_at(text_.size())) + ")");
        if (top.size() > 1) fail(top[1], "a document has exactly one <root> element");
        pugi::xml_node root = top[0];
        if (std::string_view(root.name()) != document::kRoot) fail(root, "the document element must be <root>");
        markup_.check_references(doc_, root);
        if (pugi::xml_attribute format = root.attribute("BTCPP_format"); format && std::string_view(format.value()) != "4")
            fail(root, "unsupported BTCPP_format \"" + excerpt(format.value()) + "\" (only \"4\" is supported)");

        for (pugi::xml_node el : element_children(root)) {
            std::string_view name = el.name();
            if (name == document::kTreeNodesModel) continue;
            if (name != document::kBehaviorTree) {
                if (const char *reason = unsupported_reason(name)) fail(el, reason);
                fail(el, "unexpected element inside <root> (expected <BehaviorTree> or <TreeNodesModel>)");
            }
            pugi::xml_attribute id = el.attribute("ID");
            if (!id || std::string_view(id.value()).empty()) fail(el, "<BehaviorTree> needs an ID");
            if (!trees_.emplace(id.value(), el).second)
                fail(el, "BehaviorTree \"" + excerpt(id.value()) + "\" is defined twice");
        }
        pugi::xml_node main = main_tree(root);
        check_expanded_size(main);

        BlackboardRef blackboard = BlackboardRef::make({}, false);
        pugi::xml_node body = enter_tree(main);
        std::unique_ptr<Node> top_node = build_node(body, blackboard);
        expanding_.pop_back();
        compile_scripts();
        return std::make_unique<Tree>(std::move(top_node), std::move(blackboard));
    }

private:
    pugi::xml_node main_tree(pugi::xml_node root) {
        if (pugi::xml_attribute chosen = root.attribute("main_tree_to_execute")) {
            auto it = trees_.find(std::string_view(chosen.value()));
            if (it == trees_.end())
                fail(root, "main_tree_to_execute names \"" + excerpt(chosen.value()) + "\", which is not defined");
            return it->second;
        }
        if (trees_.empty()) fail(root, "the document defines no <BehaviorTree>");
        if (trees_.size() == 1) return trees_.begin()->second;
        auto it = trees_.find(std::string_view("MainTree"));
        if (it == trees_.end())
            fail(root, "several BehaviorTrees and none is \"MainTree\"; name one with main_tree_to_execute");
        return it->second;
    }

    // What a tree holds once its SubTrees are expanded: its nodes, their
    // attributes, and the text they are written in, which holds every name
    // and value the build copies.
    struct Expanded {
        // `ports` are those an action's registration declares, each of which
        // its node binds (and, for an output, gives a blackboard entry)
        // whether the document names it or not.
        std::size_t nodes = 0, attributes = 0, ports = 0, text = 0;

        // Sums saturate just past each limit, so doubling at every level
        // cannot overflow.
        void add(const Expanded &other) {
            nodes = std::min(nodes + other.nodes, kMaxNodes + 1);
            attributes = std::min(attributes + other.attributes, kMaxAttributes + 1);
            ports = std::min(ports + other.ports, kMaxAttributes + 1);
            text = std::min(text + other.text, kMaxText + 1);
        }
    };

    // What `main` expands to; its declared ports counted only `with_ports`.
    Expanded expanded_size(pugi::xml_node main, bool with_ports) const {
        struct Tally {
            Expanded own;                       // the tree itself
            std::vector<pugi::xml_node> uses;   // BehaviorTrees its SubTrees name
            Expanded total;
            enum { Unvisited, Open, Done } state = Unvisited;
        };
        std::map<pugi::xml_node, Tally> tallies;
        for (const auto &[id, tree] : trees_) {
            Tally &t = tallies[tree];
            t.own.text = text_of(tree);
            for_each_element_below(tree, [&](pugi::xml_node el) {
                ++t.own.nodes;
                for (pugi::xml_attribute a = el.first_attribute(); a; a = a.next_attribute()) ++t.own.attributes;
                if (const ActionRegistration *reg = with_ports ? registration_of(el) : nullptr)
                    t.own.ports = std::min(t.own.ports + reg->ports.specs.size(), kMaxAttributes + 1);
                if (std::string_view(el.name()) != document::kSubTree) return;
                if (auto used = trees_.find(std::string_view(el.attribute("ID").value())); used != trees_.end())
                    t.uses.push_back(used->second);
            });
        }
        // Depth-first over the references: a tree is summed once every tree
        // it uses has been.
        std::vector<std::pair<pugi::xml_node, std::size_t>> stack{{main, 0}};
        tallies[main].state = Tally::Open;
        while (!stack.empty()) {
            auto &[tree, next_use] = stack.back();
            Tally &t = tallies[tree];
            if (next_use < t.uses.size()) {
                pugi::xml_node used = t.uses[next_use++];
                if (Tally &u = tallies[used]; u.state == Tally::Unvisited) {
                    u.state = Tally::Open;
                    stack.emplace_back(used, 0);
                }
                continue;
            }
            t.total = t.own;
            for (pugi::xml_node used : t.uses)
                if (const Tally &u = tallies[used]; u.state == Tally::Done) t.total.add(u.total);
            t.state = Tally::Done;
            stack.pop_back();
        }
        return tallies[main].total;
    }

    // Refuses, before building anything, a tree that would expand past
    // kMaxNodes, kMaxAttributes or kMaxText. Every element inside a
    // BehaviorTree becomes one node, and a SubTree adds what the tree it
    // names holds; sizes are summed over the SubTree references without
    // recursion. A reference to an undefined tree or back into itself adds
    // nothing here: the build reports it, with its element.
    void check_expanded_size(pugi::xml_node main) {
        // Declared ports are looked up only when they could matter: most
        // documents are far below the limit even if every node had as many
        // as the longest ports list.
        Expanded total = expanded_size(main, false);
        std::size_t most_ports = 0;
        for (const auto &[id, reg] : actions_) most_ports = std::max(most_ports, reg->ports.specs.size());
        if (total.attributes + total.nodes * most_ports > kMaxAttributes) total = expanded_size(main, true);
        std::string past;
        if (total.nodes > kMaxNodes) past = std::to_string(kMaxNodes) + " nodes";
        else if (total.attributes > kMaxAttributes) past = std::to_string(kMaxAttributes) + " attributes";
        else if (total.attributes + total.ports > kMaxAttributes)
            past = std::to_string(kMaxAttributes) + " attributes and declared ports";
        else if (total.text > kMaxText) past = std::to_string(kMaxTextMiB) + " MiB of text";
        if (!past.empty()) fail(main, "the tree has more than " + past + " once its SubTrees are expanded, the most a tree may have");
    }

    // The registered action element `el` names, if any: by its own name,
    // or by its ID for <Action> and <Condition>. A registration takes the
    // name over from a built-in, as in make_node.
    const ActionRegistration *registration_of(pugi::xml_node el) const {
        std::string_view element = el.name();
        std::string_view id = element == document::kAction || element == document::kCondition
                                  ? std::string_view(el.attribute("ID").value())
                                  : element;
        auto reg = actions_.find(id);
        return reg == actions_.end() ? nullptr : reg->second.get();
    }

    // At least the bytes of the names and values in `tree`, found without
    // reading them: they all stand between its start and its last node,
    // whose own are counted.
    static std::size_t text_of(pugi::xml_node tree) {
        pugi::xml_node last = tree;
        while (last.last_child()) last = last.last_child();
        std::size_t text = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, last.offset_debug() - tree.offset_debug()));
        if (last.type() != pugi::node_element) return text;
        text += std::strlen(last.name());
        for (pugi::xml_attribute a = last.first_attribute(); a; a = a.next_attribute())
            text += std::strlen(a.name()) + std::strlen(a.value());
        return text;
    }

    // The one node directly inside a BehaviorTree, which from now on counts
    // as being expanded (a SubTree naming it again would loop).
    pugi::xml_node enter_tree(pugi::xml_node tree) {
        auto body = element_children(tree);
        if (body.size() != 1)
            fail(tree, "BehaviorTree \"" + excerpt(tree.attribute("ID").value()) + "\" must hold exactly one node, not " +
                           std::to_string(body.size()));
        std::string id = tree.attribute("ID").value();
        if (std::find(expanding_.begin(), expanding_.end(), id) != expanding_.end())
            fail(tree, "BehaviorTree \"" + excerpt(id) + "\" includes itself through SubTree");
        expanding_.push_back(id);
        return body[0];
    }

    // A built node and what remains to build below it: the elements under
    // `children_of` (the element itself, or the BehaviorTree a SubTree
    // expands), in blackboard scope `scope`.
    struct Made {
        std::unique_ptr<Node> node;
        pugi::xml_node children_of;
        BlackboardRef scope;
        bool expands_tree = false;  // children_of was entered with enter_tree
    };

    // The only recursive step of building. All the work on one element is
    // done by make_node, which returns before the walk goes a level deeper,
    // so a level of nesting costs no more than this small frame.
    std::unique_ptr<Node> build_node(pugi::xml_node el, const BlackboardRef &bb) {
        if (depth_ >= kMaxDepth) too_deep(el);
        ++depth_;
        Made made = make_node(el, bb);
        if (has_conditions_) [[unlikely]]
            attach_conditions(el, *made.node, bb);
        for (pugi::xml_node c = made.children_of.first_child(); c; c = c.next_sibling())
            if (c.type() == pugi::node_element) made.node->add_child(build_node(c, made.scope));
        if (made.expands_tree) expanding_.pop_back();
        --depth_;
        return std::move(made.node);
    }

    [[noreturn, gnu::noinline]] void too_deep(pugi::xml_node el) const {
        fail(el, "the tree is nested more than " + std::to_string(kMaxDepth) + " levels deep");
    }

    [[gnu::noinline]] Made make_node(pugi::xml_node el, const BlackboardRef &bb) {
        std::string_view element = el.name();
        check_attributes(el);
        if (element == document::kSubTree) return build_subtree(el, new_context(el, element, bb));

        std::string_view action_id = element;
        bool explicit_id = false;
        if (element == document::kAction || element == document::kCondition) {
            pugi::xml_attribute id = el.attribute("ID");
            if (!id) fail(el, std::string("<") + el.name() + "> needs an ID");
            action_id = id.value();
            explicit_id = true;
        }
        auto reg = actions_.find(action_id);
        if (reg == actions_.end()) {
            if (!explicit_id) {
                // Built-in only when no action of that name is registered:
                // a registration takes the name over.
                if (const BuiltinSpec *spec = find_builtin(element))
                    return {build_builtin(el, *spec, new_context(el, element, bb)), el, bb};
                if (auto node = build_script_node(el, element, bb)) return {std::move(node), el, bb};
                if (const char *reason = unsupported_reason(element)) fail(el, reason);
            }
            fail(el, "unknown node \"" + excerpt(action_id) + "\": neither a built-in node nor a registered action");
        }
        if (!element_children(el).empty()) fail(el, "action \"" + excerpt(action_id) + "\" cannot have child nodes");
        auto ctx = new_context(el, action_id, bb);
        const ActionRegistration &registration = *reg->second;
        bind_action_ports(el, registration, *ctx, explicit_id);
        try {
            return {std::make_unique<ActionNode>(NodeHandle::wrap(std::move(ctx)), registration)};
        } catch (nb::python_error &e) {
            // The node class's own error (a constructor that wants other
            // arguments, or raises) would name neither element nor line.
            // An interrupt or exit is not a document error: it passes as it is.
            if (!e.matches(PyExc_Exception)) throw;
            fail_from(e, el, "the node class of action \"" + excerpt(action_id) + "\" cannot be built");
        }
    }

    // The context of the node `el` makes, of kind `kind` (its element name
    // or action id). Made only once the node is known to be one: a document
    // that names a node wrongly costs no copies of that name.
    std::unique_ptr<NodeContext> new_context(pugi::xml_node el, std::string_view kind, const BlackboardRef &bb) {
        auto ctx = std::make_unique<NodeContext>();
        ctx->kind = kind;
        pugi::xml_attribute name_attr = el.attribute("name");
        ctx->name = name_attr ? name_attr.value() : el.name();
        ctx->py_name = py::text(ctx->name);
        ctx->line = line_of(el);
        // Contexts are made in the order build_node visits the elements:
        // depth-first, parents first, SubTrees expanded where they stand.
        ctx->uid = next_uid_++;
        ctx->blackboard = bb;
        return ctx;
    }

    // Refuses an attribute given twice, and one that begins with '_' but is
    // neither a pre- or post-condition nor a SubTree's _autoremap: the
    // dialect keeps those names for itself. Notes whether `el` has
    // conditions, which build_node then compiles.
    void check_attributes(pugi::xml_node el) {
        SeenNames seen;
        has_conditions_ = false;
        for (pugi::xml_attribute a : el.attributes()) {
            std::string_view name = a.name();
            if (!seen.insert(name)) fail(el, "attribute \"" + excerpt(name) + "\" is given twice");
            if (name.empty() || name.front() != '_') continue;
            if (NodeConditions::which(name) != NodeConditions::kCount) {
                has_conditions_ = true;
                continue;
            }
            if (!(name == "_autoremap" && std::string_view(el.name()) == document::kSubTree))
                fail(el, "attribute \"" + excerpt(name) + "\" is not a pre- or post-condition (" + condition_names() + ")");
        }
    }

    // An attribute check_attributes let through that is the dialect's own
    // (a condition, _autoremap), never a port.
    static bool dialect_attribute(std::string_view attr) { return !attr.empty() && attr.front() == '_'; }

    static std::string condition_names() {
        std::string names;
        for (std::string_view a : NodeConditions::kAttributes) names += (names.empty() ? "" : ", ") + std::string(a);
        return names;
    }

    // Compiles the pre- and post-conditions of `el` into `node`; scripts
    // see the blackboard as the element does (a SubTree's, its parent's).
    [[gnu::noinline]] void attach_conditions(pugi::xml_node el, Node &node, const BlackboardRef &bb) {
        auto conditions = std::make_unique<NodeConditions>();
        for (pugi::xml_attribute a : el.attributes()) {
            const NodeConditions::Which which = NodeConditions::which(a.name());
            if (which == NodeConditions::kCount) continue;
            conditions->expect(which);
            later(el, NodeConditions::kAttributes[which].data(), a.value(), bb, conditions->scripts[which]);
        }
        node.set_conditions(std::move(conditions));
    }

    // A script to compile into `target`. Compiling recurses as deep as the
    // script nests, which must not come on top of the build's own
    // recursion, as deep as the tree: a node near the top compiles its
    // scripts at once, and a deeper one once every node is built.
    struct LaterScript {
        pugi::xml_node el;
        const char *attr;
        std::string_view source;
        Blackboard *scope;  // alive with the nodes of the scope
        SharedScript *target;
    };

    void later(pugi::xml_node el, const char *attr, std::string_view source, const BlackboardRef &bb, SharedScript &target) {
        if (depth_ <= kCompileInPlaceDepth) target = compile_script(el, attr, source, *bb);
        else later_scripts_.push_back({el, attr, source, &*bb, &target});
    }

    // The scripts of the deeper nodes, in the order of the document, each
    // error naming its element as ever.
    void compile_scripts() {
        for (LaterScript &s : later_scripts_) *s.target = compile_script(s.el, s.attr, s.source, *s.scope);
        later_scripts_.clear();
    }

    // Script, ScriptCondition and Precondition, whose ports are scripts and
    // a status rather than the integers of the other built-ins; nullptr for
    // any other element.
    std::unique_ptr<Node> build_script_node(pugi::xml_node el, std::string_view element, const BlackboardRef &bb) {
        const bool precondition = element == "Precondition";
        if (!precondition && element != "Script" && element != "ScriptCondition") return nullptr;
        const char *script_port = precondition ? "if" : "code";
        for (pugi::xml_attribute a : el.attributes()) {
            std::string_view attr = a.name();
            if (attr != "name" && attr != script_port && !(precondition && attr == "else") && !dialect_attribute(attr))
                fail(el, "unknown attribute \"" + excerpt(attr) + "\" for " + std::string(element));
        }
        pugi::xml_attribute code = el.attribute(script_port);
        if (!code) fail(el, std::string(element) + " needs the attribute \"" + script_port + "\"");
        const std::size_t children = element_children(el).size();
        if (children != (precondition ? 1 : 0))
            fail(el, std::string(element) + " takes " + (precondition ? "1" : "0") + " child node(s), not " +
                         std::to_string(children));
        Status otherwise = Status::Failure;
        if (pugi::xml_attribute e = el.attribute("else")) {
            std::optional<Status> named = status_from_name(trim(e.value()));
            if (!named || *named == Status::Idle)
                fail(el, "attribute \"else\": \"" + excerpt(e.value()) +
                             "\" is not a status (SUCCESS, FAILURE, RUNNING or SKIPPED)");
            otherwise = *named;
        }
        py::Ref handle = NodeHandle::wrap(new_context(el, element, bb));
        SharedScript *script = nullptr;
        std::unique_ptr<Node> node;
        if (precondition) node = make_precondition(std::move(handle), script_port, script, otherwise);
        else if (element == "Script") node = make_script(std::move(handle), script_port, script);
        else node = make_script_condition(std::move(handle), script_port, script);
        later(el, script_port, code.value(), bb, *script);
        return node;
    }

    // Compiles the script attribute `attr` of `el` (a literal C string),
    // whose variables are entries of scope `bb`. The same text in the same
    // scope compiles to the same program, which the nodes then share: a
    // generated document often repeats its conditions on many nodes.
    SharedScript compile_script(pugi::xml_node el, const char *attr, std::string_view source, Blackboard &bb) {
        RecentScript &recent = recent_scripts_[(std::hash<std::string_view>()(source) ^
                                                reinterpret_cast<std::uintptr_t>(&bb)) % recent_scripts_.size()];
        if (recent.script && recent.scope == &bb && recent.source == source) return recent.script;
        try {
            auto resolve_key = [&](std::string_view key) { return resolve(el, bb, key); };
            SharedScript script = Script::compile(source, enums_, resolve_key);
            if (script->size() > script_budget_)
                fail(el, "the tree's scripts compile to more than " + std::to_string(kMaxScriptUnits) +
                             " instructions and constants, the most a tree may hold");
            script_budget_ -= script->size();
            recent = {&bb, source, std::move(script)};
            return recent.script;
        } catch (const ScriptSyntaxError &e) {
            std::string_view place = place_in(source, e.column);
            fail(el, "attribute \"" + std::string(attr) + "\": the script \"" + excerpt(source) + "\" does not parse: " +
                         e.problem + " at column " + std::to_string(e.column) +
                         (place.empty() ? std::string() : " (\"" + excerpt(place) + "\")"));
        }
    }

    // The script from its `column`th character on.
    static std::string_view place_in(std::string_view source, std::size_t column) {
        std::size_t i = 0;
        for (std::size_t c = 1; i < source.size(); ++i)
            if ((static_cast<unsigned char>(source[i]) & 0xC0) != 0x80 && c++ == column) break;
        return source.substr(std::min(i, source.size()));
    }

    // The slot `key` names in scope `bb`, for a port of `el`. Each lookup
    // walks up the SubTree scopes a key is remapped or autoremapped through,
    // comparing it in each, so a document of a few MB (a long key, or many,
    // under a chain of 250 scopes) could ask for minutes of comparisons;
    // their cost is counted against one budget for the whole build.
    std::shared_ptr<Slot> resolve(pugi::xml_node el, const BlackboardRef &bb, std::string_view key) {
        return resolve(el, *bb, key);
    }
    std::shared_ptr<Slot> resolve(pugi::xml_node el, Blackboard &bb, std::string_view key) {
        if (std::shared_ptr<Slot> slot = bb.resolve(key, walk_budget_)) return slot;
        fail(el, "the tree's blackboard keys take more than " + std::to_string(kMaxWalkGiB) +
                     " GiB of key comparisons to look up through its SubTrees' scopes, the most a tree may take");
    }

    PortBinding bind(pugi::xml_node el, const std::string &port, std::string_view value,
                     const BlackboardRef &bb) {
        PortBinding p;
        p.name = port;
        if (auto key = blackboard_key(value)) {
            if (key->empty()) fail(el, "port \"" + excerpt(port) + "\": empty blackboard key \"{}\"");
            p.source = PortBinding::Source::Blackboard;
            p.text = (*key == "=") ? port : std::string(*key);
            p.slot = resolve(el, bb, p.text);
        } else {
            p.source = PortBinding::Source::Literal;
            p.text = value;
            p.literal_str = py::text(p.text);
            p.literal_int = parse_int_literal(p.text);
            if (auto b = parse_bool_literal(p.text)) p.literal_bool = py::Ref::borrow(*b ? Py_True : Py_False);
        }
        return p;
    }

    // The index of the first port named `attr` in `reg`'s ports list, or
    // SIZE_MAX. Long lists are indexed once per registration and build, so
    // an action of many ports costs a search per attribute, not a walk.
    std::size_t port_at(const ActionRegistration &reg, std::string_view attr) {
        const std::vector<PortSpec> &specs = reg.ports.specs;
        if (specs.size() <= kFewPorts) {
            for (std::size_t i = 0; i < specs.size(); ++i)
                if (specs[i].name == attr) return i;
            return SIZE_MAX;
        }
        return indexed_port_at(reg, attr);
    }

    [[gnu::noinline]] std::size_t indexed_port_at(const ActionRegistration &reg, std::string_view attr) {
        const std::vector<PortSpec> &specs = reg.ports.specs;
        auto [index, made] = port_indexes_.try_emplace(&reg);
        if (made)
            for (std::size_t i = 0; i < specs.size(); ++i) index->second.try_emplace(specs[i].name, i);
        auto found = index->second.find(attr);
        return found == index->second.end() ? SIZE_MAX : found->second;
    }

    void bind_action_ports(pugi::xml_node el, const ActionRegistration &reg, NodeContext &ctx, bool explicit_id) {
        for (pugi::xml_attribute a : el.attributes()) {
            std::string_view attr = a.name();
            if (attr == "name" || (explicit_id && attr == "ID") || dialect_attribute(attr)) continue;
            PortBinding p = bind(el, std::string(attr), a.value(), ctx.blackboard);
            if (const std::size_t at = port_at(reg, attr); at != SIZE_MAX) {
                auto spec = reg.ports.begin() + static_cast<std::ptrdiff_t>(at);
                p.type = spec->type;
                p.direction = spec->direction;
                if (!reg.ports.defaults.empty())
                    p.declared_default = declared_default(ctx, reg, static_cast<std::size_t>(spec - reg.ports.begin()));
                if (p.source == PortBinding::Source::Literal && p.direction == PortDirection::Input) {
                    if (p.type == PortType::Int && !p.literal_int.is_valid())
                        fail(el, "port \"" + excerpt(p.name) + "\": \"" + excerpt(p.text) +
                                     (is_integer_text(p.text) ? "\" has more digits than Python reads as an integer"
                                                              : "\" is not an integer"));
                    if (p.type == PortType::Boolean && !p.literal_bool.is_valid())
                        fail(el, "port \"" + excerpt(p.name) + "\": \"" + excerpt(p.text) + "\" is not a boolean (true, false, 1 or 0)");
                }
            }
            if (p.source != PortBinding::Source::Blackboard && p.direction == PortDirection::Output)
                p.slot = resolve(el, ctx.blackboard, p.name);
            ctx.ports.push_back(std::move(p));
        }
        // Each declared port the attributes left out is bound once.
        if (reg.ports.specs.size() > kFewPorts) return bind_unnamed_ports_of_long_list(el, reg, ctx, explicit_id);
        for (std::size_t i = 0; i < reg.ports.specs.size(); ++i) {
            const PortSpec &spec = reg.ports.specs[i];
            if (ctx.find_port(spec.name)) continue;
            bind_unnamed_port(el, reg, ctx, i);
        }
    }

    // The same for a long list, whose names are checked against a set of
    // those bound so far rather than against every binding of the node.
    // The names are the document's and the registration's own: a binding's
    // copy moves as the node's list of bindings grows.
    [[gnu::noinline]] void bind_unnamed_ports_of_long_list(pugi::xml_node el, const ActionRegistration &reg, NodeContext &ctx,
                                                           bool explicit_id) {
        SeenNames bound;
        for (pugi::xml_attribute a : el.attributes())
            if (std::string_view attr = a.name(); attr != "name" && !(explicit_id && attr == "ID") && !dialect_attribute(attr))
                bound.insert(attr);
        for (std::size_t i = 0; i < reg.ports.specs.size(); ++i)
            if (bound.insert(reg.ports.specs[i].name)) bind_unnamed_port(el, reg, ctx, i);
    }

    // Binds declared port `i` of `reg`, which no attribute of `el` names.
    void bind_unnamed_port(pugi::xml_node el, const ActionRegistration &reg, NodeContext &ctx, std::size_t i) {
        const PortSpec &spec = reg.ports.specs[i];
        PortBinding p;
        p.name = spec.name;
        p.type = spec.type;
        p.direction = spec.direction;
        if (!reg.ports.defaults.empty()) p.declared_default = declared_default(ctx, reg, i);
        if (spec.direction == PortDirection::Output) p.slot = resolve(el, ctx.blackboard, spec.name);
        ctx.ports.push_back(std::move(p));
    }

    // The default that entry `i` of the registration's ports list declares
    // for a port of `ctx`, which then counts as having one.
    static py::Ref declared_default(NodeContext &ctx, const ActionRegistration &reg, std::size_t i) {
        py::Ref value = reg.ports.defaults[i];
        ctx.declared_defaults |= value.is_valid();
        return value;
    }

    std::unique_ptr<Node> build_builtin(pugi::xml_node el, const BuiltinSpec &spec, std::unique_ptr<NodeContext> ctx) {
        for (pugi::xml_attribute a : el.attributes()) {
            std::string_view attr = a.name();
            if (attr == "name" || dialect_attribute(attr)) continue;
            auto param = std::find_if(spec.params.begin(), spec.params.end(), [&](const BuiltinParam &p) { return p.name == attr; });
            if (param == spec.params.end())
                fail(el, "unknown attribute \"" + excerpt(attr) + "\" for " + std::string(spec.name));
            ctx->ports.push_back(bind_param(el, *param, a.value(), ctx->blackboard));
        }
        for (const BuiltinParam &param : spec.params) {
            if (ctx->find_port(param.name)) continue;
            if (param.required) fail(el, std::string(spec.name) + " needs the attribute \"" + std::string(param.name) + "\"");
            if (param.kind == ParamKind::Output) ctx->ports.push_back(bind_entry(el, std::string(param.name), param.name, ctx->blackboard));
        }
        auto children = element_children(el);
        if (children.size() < spec.min_children || children.size() > spec.max_children) {
            std::string expected = spec.min_children == spec.max_children ? std::to_string(spec.min_children)
                                   : spec.max_children == SIZE_MAX
                                       ? "at least " + std::to_string(spec.min_children)
                                       : std::to_string(spec.min_children) + " to " + std::to_string(spec.max_children);
            fail(el, std::string(spec.name) + " takes " + expected + " child node(s), not " + std::to_string(children.size()));
        }
        if (spec.name == "Parallel") check_parallel_counts(el, *ctx, children.size());
        return spec.make(NodeHandle::wrap(std::move(ctx)));
    }

    // Binds attribute `param` of a built-in node to `value`, refusing a
    // literal that is no value of its kind.
    PortBinding bind_param(pugi::xml_node el, const BuiltinParam &param, std::string_view value, const BlackboardRef &bb) {
        const std::string name(param.name);
        if (param.kind == ParamKind::Entry || param.kind == ParamKind::Output) {
            auto key = blackboard_key(value);
            return bind_entry(el, name, key ? (*key == "=" ? std::string_view(name) : *key) : trim(value), bb);
        }
        PortBinding p = bind(el, name, value, bb);
        const bool literal = p.source == PortBinding::Source::Literal;
        switch (param.kind) {
            case ParamKind::Count:
            case ParamKind::NonNegative:
                p.type = PortType::Int;
                if (!literal) break;
                check_count_literal(el, p);
                if (param.kind == ParamKind::NonNegative && PyLong_AsLongLong(p.literal_int.ptr()) < 0)
                    fail(el, "attribute \"" + name + "\": " + excerpt(trim(p.text)) + " is negative");
                break;
            case ParamKind::Boolean:
                p.type = PortType::Boolean;
                if (literal && !p.literal_bool.is_valid())
                    fail(el, "attribute \"" + name + "\": \"" + excerpt(p.text) + "\" is not a boolean (true, false, 1 or 0)");
                break;
            case ParamKind::Status: {
                auto status = literal ? status_from_name(trim(p.text)) : std::nullopt;
                if (!status || *status == Status::Idle || *status == Status::Running)
                    fail(el, "attribute \"" + name + "\": \"" + excerpt(p.text) + "\" is not SUCCESS, FAILURE or SKIPPED");
                break;
            }
            default:
                // A Switch's case literal is compared as text, and as a
                // number through its literal_int: integer text, or the
                // integer a name read as a number stands for, an enum's.
                if (literal && !p.literal_int.is_valid() && name.starts_with("case_"))
                    if (std::optional<long long> e = find_enum(enums_, trim(p.text)))
                        p.literal_int = py::checked(PyLong_FromLongLong(*e));
                break;
        }
        return p;
    }

    // Port `port` bound to the blackboard entry `key` names.
    PortBinding bind_entry(pugi::xml_node el, std::string port, std::string_view key, const BlackboardRef &bb) {
        if (key.empty()) fail(el, "attribute \"" + excerpt(port) + "\" names no blackboard entry");
        PortBinding p;
        p.name = std::move(port);
        p.source = PortBinding::Source::Blackboard;
        p.text = key;
        p.slot = resolve(el, bb, p.text);
        return p;
    }

    // Counts are read as 64-bit integers when ticked; a literal that is no
    // such integer is refused now. `{key}` counts are checked when read.
    void check_count_literal(pugi::xml_node el, const PortBinding &p) {
        if (!p.literal_int.is_valid() && !is_integer_text(p.text))
            fail(el, "attribute \"" + p.name + "\": \"" + excerpt(p.text) + "\" is not an integer");
        int overflow = 1;  // integer text of more digits than Python reads is out of range too
        if (p.literal_int.is_valid()) PyLong_AsLongLongAndOverflow(p.literal_int.ptr(), &overflow);
        if (overflow != 0)
            fail(el, "attribute \"" + p.name + "\": " + excerpt(trim(p.text)) + " is out of range (it must fit in 64 bits)");
    }

    // Literal counts can be checked now; `{key}` counts only when ticked.
    void check_parallel_counts(pugi::xml_node el, const NodeContext &ctx, std::size_t children) {
        for (const PortBinding &p : ctx.ports) {
            if (p.source != PortBinding::Source::Literal) continue;
            const long long count = PyLong_AsLongLong(p.literal_int.ptr());  // in range: checked on binding
            if (parallel_threshold(count, children) < 0)
                fail(el, "attribute \"" + p.name + "\": " + excerpt(trim(p.text)) + " does not fit " + std::to_string(children) +
                             " children");
        }
    }

    Made build_subtree(pugi::xml_node el, std::unique_ptr<NodeContext> ctx) {
        pugi::xml_attribute id = el.attribute("ID");
        if (!id) fail(el, "<SubTree> needs an ID");
        auto tree = trees_.find(std::string_view(id.value()));
        if (tree == trees_.end()) fail(el, "SubTree refers to \"" + excerpt(id.value()) + "\", which is not defined");
        if (!element_children(el).empty()) fail(el, "<SubTree> cannot have child nodes");
        bool autoremap = false;
        if (pugi::xml_attribute a = el.attribute("_autoremap")) {
            auto flag = parse_bool_literal(a.value());
            if (!flag) fail(el, "_autoremap must be true or false, not \"" + excerpt(a.value()) + "\"");
            autoremap = *flag;
        }
        BlackboardRef inner = BlackboardRef::make(ctx->blackboard, autoremap);
        for (pugi::xml_attribute a : el.attributes()) {
            std::string_view attr = a.name();
            if (attr == "ID" || attr == "name" || dialect_attribute(attr)) continue;
            if (auto key = blackboard_key(a.value())) {
                if (key->empty()) fail(el, "port \"" + excerpt(attr) + "\": empty blackboard key \"{}\"");
                inner->add_remap(std::string(attr), *key == "=" ? std::string(attr) : std::string(*key));
            } else {
                inner->set_local(attr, py::text(a.value()));
            }
        }
        auto node = make_subtree(NodeHandle::wrap(std::move(ctx)));
        enter_tree(tree->second);
        return {std::move(node), tree->second, std::move(inner), true};
    }

    // Where the last node the parser read starts: the deepest last child.
    std::size_t offset_of_last_node() const {
        pugi::xml_node n = doc_.last_child();
        while (n.last_child()) n = n.last_child();
        return static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, n.offset_debug()));
    }

    int line_at(std::size_t offset) const { return lines_.line_at(offset); }
    int line_of(pugi::xml_node el) const { return line_at(static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, el.offset_debug()))); }

    std::string located(pugi::xml_node el, const std::string &problem) const {
        return problem + " (element <" + excerpt(el.name()) + ">, line " + std::to_string(line_of(el)) + ")";
    }

    [[noreturn, gnu::noinline, gnu::cold]] void fail(pugi::xml_node el, const std::string &problem) const {
        throw DocumentError(located(el, problem));
    }

    // The same error as fail(), raised from Python error `cause`, which it
    // names and keeps as its __cause__.
    [[noreturn]] void fail_from(nb::python_error &cause, pugi::xml_node el, const std::string &problem) const {
        std::string error = Py_TYPE(cause.value().ptr())->tp_name;
        if (py::Ref text = py::Ref::steal(py::guarded([&] { return PyObject_Str(cause.value().ptr()); })); text.is_valid())
            error += ": " + shown_text(text);
        else
            py::clear_error();
        nb::raise_from(cause, py::tree_creation_error(), "%s", located(el, problem + ": " + error).c_str());
    }

    std::string_view text_;
    LineIndex lines_;
    MarkupChecks markup_{text_, lines_};
    ActionTable actions_;
    ScriptEnums enums_;
    pugi::xml_document doc_;
    std::map<std::string, pugi::xml_node, std::less<>> trees_;
    std::vector<std::string> expanding_;
    std::size_t depth_ = 0;
    std::uint32_t next_uid_ = 0;
    bool has_conditions_ = false;  // of the element check_attributes saw last
    std::size_t script_budget_ = kMaxScriptUnits;
    // Scripts compiled lately, by scope and text (the document's), in a
    // table of a fixed size that a new script overwrites a slot of: a
    // document that repeats its conditions compiles each about once, and
    // one whose scripts all differ pays nothing to keep them.
    struct RecentScript {
        const Blackboard *scope = nullptr;
        std::string_view source;
        SharedScript script;
    };
    std::array<RecentScript, 64> recent_scripts_;
    std::vector<LaterScript> later_scripts_;
    std::size_t walk_budget_ = kMaxWalk;
    std::unordered_map<const ActionRegistration *, std::unordered_map<std::string_view, std::size_t>> port_indexes_;
};

}  // namespace

std::unique_ptr<Tree> build_tree(std::string_view xml_text, ActionTable actions, ScriptEnums enums) {
    if (xml_text.substr(0, kBom.size()) == kBom) xml_text.remove_prefix(kBom.size());
    return Builder(xml_text, std::move(actions), std::move(enums)).build();
}

}  // namespace norvane
