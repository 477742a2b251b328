"""Programs that end while the vision plug-ins' threads still work, none of
them calling `stop()` before the end: `python exit_program.py SHAPE CLIP
[IMAGE_SIZE]` runs one, which prints "ending" as its main thread returns.

The YOLO shapes build the model from the description Ultralytics ships, so
nothing is downloaded; the caller keeps Ultralytics offline and its settings
in a throw-away directory through the environment (see conftest.py).
IMAGE_SIZE, when given, is the size the model infers at (Ultralytics'
`imgsz`), for quicker runs than at its default of 640.
"""
import sys
import threading
import time

# Long enough for the threads to be at work, short enough for many runs.
SETTLE_SECONDS = 0.3
WAIT_SECONDS = 120.0
image_size = None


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


def readers_blocked_in_stream_reads(clip):
    """A loopback MJPEG stream that sends a few frames, then nothing while
    holding the connection open: four readers wait inside OpenCV's read."""
    import socket

    import cv2

    frame = cv2.imencode(".jpg", first_frame(clip))[1].tobytes()
    part = b"--frame\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n%s\r\n" % (len(frame), frame)
    server = socket.create_server(("127.0.0.1", 0))
    held = []

    def serve(ready):
        ready.set()
        while True:
            connection, _ = server.accept()
            connection.recv(65536)
            connection.sendall(b"HTTP/1.0 200 OK\r\n"
                               b"Content-Type: multipart/x-mixed-replace; boundary=frame\r\n\r\n" + part * 5)
            held.append(connection)

    in_background(serve)
    stream = f"http://127.0.0.1:{server.getsockname()[1]}/stream.mjpg"
    readers = [started_reader(stream) for _ in range(4)]
    time.sleep(SETTLE_SECONDS)
    return readers


SHAPES = {
    "four readers": four_readers,
    "reader feeding workers": reader_feeding_workers,
    "busy worker": busy_worker,
    "paused reader": paused_reader,
    "idle worker": idle_worker,
    "readers started during the exit": readers_started_during_the_exit,
    "workers made during the exit": workers_made_during_the_exit,
    "stop after the exit stop": stop_after_the_exit_stop,
    "readers blocked in stream reads": readers_blocked_in_stream_reads,
}

if __name__ == "__main__":
    shape, clip = sys.argv[1], sys.argv[2]
    if len(sys.argv) > 3:
        image_size = int(sys.argv[3])
    # Kept to the end, as a program's own variables are.
    kept = SHAPES[shape](clip)
    print("ending", flush=True)
