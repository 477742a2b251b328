"""The video reader's failure paths, reached through a stand-in for cv2."""
import math
import statistics
import threading
import time
import types

import pytest

import norvane.plugins.video.capture as capture_module
from fake_cv2 import FakeCV2, next_frame
from waiting import wait_until

pytestmark = pytest.mark.timeout(30)


@pytest.fixture
def use_cv2(monkeypatch):
    def install(**options):
        fake = FakeCV2(**options)
        monkeypatch.setattr(capture_module, "cv2", fake)
        return fake

    return install


def read_failing_after(count, error=None):
    """Reads `count` frames, then fails every read (raising `error` if given)."""

    def read(capture):
        if capture.reads > count:
            if error is not None:
                raise error
            return False, None
        return next_frame(capture)

    return read


@pytest.mark.parametrize(
    "fps, frame_count, duration, info",
    [
        (25.0, 250, 10.0, "视频信息: 分辨率=1920x1080, 帧率=25.00fps, 总帧数=250, 时长=10.00秒"),
        (0.0, 250, 0, "视频信息: 分辨率=1920x1080, 帧率=0.00fps, 总帧数=250, 时长=0.00秒"),
        (-3.0, 250, 0, "视频信息: 分辨率=1920x1080, 帧率=-3.00fps, 总帧数=250, 时长=0.00秒"),
        (math.nan, 250, 0, "视频信息: 分辨率=1920x1080, 帧率=nanfps, 总帧数=250, 时长=0.00秒"),
        (30.0, 299.9, 9.966666666666667, "视频信息: 分辨率=1920x1080, 帧率=30.00fps, 总帧数=299, 时长=9.97秒"),
    ],
)
def test_reported_properties(use_cv2, captures, logs, fps, frame_count, duration, info):
    use_cv2(fps=fps, frame_count=frame_count, width=1920.0, height=1080.0)
    capture = captures("src")

    assert capture.start() is True

    assert capture.duration == pytest.approx(duration)
    assert type(capture.duration) is type(duration)
    assert info in logs.lines("INFO")
    info_record = capture.get_video_info()
    assert (info_record["width"], info_record["height"]) == (1920, 1080)


@pytest.mark.parametrize("fps, interval", [(25.0, 0.04), (0.0, 0.033), (math.nan, 0.033), (-1.0, 0.033)])
def test_reader_paces_at_the_frame_interval(use_cv2, captures, fps, interval):
    fake = use_cv2(fps=fps)
    capture = captures("src")
    assert capture.start()

    assert wait_until(lambda: len(fake.read_times) >= 8)
    capture.stop()

    # The median shrugs off a gap stretched by a busy machine.
    gaps = [b - a for a, b in zip(fake.read_times[1:8], fake.read_times[2:9])]
    assert interval * 0.9 <= statistics.median(gaps) <= interval * 1.8


def refuse_threads(*args, **kwargs):
    raise RuntimeError("no more threads")


@pytest.mark.parametrize(
    "options, patch_thread, message",
    [
        ({"frame_count": math.nan}, False, "启动视频捕获时发生错误: cannot convert float NaN to integer"),
        ({"opens": lambda n: OSError("no device")}, False, "启动视频捕获时发生错误: no device"),
        ({}, True, "启动视频捕获时发生错误: no more threads"),
    ],
)
def test_start_failures_release_and_report(use_cv2, captures, logs, monkeypatch, options, patch_thread, message):
    fake = use_cv2(**options)
    capture = captures("src")
    if patch_thread:
        shim = types.SimpleNamespace(
            Thread=refuse_threads, Lock=threading.Lock, current_thread=threading.current_thread)
        monkeypatch.setattr(capture_module, "threading", shim)

    assert capture.start() is False

    assert message in logs.lines("ERROR")
    assert capture.cap is None and not capture.is_running()
    assert all(cap is None or cap.released for cap in fake.captures)
    capture.stop()
    monkeypatch.setattr(capture_module, "threading", threading)
    fake.opens = lambda n: True
    fake.props[fake.CAP_PROP_FRAME_COUNT] = 100
    assert capture.start() is True
    assert capture.cap is fake.captures[-1]


@pytest.mark.parametrize(
    "auto_reload, read, opens, errors, infos, keeps_running",
    [
        # a read that raises, without reopening: the reader ends
        (False, read_failing_after(2, OSError("boom")), None,
         ["视频捕获过程中发生错误: boom"], [], False),
        # a read that raises once, with reopening: the reader goes on
        (True, lambda cap: (_ for _ in ()).throw(OSError("boom")) if cap.owner.captures.index(cap) == 0
         and cap.reads > 2 else next_frame(cap), None,
         ["视频捕获过程中发生错误: boom"], ["发生错误，正在重新加载视频: src..."], True),
        # the end of the stream, and a reopen that does not open
        (True, read_failing_after(2), lambda n: n == 0,
         ["视频重新加载失败: src"], ["正在重新加载视频: src..."], False),
        # a read that raises, and a reopen that raises too
        (True, read_failing_after(2, OSError("boom")), lambda n: True if n == 0 else OSError("gone"),
         ["视频捕获过程中发生错误: boom", "重新加载视频时发生错误: gone"], ["发生错误，正在重新加载视频: src..."], False),
        # the end of the stream whose reopen raises: handled again as an error
        (True, lambda cap: next_frame(cap) if cap.owner.captures.index(cap) != 0 or cap.reads <= 2 else (False, None),
         lambda n: OSError("busy") if n == 1 else True,
         ["视频捕获过程中发生错误: busy"], ["正在重新加载视频: src...", "发生错误，正在重新加载视频: src..."], True),
    ],
)
def test_reader_failures(use_cv2, captures, logs, auto_reload, read, opens, errors, infos, keeps_running):
    fake = use_cv2(read=read, opens=opens)
    capture = captures("src", auto_reload=auto_reload)
    assert capture.start()

    for text in errors + infos:
        assert logs.wait_for(text), text
    if keeps_running:
        assert wait_until(lambda: fake.captures[-1] is not None and fake.captures[-1].reads >= 3)
        assert capture.is_running() and capture.cap is fake.captures[-1]
        # Counting began anew with the reopened capture.
        number, _ = capture.get_frame_with_number()
        assert 1 <= number <= fake.captures[-1].reads
    else:
        assert wait_until(lambda: not capture.thread.is_alive())
        assert not capture.is_running()
        assert capture.get_frame() is not None
    assert fake.misuse == []


def test_a_source_without_frames_is_reopened_with_growing_pauses(use_cv2, captures, logs):
    fake = use_cv2(fps=100.0, read=lambda cap: (False, None))
    capture = captures("src")
    assert capture.start()

    time.sleep(1.0)
    began = time.monotonic()
    capture.stop()

    assert time.monotonic() - began < 1.2
    assert not capture.thread.is_alive()
    # Without pauses this would be thousands of reopens in a second.
    assert 3 <= len(fake.captures) <= 10
    # One failed read per capture; `stop` may catch the newest one unread.
    failed_reads = logs.lines("WARNING").count("视频读取结束或出错")
    assert len(fake.captures) - 1 <= failed_reads <= len(fake.captures)
    assert fake.misuse == []


def test_stop_during_the_frame_wait_still_publishes_that_frame(use_cv2, captures):
    fake = use_cv2(fps=4.0)
    capture = captures("src")
    assert capture.start()
    assert wait_until(lambda: capture.get_frame_with_number()[0] == 1)

    capture.stop()

    assert capture.get_frame_with_number()[0] == 2
    assert not capture.thread.is_alive()
    assert fake.captures[0].released and fake.misuse == []


def test_slow_read_outlasting_stop_is_not_released_under_the_reader(use_cv2, captures):
    read_started = threading.Event()

    def slow_read(cap):
        if cap.reads == 2:
            read_started.set()
            time.sleep(1.5)
        return next_frame(cap)

    fake = use_cv2(fps=50.0, read=slow_read)
    capture = captures("src")
    assert capture.start()
    old_reader = capture.thread
    assert read_started.wait(3.0)

    capture.stop()
    # A quick restart must not leave the old reader reading beside the new one.
    assert capture.start()

    old_reader.join(timeout=3.0)
    assert not old_reader.is_alive()
    assert fake.captures[0].released and fake.captures[0].reads == 2
    assert wait_until(lambda: fake.captures[1].reads >= 3)
    assert capture.is_running() and capture.thread.is_alive()
    assert fake.misuse == []


class StalledRead:
    """A reader whose capture's third read blocks until `unblock` is set."""

    def __init__(self, use_cv2, captures):
        self.gate = threading.Event()
        self.stalled = threading.Event()
        self.fake = use_cv2(fps=100.0, read=self._read)
        self.capture = captures("src")
        assert self.capture.start()
        self.reader = self.capture.thread
        assert self.stalled.wait(5.0)

    def _read(self, cap):
        if cap.owner.captures.index(cap) == 0 and cap.reads == 3:
            self.stalled.set()
            self.gate.wait(30.0)
        return next_frame(cap)

    def unblock(self):
        self.gate.set()


@pytest.fixture
def stalled(use_cv2, captures):
    stall = StalledRead(use_cv2, captures)
    yield stall
    stall.unblock()


def call_in_thread(function):
    """Calls `function` in a thread; returns its result, or fails the test
    when it is still running after a bound far beyond any it may take."""
    results = []
    caller = threading.Thread(target=lambda: results.append(function()), daemon=True)
    caller.start()
    caller.join(timeout=10.0)
    assert not caller.is_alive(), f"{function.__name__} waited behind the stalled read"
    return results[0]


def test_stop_returns_behind_a_stalled_read_and_the_reader_releases_after_it(stalled):
    first = stalled.fake.captures[0]

    call_in_thread(stalled.capture.stop)

    assert not stalled.capture.is_running() and stalled.capture.cap is None
    # Still inside its read: the capture is not released under it.
    assert stalled.reader.is_alive() and not first.released
    stalled.unblock()
    stalled.reader.join(timeout=5.0)
    assert not stalled.reader.is_alive()
    assert first.released and stalled.fake.misuse == []


def test_start_on_a_running_reader_answers_behind_a_stalled_read(stalled, logs):
    assert call_in_thread(stalled.capture.start) is True

    assert "视频捕获已经在运行中" in logs.lines("WARNING")
    assert stalled.capture.thread is stalled.reader and len(stalled.fake.captures) == 1


def test_a_restart_behind_a_stalled_read_reads_its_own_capture(stalled):
    call_in_thread(stalled.capture.stop)
    assert call_in_thread(stalled.capture.start) is True

    first, second = stalled.fake.captures
    assert wait_until(lambda: second.reads >= 3)
    assert stalled.capture.cap is second and not first.released
    stalled.unblock()
    stalled.reader.join(timeout=5.0)
    assert not stalled.reader.is_alive()
    # The old reader let its capture go and published nothing of it.
    assert first.released and first.reads == 3 and not second.released
    assert stalled.capture.is_running() and stalled.fake.misuse == []
    assert wait_until(lambda: stalled.capture.get_frame_with_number()[0] >= 5)


@pytest.mark.timeout(60)
def test_capture_use_is_serialised_across_threads(use_cv2, captures):
    def slowish_read(cap):
        time.sleep(0.002)
        return next_frame(cap)

    fake = use_cv2(fps=500.0, read=slowish_read)
    capture = captures("src")
    done = threading.Event()
    errors = []

    def seeker():
        try:
            while not done.is_set():
                capture.seek(7)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    seekers = [threading.Thread(target=seeker, daemon=True) for _ in range(3)]
    for thread in seekers:
        thread.start()
    readers = []
    try:
        for _ in range(30):
            assert capture.start()
            readers.append(capture.thread)
            time.sleep(0.005)
            capture.stop()
    finally:
        done.set()
        for thread in seekers:
            thread.join(timeout=5.0)

    assert errors == [] and fake.misuse == []
    for reader in readers:
        reader.join(timeout=3.0)
        assert not reader.is_alive()


def test_a_start_from_another_thread_while_stop_waits_keeps_its_capture(use_cv2, captures):
    fake = use_cv2(fps=100.0)
    capture = captures("src")
    assert capture.start()
    first_reader = capture.thread

    class StartWhileJoining:
        """The reader as `stop` sees it; while `stop` waits for it, another
        thread starts the capture again."""

        ident = first_reader.ident

        def join(self, timeout=None):
            starter = threading.Thread(target=capture.start)
            starter.start()
            starter.join(timeout=3.0)
            first_reader.join(timeout=3.0)

    capture.thread = StartWhileJoining()
    capture.stop()

    # The later start wins: its reader runs on with its own open capture.
    assert capture.is_running() and capture.thread.is_alive()
    assert capture.cap is fake.captures[-1] and not capture.cap.released
    reads = capture.cap.reads
    assert wait_until(lambda: capture.cap.reads > reads + 2)
    assert not first_reader.is_alive() and fake.misuse == []
    capture.stop()
    assert not capture.is_running() and fake.captures[-1].released


def test_a_wall_clock_going_back_does_not_stall_the_reader(use_cv2, captures, reader_clock):
    fake = use_cv2(fps=50.0)
    capture = captures("src")
    assert capture.start()
    assert wait_until(lambda: fake.captures[0].reads >= 2)

    reader_clock.falling = True
    reads = fake.captures[0].reads

    assert wait_until(lambda: fake.captures[0].reads >= reads + 3)


class LateUnlock:
    """A stand-in for `threading` whose locks can be told to hold on, after
    their holder is done, until `let_go`: the moment between the end of a
    call on a capture and the unlock that follows it, made as long as a test
    needs."""

    def __init__(self):
        self.armed_for = None
        self.holding = threading.Event()
        self.gate = threading.Event()
        self.Event = threading.Event
        self.Thread = threading.Thread
        self.current_thread = threading.current_thread
        late_unlock = self

        class Lock:
            def __init__(self):
                self._lock = threading.Lock()

            def acquire(self, blocking=True, timeout=-1):
                return self._lock.acquire(blocking, timeout)

            def release(self):
                if late_unlock.armed_for is threading.current_thread():
                    late_unlock.armed_for = None
                    late_unlock.holding.set()
                    late_unlock.gate.wait(10.0)
                self._lock.release()

            def __enter__(self):
                return self.acquire()

            def __exit__(self, *exc_info):
                self.release()

        self.Lock = Lock

    def hold_next_unlock_of_this_thread(self):
        self.armed_for = threading.current_thread()

    def let_go(self):
        self.gate.set()


def test_a_read_ending_as_stop_gives_up_on_it_still_releases_its_capture(use_cv2, captures, monkeypatch):
    locks = LateUnlock()
    monkeypatch.setattr(capture_module, "threading", locks)

    def read(cap):
        if cap.reads == 3:
            locks.hold_next_unlock_of_this_thread()
        return next_frame(cap)

    fake = use_cv2(fps=100.0, read=read)
    capture = captures("src")
    assert capture.start()
    reader = capture.thread
    assert locks.holding.wait(5.0)

    # The reader's read is over but it has not let go of the capture yet,
    # and will not before `stop` has waited out its second.
    try:
        began = time.monotonic()
        capture.stop()
        assert time.monotonic() - began < 1.5
    finally:
        locks.let_go()
    reader.join(timeout=5.0)

    assert not reader.is_alive()
    assert fake.captures[0].released and fake.misuse == []


def test_a_frame_read_before_a_seek_is_not_published_after_it(use_cv2, captures):
    use_cv2(fps=200.0)
    capture = captures("src")
    holding, seeked, held_published = threading.Event(), threading.Event(), threading.Event()
    after_held = []
    publish = capture._publish

    def seen():
        number, frame = capture.get_frame_with_number()
        return number, int(frame[0, 0, 0])

    def publish_after_the_seek(frame, pacing, seeks):
        # The reader has read its frame and let the capture go; the seek
        # runs before the frame is published.
        if holding.is_set():
            return publish(frame, pacing, seeks)
        holding.set()
        seeked.wait(10.0)
        result = publish(frame, pacing, seeks)
        after_held.append(seen())
        held_published.set()
        return result

    capture._publish = publish_after_the_seek
    assert capture.start()
    assert holding.wait(10.0)
    assert capture.seek(40) is True
    seeked.set()
    assert held_published.wait(10.0)
    # The held frame (the source's first) was dropped, not numbered 41.
    assert after_held == [(40, 40)]
    # The reader goes on from the frame after the seek target.
    assert wait_until(lambda: seen()[0] > 41)
    number, value = seen()
    assert value == number
