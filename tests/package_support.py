"""The installed package as the tests see it."""
import pathlib

import norvane


def extension_modules():
    """Every extension module of the installed package, by import path, so
    that a new module is checked without being listed in a test."""
    root = pathlib.Path(norvane.__file__).parent
    return sorted(
        ".".join(("norvane",) + path.relative_to(root).parts[:-1] + (path.name.split(".")[0],))
        for path in root.rglob("*.so"))
