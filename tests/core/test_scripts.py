"""The scripting language: values, operators, assignments and scopes, and the
errors of scripts that do not parse or fail when run."""
import math

import pytest

from core_support import F, R, S, document, tick_statuses
from norvane.core import BehaviorTreeFactory, TreeCreationError

ENUMS = {"RED": 3, "BLUE": -1}


@pytest.fixture
def factory():
    made = BehaviorTreeFactory()
    for name, value in ENUMS.items():
        made.registerScriptingEnum(name, value)
    return made


def script_tree(factory, code, **entries):
    tree = factory.createTreeFromText(document(f'<Script name="s" code="{code}"/>'))
    for key, value in entries.items():
        tree.SetRootBlackboardData(key, value)
    return tree


def evaluate(factory, expression, **entries):
    """The value of an expression, or the entry r that a script of several
    statements sets."""
    code = expression if ";" in expression else f"r := ({expression})"
    tree = script_tree(factory, code, **entries)
    assert tree.tickOnce() is S
    return tree.GetRootBlackboardData("r")


# expression -> its value, whose type counts as much as the value
VALUES = {
    # precedence and grouping
    "1 + 2 * 3": 7,
    "(1 + 2) * 3": 9,
    "10 - 4 - 3": 3,
    "2 * 3 / 4": 1.5,
    "-2 * 3": -6,
    "- -3": 3,
    "1 + 2 == 3": True,
    "1 < 2 == true": True,
    "1 | 2 == 2": 1,
    "6 & 3 ^ 1": 3,
    "~5": -6,
    "!0 == true": True,
    "true || false && false": True,
    "false ? 1 : true ? 2 : 3": 2,
    "1 > 2 ? 'a' : 'b'": "b",
    "1 + 2 .. 'x'": "3x",
    # numbers
    "0x1F": 31,
    "0XfF": 255,
    "3.5": 3.5,
    "1e-3": 0.001,
    "2E3": 2000.0,
    ".5 + 1.": 1.5,
    "7 / 2": 3.5,
    "8 / 2": 4.0,
    "7 * 2": 14,
    "7 - 2.0": 5.0,
    "true + 1": 2,
    "9007199254740993 / 1": 9007199254740992.0,
    "9223372036854775807": 9223372036854775807,
    "-9223372036854775807 - 1": -9223372036854775808,
    # comparisons, mixed types included
    "1 == 1.0": True,
    "9007199254740993 == 9007199254740992.0": False,
    "9007199254740993 > 9007199254740992.0": True,
    "'10' > 9": True,
    "'10' == 10": True,
    "' 2.5 ' == 2.5": True,
    "'0x10' == 16": True,
    "'abc' == 1": False,
    "'abc' != 1": True,
    "'a' < 'b'": True,
    "'patrol' == 'patrol'": True,
    # truth, as Python takes it
    "5 && 'x'": True,
    "'' || 0": False,
    "!''": True,
    "0.0 ? 'yes' : 'no'": "no",
    # text
    "'patrol'": "patrol",
    "1 .. 2": "12",
    "'x' .. 1.5": "x1.5",
    "2 .. 3.0": "23.0",
    "'v' .. true": "vTrue",
    "1..2": "12",
    # enums
    "RED": 3,
    "RED * 2 + BLUE": 5,
    "RED == 3": True,
    # statements and assignments: the value of the last one
    "a := 1; a += 2; r := a": 3,
    "a := 2; a *= 1.5; r := a": 3.0,
    "a := 7; a /= 2; r := a": 3.5,
    "a := 5; a -= 7; r := a": -2,
    "a := b := 4; r := a + b": 8,
    "a := 'x'; a = 'y'; r := a": "y",
    "r := 'a'; r := r .. 'b'": "ab",
    "r := 1;; r += 1": 2,
    "r := (a := 2) * 3;": 6,
    "r := 1; r = r + 1; r *= r": 4,
}


@pytest.mark.parametrize("expression, expected", VALUES.items(), ids=VALUES.keys())
def test_values(factory, expression, expected):
    value = evaluate(factory, expression)
    assert type(value) is type(expected) and value == expected


def test_entries_are_read_and_written_as_python_values(factory):
    tree = script_tree(factory, "ok := battery > 20 && mode == 'patrol'; level := battery / 4; n := n + 1; f := f * 2",
                       battery=30, mode="patrol", n=1, f=0.25)
    assert tree.tickOnce() is S
    assert tree.GetAllRootBlackboardData() == dict(battery=30, mode="patrol", n=2, f=0.5, ok=True, level=7.5)
    assert [type(tree.GetRootBlackboardData(k)) for k in ("ok", "level", "n", "f")] == [bool, float, int, float]


def test_nan_compares_unequal(factory):
    assert evaluate(factory, "x == x", x=math.nan) is False
    assert evaluate(factory, "x != x", x=math.nan) is True


def test_an_enum_shadows_an_entry_of_its_name(factory):
    assert evaluate(factory, "RED", RED=100) == 3


def test_enums_are_taken_when_the_tree_is_built(factory):
    tree = script_tree(factory, "r := GREEN")
    factory.registerScriptingEnum("GREEN", 2)
    with pytest.raises(RuntimeError, match='no entry "GREEN"'):
        tree.tickOnce()
    assert evaluate(factory, "GREEN") == 2
    factory.registerScriptingEnum("GREEN", 7)
    assert evaluate(factory, "GREEN") == 7


@pytest.mark.parametrize("name, value, error, words", [
    ("1abc", 1, ValueError, "not a name"),
    ("a-b", 1, ValueError, "not a name"),
    ("true", 1, ValueError, "not a name"),
    ("X", "1", TypeError, "must be an int"),
    ("X", True, TypeError, "must be an int"),
    ("X", 2**63, ValueError, "64 bits"),
])
def test_refused_enums(factory, name, value, error, words):
    with pytest.raises(error, match=words):
        factory.registerScriptingEnum(name, value)


def test_root_and_subtree_scopes(factory):
    xml = """<root main_tree_to_execute="Main">
      <BehaviorTree ID="Main"><Sequence>
        <Script code="x := 1; g := 10"/><SubTree ID="Sub" inner="{g}"/>
        <Script code="seen := x"/>
      </Sequence></BehaviorTree>
      <BehaviorTree ID="Sub"><Script code="x := 2; inner += 1; @y := x + @x"/></BehaviorTree>
    </root>"""
    tree = factory.createTreeFromText(xml)
    assert tree.tickOnce() is S
    assert tree.GetAllRootBlackboardData() == dict(x=1, g=11, y=3, seen=1)


def test_autoremapped_subtree_sees_the_parent_entries(factory):
    xml = """<root main_tree_to_execute="Main">
      <BehaviorTree ID="Main"><SubTree ID="Sub" _autoremap="true"/></BehaviorTree>
      <BehaviorTree ID="Sub"><Script code="count += 1"/></BehaviorTree>
    </root>"""
    tree = factory.createTreeFromText(xml)
    tree.SetRootBlackboardData("count", 41)
    assert tree.tickOnce() is S and tree.GetRootBlackboardData("count") == 42


@pytest.mark.parametrize("code, entries, statuses, after", [
    ("battery > 20 && mode == 'patrol'", dict(battery=30, mode="patrol"), [S], {}),
    ("battery > 20 && mode == 'patrol'", dict(battery=30, mode="dock"), [F], {}),
    ("n += 1; n < 3", dict(n=0), [S, S, F], dict(n=3)),
    ("x := 1; 0", {}, [F], dict(x=1)),
])
def test_script_condition(factory, code, entries, statuses, after):
    tree = factory.createTreeFromText(document(f'<ScriptCondition code="{code}"/>'))
    for key, value in entries.items():
        tree.SetRootBlackboardData(key, value)
    assert tick_statuses(tree, len(statuses)) == statuses
    assert tree.GetAllRootBlackboardData() == entries | after


# (tree body, entries, A's statuses, statuses tick by tick, entries after, calls of A)
PRECONDITIONS = {
    "true-ticks-child": ('<Precondition if="go"><A/></Precondition>', dict(go=True), [S], [S], {}, 1),
    "false-fails": ('<Precondition if="go"><A/></Precondition>', dict(go=False), [S], [F], {}, 0),
    "false-else-success": ('<Precondition if="go" else="SUCCESS"><A/></Precondition>', dict(go=0), [F], [S], {}, 0),
    "false-else-running": ('<Precondition if="go" else="RUNNING"><A/></Precondition>', dict(go=0), [S], [R], {}, 0),
    "checked-only-when-child-not-running": (
        '<Precondition if="checks += 1; go"><A/></Precondition>', dict(checks=0, go=True), [R, R, S, R], [R, R, S, R],
        dict(checks=2), 4),
}


@pytest.mark.parametrize("body, entries, a_statuses, statuses, after, calls", PRECONDITIONS.values(),
                         ids=PRECONDITIONS.keys())
def test_precondition(factory, scripted, body, entries, a_statuses, statuses, after, calls):
    a = scripted(A=a_statuses)["A"]
    tree = factory.createTreeFromText(document(body))
    for key, value in entries.items():
        tree.SetRootBlackboardData(key, value)
    assert tick_statuses(tree, len(statuses)) == statuses
    assert tree.GetAllRootBlackboardData() == entries | after
    assert a.calls == calls


def test_an_action_takes_a_script_builtin_name_over(factory, scripted):
    made = scripted(Script=[F])
    tree = factory.createTreeFromText(document('<Script code="not a script ("/>'))
    assert tree.tickOnce() is F and made["Script"].calls == 1


# (tree body, words of the TreeCreationError)
BAD_NODES = {
    "script-without-code": ("<Script/>", ['needs the attribute "code"', "<Script>"]),
    "script-with-child": ('<Script code="1"><AlwaysSuccess/></Script>', ["takes 0 child"]),
    "condition-unknown-attribute": ('<ScriptCondition code="1" if="2"/>', ['unknown attribute "if"']),
    "precondition-without-child": ('<Precondition if="1"/>', ["takes 1 child"]),
    "precondition-without-if": ("<Precondition><AlwaysSuccess/></Precondition>", ['needs the attribute "if"']),
    "precondition-bad-else": ('<Precondition if="1" else="MAYBE"><AlwaysSuccess/></Precondition>', ['"else"', "MAYBE"]),
    "precondition-bad-if": ('<Precondition if="1 +"><AlwaysSuccess/></Precondition>', ['"if"', "does not parse"]),
}


@pytest.mark.parametrize("body, words", BAD_NODES.values(), ids=BAD_NODES.keys())
def test_refused_script_nodes(factory, body, words):
    with pytest.raises(TreeCreationError) as caught:
        factory.createTreeFromText(document(body))
    for word in words:
        assert word in str(caught.value)


LONG = "1+" * 40000 + "1"
DEEP = "(" * 70 + "1" + ")" * 70

# script -> words its TreeCreationError holds: the problem and its place
UNPARSED = {
    "": ["the script is empty"],
    " ; ": ["the script is empty"],
    "1 +": ["expected a value, found the end of the script at column 4"],
    "(1": ['expected ")"', "column 3"],
    "r := 'abc": ["not closed", "column 6", "(\"'abc\")"],
    "1 := 2": ["only an entry's name can be assigned", "column 1"],
    "a + 1 = 2": ["only an entry's name can be assigned"],
    "RED := 1": ['"RED" is an enum', "cannot be assigned"],
    "@BLUE + 1": ['"BLUE" is an enum'],
    "1x": ["malformed number", "column 1"],
    "0x": ["hex number"],
    "1e+": ["exponent"],
    "a $ b": ["unexpected character at column 3", '("$ b")'],
    "é $": ["unexpected character at column 1"],
    "x := 1; é": ["unexpected character at column 9"],
    "99999999999999999999": ["does not fit in 64 bits"],
    "1 2": ['expected ";" or the end of the script, found "2"'],
    "a ? 1": ['expected ":" of "?:"'],
    "@": ['"@" must be followed'],
    "a == = 1": ["expected a value"],
    "1e400": ["out of a float's range"],
    DEEP: ["nests more than 64 levels"],
    "-" * 80 + "1": ["nests more than 64 levels"],
    LONG: ["longer than 65536 bytes"],
}


@pytest.mark.parametrize("code, words", UNPARSED.items(), ids=[c[:20] for c in UNPARSED])
def test_parse_errors(factory, code, words):
    xml = document(f'\n<Sequence>\n  <Script name="s" code="{code}"/></Sequence>')
    with pytest.raises(TreeCreationError) as caught:
        factory.createTreeFromText(xml)
    message = str(caught.value)
    for word in words + ['attribute "code"', "does not parse", "(element <Script>, line 3)"]:
        assert word in message
    assert len(message) < 400


# (script, entries, words of the RuntimeError after the node and the script)
FAILING = {
    "unknown-variable": ("r := x + 1", {}, 'there is no entry "x"'),
    "assign-missing": ("x = 1", {}, 'no entry "x" to assign with "="'),
    "update-missing": ("x += 1", {}, 'no entry "x" to update'),
    "str-minus": ("'a' - 1", {}, "operator - cannot take str and int"),
    "str-plus": ("'a' + 'b'", {}, "operator + cannot take str and str"),
    "float-bitwise": ("1.5 & 1", {}, "operator & cannot take float and int"),
    "negate-str": ("-'a'", {}, "operator - cannot take str"),
    "invert-float": ("~1.5", {}, "operator ~ cannot take float"),
    "order-str-number": ("'abc' < 1", {}, "cannot compare str and int"),
    "int-division-by-zero": ("1 / 0", {}, "division by zero"),
    "float-division-by-zero": ("x / 0.0", dict(x=1.5), "division by zero"),
    "update-division-by-zero": ("x /= 0", dict(x=1), "division by zero"),
    "overflow-add": ("9223372036854775807 + 1", {}, "integer overflow: the result of + does not fit in 64 bits"),
    "overflow-negate": ("-x", dict(x=-2**63), "integer overflow"),
    "overflow-multiply": ("x * x", dict(x=2**32), "integer overflow"),
    "big-entry": ("x + 1", dict(x=2**70), 'entry "x" holds an integer that does not fit in 64 bits'),
    "list-entry": ("x", dict(x=[1]), 'entry "x" holds a list, which a script cannot use'),
    "none-entry": ("x == 1", dict(x=None), "holds a NoneType"),
}


@pytest.mark.parametrize("code, entries, words", FAILING.values(), ids=FAILING.keys())
def test_run_time_errors(factory, code, entries, words):
    tree = script_tree(factory, code, **entries)
    with pytest.raises(RuntimeError) as caught:
        tree.tickOnce()
    prefix = f'Script "s" (line 1): code "{code}": '
    assert str(caught.value).startswith(prefix) and words in str(caught.value)[len(prefix):]
    assert not tree.isRunning()


def test_run_time_error_names_a_long_script_by_excerpt(factory):
    code = "x := 1; " * 20 + "y"
    with pytest.raises(RuntimeError, match=r'^Script "s" \(line 1\): code "x := 1; .*\(161 bytes\)": there is no entry "y"$'):
        script_tree(factory, code).tickOnce()


def test_error_keeps_what_ran_before(factory):
    tree = script_tree(factory, "n := 1; m := 2 / 0")
    with pytest.raises(RuntimeError, match="division by zero"):
        tree.tickOnce()
    assert tree.GetAllRootBlackboardData() == dict(n=1)


@pytest.mark.parametrize("value, chosen", [(3, "A"), ("RED", "A"), (" 3 ", "A"), (-1, "B"), ("BLUE", "B"), (7, "C"),
                                           ("GREEN", "C")])
def test_switch_cases_name_enums(factory, scripted, value, chosen):
    made = scripted(A=[S], B=[S], C=[S])
    tree = factory.createTreeFromText(
        document('<Switch2 variable="{v}" case_1="RED" case_2="BLUE"><A/><B/><C/></Switch2>'))
    tree.SetRootBlackboardData("v", value)
    assert tree.tickOnce() is S
    assert {k for k, s in made.items() if s.calls} == {chosen}


def test_a_script_write_counts_as_an_update(factory):
    tree = factory.createTreeFromText(
        document('<Sequence><Script code="n += 1" _skipIf="quiet"/><WasEntryUpdated entry="n"/></Sequence>'))
    tree.SetRootBlackboardData("n", 0)
    tree.SetRootBlackboardData("quiet", False)
    assert tick_statuses(tree, 2) == [S, S]
    tree.SetRootBlackboardData("quiet", True)
    assert tree.tickOnce() is F and tree.GetRootBlackboardData("n") == 2


def test_a_tree_whose_scripts_compile_past_the_bound_is_refused(factory):
    # Each SubTree copy compiles its script again, in a scope of its own.
    big = "1" + " +1" * 20000  # 40,001 instructions and 20,001 constants
    uses = '<SubTree ID="Big"/>' * 134
    xml = (f'<root main_tree_to_execute="Main"><BehaviorTree ID="Main"><Sequence>{uses}</Sequence></BehaviorTree>'
           f'<BehaviorTree ID="Big"><Script code="{big}"/></BehaviorTree></root>')
    with pytest.raises(TreeCreationError, match="scripts compile to more than 8000000 instructions and constants"):
        factory.createTreeFromText(xml)
    factory.createTreeFromText(xml.replace(uses, '<SubTree ID="Big"/>' * 133))
