"""A stand-in for the cv2 module: scripted captures that report misuse."""
import threading
import time

import numpy as np


class FakeCapture:
    def __init__(self, owner, source, opened):
        self.owner = owner
        self.source = source
        self.opened = opened
        self.released = False
        self.position = 0
        self.reads = 0
        self.busy = 0

    def _use(self, name):
        owner = self.owner
        with owner.guard:
            if self.released and name != "release":  # releasing twice is harmless
                owner.misuse.append(f"{name} after release")
            # Separate captures may be used at once; one capture may not.
            self.busy += 1
            if self.busy > 1:
                owner.misuse.append(f"{name} beside another call")

    def _done(self):
        with self.owner.guard:
            self.busy -= 1

    def isOpened(self):
        return self.opened

    def get(self, prop):
        return self.owner.props[prop]

    def set(self, prop, value):
        self._use("set")
        try:
            self.position = value
            return True
        finally:
            self._done()

    def read(self):
        self._use("read")
        try:
            self.reads += 1
            self.owner.read_times.append(time.monotonic())
            return self.owner.read(self)
        finally:
            self._done()

    def release(self):
        self._use("release")
        try:
            self.released = True
        finally:
            self._done()


def next_frame(capture):
    """The default read: the frame at the capture's position, then one on."""
    frame = np.full((4, 4, 3), capture.position % 256, np.uint8)
    capture.position += 1
    return True, frame


class FakeCV2:
    CAP_PROP_POS_FRAMES = 1
    CAP_PROP_FRAME_WIDTH = 3
    CAP_PROP_FRAME_HEIGHT = 4
    CAP_PROP_FPS = 5
    CAP_PROP_FRAME_COUNT = 7

    def __init__(self, fps=50.0, frame_count=100, width=64, height=48, read=next_frame, opens=None):
        self.props = {
            self.CAP_PROP_FPS: fps,
            self.CAP_PROP_FRAME_COUNT: frame_count,
            self.CAP_PROP_FRAME_WIDTH: width,
            self.CAP_PROP_FRAME_HEIGHT: height,
        }
        self.read = read
        # opens(n) for the n-th capture made (0 for the first): True, False,
        # or an exception to raise from the constructor.
        self.opens = opens or (lambda n: True)
        self.captures = []
        self.read_times = []
        self.misuse = []
        self.guard = threading.Lock()

    def VideoCapture(self, source):
        outcome = self.opens(len(self.captures))
        if isinstance(outcome, BaseException):
            self.captures.append(None)
            raise outcome
        capture = FakeCapture(self, source, outcome)
        self.captures.append(capture)
        return capture
