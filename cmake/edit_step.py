"""What the build steps that edit a file Cython wrote share: reading their
arguments, and replacing the file's text with the edited text or, when the
edit fails, stopping the build.

An edit raises ValueError when the text it looks for is not there (Cython's
output has changed). The file is then removed, so that the build tool runs
Cython again next time rather than build from a file the step left as it
was, and the build stops with the step's message.
"""
import pathlib
import sys
from typing import Callable


def arguments(usage: str) -> list[str]:
    """The step's arguments, as many as `usage` names, else the usage."""
    given = sys.argv[1:]
    if len(given) != len(usage.split()):
        raise SystemExit(f"usage: {sys.argv[0]} {usage}")
    return given


def edit_file(path: str, edit: Callable[[str], str]) -> None:
    target = pathlib.Path(path)
    try:
        target.write_text(edit(target.read_text(encoding="utf-8")), encoding="utf-8")
    except ValueError as error:
        target.unlink(missing_ok=True)
        raise SystemExit(f"{sys.argv[0]}: {target}: {error}")
