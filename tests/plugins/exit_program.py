"""Programs that end while the vision plug-ins' threads still work, most
of them without calling `stop()` before the end: `python exit_program.py
SHAPE SOURCE [IMAGE_SIZE]` runs one, which prints "ending" as its main
thread returns. SOURCE is a video file, or for the stream shapes the URL of
a stream the caller serves (trickle_stream.py).

The YOLO shapes build the model from the description Ultralytics ships, so
nothing is downloaded; the caller keeps Ultralytics offline and its settings
in a throw-away directory through the environment (see conftest.py).
IMAGE_SIZE, when given, is the size the model infers at (Ultralytics'
`imgsz`), for quicker runs than at its default of 640.
"""
import os
import sys
import threading
import time

# Long enough for the threads to be at work, short enough for many runs.
SETTLE_SECONDS = 0.3
WAIT_SECONDS = 120.0
# How long a forked child may take to end before it counts as hung.
CHILD_SECONDS = 5.0
image_size = None


class SlowFinalization:
    """Stands for a program whose own finalization takes a while (millions
    of objects to free): the interpreter frees it as it finalizes, while a
    thread still inside a native call may return."""

    SECONDS = 2.5

    def __del__(self):
        time.sleep(self.SECONDS)


def first_frame(clip):
    import cv2

    capture = cv2.VideoCapture(clip)
    ok, frame = capture.read()
    capture.release()
    assert ok
    return frame


def started_reader(source):
    from norvane.plugins.video.capture import ParallVideoCapture

    capture = ParallVideoCapture(source)
    assert capture.start()
    assert capture.get_frame(wait_for_frame=True, timeout=WAIT_SECONDS) is not None
    return capture


def yolo_worker():
    from norvane.plugins.yolo.yolo import YoloThreadedInfer

    worker = YoloThreadedInfer("yolov8n.yaml", [])
    if image_size is not None:
        worker.yolo_model.overrides["imgsz"] = image_size
    return worker


def blur_worker():
    """A worker whose every image is spent inside OpenCV."""
    import cv2
    from norvane.plugins.yolo.infer import VisionInfer

    class Blur(VisionInfer):
        def _process(self, image):
            return cv2.GaussianBlur(image, (31, 31), 0)

    return Blur()


def wait_for_result(worker):
    deadline = time.monotonic() + WAIT_SECONDS
    while worker.get_result() is None:
        assert time.monotonic() < deadline, "no result"
        time.sleep(0.01)


def in_background(work):
    """Runs `work(ready)` in a daemon thread; returns once it sets `ready`."""
    ready = threading.Event()
    threading.Thread(target=work, args=(ready,), daemon=True).start()
    assert ready.wait(WAIT_SECONDS)


def four_readers(clip):
    readers = [started_reader(clip) for _ in range(4)]
    time.sleep(SETTLE_SECONDS)
    return readers


def reader_feeding_workers(clip):
    capture = started_reader(clip)
    workers = [yolo_worker() for _ in range(2)]

    def feed(ready):
        ready.set()
        while True:
            frame = capture.get_frame(wait_for_frame=True)
            if frame is not None:
                for worker in workers:
                    worker.process(frame)

    in_background(feed)
    for worker in workers:
        wait_for_result(worker)
    time.sleep(SETTLE_SECONDS)
    return capture, workers


def busy_worker(clip):
    frame = first_frame(clip)
    worker = yolo_worker()
    worker.process(frame)
    wait_for_result(worker)
    # Two more, so that the worker is inside the model as the program ends.
    worker.process(frame)
    worker.process(frame.copy())
    return worker


def paused_reader(clip):
    capture = started_reader(clip)
    capture.pause()
    time.sleep(SETTLE_SECONDS)
    return capture


def idle_worker(clip):
    frame = first_frame(clip)
    worker = yolo_worker()
    worker.process(frame)
    wait_for_result(worker)
    time.sleep(SETTLE_SECONDS)
    return worker


def readers_started_during_the_exit(clip):
    from norvane.plugins.video.capture import ParallVideoCapture

    def keep_starting(ready):
        readers = []
        while True:
            capture = ParallVideoCapture(clip)
            if not capture.start():
                return
            readers.append(capture)
            ready.set()
            time.sleep(0.02)

    in_background(keep_starting)
    time.sleep(SETTLE_SECONDS)


def workers_made_during_the_exit(clip):
    frame = first_frame(clip)

    def keep_making(ready):
        workers = []
        while True:
            workers.append(blur_worker())
            ready.set()
            for _ in range(5):
                for worker in workers:
                    worker.process(frame)
                time.sleep(0.01)

    in_background(keep_making)
    time.sleep(SETTLE_SECONDS)


def stop_after_the_exit_stop(clip):
    import atexit

    kept = []

    def stop_again():
        for thing in kept:
            thing.stop()
        print("stopped again", flush=True)

    # Before the plug-ins are imported, so that it runs after their own
    # exit stop: exit hooks run last registered first.
    atexit.register(stop_again)
    kept.append(started_reader(clip))
    worker = yolo_worker()
    worker.process(first_frame(clip))
    kept.append(worker)
    time.sleep(SETTLE_SECONDS)


def waiting_inside_a_read(capture, frames_sent):
    """Returns once `capture`'s reader has published the frames the stream
    sent and waits inside OpenCV's read for the next one."""
    deadline = time.monotonic() + WAIT_SECONDS
    while capture.current_frame_number < frames_sent:
        assert time.monotonic() < deadline, "the frames sent never came"
        time.sleep(0.01)
    time.sleep(SETTLE_SECONDS)
    return capture


def read_in_hand(stream):
    """A reader inside OpenCV's read of a stream whose next frame comes only
    after the program's end."""
    return waiting_inside_a_read(started_reader(stream), 2), SlowFinalization()


def read_in_hand_after_stop(stream):
    capture = waiting_inside_a_read(started_reader(stream), 2)
    # Gives up after its second, with the read still in hand.
    capture.stop()
    return capture, SlowFinalization()


def reads_in_hand_after_stop_and_start(stream):
    """Two readers of one object inside their reads: the one a `stop` gave
    up on, and the one the next `start` made."""
    capture = waiting_inside_a_read(started_reader(stream), 2)
    capture.stop()
    assert capture.start()
    return waiting_inside_a_read(capture, 4), SlowFinalization()


def reads_stalled(stream):
    """Readers of a stream that sends nothing more while it holds the
    connection open."""
    return [waiting_inside_a_read(started_reader(stream), 2) for _ in range(2)], SlowFinalization()


def image_in_hand(stream):
    """A worker whose image takes longer than any stop: its `_process` is
    inside OpenCV's open of a stream that sends its first frames only after
    the program's end."""
    import cv2
    from norvane.plugins.yolo.infer import VisionInfer

    entered = threading.Event()

    class StreamWorker(VisionInfer):
        def _process(self, url):
            entered.set()
            capture = cv2.VideoCapture(url)
            frame = capture.read()[1]
            capture.release()
            return frame

    worker = StreamWorker()
    worker.process(stream)
    assert entered.wait(WAIT_SECONDS)
    return worker, SlowFinalization()


def forked_child(clip, child_work):
    """Forks while a reader and a worker run; the child does `child_work`
    and ends normally. Prints how the child ended."""
    capture = started_reader(clip)
    worker = blur_worker()
    worker.process(first_frame(clip))
    wait_for_result(worker)
    child = os.fork()
    if child == 0:
        child_work(clip, capture, worker)
        sys.exit(0)
    deadline = time.monotonic() + CHILD_SECONDS
    while time.monotonic() < deadline:
        ended, status = os.waitpid(child, os.WNOHANG)
        if ended:
            print(f"child ended, status {os.waitstatus_to_exitcode(status)}", flush=True)
            return capture, worker
        time.sleep(0.02)
    os.kill(child, 9)
    os.waitpid(child, 0)
    print("child hung", flush=True)
    return capture, worker


def forked_child_that_only_ends(clip):
    return forked_child(clip, lambda *unused: None)


def use_the_parents_objects(clip, capture, worker):
    """What a child may do with its copies of the parent's reader and
    worker: they run no thread here, and stop at once."""
    print(f"child: reader running {capture.is_running()}, frame kept {capture.get_frame() is not None}", flush=True)
    capture.stop()
    worker.process(first_frame(clip))
    worker.stop()
    # A reader of its own, left to the child's exit stop.
    started_reader(clip)


def forked_child_that_uses_the_parents_readers(clip):
    return forked_child(clip, use_the_parents_objects)


def made_in_exit_hooks(clip):
    """A worker and a reader made in an exit hook that runs before the
    plug-ins' own exit stop, and in one that runs after it."""
    import atexit

    def make(when):
        from norvane.plugins.video.capture import ParallVideoCapture
        from norvane.plugins.yolo.infer import VisionInfer

        try:
            VisionInfer()
            print(f"{when}: worker made", flush=True)
        except RuntimeError as refused:
            print(f"{when}: worker refused: {refused}", flush=True)
        print(f"{when}: reader started {ParallVideoCapture(clip).start()}", flush=True)

    # Exit hooks run last registered first; the plug-ins register theirs
    # as they are imported.
    atexit.register(make, "after")
    import norvane.plugins.video.capture
    import norvane.plugins.yolo.infer
    atexit.register(make, "before")


SHAPES = {
    "four readers": four_readers,
    "reader feeding workers": reader_feeding_workers,
    "busy worker": busy_worker,
    "paused reader": paused_reader,
    "idle worker": idle_worker,
    "readers started during the exit": readers_started_during_the_exit,
    "workers made during the exit": workers_made_during_the_exit,
    "stop after the exit stop": stop_after_the_exit_stop,
    "read in hand": read_in_hand,
    "read in hand after stop": read_in_hand_after_stop,
    "reads in hand after stop and start": reads_in_hand_after_stop_and_start,
    "reads stalled": reads_stalled,
    "image in hand": image_in_hand,
    "forked child that only ends": forked_child_that_only_ends,
    "forked child that uses the parent's readers": forked_child_that_uses_the_parents_readers,
    "made in exit hooks": made_in_exit_hooks,
}

if __name__ == "__main__":
    shape, source = sys.argv[1], sys.argv[2]
    if len(sys.argv) > 3:
        image_size = int(sys.argv[3])
    # Kept to the end, as a program's own variables are.
    kept = SHAPES[shape](source)
    print("ending", flush=True)
