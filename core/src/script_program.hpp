#pragma once

// A compiled script (norvane/script.hpp): its values, its instructions and
// the operations on values the instructions perform (script_values.cpp).
#include <cstdint>
#include <cstring>
#include <utility>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvane/blackboard.hpp"
#include "norvane/python_edges.hpp"
#include "norvane/script.hpp"

namespace norvane::script {

// A value while a script runs. Integers are 64-bit: an operation whose
// result does not fit raises a ScriptError rather than growing without
// bound (a document could otherwise square an entry on every tick). A bool
// keeps 0 or 1 in `i` and counts as an integer, as in Python. Only a str
// owns a reference, so copying or dropping any other value touches no
// reference count.
struct Value {
    enum class Kind : std::uint8_t { Bool, Int, Float, Str };
    Kind kind = Kind::Int;
    union {
        long long i = 0;
        double f;
        PyObject *s;  // Kind::Str: a reference this value owns
    };

    Value() = default;
    [[gnu::always_inline]] Value(const Value &o) noexcept : kind(o.kind) {
        copy_bits(o);
        if (kind == Kind::Str) Py_INCREF(s);
    }
    [[gnu::always_inline]] Value(Value &&o) noexcept : kind(o.kind) {
        copy_bits(o);
        o.kind = Kind::Int;
    }
    // By value: the old value is released last, by `o` (a release may run
    // Python code).
    [[gnu::always_inline]] Value &operator=(Value o) noexcept {
        std::swap(kind, o.kind);
        long long mine = 0;
        std::memcpy(&mine, &i, sizeof mine);
        copy_bits(o);
        std::memcpy(&o.i, &mine, sizeof mine);
        return *this;
    }
    [[gnu::always_inline]] ~Value() {
        if (kind == Kind::Str) [[unlikely]]
            release();
    }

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
    // A str, `str` or a subclass.
    static Value text(nb::handle str) {
        Value v;
        v.s = Py_NewRef(str.ptr());
        v.kind = Kind::Str;
        return v;
    }
    bool is_integral() const { return kind == Kind::Bool || kind == Kind::Int; }

private:
    void copy_bits(const Value &o) { std::memcpy(&i, &o.i, sizeof i); }
    [[gnu::noinline]] void release() noexcept { py::Ref::steal(s); }  // released as every reference is
};
static_assert(sizeof(double) == sizeof(long long) && sizeof(PyObject *) <= sizeof(long long));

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
    std::string_view name;  // in the program's source
    std::shared_ptr<Slot> slot;
};

// What a program is made of, as the compiler collects it.
struct Parts {
    std::vector<Instr> code;
    std::vector<Value> consts;
    std::vector<Variable> vars;
    std::size_t max_stack = 0;

    void clear() {
        code.clear();
        consts.clear();
        vars.clear();
        max_stack = 0;
    }
};

}  // namespace norvane::script

namespace norvane {

struct ScriptProgram final : Script {
    // A script of one value, the usual pre-condition ("skip"), is tested
    // without the stack machine where it holds a bool.
    enum class Shape : std::uint8_t { General, OneLoad, OneConst };
    std::string source;
    Shape shape = Shape::General;
    Slot *one_slot = nullptr;  // Shape::OneLoad: the slot, held by vars
    // Each exactly as long as it needs: a document may hold thousands.
    std::vector<script::Instr> code;
    std::vector<script::Value> consts;
    std::vector<script::Variable> vars;
    std::size_t max_stack = 0;

    void take(script::Parts &parts) {
        code.assign(parts.code.begin(), parts.code.end());
        consts.assign(parts.consts.begin(), parts.consts.end());
        vars.assign(parts.vars.begin(), parts.vars.end());
        max_stack = parts.max_stack;
    }
};

}  // namespace norvane

namespace norvane::script {

// The truth of a script of one bool entry or one constant, without the
// stack machine; nullopt for any other script, or another value.
inline std::optional<bool> quick_test(const ScriptProgram &p) {
    if (p.shape == ScriptProgram::Shape::OneLoad) {
        PyObject *v = p.one_slot->value.ptr();
        if (v == Py_True) return true;
        if (v == Py_False) return false;
        return std::nullopt;
    }
    if (p.shape == ScriptProgram::Shape::OneConst) return p.consts[0].is_integral() ? p.consts[0].i != 0 : std::optional<bool>();
    return std::nullopt;
}

// Script::test(), with the quick cases inline for the pre-conditions that
// run on every tick of their node.
inline bool test(const Script &s) {
    if (std::optional<bool> quick = quick_test(static_cast<const ScriptProgram &>(s))) return *quick;
    return s.test();
}

// The operations of the instructions; each throws ScriptError for values
// it does not take.
Value unary(Op op, const Value &a);
Value binary(Op op, const Value &a, const Value &b);
bool truth(const Value &v);
// An entry's value as a script sees it; `name` for the error.
Value from_python(PyObject *obj, std::string_view name);
py::Ref to_python(const Value &v);

}  // namespace norvane::script
