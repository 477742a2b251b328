# Log records that name the module, and the file, line and function of the
# log call that wrote them.
#
# loguru files a record under the calling Python frame: record["name"] (which
# `logger.disable("norvane")` and `filter="norvane.engine"` match on) is its
# globals' __name__, record["file"] and record["module"] (the stem of the
# file's name: "tree_file" for a call in tree_file.pxi) come from its code
# object's file name, record["line"] from the frame's line,
# record["function"] from its code object's name. Compiled functions have no frame, so every log
# line goes through a small Python function whose code object names the
# source file, the line and the function of the log call. Its globals are a
# small dict of its own whose __name__ is the module's import path, also
# when the module runs as a program (python -m norvane engine.lunnis), where
# the module's own __name__ is "__main__". The function looks the module
# attribute `logger` up in the module's dict when it runs, so a logger
# replaced by a test or an application is the one used.
#
# Use log_debug / log_info / log_warning(message) and log_error(message) or
# log_error(message, exception): the exception, passed positionally, is
# attached to the record with its traceback (loguru's opt(exception=...));
# None attaches nothing. Code that must hand the logging to another thread
# gives that thread a function that logs, so that the record names it. The
# include needs the module-level name `logger` (loguru) and adds nothing to
# the module's namespace.
#
# How a call learns where it is without a cost per call: the log_* names are
# C macros, so each call site expands in the C function it is written in, at
# its own place. The site keeps its Python function in a static of its own,
# made at its first call; every later call only tests that static and calls
# the function.
# - File and line: the build (cmake/NorvaneCython.cmake) has Cython write
#   #line directives, so __FILE__ and __LINE__ at a site are the .pyx or
#   .pxi line of the call. Cython names a module's own source there by its
#   path in the package (norvane/engine/ostrin.pyx) and in its table of
#   files, which tracebacks use, from the project's root
#   (src/norvane/engine/ostrin.pyx); a record names it as tracebacks do. An
#   include is named alike in both.
# - Function: its name comes from the compiled function itself when there is
#   one to ask (the running coroutine of an `async def`, the function object
#   of a `def`): the generated C names these `__pyx_generator` and
#   `__pyx_self`, and where neither is a parameter, the stand-ins below of
#   that name are what the site sees. A `cdef` function, and a `def` method
#   of a cdef class, have no such object; the name is read from the C name
#   (`__func__`): the module's C prefix, for a method its class, then (for a
#   `def` method after a number) the name.

from cpython.object cimport PyObject
from cpython.ref cimport Py_INCREF

cdef extern from *:
    """
    struct norvane_log_no_scope {};
    static const norvane_log_no_scope __pyx_self = {}, __pyx_generator = {};

    static inline PyObject *norvane_log_scope(norvane_log_no_scope, norvane_log_no_scope) {
        return NULL;
    }
    template <typename Generator>
    static inline PyObject *norvane_log_scope(Generator *generator, norvane_log_no_scope) {
        return (PyObject *)generator;
    }
    template <typename Function>
    static inline PyObject *norvane_log_scope(norvane_log_no_scope, Function *function) {
        return (PyObject *)function;
    }

    /* Fills a log site's slot with its function, from the site's file, line
       and C function; set up by the module. */
    typedef int (*norvane_log_binder)(PyObject **, const char *, int, const char *, PyObject *);

    static int norvane_log_not_ready(PyObject **, const char *, int, const char *, PyObject *) {
        PyErr_SetString(PyExc_RuntimeError, "logging used before module_log.pxi was set up");
        return -1;
    }

    static norvane_log_binder norvane_log_bind = norvane_log_not_ready;
    /* "debug", "info", "warning", "error", held by the module. */
    static PyObject *norvane_log_levels[4];

    static inline int norvane_log(PyObject **site, const char *file, int line, const char *c_name,
                                  PyObject *scope, int level, PyObject *message, PyObject *exception) {
        if (*site == NULL && norvane_log_bind(site, file, line, c_name, scope) < 0)
            return -1;
        PyObject *args[3] = {norvane_log_levels[level], message, exception};
        PyObject *result = PyObject_Vectorcall(*site, args, 3, NULL);
        if (result == NULL)
            return -1;
        Py_DECREF(result);
        return 0;
    }

    /* A lambda's static is its own: one slot per place the macro is used. */
    #define NORVANE_LOG_SITE() ([]() -> PyObject ** { static PyObject *function = NULL; return &function; }())
    #define NORVANE_LOG(level, message, exception) \\
        norvane_log(NORVANE_LOG_SITE(), __FILE__, __LINE__, __func__, \\
                    norvane_log_scope(__pyx_generator, __pyx_self), \\
                    level, message, exception)
    #define NORVANE_LOG_DEBUG(message) NORVANE_LOG(0, message, Py_None)
    #define NORVANE_LOG_INFO(message) NORVANE_LOG(1, message, Py_None)
    #define NORVANE_LOG_WARNING(message) NORVANE_LOG(2, message, Py_None)
    #define NORVANE_LOG_ERROR(...) NORVANE_LOG_ERROR_(__VA_ARGS__, Py_None, )
    #define NORVANE_LOG_ERROR_(message, exception, ...) NORVANE_LOG(3, message, exception)
    """
    ctypedef int (*norvane_log_binder)(PyObject **, const char *, int, const char *, PyObject *) except -1
    norvane_log_binder norvane_log_bind
    PyObject *norvane_log_levels[4]
    # Read inside a function, the C name of that function.
    const char *_log_c_function_name "__func__"
    # The path of the module's own source, as tracebacks name it.
    const char *_log_module_source "__pyx_f[0]"

    int log_debug "NORVANE_LOG_DEBUG" (object message) except -1
    int log_info "NORVANE_LOG_INFO" (object message) except -1
    int log_warning "NORVANE_LOG_WARNING" (object message) except -1
    int log_error "NORVANE_LOG_ERROR" (object message) except -1
    int log_error "NORVANE_LOG_ERROR" (object message, object exception) except -1


cdef tuple _LOG_LEVELS = ("debug", "info", "warning", "error")
cdef object _log_function_type = __import__("types").FunctionType
cdef object _log_code = None
cdef dict _log_globals = None
cdef str _log_c_prefix = None


cdef str _log_own_c_prefix():
    """The C prefix of this module's names, read off this function's own C
    name, which is "__pyx_f_", the prefix and the function's name."""
    name = _log_c_function_name.decode()
    kind, suffix = "__pyx_f_", "_log_own_c_prefix"
    if name.startswith(kind) and name.endswith(suffix):
        return name[len(kind):-len(suffix)]
    return None


cdef tuple _log_names(str c_name, object scope):
    """(name, qualified name) of the function a log site is in."""
    name = getattr(scope, "__name__", None)
    qualname = getattr(scope, "__qualname__", None)
    if type(name) is str and type(qualname) is str:
        return name, qualname
    if c_name.startswith("__pyx_pymod_exec_"):
        return "<module>", "<module>"
    # A cdef function ("__pyx_f_"), or a def method of a cdef class (its
    # wrapper "__pyx_pw_" or body "__pyx_pf_"): the module's prefix, for a
    # method "<length><class>_", then the name, which for a def method
    # follows a number (none for the first). A name never starts with a
    # digit. The class of a def method is the module's attribute of that
    # name, or, for a class the module does not export (cython.internal),
    # a name the module does not have.
    if _log_c_prefix is None:
        return c_name, c_name
    for kind in ("__pyx_f_", "__pyx_pf_", "__pyx_pw_"):
        if c_name.startswith(kind + _log_c_prefix):
            break
    else:
        return c_name, c_name
    rest = c_name[len(kind) + len(_log_c_prefix):]
    owner = None
    digits = len(rest) - len(rest.lstrip("0123456789"))
    if digits:
        length = int(rest[:digits])
        candidate = rest[digits:digits + length]
        after = rest[digits + length + 1:]
        if (rest[digits + length:digits + length + 1] == "_"
                and (kind == "__pyx_f_" or isinstance(globals().get(candidate), type)
                     or (candidate not in globals() and after.lstrip("0123456789")[:1].isidentifier()))):
            owner = candidate
            rest = after
    if kind != "__pyx_f_":
        rest = rest.lstrip("0123456789")
    return rest, rest if owner is None else owner + "." + rest


cdef object _log_function_at(str name, str qualname, str file, int line):
    return _log_function_type(
        _log_code.replace(co_name=name, co_qualname=qualname, co_filename=file, co_firstlineno=line),
        _log_globals, name)


cdef str _log_file_name(const char *site_file):
    """A site's file as tracebacks name it (see the head of this file)."""
    name = site_file.decode()
    module_source = _log_module_source.decode()
    return module_source if module_source.endswith("/" + name) else name


cdef int _log_bind(PyObject **site, const char *file, int line, const char *c_name,
                   PyObject *scope) except -1:
    name, qualname = _log_names(c_name.decode(), None if scope == NULL else <object>scope)
    function = _log_function_at(name, qualname, _log_file_name(file), line)
    # Another thread may have filled the slot meanwhile; either will do.
    if site[0] == NULL:
        Py_INCREF(function)
        site[0] = <PyObject *>function
    return 0


cdef object _log_template():
    """The code object every log function is a copy of, with its own name,
    file and first line: one line, so that the line a record carries is the
    first line the copy is given."""
    source = ("def log(level, message, exception): "
              "(getattr(module[\"logger\"], level) if exception is None "
              "else getattr(module[\"logger\"].opt(exception=exception), level))(message)\n")
    module_code = compile(source, _log_module_source.decode(), "exec")
    for constant in module_code.co_consts:
        if type(constant) is type(module_code):
            return constant
    raise RuntimeError("module_log.pxi: no code object in the log template")


cdef dict _log_function_globals():
    """What a log function sees as its globals: the module's import path as
    __name__ (a module run as a program keeps it in its spec) and the
    module's dict, where it finds `logger`."""
    module = globals()
    spec = module.get("__spec__")
    return {"__name__": module["__name__"] if spec is None else spec.name,
            "__builtins__": __import__("builtins"), "module": module}


cdef int _log_set_up() except -1:
    global _log_code, _log_globals, _log_c_prefix, norvane_log_bind
    cdef int level
    _log_code = _log_template()
    _log_globals = _log_function_globals()
    _log_c_prefix = _log_own_c_prefix()
    for level in range(4):
        norvane_log_levels[level] = <PyObject *>_LOG_LEVELS[level]
    norvane_log_bind = _log_bind
    return 0


_log_set_up()
