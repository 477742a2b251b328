# Log records that name the module writing them.
#
# loguru names a record (record["name"], which `logger.disable("norvane")`
# and `filter="norvane.engine"` match on) after the calling Python frame.
# Compiled functions have no frame, so a direct `logger.info` call from here
# would be filed under whoever called us. Every log line therefore goes
# through one small Python function whose globals are this module's own
# dict: its frame names this module, and it looks the module attribute
# `logger` up when it runs, so a logger replaced by a test or an application
# is the one used. Records carry "log" as their function name.
#
# Use log_debug / log_info / log_warning / log_error(message); the include
# needs the module-level name `logger` (loguru) and adds nothing to the
# module's namespace.

cdef object _module_log = None


cdef object _bind_module_log():
    namespace = {}
    source = (
        "def log(level, message, exception):\n"
        "    if exception is None:\n"
        "        getattr(logger, level)(message)\n"
        "    else:\n"
        "        getattr(logger.opt(exception=exception), level)(message)\n")
    module_globals = globals()
    exec(compile(source, module_globals["__name__"], "exec"), module_globals,
         namespace)
    return namespace["log"]


_module_log = _bind_module_log()


cdef inline int log_debug(message) except -1:
    _module_log("debug", message, None)
    return 0


cdef inline int log_info(message) except -1:
    _module_log("info", message, None)
    return 0


cdef inline int log_warning(message) except -1:
    _module_log("warning", message, None)
    return 0


cdef inline int log_error(message, exception=None) except -1:
    """`exception`, when given, is attached to the record with its traceback
    (loguru's opt(exception=...))."""
    _module_log("error", message, exception)
    return 0
