"""The docstrings of every engine's operations share one layout: a line
break, the summary, description and section lines indented by eight spaces
(entries deeper), and a closing line break with those eight spaces. Class
docstrings have the same layout with four spaces."""
import importlib
import inspect

import pytest

ENGINES = [
    ("norvane.engine.ostrin", "SequentialEngine"),
    ("norvane.engine.selvane", "CyclicEngine"),
    ("norvane.engine.lunnis", "CyclicEngineScheduler"),
    ("norvane.engine.corvash", "ThreadEngine"),
    ("norvane.engine.trigger.pellin", "ThreadEngine"),
    ("norvane.engine.morrava", "ParallelEngine"),
    ("norvane.engine.morrava", "TreeProcess"),
    ("norvane.engine.quessant", "ParallelCyclicEngine"),
    ("norvane.engine.quessant", "TreeProcess"),
    ("norvane.engine.cyclic.drovik", "ParallelCyclicEngine"),
    ("norvane.engine.trigger.talvex", "AsyncSequentialEngine"),
]
# These two open with their summary, with no line break before it.
SUMMARY_FIRST = {"get_tree", "start_tree_thread"}
SUMMARY_FIRST_IN = {"norvane.engine.quessant", "norvane.engine.cyclic.drovik"}
OPERATION_INDENT = " " * 8
CLASS_INDENT = " " * 4


def operations(cls):
    for name, member in vars(cls).items():
        function = member.fget if isinstance(member, property) else member
        if inspect.isfunction(function) or inspect.isroutine(function):
            if function.__doc__ is not None:
                yield name, function.__doc__


def layout_faults(doc, indent, summary_first=False):
    faults = []
    lines = doc.split("\n")
    if summary_first == doc.startswith("\n"):
        faults.append("opens with a line break" if summary_first else "does not open with a line break")
    text_lines = [line for line in lines[1:-1] if line.strip()]
    if any(not line.startswith(indent) for line in text_lines):
        faults.append(f"a line indented by less than {len(indent)} spaces")
    if text_lines and min(len(line) - len(line.lstrip(" ")) for line in text_lines) != len(indent):
        faults.append(f"no line indented by exactly {len(indent)} spaces")
    if lines[-1] != indent:
        faults.append(f"ends with {lines[-1]!r}")
    return faults


@pytest.mark.parametrize("module_name, class_name", ENGINES)
def test_every_operation_docstring_has_the_common_layout(module_name, class_name):
    cls = getattr(importlib.import_module(module_name), class_name)
    found = dict(operations(cls))
    assert found, "no documented operation"
    faults = {name: layout_faults(doc, OPERATION_INDENT,
                                  module_name in SUMMARY_FIRST_IN and name in SUMMARY_FIRST)
              for name, doc in found.items()}
    if cls.__doc__ is not None:
        faults["class"] = layout_faults(cls.__doc__, CLASS_INDENT)
    assert {name: fault for name, fault in faults.items() if fault} == {}


def test_only_the_first_build_has_is_running():
    quessant = importlib.import_module("norvane.engine.quessant")
    drovik = importlib.import_module("norvane.engine.cyclic.drovik")
    assert "is_running" in vars(quessant.ParallelCyclicEngine)
    assert not hasattr(drovik.ParallelCyclicEngine, "is_running")
