// LoopInt, LoopDouble, LoopString and LoopBool: run the child once per
// element of a queue, the element written to the `value` entry first. The
// queue is a blackboard entry holding a list or a deque, taken from the front
// of that very object (it shrinks), or text "1;2;3" (a literal, or an entry
// holding a str), read afresh at the start of each run.
#include <deque>
#include <string>
#include <string_view>

#include "norvane/node.hpp"
#include "norvane/str_view.hpp"
#include "node_makers.hpp"
#include "number_text.hpp"

namespace norvane {
namespace {

// There is one type per maker, LoopInt through LoopBool, and it fixes how each queue element is
// converted.
enum class ElementType { Int, Double, String, Bool };

// Supplies the phrase that ends the "element X is not ..." error. The final "?" is reached only
// for a value outside the enum.
const char *type_word(ElementType type) {
    switch (type) {
        case ElementType::Int: return "an integer";
        case ElementType::Double: return "a number";
        case ElementType::String: return "a string";
        case ElementType::Bool: return "a boolean";
    }
    return "?";
}

// `v` as the node's type; an empty Ref when it is none.
py::Ref convert(nb::handle v, ElementType type) {
    // An empty Ref means the element was rejected, and tick reports it against `queue`. String
    // never rejects, because any non-str value goes through str().
    switch (type) {
        case ElementType::Int: return int_value(v);
        case ElementType::Bool: return bool_value(v);
        case ElementType::String: return PyUnicode_Check(v.ptr()) ? py::Ref::borrow(v) : py::str(v);
        case ElementType::Double:
            if (PyFloat_Check(v.ptr())) return py::Ref::borrow(v);
            // bool is excluded even though Python makes it a subclass of int, so True is rejected
            // instead of becoming 1.0.
            if (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) {
                const double d = PyLong_AsDouble(v.ptr());
                // PyLong_AsDouble signals overflow by returning -1.0 with an error set. Checking
                // PyErr_Occurred keeps a genuine -1 from being mistaken for an error.
                if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
                return py::checked(PyFloat_FromDouble(d));
            }
            // Elements from text such as "1;2.5" arrive as str, so this branch is how text queues
            // reach LoopDouble: "2.5" becomes 2.5.
            if (PyUnicode_Check(v.ptr()))
                if (auto text = str_view(v.ptr()))
                    if (auto d = parse_real(*text)) return py::checked(PyFloat_FromDouble(*d));
            return {};
    }
    return {};
}

// Each tick either starts a run or continues one. The child runs once per element, each success
// moves on to the next element on the following tick, and the run ends when the queue is empty or
// the child fails.
class LoopQueueNode final : public Node {
public:
    LoopQueueNode(py::Ref handle, ElementType type) : Node(std::move(handle)), type_(type) {
        const PortBinding *if_empty = ctx_->find_port("if_empty");
        // If the port is absent or its name is not a status, the run ends with SUCCESS when the
        // queue empties.
        if (if_empty) if_empty_ = status_from_name(trim(if_empty->text)).value_or(Status::Success);
        const PortBinding *value = ctx_->find_port("value");
        value_ = value->slot;  // bound by the builder, present or not
    }

protected:
    Status tick() override {
        // A node that is not already RUNNING begins a new run, so a text queue is parsed again
        // from its source.
        if (status() != Status::Running) start_run();
        // A new element is taken only when the child is not still running. A RUNNING child keeps
        // its element and is ticked again with it.
        if (child(0).status() != Status::Running) {
            py::Ref next = take_front();
            // An empty queue ends the run with if_empty_, even on the first tick, in which case
            // the child is never ticked.
            if (!next.is_valid()) return finish(if_empty_);
            py::Ref element = convert(next, type_);
            if (!element.is_valid())
                ctx_->port_error("queue", std::string("element ") + excerpt(shown(next)) + " is not " + type_word(type_));
            // Written before the child ticks, so the child reads the current element.
            value_->assign(element);
        }
        Status s = child(0).execute();
        if (s == Status::Running) return Status::Running;
        halt_child(0);
        // After a success the node returns RUNNING and takes the next element on the next tick.
        // With "1;2;3" and a child that always succeeds, ticks 1 to 3 return RUNNING and tick 4
        // returns if_empty_.
        if (s == Status::Failure || s == Status::Skipped) return finish(s);
        return Status::Running;
    }
    // Only the parsed text is dropped here; elements already taken from a list or deque entry stay
    // consumed.
    void reset_state() override { text_queue_.clear(); }

private:
    static std::string shown(nb::handle v) {
        py::Ref r = py::repr(v);
        return shown_text(r);
    }

    Status finish(Status s) {
        // Leftover text elements are dropped so the next run parses its source afresh.
        text_queue_.clear();
        return s;
    }

    // A run takes its elements from text: the literal, or an entry that
    // holds a str.
    void start_run() {
        text_queue_.clear();
        from_text_ = false;
        const PortBinding *queue = ctx_->find_port("queue");
        std::string text;
        if (queue->source == PortBinding::Source::Literal) {
            text = queue->text;
        } else {
            nb::handle held = queue->slot->value;
            // When the entry is missing or not a str, from_text_ stays false and take_front reads
            // the held object directly.
            if (!held.is_valid() || !PyUnicode_Check(held.ptr())) return;
            text = shown_text(held);
        }
        // Blank text is an empty queue, not a queue holding one empty element.
        if (trim(text).empty()) return;
        std::size_t from = 0;
        // Pieces are trimmed, so " 1; 2 ;3" gives "1", "2", "3", while "1;;2" keeps an empty
        // middle piece. When no semicolon is found, substr takes the rest of the text.
        for (;;) {
            const std::size_t semicolon = text.find(';', from);
            text_queue_.push_back(std::string(trim(std::string_view(text).substr(from, semicolon - from))));
            if (semicolon == std::string::npos) break;
            from = semicolon + 1;
        }
        from_text_ = true;
    }

    // The next element, or an empty Ref when the queue is empty.
    py::Ref take_front() {
        const PortBinding *queue = ctx_->find_port("queue");
        // Literal text, or a str entry parsed at the start of the run, is consumed from
        // text_queue_ and never from the entry.
        if (queue->source == PortBinding::Source::Literal || from_text_) {
            if (text_queue_.empty()) return {};
            py::Ref element = py::text(text_queue_.front());
            text_queue_.pop_front();
            return element;
        }
        py::Ref held = queue->slot->value;
        if (!held.is_valid())
            ctx_->port_error("queue", "blackboard entry \"" + excerpt(queue->text) + "\" does not exist");
        if (PyList_Check(held.ptr())) {
            if (PyList_GET_SIZE(held.ptr()) == 0) return {};
            // The borrowed reference is taken before the slice is deleted, so the element outlives
            // its removal. The list object itself shrinks, and anyone else holding it sees the
            // change.
            py::Ref element = py::Ref::borrow(PyList_GET_ITEM(held.ptr(), 0));
            if (py::guarded([&] { return PyList_SetSlice(held.ptr(), 0, 1, nullptr); }) != 0) throw nb::python_error();
            return element;
        }
        // Any object with popleft is treated as a deque. Its size is checked first so that an
        // empty one is never popped.
        if (!py::has_attr(held, py::Name::popleft))
            ctx_->port_error("queue", "blackboard entry \"" + excerpt(queue->text) + "\" holds a " +
                                          Py_TYPE(held.ptr())->tp_name + ", not a list or a deque");
        const Py_ssize_t size = py::guarded([&] { return PyObject_Size(held.ptr()); });
        if (size < 0) throw nb::python_error();
        if (size == 0) return {};
        return py::call_method(held, py::Name::popleft);
    }

    ElementType type_;
    Status if_empty_ = Status::Success;
    // A shared slot written once per element, before the child runs.
    std::shared_ptr<Slot> value_;
    std::deque<std::string> text_queue_;
    // Set when the current run takes its elements from parsed text held in an entry.
    bool from_text_ = false;
};

}  // namespace

// Each maker fixes the element type for its node.
std::unique_ptr<Node> make_loop_int(py::Ref c) { return std::make_unique<LoopQueueNode>(std::move(c), ElementType::Int); }
std::unique_ptr<Node> make_loop_double(py::Ref c) { return std::make_unique<LoopQueueNode>(std::move(c), ElementType::Double); }
std::unique_ptr<Node> make_loop_string(py::Ref c) { return std::make_unique<LoopQueueNode>(std::move(c), ElementType::String); }
std::unique_ptr<Node> make_loop_bool(py::Ref c) { return std::make_unique<LoopQueueNode>(std::move(c), ElementType::Bool); }

}  // namespace norvane
