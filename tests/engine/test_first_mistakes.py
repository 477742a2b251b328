"""Every engine, on the mistakes a new user makes first: register_action_class
given something that is no class says what it expected and what it got, and
a tree file that is not UTF-8 raises a decoding error that names the file and
places its first bad byte in the whole file, by offset, line and column."""
import asyncio
import gc
import importlib
import inspect

import pytest

from engine_support import tree_xml
from norvane.nodes.halvet import SimpleActionNode

pytestmark = pytest.mark.timeout(60)

ENGINES = {
    "SequentialEngine": ("norvane.engine.ostrin", "SequentialEngine"),
    "AsyncSequentialEngine": ("norvane.engine.trigger.talvex", "AsyncSequentialEngine"),
    "CyclicEngine": ("norvane.engine.selvane", "CyclicEngine"),
    "ThreadEngine": ("norvane.engine.corvash", "ThreadEngine"),
    "ThreadEngine-pellin": ("norvane.engine.trigger.pellin", "ThreadEngine"),
    "ParallelEngine": ("norvane.engine.morrava", "ParallelEngine"),
    "ParallelCyclicEngine": ("norvane.engine.quessant", "ParallelCyclicEngine"),
    "ParallelCyclicEngine-drovik": ("norvane.engine.cyclic.drovik", "ParallelCyclicEngine"),
}


@pytest.fixture(params=ENGINES.values(), ids=ENGINES.keys())
def engine(request):
    module, name = request.param
    made = getattr(importlib.import_module(module), name)()
    yield made
    if hasattr(made, "stop_all_trees"):
        made.stop_all_trees()
    gc.collect()


def finished(result):
    """The asynchronous engine's operations are coroutines."""
    if inspect.isawaitable(result):
        return asyncio.run(asyncio.wait_for(result, 20))
    return result


class Greet(SimpleActionNode):
    pass


EXPECTED = "register_action_class 需要一个继承自SimpleActionNode的节点类, 传入的却是 "

# (what is registered, what the error says it got)
NOT_A_CLASS = {
    "none": (None, "None"),
    "an-instance-of-the-class": (Greet(), "Greet 的实例; 请传入类本身: register_action_class(Greet)"),
    "its-name": ("Greet", "str 的实例"),
    "a-number": (42, "int 的实例"),
}


@pytest.mark.parametrize("given, got", NOT_A_CLASS.values(), ids=NOT_A_CLASS.keys())
def test_register_action_class_says_what_it_was_given(engine, log_lines, given, got):
    with pytest.raises(TypeError) as raised:
        finished(engine.register_action_class(given))
    assert str(raised.value) == EXPECTED + got
    assert raised.value.__cause__ is None and raised.value.__suppress_context__
    assert log_lines == []
    assert getattr(engine, "action_registrations", []) == []


GOOD = tree_xml("<AlwaysSuccess/>").encode("utf-8")
# Past the host's read chunk: its own error placed the byte in the chunk.
FAR = b"<!--" + b"x" * 100_000 + b"-->\n"


def latin1_comment(head, newline=b"\n"):
    """A document whose first bad byte is the é of a Latin-1 "café" comment
    after `head`: returns (bytes, offset, line, column)."""
    lines = [b'<root BTCPP_format="4">', b'  <BehaviorTree ID="MainTree">', b"    <!-- caf\xe9 -->",
             b"    <AlwaysSuccess/>", b"  </BehaviorTree>", b"</root>", b""]
    data = head + newline.join(lines)
    line = head.count(b"\n") + 3
    return data, data.index(b"\xe9"), line, len("    <!-- caf") + 1


# (file bytes, offset, line, column of the first bad byte)
NOT_UTF8 = {
    "latin-1-comment": latin1_comment(b""),
    "crlf-line-ends": latin1_comment(b"", b"\r\n"),
    "past-the-first-read": latin1_comment(FAR),
    "first-byte": (b"\xff\xfe<root/>", 0, 1, 1),
    "after-a-byte-order-mark": (b"\xef\xbb\xbf\xff<root/>", 3, 1, 1),
    "cut-short-sequence": (GOOD + b"\xe4\xb8", len(GOOD), 1, len(GOOD.decode()) + 1),
}


@pytest.mark.parametrize("data, offset, line, column", NOT_UTF8.values(), ids=NOT_UTF8.keys())
def test_a_tree_file_that_is_not_utf8_is_named_and_placed(engine, log_lines, tmp_path, data, offset, line, column):
    path = tmp_path / "tree.xml"
    path.write_bytes(data)
    with pytest.raises(UnicodeDecodeError) as raised:
        finished(engine.create_tree_from_file(str(path)))
    error = raised.value
    assert (error.encoding, error.object, error.start) == ("utf-8", data, offset)
    assert f" in position {offset}" in str(error)
    assert str(error).endswith(f" (行为树XML文件: {path}, 第 {line} 行, 第 {column} 列)")
    assert log_lines == []
    assert (engine.get_tree_ids() if hasattr(engine, "get_tree_ids") else engine.tree) in ([], None)
