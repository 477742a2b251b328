"""Scripts and pre-conditions against what they replace: a condition written
as a Python action, and the same tree without the attribute; and what
compiling a script per node adds to a build."""
import re

from documents import SUCCESS, FAILURE, flat_actions, succeed
from norvane.core import BehaviorTreeFactory
from targets import at_most
from timing import compare

TICKED_ACTIONS = 100
BUILT_NODES = 10_000
CONDITION = "battery > 20 && mode == 'patrol'"


def patrolling(node):
    """The Python action a ScriptCondition of CONDITION stands for."""
    if node.getBlackboardData("battery") > 20 and node.getBlackboardData("mode") == "patrol":
        return SUCCESS
    return FAILURE


def one_node_tree(f, element):
    tree = f.createTreeFromText(f'<root BTCPP_format="4"><BehaviorTree ID="MainTree">{element}</BehaviorTree></root>')
    tree.SetRootBlackboardData("battery", 80)
    tree.SetRootBlackboardData("mode", "patrol")
    return tree


def xml_text(script):
    """`script` as an attribute value writes it."""
    return script.replace("&", "&amp;").replace(">", "&gt;").replace("<", "&lt;")


def with_attribute(text, attribute):
    """`text` with `attribute` on every node it names by `name`."""
    return text.replace(' name="', f' {attribute} name="')


def figures(quick):
    number, rounds = (5, 3) if quick else (20_000, 15)
    f = BehaviorTreeFactory()
    f.registerSimpleAction("Ok", succeed)
    f.registerSimpleAction("Patrolling", patrolling)
    script = one_node_tree(f, f'<ScriptCondition code="{xml_text(CONDITION)}"/>')
    action = one_node_tree(f, "<Patrolling/>")
    assert script.tickOnce() is SUCCESS and action.tickOnce() is SUCCESS
    rows = []
    _, _, ratio = compare(script.tickOnce, action.tickOnce, number, rounds)
    rows.append((f'ScriptCondition "{CONDITION}" ÷ a Python action comparing the same entries', ratio, "x",
                 at_most(0.5)))

    number = 5 if quick else 2_000
    plain = flat_actions(TICKED_ACTIONS)
    skipping = f.createTreeFromText(with_attribute(plain, '_skipIf="skip"'))
    skipping.SetRootBlackboardData("skip", False)
    bare = f.createTreeFromText(plain)
    assert skipping.tickOnce() is SUCCESS
    _, _, ratio = compare(skipping.tickOnce, bare.tickOnce, number, rounds)
    rows.append((f'tickOnce, {TICKED_ACTIONS} actions with _skipIf="skip" (false) ÷ without', ratio, "x", at_most(1.3)))

    size = 200 if quick else BUILT_NODES
    plain = flat_actions(size - 1)  # with its Sequence, `size` nodes
    # A generated document repeats its conditions: nodes of one scope that
    # hold the same text share one compiled program.
    repeated = with_attribute(plain, f'_skipIf="{xml_text(CONDITION)}"').replace(
        "<Sequence>", '<Sequence _post="built := true">')
    build_rounds = 3 if quick else 11
    _, _, ratio = compare(lambda: f.createTreeFromText(repeated), lambda: f.createTreeFromText(plain), 1, build_rounds)
    rows.append((f"build {size // 1000}k nodes each with a script ÷ the same without", ratio, "x", at_most(2)))
    # Every script its own: each is compiled.
    numbers = iter(range(size))
    distinct = re.sub(' name="', lambda _: f' _skipIf="{xml_text(CONDITION).replace("20", str(next(numbers)))}" name="',
                      plain)
    _, _, ratio = compare(lambda: f.createTreeFromText(distinct), lambda: f.createTreeFromText(plain), 1, build_rounds)
    rows.append(("  the same, every script a different one", ratio, "x", ""))
    return rows
