"""norvane: a behaviour-tree runtime for Python."""
