"""The threaded video reader against real MJPG files."""
import gc
import sys
import threading
import time
import weakref

import pytest

from norvane.plugins.video.capture import ParallVideoCapture
from vision_support import frame_index
from waiting import wait_until

pytestmark = pytest.mark.timeout(30)


def wait_for_number(capture, predicate, timeout=3.0):
    """Polls get_frame_with_number until predicate(number, frame) holds."""
    found = []

    def check():
        number, frame = capture.get_frame_with_number()
        if number is not None and predicate(number, frame):
            found.append((number, frame))
            return True
        return False

    assert wait_until(check, timeout), "the reader never published the expected frame"
    return found[0]


def test_start_reports_the_video_and_publishes_numbered_frames(make_video, captures, logs):
    path = make_video(frames=30, fps=50.0, size=(64, 48))
    capture = captures(path)

    assert capture.start() is True

    assert (capture.width, capture.height, capture.frame_count) == (64, 48, 30)
    assert capture.fps == pytest.approx(50.0)
    assert capture.duration == pytest.approx(0.6)
    assert "视频信息: 分辨率=64x48, 帧率=50.00fps, 总帧数=30, 时长=0.60秒" in logs.lines("INFO")
    assert capture.is_running() and capture.thread.daemon
    number, frame = wait_for_number(capture, lambda n, f: True)
    assert frame_index(frame) == number - 1
    number, frame = wait_for_number(capture, lambda n, f: n >= 5)
    assert frame_index(frame) == number - 1


def test_second_start_keeps_the_single_reader(make_video, captures, logs):
    capture = captures(make_video())
    assert capture.start()
    reader = capture.thread

    assert capture.start() is True

    assert capture.thread is reader
    assert logs.lines("WARNING").count("视频捕获已经在运行中") == 1


def test_end_of_file_without_reload_ends_the_reader(make_video, captures, logs):
    path = make_video(frames=8, fps=100.0)
    capture = captures(path, auto_reload=False)
    assert capture.start()

    assert wait_until(lambda: not capture.is_running())

    capture.thread.join(timeout=2.0)
    assert not capture.thread.is_alive()
    assert "视频读取结束或出错" in logs.lines("WARNING")
    assert not any("正在重新加载视频" in line for line in logs.lines())
    assert capture.cap is not None
    number, frame = capture.get_frame_with_number()
    assert (number, frame_index(frame)) == (8, 7)
    capture.frame_ready.clear()
    assert capture.get_frame(wait_for_frame=True, timeout=0.1) is not None
    assert not capture.frame_ready.is_set()

    # A new start opens the file again and counts on from the old number:
    # position k of the file comes back numbered 9 + k.
    assert capture.start()
    number, frame = wait_for_number(capture, lambda n, f: n > 8)
    assert frame_index(frame) == number - 9


def test_end_of_file_with_reload_plays_in_a_loop(make_video, captures, logs):
    path = make_video(frames=6, fps=100.0)
    capture = captures(path)
    assert capture.start()
    interval_before = capture.fps

    assert logs.wait_for(f"正在重新加载视频: {path}...")
    number, frame = wait_for_number(capture, lambda n, f: 1 <= n <= 2)

    assert frame_index(frame) == number - 1
    assert "视频读取结束或出错" in logs.lines("WARNING")
    assert capture.fps == interval_before and capture.frame_count == 6
    assert capture.is_running()


def test_pause_resume_and_seek_on_a_paused_reader(make_video, captures, logs, reader_clock):
    path = make_video(frames=60, fps=50.0)
    capture = captures(path)
    assert capture.start()
    wait_for_number(capture, lambda n, f: n >= 2)

    reader_clock.pause(capture)
    capture.pause()
    assert capture.is_paused()
    assert logs.lines("INFO").count("视频捕获已暂停") == 1
    held = capture.get_frame_with_number()[0]
    time.sleep(0.2)
    assert capture.get_frame_with_number()[0] == held

    assert capture.seek(40) is True
    assert "已跳转到帧 40" in logs.lines("INFO")
    number, frame = capture.get_frame_with_number()
    assert (number, frame_index(frame)) == (40, 40)
    capture.frame_ready.clear()
    began = time.monotonic()
    frame = capture.get_frame(wait_for_frame=True, timeout=0.2)
    assert time.monotonic() - began >= 0.18
    assert frame_index(frame) == 40

    capture.resume()
    assert not capture.is_paused()
    assert "视频捕获已恢复" in logs.lines("INFO")
    # The reader goes on from the position after the seek target.
    number, frame = wait_for_number(capture, lambda n, f: n != 40)
    assert number > 40 and frame_index(frame) == number


# The reader reads back to back, so a pause mostly finds a read in progress.
# Each trial pauses (and seeks), waits until the paused reader naps, when any
# read begun before the pause is past the point where it would publish, and
# looks: the latest frame must be the one there was when pause() returned
# (or the seek's). After resume() the frames go on in order, none skipped.
@pytest.mark.parametrize("seek_to", [None, 10])
def test_no_frame_is_published_after_pause_returns(make_video, captures, reader_clock, seek_to):
    capture = captures(make_video(frames=400, fps=1000.0), auto_reload=False)
    assert capture.start()
    wait_for_number(capture, lambda n, f: True)
    for trial in range(15):
        reader_clock.paused_idle.clear()
        capture.pause()
        expected = capture.get_frame_with_number()[0]
        if seek_to is not None:
            assert capture.seek(seek_to) is True
            expected = seek_to
        assert reader_clock.paused_idle.wait(3.0), "the paused reader never napped"
        assert capture.get_frame_with_number()[0] == expected, f"trial {trial}"
        capture.resume()
        number, frame = wait_for_number(capture, lambda n, f: n > expected)
        # Numbered as published: frame i of the file is number i + 1, but a
        # seek's frame is numbered by its index, and so are those after it.
        assert frame_index(frame) == number - (seek_to is None), f"trial {trial}"


@pytest.mark.parametrize(
    "target, accepted, message",
    [
        (-1, False, "帧号 -1 超出范围 [0, 99]"),
        (0, True, "已跳转到帧 0"),
        (99, True, "已跳转到帧 99"),
        (100, False, "帧号 100 超出范围 [0, 99]"),
    ],
)
def test_seek_range(make_video, captures, logs, reader_clock, target, accepted, message):
    capture = captures(make_video(frames=100, fps=25.0))
    assert capture.start()
    reader_clock.pause(capture)

    assert capture.seek(target) is accepted

    assert message in logs.lines()
    if accepted:
        assert frame_index(capture.get_frame()) == target


def test_seek_needs_a_running_reader(make_video, captures, logs):
    capture = captures(make_video(frames=4, fps=100.0), auto_reload=False)
    assert capture.seek(0) is False
    assert capture.start()
    assert wait_until(lambda: not capture.is_running())

    assert capture.seek(0) is False

    assert logs.lines("ERROR").count("视频未运行，无法跳转") == 2


def test_seek_with_a_string_raises_the_comparison_error(make_video, captures, logs):
    capture = captures(make_video())
    assert capture.start()
    with pytest.raises(TypeError):
        capture.seek("3")
    assert logs.lines("ERROR") == []


def test_frame_access_before_any_frame(captures):
    capture = captures("never-opened.avi")

    assert capture.get_frame() is None
    began = time.monotonic()
    assert capture.get_frame(wait_for_frame=True, timeout=0.3) is None
    assert 0.25 <= time.monotonic() - began < 2.0
    assert capture.get_frame_with_number() == (None, None)
    assert capture.get_video_info() == {
        "width": 0, "height": 0, "fps": 0, "frame_count": 0, "duration": 0,
        "is_running": False, "is_paused": False, "current_frame": 0,
    }


@pytest.mark.parametrize("timeout", ["0.1", None])
def test_get_frame_refuses_a_timeout_that_is_no_number(captures, timeout):
    with pytest.raises(TypeError):
        captures("x.avi").get_frame(False, timeout)


def test_waiting_get_frame_consumes_the_ready_signal(make_video, captures, reader_clock):
    capture = captures(make_video(frames=30, fps=50.0))
    assert capture.start()
    wait_for_number(capture, lambda n, f: True)
    reader_clock.pause(capture)
    capture.frame_ready.set()

    began = time.monotonic()
    first = capture.get_frame(wait_for_frame=True, timeout=1.0)
    assert time.monotonic() - began < 0.5
    assert not capture.frame_ready.is_set()
    began = time.monotonic()
    second = capture.get_frame(wait_for_frame=True, timeout=0.2)
    assert time.monotonic() - began >= 0.18

    assert first is not second and (first == second).all()
    first[:] = 0
    assert (capture.get_frame() == second).all()


def test_a_source_that_does_not_open(captures, logs, tmp_path):
    path = str(tmp_path / "missing.avi")
    capture = captures(path)

    assert capture.start() is False

    assert f"无法打开视频: {path}" in logs.lines("ERROR")
    assert not capture.is_running() and capture.cap is not None
    capture.stop()
    assert capture.cap is None


def test_stop_without_start_and_twice(captures):
    capture = captures("x.avi")
    capture.stop()
    capture.stop()
    assert capture.cap is None and capture.thread is None and not capture.is_running()


def test_paused_reader_stays_paused_across_stop_and_start(make_video, captures):
    capture = captures(make_video(frames=60, fps=50.0))
    assert capture.start()
    wait_for_number(capture, lambda n, f: True)
    capture.pause()
    capture.stop()
    held = capture.get_frame_with_number()[0]

    assert capture.start()
    time.sleep(0.3)
    assert capture.is_paused() and capture.get_frame_with_number()[0] == held
    capture.resume()
    wait_for_number(capture, lambda n, f: n > held)


def test_reader_keeps_its_pace(make_video, captures):
    capture = captures(make_video(frames=200, fps=25.0))
    assert capture.start()
    wait_for_number(capture, lambda n, f: True)
    # The clock starts before the first look, so every frame counted after
    # it was published within `elapsed`.
    began = time.monotonic()
    first = capture.get_frame_with_number()[0]
    time.sleep(0.6)
    published = capture.get_frame_with_number()[0] - first
    elapsed = time.monotonic() - began
    # One frame per 0.04 s plus the decode time: never faster than the rate.
    assert published <= elapsed / 0.04 + 1
    assert published >= 5


@pytest.mark.timeout(60)
def test_stop_start_cycles_beside_busy_callers(make_video, captures):
    capture = captures(make_video(frames=40, fps=200.0))
    readers = []
    errors = []
    done = threading.Event()

    def hammer():
        try:
            while not done.is_set():
                capture.get_frame()
                capture.get_frame_with_number()
                capture.seek(5)
                capture.get_frame(wait_for_frame=True, timeout=0.01)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    callers = [threading.Thread(target=hammer, daemon=True) for _ in range(3)]
    for caller in callers:
        caller.start()
    try:
        for _ in range(25):
            assert capture.start()
            readers.append(capture.thread)
            time.sleep(0.01)
            capture.stop()
    finally:
        done.set()
        for caller in callers:
            caller.join(timeout=5.0)
    capture.stop()

    assert errors == []
    assert not any(caller.is_alive() for caller in callers)
    for reader in readers:
        reader.join(timeout=3.0)
        assert not reader.is_alive()


def test_finaliser_on_the_reader_thread_does_not_join_itself(make_video, monkeypatch):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    capture = ParallVideoCapture(make_video(frames=3, fps=100.0), auto_reload=False)
    assert capture.start()
    reader = capture.thread
    gone = weakref.ref(capture)
    del capture

    reader.join(timeout=3.0)
    assert not reader.is_alive()
    gc.collect()
    assert gone() is None
    assert unraisable == []
