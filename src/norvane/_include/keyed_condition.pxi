# A condition whose waiters each wait under a key, so that a change wakes
# only the thread whose move it is, over a re-entrant lock taken and given
# back by single C calls.
# Needs nothing.
#
# A plain condition wakes every waiter on each change, and each goes back to
# sleep unless the change was for it: with many threads waiting on one
# exchange every call cost a wake-up per waiter. Here each waiter sleeps on
# a lock of its own, filed under a key that says what it waits for (the
# users choose the keys), and `notify(key)` gives up only those locks.
#
# The lock is never taken or given back by Python code: a signal handler's
# error (Ctrl-C) or an asynchronous exception can come out of a wait or out
# of any Python code run while the lock is held, but never between taking
# the lock and owning it, so it always leaves the lock to the try/finally
# that gives it back. It is re-entrant, as the lock of a threading.Condition
# made without arguments is: a thread that holds it (`with cond:`) may use
# what waits on it, and a wait gives up every level and takes them all back.
#
# A wait ends when notified, when its time is up, or at once for a signal
# that reached this thread; a wait not notified then runs what is pending
# for the thread with the lock given up (see run_what_is_pending) and
# raises its error holding the lock again. Waits are cut into slices by their callers for
# what reaches a thread without waking it: a signal the system handed to
# another thread, which Python marks for the main thread's next step, and an
# exception sent with PyThreadState_SetAsyncExc, which Python raises only
# when the thread runs bytecode.
cimport cython
from cpython.exc cimport PyErr_CheckSignals
from cpython.pythread cimport (NOWAIT_LOCK, PY_LOCK_ACQUIRED, PY_LOCK_FAILURE, WAIT_LOCK,
                               PyLockStatus, PyThread_acquire_lock, PyThread_allocate_lock,
                               PyThread_free_lock, PyThread_get_thread_ident,
                               PyThread_release_lock, PyThread_type_lock)
from libcpp.vector cimport vector

# A wait with no end of its own.
cdef double FOR_EVER = -1.0

# Bytecode run between two slices of a wait: it is where Python raises an
# exception sent to this thread. A compiled function runs none.
cdef object _run_bytecode = eval("lambda: None")


cdef extern from "pythread.h":
    # Not in Cython's declarations of pythread.h. With intr_flag set, a
    # signal ends the wait (PY_LOCK_INTR) instead of resuming it.
    PyLockStatus PyThread_acquire_lock_timed(PyThread_type_lock lock, long long microseconds,
                                             int intr_flag) nogil


cdef struct _Sleeper:
    unsigned long long key
    PyThread_type_lock lock


cdef int run_what_is_pending() except -1:
    """Runs the signal handlers due (in the main thread; elsewhere none
    run) and raises an exception sent to this thread, if any."""
    PyErr_CheckSignals()
    _run_bytecode()
    return 0


cdef bint wait_on_lock(PyThread_type_lock lock, double timeout) except -1:
    """Takes `lock`, waiting at most `timeout` seconds (FOR_EVER: no bound)
    without the interpreter; True when taken. A signal that reaches this
    thread ends the wait early."""
    cdef long long microseconds = -1 if timeout < 0 else <long long>(timeout * 1e6)
    cdef PyLockStatus taken
    with nogil:
        taken = PyThread_acquire_lock_timed(lock, microseconds, 1)
    return taken == PY_LOCK_ACQUIRED


@cython.internal
cdef class KeyedCondition:
    cdef PyThread_type_lock lock
    # The thread that holds the lock (0: none) and how many times over.
    cdef long owner
    cdef int depth
    # One lock per waiting thread, held until a notification gives it up.
    cdef vector[_Sleeper] sleepers

    def __cinit__(self):
        self.lock = PyThread_allocate_lock()
        if self.lock == NULL:
            raise MemoryError()

    def __dealloc__(self):
        if self.lock != NULL:
            PyThread_free_lock(self.lock)

    cdef bint held_here(self) noexcept:
        """Whether this thread holds the lock. Only the holder sets the
        owner to itself, and it clears it before it gives the lock up."""
        return self.owner == PyThread_get_thread_ident()

    cdef void acquire(self) noexcept:
        cdef long me = PyThread_get_thread_ident()
        if self.owner == me:
            self.depth += 1
            return
        self.take(me, 1)

    cdef void take(self, long me, int depth) noexcept:
        if not PyThread_acquire_lock(self.lock, NOWAIT_LOCK):
            with nogil:
                PyThread_acquire_lock(self.lock, WAIT_LOCK)
        self.owner = me
        self.depth = depth

    cdef void release(self) noexcept:
        self.depth -= 1
        if self.depth == 0:
            self.owner = 0
            PyThread_release_lock(self.lock)

    cdef int give_up(self) noexcept:
        """Gives up every level of the lock; returns how many there were."""
        cdef int depth = self.depth
        self.depth = 0
        self.owner = 0
        PyThread_release_lock(self.lock)
        return depth

    cdef bint wait(self, unsigned long long key, double timeout) except -1:
        """Holding the lock: gives it up until notify(key) or notify_all, or
        until `timeout` seconds have passed (FOR_EVER: no bound) or a signal
        has reached this thread, and takes it back. Returns True when
        notified; otherwise runs what is pending first (see
        run_what_is_pending), as it does before it waits, for what came
        while it held the lock."""
        cdef _Sleeper sleeper
        cdef bint woken = False
        cdef long me = PyThread_get_thread_ident()
        cdef int depth
        cdef size_t index
        sleeper.key = key
        sleeper.lock = PyThread_allocate_lock()
        if sleeper.lock == NULL:
            raise MemoryError()
        PyThread_acquire_lock(sleeper.lock, NOWAIT_LOCK)  # new, so free: taken at once
        self.sleepers.push_back(sleeper)
        depth = self.give_up()
        try:
            run_what_is_pending()
            woken = wait_on_lock(sleeper.lock, timeout)
        finally:
            self.take(me, depth)
            # Still listed unless a notification has woken it, which may
            # also have come after the time was up.
            for index in range(self.sleepers.size()):
                if self.sleepers[index].lock == sleeper.lock:
                    self.sleepers.erase(self.sleepers.begin() + index)
                    break
            PyThread_free_lock(sleeper.lock)
        if woken:
            return True
        self.run_pending()
        return False

    cdef int run_pending(self) except -1:
        """Holding the lock: runs run_what_is_pending() with the lock given
        up, so that a signal handler that uses what the lock guards does not
        find it taken by its own thread. Its error is raised holding the
        lock again."""
        cdef long me = PyThread_get_thread_ident()
        cdef int depth = self.give_up()
        try:
            run_what_is_pending()
        finally:
            self.take(me, depth)
        return 0

    cdef void notify(self, unsigned long long key) noexcept:
        """Holding the lock: wakes the waiters filed under `key`."""
        cdef size_t index = 0
        while index < self.sleepers.size():
            if self.sleepers[index].key == key:
                PyThread_release_lock(self.sleepers[index].lock)
                self.sleepers.erase(self.sleepers.begin() + index)
            else:
                index += 1

    cpdef void notify_all(self) noexcept:
        """Holding the lock: wakes every waiter."""
        cdef _Sleeper sleeper
        for sleeper in self.sleepers:
            PyThread_release_lock(sleeper.lock)
        self.sleepers.clear()

    def __enter__(self):
        self.acquire()

    def __exit__(self, *exc_info):
        self.release()
