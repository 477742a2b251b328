#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvane/blackboard.hpp"
#include "norvane/python_edges.hpp"

namespace norvane {

namespace nb = nanobind;

// One byte each: a tree holds a PortBinding per port of every node.
enum class PortType : std::uint8_t { Undeclared, Any, Int, String, Boolean, Object };
enum class PortDirection : std::uint8_t { Input, Output };

// One entry of a registered ports list, copied out of the Python list.
struct PortSpec {
    std::string name;
    PortType type = PortType::Any;
    PortDirection direction = PortDirection::Input;
};

// A registered ports list: its entries, and their "default"s (InputPort's),
// which a read gets when a node leaves the port unset and the read gives no
// default of its own. Few lists declare any, so the defaults are kept apart:
// one per entry (empty where an entry declares none, a default of None
// included, as InputPort omits it), or none at all.
struct PortsList {
    std::vector<PortSpec> specs;
    std::vector<py::Ref> defaults;

    auto begin() const { return specs.begin(); }
    auto end() const { return specs.end(); }
};

// Reads a ports list ([{"name":..., "type":..., "direction":..., ...}]);
// raises TypeError/ValueError naming the faulty entry. None means no ports.
// The default of an int or boolean port must read as one: it is checked
// here, as a literal of the document is when the tree is built.
PortsList read_ports_list(nb::handle ports);

// `s` without leading and trailing white space.
std::string_view trim(std::string_view s);

// Literal conversions shared by every port read. They return std::nullopt
// when the text is not a value of that type.
std::optional<bool> parse_bool_literal(std::string_view text);
py::Ref parse_int_literal(std::string_view text);  // empty if not an int
// Whether `text` is written as an integer (optional sign, then digits),
// however many digits it has.
bool is_integer_text(std::string_view text);

// A Python value read as an integer (an int as it is, or integer text) or a
// boolean (a bool as it is, an int by its truth, or boolean text), as port
// reads convert blackboard entries and declared defaults; empty when it is
// none.
py::Ref int_value(nb::handle v);
py::Ref bool_value(nb::handle v);

// Why the declared default `v` cannot be read as an integer (or, with
// `boolean`, as a boolean): the end of an error message.
std::string bad_default(nb::handle v, bool boolean);

// A port of one node as the tree document sets it, resolved at build time.
struct PortBinding {
    enum class Source : std::uint8_t { Absent, Literal, Blackboard };

    std::string name;
    // The last Python str a read named this port with: reads pass the same
    // constant name every tick, found again by identity.
    mutable py::Ref name_seen;
    PortType type = PortType::Undeclared;  // from the ports list, if declared
    PortDirection direction = PortDirection::Input;
    Source source = Source::Absent;
    std::string text;  // the literal, or the blackboard key

    // Literal values converted once, when the tree is built.
    py::Ref literal_str;
    py::Ref literal_int;   // empty when the literal is not an integer
    py::Ref literal_bool;  // empty when the literal is not a boolean

    // The blackboard entry a `{key}` port reads and writes; for an output
    // that the document leaves unset, the entry under the port's own name.
    std::shared_ptr<Slot> slot;

    // The ports list's default for this port (PortsList::defaults).
    py::Ref declared_default;
};

// The bound ports of one node, in the order they were bound. A vector with
// 32-bit counts: every node's context holds one, and the 8 bytes this saves
// over std::vector keep the context in a smaller allocation block.
class PortList {
public:
    void push_back(PortBinding port) {
        if (size_ == capacity_) grow();
        data_[size_++] = std::move(port);
    }
    const PortBinding *begin() const { return data_.get(); }
    const PortBinding *end() const { return data_.get() + size_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    void grow() {
        const std::uint32_t capacity = capacity_ == 0 ? 1 : 2 * capacity_;
        auto grown = std::make_unique<PortBinding[]>(capacity);
        for (std::uint32_t i = 0; i < size_; ++i) grown[i] = std::move(data_[i]);
        data_ = std::move(grown);
        capacity_ = capacity;
    }

    std::unique_ptr<PortBinding[]> data_;
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = 0;
};

}  // namespace norvane
