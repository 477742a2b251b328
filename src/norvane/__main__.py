"""Run the example block of a norvane extension module as the main program.

    python -m norvane norvane.engine.lunnis [args...]

An extension module cannot be started with ``python -m``: the interpreter only
runs source or bytecode as ``__main__``. This launcher executes the module's
body with ``__name__`` set to ``"__main__"``, so its
``if __name__ == "__main__":`` block runs, and registers it as
``sys.modules["__main__"]`` while it runs, as the interpreter does for a
script.
"""
import importlib.util
import sys


def run_module_as_main(module_name: str, argv: list[str]) -> None:
    spec = importlib.util.find_spec(module_name)
    if spec is None:
        raise SystemExit(f"norvane: no module named {module_name!r}")
    module = importlib.util.module_from_spec(spec)
    # The body reads __name__ from its own globals when it runs.
    module.__name__ = "__main__"
    sys.modules["__main__"] = module
    sys.argv = [spec.origin or module_name, *argv]
    spec.loader.exec_module(module)


def main() -> None:
    if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
        raise SystemExit(__doc__)
    name = sys.argv[1]
    if not name.startswith("norvane."):
        name = "norvane." + name
    run_module_as_main(name, sys.argv[2:])


if __name__ == "__main__":
    main()
