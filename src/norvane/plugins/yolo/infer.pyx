# The threaded inference worker: `VisionInfer` takes the newest images from
# a two-slot queue and hands them, one at a time, to `_process` in a thread
# of its own; the YOLO worker in norvane.plugins.yolo.yolo fills it in.
# Workers still running when the interpreter exits are stopped before it
# finalizes, once each has finished the image in hand (threads_at_exit.pxi).
include "missing_extra.pxi"

import threading
import queue
from typing import override
try:
    import numpy as np
except ModuleNotFoundError as missing:
    raise missing_extra("yolo", missing) from missing
from loguru import logger

include "module_log.pxi"
include "threads_at_exit.pxi"

cdef object _monotonic = __import__("time").monotonic
# At exit each worker is waited for as `stop` waits, while it finishes the
# image in hand. After this long the exit says what it waits for.
cdef double EXIT_QUIET_SECONDS = 1.0
cdef str EXIT_WAITING = "退出前等待推理线程处理完手中的图像: "


class VisionInfer:

    def __init__(self, *args, **kwargs):
        self._input_queue = queue.Queue(maxsize=2)
        self._result = None
        self._result_lock = threading.Lock()
        self._stop_event = threading.Event()
        self._thread = threading.Thread(target=self._process_thread, daemon=True)
        self._init_algorithm(*args, **kwargs)
        if not workers_at_exit.admit(self):
            # Made once the exit stop has begun, when Python 3.12 refuses to
            # start a thread and `start` raises RuntimeError. Should a build
            # start it, it is told to stop already and ends at its first test.
            self._stop_event.set()
        self._thread.start()

    @override
    def _init_algorithm(self, *args, **kwargs):
        """子类重写，进行算法初始化。"""
        return None

    def process(self, image: np.ndarray):
        """传入待处理图像（非阻塞，最新帧优先）"""
        # The worker or another producer may change the queue between the
        # full put and the removal of the oldest image, so retry until the
        # newest image is in.
        while True:
            try:
                self._input_queue.put_nowait(image)
                return None
            except queue.Full:
                try:
                    self._input_queue.get_nowait()
                except queue.Empty:
                    pass

    def get_result(self):
        """获取最新处理结果。"""
        with self._result_lock:
            return self._result

    def _process_thread(self):
        while not self._stop_event.is_set():
            try:
                image = self._input_queue.get(timeout=0.01)
                result = self._process(image)
                with self._result_lock:
                    self._result = result
            except queue.Empty:
                continue
            except Exception as e:
                # One bad image must not end the worker: report it and go on
                # with the next one, keeping the last good result.
                log_error(f"图像处理时发生错误: {e}", e)

    @override
    def _process(self, image: np.ndarray):
        """子类重写，进行具体图像处理。"""
        raise NotImplementedError("请在子类中实现 _process 方法")

    def stop(self):
        self._stop_event.set()
        # Called from inside `_process`, the worker only asks itself to end.
        if self._thread is not threading.current_thread():
            self._thread.join()

    def _forget_after_fork(self):
        # In a forked child, which has none of the parent's threads: the
        # worker no longer runs here, and a lock that the parent's worker
        # held at the fork would never be released (the YOLO worker renews
        # its model lock too). The waiting images stay queued.
        waiting = list(self._input_queue.queue)
        self._input_queue = queue.Queue(maxsize=2)
        for image in waiting:
            self._input_queue.put_nowait(image)
        self._result_lock = threading.Lock()
        # A parent thread's `stop` may have been inside `set` at the fork.
        stopped = self._stop_event.is_set()
        self._stop_event = threading.Event()
        if stopped:
            self._stop_event.set()


cdef list _stop_workers_by(list workers, double deadline):
    """Stops the workers side by side: every one is told at once, then each
    is waited for until `deadline`. Returns those still at work."""
    for worker in workers:
        worker._stop_event.set()
    busy = []
    for worker in workers:
        thread = worker._thread
        # Not started yet, it ends at its first test of the event.
        if thread.ident is None or thread is threading.current_thread():
            continue
        thread.join(max(0.0, deadline - _monotonic()))
        if thread.is_alive():
            busy.append(worker)
    return busy


cdef str _worker_name(object worker):
    return type(worker).__name__


cdef _ThreadsAtExit workers_at_exit = stop_threads_at_exit(
    _stop_workers_by, _worker_name, EXIT_QUIET_SECONDS, EXIT_WAITING)
