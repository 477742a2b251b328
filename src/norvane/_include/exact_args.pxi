# Exact-type checks for declared arguments and results, with Cython's own
# error texts.
#
# Cython turns an `int` annotation into a conversion (True becomes 1 and
# 1.5 becomes 1), yet callers rely on a bool or a float being refused there
# just like a tuple is refused where a list is declared. Functions with
# integer parameters therefore switch annotation typing off and check every
# declared argument with `require_exact`, in parameter order, so the order
# of the checks and the texts stay those of the other functions.
from cpython.object cimport PyTypeObject

cdef str _SUBCLASS_NOTE = (
    "Note that Cython is deliberately stricter than PEP-484 and rejects "
    "subclasses of builtin types. If you need to pass subclasses then set "
    "the 'annotation_typing' directive to False.")


cdef inline str _type_name(object tp):
    return (<PyTypeObject*>tp).tp_name.decode("utf-8", "replace")


cdef int require_exact(object value, type expected, str arg_name,
                       bint optional=False) except -1:
    if type(value) is expected or (optional and value is None):
        return 0
    error = TypeError(
        "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
        % (arg_name, _type_name(expected), _type_name(type(value))))
    if isinstance(value, expected):
        error.add_note(_SUBCLASS_NOTE)
    raise error


cdef object exact_result(object value, type expected):
    """The exact-type check of a declared result, with Cython's own error
    text. Cython converts a def function's result declared `int` (True comes
    back as 1), while callers rely on the declared type being exactly what
    they get, as for the arguments: such functions switch annotation typing
    off and pass their result through here. None passes."""
    if value is None or type(value) is expected:
        return value
    raise TypeError("Expected %s, got %.200s"
                    % (_type_name(expected), _type_name(type(value))))
