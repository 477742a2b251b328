import pytest

from core_support import S, document
from norvane.core import TreeCreationError


@pytest.fixture
def factory_with_actions(factory):
    factory.registerSimpleAction("A", lambda node: S, [{"name": "n", "type": "int"}])
    factory.registerSimpleAction("Détecter", lambda node: S, [])
    return factory


GOOD = {
    "bom-and-surrounding-space": '\ufeff  \n\t<root BTCPP_format="4"><BehaviorTree ID="MainTree"><A/></BehaviorTree></root>\n\n  ',
    "declaration-and-comments": """<?xml version="1.0" encoding="UTF-8"?>
<!-- a tree -->
<root BTCPP_format="4">
  <!-- the only tree -->
  <BehaviorTree ID="MainTree">
    <Sequence> <!-- inline --> <A/> </Sequence>
  </BehaviorTree>
</root>""",
    "attributes-over-lines-and-tabs": '<root\n\tBTCPP_format="4"\n>\n<BehaviorTree\n\tID="MainTree"><A\n\tname="x"\t\tn="3"\n/></BehaviorTree></root>',
    "utf8-names": '<root><BehaviorTree ID="Arbre"><Détecter name="détecteur 🙂"/></BehaviorTree></root>',
    "no-format-attribute": '<root><BehaviorTree ID="Any"><A/></BehaviorTree></root>',
    "tree-nodes-model-ignored": '<root><BehaviorTree ID="T"><A/></BehaviorTree><TreeNodesModel><Action ID="A"/></TreeNodesModel></root>',
    "main-tree-by-name": '<root><BehaviorTree ID="Other"><AlwaysFailure/></BehaviorTree><BehaviorTree ID="MainTree"><A/></BehaviorTree></root>',
    "main-tree-to-execute": '<root main_tree_to_execute="Two"><BehaviorTree ID="MainTree"><AlwaysFailure/></BehaviorTree><BehaviorTree ID="Two"><A/></BehaviorTree></root>',
    "explicit-action-id": '<root><BehaviorTree ID="T"><Action ID="A" n="1"/></BehaviorTree></root>',
}


@pytest.mark.parametrize("xml", GOOD.values(), ids=GOOD.keys())
def test_accepted_documents(factory_with_actions, xml):
    tree = factory_with_actions.createTreeFromText(xml)
    assert tree and tree.tickOnce() is S


def test_utf8_instance_name(factory_with_actions):
    tree = factory_with_actions.createTreeFromText(GOOD["utf8-names"])
    assert tree.rootNode().name() == "détecteur 🙂"


# (document, words the message must contain)
BAD = {
    "malformed": ("<root><BehaviorTree ID='T'><A></BehaviorTree></root>", ["malformed", "line 1"]),
    "empty": ("   ", ["No document element"]),
    "not-root": ('<tree><BehaviorTree ID="T"><A/></BehaviorTree></tree>', ["<tree>", "line 1"]),
    "format-3": ('<root BTCPP_format="3"><BehaviorTree ID="T"><A/></BehaviorTree></root>', ["BTCPP_format", "<root>"]),
    "unknown-node": ('<root>\n<BehaviorTree ID="T">\n<Sequence>\n<Nope/>\n</Sequence></BehaviorTree></root>', ["Nope", "line 4"]),
    "script": ('<root><BehaviorTree ID="T">\n<Script code="x:=(1"/></BehaviorTree></root>', ["does not parse", "<Script>", "line 2"]),
    "underscore-attribute": ('<root><BehaviorTree ID="T">\n\n<A _skip="x"/></BehaviorTree></root>', ["_skip", "<A>", "line 3"]),
    "timer-negative": ('<root><BehaviorTree ID="T">\n<Timeout msec="-5"><A/></Timeout></BehaviorTree></root>',
                       ['"msec"', "-5 is negative", "<Timeout>", "line 2"]),
    "no-tree": ("<root></root>", ["no <BehaviorTree>"]),
    "tree-without-id": ("<root><BehaviorTree><A/></BehaviorTree></root>", ["ID", "<BehaviorTree>"]),
    "two-roots-in-tree": ('<root><BehaviorTree ID="T"><A/><A/></BehaviorTree></root>', ["exactly one", "<BehaviorTree>"]),
    "empty-tree": ('<root><BehaviorTree ID="T"></BehaviorTree></root>', ["exactly one"]),
    "duplicate-tree": ('<root><BehaviorTree ID="T"><A/></BehaviorTree><BehaviorTree ID="T"><A/></BehaviorTree></root>', ["twice"]),
    "no-main-tree": ('<root><BehaviorTree ID="X"><A/></BehaviorTree><BehaviorTree ID="Y"><A/></BehaviorTree></root>', ["MainTree"]),
    "missing-main-tree": ('<root main_tree_to_execute="Z"><BehaviorTree ID="X"><A/></BehaviorTree></root>', ['"Z"']),
    "empty-sequence": ('<root><BehaviorTree ID="T"><Sequence/></BehaviorTree></root>', ["Sequence", "child"]),
    "decorator-two-children": ('<root><BehaviorTree ID="T"><Inverter><A/><A/></Inverter></BehaviorTree></root>', ["Inverter", "1 child"]),
    "action-with-children": ('<root><BehaviorTree ID="T"><A><A/></A></BehaviorTree></root>', ["child"]),
    "repeat-without-count": ('<root><BehaviorTree ID="T"><Repeat><A/></Repeat></BehaviorTree></root>', ["num_cycles"]),
    "repeat-bad-count": ('<root><BehaviorTree ID="T"><Repeat num_cycles="many"><A/></Repeat></BehaviorTree></root>', ["many"]),
    "unknown-builtin-attribute": ('<root><BehaviorTree ID="T"><Sequence color="red"><A/></Sequence></BehaviorTree></root>', ["color"]),
    "bad-int-literal-for-declared-port": ('<root><BehaviorTree ID="T"><A n="x"/></BehaviorTree></root>', ['"n"', "integer"]),
    "empty-key": ('<root><BehaviorTree ID="T"><A n="{}"/></BehaviorTree></root>', ["empty blackboard key"]),
    "unknown-subtree": ('<root><BehaviorTree ID="T"><SubTree ID="Q"/></BehaviorTree></root>', ['"Q"', "<SubTree>"]),
    "recursive-subtree": ('<root><BehaviorTree ID="T"><Sequence><SubTree ID="T"/></Sequence></BehaviorTree></root>', ["itself"]),
    "include": ('<root><include path="x.xml"/><BehaviorTree ID="T"><A/></BehaviorTree></root>', ["include"]),
    "stray-element-in-root": ('<root><A/><BehaviorTree ID="T"><A/></BehaviorTree></root>', ["<A>"]),
    "parallel-count-too-high": ('<root><BehaviorTree ID="T"><Parallel success_count="3"><A/><A/></Parallel></BehaviorTree></root>', ["success_count", "2 children"]),
    "nested-too-deep": ('<root><BehaviorTree ID="T">' + "<Inverter>" * 5000 + "<A/>" + "</Inverter>" * 5000 + "</BehaviorTree></root>", ["levels deep"]),
    "duplicate-attribute": ('<root><BehaviorTree ID="T"><A n="1" n="2"/></BehaviorTree></root>', ["twice"]),
}


@pytest.mark.parametrize("xml, words", BAD.values(), ids=BAD.keys())
def test_refused_documents(factory_with_actions, xml, words):
    with pytest.raises(TreeCreationError) as caught:
        factory_with_actions.createTreeFromText(xml)
    error = caught.value
    assert isinstance(error, RuntimeError)
    assert not isinstance(error, (OSError, KeyError))
    for word in words:
        assert word in str(error)


def test_line_counts_after_bom_and_multiline_attributes(factory_with_actions):
    xml = '\ufeff<root>\n<BehaviorTree\n  ID="T">\n<Sequence\n   name="s">\n<Bogus/>\n</Sequence></BehaviorTree></root>'
    with pytest.raises(TreeCreationError, match="line 6"):
        factory_with_actions.createTreeFromText(xml)


def lines_around(line_5, line_6="<A/>"):
    return ["<root>", '<BehaviorTree ID="T">', "<Sequence", '   name="s">', line_5, line_6,
            "</Sequence></BehaviorTree></root>"]


def on_the_first_line(root):
    return [root, '<BehaviorTree ID="T"><A/></BehaviorTree></root>']


# (lines of a document, where its error is)
PLACED = {
    "element": (lines_around("<A/>", "<Bogus/>"), "(element <Bogus>, line 6)"),
    "reference": (lines_around('<A n="2" x="é&#0;"/>'), "(element <A>, line 5, column 14)"),
    "lone-surrogate": (lines_around('<A name="é\ud800"/>'), "at line 5, column 11"),
    "malformed": (lines_around("<A>"), "malformed XML: Start-end tags mismatch (line 7)"),
    "first-line-entity": (on_the_first_line('<root a="&foo;">'), "(element <root>, line 1, column 10)"),
    "first-line-lone-surrogate": (on_the_first_line('<root a="\ud800">'), "at line 1, column 10"),
    "first-line-nul": (on_the_first_line('<root a="\0">'), "which XML does not allow (line 1, column 10)"),
}
# A line ends at a line feed, a carriage return, or the two together.
LINE_ENDS = {"lf": ["\n"], "cr": ["\r"], "crlf": ["\r\n"], "mixed": ["\r", "\r\n", "\n"]}


# A byte order mark is no character of the document: no error counts it.
@pytest.mark.parametrize("start", ["", "\ufeff"], ids=["no-bom", "bom"])
@pytest.mark.parametrize("ends", LINE_ENDS.values(), ids=LINE_ENDS.keys())
@pytest.mark.parametrize("lines, place", PLACED.values(), ids=PLACED.keys())
def test_places_with_every_line_end(factory_with_actions, lines, place, ends, start):
    xml = start + "".join(line + ends[i % len(ends)] for i, line in enumerate(lines))
    with pytest.raises(TreeCreationError) as caught:
        factory_with_actions.createTreeFromText(xml)
    assert place in str(caught.value)


@pytest.mark.parametrize("text", [None, 5, b"<root/>"])
def test_non_string_document_is_type_error(factory, text):
    with pytest.raises(TypeError):
        factory.createTreeFromText(text)


def node_class_raising(error):
    """A method-tick node class whose constructor raises `error`, marked as the node model marks it."""

    class Refusing:
        def __init__(self):
            raise error

        def tick(self, node):
            return S

    Refusing.tick.__norvane_node_class__ = Refusing
    return Refusing


@pytest.mark.parametrize("xml, element", [
    (document("<Sequence>\n  <AlwaysSuccess/>\n  <Gate/>\n</Sequence>"), "<Gate>"),
    (document('<Sequence>\n\n  <Action ID="Gate"/></Sequence>'), "<Action>"),
], ids=["by-element-name", "by-action-id"])
def test_node_class_that_cannot_be_built_is_a_document_error(factory, xml, element):
    error = ValueError("no power")
    factory.registerSimpleAction("Gate", node_class_raising(error).tick, [])
    with pytest.raises(TreeCreationError) as caught:
        factory.createTreeFromText(xml)
    assert str(caught.value) == f'the node class of action "Gate" cannot be built: ValueError: no power (element {element}, line 3)'
    assert caught.value.__cause__ is error


def test_interrupt_while_building_a_node_class_passes_unchanged(factory):
    factory.registerSimpleAction("Gate", node_class_raising(KeyboardInterrupt()).tick, [])
    with pytest.raises(KeyboardInterrupt):
        factory.createTreeFromText(document("<Gate/>"))
