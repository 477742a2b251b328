"""Makes the paths in the depfile Cython writes beside one generated file
absolute: `python cython_depfile.py <generated.cpp.dep> <folder Cython ran in>`.

Cython writes them relative to the folder it ran in, the project's root (it
runs there so that tracebacks and log records name the sources from the
root), while CMake reads the relative paths of a custom command's depfile
from the build folder. Read from there they name no file, which the build
tool takes for an input that changed: every module was translated and
compiled again at every build, and a changed include was noticed only
because everything was.
"""
import os
import re

from edit_step import arguments, edit_file

# A path in a depfile: anything but white space, a space written as "\ ".
PATH = re.compile(r"(?:\\ |\S)+")


def absolute(path: str, root: str) -> str:
    plain = path.replace("\\ ", " ")
    return os.path.normpath(os.path.join(root, plain)).replace(" ", "\\ ")


def edit(text: str, root: str) -> str:
    target, colon, inputs = text.replace("\\\n", " ").partition(": ")
    if not colon:
        raise ValueError("no 'target: inputs' line: Cython's depfile has changed: see this script")
    paths = [absolute(path, root) for path in PATH.findall(inputs)]
    return absolute(target.strip(), root) + ": \\\n  " + " \\\n  ".join(paths) + "\n"


if __name__ == "__main__":
    depfile, root = arguments("GENERATED.cpp.dep FOLDER")
    edit_file(depfile, lambda text: edit(text, root))
