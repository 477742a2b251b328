"""The docstrings of every engine's operations share one layout: a line
break, the summary, description and section lines indented by eight spaces
(entries deeper), and a closing line break with those eight spaces."""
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
INDENT = " " * 8


def operations(cls):
    for name, member in vars(cls).items():
        function = member.fget if isinstance(member, property) else member
        if inspect.isfunction(function) or inspect.isroutine(function):
            if function.__doc__ is not None:
                yield name, function.__doc__


def layout_faults(module_name, name, doc):
    faults = []
    summary_first = module_name in SUMMARY_FIRST_IN and name in SUMMARY_FIRST
    lines = doc.split("\n")
    if summary_first == doc.startswith("\n"):
        faults.append("opens with a line break" if summary_first else "does not open with a line break")
    text_lines = [line for line in lines[1:-1] if line.strip()]
    if any(not line.startswith(INDENT) for line in text_lines):
        faults.append("a line indented by less than eight spaces")
    if text_lines and min(len(line) - len(line.lstrip(" ")) for line in text_lines) != len(INDENT):
        faults.append("no line indented by exactly eight spaces")
    if lines[-1] != INDENT:
        faults.append(f"ends with {lines[-1]!r}")
    return faults


@pytest.mark.parametrize("module_name, class_name", ENGINES)
def test_every_operation_docstring_has_the_common_layout(module_name, class_name):
    cls = getattr(importlib.import_module(module_name), class_name)
    found = dict(operations(cls))
    assert found, "no documented operation"
    faults = {name: layout_faults(module_name, name, doc) for name, doc in found.items()}
    assert {name: fault for name, fault in faults.items() if fault} == {}


def test_only_the_first_build_has_is_running():
    quessant = importlib.import_module("norvane.engine.quessant")
    drovik = importlib.import_module("norvane.engine.cyclic.drovik")
    assert "is_running" in vars(quessant.ParallelCyclicEngine)
    assert not hasattr(drovik.ParallelCyclicEngine, "is_running")
