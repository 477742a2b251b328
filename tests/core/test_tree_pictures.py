"""Tree.toText() and Tree.toDot(): the pictures of a small tree, with names
that DOT and a terminal would otherwise read as syntax, drawn by `dot`."""
import shutil
import subprocess

import pytest

from core_support import F, R, S, document

# Names as a document writes them: quotes, a backslash, a line break, a tab
# and angle brackets. After two ticks every status shows.
SMALL = document("""
<ReactiveSequence name='say "hi"'>
  <Greet name="back\\slash"/>
  <RunOnce><Greet name="once"/></RunOnce>
  <Parallel success_count="1" failure_count="2">
    <Fail name="two&#10;lines"/>
    <Wait name="&lt;wait&gt;&#9;tab"/>
  </Parallel>
  <AlwaysSuccess/>
</ReactiveSequence>""")

TEXT = """\
say "hi" (ReactiveSequence) [RUNNING]
  back\\\\slash (Greet) [SUCCESS]
  RunOnce [SKIPPED]
    once (Greet) [IDLE]
  Parallel [RUNNING]
    two\\nlines (Fail) [FAILURE]
    <wait>\\ttab (Wait) [RUNNING]
  AlwaysSuccess [IDLE]
"""

DOT = """\
digraph tree {
  ordering=out;
  node [shape=box, style="rounded,filled", fontname="Helvetica"];
  n0 [label="say \\"hi\\"\\nReactiveSequence", fillcolor="#ffd966"];
  n0 -> n1;
  n1 [label="back\\\\slash\\nGreet", fillcolor="#93c47d"];
  n0 -> n2;
  n2 [label="RunOnce", fillcolor="#a4c2f4"];
  n2 -> n3;
  n3 [label="once\\nGreet", fillcolor="#f3f3f3"];
  n0 -> n4;
  n4 [label="Parallel", fillcolor="#ffd966"];
  n4 -> n5;
  n5 [label="two\\nlines\\nFail", fillcolor="#e06666"];
  n4 -> n6;
  n6 [label="<wait> tab\\nWait", fillcolor="#ffd966"];
  n0 -> n7;
  n7 [label="AlwaysSuccess", fillcolor="#f3f3f3"];
}
"""


@pytest.fixture
def small(factory, scripted):
    scripted(Greet=[S], Fail=[F], Wait=[R])
    tree = factory.createTreeFromText(SMALL)
    assert [tree.tickOnce(), tree.tickOnce()] == [R, R]
    return tree


def test_text_picture(small):
    assert small.toText() == TEXT
    assert "\x1b" not in small.toText()


def test_dot_picture(small):
    assert small.toDot() == DOT


def test_dot_draws_the_picture(small):
    dot = shutil.which("dot")
    assert dot, "Graphviz's dot is not installed (make test installs the Debian package graphviz)"
    drawn = subprocess.run([dot, "-Tpng"], input=small.toDot().encode(), capture_output=True, timeout=60)
    assert drawn.returncode == 0 and drawn.stderr == b""
    assert drawn.stdout.startswith(b"\x89PNG\r\n\x1a\n")


def test_a_long_name_is_cut_short_in_dot_and_whole_in_text(factory):
    name = "N" * 20_000
    tree = factory.createTreeFromText(document(f'<AlwaysSuccess name="{name}"/>'))
    assert tree.toText() == f"{name} (AlwaysSuccess) [IDLE]\n"
    assert f'label="{"N" * 64}... (20000 bytes)\\nAlwaysSuccess"' in tree.toDot()


def test_pictures_follow_the_statuses(small):
    small.reset()
    assert small.toText().count("[IDLE]") == 8
    assert small.toDot().count('fillcolor="#f3f3f3"') == 8


# (name as the document writes it, as toText shows it, as the DOT label has it)
ESCAPES = {
    "dot-escape-sequences": (r"\N \G \L", r"\\N \\G \\L", r"\\N \\G \\L"),
    "quote-then-brace": ('&quot;]; n9 [label=&quot;x', '"]; n9 [label="x', r'\"]; n9 [label=\"x'),
    "carriage-return-line-feed": ("a&#13;&#10;b", r"a\r\nb", r"a\nb"),
    "lone-carriage-return": ("a&#13;b", r"a\rb", r"a\nb"),
    "tab": ("a&#9;b", r"a\tb", "a b"),
    "html-like": ("<b>bold</b> &amp; &lt;i&gt;", "<b>bold</b> & <i>", "<b>bold</b> & <i>"),
}


@pytest.mark.parametrize("written, text, label", ESCAPES.values(), ids=ESCAPES)
def test_names_cannot_break_a_line_or_the_graph(factory, written, text, label):
    tree = factory.createTreeFromText(document(f'<AlwaysSuccess name="{written.replace("<", "&lt;")}"/>'))
    assert tree.toText() == f"{text} (AlwaysSuccess) [IDLE]\n"
    assert f'  n0 [label="{label}\\nAlwaysSuccess", fillcolor="#f3f3f3"];\n' in tree.toDot()
