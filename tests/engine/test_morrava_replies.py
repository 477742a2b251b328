"""Every reply a child makes reaches the call that waits for it, or becomes
that call's error; a reply whose call has ended answers no later call,
readable or not."""
import contextlib
import signal
import threading

import pytest

from engine_support import call_in_thread, tree_xml
from process_support import COUNTER_XML, HeldInTheChild, far_larger_than_a_pipe, loaded_only_in_a_child
from waiting import wait_until
from process_support import any_engine, cyclic, cyclic_module, engines_collected, method  # noqa: F401 (fixtures)

pytestmark = [
    pytest.mark.timeout(120),
    pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning"),
]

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


def test_a_later_call_reads_past_a_large_reply_no_call_waits_for(any_engine, tmp_path):
    tree_id = any_engine.create_tree_from_text(COUNTER_XML)
    held_reply(any_engine, tree_id, tmp_path, far_larger_than_a_pipe)
    any_engine.set_blackboard_data(tree_id, "k", 1)
    assert any_engine.get_blackboard_data(tree_id, "k") == 1
