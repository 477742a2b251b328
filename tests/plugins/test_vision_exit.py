"""A program may end without stopping its video readers and inference
workers: the plug-ins stop them as the interpreter exits, before it
finalizes, and the program ends with status 0 and no abort.

Each shape of exit_program.py runs several times in a fresh interpreter,
with a real OpenCV clip and, for the YOLO shapes, the real Ultralytics model
built from the description it ships.
"""
import gc
import pathlib
import subprocess
import sys
import time
import weakref

import pytest

pytestmark = pytest.mark.timeout(600)

PROGRAM = pathlib.Path(__file__).with_name("exit_program.py")
ABORT_TEXTS = ("terminate called", "exception not rethrown", "Fatal Python error", "Segmentation fault")
# Ultralytics' default of 640 takes seconds an image on a loaded CPU.
IMAGE_SIZE = "320"
# Readers are stopped side by side, within about one stop bound (1 s) in
# all; one after another, four blocked readers would take four.
READERS_STOP_BOUND = 3.5


@pytest.fixture(scope="module")
def clip(tmp_path_factory):
    """640x480 frames of noise, which keep the readers decoding."""
    import cv2
    import numpy as np

    path = str(tmp_path_factory.mktemp("exit") / "clip.avi")
    writer = cv2.VideoWriter(path, cv2.VideoWriter_fourcc(*"MJPG"), 25.0, (640, 480))
    noise = np.random.default_rng(0)
    for _ in range(50):
        writer.write(noise.integers(0, 256, (480, 640, 3), dtype=np.uint8))
    writer.release()
    return path


def run_program(shape, clip, stderr_file):
    """Runs one shape; returns its status, its output and the seconds from
    its "ending" line to its end."""
    with open(stderr_file, "w+") as stderr:
        child = subprocess.Popen([sys.executable, str(PROGRAM), shape, clip, IMAGE_SIZE],
                                 stdout=subprocess.PIPE, stderr=stderr, text=True)
        try:
            lines = []
            # Ultralytics may first say that it made its settings file.
            while not lines or lines[-1] not in ("ending\n", ""):
                lines.append(child.stdout.readline())
            ended = time.monotonic()
            rest, _ = child.communicate(timeout=180)
            exit_seconds = time.monotonic() - ended
        finally:
            if child.poll() is None:
                child.kill()
                child.communicate()
        stderr.seek(0)
        return child.returncode, "".join(lines) + rest, stderr.read(), exit_seconds


@pytest.mark.parametrize(
    "shape, runs, printed, exit_bound",
    [
        ("four readers", 5, "ending\n", None),
        ("reader feeding workers", 3, "ending\n", None),
        ("busy worker", 3, "ending\n", None),
        ("paused reader", 3, "ending\n", None),
        ("idle worker", 2, "ending\n", None),
        ("readers started during the exit", 5, "ending\n", None),
        ("workers made during the exit", 5, "ending\n", None),
        ("stop after the exit stop", 2, "ending\nstopped again\n", None),
        ("readers blocked in stream reads", 2, "ending\n", READERS_STOP_BOUND),
    ],
)
def test_a_program_that_forgets_stop_ends_cleanly(clip, tmp_path, shape, runs, printed, exit_bound):
    for _ in range(runs):
        status, output, errors, exit_seconds = run_program(shape, clip, tmp_path / "stderr")
        aborts = [line for line in errors.splitlines() if any(text in line for text in ABORT_TEXTS)]
        assert (status, aborts) == (0, []), errors[-3000:]
        assert output.endswith(printed)
        if exit_bound is not None:
            assert exit_seconds < exit_bound


def test_the_exit_stop_keeps_no_stopped_reader_or_worker_alive(clip):
    from norvane.plugins.video.capture import ParallVideoCapture
    from norvane.plugins.yolo.infer import VisionInfer

    class Echo(VisionInfer):
        def _process(self, image):
            return image

    capture = ParallVideoCapture(clip)
    assert capture.start()
    worker = Echo()
    capture.stop()
    worker.stop()
    gone = [weakref.ref(capture), weakref.ref(worker)]

    del capture, worker
    gc.collect()

    assert [ref() for ref in gone] == [None, None]
