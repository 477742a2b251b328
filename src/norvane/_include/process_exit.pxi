# Leaving no child behind: the trees of an engine are stopped when the
# engine is collected, and those of every engine still alive when the
# interpreter exits, side by side under one deadline, once creations are
# refused, whatever the number of children or of engine modules.
# Needs module_log.pxi and process_children.pxi (with what it needs).
cimport cython

cdef object _weakref = __import__("weakref")
cdef object _exit_finalizer = __import__("multiprocessing.util", fromlist=["Finalize"]).Finalize
# Re-entrant: a collection inside the locked steps runs finalisers in the
# thread that holds it, and one may make an engine.
cdef object _new_records_lock = __import__("threading").RLock

# multiprocessing ends a program by running the exit finalizers registered
# with it, highest priority first, then joining every child still running.
# Each process engine module registers its two steps there: first, refuse
# creations and ask every child to stop; then wait for them. Every module's
# first step runs before any module's second, so the children of all of
# them wind down together, and creations on one engine cannot go on while
# another's children are waited for. Creations are refused earlier still,
# from the main thread's end (process_children.pxi); the first step refuses
# them where the main thread goes on (a multiprocessing child runs these
# steps as its run() returns), and for engines made after it as well.
#
# multiprocessing registers its exit hook when the module is first
# imported; log lines of these steps are written if loguru, which removes
# its handlers at exit, was imported before that, as it is when an engine
# module is the first to import either.
cdef int EXIT_REFUSE_AND_ASK_PRIORITY = 100
cdef int EXIT_WAIT_PRIORITY = 99


@cython.final
@cython.internal
cdef class _ExitStops:
    """The children records of this module's engines, stopped at exit."""
    cdef list records
    cdef _StopsUnderOneDeadline stops
    # True from the exit's first step on. Engines may be made in any thread
    # meanwhile, so the list and the flag change together, under the lock.
    cdef bint exiting
    cdef object lock

    def __cinit__(self):
        self.records = []
        self.stops = _StopsUnderOneDeadline()
        self.exiting = False
        self.lock = _new_records_lock()

    cdef int watch(self, object engine, _TreeChildren children) except -1:
        """The engine's trees are stopped when it is collected, or at exit.
        A record is let go once its engine and its stop are gone. The record
        of an engine made once the exit has begun, which the exit has not
        listed, refuses creations from its start: nothing would stop its
        children."""
        finalizer = _weakref.finalize(engine, children.stop_leftovers)
        # weakref's own exit hook would stop each engine's trees on their
        # own, one engine after another.
        finalizer.atexit = False
        with self.lock:
            self.records = [record for record in self.records if record() is not None]
            self.records.append(_weakref.ref(children))
            if self.exiting:
                children.closed = True
        return 0

    def refuse_and_ask(self):
        with self.lock:
            self.exiting = True
            held = [record() for record in self.records]
        self.stops.begin([record for record in held if record is not None])

    def wait(self):
        self.stops.finish()


cdef _ExitStops exit_stops = _ExitStops()
_exit_finalizer(None, exit_stops.refuse_and_ask, exitpriority=EXIT_REFUSE_AND_ASK_PRIORITY)
_exit_finalizer(None, exit_stops.wait, exitpriority=EXIT_WAIT_PRIORITY)


cdef _TreeChildren open_tree_children(object engine, dict processes):
    """The children record of a new engine, whose trees are stopped when the
    engine is collected or the interpreter exits."""
    children = _TreeChildren(processes, engine.command_queues, engine.action_registrations)
    exit_stops.watch(engine, children)
    return children
