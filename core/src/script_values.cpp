// What a script's operators do to its values: Python's arithmetic on 64-bit
// integers and doubles, comparisons that read numeric text as a number, and
// the text forms `..` joins.
#include <cctype>
#include <charconv>
#include <cmath>
#include <compare>
#include <cstring>
#include <optional>
#include <string>

#include "norvane/script.hpp"
#include "norvane/str_view.hpp"
#include "script_program.hpp"

namespace norvane::script {
namespace {

using Kind = Value::Kind;

// The symbol an error message shows for `op`; ops not listed here show as "?".
const char *operator_text(Op op) {
    switch (op) {
        case Op::Neg: return "-";
        case Op::Not: return "!";
        case Op::BitNot: return "~";
        case Op::Or: return "|";
        case Op::Xor: return "^";
        case Op::And: return "&";
        case Op::Eq: return "==";
        case Op::Ne: return "!=";
        case Op::Lt: return "<";
        case Op::Le: return "<=";
        case Op::Gt: return ">";
        case Op::Ge: return ">=";
        case Op::Add: return "+";
        case Op::Sub: return "-";
        case Op::Concat: return "..";
        case Op::Mul: return "*";
        case Op::Div: return "/";
        default: return "?";
    }
}

const char *type_name(const Value &v) {
    switch (v.kind) {
        case Kind::Bool: return "bool";
        case Kind::Int: return "int";
        case Kind::Float: return "float";
        case Kind::Str: return "str";
    }
    return "?";
}

// Always throws, naming the operator and both operand types, e.g. "operator * cannot take str and
// int".
[[noreturn]] void type_error(Op op, const Value &a, const Value &b) {
    throw ScriptError(std::string("operator ") + operator_text(op) + " cannot take " + type_name(a) + " and " +
                      type_name(b));
}

[[noreturn]] void overflow(Op op) {
    throw ScriptError(std::string("integer overflow: the result of ") + operator_text(op) +
                      " does not fit in 64 bits");
}

// An integral value is widened from `i`; magnitudes above 2^53 may round to the nearest double.
double as_double(const Value &v) { return v.is_integral() ? static_cast<double>(v.i) : v.f; }

// int64 against double, exactly, as Python compares an int with a float.
std::partial_ordering compare_int_float(long long i, double f) {
    // NaN orders with nothing, so every comparison with it but != comes out false in compare().
    if (std::isnan(f)) return std::partial_ordering::unordered;
    // 9223372036854775808.0 is 2^63, above every long long, so any `i` is less.
    if (f >= 9223372036854775808.0) return std::partial_ordering::less;
    // -2^63 itself passes on, since it converts exactly; only values below it make every `i`
    // greater.
    if (f < -9223372036854775808.0) return std::partial_ordering::greater;
    const double whole = std::trunc(f);
    // `whole` now lies in [-2^63, 2^63), so this conversion is defined.
    const long long w = static_cast<long long>(whole);
    if (i != w) return i <=> w;
    // Same integer part, so the fraction decides: i=3, f=3.5 gives 0.0 <=> 0.5, less; i=-3, f=-3.5
    // gives 0.0 <=> -0.5, greater.
    return 0.0 <=> (f - whole);
}

std::partial_ordering compare_numbers(const Value &a, const Value &b) {
    if (a.is_integral() && b.is_integral()) return a.i <=> b.i;
    if (a.is_integral()) return compare_int_float(a.i, b.f);
    // The int is on the right here, so the int-first result is reversed by comparing 0 against it:
    // 2.5 vs 2 gives 2 <=> 2.5, less, reversed to greater.
    if (b.is_integral()) return 0 <=> compare_int_float(b.i, a.f);
    return a.f <=> b.f;
}

// The number a str holds, written as a script writes one (an optional sign,
// white space around), or nullopt.
std::optional<Value> number_in(const Value &s) {
    std::optional<std::string_view> view = str_view(s.s);
    if (!view) return std::nullopt;
    std::string_view t = *view;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
    bool negative = false;
    if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    // Only a digit or '.' may start the number, so "inf", "nan", "e5" and a second sign such as
    // "--1" hold no number, though from_chars would read some of them.
    if (t.empty() || !(std::isdigit(static_cast<unsigned char>(t.front())) || t.front() == '.')) return std::nullopt;
    const char *end = t.data() + t.size();
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        unsigned long long u = 0;
        auto r = std::from_chars(t.data() + 2, end, u, 16);
        // The magnitude must fit a positive long long, so "-0x8000000000000000" holds no number;
        // trailing text such as "0x1g" fails on `r.ptr`.
        if (r.ec != std::errc() || r.ptr != end || u > 9223372036854775807ULL) return std::nullopt;
        return Value::integer(negative ? -static_cast<long long>(u) : static_cast<long long>(u));
    }
    long long i = 0;
    // Integer text is tried first, so "12" reads as int 12 and "12.0" falls through to a float;
    // "99999999999999999999" overflows here and reads below as the float 1e20.
    if (auto r = std::from_chars(t.data(), end, i); r.ec == std::errc() && r.ptr == end)
        return Value::integer(negative ? -i : i);  // -i: i >= 0, and so fits
    double f = 0;
    // The general format takes ".5", "5." and "1e3".
    if (auto r = std::from_chars(t.data(), end, f, std::chars_format::general); r.ec == std::errc() && r.ptr == end)
        return Value::real(negative ? -f : f);
    return std::nullopt;
}

// Orders `a` and `b`, or nullopt when they do not compare (a number and a
// str that holds none, or another pair of types that never do).
std::optional<std::partial_ordering> order(const Value &a, const Value &b) {
    const bool a_str = a.kind == Kind::Str, b_str = b.kind == Kind::Str;
    // Two non-str values compare as numbers.
    if (!a_str && !b_str) return compare_numbers(a, b);
    if (a_str && b_str) {
        // The same object needs no character walk.
        if (a.s == b.s) return std::partial_ordering::equivalent;
        int c = PyUnicode_Compare(a.s, b.s);
        // -1 is also a legitimate "less" result, so only a set Python error marks failure.
        if (c == -1 && PyErr_Occurred()) throw nb::python_error();
        return c <=> 0;
    }
    // One side is a str: it compares by the number it holds, so "10" > 9 is true and " 3 " == 3.0
    // is true.
    std::optional<Value> number = number_in(a_str ? a : b);
    if (!number) return std::nullopt;
    return a_str ? compare_numbers(*number, b) : compare_numbers(a, *number);
}

// Whether two str are equal, without ordering them.
bool same_text(PyObject *a, PyObject *b) {
    if (a == b) return true;
    // A str is stored with the narrowest code-unit width its characters need, so equal texts share
    // length and kind and compare byte for byte over n * kind bytes.
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<std::size_t>(n) * PyUnicode_KIND(a)) == 0;
}

Value compare(Op op, const Value &a, const Value &b) {
    // Two strs are tested for equality as text only, never as numbers: "1" == "1.0" is false,
    // though each equals the number 1.
    if ((op == Op::Eq || op == Op::Ne) && a.kind == Kind::Str && b.kind == Kind::Str)
        return Value::boolean(same_text(a.s, b.s) == (op == Op::Eq));
    std::optional<std::partial_ordering> o = order(a, b);
    // Pairs that do not order are simply unequal ("abc" == 1 is false), but ordering them is an
    // error.
    if (!o) {
        if (op == Op::Eq) return Value::boolean(false);
        if (op == Op::Ne) return Value::boolean(true);
        throw ScriptError(std::string("operator ") + operator_text(op) + " cannot compare " + type_name(a) + " and " +
                          type_name(b) + " (a str compares with a number only when it holds one)");
    }
    switch (op) {
        case Op::Eq: return Value::boolean(*o == 0);
        case Op::Ne: return Value::boolean(*o != 0);
        case Op::Lt: return Value::boolean(*o < 0);
        case Op::Le: return Value::boolean(*o <= 0);
        case Op::Gt: return Value::boolean(*o > 0);
        // Only Ge reaches here, since binary() routes just the six comparisons to compare().
        default: return Value::boolean(*o >= 0);
    }
}

// str() of the value, as Python writes it.
py::Ref text_of(const Value &v) {
    switch (v.kind) {
        case Kind::Str: return py::Ref::borrow(v.s);
        // Python's spelling of a bool, so true .. "" gives "True".
        case Kind::Bool: return py::text(v.i ? "True" : "False");
        case Kind::Int: return py::text(std::to_string(v.i));
        case Kind::Float: {
            // 'r' is the shortest text that reads back as the same double, with ".0" added when it
            // would look like an integer: 2.0 gives "2.0", 1e16 gives "1e+16"; the buffer is
            // Python's and freed below.
            char *s = PyOS_double_to_string(v.f, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
            if (!s) throw nb::python_error();
            py::Ref text = py::Ref::steal(PyUnicode_FromString(s));
            PyMem_Free(s);
            if (!text.is_valid()) throw nb::python_error();
            return text;
        }
    }
    // Reached only for a kind outside the four, giving an empty Ref.
    return {};
}

// a / b for integers, as Python's true division: correctly rounded, which a
// double division is only while both fit in a double's 53 bits.
Value divide_integers(long long a, long long b) {
    constexpr long long exact = 1LL << 53;
    // Every integer within ±2^53 converts to a double exactly, so one division rounds once; beyond
    // that, e.g. (2^53+1)/1 would already round before dividing, so Python's int division is used.
    if (a >= -exact && a <= exact && b >= -exact && b <= exact)
        return Value::real(static_cast<double>(a) / static_cast<double>(b));
    py::Ref x = py::checked(PyLong_FromLongLong(a));
    py::Ref y = py::checked(PyLong_FromLongLong(b));
    py::Ref q = py::checked(py::guarded([&] { return PyNumber_TrueDivide(x.ptr(), y.ptr()); }));
    return Value::real(PyFloat_AsDouble(q.ptr()));
}

Value arithmetic(Op op, const Value &a, const Value &b) {
    // No arithmetic operator takes a str; joining text goes through Concat instead.
    if (a.kind == Kind::Str || b.kind == Kind::Str) type_error(op, a, b);
    if (op == Op::Div) {
        // Checked before dividing, and -0.0 == 0.0, so both zeros are refused for int and float
        // alike.
        if (b.is_integral() ? b.i == 0 : b.f == 0.0) throw ScriptError("division by zero");
        if (a.is_integral() && b.is_integral()) return divide_integers(a.i, b.i);
        return Value::real(as_double(a) / as_double(b));
    }
    if (a.is_integral() && b.is_integral()) {
        long long r = 0;
        // Add and Sub are picked out; any other op reaching here is multiplied. The builtins
        // report wrap-around, so INT64_MAX + 1 raises rather than wrapping.
        bool over = op == Op::Add ? __builtin_add_overflow(a.i, b.i, &r)
                    : op == Op::Sub ? __builtin_sub_overflow(a.i, b.i, &r)
                                    : __builtin_mul_overflow(a.i, b.i, &r);
        if (over) overflow(op);
        return Value::integer(r);
    }
    // A float on either side makes the whole operation a double one.
    const double x = as_double(a), y = as_double(b);
    return Value::real(op == Op::Add ? x + y : op == Op::Sub ? x - y : x * y);
}

}  // namespace

bool truth(const Value &v) {
    switch (v.kind) {
        case Kind::Bool:
        case Kind::Int: return v.i != 0;
        // -0.0 is false; NaN is true, since NaN != 0.0.
        case Kind::Float: return v.f != 0.0;
        // Only the empty str is false; "0" and "False" are true.
        case Kind::Str: return PyUnicode_GET_LENGTH(v.s) != 0;
    }
    return false;
}

Value unary(Op op, const Value &a) {
    // Not takes every kind, through truth().
    if (op == Op::Not) return Value::boolean(!truth(a));
    if (op == Op::Neg) {
        if (a.kind == Kind::Float) return Value::real(-a.f);
        if (a.is_integral()) {
            long long r = 0;
            // 0 - (-2^63) does not fit, so negating INT64_MIN raises.
            if (__builtin_sub_overflow(0LL, a.i, &r)) overflow(op);
            return Value::integer(r);
        }
    } else if (a.is_integral()) {
        // Only an integral value takes ~: ~5 is -6.
        return Value::integer(~a.i);
    }
    throw ScriptError(std::string("operator ") + operator_text(op) + " cannot take " + type_name(a));
}

Value binary(Op op, const Value &a, const Value &b) {
    switch (op) {
        case Op::Or:
        case Op::Xor:
        case Op::And:
            if (!a.is_integral() || !b.is_integral()) type_error(op, a, b);
            // Always gives an int, once both sides passed the integral check above.
            return Value::integer(op == Op::Or ? a.i | b.i : op == Op::Xor ? a.i ^ b.i : a.i & b.i);
        case Op::Eq:
        case Op::Ne:
        case Op::Lt:
        case Op::Le:
        case Op::Gt:
        case Op::Ge: return compare(op, a, b);
        case Op::Concat: {
            // Any two kinds join through their Python text: 1 .. 2.0 gives "12.0".
            py::Ref x = text_of(a), y = text_of(b);
            return Value::text(py::checked(PyUnicode_Concat(x.ptr(), y.ptr())));
        }
        default: return arithmetic(op, a, b);
    }
}

Value from_python(PyObject *obj, std::string_view name) {
    // bool is a subclass of int in Python, so it is tested first, else True would become the
    // integer 1.
    if (PyBool_Check(obj)) return Value::boolean(obj == Py_True);
    if (PyLong_Check(obj)) {
        int over = 0;
        long long i = PyLong_AsLongLongAndOverflow(obj, &over);
        // -1 is also a valid value, so only a set error means failure.
        if (i == -1 && PyErr_Occurred()) throw nb::python_error();
        // `over` is nonzero when the int lies outside the long long range.
        if (over != 0) throw ScriptError("entry \"" + excerpt(name) + "\" holds an integer that does not fit in 64 bits");
        return Value::integer(i);
    }
    // By the type's flags first: PyFloat_Check of anything else walks its
    // type's bases.
    if (PyUnicode_Check(obj)) return Value::text(obj);
    if (PyFloat_Check(obj)) return Value::real(PyFloat_AS_DOUBLE(obj));
    throw ScriptError("entry \"" + excerpt(name) + "\" holds a " + excerpt(Py_TYPE(obj)->tp_name) +
                      ", which a script cannot use (it takes int, float, str and bool)");
}

py::Ref to_python(const Value &v) {
    switch (v.kind) {
        // The bool singletons and the held str object itself are handed back, not new objects.
        case Kind::Bool: return py::Ref::borrow(v.i ? Py_True : Py_False);
        case Kind::Int: return py::checked(PyLong_FromLongLong(v.i));
        case Kind::Float: return py::checked(PyFloat_FromDouble(v.f));
        case Kind::Str: return py::Ref::borrow(v.s);
    }
    return {};
}

}  // namespace norvane::script
