"""Tree documents the benchmarks build, and the actions they name.

Every document is plain text, so ElementTree can parse the very same bytes
the core builds from."""
from norvane.core import BehaviorTreeFactory, NodeStatus

SUCCESS = NodeStatus.SUCCESS
FAILURE = NodeStatus.FAILURE


def succeed(node):
    return SUCCESS


def document(body):
    return f'<root BTCPP_format="4">\n<BehaviorTree ID="MainTree">\n{body}\n</BehaviorTree>\n</root>\n'


def flat_actions(count, element="Ok"):
    """One Sequence of `count` actions, one per line."""
    lines = "\n".join(f'  <{element} name="step{i}"/>' for i in range(count))
    return document(f"<Sequence>\n{lines}\n</Sequence>")


def nested_actions(count, group=10):
    """`count` actions in groups of `group`, alternately under Sequences and
    Fallbacks, the groups under one Sequence; every third action has a
    remapped and a literal port."""
    groups = []
    for start in range(0, count, group):
        kind = "Sequence" if (start // group) % 2 == 0 else "Fallback"
        actions = []
        for i in range(start, min(start + group, count)):
            if i % 3 == 0:
                actions.append(f'    <Work name="w{i}" target="{{goal}}" speed="3"/>')
            else:
                actions.append(f'    <Ok name="a{i}"/>')
        groups.append(f"  <{kind}>\n" + "\n".join(actions) + f"\n  </{kind}>")
    return document("<Sequence>\n" + "\n".join(groups) + "\n</Sequence>")


def factory():
    """A factory knowing the actions the documents above name."""
    f = BehaviorTreeFactory()
    f.registerSimpleAction("Ok", succeed)
    f.registerSimpleAction("Work", succeed, [
        {"name": "target", "type": "any", "direction": "input"},
        {"name": "speed", "type": "int", "direction": "input"},
    ])
    return f


def element_count(text):
    import xml.etree.ElementTree as ElementTree
    return sum(1 for _ in ElementTree.fromstring(text).iter())
