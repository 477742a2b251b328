"""What the vision tests share: frames that carry their index, a log
recorder, polling and a stand-in clock for the video reader."""
import threading
import time

import numpy as np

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

