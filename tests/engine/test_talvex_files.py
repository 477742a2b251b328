"""AsyncSequentialEngine.create_tree_from_file: the read runs off the loop, and its failures."""
import asyncio
import os

import pytest

from engine_support import tree_xml
from norvane.engine.trigger.talvex import AsyncSequentialEngine

pytestmark = pytest.mark.timeout(60)

DOCUMENT = tree_xml("<AlwaysSuccess/>")


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 20))


@pytest.fixture
def engine(log_lines):
    engine = AsyncSequentialEngine()
    log_lines.clear()
    return engine


def test_a_file_builds_the_tree(engine, log_lines, tmp_path):
    path = tmp_path / "tree.xml"
    path.write_text(DOCUMENT, encoding="utf-8")
    tree = run(engine.create_tree_from_file(str(path)))
    assert tree is engine.tree is not None
    assert log_lines == [("INFO", f"从文件创建行为树: {path}"), ("INFO", "从XML文本创建行为树")]


def write_invalid_utf8(path):
    path.write_bytes(b"<root>\xff\xfe</root>")


def make_directory(path):
    path.mkdir()


@pytest.mark.parametrize("prepare, error, logged_prefix", [
    (None, FileNotFoundError, "行为树XML文件不存在: "),
    (make_directory, OSError, "读取行为树XML文件失败: "),
    (write_invalid_utf8, UnicodeDecodeError, None),
], ids=["missing", "directory", "invalid-utf8"])
def test_a_file_that_cannot_be_read(engine, log_lines, tmp_path, prepare, error, logged_prefix):
    path = tmp_path / "tree.xml"
    if prepare:
        prepare(path)
    with pytest.raises(error) as excinfo:
        run(engine.create_tree_from_file(str(path)))
    assert engine.tree is None and not engine.tree_lock.locked()
    if logged_prefix is None:
        assert log_lines == []
        return
    message = str(excinfo.value)
    assert message.startswith(f"{logged_prefix}{path}")
    assert log_lines == [("ERROR", message)]
    if error is OSError:
        assert message.startswith(f"读取行为树XML文件失败: {path}, 错误: ")
        assert type(excinfo.value) is OSError and isinstance(excinfo.value.__context__, IsADirectoryError)
        assert excinfo.value.__cause__ is None


def test_the_read_leaves_the_loop_free(engine, tmp_path):
    # Opening a named pipe for reading waits until a writer comes: a read on
    # the loop's own thread would stall every task, the writer's included.
    pipe = tmp_path / "tree.xml"
    os.mkfifo(pipe)
    served = []

    async def other_task():
        for turn in range(20):
            served.append(turn)
            await asyncio.sleep(0)

    async def scenario():
        creating = asyncio.create_task(engine.create_tree_from_file(str(pipe)))
        try:
            await asyncio.sleep(0)
            await other_task()
            assert served == list(range(20)) and not creating.done()
        finally:
            await asyncio.to_thread(pipe.write_text, DOCUMENT)
        assert await creating is engine.tree is not None

    run(scenario())


def test_cancelling_during_the_read_leaves_the_tree(engine, tmp_path):
    pipe = tmp_path / "tree.xml"
    os.mkfifo(pipe)

    async def scenario():
        creating = asyncio.create_task(engine.create_tree_from_file(str(pipe)))
        await asyncio.sleep(0)
        creating.cancel()
        try:
            with pytest.raises(asyncio.CancelledError):
                await creating
        finally:
            # The reader still waits in its worker thread; let it finish.
            await asyncio.to_thread(pipe.write_text, DOCUMENT)
        assert engine.tree is None

    run(scenario())
