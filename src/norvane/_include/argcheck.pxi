# Exact built-in type checks for parameters Cython would otherwise coerce.
#
# Cython refuses a wrong `str`, `list` or `dict` argument by itself, but it
# converts whatever an `int` annotation receives through __index__/__int__, so
# True or 2.0 would pass. A function with an `int` parameter turns annotation
# typing off (@cython.annotation_typing(False)) and checks each of its
# parameters here instead, with Cython's own wording.

cdef int require_exact_type(object value, type expected, str name) except -1:
    if type(value) is not expected:
        raise TypeError(
            "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
            % (name, expected.__name__, type(value).__name__))
    return 0
