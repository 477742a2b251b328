#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvane/blackboard.hpp"

namespace norvane {

namespace nb = nanobind;

enum class PortType { Undeclared, Any, Int, String, Boolean, Object };
enum class PortDirection { Input, Output };

// One entry of a registered ports list, copied out of the Python list.
struct PortSpec {
    std::string name;
    PortType type = PortType::Any;
    PortDirection direction = PortDirection::Input;
};

// Reads a ports list ([{"name":..., "type":..., "direction":..., ...}]);
// raises TypeError/ValueError naming the faulty entry. None means no ports.
std::vector<PortSpec> read_ports_list(nb::handle ports);

// `s` without leading and trailing white space.
std::string_view trim(std::string_view s);

// Literal conversions shared by every port read. They return std::nullopt
// when the text is not a value of that type.
std::optional<bool> parse_bool_literal(std::string_view text);
nb::object parse_int_literal(std::string_view text);  // empty object if not an int
// Whether `text` is written as an integer (optional sign, then digits),
// however many digits it has.
bool is_integer_text(std::string_view text);

// `text` as error messages show it: long values cut short, so a hostile
// document cannot blow a message up to its own size.
std::string excerpt(std::string_view text);

// A port of one node as the tree document sets it, resolved at build time.
struct PortBinding {
    enum class Source { Absent, Literal, Blackboard };

    std::string name;
    // The last Python str a read named this port with: reads pass the same
    // constant name every tick, found again by identity.
    mutable nb::object name_seen;
    PortType type = PortType::Undeclared;  // from the ports list, if declared
    PortDirection direction = PortDirection::Input;
    Source source = Source::Absent;
    std::string text;  // the literal, or the blackboard key

    // Literal values converted once, when the tree is built.
    nb::object literal_str;
    nb::object literal_int;   // empty when the literal is not an integer
    nb::object literal_bool;  // empty when the literal is not a boolean

    // The blackboard entry a `{key}` port reads and writes; for an output
    // that the document leaves unset, the entry under the port's own name.
    std::shared_ptr<Slot> slot;
};

}  // namespace norvane
