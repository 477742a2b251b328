// Runs a compiled script: one pass over its instructions with a stack of
// values, no recursion, so a run costs what its length does.
#include <memory>
#include <new>
#include <optional>

#include "norvane/script.hpp"
#include "norvane/str_view.hpp"
#include "script_program.hpp"

namespace norvane {
namespace {

using script::Instr;
using script::Op;
using script::Value;

// The stack of one run: on the native stack when the script needs little.
// Only the values below `top` are alive; whatever a run leaves there, a
// thrown error included, goes with the stack.
class Stack {
public:
    explicit Stack(std::size_t size) {
        if (size > kInline) {
            heap_ = std::make_unique<Storage[]>(size);
            base_ = reinterpret_cast<Value *>(heap_.get());
        }
        top = base_;
    }
    ~Stack() {
        while (top != base_) (--top)->~Value();
    }
    Stack(const Stack &) = delete;
    Stack &operator=(const Stack &) = delete;

    Value *top;

private:
    struct alignas(Value) Storage {
        unsigned char bytes[sizeof(Value)];
    };
    static constexpr std::size_t kInline = 8;
    Storage inline_[kInline];
    std::unique_ptr<Storage[]> heap_;
    Value *base_ = reinterpret_cast<Value *>(inline_);
};

Value load(const script::Variable &var) {
    PyObject *v = var.slot->value.ptr();
    if (!v) throw ScriptError("there is no entry \"" + excerpt(var.name) + "\"");
#if PY_VERSION_HEX >= 0x030C0000 && !defined(Py_LIMITED_API)
    // The usual entry, a small int, read in place.
    if (PyLong_CheckExact(v) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(v)))
        return Value::integer(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(v)));
#endif
    return script::from_python(v, var.name);
}

// The operators on two ints that cannot fail, done in place; false leaves
// the operation to script::binary (division, an overflow, an error).
inline bool int_binary(Op op, long long x, long long y, Value &out) {
    long long r = 0;
    switch (op) {
        case Op::Eq: out = Value::boolean(x == y); return true;
        case Op::Ne: out = Value::boolean(x != y); return true;
        case Op::Lt: out = Value::boolean(x < y); return true;
        case Op::Le: out = Value::boolean(x <= y); return true;
        case Op::Gt: out = Value::boolean(x > y); return true;
        case Op::Ge: out = Value::boolean(x >= y); return true;
        case Op::Add: if (__builtin_add_overflow(x, y, &r)) return false; break;
        case Op::Sub: if (__builtin_sub_overflow(x, y, &r)) return false; break;
        case Op::Mul: if (__builtin_mul_overflow(x, y, &r)) return false; break;
        case Op::Or: r = x | y; break;
        case Op::Xor: r = x ^ y; break;
        case Op::And: r = x & y; break;
        default: return false;
    }
    out = Value::integer(r);
    return true;
}

void store(const script::Variable &var, const Value &v) {
    // The slot keeps the new value before the old one goes (Slot::assign),
    // so code the release runs sees the entry already written.
    py::Ref obj = script::to_python(v);
    var.slot->assign(obj);
}

Value run_program(const ScriptProgram &p) {
    Stack stack(p.max_stack);
    Value *&sp = stack.top;  // the next free place
    const Instr *code = p.code.data();
    const std::size_t n = p.code.size();
    for (std::size_t pc = 0; pc < n; ++pc) {
        const Instr &in = code[pc];
        switch (in.op) {
            case Op::Const: new (sp) Value(p.consts[in.arg]), ++sp; break;
            case Op::Load: new (sp) Value(load(p.vars[in.arg])), ++sp; break;
            case Op::Define: store(p.vars[in.arg], sp[-1]); break;
            case Op::Assign: {
                const script::Variable &var = p.vars[in.arg];
                if (!var.slot->value.is_valid())
                    throw ScriptError("there is no entry \"" + excerpt(var.name) + "\" to assign with \"=\" (\":=\" creates one)");
                store(var, sp[-1]);
                break;
            }
            case Op::Update: {
                const script::Variable &var = p.vars[in.arg];
                if (!var.slot->value.is_valid())
                    throw ScriptError("there is no entry \"" + excerpt(var.name) + "\" to update");
                sp[-1] = script::binary(in.op2, load(var), sp[-1]);
                store(var, sp[-1]);
                break;
            }
            case Op::Pop: (--sp)->~Value(); break;
            case Op::Neg:
            case Op::Not:
            case Op::BitNot: sp[-1] = script::unary(in.op, sp[-1]); break;
            case Op::ToBool: sp[-1] = Value::boolean(script::truth(sp[-1])); break;
            case Op::JumpIfFalse: {
                const bool t = script::truth(sp[-1]);
                (--sp)->~Value();
                if (!t) pc = in.arg - 1;
                break;
            }
            case Op::Jump: pc = in.arg - 1; break;
            case Op::AndJump:
            case Op::OrJump: {
                const bool t = script::truth(sp[-1]);
                if (t == (in.op == Op::OrJump)) {
                    sp[-1] = Value::boolean(t);
                    pc = in.arg - 1;
                } else {
                    (--sp)->~Value();
                }
                break;
            }
            default: {
                if (sp[-2].kind == Value::Kind::Int && sp[-1].kind == Value::Kind::Int &&
                    int_binary(in.op, sp[-2].i, sp[-1].i, sp[-2])) {
                    --sp;  // an int: nothing to release
                    break;
                }
                Value r = script::binary(in.op, sp[-2], sp[-1]);
                (--sp)->~Value();
                sp[-1] = std::move(r);
                break;
            }
        }
    }
    return std::move(sp[-1]);
}

}  // namespace

const ScriptProgram &Script::program() const { return static_cast<const ScriptProgram &>(*this); }

void Script::run() const { run_program(program()); }
bool Script::test() const {
    const ScriptProgram &p = program();
    if (std::optional<bool> quick = script::quick_test(p)) return *quick;
    return script::truth(run_program(p));
}
const std::string &Script::source() const { return program().source; }
std::size_t Script::size() const { return program().code.size() + program().consts.size(); }

}  // namespace norvane
