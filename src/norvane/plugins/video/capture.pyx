# The threaded video reader: `ParallVideoCapture` keeps the latest frame of a
# file or stream while a reader thread of its own decodes it. Every call on
# an OpenCV capture object goes through the `_CaptureLease` of the start that
# opened it; `_FramePacing` times the reader's reads and reopens. Readers
# still running when the interpreter exits are stopped before it finalizes
# (threads_at_exit.pxi), once nothing of theirs is inside OpenCV any more.
cimport cython
from cpython.ref cimport Py_INCREF

include "missing_extra.pxi"

try:
    import cv2
except ModuleNotFoundError as missing:
    raise missing_extra("video", missing) from missing
import threading
import time
from loguru import logger

include "module_log.pxi"
include "threads_at_exit.pxi"

# How long a stop waits, in all, for the reader to end and for a read in
# progress to let go of its capture.
cdef double STOP_SECONDS = 1.0
cdef str EXITING_REFUSAL = "解释器正在退出，不再启动视频捕获"
cdef str EXIT_WAITING = "退出前等待视频读取返回: "
# How long a paused reader sleeps before it looks again whether to go on.
cdef double PAUSED_NAP = 0.1


class _CaptureLease:
    # One start's capture, and the right to call it.
    #
    # A capture object used from two threads at once can crash inside the
    # native library, so every call on one is made inside `with lease as
    # cap:`, which holds the lease's lock. A read may block for as long as
    # its source stalls, so `retire`, which takes the capture out of
    # service, waits for a call in progress only as long as it is told.
    # Every use after it gets None instead of the capture. The capture is
    # released once, by whichever thread next finds the lock free: `retire`
    # itself, or the thread whose call was in progress, as that call ends.

    def __init__(self, cap):
        self.cap = cap
        self.retired = False
        self._lock = threading.Lock()

    def __enter__(self):
        self._lock.acquire()
        return None if self.retired else self.cap

    def __exit__(self, *exc_info):
        self._lock.release()
        # Looked at only after the unlock: a `retire` that found the lock
        # taken left the release to this thread, and set the flag first.
        if self.retired:
            self._release_if_free(0.0)
        return False

    def replace(self, open_capture):
        # Within a use: releases the capture before `open_capture()` opens
        # its successor, as a device may refuse a second open. If the open
        # fails the released capture stays, and a second release is harmless.
        self.cap.release()
        self.cap = open_capture()
        return self.cap

    def retire(self, wait=0.0):
        self.retired = True
        self._release_if_free(wait)

    def in_service(self):
        # True until the capture is released: a retired lease keeps it
        # while a read or seek in progress still holds the lock.
        return self.cap is not None

    def forget(self):
        # In a forked child: the capture's decoding threads stayed in the
        # parent, and releasing it (or letting it be collected) would wait
        # for them for ever. The child keeps it, unreleased, for good, and
        # the lease gets a lock of its own: the parent's reader may have
        # held this one at the fork.
        if self.cap is not None:
            Py_INCREF(self.cap)
        self.cap = None
        self.retired = True
        self._lock = threading.Lock()

    def _release_if_free(self, wait):
        if not self._lock.acquire(timeout=wait):
            return
        try:
            cap, self.cap = self.cap, None
            if cap is not None:
                cap.release()
        finally:
            self._lock.release()


class _FramePacing:
    # The reader thread's timing: a read begins no sooner than one frame
    # interval after the previous publication, and a source that opens but
    # yields nothing is reopened after growing pauses instead of in a busy
    # loop.

    def __init__(self, fps):
        self.frame_interval = 1.0 / fps if fps > 0 else 0.033
        self.last_frame_time = 0
        # The pause before the next reopen; 0 once a frame came.
        self.reopen_delay = self.frame_interval

    def wait_for_frame_time(self):
        elapsed = time.time() - self.last_frame_time
        if elapsed < self.frame_interval:
            # Never more than one interval: a wall clock set back must not
            # stall the reader until it catches up.
            time.sleep(min(self.frame_interval, self.frame_interval - elapsed))

    def published(self, at):
        self.last_frame_time = at
        self.reopen_delay = 0

    def next_reopen_pause(self):
        # Each reopen without a frame in between pauses twice as long as the
        # one before, from one frame interval up to two seconds.
        delay = self.reopen_delay
        self.reopen_delay = min(max(delay * 2, self.frame_interval, 0.01),
                                max(self.frame_interval, 2.0))
        return delay


class ParallVideoCapture:
    # `lock` guards the published frame and its number only. The capture is
    # called through `_lease` (see `_CaptureLease`), so `stop` returns within
    # its second even behind a stalled read. `_state_lock` hands `running`,
    # `thread`, `cap` and `_lease` over in one step and is never held during
    # a call on a capture; `_start_lock` lets one start at a time open a
    # source. A reader reads and publishes only while it is `self.thread`,
    # so one left over from a quick stop and start ends at its next step;
    # `_readers` keeps such readers, as well as the current one, so that
    # the exit waits for every read still in hand.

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
        # Once set, `_lease` is never None again: after `stop` it is the
        # retired lease, whose uses get None.
        self._lease = None
        self._state_lock = threading.Lock()
        self._start_lock = threading.Lock()
        self._readers = []
        # Counts seeks, under the lease: a frame read before a seek and
        # published after it would replace the seek's frame with one from
        # the old position.
        self._seeks = 0

    def start(self):
        """启动视频捕获线程"""
        # Tested before any lock: a read in progress may hold its capture's
        # lease for as long as its source stalls.
        if self.running:
            log_warning("视频捕获已经在运行中")
            return True
        with self._start_lock:
            if self.running:
                log_warning("视频捕获已经在运行中")
                return True
            if not readers_at_exit.admit(self):
                log_warning(EXITING_REFUSAL)
                return False
            return self._open_and_start()

    def stop(self):
        """停止视频捕获线程"""
        self._stop_by(time.monotonic() + STOP_SECONDS)

    def _stop_by(self, deadline):
        # `stop`, waiting for the reader and its capture until `deadline`.
        # `running` is cleared at once, so that a reader inside a long read
        # ends after it; then again with the reader and its lease taken in
        # one step, so that they belong to the very start this call stops.
        self.running = False
        with self._state_lock:
            self.running = False
            reader = self.thread
            lease = self._lease
        # The finaliser may run on the reader thread itself, which cannot
        # wait for its own end.
        if (reader is not None and reader.ident is not None
                and reader is not threading.current_thread()):
            reader.join(timeout=max(0.0, deadline - time.monotonic()))
        self._retire(lease, max(0.0, deadline - time.monotonic()))

    def _stop_at_exit(self, deadline):
        # `stop` for the exit, waiting until `deadline`; True once nothing
        # of this object is inside OpenCV any more: no start in progress,
        # every reader it started ended, its capture released. A start in
        # progress holds `_start_lock` until its reader runs, so waiting
        # for the lock lets the stop reach that reader; a start that
        # outlasts the wait finds the exit begun as it hands over, and
        # starts no reader.
        idle = self._start_lock.acquire(timeout=max(0.0, deadline - time.monotonic()))
        try:
            self._stop_by(deadline)
            with self._state_lock:
                readers = list(self._readers)
                lease = self._lease
            for reader in readers:
                if reader.ident is not None and reader is not threading.current_thread():
                    reader.join(timeout=max(0.0, deadline - time.monotonic()))
            return (idle and not any(reader.is_alive() for reader in readers)
                    and (lease is None or not lease.in_service()))
        finally:
            if idle:
                self._start_lock.release()

    def _forget_after_fork(self):
        # In a forked child, which has none of the parent's threads: the
        # parent's reader no longer runs here, and a lock that a parent
        # thread held at the fork would never be released.
        self.lock = threading.Lock()
        self._state_lock = threading.Lock()
        self._start_lock = threading.Lock()
        ready = threading.Event()
        if self.frame_ready.is_set():
            ready.set()
        self.frame_ready = ready
        self.running = False
        self._readers = []
        if self._lease is not None:
            self._lease.forget()
        # The lease's capture, or one that a reopen has just released.
        self.cap = None

    def pause(self):
        """暂停视频捕获"""
        if self.running and not self.paused:
            # Under the frame lock, which a publication holds: once this
            # returns, a frame whose read began before it waits for
            # `resume` (see `_publish`).
            with self.lock:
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
            # `cap` is None when a stop or restart took the capture out of
            # service meanwhile: the call below fails and is reported.
            with self._lease as cap, self.lock:
                self._seeks += 1
                cap.set(cv2.CAP_PROP_POS_FRAMES, frame_number)
                ret, frame = cap.read()
                if ret:
                    self.frame = frame
                    self.current_frame_number = frame_number
                    log_info(f"已跳转到帧 {frame_number}")
                    return True
                log_error(f"跳转到帧 {frame_number} 失败")
                return False
        except Exception as e:
            log_error(f"跳转帧时发生错误: {e}")
            return False

    def _capture_loop(self):
        """视频捕获循环"""
        lease = self._lease_for_this_reader()
        if lease is None:
            return
        pacing = _FramePacing(self.fps)
        while self.running and self._is_reader():
            if self.paused:
                time.sleep(PAUSED_NAP)
                continue
            pacing.wait_for_frame_time()
            if not self._next_frame(lease, pacing):
                return

    def _next_frame(self, lease, pacing):
        # One pass of the reader: a frame read and published, or the source
        # reopened after its end or an error. False when the reader ends.
        try:
            result = self._read_frame(lease)
            if result is None:
                return False
            ret, frame, seeks = result
            if ret:
                return self._publish(frame, pacing, seeks)
            log_warning("视频读取结束或出错")
            if not self.auto_reload:
                self._end_reader()
                return False
            log_info(f"正在重新加载视频: {self.video_source}...")
            return self._reload_source(lease, pacing)
        except Exception as e:
            log_error(f"视频捕获过程中发生错误: {e}")
            return self._recover(lease, pacing)

    def _recover(self, lease, pacing):
        # After an error in a pass: reopen the source when allowed. False
        # when the reader ends.
        if not self.auto_reload:
            self._end_reader()
            return False
        log_info(f"发生错误，正在重新加载视频: {self.video_source}...")
        try:
            return self._reload_source(lease, pacing)
        except Exception as e:
            log_error(f"重新加载视频时发生错误: {e}")
            self._end_reader()
            return False

    def _publish(self, frame, pacing, seeks):
        # False, publishing nothing, when a newer reader has taken over or a
        # stop came. A frame read before a seek is dropped: the seek
        # published its own. A frame whose read a pause overtook is kept
        # until `resume` and published then, as the next frame of the
        # source it is, unless a seek came meanwhile.
        while True:
            with self.lock:
                if not self._is_reader():
                    return False
                if seeks != self._seeks:
                    return True
                if not self.paused:
                    self.frame = frame
                    self.current_frame_number += 1
                    pacing.published(time.time())
                    self.frame_ready.set()
                    return True
            if not self.running:
                return False
            time.sleep(PAUSED_NAP)

    def _reload_source(self, lease, pacing):
        # Reopens the source after the pause its pacing asks for; False
        # when this reader ends instead.
        delay = pacing.next_reopen_pause()
        if delay > 0 and not self._wait_as_reader(delay):
            return False
        reopened = self._reopen(lease)
        if reopened is None:
            return False
        if not reopened:
            log_error(f"视频重新加载失败: {self.video_source}")
            self._end_reader()
            return False
        return True

    def _read_frame(self, lease):
        # (ret, frame, seeks so far); None when this thread may no longer
        # read: a newer reader took over, or `stop` retired the capture.
        with lease as cap:
            if cap is None or not self._is_reader():
                return None
            ret, frame = cap.read()
            return ret, frame, self._seeks

    def _reopen(self, lease):
        # True or False as the new capture opens; None, as for a read, when
        # this reader ends instead.
        with lease as cap:
            if cap is None or not self._is_reader():
                return None
            reopened = lease.replace(lambda: cv2.VideoCapture(self.video_source))
            with self._state_lock:
                live = self.running and self._is_reader() and self._lease is lease
                if live:
                    self.cap = reopened
            if not live:
                # A `stop` made while the source opened has let go of this
                # reader's capture: the new one must not outlive it.
                lease.retire()
                return None
            if reopened.isOpened():
                self.current_frame_number = 0
                return True
            return False

    def _is_reader(self):
        # True on the thread that `start` made the reader last.
        return self.thread is threading.current_thread()

    def _lease_for_this_reader(self):
        # The lease of the start that made this thread; None when a stop or
        # a newer start came before the thread began.
        with self._state_lock:
            if self.running and self._is_reader():
                return self._lease
        return None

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

    def _open_and_start(self):
        # `start` once no reader runs; holding `_start_lock`.
        lease = None
        try:
            lease = _CaptureLease(cv2.VideoCapture(self.video_source))
            if not lease.cap.isOpened():
                log_error(f"无法打开视频: {self.video_source}")
                self._hand_over(lease)
                return False
            self._read_properties(lease.cap)
            reader = threading.Thread(target=self._capture_loop)
            reader.daemon = True
            if not self._hand_over(lease, reader):
                log_warning(EXITING_REFUSAL)
                self._abandon_start(lease)
                return False
            reader.start()
            return True
        except Exception as e:
            log_error(f"启动视频捕获时发生错误: {e}")
            self._abandon_start(lease)
            return False

    def _read_properties(self, cap):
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

    def _hand_over(self, lease, reader=None):
        # Makes `lease` the capture (and `reader`, when given, the running
        # reader) in one step; the lease it replaces is retired. A reader is
        # refused, changing nothing, once the exit stop has begun: tested in
        # the same step, so that the stop either finds it running or it
        # never runs. False when refused.
        with self._state_lock:
            if reader is not None and readers_at_exit.exiting:
                return False
            old = self._lease
            self._lease, self.cap = lease, lease.cap
            if reader is not None:
                self.running = True
                self.thread = reader
                self._readers = [earlier for earlier in self._readers if earlier.is_alive()]
                self._readers.append(reader)
        if old is not None:
            old.retire()
        return True

    def _abandon_start(self, lease):
        # A failed start leaves no capture behind: neither the one it opened
        # nor one that an earlier run left in `cap`.
        with self._state_lock:
            self.running = False
            current = self._lease
        if lease is not None and lease is not current:
            lease.retire()
        self._retire(current)

    def _retire(self, lease, wait=0.0):
        # Takes `lease` out of service unless a newer start holds the
        # capture by now; `wait` bounds the wait for a call in progress.
        with self._state_lock:
            if lease is None or self._lease is not lease:
                return
            self.cap = None
        lease.retire(wait)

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
        if "_start_lock" in self.__dict__:
            self.stop()


cdef list _stop_readers_by(list captures, double deadline):
    """Stops the readers side by side: every one is told at once, then each
    is waited for until `deadline`. Returns those still inside OpenCV."""
    for capture in captures:
        capture.running = False
    return [capture for capture in captures if not capture._stop_at_exit(deadline)]


cdef str _reader_name(object capture):
    return capture.video_source


cdef _ThreadsAtExit readers_at_exit = stop_threads_at_exit(
    _stop_readers_by, _reader_name, STOP_SECONDS, EXIT_WAITING)
