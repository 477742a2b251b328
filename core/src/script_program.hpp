#pragma once

// A compiled script (norvane/script.hpp): its values, its instructions and
// the operations on values the instructions perform (script_values.cpp).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "norvane/blackboard.hpp"
#include "norvane/python_edges.hpp"

namespace norvane::script {

// A value while a script runs. Integers are 64-bit: an operation whose
// result does not fit raises a ScriptError rather than growing without
// bound (a document could otherwise square an entry on every tick). A bool
// keeps 0 or 1 in `i` and counts as an integer, as in Python.
struct Value {
    enum class Kind : std::uint8_t { Bool, Int, Float, Str };
    Kind kind = Kind::Int;
    union {
        long long i = 0;
        double f;
    };
    py::Ref str;  // Kind::Str only

    static Value boolean(bool b) {
        Value v;
        v.kind = Kind::Bool;
        v.i = b ? 1 : 0;
        return v;
    }
    static Value integer(long long i) {
        Value v;
        v.i = i;
        return v;
    }
    static Value real(double f) {
        Value v;
        v.kind = Kind::Float;
        v.f = f;
        return v;
    }
    static Value text(py::Ref s) {
        Value v;
        v.kind = Kind::Str;
        v.str = std::move(s);
        return v;
    }
    bool is_integral() const { return kind == Kind::Bool || kind == Kind::Int; }
};

enum class Op : std::uint8_t {
    Const,      // push consts[arg]
    Load,       // push the entry of vars[arg]
    Define,     // vars[arg] := top (top stays)
    Assign,     // vars[arg] = top, the entry must exist
    Update,     // vars[arg] <op>= top; `arg2` is the binary operator
    Pop,
    Neg, Not, BitNot,
    Or, Xor, And,                 // bitwise
    Eq, Ne, Lt, Le, Gt, Ge,
    Add, Sub, Concat, Mul, Div,
    ToBool,
    JumpIfFalse,                  // pops the condition
    Jump,
    AndJump,                      // falsy top: replace with false and jump; else pop
    OrJump,                       // truthy top: replace with true and jump; else pop
};

struct Instr {
    Op op;
    Op op2;  // the operator of an Update
    std::uint32_t arg;
};

struct Variable {
    std::string name;
    std::shared_ptr<Slot> slot;
};

}  // namespace norvane::script

namespace norvane {

struct ScriptProgram {
    std::string source;
    std::vector<script::Instr> code;
    std::vector<script::Value> consts;
    std::vector<script::Variable> vars;
    std::size_t max_stack = 0;
};

}  // namespace norvane

namespace norvane::script {

// The operations of the instructions; each throws ScriptError for values
// it does not take.
Value unary(Op op, const Value &a);
Value binary(Op op, const Value &a, const Value &b);
bool truth(const Value &v);
// An entry's value as a script sees it; `name` for the error.
Value from_python(PyObject *obj, const std::string &name);
py::Ref to_python(const Value &v);

}  // namespace norvane::script
