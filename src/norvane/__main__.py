"""Run the example program of a norvane extension module.

    python -m norvane engine.lunnis [args...]

An extension module cannot be started with ``python -m``: the interpreter only
runs source or bytecode as ``__main__``. This launcher executes the module's
body with ``__name__`` set to ``"__main__"``, so its
``if __name__ == "__main__":`` block runs, and registers it as
``sys.modules["__main__"]`` while it runs, as the interpreter does for a
script.
"""
import importlib.util
import sys
from importlib.machinery import ModuleSpec
from typing import Optional

USAGE = "usage: python -m norvane MODULE [ARG...]"

# The modules whose source ends in an example program, and what it does. Only
# these are run: the body of any other module would run and end in silence.
EXAMPLES = {
    "engine.lunnis": "CyclicEngineScheduler runs five tasks in the order their dependencies give",
    "engine.corvash": "ThreadEngine: two agent trees stream an Ollama model's answers (agent extra)",
    "engine.trigger.pellin": "the same example, from the thread engine's second build",
    "engine.trigger.talvex": "AsyncSequentialEngine ticks a tree, then runs it as a background task",
}


def help_text() -> str:
    width = max(map(len, EXAMPLES))
    return "\n".join([
        USAGE, "",
        "Runs the example program of a norvane module; MODULE may leave out the",
        "leading 'norvane.'. The modules with an example:", "",
        *(f"  {name:<{width}}  {what}" for name, what in EXAMPLES.items()),
    ])


def find_module(module_name: str) -> Optional[ModuleSpec]:
    try:
        return importlib.util.find_spec(module_name)
    except (ImportError, ValueError):
        # A parent package that does not exist, or a name that is no import path.
        return None


def run_module_as_main(module_name: str, argv: list[str]) -> None:
    spec = find_module(module_name)
    if spec is None or spec.loader is None:
        raise SystemExit(f"norvane: no module named {module_name!r}")
    module = importlib.util.module_from_spec(spec)
    # The body reads __name__ from its own globals when it runs.
    module.__name__ = "__main__"
    sys.modules["__main__"] = module
    sys.argv = [spec.origin or module_name, *argv]
    spec.loader.exec_module(module)


def main() -> None:
    args = sys.argv[1:]
    if args[:1] in (["-h"], ["--help"]):
        print(help_text())
        return
    if not args:
        raise SystemExit(help_text())
    name = args[0].removeprefix("norvane.")
    module_name = "norvane." + name
    if find_module(module_name) is None:
        raise SystemExit(f"norvane: no module named {module_name!r}")
    if name not in EXAMPLES:
        raise SystemExit(f"norvane: {module_name} has no example program "
                         f"(`python -m norvane --help` lists the modules that have one)")
    run_module_as_main(module_name, args[1:])


if __name__ == "__main__":
    main()
