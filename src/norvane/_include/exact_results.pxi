# Exact-type checks for declared results, with Cython's own error text.
# Needs exact_args.pxi.
#
# Cython converts a def function's result declared `int` (True comes back as
# 1), while callers rely on the declared type being exactly what they get,
# as for the arguments. Such functions switch annotation typing off and pass
# their result through `exact_result`; None passes.


cdef object exact_result(object value, type expected):
    if value is None or type(value) is expected:
        return value
    raise TypeError("Expected %s, got %.200s"
                    % (_type_name(expected), _type_name(type(value))))
