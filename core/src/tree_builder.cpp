// Turns a version-4 behaviour-tree document into a node graph. Ports,
// remappings and blackboard slots are all resolved here, so ticking never
// has to look anything up.
#include <pugixml.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "norvane/builtin_nodes.hpp"
#include "norvane/errors.hpp"
#include "norvane/factory.hpp"
#include "norvane/node_handle.hpp"
#include "norvane/python_edges.hpp"
#include "line_index.hpp"
#include "seen_names.hpp"

namespace norvane {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Building and ticking recurse once per level; a deeper document would
// exhaust the native stack instead of failing cleanly.
constexpr std::size_t kMaxDepth = 1000;

// "{key}" -> key; nullopt for a literal.
std::optional<std::string_view> blackboard_key(std::string_view value) {
    std::string_view v = trim(value);
    if (v.size() < 2 || v.front() != '{' || v.back() != '}') return std::nullopt;
    return trim(v.substr(1, v.size() - 2));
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
        {"Script", "scripting is not supported"},
        {"ScriptCondition", "scripting is not supported"},
        {"Precondition", "scripting is not supported"},
        {"SetBlackboard", "scripting is not supported"},
        {"Timeout", "timers are not supported"},
        {"Delay", "timers are not supported"},
        {"Sleep", "timers are not supported"},
        {"include", "<include> is not supported; put every BehaviorTree in one document"},
    };
    for (const auto &[name, reason] : known)
        if (name == element) return reason;
    return nullptr;
}

class Builder {
public:
    Builder(std::string_view text, ActionTable actions) : text_(text), lines_(text), actions_(std::move(actions)) {}

    std::unique_ptr<Tree> build() {
        pugi::xml_parse_result parsed =
            doc_.load_buffer(text_.data(), text_.size(), pugi::parse_default, pugi::encoding_utf8);
        if (!parsed)
            throw DocumentError(std::string("malformed XML: ") + parsed.description() + " (line " +
                                std::to_string(line_at(static_cast<std::size_t>(parsed.offset))) + ")");
        auto top = element_children(doc_);
        if (top.empty()) throw DocumentError("the document has no <root> element");
        if (top.size() > 1) fail(top[1], "a document has exactly one <root> element");
        pugi::xml_node root = top[0];
        if (std::string_view(root.name()) != "root") fail(root, "the document element must be <root>");
        if (pugi::xml_attribute format = root.attribute("BTCPP_format"); format && std::string_view(format.value()) != "4")
            fail(root, std::string("unsupported BTCPP_format \"") + format.value() + "\" (only \"4\" is supported)");

        for (pugi::xml_node el : element_children(root)) {
            std::string_view name = el.name();
            if (name == "TreeNodesModel") continue;
            if (name != "BehaviorTree") {
                if (const char *reason = unsupported_reason(name)) fail(el, reason);
                fail(el, "unexpected element inside <root> (expected <BehaviorTree> or <TreeNodesModel>)");
            }
            pugi::xml_attribute id = el.attribute("ID");
            if (!id || std::string_view(id.value()).empty()) fail(el, "<BehaviorTree> needs an ID");
            if (!trees_.emplace(id.value(), el).second)
                fail(el, std::string("BehaviorTree \"") + id.value() + "\" is defined twice");
        }
        pugi::xml_node main = main_tree(root);

        BlackboardRef blackboard = BlackboardRef::make({}, false);
        std::unique_ptr<Node> top_node = build_tree_body(main, blackboard);
        return std::make_unique<Tree>(std::move(top_node), std::move(blackboard));
    }

private:
    pugi::xml_node main_tree(pugi::xml_node root) {
        if (pugi::xml_attribute chosen = root.attribute("main_tree_to_execute")) {
            auto it = trees_.find(std::string_view(chosen.value()));
            if (it == trees_.end())
                fail(root, std::string("main_tree_to_execute names \"") + chosen.value() + "\", which is not defined");
            return it->second;
        }
        if (trees_.empty()) fail(root, "the document defines no <BehaviorTree>");
        if (trees_.size() == 1) return trees_.begin()->second;
        auto it = trees_.find(std::string_view("MainTree"));
        if (it == trees_.end())
            fail(root, "several BehaviorTrees and none is \"MainTree\"; name one with main_tree_to_execute");
        return it->second;
    }

    std::unique_ptr<Node> build_tree_body(pugi::xml_node tree, const BlackboardRef &bb) {
        auto body = element_children(tree);
        if (body.size() != 1)
            fail(tree, std::string("BehaviorTree \"") + tree.attribute("ID").value() + "\" must hold exactly one node, not " +
                           std::to_string(body.size()));
        std::string id = tree.attribute("ID").value();
        if (std::find(expanding_.begin(), expanding_.end(), id) != expanding_.end())
            fail(tree, "BehaviorTree \"" + id + "\" includes itself through SubTree");
        expanding_.push_back(id);
        auto node = build_node(body[0], bb);
        expanding_.pop_back();
        return node;
    }

    std::unique_ptr<Node> build_node(pugi::xml_node el, const BlackboardRef &bb) {
        if (depth_ >= kMaxDepth) fail(el, "the tree is nested more than " + std::to_string(kMaxDepth) + " levels deep");
        ++depth_;
        auto node = build_element(el, bb);
        --depth_;
        return node;
    }

    std::unique_ptr<Node> build_element(pugi::xml_node el, const BlackboardRef &bb) {
        std::string_view element = el.name();
        check_attributes(el);
        auto ctx = std::make_unique<NodeContext>();
        ctx->kind = element;
        pugi::xml_attribute name_attr = el.attribute("name");
        ctx->name = name_attr ? name_attr.value() : std::string(element);
        ctx->py_name = nb::str(ctx->name.c_str(), ctx->name.size());
        ctx->line = line_of(el);
        ctx->blackboard = bb;

        if (element == "SubTree") return build_subtree(el, std::move(ctx));
        if (const BuiltinSpec *spec = find_builtin(element)) return build_builtin(el, *spec, std::move(ctx));

        std::string_view action_id = element;
        bool explicit_id = false;
        if (element == "Action" || element == "Condition") {
            pugi::xml_attribute id = el.attribute("ID");
            if (!id) fail(el, std::string("<") + el.name() + "> needs an ID");
            action_id = id.value();
            ctx->kind = action_id;
            explicit_id = true;
        }
        auto reg = actions_.find(action_id);
        if (reg == actions_.end()) {
            if (!explicit_id) {
                if (const char *reason = unsupported_reason(element)) fail(el, reason);
            }
            fail(el, "unknown node \"" + std::string(action_id) + "\": neither a built-in node nor a registered action");
        }
        if (!element_children(el).empty()) fail(el, "action \"" + std::string(action_id) + "\" cannot have child nodes");
        const ActionRegistration &registration = *reg->second;
        bind_action_ports(el, registration, *ctx, explicit_id);
        try {
            return std::make_unique<ActionNode>(NodeHandle::wrap(std::move(ctx)), registration);
        } catch (nb::python_error &e) {
            // The node class's own error (a constructor that wants other
            // arguments, or raises) would name neither element nor line.
            // An interrupt or exit is not a document error: it passes as it is.
            if (!e.matches(PyExc_Exception)) throw;
            fail_from(e, el, "the node class of action \"" + std::string(action_id) + "\" cannot be built");
        }
    }

    // Pre- and post-conditions (_skipIf, _while, _onSuccess, ...) are scripts.
    void check_attributes(pugi::xml_node el) {
        SeenNames seen;
        for (pugi::xml_attribute a : el.attributes()) {
            std::string_view name = a.name();
            if (!seen.insert(name)) fail(el, "attribute \"" + std::string(name) + "\" is given twice");
            if (!name.empty() && name.front() == '_' && !(name == "_autoremap" && std::string_view(el.name()) == "SubTree"))
                fail(el, "attribute \"" + std::string(name) + "\": pre- and post-conditions are not supported");
        }
    }

    PortBinding bind(pugi::xml_node el, const std::string &port, std::string_view value,
                     const BlackboardRef &bb) {
        PortBinding p;
        p.name = port;
        if (auto key = blackboard_key(value)) {
            if (key->empty()) fail(el, "port \"" + port + "\": empty blackboard key \"{}\"");
            p.source = PortBinding::Source::Blackboard;
            p.text = (*key == "=") ? port : std::string(*key);
            p.slot = bb->resolve(p.text);
        } else {
            p.source = PortBinding::Source::Literal;
            p.text = value;
            p.literal_str = nb::str(p.text.c_str(), p.text.size());
            p.literal_int = parse_int_literal(p.text);
            if (auto b = parse_bool_literal(p.text)) p.literal_bool = nb::borrow(*b ? Py_True : Py_False);
        }
        return p;
    }

    void bind_action_ports(pugi::xml_node el, const ActionRegistration &reg, NodeContext &ctx, bool explicit_id) {
        for (pugi::xml_attribute a : el.attributes()) {
            std::string_view attr = a.name();
            if (attr == "name" || (explicit_id && attr == "ID")) continue;
            PortBinding p = bind(el, std::string(attr), a.value(), ctx.blackboard);
            if (auto spec = std::find_if(reg.ports.begin(), reg.ports.end(), [&](const PortSpec &s) { return s.name == attr; });
                spec != reg.ports.end()) {
                p.type = spec->type;
                p.direction = spec->direction;
                if (p.source == PortBinding::Source::Literal && p.direction == PortDirection::Input) {
                    if (p.type == PortType::Int && !p.literal_int.is_valid())
                        fail(el, "port \"" + p.name + "\": \"" + p.text + "\" is not an integer");
                    if (p.type == PortType::Boolean && !p.literal_bool.is_valid())
                        fail(el, "port \"" + p.name + "\": \"" + p.text + "\" is not a boolean (true, false, 1 or 0)");
                }
            }
            if (p.source != PortBinding::Source::Blackboard && p.direction == PortDirection::Output)
                p.slot = ctx.blackboard->resolve(p.name);
            ctx.ports.push_back(std::move(p));
        }
        for (const PortSpec &spec : reg.ports) {
            if (ctx.find_port(spec.name)) continue;
            PortBinding p;
            p.name = spec.name;
            p.type = spec.type;
            p.direction = spec.direction;
            if (spec.direction == PortDirection::Output) p.slot = ctx.blackboard->resolve(spec.name);
            ctx.ports.push_back(std::move(p));
        }
    }

    std::unique_ptr<Node> build_builtin(pugi::xml_node el, const BuiltinSpec &spec, std::unique_ptr<NodeContext> ctx) {
        for (pugi::xml_attribute a : el.attributes()) {
            std::string_view attr = a.name();
            if (attr == "name") continue;
            auto param = std::find_if(spec.params.begin(), spec.params.end(), [&](const BuiltinParam &p) { return p.name == attr; });
            if (param == spec.params.end())
                fail(el, "unknown attribute \"" + std::string(attr) + "\" for " + std::string(spec.name));
            PortBinding p = bind(el, std::string(attr), a.value(), ctx->blackboard);
            p.type = PortType::Int;
            if (p.source == PortBinding::Source::Literal && !p.literal_int.is_valid())
                fail(el, "attribute \"" + p.name + "\": \"" + p.text + "\" is not an integer");
            ctx->ports.push_back(std::move(p));
        }
        for (const BuiltinParam &param : spec.params)
            if (param.required && !ctx->find_port(param.name))
                fail(el, std::string(spec.name) + " needs the attribute \"" + std::string(param.name) + "\"");
        auto children = element_children(el);
        if (children.size() < spec.min_children || children.size() > spec.max_children) {
            std::string expected = spec.min_children == spec.max_children ? std::to_string(spec.min_children)
                                   : spec.max_children == SIZE_MAX
                                       ? "at least " + std::to_string(spec.min_children)
                                       : std::to_string(spec.min_children) + " to " + std::to_string(spec.max_children);
            fail(el, std::string(spec.name) + " takes " + expected + " child node(s), not " + std::to_string(children.size()));
        }
        if (spec.name == "Parallel") check_parallel_counts(el, *ctx, children.size());
        BlackboardRef bb = ctx->blackboard;
        auto node = spec.make(NodeHandle::wrap(std::move(ctx)));
        for (pugi::xml_node c : children) node->add_child(build_node(c, bb));
        return node;
    }

    // Literal counts can be checked now; `{key}` counts only when ticked.
    void check_parallel_counts(pugi::xml_node el, const NodeContext &ctx, std::size_t children) {
        for (const PortBinding &p : ctx.ports) {
            if (p.source != PortBinding::Source::Literal) continue;
            int overflow = 0;
            const long long count = PyLong_AsLongLongAndOverflow(p.literal_int.ptr(), &overflow);
            if (overflow != 0 || parallel_threshold(count, children) < 0)
                fail(el, "attribute \"" + p.name + "\": " + p.text + " does not fit " + std::to_string(children) +
                             " children");
        }
    }

    std::unique_ptr<Node> build_subtree(pugi::xml_node el, std::unique_ptr<NodeContext> ctx) {
        pugi::xml_attribute id = el.attribute("ID");
        if (!id) fail(el, "<SubTree> needs an ID");
        auto tree = trees_.find(std::string_view(id.value()));
        if (tree == trees_.end()) fail(el, std::string("SubTree refers to \"") + id.value() + "\", which is not defined");
        if (!element_children(el).empty()) fail(el, "<SubTree> cannot have child nodes");
        bool autoremap = false;
        if (pugi::xml_attribute a = el.attribute("_autoremap")) {
            auto flag = parse_bool_literal(a.value());
            if (!flag) fail(el, std::string("_autoremap must be true or false, not \"") + a.value() + "\"");
            autoremap = *flag;
        }
        BlackboardRef inner = BlackboardRef::make(ctx->blackboard, autoremap);
        for (pugi::xml_attribute a : el.attributes()) {
            std::string_view attr = a.name();
            if (attr == "ID" || attr == "name" || attr == "_autoremap") continue;
            if (auto key = blackboard_key(a.value())) {
                if (key->empty()) fail(el, "port \"" + std::string(attr) + "\": empty blackboard key \"{}\"");
                inner->add_remap(std::string(attr), *key == "=" ? std::string(attr) : std::string(*key));
            } else {
                inner->set_local(attr, nb::str(a.value()));
            }
        }
        auto node = make_subtree(NodeHandle::wrap(std::move(ctx)));
        node->add_child(build_tree_body(tree->second, inner));
        return node;
    }

    int line_at(std::size_t offset) const { return lines_.line_at(offset); }
    int line_of(pugi::xml_node el) const { return line_at(static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, el.offset_debug()))); }

    std::string located(pugi::xml_node el, const std::string &problem) const {
        return problem + " (element <" + el.name() + ">, line " + std::to_string(line_of(el)) + ")";
    }

    [[noreturn]] void fail(pugi::xml_node el, const std::string &problem) const { throw DocumentError(located(el, problem)); }

    // The same error as fail(), raised from Python error `cause`, which it
    // names and keeps as its __cause__.
    [[noreturn]] void fail_from(nb::python_error &cause, pugi::xml_node el, const std::string &problem) const {
        std::string error = Py_TYPE(cause.value().ptr())->tp_name;
        if (nb::object text = nb::steal(PyObject_Str(cause.value().ptr())); text.is_valid()) {
            if (const char *utf8 = PyUnicode_AsUTF8(text.ptr())) error += std::string(": ") + utf8;
            else PyErr_Clear();
        } else {
            PyErr_Clear();
        }
        nb::raise_from(cause, py::tree_creation_error(), "%s", located(el, problem + ": " + error).c_str());
    }

    std::string_view text_;
    LineIndex lines_;
    ActionTable actions_;
    pugi::xml_document doc_;
    std::map<std::string, pugi::xml_node, std::less<>> trees_;
    std::vector<std::string> expanding_;
    std::size_t depth_ = 0;
};

}  // namespace

std::unique_ptr<Tree> build_tree(std::string_view xml_text, ActionTable actions) {
    if (xml_text.substr(0, kBom.size()) == kBom) xml_text.remove_prefix(kBom.size());
    return Builder(xml_text, std::move(actions)).build();
}

}  // namespace norvane
