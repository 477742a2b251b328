"""The threaded inference worker: newest images first, results, stop, errors."""
import queue
import threading
import time

import pytest

from norvane.plugins.yolo.infer import VisionInfer
from vision_support import forked
from waiting import inside_a_join, on_reaching, wait_until

pytestmark = pytest.mark.timeout(20)


class Recorder(VisionInfer):
    """Records every image; images listed in `hold` block until released."""

    def _init_algorithm(self, *args, **kwargs):
        self.init_calls = [(args, kwargs, self._thread.is_alive())]
        self.seen = []
        self.hold = {}
        self.raises = {}

    def _process(self, image):
        self.seen.append(image)
        gate = self.hold.get(image)
        if gate is not None:
            gate.wait(5.0)
        if image in self.raises:
            raise self.raises[image]
        return ("result", image)


@pytest.fixture
def workers():
    made = []

    def make(cls=Recorder, *args, **kwargs):
        worker = cls(*args, **kwargs)
        made.append(worker)
        return worker

    yield make
    for worker in made:
        for gate in getattr(worker, "hold", {}).values():
            gate.set()
        worker._stop_event.set()
        worker._thread.join(timeout=5.0)
        assert not worker._thread.is_alive()


def hold(worker, image):
    gate = threading.Event()
    worker.hold[image] = gate
    return gate


def test_busy_worker_keeps_the_two_newest_images(workers):
    worker = workers()
    gate = hold(worker, 0)
    worker.process(0)
    assert wait_until(lambda: worker.seen == [0])

    assert [worker.process(image) for image in (1, 2, 3)] == [None, None, None]
    gate.set()

    assert wait_until(lambda: worker.get_result() == ("result", 3))
    assert worker.seen == [0, 2, 3]


def test_results_are_the_objects_process_returned(workers):
    class Echo(VisionInfer):
        def _process(self, image):
            return image

    worker = workers(Echo)
    assert worker.get_result() is None
    image = object()
    worker.process(image)
    assert wait_until(lambda: worker.get_result() is image)
    assert worker.get_result() is image
    worker.process(None)
    assert wait_until(lambda: worker.get_result() is None)


def test_init_algorithm_gets_the_constructor_arguments_before_the_worker_runs(workers):
    worker = workers(Recorder, "model.pt", ["a"], task="track")
    assert worker.init_calls == [(("model.pt", ["a"]), {"task": "track"}, False)]
    assert worker._thread.is_alive() and worker._thread.daemon


def test_failing_init_algorithm_leaves_no_worker():
    class Broken(VisionInfer):
        def _init_algorithm(self, *args, **kwargs):
            raise ValueError("bad model")

    before = set(threading.enumerate())
    with pytest.raises(ValueError, match="bad model"):
        Broken()
    assert set(threading.enumerate()) - before == set()


@pytest.mark.parametrize(
    "error, logged",
    [
        (RuntimeError("model exploded"), "图像处理时发生错误: model exploded"),
        (queue.Empty(), None),
    ],
)
def test_a_failing_image_is_skipped_and_the_worker_goes_on(workers, logs, error, logged):
    worker = workers()
    worker.raises[1] = error
    worker.process(0)
    assert wait_until(lambda: worker.get_result() == ("result", 0))

    worker.process(1)
    assert wait_until(lambda: 1 in worker.seen)
    worker.process(2)

    assert wait_until(lambda: worker.get_result() == ("result", 2))
    assert worker._thread.is_alive()
    errors = logs.lines("ERROR")
    assert errors == ([logged] if logged else [])


def test_bare_worker_reports_the_missing_hook(workers, logs):
    worker = workers(VisionInfer)
    worker.process(object())

    assert logs.wait_for("图像处理时发生错误: 请在子类中实现 _process 方法")
    assert worker.get_result() is None
    began = time.monotonic()
    worker.stop()
    assert time.monotonic() - began < 1.0


def test_stop_on_an_idle_worker(workers):
    worker = workers()
    began = time.monotonic()
    worker.stop()
    assert time.monotonic() - began < 0.5
    assert not worker._thread.is_alive()
    worker.stop()


def test_stop_on_a_busy_worker_waits_for_the_current_image(workers):
    worker = workers()
    gate = hold(worker, 5)
    worker.process(5)
    assert wait_until(lambda: worker.seen == [5])
    joining = threading.Event()

    def stop():
        with on_reaching(inside_a_join, joining.set):
            worker.stop()

    stopper = threading.Thread(target=stop)
    stopper.start()
    # The stop waits for the worker's end.
    assert joining.wait(5.0)
    assert stopper.is_alive()

    gate.set()
    stopper.join(timeout=5.0)

    assert not stopper.is_alive() and not worker._thread.is_alive()
    assert worker.get_result() == ("result", 5)
    # After stop, images still queue (newest first) but nobody takes them.
    for image in (6, 7, 8):
        assert worker.process(image) is None
    assert list(worker._input_queue.queue) == [7, 8]
    assert worker.seen == [5]


def test_stop_from_inside_process_does_not_wait_for_itself(workers):
    class SelfStopping(VisionInfer):
        def _process(self, image):
            self.stop()
            return "stopped"

    worker = workers(SelfStopping)
    worker.process(1)
    worker._thread.join(timeout=3.0)
    assert not worker._thread.is_alive()
    assert worker.get_result() == "stopped"


class ScriptedQueue(queue.Queue):
    """A full queue whose next operations are scripted, to replay races."""

    def __init__(self, script):
        super().__init__(maxsize=2)
        self.script = list(script)

    def _scripted(self, name):
        if self.script and self.script[0][0] == name:
            return self.script.pop(0)[1]
        return None

    def put_nowait(self, item):
        action = self._scripted("put")
        if action is not None:
            action(self)
        return super().put_nowait(item)

    def get_nowait(self):
        action = self._scripted("get")
        if action is not None:
            action(self)
        return super().get_nowait()


def drain(q):
    while not q.empty():
        queue.Queue.get_nowait(q)


def refill(q):
    while not q.full():
        queue.Queue.put_nowait(q, "other")


@pytest.mark.parametrize(
    "script, left",
    [
        # the worker took both waiting images between the full put and the removal
        ([("get", drain)], ["new"]),
        # another producer refilled the freed place before the second put
        ([("put", lambda q: None), ("put", refill)], ["other", "new"]),
    ],
)
def test_process_always_queues_the_newest_image(script, left):
    worker = VisionInfer.__new__(VisionInfer)
    worker._input_queue = ScriptedQueue(script)
    refill(worker._input_queue)

    assert worker.process("new") is None

    assert list(worker._input_queue.queue) == left


# Each lock as a parent thread holds it at the fork: inside `stop`'s `set`,
# reading the result, putting an image.
@pytest.mark.parametrize(
    "held, call",
    [
        (lambda worker: worker._stop_event._cond, lambda worker: worker.stop()),
        (lambda worker: worker._result_lock, lambda worker: worker.get_result()),
        (lambda worker: worker._input_queue.mutex, lambda worker: worker.process("image")),
    ],
    ids=["stop", "get_result", "process"],
)
def test_a_forked_child_never_waits_for_a_lock_a_parent_thread_held(workers, held, call):
    worker = workers()
    with held(worker):
        assert forked(lambda: call(worker)) == 0
