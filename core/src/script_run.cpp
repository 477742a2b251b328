// Runs a compiled script: one pass over its instructions with a stack of
// values, no recursion, so a run costs what its length does.
#include <vector>

#include "norvane/script.hpp"
#include "norvane/str_view.hpp"
#include "script_program.hpp"

namespace norvane {
namespace {

using script::Instr;
using script::Op;
using script::Value;

// The stack of one run: on the native stack when the script needs little.
class Stack {
public:
    explicit Stack(std::size_t size) {
        if (size > kInline) {
            heap_.resize(size);
            base_ = heap_.data();
        }
    }
    Value *base() { return base_; }

private:
    static constexpr std::size_t kInline = 8;
    Value inline_[kInline];
    std::vector<Value> heap_;
    Value *base_ = inline_;
};

Value load(const script::Variable &var) {
    PyObject *v = var.slot->value.ptr();
    if (!v) throw ScriptError("there is no entry \"" + excerpt(var.name) + "\"");
    return script::from_python(v, var.name);
}

void store(const script::Variable &var, const Value &v) {
    // The slot keeps the new value before the old one goes (Slot::assign),
    // so code the release runs sees the entry already written.
    py::Ref obj = script::to_python(v);
    var.slot->assign(obj);
}

Value run_program(const ScriptProgram &p) {
    Stack stack(p.max_stack);
    Value *sp = stack.base();  // the next free place
    const Instr *code = p.code.data();
    const std::size_t n = p.code.size();
    for (std::size_t pc = 0; pc < n; ++pc) {
        const Instr &in = code[pc];
        switch (in.op) {
            case Op::Const: *sp++ = p.consts[in.arg]; break;
            case Op::Load: *sp++ = load(p.vars[in.arg]); break;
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
            case Op::Pop: (--sp)->str.reset(); break;
            case Op::Neg:
            case Op::Not:
            case Op::BitNot: sp[-1] = script::unary(in.op, sp[-1]); break;
            case Op::ToBool: sp[-1] = Value::boolean(script::truth(sp[-1])); break;
            case Op::JumpIfFalse: {
                const bool t = script::truth(sp[-1]);
                (--sp)->str.reset();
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
                    (--sp)->str.reset();
                }
                break;
            }
            default: {
                Value r = script::binary(in.op, sp[-2], sp[-1]);
                (--sp)->str.reset();
                sp[-1] = std::move(r);
                break;
            }
        }
    }
    return std::move(sp[-1]);
}

}  // namespace

Script::Script(std::unique_ptr<ScriptProgram> program) : program_(std::move(program)) {}
Script::~Script() = default;

void Script::run() const { run_program(*program_); }
bool Script::test() const { return script::truth(run_program(*program_)); }
py::Ref Script::value() const { return script::to_python(run_program(*program_)); }
const std::string &Script::source() const { return program_->source; }

}  // namespace norvane
