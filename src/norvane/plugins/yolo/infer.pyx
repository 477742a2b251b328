# The threaded inference worker: `VisionInfer` takes the newest images from
# a two-slot queue and hands them, one at a time, to `_process` in a thread
# of its own; the YOLO worker in norvane.plugins.yolo.yolo fills it in.
# Workers still running when the interpreter exits are stopped before it
# finalizes (threads_at_exit.pxi).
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
# image in hand, but all of them together no longer than this: a `_process`
# that never returns must not hold the program for ever.
cdef double EXIT_STOP_SECONDS = 10.0


class VisionInfer:

    def __init__(self, *args, **kwargs):
        self._input_queue = queue.Queue(maxsize=2)
        self._result = None
        self._result_lock = threading.Lock()
        self._stop_event = threading.Event()
        self._thread = threading.Thread(target=self._process_thread, daemon=True)
        self._init_algorithm(*args, **kwargs)
        if not workers_at_exit.admit(self):
            # Made while the interpreter exits: the worker starts already
            # told to stop, and ends at its first test.
            log_warning("解释器正在退出，推理线程不再处理图像")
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


cdef int _stop_workers_at_exit(list workers) except -1:
    """Stops the workers still running side by side: every one is told at
    once, then each is waited for under one deadline."""
    deadline = _monotonic() + EXIT_STOP_SECONDS
    for worker in workers:
        worker._stop_event.set()
    for worker in workers:
        thread = worker._thread
        # Not started yet, it ends at its first test of the event.
        if thread.ident is None or thread is threading.current_thread():
            continue
        thread.join(max(0.0, deadline - _monotonic()))
        if thread.is_alive():
            log_warning("推理线程未在" + str(EXIT_STOP_SECONDS) + "秒内结束: " + type(worker).__name__)
    return 0


cdef _ThreadsAtExit workers_at_exit = stop_threads_at_exit(_stop_workers_at_exit)
