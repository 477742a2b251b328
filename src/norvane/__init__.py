"""norvane: a behaviour-tree runtime for Python."""

# The one place the version is written: the build reads it from here.
__version__ = "0.1.0"
