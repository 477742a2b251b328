"""Large documents build, and report the right element and line: many
elements, many lines, many attributes on one element."""
import pytest

from core_support import S, document
from norvane.core import TreeCreationError

MANY = 40_000


@pytest.fixture
def factory_with_reader(factory):
    factory.registerSimpleAction("Read", lambda node: S if node.getInputString(f"p{MANY - 1}") == "last" else None)
    return factory


def test_many_attributes_on_one_element(factory_with_reader):
    attributes = " ".join(f'p{i}="v"' for i in range(MANY - 1)) + f' p{MANY - 1}="last"'
    tree = factory_with_reader.createTreeFromText(document(f"<Read {attributes}/>"))
    assert tree.tickOnce() is S


# (where the repeated attribute is among many, its name)
REPEATS = {
    "first-and-last": (" ".join(f'p{i}="v"' for i in range(MANY)) + ' p0="again"', "p0"),
    "last-two": (" ".join(f'p{i}="v"' for i in range(MANY)) + f' p{MANY - 1}="again"', f"p{MANY - 1}"),
    "among-the-few": ('p0="v" p1="v" p0="v"', "p0"),
}


@pytest.mark.parametrize("attributes,name", REPEATS.values(), ids=REPEATS.keys())
def test_repeated_attribute_among_many(factory_with_reader, attributes, name):
    with pytest.raises(TreeCreationError) as caught:
        factory_with_reader.createTreeFromText(document(f"\n\n<Read {attributes}/>"))
    assert f'attribute "{name}" is given twice (element <Read>, line 3)' in str(caught.value)


@pytest.mark.parametrize("lines", [0, 1, 80_000])
def test_line_of_an_element_after_many_lines(factory_with_reader, lines):
    body = "<Sequence>" + "\n<AlwaysSuccess/>" * lines + "\n<Bogus/></Sequence>"
    with pytest.raises(TreeCreationError, match=rf"<Bogus>, line {lines + 2}\)"):
        factory_with_reader.createTreeFromText(document(body))



def lines_of(*elements):
    return "\n".join(elements)


# Elements are not always built in document order: a SubTree's body is built
# where it is used. (document, line the error names)
OUT_OF_ORDER = {
    "subtree-defined-before-use": (lines_of(
        "<root>",
        '<BehaviorTree ID="Sub">',
        "<Bogus/>",
        "</BehaviorTree>",
        '<BehaviorTree ID="MainTree">',
        "<Sequence>", *["<AlwaysSuccess/>"] * 30, '<SubTree ID="Sub"/>', "</Sequence>",
        "</BehaviorTree>",
        "</root>"), 3),
    "subtree-then-error-further-down": (lines_of(
        "<root>",
        '<BehaviorTree ID="MainTree">',
        "<Sequence>", '<SubTree ID="Sub"/>', *["<AlwaysSuccess/>"] * 5, "<Bogus/>", "</Sequence>",
        "</BehaviorTree>",
        '<BehaviorTree ID="Sub">', *["<Sequence>"] * 20, "<AlwaysSuccess/>", *["</Sequence>"] * 20,
        "</BehaviorTree>",
        "</root>"), 10),
}


@pytest.mark.parametrize("xml, line", OUT_OF_ORDER.values(), ids=OUT_OF_ORDER.keys())
def test_line_of_an_element_built_out_of_document_order(factory, xml, line):
    with pytest.raises(TreeCreationError, match=rf"<Bogus>, line {line}\)"):
        factory.createTreeFromText(xml)
