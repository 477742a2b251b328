# The error that tells a user which extra of the package to install.
#
# NumPy, OpenCV, Ultralytics and Agno come with the package's extras, not
# with a plain install. A module that needs one of them imports it as
#
#     try:
#         import cv2
#     except ModuleNotFoundError as missing:
#         raise missing_extra("video", missing) from missing
#
# so that its import fails with the name of the extra rather than only that
# of a module the user never asked for. Only a missing module is answered
# this way: an installed package that fails to load (a shared library it
# needs is absent) keeps its own error, which the extra would not mend.
# The include adds nothing to the module's namespace.


cdef object missing_extra(str extra, missing):
    """A ModuleNotFoundError naming the importing module and `extra`; it keeps
    the missing module's name."""
    module_globals = globals()
    # A module run as a program (python -m norvane ...) has the __name__
    # "__main__"; its spec still holds its import path.
    spec = module_globals.get("__spec__")
    module_name = module_globals["__name__"] if spec is None else spec.name
    return ModuleNotFoundError(
        f"{module_name} requires the '{extra}' extra: "
        f'pip install "norvane[{extra}]"',
        name=missing.name)
