"""A loopback MJPEG stream over HTTP whose frames the test hands out, as a
slow or stalled camera sends them: each connection gets the stream's header
and `first` frames at once, then nothing until the test releases it, then
`later` frames; after that the connection stays open and silent.

It runs in the test's own process, so that it goes on sending while the
program under test finalizes."""
import socket
import threading

import cv2
import numpy as np

HEADER = b"HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\n\r\n"


class TrickleStream:
    def __init__(self, first=2, later=1):
        # Frames of noise, large enough that OpenCV opens the stream on the
        # first two and reads each frame as soon as it has come.
        noise = np.random.default_rng(0).integers(0, 256, (240, 320, 3), dtype=np.uint8)
        frame = cv2.imencode(".jpg", noise)[1].tobytes()
        self._part = b"--frame\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n%s\r\n" % (len(frame), frame)
        self._first, self._later = first, later
        self._server = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self._server.getsockname()[1]}/stream.mjpg"
        self._lock = threading.Lock()
        self._connections = []
        self._releases = {}
        self._closed = threading.Event()
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._threads[0].start()

    def release_after(self, seconds, connection=0):
        """Sends the `connection`-th connection (in the order they came) its
        later frames `seconds` from now."""
        timer = threading.Timer(seconds, self._release(connection).set)
        timer.daemon = True
        with self._lock:
            self._threads.append(timer)
        timer.start()

    def close(self):
        self._closed.set()
        # Wakes the accepting thread, which a close alone would not.
        self._server.shutdown(socket.SHUT_RDWR)
        self._server.close()
        with self._lock:
            for connection in self._connections:
                connection.close()
            for release in self._releases.values():
                release.set()
            threads = list(self._threads)
        for thread in threads:
            if isinstance(thread, threading.Timer):
                thread.cancel()
            thread.join(timeout=5.0)

    def _release(self, connection):
        with self._lock:
            return self._releases.setdefault(connection, threading.Event())

    def _accept(self):
        while not self._closed.is_set():
            try:
                connection, _ = self._server.accept()
            except OSError:
                return
            with self._lock:
                index = len(self._connections)
                self._connections.append(connection)
                serving = threading.Thread(target=self._serve, args=(connection, index), daemon=True)
                self._threads.append(serving)
            serving.start()

    def _serve(self, connection, index):
        try:
            connection.recv(65536)
            connection.sendall(HEADER + self._part * self._first)
            self._release(index).wait()
            if not self._closed.is_set():
                connection.sendall(self._part * self._later)
        except OSError:
            pass
