cimport cython

import cv2
import threading
import time
from loguru import logger

include "module_log.pxi"


class ParallVideoCapture:
    # A capture object used from two threads at once can crash inside the
    # native library, so every call on one (read, reopen, `seek`'s set and
    # read, the open and release of `start` and `stop`) is made holding the
    # capture lock of the `start` that opened it: `_cap_lock`, a new lock
    # per start. A read may block for as long as the source stalls, so
    # nothing that must stay quick waits for that lock without a bound:
    # `start` on a running reader looks at `running` only; `stop` waits for
    # it no longer than its one second, and if a call is still in progress
    # it retires the capture into `_retired`, and the thread making that
    # call releases it as soon as the call returns. `_state_lock` guards
    # the hand-over of `running`, `thread`, `cap` and `_cap_lock` and is
    # never held during a call on a capture; `_start_lock` lets one start
    # at a time open a source. A reader thread only touches a capture while
    # it is `self.thread` and its start's capture lock is still current, so
    # a reader left over from a quick stop/start ends at its next step.
    # `lock` guards the published frame only.

    # A `bool` annotation would make Cython convert the flag on entry; it is
    # kept as given and tested by its truth value where it is used.
    @cython.locals(auto_reload=object)
    def __init__(self, video_source: str, auto_reload: bool = True) -> None:
        self.video_source = video_source
        self.auto_reload = auto_reload
        self.cap = None
        self.frame = None
        self.running = False
        self.thread = None
        self.lock = threading.Lock()
        self.paused = False
        self.frame_count = 0
        self.fps = 0
        self.width = 0
        self.height = 0
        self.duration = 0
        self.current_frame_number = 0
        self.frame_ready = threading.Event()
        self._cap_lock = threading.Lock()
        self._state_lock = threading.Lock()
        self._start_lock = threading.Lock()
        self._retired = []

    def start(self):
        """启动视频捕获线程"""
        # Tested before any lock: a read in progress may hold a capture lock
        # for as long as its source stalls.
        if self.running:
            log_warning("视频捕获已经在运行中")
            return True
        with self._start_lock:
            if self.running:
                log_warning("视频捕获已经在运行中")
                return True
            cap_lock = threading.Lock()
            with cap_lock:
                cap = None
                try:
                    cap = cv2.VideoCapture(self.video_source)
                    if not cap.isOpened():
                        log_error(f"无法打开视频: {self.video_source}")
                        self._replace_capture(cap, cap_lock)
                        return False
                    self.frame_count = int(cap.get(cv2.CAP_PROP_FRAME_COUNT))
                    self.fps = cap.get(cv2.CAP_PROP_FPS)
                    self.width = int(cap.get(cv2.CAP_PROP_FRAME_WIDTH))
                    self.height = int(cap.get(cv2.CAP_PROP_FRAME_HEIGHT))
                    self.duration = self.frame_count / self.fps if self.fps > 0 else 0
                    log_info(
                        f"视频信息: 分辨率={self.width}x{self.height}, "
                        f"帧率={self.fps:.2f}fps, 总帧数={self.frame_count}, "
                        f"时长={self.duration:.2f}秒"
                    )
                    reader = threading.Thread(target=self._capture_loop)
                    reader.daemon = True
                    self._replace_capture(cap, cap_lock, reader)
                    reader.start()
                    return True
                except Exception as e:
                    log_error(f"启动视频捕获时发生错误: {e}")
                    with self._state_lock:
                        self.running = False
                        published = self._cap_lock is cap_lock
                    if cap is not None and not published:
                        cap.release()
                    self._release_retired_when_free(self._retire_capture())
                    return False
                finally:
                    self._release_retired(cap_lock)

    def stop(self):
        """停止视频捕获线程"""
        # Cleared at once, so that a reader inside a long read ends after
        # it; then again with the reader and its capture lock taken in one
        # step, so that they belong to the very start this call stops.
        self.running = False
        deadline = time.monotonic() + 1.0
        with self._state_lock:
            self.running = False
            reader = self.thread
            cap_lock = self._cap_lock
        # The finaliser may run on the reader thread itself, which cannot
        # wait for its own end.
        if (reader is not None and reader.ident is not None
                and reader is not threading.current_thread()):
            reader.join(timeout=1.0)
        # A `start` made by another thread meanwhile owns `cap` now: its
        # reader keeps it. Otherwise the capture goes out of use; a call on
        # it still in progress when the second is up releases it itself.
        if self._retire_capture(cap_lock) is not None:
            self._release_retired_when_free(cap_lock, max(0.0, deadline - time.monotonic()))

    def pause(self):
        """暂停视频捕获"""
        if self.running and not self.paused:
            self.paused = True
            log_info("视频捕获已暂停")

    def resume(self):
        """恢复视频捕获"""
        if self.running and self.paused:
            self.paused = False
            log_info("视频捕获已恢复")

    def seek(self, frame_number):
        """跳转到指定帧
        
        Args:
            frame_number: 目标帧号
            
        Returns:
            bool: 是否成功跳转
        """
        if not self.cap or not self.running:
            log_error("视频未运行，无法跳转")
            return False
        if frame_number < 0 or frame_number >= self.frame_count:
            log_error(f"帧号 {frame_number} 超出范围 [0, {self.frame_count - 1}]")
            return False
        try:
            with self._state_lock:
                cap_lock = self._cap_lock
            with cap_lock:
                try:
                    with self.lock:
                        # None when a restart replaced the capture meanwhile:
                        # the call below fails and is reported as an error.
                        cap = self._capture_of(cap_lock)
                        cap.set(cv2.CAP_PROP_POS_FRAMES, frame_number)
                        ret, frame = cap.read()
                        if ret:
                            self.frame = frame
                            self.current_frame_number = frame_number
                            log_info(f"已跳转到帧 {frame_number}")
                            return True
                        log_error(f"跳转到帧 {frame_number} 失败")
                        return False
                finally:
                    self._release_retired(cap_lock)
        except Exception as e:
            log_error(f"跳转帧时发生错误: {e}")
            return False

    def _capture_loop(self):
        """视频捕获循环"""
        # This reader's capture lock: `start` made it with this thread.
        with self._state_lock:
            if not (self.running and self._is_reader()):
                return
            cap_lock = self._cap_lock
        frame_interval = 1.0 / self.fps if self.fps > 0 else 0.033
        last_frame_time = 0
        # A source that opens but yields nothing must not be reopened in a
        # busy loop: a reopen waits this long first, 0 once a frame came.
        reopen_delay = frame_interval
        while self.running and self._is_reader():
            if self.paused:
                time.sleep(0.1)
                continue
            current_time = time.time()
            elapsed = current_time - last_frame_time
            if elapsed < frame_interval:
                # Never more than one interval: a wall clock set back must
                # not stall the reader until it catches up.
                time.sleep(min(frame_interval, frame_interval - elapsed))
            try:
                result = self._read_frame(cap_lock)
                if result is None:
                    return
                ret, frame = result
                if ret:
                    with self.lock:
                        if not self._is_reader():
                            return
                        self.frame = frame
                        self.current_frame_number += 1
                        last_frame_time = time.time()
                        self.frame_ready.set()
                    reopen_delay = 0
                    continue
                log_warning("视频读取结束或出错")
                if not self.auto_reload:
                    self._end_reader()
                    return
                log_info(f"正在重新加载视频: {self.video_source}...")
                reopen_delay = self._pause_before_reopen(reopen_delay, frame_interval)
                if reopen_delay is None or not self._reload_source(cap_lock):
                    return
            except Exception as e:
                log_error(f"视频捕获过程中发生错误: {e}")
                if not self.auto_reload:
                    self._end_reader()
                    return
                log_info(f"发生错误，正在重新加载视频: {self.video_source}...")
                reopen_delay = self._pause_before_reopen(reopen_delay, frame_interval)
                if reopen_delay is None:
                    return
                try:
                    if not self._reload_source(cap_lock):
                        return
                except Exception as e:
                    log_error(f"重新加载视频时发生错误: {e}")
                    self._end_reader()
                    return

    def _pause_before_reopen(self, delay, frame_interval):
        # Waits `delay`, then returns the pause for a reopen that follows
        # without a frame in between: doubled, from one frame interval up to
        # two seconds. None when this reader should end instead.
        if delay > 0 and not self._wait_as_reader(delay):
            return None
        return min(max(delay * 2, frame_interval, 0.01), max(frame_interval, 2.0))

    def _reload_source(self, cap_lock):
        # Reopens the source; False when this reader ends instead.
        reopened = self._reopen_capture(cap_lock)
        if reopened is None:
            return False
        if not reopened:
            log_error(f"视频重新加载失败: {self.video_source}")
            self._end_reader()
            return False
        return True

    def _is_reader(self):
        # True on the thread that `start` made the reader last.
        return self.thread is threading.current_thread()

    def _read_frame(self, cap_lock):
        # The (ret, frame) pair, or None as in `_use_as_reader`.
        return self._use_as_reader(cap_lock, lambda cap: cap.read())

    def _reopen_capture(self, cap_lock):
        # True or False as the new capture opens, None as in `_use_as_reader`.
        return self._use_as_reader(cap_lock, lambda cap: self._reopen(cap, cap_lock))

    def _use_as_reader(self, cap_lock, call):
        # `call(cap)` holding `cap_lock`; None, without the call, when this
        # thread may no longer use the capture (a newer reader took over, or
        # `stop` retired it). A capture `stop` retired during the call is
        # released as soon as the call returns.
        with cap_lock:
            try:
                cap = self._capture_of(cap_lock) if self._is_reader() else None
                return None if cap is None else call(cap)
            finally:
                self._release_retired(cap_lock)

    def _reopen(self, cap, cap_lock):
        cap.release()
        reopened = cv2.VideoCapture(self.video_source)
        # A `stop` made while the source opened has already let go of this
        # reader's capture: the new one must not outlive it.
        with self._state_lock:
            live = self.running and self._is_reader() and self._cap_lock is cap_lock
            if live:
                self.cap = reopened
        if not live:
            reopened.release()
            return None
        if reopened.isOpened():
            self.current_frame_number = 0
            return True
        return False

    def _end_reader(self):
        # Under `_state_lock`, through which `start` hands over to a new
        # reader, so an ending old reader cannot clear the new one's `running`.
        with self._state_lock:
            if self._is_reader():
                self.running = False

    def _wait_as_reader(self, seconds):
        # Sleeps in short slices so that `stop` or a newer reader ends the
        # wait early; False when this reader should end.
        deadline = time.monotonic() + seconds
        while self.running and self._is_reader():
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return True
            time.sleep(min(remaining, 0.05))
        return False

    def _capture_of(self, cap_lock):
        # `cap` while it belongs to the start that made `cap_lock`, else None.
        with self._state_lock:
            return self.cap if self._cap_lock is cap_lock else None

    def _replace_capture(self, cap, cap_lock, reader=None):
        # Makes `cap`, guarded by `cap_lock`, the capture (and `reader`, when
        # given, the running reader) in one step; the capture it replaces is
        # retired.
        with self._state_lock:
            old_cap, old_lock = self.cap, self._cap_lock
            self.cap, self._cap_lock = cap, cap_lock
            if old_cap is not None:
                self._retired.append((old_lock, old_cap))
            if reader is not None:
                self.running = True
                self.thread = reader
        self._release_retired_when_free(old_lock)

    def _retire_capture(self, cap_lock=None):
        # Takes `cap` out of use if it belongs to the start that made
        # `cap_lock` (whichever start when None); returns the capture lock
        # it belongs to, or None when a newer start owns `cap`.
        with self._state_lock:
            if cap_lock is None:
                cap_lock = self._cap_lock
            elif self._cap_lock is not cap_lock:
                return None
            if self.cap is not None:
                self._retired.append((cap_lock, self.cap))
                self.cap = None
            return cap_lock

    def _release_retired_when_free(self, cap_lock, wait=0.0):
        # Releases the retired captures of `cap_lock` if no call on them is
        # in progress, or ends within `wait` seconds; otherwise the thread
        # making that call releases them when it returns.
        with self._state_lock:
            if not any(lock is cap_lock for lock, _ in self._retired):
                return
        if cap_lock.acquire(timeout=wait):
            try:
                self._release_retired(cap_lock)
            finally:
                cap_lock.release()

    def _release_retired(self, cap_lock):
        # Holding `cap_lock`, so no call on its captures is in progress.
        # Every read ends here, and nearly always nothing is retired: then it
        # takes no lock and builds no list. A capture retired after this look
        # is left to whoever retired it, as after a look under the lock.
        if not self._retired:
            return
        with self._state_lock:
            mine = [cap for lock, cap in self._retired if lock is cap_lock]
            self._retired = [(lock, cap) for lock, cap in self._retired if lock is not cap_lock]
        for cap in mine:
            cap.release()

    @cython.locals(wait_for_frame=object)
    def get_frame(self, wait_for_frame: bool = False, timeout: float = 0.1):
        """获取当前帧
        
        Args:
            wait_for_frame: 是否等待新帧
            timeout: 等待超时时间（秒）
            
        Returns:
            numpy.ndarray: 当前帧，如果没有可用帧则返回None
        """
        if wait_for_frame:
            if self.frame_ready.wait(timeout=timeout):
                self.frame_ready.clear()
        with self.lock:
            if self.frame is None:
                return None
            return self.frame.copy()

    def get_frame_with_number(self):
        """获取当前帧及其帧号
        
        Returns:
            tuple: (帧号, 帧数据)，如果没有可用帧则返回(None, None)
        """
        with self.lock:
            if self.frame is None:
                return None, None
            number = self.current_frame_number
            return number, self.frame.copy()

    def get_video_info(self):
        """获取视频信息
        
        Returns:
            dict: 包含视频信息的字典
        """
        return {
            "width": self.width,
            "height": self.height,
            "fps": self.fps,
            "frame_count": self.frame_count,
            "duration": self.duration,
            "is_running": self.running,
            "is_paused": self.paused,
            "current_frame": self.current_frame_number,
        }

    def is_running(self):
        """检查视频捕获是否正在运行"""
        return self.running

    def is_paused(self):
        """检查视频捕获是否已暂停"""
        return self.paused

    def __del__(self):
        """析构函数，确保资源被释放"""
        # An object whose construction was refused has nothing to release.
        if "_retired" in self.__dict__:
            self.stop()
