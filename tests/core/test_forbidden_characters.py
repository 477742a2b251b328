"""NUL characters, literal or written as character references, and references
to what is no character: XML allows none of them, and the parser would
otherwise end the document or a value at a NUL without a word. References
are refused wherever XML reads one (text and attribute values, inside <root>
or outside it, and the doctype's declarations); comments, processing
instructions and CDATA sections hold none."""
import pytest

from core_support import S, document
from norvane.core import TreeCreationError

DOC = document('<Echo p="x"/>')


def with_value(value):
    return document(f'<Echo p="{value}"/>')


def place(text, fragment, after=""):
    """Where `fragment` first starts in `text` past `after`, as an editor counts."""
    before = text[: text.index(fragment, text.index(after) + len(after))]
    return f"line {before.count(chr(10)) + 1}, column {len(before) - before.rfind(chr(10))}"


def nul(text):
    return text, ["malformed XML", "NUL", place(text, "\0")]


def reference(text, where, element, problem):
    return text, [where, "<" + element + ">", problem, place(text, "&#")]


def outside_root(text, where, problem, after=""):
    """A reference outside any element, placed by line and column alone;
    the first one past `after` is the one refused."""
    return text, [where + ": character reference", problem, f"({place(text, '&#', after)})"]


ZERO, NO_CHARACTER = "names U+0000, which XML does not allow", "names no Unicode character"

# (text, words the error holds)
REFUSED = {
    "nul-then-garbage": nul(DOC + "\0<<<garbage"),
    "nul-then-another-document": nul(DOC + "\0" + DOC),
    "nul-alone-at-the-end": (DOC + "\n\n  \0", ["NUL", "line 3, column 3"]),
    "nul-before-the-root": ("\n\0" + DOC, ["NUL", "line 2, column 1"]),
    "nul-after-wide-characters": ("<!-- é€😀 -->\0" + DOC, ["NUL", "line 1, column 13"]),
    "nul-in-a-value": nul(with_value("ab\0c")),
    "nul-between-elements": nul(document("<Sequence><Echo/>\0<Echo/></Sequence>")),
    "nul-in-a-comment": nul(DOC + "<!-- \0 -->"),
    "reference-to-nul": reference(with_value("abc&#0;def"), 'attribute "p": character reference &#0;', "Echo", ZERO),
    "hex-reference-to-nul": reference(with_value("&#x00;"), "&#x00;", "Echo", ZERO),
    "reference-to-nul-in-text": reference(document("<Sequence>\n  a&#0;<Echo/></Sequence>"), "text: character reference",
                                          "Sequence", ZERO),
    # The parser's arithmetic wraps round: these were read as NUL and as "A".
    "reference-wrapping-to-nul": reference(with_value("&#4294967296;"), 'attribute "p"', "Echo", NO_CHARACTER),
    "reference-wrapping-to-a-letter": reference(with_value("&#x100000041;"), 'attribute "p"', "Echo", NO_CHARACTER),
    "reference-to-a-surrogate": reference(with_value("\n&#xD800;"), 'attribute "p"', "Echo", NO_CHARACTER),
    "reference-to-nul-before-the-root": outside_root("&#0;" + DOC, "text outside <root>", ZERO),
    "hex-reference-to-nul-before-the-root": outside_root("\n  &#x0;\n" + DOC, "text outside <root>", ZERO),
    "reference-to-a-surrogate-after-the-root": outside_root(DOC + "&#xD800;", "text outside <root>", NO_CHARACTER),
    "reference-past-unicode-after-the-root": outside_root(DOC + "\n\n&#x110000;\n", "text outside <root>",
                                                          NO_CHARACTER),
    # Only the reference in text counts: the others are characters.
    "reference-after-a-comment-and-instruction": outside_root("<!-- &#0; --><?pi &#0;?>" + DOC + "<!-- &#0; -->&#0;",
                                                              "text outside <root>", ZERO, after="</root><!-- &#0; -->"),
    "reference-after-cdata": outside_root(document("<Sequence><![CDATA[&#0;]]><Echo/></Sequence>") + "&#0;",
                                          "text outside <root>", ZERO, after="</root>"),
    "reference-in-an-entity-value": outside_root('<!DOCTYPE root [\n  <!ENTITY e "&#0;">\n]>\n' + DOC, "DOCTYPE", ZERO),
    "reference-in-an-attribute-default": outside_root(
        """<!DOCTYPE root SYSTEM "a&#0;.dtd" [<!-- &#0; --><?pi &#0;?><!ATTLIST root a CDATA '&#xD800;'>]>""" + DOC,
        "DOCTYPE", NO_CHARACTER, after="'"),
}


@pytest.mark.parametrize("text, words", REFUSED.values(), ids=REFUSED.keys())
def test_refused(factory, text, words):
    factory.registerSimpleAction("Echo", lambda node: S, [])
    with pytest.raises(TreeCreationError) as raised:
        factory.createTreeFromText(text)
    for word in words:
        assert word in str(raised.value)


# References the parser decodes faithfully, or leaves as written, are read
# as before; a character XML does not allow but Python can hold is read as
# its literal form is.
KEPT = {
    "letter": ("&#65;&#x42;", "AB"),
    "control-character": ("a&#1;b", "a\x01b"),
    "noncharacter": ("&#xFFFE;", "\ufffe"),
    "last-code-point": ("&#x10FFFF;", "\U0010ffff"),
    "not-a-reference": ("&#; &#x; &#xZZ; &#X41;", "&#; &#x; &#xZZ; &#X41;"),
    "leading-zeros": ("&#00065;", "A"),
}


@pytest.mark.parametrize("value, expected", KEPT.values(), ids=KEPT.keys())
def test_kept(factory, value, expected):
    seen = []
    factory.registerSimpleAction("Echo", lambda node: seen.append(node.getInputString("p")) or S, [])
    factory.createTreeFromText(with_value(value)).tickOnce()
    assert seen == [expected]
