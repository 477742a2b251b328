"""Makes the compiler's messages about one Cython-generated C++ file point at
the right place: `python cython_line_directives.py <generated.cpp>`.

The build has Cython write #line directives, so that a log call knows its
.pyx or .pxi line (src/norvane/_include/module_log.pxi), and a compiler
message about the code of a statement names that statement's line. Cython
writes them only in the sections that hold such code; a section after one of
them, and the runtime support it names "cython_utility" from line 1, would
then be reported at lines of a .pyx or .pxi that they do not come from (or
of no file at all). After every section heading, and in place of the
"cython_utility" directive, this step puts the C++ file's own name and line
back, so that everything Cython does not place in a .pyx or .pxi is reported
where it stands in the generated file. Positions the code itself reads
(__FILE__ and __LINE__ at a log call) are those Cython wrote and are left
alone, as is the traceback frames' edit, which reads no position.

Run it last, after any step that adds or removes lines. If the texts it
looks for are not there, the build stops here and removes the generated
file, rather than build a module whose compiler messages may lie.
"""
import pathlib
import re

from edit_step import arguments, edit_file

SECTION = re.compile(r"/\* #### Code section: \w+ ### \*/\n")
UTILITY = '#line 1 "cython_utility"\n'


def edit(text: str, path: str) -> str:
    lines = text.splitlines(keepends=True)
    sections = sum(1 for line in lines if SECTION.fullmatch(line))
    utilities = lines.count(UTILITY)
    if sections == 0 or utilities != 1:
        raise ValueError(f"expected Cython's section headings and its one {UTILITY.strip()!r}, found "
                         f"{sections} headings and {utilities} such lines: Cython's generated text has "
                         f"changed, or it ran without --line-directives: see this script")
    quoted = path.replace("\\", "\\\\").replace('"', '\\"')
    edited = []
    for line in lines:
        if line == UTILITY:
            # The directive names the line after it, which is the next line out.
            edited.append(f'#line {len(edited) + 2} "{quoted}"\n')
            continue
        edited.append(line)
        if SECTION.fullmatch(line):
            edited.append(f'#line {len(edited) + 2} "{quoted}"\n')
    return "".join(edited)


if __name__ == "__main__":
    (generated,) = arguments("GENERATED.cpp")
    edit_file(generated, lambda text: edit(text, str(pathlib.Path(generated).resolve())))
