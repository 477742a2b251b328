#pragma once

// The scripting language of Script, ScriptCondition, Precondition and the
// pre- and post-condition attributes. A script is compiled once, when its
// tree is built, into a short program for a stack machine: its variables
// are the blackboard slots it names, resolved then, and its enum names are
// constants. Running it calls no Python code for the values it works on
// (int, float, str and bool, read and written through the slots); only
// replacing an entry's value may, when the old value is released.
#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "norvane/blackboard.hpp"
#include "norvane/python_edges.hpp"

namespace norvane {

// The integer constants a factory names for the scripts of its trees
// (BehaviorTreeFactory.registerScriptingEnum).
using ScriptEnums = std::map<std::string, long long, std::less<>>;

// The value of enum `name`, if `enums` names one: how any node that reads a
// name as an enum (a script, a Switch case) looks it up.
inline std::optional<long long> find_enum(const ScriptEnums &enums, std::string_view name) {
    auto it = enums.find(name);
    if (it == enums.end()) return std::nullopt;
    return it->second;
}

// Whether `name` can be written in a script as a variable or an enum.
bool is_script_identifier(std::string_view name);

// Bounds on a script a document may hold. The compiler recurses once per
// level of nesting (parentheses, unary operators, `?:` and assignments on
// their right), and a run costs in proportion to the script's length.
constexpr std::size_t kMaxScriptBytes = 64 * 1024;
constexpr std::size_t kMaxScriptNesting = 64;

// Why a script does not compile, and where: `column` counts characters
// (code points) from 1.
struct ScriptSyntaxError {
    std::size_t column;
    std::string problem;
};

// Why a run failed (an unknown variable, a type error, a division by zero):
// the problem alone; whoever ran the script names the node and the script.
class ScriptError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ScriptProgram;

// What compile() makes is a ScriptProgram (script_program.hpp): one object
// per script, since a document may hold one on every node.
class Script {
public:
    // The slot a variable names, as the node that runs the script sees its
    // blackboard ("@name" for the root's).
    // A reference to the caller's callable, which outlives the compile: no
    // copy and no allocation, for a compile on every node of a document.
    class Resolve {
    public:
        template <class F>
        Resolve(F &f) : f_(&f), call_([](void *f, std::string_view key) { return (*static_cast<F *>(f))(key); }) {}
        std::shared_ptr<Slot> operator()(std::string_view key) const { return call_(f_, key); }

    private:
        void *f_;
        std::shared_ptr<Slot> (*call_)(void *, std::string_view);
    };

    // Throws ScriptSyntaxError.
    static std::shared_ptr<const Script> compile(std::string_view source, const ScriptEnums &enums, const Resolve &resolve);
    virtual ~Script() = default;
    Script(const Script &) = delete;
    Script &operator=(const Script &) = delete;

    // Runs the script for its effects on the blackboard. Throws ScriptError,
    // or the Python error of a failed allocation or of code run by a
    // released value.
    void run() const;
    // Runs it and takes its value's truth, as Python would.
    bool test() const;

    const std::string &source() const;
    // Its instructions and constants: what it holds in proportion to its
    // length, at most a few dozen bytes each.
    std::size_t size() const;

private:
    friend struct ScriptProgram;
    Script() = default;
    const ScriptProgram &program() const;
};

}  // namespace norvane
