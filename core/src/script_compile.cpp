// Compiles a script: a lexer and a recursive-descent parser that emits the
// stack machine's instructions as it reads, with the operators' precedence
// from low to high: assignment, `?:`, `||`, `&&`, `| ^ &`, `== !=`,
// `< <= > >=`, `+ - ..`, `* /`, unary `- ! ~`.
#include <cctype>
#include <charconv>
#include <string>
#include <unordered_map>

#include "norvane/script.hpp"
#include "norvane/str_view.hpp"
#include "script_program.hpp"

namespace norvane {
namespace {

using script::Instr;
using script::Op;
using script::Value;

// Token kinds; Define is ":=", PlusEq to SlashEq are the compound assignments, and RootName is a
// name written after '@', whose text keeps the '@'.
enum class Tok {
    End, Int, Real, Str, Name, RootName, True, False,
    LParen, RParen, Semi, Question, Colon,
    OrOr, AndAnd, Pipe, Caret, Amp,
    EqEq, NotEq, Lt, Le, Gt, Ge,
    Plus, Minus, DotDot, Star, Slash, Bang, Tilde,
    Define, Assign, PlusEq, MinusEq, StarEq, SlashEq,
};

struct Token {
    Tok kind = Tok::End;
    std::size_t at = 0;        // byte offset in the source
    std::string_view text;     // as written; a string's without its quotes
};

// Only ASCII letters and '_' start a name, so any byte of 0x80 or above falls through advance() to
// "unexpected character".
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads one token ahead in tok_, with pos_ just past it, and emits into out_ as each construct
// completes; depth_ simulates the run-time stack height so out_.max_stack is known before the
// script runs.
class Compiler {
public:
    Compiler(std::string_view source, const ScriptEnums &enums, const Script::Resolve &resolve, script::Parts &out)
        : src_(source), enums_(enums), resolve_(resolve), out_(out) {}

    // Each statement leaves one value, and the Pop before every statement after the first drops
    // the one before it, so only the last statement's value remains as the result. Example: "a :=
    // 1; b" emits Const, Define, Pop, Load. Stray ';' are skipped.
    void compile() {
        if (src_.size() > kMaxScriptBytes)
            fail(0, "the script is longer than " + std::to_string(kMaxScriptBytes) + " bytes, the most a script may be");
        advance();
        std::size_t statements = 0;
        while (tok_.kind != Tok::End) {
            if (tok_.kind == Tok::Semi) {
                advance();
                continue;
            }
            if (statements++ > 0) emit(Op::Pop, 0, -1);
            expression();
            // A statement must end at ';' or at the end of the script, so "1 2" fails at the "2".
            if (tok_.kind != Tok::Semi && tok_.kind != Tok::End) unexpected("\";\" or the end of the script");
        }
        if (statements == 0) fail(0, "the script is empty");
    }

private:
    // ---- lexing
    void advance() {
        // The token's offset is taken after the whitespace, so errors point at the token itself;
        // at the end of the source it equals the source's size.
        std::size_t p = pos_;
        while (p < src_.size() && (src_[p] == ' ' || src_[p] == '\t' || src_[p] == '\n' || src_[p] == '\r')) ++p;
        tok_ = Token{Tok::End, p, {}};
        if (p == src_.size()) {
            pos_ = p;
            return;
        }
        const char c = src_[p];
        auto two = [&](char next) { return p + 1 < src_.size() && src_[p + 1] == next; };
        auto take = [&](Tok kind, std::size_t n) {
            tok_.kind = kind;
            tok_.text = src_.substr(p, n);
            pos_ = p + n;
        };
        // A '.' starts a number only before a digit (".5"); before another '.' it is the "..", the
        // concatenation operator.
        if (is_digit(c) || (c == '.' && p + 1 < src_.size() && is_digit(src_[p + 1]))) return number(p);
        if (is_name_start(c)) {
            std::size_t e = p;
            while (e < src_.size() && is_name_char(src_[e])) ++e;
            std::string_view word = src_.substr(p, e - p);
            // "true" and "false" are keywords and never names, which is_script_identifier also
            // reflects.
            return take(word == "true" ? Tok::True : word == "false" ? Tok::False : Tok::Name, e - p);
        }
        switch (c) {
            case '@': {
                std::size_t e = p + 1;
                if (e == src_.size() || !is_name_start(src_[e])) fail(p, "\"@\" must be followed by an entry's name");
                while (e < src_.size() && is_name_char(src_[e])) ++e;
                return take(Tok::RootName, e - p);
            }
            case '\'': {
                // A string has no escapes and runs to the next single quote, so it cannot contain
                // one.
                std::size_t e = src_.find('\'', p + 1);
                if (e == std::string_view::npos) fail(p, "the string is not closed with \"'\"");
                take(Tok::Str, e + 1 - p);
                // take() already moved pos_ past the closing quote; only the text is narrowed to
                // leave the quotes out, while the token's offset stays at the opening quote.
                tok_.text = src_.substr(p + 1, e - p - 1);
                return;
            }
            case '(': return take(Tok::LParen, 1);
            case ')': return take(Tok::RParen, 1);
            case ';': return take(Tok::Semi, 1);
            case '?': return take(Tok::Question, 1);
            case '~': return take(Tok::Tilde, 1);
            case '^': return take(Tok::Caret, 1);
            case ':': return two('=') ? take(Tok::Define, 2) : take(Tok::Colon, 1);
            case '|': return two('|') ? take(Tok::OrOr, 2) : take(Tok::Pipe, 1);
            case '&': return two('&') ? take(Tok::AndAnd, 2) : take(Tok::Amp, 1);
            case '=': return two('=') ? take(Tok::EqEq, 2) : take(Tok::Assign, 1);
            case '!': return two('=') ? take(Tok::NotEq, 2) : take(Tok::Bang, 1);
            case '<': return two('=') ? take(Tok::Le, 2) : take(Tok::Lt, 1);
            case '>': return two('=') ? take(Tok::Ge, 2) : take(Tok::Gt, 1);
            case '+': return two('=') ? take(Tok::PlusEq, 2) : take(Tok::Plus, 1);
            case '-': return two('=') ? take(Tok::MinusEq, 2) : take(Tok::Minus, 1);
            case '*': return two('=') ? take(Tok::StarEq, 2) : take(Tok::Star, 1);
            case '/': return two('=') ? take(Tok::SlashEq, 2) : take(Tok::Slash, 1);
            // A lone '.' that starts neither ".." nor a number reaches the "unexpected character"
            // error.
            case '.':
                if (two('.')) return take(Tok::DotDot, 2);
                break;
            default: break;
        }
        fail(p, "unexpected character");
    }

    // Decimal or hex integers, and reals (3.5, .5, 1e-3). A '.' right after
    // the digits is a decimal point unless it begins `..`.
    void number(std::size_t p) {
        std::size_t e = p;
        bool real = false;
        // A hex number takes neither fraction nor exponent; because 'e' is a hex digit, "0x1e" is
        // one integer.
        if (src_[p] == '0' && p + 1 < src_.size() && (src_[p + 1] == 'x' || src_[p + 1] == 'X')) {
            e = p + 2;
            while (e < src_.size() && std::isxdigit(static_cast<unsigned char>(src_[e]))) ++e;
            if (e == p + 2) fail(p, "a hex number needs digits after \"0x\"");
        } else {
            while (e < src_.size() && is_digit(src_[e])) ++e;
            // A '.' followed by another '.' is left for "..", so "1..3" lexes as Int, DotDot, Int.
            if (e < src_.size() && src_[e] == '.' && !(e + 1 < src_.size() && src_[e + 1] == '.')) {
                real = true;
                ++e;
                while (e < src_.size() && is_digit(src_[e])) ++e;
            }
            if (e < src_.size() && (src_[e] == 'e' || src_[e] == 'E')) {
                real = true;
                std::size_t d = e + 1;
                if (d < src_.size() && (src_[d] == '+' || src_[d] == '-')) ++d;
                // "1e" and "1e+" fail here, before any digit is required by from_chars.
                if (d == src_.size() || !is_digit(src_[d])) fail(p, "the number's exponent has no digits");
                e = d;
                while (e < src_.size() && is_digit(src_[e])) ++e;
            }
        }
        // A number must not run straight into a name character or a single '.': "12ab", "1.2.3"
        // and "0x1g" fail, while "1..x" passes.
        if (e < src_.size() && (is_name_char(src_[e]) || src_[e] == '.') && !(src_[e] == '.' && e + 1 < src_.size() && src_[e + 1] == '.'))
            fail(p, "malformed number");
        // The text keeps any "0x", which integer() skips.
        tok_ = Token{real ? Tok::Real : Tok::Int, p, src_.substr(p, e - p)};
        pos_ = e;
    }

    // ---- parsing and emitting
    struct Nest {
        // Counts recursion through expression, each "?:" and each prefix operator, so a deeply
        // nested script fails with a syntax error once nesting_ passes kMaxScriptNesting.
        Compiler &c;
        explicit Nest(Compiler &compiler, std::size_t at) : c(compiler) {
            if (++c.nesting_ > kMaxScriptNesting) c.too_deep(at);
        }
        ~Nest() { --c.nesting_; }
    };

    // A name could be an assignment's target or just a value, so one extra token is read and, when
    // it is not an assignment operator, pos_ and tok_ are put back so lexing resumes right after
    // the name.
    void expression() {
        Nest nest(*this, tok_.at);
        const Token target = tok_;
        if (target.kind != Tok::Name && target.kind != Tok::RootName) return value_only();
        // A name followed by an assignment operator is its target.
        const std::size_t save = pos_;
        advance();
        Op update{};
        Op kind;
        switch (tok_.kind) {
            case Tok::Define: kind = Op::Define; break;
            case Tok::Assign: kind = Op::Assign; break;
            case Tok::PlusEq: kind = Op::Update, update = Op::Add; break;
            case Tok::MinusEq: kind = Op::Update, update = Op::Sub; break;
            case Tok::StarEq: kind = Op::Update, update = Op::Mul; break;
            case Tok::SlashEq: kind = Op::Update, update = Op::Div; break;
            default:
                pos_ = save;
                tok_ = target;
                return value_only();
        }
        advance();
        // The target is resolved before the right side, and the right side is a full expression,
        // so "a := b := 1" assigns b first and then a.
        const std::uint32_t var = variable(target, true);
        expression();
        // Pushed without emit(): Define, Assign and Update leave the assigned value on the stack,
        // so the height is unchanged; op2 matters only to Update.
        out_.code.push_back(Instr{kind, update, var});
    }

    // An expression that assigns nothing: what stands left of an assignment
    // operator after it can only be misplaced.
    void value_only() {
        const std::size_t start = tok_.at;
        ternary();
        switch (tok_.kind) {
            case Tok::Define:
            case Tok::Assign:
            case Tok::PlusEq:
            case Tok::MinusEq:
            case Tok::StarEq:
            case Tok::SlashEq: not_assignable(start);
            default: break;
        }
    }

    // Code: condition, JumpIfFalse to the else branch, then branch, Jump to the end, else branch.
    // Both branches parse as ternary, so "a ? b : c ? d : e" groups to the right.
    void ternary() {
        logic_or();
        if (tok_.kind != Tok::Question) return;
        Nest nest(*this, tok_.at);
        advance();
        const std::size_t to_else = emit(Op::JumpIfFalse, 0, -1);
        ternary();
        // Only one branch runs, so the Jump counts -1 to cancel the then-branch's value in depth_,
        // and the else branch's push leaves the net height at +1.
        const std::size_t to_end = emit(Op::Jump, 0, -1);
        expect(Tok::Colon, "\":\" of \"?:\"");
        patch(to_else);
        ternary();
        patch(to_end);
    }

    // OrJump counts -1 for the path that pops the left value and runs the right one; ToBool makes
    // the result always a bool: "0 || 5" gives true, not 5.
    void logic_or() {
        logic_and();
        while (tok_.kind == Tok::OrOr) {
            advance();
            const std::size_t jump = emit(Op::OrJump, 0, -1);
            logic_and();
            emit(Op::ToBool, 0, 0);
            patch(jump);
        }
    }

    // Mirrors logic_or: a falsy left side becomes false and jumps past; otherwise it is popped and
    // the right side, made a bool, is the result.
    void logic_and() {
        operators();
        while (tok_.kind == Tok::AndAnd) {
            advance();
            const std::size_t jump = emit(Op::AndJump, 0, -1);
            operators();
            emit(Op::ToBool, 0, 0);
            patch(jump);
        }
    }

    // The binary operators above `&&`, by precedence climbing: each level
    // recurses only into a higher one, so an operand costs one call per
    // operator it meets rather than one per level of the grammar.
    static int precedence(Tok t, Op &op) {
        // "|", "^" and "&" share one level, so they group left to right among themselves; 0 marks
        // a token that is no binary operator and stops the climb.
        switch (t) {
            case Tok::Pipe: op = Op::Or; return 1;
            case Tok::Caret: op = Op::Xor; return 1;
            case Tok::Amp: op = Op::And; return 1;
            case Tok::EqEq: op = Op::Eq; return 2;
            case Tok::NotEq: op = Op::Ne; return 2;
            case Tok::Lt: op = Op::Lt; return 3;
            case Tok::Le: op = Op::Le; return 3;
            case Tok::Gt: op = Op::Gt; return 3;
            case Tok::Ge: op = Op::Ge; return 3;
            case Tok::Plus: op = Op::Add; return 4;
            case Tok::Minus: op = Op::Sub; return 4;
            case Tok::DotDot: op = Op::Concat; return 4;
            case Tok::Star: op = Op::Mul; return 5;
            case Tok::Slash: op = Op::Div; return 5;
            default: return 0;
        }
    }

    // The right operand is parsed at level + 1, so only tighter operators bind into it, making
    // equal levels left-associative. "1 - 2 * 3 - 4": Mul is emitted inside the first Sub's
    // operand, then the loop emits the second Sub, giving ((1 - (2 * 3)) - 4).
    void operators(int lowest = 1) {
        unary();
        for (;;) {
            Op op{};
            const int level = precedence(tok_.kind, op);
            if (level == 0 || level < lowest) return;
            advance();
            operators(level + 1);
            // Two operands become one value, hence -1.
            emit(op, 0, -1);
        }
    }

    // Prefix operators nest through recursion, so "- -x" emits Load, Neg, Neg, and a long run of
    // them meets the nesting limit.
    void unary() {
        Op op;
        switch (tok_.kind) {
            case Tok::Minus: op = Op::Neg; break;
            case Tok::Bang: op = Op::Not; break;
            case Tok::Tilde: op = Op::BitNot; break;
            default: return primary();
        }
        Nest nest(*this, tok_.at);
        advance();
        unary();
        emit(op, 0, 0);
    }

    void primary() {
        const Token t = tok_;
        switch (t.kind) {
            case Tok::Int: constant(integer(t)); break;
            case Tok::Real: constant(real(t)); break;
            case Tok::Str: text_constant(t.text); break;
            case Tok::True: constant(Value::boolean(true)); break;
            case Tok::False: constant(Value::boolean(false)); break;
            case Tok::Name:
                // A bare enum name becomes its integer constant; with '@' it reaches variable(),
                // which refuses it.
                if (auto e = find_enum(enums_, t.text)) {
                    constant(Value::integer(*e));
                    break;
                }
                [[fallthrough]];
            case Tok::RootName: emit(Op::Load, variable(t, false), 1); break;
            case Tok::LParen: {
                advance();
                expression();
                // Parentheses hold a full expression, so "(a := 1) + 2" is allowed.
                if (tok_.kind != Tok::RParen) unexpected("\")\"");
                break;
            }
            default: unexpected("a value");
        }
        // Every case leaves tok_ on the construct's last token, for parentheses the ")", so one
        // advance passes it.
        advance();
    }

    // A minus sign is a separate operator, so the literal is unsigned here and must be at most
    // 2^63 - 1; "-9223372036854775808" fails.
    [[gnu::noinline]] Value integer(const Token &t) {
        const bool hex = t.text.size() > 1 && (t.text[1] == 'x' || t.text[1] == 'X');
        unsigned long long u = 0;
        const char *begin = t.text.data() + (hex ? 2 : 0), *end = t.text.data() + t.text.size();
        auto r = std::from_chars(begin, end, u, hex ? 16 : 10);
        if (r.ec != std::errc() || u > 9223372036854775807ULL) fail(t.at, "the integer does not fit in 64 bits");
        return Value::integer(static_cast<long long>(u));
    }

    [[gnu::noinline]] Value real(const Token &t) {
        double f = 0;
        // The general format takes both "3.5" and "1e-3"; a value too large for a double, such as
        // "1e999", gets the range error.
        auto r = std::from_chars(t.text.data(), t.text.data() + t.text.size(), f, std::chars_format::general);
        if (r.ec == std::errc::result_out_of_range) fail(t.at, "the number is out of a float's range");
        if (r.ec != std::errc()) fail(t.at, "malformed number");
        return Value::real(f);
    }

    [[gnu::noinline]] void text_constant(std::string_view text) { constant(Value::text(py::text(text))); }

    // Literals are not shared: "1 + 1" adds two entries to consts, each loaded by its index.
    [[gnu::noinline]] void constant(Value v) {
        out_.consts.push_back(std::move(v));
        emit(Op::Const, static_cast<std::uint32_t>(out_.consts.size() - 1), 1);
    }

    // The index of the variable `t` names, each resolved once.
    [[gnu::noinline]] std::uint32_t variable(const Token &t, bool written) {
        std::string_view key = t.text;
        std::string_view bare = t.kind == Tok::RootName ? key.substr(1) : key;
        if (find_enum(enums_, bare))
            fail(t.at, "\"" + std::string(bare) + "\" is an enum, not an entry" +
                           (written ? ": it cannot be assigned" : ""));
        // A few variables are searched in place; past those, by an index.
        if (out_.vars.size() <= kFewVariables) {
            for (std::size_t v = 0; v < out_.vars.size(); ++v)
                if (out_.vars[v].name == key) return static_cast<std::uint32_t>(v);
        } else {
            if (var_index_.empty())
                for (std::size_t v = 0; v < out_.vars.size(); ++v) var_index_.emplace(std::string(out_.vars[v].name), v);
            if (auto it = var_index_.find(std::string(key)); it != var_index_.end()) return it->second;
        }
        std::shared_ptr<Slot> slot = resolve_(key);
        // The name is a view into src_, the program's own source, so it lives as long as the
        // program.
        out_.vars.push_back({key, std::move(slot)});
        const auto index = static_cast<std::uint32_t>(out_.vars.size() - 1);
        if (!var_index_.empty()) var_index_.emplace(std::string(key), index);
        return index;
    }

    // Emits an instruction that changes the stack's height by `effect`.
    std::size_t emit(Op op, std::uint32_t arg, int effect) {
        // op2 is unused except by Update, which is pushed directly.
        out_.code.push_back(Instr{op, Op::Const, arg});
        // effect is +1 for a push, -1 for a pop or a binary operator, 0 for an in-place change.
        depth_ += effect;
        if (depth_ > out_.max_stack) out_.max_stack = depth_;
        return out_.code.size() - 1;
    }

    // Points the jump at `from` to the next instruction.
    void patch(std::size_t from) { out_.code[from].arg = static_cast<std::uint32_t>(out_.code.size()); }

    void expect(Tok kind, const char *what) {
        if (tok_.kind != kind) unexpected(what);
        advance();
    }

    // The error paths are out of line, so that the frames of the recursive
    // descent, one set per level of nesting, hold none of their strings.
    [[noreturn, gnu::noinline, gnu::cold]] void too_deep(std::size_t at) const {
        fail(at, "the script nests more than " + std::to_string(kMaxScriptNesting) + " levels deep");
    }

    [[noreturn, gnu::noinline, gnu::cold]] void not_assignable(std::size_t at) const {
        // tok_ is the assignment operator that followed, quoted in the message.
        fail(at, "only an entry's name can be assigned (with \"" + std::string(tok_.text) + "\")");
    }

    [[noreturn, gnu::noinline, gnu::cold]] void unexpected(const char *wanted) {
        fail(tok_.at, "expected " + std::string(wanted) + ", found " +
                          (tok_.kind == Tok::End ? std::string("the end of the script") : "\"" + excerpt(token_text()) + "\""));
    }

    std::string_view token_text() const {
        // A string token's text lacks its quotes, so the quoted form is rebuilt from its offset,
        // two bytes longer.
        if (tok_.kind == Tok::Str) return src_.substr(tok_.at, tok_.text.size() + 2);
        return tok_.text;
    }

    [[noreturn, gnu::noinline, gnu::cold]] void fail(std::size_t at, const char *problem) const {
        fail(at, std::string(problem));
    }

    [[noreturn, gnu::noinline, gnu::cold]] void fail(std::size_t at, std::string problem) const {
        // The 1-based column counts characters, not bytes: UTF-8 continuation bytes (10xxxxxx) are
        // skipped. In "é+x" the 'x' at byte 3 is column 3. Line breaks are counted like any other
        // character.
        std::size_t column = 1;
        for (std::size_t i = 0; i < at && i < src_.size(); ++i)
            if ((static_cast<unsigned char>(src_[i]) & 0xC0) != 0x80) ++column;
        throw ScriptSyntaxError{column, std::move(problem)};
    }

    // The view is into the program's source string, which also backs Variable::name.
    std::string_view src_;
    const ScriptEnums &enums_;
    const Script::Resolve &resolve_;
    script::Parts &out_;
    Token tok_;
    std::size_t pos_ = 0;
    std::size_t nesting_ = 0;
    // Height of the value stack at the point now being emitted; its peak goes to out_.max_stack.
    std::size_t depth_ = 0;
    static constexpr std::size_t kFewVariables = 8;
    // The index of out_.vars by name, made once there are more than a few.
    std::unordered_map<std::string, std::uint32_t> var_index_;
};

}  // namespace

// True exactly for what the lexer reads as a Name token: an ASCII letter or '_' first, then
// letters, digits or '_', and neither keyword.
bool is_script_identifier(std::string_view name) {
    if (name.empty() || !is_name_start(name.front())) return false;
    for (char c : name)
        if (!is_name_char(c)) return false;
    return name != "true" && name != "false";
}

std::shared_ptr<const Script> Script::compile(std::string_view source, const ScriptEnums &enums, const Resolve &resolve) {
    auto program = std::make_shared<ScriptProgram>();
    // The source is copied in before compiling so that the variable names viewed into it stay
    // valid with the program.
    program->source = source;
    // Compiled into parts kept from one script to the next, then copied
    // out at their size: a document may hold a script on every node.
    static thread_local script::Parts parts;
    struct Cleared {
        // Runs on every exit, a thrown syntax error included, so the next compile on this thread
        // starts from empty parts.
        ~Cleared() { parts.clear(); }
    } cleared;
    Compiler(program->source, enums, resolve, parts).compile();
    program->take(parts);
    // A script of one Load reads a single variable, which must be vars[0]; the borrowed slot lets
    // a test skip the stack machine.
    if (program->code.size() == 1 && program->code[0].op == script::Op::Load) {
        program->shape = ScriptProgram::Shape::OneLoad;
        program->one_slot = program->vars[0].slot.get();
    }
    // One literal or enum name; a negative literal takes two instructions and stays General.
    if (program->code.size() == 1 && program->code[0].op == script::Op::Const) program->shape = ScriptProgram::Shape::OneConst;
    return program;
}

}  // namespace norvane
