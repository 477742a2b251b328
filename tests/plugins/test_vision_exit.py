"""A program may end without stopping its video readers and inference
workers: the plug-ins stop them as the interpreter exits, before it
finalizes, and the program ends with status 0 and no abort, also while a
read or an image is still in hand, and in a forked child.

Each shape of exit_program.py runs in a fresh interpreter, with a real
OpenCV clip or a loopback stream, and for the YOLO shapes the real
Ultralytics model built from the description it ships.
"""
import gc
import os
import pathlib
import subprocess
import sys
import time
import weakref

import pytest

from long_forms import quick_and_long
from trickle_stream import TrickleStream

pytestmark = pytest.mark.timeout(600)

PROGRAM = pathlib.Path(__file__).with_name("exit_program.py")
ABORT_TEXTS = ("terminate called", "exception not rethrown", "Fatal Python error", "Segmentation fault")
# Ultralytics' default of 640 takes seconds an image on a loaded CPU.
IMAGE_SIZE = "320"
# What a stop waits for a reader, how long the exit waits for a worker's
# image before it says so, and the longest it used to wait for that image:
# a read or image in hand past these must still be waited for.
READER_STOP_SECONDS = 1.0
WORKER_EXIT_QUIET_SECONDS = 1.0
WORKER_EXIT_SECONDS_BEFORE = 10.0
# As the exit program's slow finalization takes.
FINALIZATION_SECONDS = 2.5
READS_WAITED = "退出前等待视频读取返回: "
IMAGES_WAITED = "退出前等待推理线程处理完手中的图像: "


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


@pytest.fixture
def streams():
    """Makes TrickleStreams and closes them after the test."""
    made = []

    def make(**kwargs):
        made.append(TrickleStream(**kwargs))
        return made[-1]

    yield make
    for stream in made:
        stream.close()


def run_program(shape, source, stderr_file, at_ending=None, env=None):
    """Runs one shape, calling `at_ending()` when it prints "ending";
    returns its status, its output, its errors and the seconds from its
    "ending" line to its end."""
    with open(stderr_file, "w+") as stderr:
        child = subprocess.Popen([sys.executable, str(PROGRAM), shape, source, IMAGE_SIZE],
                                 stdout=subprocess.PIPE, stderr=stderr, text=True,
                                 env=None if env is None else {**os.environ, **env})
        try:
            lines = []
            # Ultralytics may first say that it made its settings file.
            while not lines or lines[-1] not in ("ending\n", ""):
                lines.append(child.stdout.readline())
            ended = time.monotonic()
            if at_ending is not None:
                at_ending()
            child.wait(timeout=180)
            exit_seconds = time.monotonic() - ended
            # Through the same reader as the lines: it may hold the rest.
            rest = child.stdout.read()
        finally:
            if child.poll() is None:
                child.kill()
                child.communicate()
        stderr.seek(0)
        return child.returncode, "".join(lines) + rest, stderr.read(), exit_seconds


# Each shape runs once; under `make stress` as many times as the table says,
# for the rare moments of an exit that a single run may miss.
@pytest.mark.parametrize("repeated", quick_and_long("repeated", False, True))
@pytest.mark.parametrize(
    "shape, runs, printed",
    [
        ("four readers", 5, "ending\n"),
        ("reader feeding workers", 3, "ending\n"),
        ("busy worker", 3, "ending\n"),
        ("paused reader", 3, "ending\n"),
        ("idle worker", 2, "ending\n"),
        ("readers started during the exit", 5, "ending\n"),
        ("workers made during the exit", 5, "ending\n"),
        ("stop after the exit stop", 2, "ending\nstopped again\n"),
    ],
)
def test_a_program_that_forgets_stop_ends_cleanly(clip, tmp_path, shape, runs, printed, repeated):
    for _ in range(runs if repeated else 1):
        status, output, errors, _ = run_program(shape, clip, tmp_path / "stderr")
        assert_ended_cleanly(status, errors)
        assert output.endswith(printed)


def assert_ended_cleanly(status, errors):
    aborts = [line for line in errors.splitlines() if any(text in line for text in ABORT_TEXTS)]
    assert (status, aborts) == (0, []), errors[-3000:]


def warnings_with(text, errors):
    return [line for line in errors.splitlines() if "WARNING" in line and text in line]


# The stream holds each reader's next frame (connection by connection, in
# the order the program opened them) until the given seconds after the
# program's end: past the stop's second, while the program finalizes.
@pytest.mark.parametrize(
    "shape, release_after",
    [
        ("read in hand", [1.5]),
        ("read in hand after stop", [1.5]),
        # The reader a stop gave up on gets its frame last.
        ("reads in hand after stop and start", [2.2, 1.5]),
    ],
)
def test_the_exit_waits_for_a_read_in_hand(streams, tmp_path, shape, release_after):
    stream = streams()

    def release():
        for connection, seconds in enumerate(release_after):
            stream.release_after(seconds, connection)

    status, output, errors, exit_seconds = run_program(shape, stream.url, tmp_path / "stderr", release)

    assert_ended_cleanly(status, errors)
    assert len(warnings_with(READS_WAITED + stream.url, errors)) == 1, errors[-3000:]
    assert max(release_after) < exit_seconds < max(release_after) + FINALIZATION_SECONDS + 10.0


def test_a_stalled_stream_holds_the_exit_only_until_the_read_times_out(streams, tmp_path):
    # FFmpeg's own read timeout, shortened from OpenCV's 30 s for the test.
    read_timeout = 2.0
    stream = streams()
    env = {"OPENCV_FFMPEG_CAPTURE_OPTIONS": f"rw_timeout;{int(read_timeout * 1e6)}"}

    status, output, errors, exit_seconds = run_program("reads stalled", stream.url, tmp_path / "stderr", env=env)

    assert_ended_cleanly(status, errors)
    assert len(warnings_with(READS_WAITED + stream.url, errors)) == 1, errors[-3000:]
    assert READER_STOP_SECONDS < exit_seconds < read_timeout + FINALIZATION_SECONDS + 10.0


@pytest.mark.parametrize("release_after", quick_and_long("release_after", WORKER_EXIT_QUIET_SECONDS + 0.8,
                                                           WORKER_EXIT_SECONDS_BEFORE + 0.8))
def test_the_exit_waits_for_an_image_in_hand(streams, tmp_path, release_after):
    stream = streams(first=0, later=2)

    status, output, errors, exit_seconds = run_program(
        "image in hand", stream.url, tmp_path / "stderr", lambda: stream.release_after(release_after))

    assert_ended_cleanly(status, errors)
    assert warnings_with(IMAGES_WAITED, errors) == [warnings_with(IMAGES_WAITED + "StreamWorker", errors)[0]]
    assert release_after < exit_seconds < release_after + FINALIZATION_SECONDS + 10.0


@pytest.mark.parametrize(
    "shape, child_printed",
    [
        ("forked child that only ends", ""),
        ("forked child that uses the parent's readers", "child: reader running False, frame kept True\n"),
    ],
)
def test_a_forked_child_forgets_the_parents_readers_and_workers(clip, tmp_path, shape, child_printed):
    status, output, errors, _ = run_program(shape, clip, tmp_path / "stderr")

    assert_ended_cleanly(status, errors)
    assert output == child_printed + "child ended, status 0\nending\n", errors[-3000:]


def test_no_thread_starts_in_an_exit_hook(clip, tmp_path):
    status, output, errors, _ = run_program("made in exit hooks", clip, tmp_path / "stderr")

    assert_ended_cleanly(status, errors)
    refused = "worker refused: can't create new thread at interpreter shutdown"
    assert output == f"ending\nbefore: {refused}\nbefore: reader started False\n" \
                     f"after: {refused}\nafter: reader started False\n"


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
