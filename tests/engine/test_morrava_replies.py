"""Every reply a child makes reaches the call that waits for it, or becomes
that call's error; a reply whose call has ended answers no later call,
readable or not, and keeps neither a stop nor the program's exit waiting."""
import contextlib
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from engine_support import call_in_thread, tree_xml
from process_support import (COUNTER_XML, START_METHODS, HeldInTheChild, far_larger_than_a_pipe,
                             loaded_only_in_a_child, registry_of)
from waiting import wait_until
from process_support import any_engine, cyclic, cyclic_module, engines_collected, method  # noqa: F401 (fixtures)

pytestmark = [
    pytest.mark.timeout(120),
    pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning"),
    pytest.mark.any_start_method,
]

HERE = pathlib.Path(__file__).resolve().parent
# Far above what the calls and stops below need on a loaded machine, far
# below "for ever".
ANSWER_SECONDS = 60
CHANGED_WHILE_PICKLED = "处理命令 get_blackboard_data 时发生错误: dictionary changed size during iteration"


class Interrupted(Exception):
    pass


@contextlib.contextmanager
def interrupted_once(started):
    """Raises Interrupted in this (the main) thread, as Ctrl-C would, once the
    file `started` exists."""
    def interrupt(signum, frame):
        raise Interrupted()

    def interrupt_when_started():
        if wait_until(started.exists, timeout=ANSWER_SECONDS):
            signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)

    previous = signal.signal(signal.SIGUSR1, interrupt)
    interrupter = threading.Thread(target=interrupt_when_started, daemon=True)
    interrupter.start()
    try:
        with pytest.raises(Interrupted):
            yield
    finally:
        interrupter.join(ANSWER_SECONDS)
        signal.signal(signal.SIGUSR1, previous)


def held_reply(engine, tree_id, tmp_path, reduced):
    """Interrupts a get_blackboard_data whose reply the child holds back, then
    lets the child send it, as `reduced` pickles it: a reply no call waits for."""
    started, release = tmp_path / "started", tmp_path / "release"
    engine.set_blackboard_data(tree_id, "held", HeldInTheChild(str(started), str(release), reduced))
    with interrupted_once(started):
        engine.get_blackboard_data(tree_id, "held")
    release.touch()


def test_a_value_a_tick_thread_changes_gets_a_reply_at_every_call(cyclic):
    tree_id = cyclic.create_tree_from_text(tree_xml('<ChangeInPlace out="{out}"/>'))
    cyclic.start_tree_thread(tree_id)

    def out_written():
        # The entry exists from the child's first tick on, which may come
        # after the child has served a few reads.
        try:
            cyclic.get_blackboard_data(tree_id, "out")
        except RuntimeError as error:
            return str(error) == CHANGED_WHILE_PICKLED
        return True

    assert wait_until(out_written, timeout=ANSWER_SECONDS)
    answers = []

    def read_again_and_again():
        for _ in range(400):
            try:
                answers.append(type(cyclic.get_blackboard_data(tree_id, "out")))
            except RuntimeError as error:
                answers.append(str(error))

    reader, _ = call_in_thread(read_again_and_again)
    reader.join(ANSWER_SECONDS)
    # A reply the child could not make is that call's error; one it dropped
    # left its call waiting for ever.
    assert len(answers) == 400, answers[-3:]
    assert set(answers) <= {dict, CHANGED_WHILE_PICKLED}
    assert dict in answers


@pytest.mark.parametrize("next_call, answer, k_after", [
    (lambda engine, tree_id: engine.get_blackboard_data(tree_id, "k"), "mine", "mine"),
    (lambda engine, tree_id: engine.set_blackboard_data(tree_id, "k", "new"), None, "new"),
    (lambda engine, tree_id: engine.get_tree_status(tree_id)["is_running"], False, "mine"),
], ids=["get_blackboard_data", "set_blackboard_data", "get_tree_status"])
def test_an_unreadable_reply_of_an_interrupted_call_answers_no_later_call(any_engine, tmp_path, next_call, answer,
                                                                          k_after):
    tree_id = any_engine.create_tree_from_text(COUNTER_XML)
    any_engine.set_blackboard_data(tree_id, "k", "mine")
    held_reply(any_engine, tree_id, tmp_path, loaded_only_in_a_child)
    assert next_call(any_engine, tree_id) == answer
    assert any_engine.get_blackboard_data(tree_id, "k") == k_after


@pytest.mark.every_start_method
def test_a_stop_does_not_wait_for_a_reply_no_call_reads(any_engine, tmp_path, log_lines):
    tree_id = any_engine.create_tree_from_text(COUNTER_XML)
    child = registry_of(any_engine)[tree_id]
    held_reply(any_engine, tree_id, tmp_path, far_larger_than_a_pipe)
    any_engine.stop_tree(tree_id)
    # Ended by its stop marker; terminated once the stop's bound had passed.
    assert child.exitcode == 0
    assert not [line for line in log_lines.messages("WARNING") if "已强制终止" in line]


@pytest.mark.parametrize("value", [1, bytes(1 << 20)], ids=["small request", "request larger than a pipe"])
def test_a_later_call_reads_past_a_large_reply_no_call_waits_for(any_engine, tmp_path, value):
    tree_id = any_engine.create_tree_from_text(COUNTER_XML)
    held_reply(any_engine, tree_id, tmp_path, far_larger_than_a_pipe)
    # The child takes no request until the reply is out: a request the pipe
    # cannot hold at once goes out only as the call reads that reply.
    any_engine.set_blackboard_data(tree_id, "k", value)
    assert any_engine.get_blackboard_data(tree_id, "k") == value


EXITING_PROGRAM = textwrap.dedent("""
    import multiprocessing
    import pathlib
    import sys
    import time

    sys.path[:0] = [{here!r}, {tests!r}]
    from process_support import COUNTER_XML, register_all
    from test_morrava_replies import held_reply

    if __name__ == "__main__":
        start, module, folder = sys.argv[1:]
        multiprocessing.set_start_method(start)
        engine_module = __import__(module, fromlist=["_"])
        engine_class = getattr(engine_module, "ParallelEngine", None) or engine_module.ParallelCyclicEngine
        engine = register_all(engine_class())
        tree_id = engine.create_tree_from_text(COUNTER_XML)
        held_reply(engine, tree_id, pathlib.Path(folder), __import__("process_support").far_larger_than_a_pipe)
        print("end", time.monotonic(), flush=True)
""")


@pytest.mark.parametrize("start", START_METHODS)
@pytest.mark.parametrize("module", ["norvane.engine.morrava", "norvane.engine.quessant"])
def test_the_exit_does_not_wait_for_a_reply_no_call_reads(tmp_path, start, module):
    script = tmp_path / "program.py"
    script.write_text(EXITING_PROGRAM.format(here=str(HERE), tests=str(HERE.parent)), encoding="utf-8")
    program = subprocess.run([sys.executable, str(script), start, module, str(tmp_path)],
                             capture_output=True, text=True, timeout=ANSWER_SECONDS)
    exited = time.monotonic()
    assert program.returncode == 0, program.stderr
    assert "已强制终止" not in program.stderr and "Traceback" not in program.stderr, program.stderr
    [main_returned] = [float(line.split()[1]) for line in program.stdout.splitlines() if line.startswith("end ")]
    # The exit's stop of a child that takes its marker is quick; a child
    # left writing a reply nobody reads was terminated after the 3 s bound.
    assert exited - main_returned < 2.5, program.stderr
