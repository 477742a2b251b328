# Which errors of a loop that ticks in the background (a CyclicEngine's
# thread, in a ParallelCyclicEngine's child too; an AsyncSequentialEngine's
# task) carry their traceback on the log record. Such a loop logs a failed
# tick and ticks again after a pause, so a tick that raises every time would
# write a traceback ten times a second. The error line is written every
# time; its record carries the exception, and with it the traceback, for the
# first error of a run and for an error that differs from the one before it,
# in its type or its text (its str, which the line shows). A repeat carries
# the line only, which already says the same error came back.
#
# The memory belongs to one run of the loop: a start of the thread or task
# makes a new one, so each run shows its first error in full. A tick that
# goes well in between does not clear it: a tree that fails on every other
# tick would then write a traceback as often as one that fails on every
# tick. The memory keeps the type and the text, not the exception, which
# would hold the failed tick's frames alive.
#
#     cdef RepeatedErrors errors = RepeatedErrors()   # where the run starts
#     ...
#         except Exception as error:
#             log_error(TICK_FAILED + str(error), errors.unless_repeated(error))
#
# Needs nothing; the caller logs, with module_log.pxi.
cimport cython


@cython.final
@cython.internal
cdef class RepeatedErrors:
    """The error a background loop logged last."""
    cdef object last_type
    cdef str last_text

    cdef object unless_repeated(self, object error):
        """`error` to attach to its record, or None when it repeats the last
        one; it becomes the last one either way."""
        text = str(error)
        repeated = type(error) is self.last_type and text == self.last_text
        self.last_type = type(error)
        self.last_text = text
        return None if repeated else error
