// Switch2 ... Switch6: ticks the child of the first case equal to
// `variable`, or the last child when none is. Equal means equal as text, or
// as numbers when both read as numbers; a case literal's number is its
// PortBinding::literal_int when the builder set one (integer text, or the
// integer a name stands for), otherwise the real its text reads as.
#include <optional>
#include <string>
#include <vector>

#include "norvane/node.hpp"
#include "norvane/str_view.hpp"
#include "node_makers.hpp"
#include "number_text.hpp"

namespace norvane {
namespace {

// A number as a case compares it: an exact integer, or a real.
struct Number {
    py::Ref integer;  // set for an integer
    double real = 0;
};

bool equal(const Number &a, const Number &b) {
    if (a.integer.is_valid() && b.integer.is_valid()) {
        const int same = py::guarded([&] { return PyObject_RichCompareBool(a.integer.ptr(), b.integer.ptr(), Py_EQ); });
        if (same < 0) throw nb::python_error();
        return same == 1;
    }
    auto real = [](const Number &n, double &out) {
        if (!n.integer.is_valid()) {
            out = n.real;
            return true;
        }
        out = PyLong_AsDouble(n.integer.ptr());
        if (out == -1.0 && PyErr_Occurred()) {
            py::clear_error();  // too large for a real: equal to none
            return false;
        }
        return true;
    };
    double x = 0, y = 0;
    return real(a, x) && real(b, y) && x == y;
}

std::optional<Number> number_of_text(std::string_view text) {
    if (py::Ref i = parse_int_literal(text); i.is_valid()) return Number{std::move(i), 0};
    if (auto r = parse_real(text)) return Number{{}, *r};
    return std::nullopt;
}

// A value as a case compares it: its text and, if it reads as one, its
// number. A bool reads as "true" or "false" and as no number.
struct Comparable {
    std::string text;
    std::optional<Number> number;

    static Comparable of(nb::handle v) {
        Comparable c;
        if (PyBool_Check(v.ptr())) {
            c.text = v.is(Py_True) ? "true" : "false";
            return c;
        }
        if (PyUnicode_Check(v.ptr())) {
            c.text = shown_text(v);
            c.number = number_of_text(c.text);
            return c;
        }
        c.text = shown_text(py::str(v));
        if (PyLong_Check(v.ptr())) c.number = Number{py::Ref::borrow(v), 0};
        else if (PyFloat_Check(v.ptr())) c.number = Number{{}, PyFloat_AS_DOUBLE(v.ptr())};
        return c;
    }

    bool operator==(const Comparable &other) const {
        if (text == other.text) return true;
        return number && other.number && equal(*number, *other.number);
    }
};

class SwitchNode final : public Node {
public:
    SwitchNode(py::Ref handle, std::size_t cases) : Node(std::move(handle)) {
        for (std::size_t k = 1; k <= cases; ++k) {
            const PortBinding *p = ctx_->find_port("case_" + std::to_string(k));
            cases_.push_back(p);
            std::optional<Comparable> literal;
            if (p->source == PortBinding::Source::Literal) {
                literal = Comparable{p->text, {}};
                literal->number = p->literal_int.is_valid() ? std::optional(Number{p->literal_int, 0}) : number_of_text(p->text);
            }
            literals_.push_back(std::move(literal));
        }
    }

protected:
    Status tick() override {
        const std::size_t chosen = chosen_child();
        if (running_ != kNone && running_ != chosen) halt_child(running_);
        running_ = kNone;
        Status s = child(chosen).execute();
        if (s == Status::Running) running_ = chosen;
        else halt_child(chosen);
        return s;
    }
    void reset_state() override { running_ = kNone; }

private:
    static constexpr std::size_t kNone = SIZE_MAX;

    std::size_t chosen_child() const {
        const Comparable variable = Comparable::of(ctx_->get_input("variable", NodeContext::As::Object, nb::handle()));
        for (std::size_t k = 0; k < cases_.size(); ++k) {
            if (literals_[k]) {
                if (variable == *literals_[k]) return k;
                continue;
            }
            py::Ref value = ctx_->get_input(cases_[k]->name, NodeContext::As::Object, nb::handle());
            if (variable == Comparable::of(value)) return k;
        }
        return cases_.size();
    }

    std::vector<const PortBinding *> cases_;
    std::vector<std::optional<Comparable>> literals_;
    std::size_t running_ = kNone;
};

}  // namespace

std::unique_ptr<Node> make_switch2(py::Ref c) { return std::make_unique<SwitchNode>(std::move(c), 2); }
std::unique_ptr<Node> make_switch3(py::Ref c) { return std::make_unique<SwitchNode>(std::move(c), 3); }
std::unique_ptr<Node> make_switch4(py::Ref c) { return std::make_unique<SwitchNode>(std::move(c), 4); }
std::unique_ptr<Node> make_switch5(py::Ref c) { return std::make_unique<SwitchNode>(std::move(c), 5); }
std::unique_ptr<Node> make_switch6(py::Ref c) { return std::make_unique<SwitchNode>(std::move(c), 6); }

}  // namespace norvane
