"""What the parser would pass on other than as written: NUL characters,
literal or written as character references; references to what is no
character; entity references other than XML's own five, and the doctype's
entity and attribute-list declarations, which the parser never applies (a
reference would reach the tree as written, a declared default not at all).
References are refused wherever XML reads one (text and attribute values,
inside <root> or outside it, and the doctype); comments, processing
instructions, CDATA sections and the doctype's quoted identifiers hold none."""
import xml.parsers.expat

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


def reference(text, where, element, problem, start="&#"):
    return text, [where, "<" + element + ">", problem, place(text, start)]


def outside_root(text, where, problem, after="", start="&#", kind="character reference"):
    """A reference outside any element, placed by line and column alone;
    the first one past `after` is the one refused."""
    return text, [f"{where}: {kind}", problem, f"({place(text, start, after)})"]


def entity(text, where, element, name):
    return reference(text, f"{where}: entity reference &{name};", element, NOT_READ, start="&" + name)


def declaration(subset, written, kind):
    """A doctype declaration, placed by line and column alone."""
    text = f"<!DOCTYPE root [{subset}]>\n" + DOC
    return text, [f"DOCTYPE: {kind} {written} is not supported: a DOCTYPE's declarations are never applied "
                  f"({place(text, written)})"]


def unbracketed(doctype, written, kind):
    """A declaration the parser reads outside the subset's brackets."""
    text = doctype + "\n" + DOC
    return text, [f"DOCTYPE: {kind} {written} is not supported: a DOCTYPE's declarations are never applied "
                  f"({place(text, written)})"]


ZERO, NO_CHARACTER = "names U+0000, which XML does not allow", "names no Unicode character"
NOT_READ = "is not supported: only XML's own &amp; &lt; &gt; &quot; and &apos; are read"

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
    "reference-in-the-subset": outside_root("<!DOCTYPE root [\n  &#0;\n]>\n" + DOC, "DOCTYPE", ZERO),
    "reference-after-an-empty-comment": outside_root("<!DOCTYPE root [<!---->&#0;]>" + DOC, "DOCTYPE", ZERO),
    # Named references other than XML's five are left as written.
    "entity-in-a-value": entity(with_value("\n a &target; b"), 'attribute "p"', "Echo", "target"),
    "entity-after-the-five": entity(with_value("&amp;&lt;&gt;&quot;&apos;&ampx;"), 'attribute "p"', "Echo", "ampx"),
    "entity-in-capitals": entity(with_value("&AMP;"), 'attribute "p"', "Echo", "AMP"),
    "entity-of-a-wide-name": entity(with_value("&é-1.x;"), 'attribute "p"', "Echo", "é-1.x"),
    "entity-in-text": entity(document("<Sequence>\n&nbsp;<Echo/></Sequence>"), "text", "Sequence", "nbsp"),
    "entity-before-the-root": outside_root("&target;" + DOC, "text outside <root>", NOT_READ, start="&target;",
                                           kind="entity reference &target;"),
    "entity-in-the-subset": outside_root("<!DOCTYPE root [ <!-- &x; --> &target; ]>" + DOC, "DOCTYPE", NOT_READ,
                                         start="&target;", kind="entity reference &target;"),
    "parameter-entity-in-the-subset": outside_root(
        "<!DOCTYPE root [\n <!ELEMENT root ANY>\n %definitions;\n]>" + DOC, "DOCTYPE",
        "is not supported: a DOCTYPE's declarations are never applied", start="%",
        kind="parameter-entity reference %definitions;"),
    "parameter-entity-before-the-subset": outside_root(
        '<!DOCTYPE root SYSTEM "r.dtd" %p; [<!ELEMENT root ANY>]>' + DOC, "DOCTYPE",
        "is not supported: a DOCTYPE's declarations are never applied", start="%p;",
        kind="parameter-entity reference %p;"),
    # A notation's literals end at their own quote, not at one of the other
    # kind: what follows them is read again.
    "entity-after-a-notation's-literals": outside_root(
        """<!DOCTYPE root [<!NOTATION n PUBLIC "-//it's//EN" 'a&#0;%p;'> &target;]>""" + DOC, "DOCTYPE", NOT_READ,
        start="&target;", kind="entity reference &target;"),
    # Declarations are never applied: refused where they stand, before the
    # references they hold.
    "entity-declaration": declaration('\n  <!ENTITY target "kitchen">\n', '<!ENTITY target "kitchen">',
                                      "entity declaration"),
    "parameter-entity-declaration": declaration("<!ENTITY % p '<!ATTLIST root a CDATA \"x\">'> %p;",
                                                "<!ENTITY % p '<!ATTLIST root a CDATA \"x\">'>", "entity declaration"),
    "external-entity-declaration": declaration('<!ENTITY e SYSTEM "a&x;b">', '<!ENTITY e SYSTEM "a&x;b">',
                                               "entity declaration"),
    "attribute-default": declaration('<!ATTLIST Echo p CDATA "kitchen">', '<!ATTLIST Echo p CDATA "kitchen">',
                                     "attribute-list declaration"),
    "fixed-attribute": declaration("<!ATTLIST Echo p CDATA #FIXED 'kitchen'>", "<!ATTLIST Echo p CDATA #FIXED 'kitchen'>",
                                   "attribute-list declaration"),
    "declaration-holding-a-reference-to-nul": declaration(
        """<!-- &#0; --><?pi &#0;?><!ATTLIST root a CDATA '&#xD800;'>""", "<!ATTLIST root a CDATA '&#xD800;'>",
        "attribute-list declaration"),
    # The comment "<!-->x<?-->" ends at the second "-->", not at its own
    # opening, so no processing instruction hides the declaration.
    "declaration-after-a-comment-ending-at-its-opening": declaration(
        '<!-->x<?--><!ENTITY e "&#0;">', '<!ENTITY e "&#0;">', "entity declaration"),
    # The parser reads a declaration wherever "<!" stands, with no subset or
    # outside it, and skips conditional sections whole, quotes and all: none
    # of these may hide a declaration.
    "declaration-with-no-subset": unbracketed('<!DOCTYPE root <!ATTLIST Echo p CDATA "kitchen">>',
                                              '<!ATTLIST Echo p CDATA "kitchen">', "attribute-list declaration"),
    "declaration-after-an-external-identifier": unbracketed(
        "<!DOCTYPE root SYSTEM 'r.dtd'\n<!ENTITY target 'kitchen'>>", "<!ENTITY target 'kitchen'>", "entity declaration"),
    "declaration-after-the-subset": unbracketed('<!DOCTYPE root [<!-- ] -->] <!ATTLIST Echo p CDATA "k">>',
                                                '<!ATTLIST Echo p CDATA "k">', "attribute-list declaration"),
    "ignored-section-hiding-a-quote": declaration('<![IGNORE[ " ]]><!ATTLIST Echo p CDATA "kitchen"> ',
                                                  '<![IGNORE[ " ]]>', "conditional section"),
    "ignored-section-hiding-a-comment": declaration("\n<![IGNORE[ <!-- ]]><!ATTLIST Echo p CDATA 'k'> -->",
                                                    "<![IGNORE[ <!-- ]]>", "conditional section"),
    "included-section": declaration("<![INCLUDE[<!ATTLIST Echo p CDATA 'k'>]]>",
                                    "<![INCLUDE[<!ATTLIST Echo p CDATA 'k'>]]>", "conditional section"),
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
    "the-five-entities": ("&amp;&lt;&gt;&quot;&apos;", "&<>\"'"),
    "not-an-entity-reference": ("& &; &target &1x; &a b;", "& &; &target &1x; &a b;"),
}


@pytest.mark.parametrize("value, expected", KEPT.values(), ids=KEPT.keys())
def test_kept(factory, value, expected):
    seen = []
    factory.registerSimpleAction("Echo", lambda node: seen.append(node.getInputString("p")) or S, [])
    factory.createTreeFromText(with_value(value)).tickOnce()
    assert seen == [expected]


# References and declarations where XML reads none: comments, processing
# instructions, CDATA sections, and the quoted identifiers (system and
# public literals) of the doctype and of its notations, on either side of
# the subset's "[". A strict parser accepts every one of these documents.
UNREAD = {
    "in-comments-and-instructions": "<!-- &#0; &x; --><?pi &#0; &x;?>" + DOC + "<!-- &x; <!ENTITY e 'x'> -->",
    "in-cdata": document("<Sequence><![CDATA[&#0; &x; <!ENTITY e 'x'>]]><Echo/></Sequence>"),
    # The comment is ">&#0;": it does not end at its own opening.
    "in-a-comment-ending-after-its-opening": "<!DOCTYPE root [<!-->&#0;-->]>" + DOC,
    "in-the-subset-comments-and-instructions": "<!DOCTYPE root [<!-- <!ENTITY e 'x'> %p; &x; --><?pi <!ATTLIST a> &x;?>]>"
                                               + DOC,
    "in-the-external-identifier": '<!DOCTYPE root SYSTEM "a&#0;&x;<!ENTITY.dtd">' + DOC,
    "other-declarations": "<!DOCTYPE root [<!ELEMENT root ANY><!NOTATION n SYSTEM 'n'>]>" + DOC,
    "in-a-notation's-system-literal": '<!DOCTYPE root [<!NOTATION n SYSTEM "a&x;b">]>' + DOC,
    "in-a-notation's-public-literal": """<!DOCTYPE root [<!NOTATION n PUBLIC '-//x//%p;//EN' "a&#0;&x;%p;<!ENTITY e 'x'>]">]>"""
                                      + DOC,
    "in-the-external-identifier-and-a-notation": """<!DOCTYPE root PUBLIC "-//x//%p;//EN" 'a&x;&#0;.dtd'
        [<!NOTATION n SYSTEM "it's &#xD800;&x;">]>""" + DOC,
}


@pytest.mark.parametrize("text", UNREAD.values(), ids=UNREAD.keys())
def test_unread(factory, text):
    xml.parsers.expat.ParserCreate().Parse(text, True)
    factory.registerSimpleAction("Echo", lambda node: S, [])
    assert factory.createTreeFromText(text).tickOnce() is S
