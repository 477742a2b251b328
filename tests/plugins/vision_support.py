"""What the vision tests share: frames that carry their index, a log
recorder, polling, a stand-in clock for the video reader, and a fork whose
child must end."""
import os
import signal
import threading
import time
import warnings

import numpy as np

from waiting import wait_until

# Frame i of a test video shows the tens of i in its left half and the units
# in its right half, each digit d as the flat grey value 10 + 20 * d: coarse
# enough to survive MJPG compression and be read back by rounding.
def frame_image(index, size=(64, 48)):
    width, height = size
    image = np.empty((height, width, 3), np.uint8)
    image[:, : width // 2] = 10 + 20 * (index // 10 % 10)
    image[:, width // 2 :] = 10 + 20 * (index % 10)
    return image


def frame_index(frame):
    width = frame.shape[1]
    tens = round((float(frame[:, 2 : width // 2 - 2].mean()) - 10) / 20)
    units = round((float(frame[:, width // 2 + 2 : -2].mean()) - 10) / 20)
    return 10 * tens + units


class LogRecorder:
    def __init__(self):
        self.records = []
        self._lock = threading.Lock()

    def sink(self, message):
        with self._lock:
            self.records.append((message.record["level"].name, message.record["message"]))

    def lines(self, level=None):
        with self._lock:
            return [text for lvl, text in self.records if level is None or lvl == level]

    def wait_for(self, text, timeout=3.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(text in line for line in self.lines()):
                return True
            time.sleep(0.01)
        return False


class ReaderClock:
    """Stands in for the video reader's `time` module: tells when the reader
    idles while paused, and can make the wall clock run backwards."""

    PAUSED_NAP = 0.1

    def __init__(self):
        self.paused_idle = threading.Event()
        self.falling = False
        self._set_back = 0.0

    def time(self):
        # Falling, each reading is an hour before the previous one.
        if self.falling:
            self._set_back += 3600.0
        return time.time() - self._set_back

    def monotonic(self):
        return time.monotonic()

    def sleep(self, seconds):
        if seconds == self.PAUSED_NAP:
            self.paused_idle.set()
        time.sleep(seconds)

    def pause(self, capture, timeout=3.0):
        """Pauses `capture` and returns once its reader idles: no pass that
        began before the pause can publish after this."""
        self.paused_idle.clear()
        capture.pause()
        assert self.paused_idle.wait(timeout), "the reader never idled after pause"


def forked(child_work):
    """Forks; the child runs `child_work()` and ends at once, with status 0
    when it returned. The child's status, or "hung" when it took too long."""
    with warnings.catch_warnings():
        # The warning that a threaded process forks: the case under test.
        warnings.simplefilter("ignore", DeprecationWarning)
        child = os.fork()
    if child == 0:
        status = 1
        try:
            child_work()
            status = 0
        finally:
            os._exit(status)
    ended = []

    def child_ended():
        pid, status = os.waitpid(child, os.WNOHANG)
        if pid:
            ended.append(os.waitstatus_to_exitcode(status))
        return bool(ended)

    if not wait_until(child_ended, timeout=10.0):
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
        return "hung"
    return ended[0]
