"""The installed type stubs describe the installed modules: the same public
names, the same parameters, and the annotations the sources declare."""
import ast
import importlib
import inspect
import pathlib
import re

import pytest

import norvane
from package_support import extension_modules

# A coroutine operation is an `async def` in its stub.
FUNCTIONS = (ast.FunctionDef, ast.AsyncFunctionDef)

MODULES = extension_modules()


def test_the_package_is_marked_typed():
    assert (pathlib.Path(norvane.__file__).parent / "py.typed").is_file()


def installed_stub(module):
    """The stub installed beside the module, parsed."""
    path = pathlib.Path(module.__file__).with_name(module.__name__.rpartition(".")[2] + ".pyi")
    assert path.is_file(), f"no stub installed for {module.__name__}"
    return ast.parse(path.read_text(encoding="utf-8"))


def public(name):
    return not name.startswith("_") or name == "__init__"


def stub_definitions(body):
    names = {}
    for node in body:
        if isinstance(node, (ast.ClassDef, *FUNCTIONS)):
            names[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            names[node.target.id] = node
        elif isinstance(node, ast.Assign):
            names.update((target.id, node) for target in node.targets)
    return names


def own_public_members(cls):
    """Methods the class itself defines, not those it inherits."""
    for name, value in vars(cls).items():
        function = getattr(value, "__func__", value)
        if public(name) and callable(function) and not inspect.isclass(function):
            yield name, function


def annotation_text(node):
    # A source annotation written as a string ("TreeNode") means the name.
    if isinstance(node, ast.Constant) and isinstance(node.value, str):
        return node.value
    return ast.unparse(node)


def stub_parameters(function_node):
    """(argument node, default node or None, positional only) per parameter."""
    arguments = function_node.args
    positional = arguments.posonlyargs + arguments.args
    defaults = [None] * (len(positional) - len(arguments.defaults)) + arguments.defaults
    params = [(arg, default, arg in arguments.posonlyargs) for arg, default in zip(positional, defaults)]
    params += [(arg, default, False) for arg, default in zip(arguments.kwonlyargs, arguments.kw_defaults)]
    params += [(arg, None, False) for arg in (arguments.vararg, arguments.kwarg) if arg is not None]
    return params


def native_signature(function):
    """A core function's parameters, from the overloads nanobind records:
    one that some overload leaves out counts as having a default."""
    overloads = []
    for text, _, defaults in function.__nb_signature__:
        text = re.sub(r"\\(\d+)", r"_default_\1", text)
        overloads.append((stub_parameters(ast.parse(text + ": ...").body[0]), defaults or ()))
    longest, defaults = max(overloads, key=lambda overload: len(overload[0]))
    fewest = min(len(params) for params, _ in overloads)
    parameters = []
    for index, (arg, default, positional_only) in enumerate(longest):
        if isinstance(default, ast.Name):
            value = defaults[int(default.id.rpartition("_")[2])]
        else:
            value = ... if index >= fewest else inspect.Parameter.empty
        kind = inspect.Parameter.POSITIONAL_ONLY if positional_only else inspect.Parameter.POSITIONAL_OR_KEYWORD
        parameters.append(inspect.Parameter(arg.arg, kind, default=value))
    return inspect.Signature(parameters)


def signature_or_none(function):
    if hasattr(function, "__nb_signature__"):
        return native_signature(function)
    try:
        return inspect.signature(function)
    except (TypeError, ValueError):
        return None


def name_of(name, positional_only):
    # Callers cannot name a positional-only parameter.
    return "/" if positional_only else name


def mismatches(where, function, stub_node):
    """How `stub_node` disagrees with `function`: parameter names and
    defaults, and each annotation the source declares."""
    found = []
    stub_params = stub_parameters(stub_node)
    signature = signature_or_none(function)
    if signature is not None:
        source = [(name_of(p.name, p.kind is p.POSITIONAL_ONLY), p.default)
                  for p in signature.parameters.values()]
        stub = [(name_of(arg.arg, positional_only), default) for arg, default, positional_only in stub_params]
        if [name for name, _ in source] != [name for name, _ in stub]:
            found.append(f"{where}: parameters {[n for n, _ in source]}, stub {[n for n, _ in stub]}")
        for (name, default), (_, stub_default) in zip(source, stub):
            has_default = default is not inspect.Parameter.empty
            if has_default != (stub_default is not None):
                found.append(f"{where}: default of {name} differs")
            elif (has_default and default is not ... and isinstance(stub_default, ast.Constant)
                    and stub_default.value is not ... and stub_default.value != default):
                found.append(f"{where}: default of {name} is {default!r}, stub says {stub_default.value!r}")
    stub_annotations = {arg.arg: arg.annotation for arg, _, _ in stub_params if arg.annotation is not None}
    if stub_node.returns is not None:
        stub_annotations["return"] = stub_node.returns
    return found + annotation_mismatches(where, function, stub_annotations)


# A ports list as the sources declare it, and as the stubs state it wherever
# one appears in an annotation: a port's "default" may be any value, so a type checker must accept
# `{"name": "steps", "type": "int", "default": 1}` and `InputPort("n", 10)`.
PORTS_LIST = ("List[Dict[str, str]]", "List[Dict[str, Any]]")

# A control node's source declares its children node handles; its stub takes
# what the node really ticks, any object whose tick takes the handle, so that
# control nodes nest (gavrel.pyi).
CHILDREN = {"TreeNode": {"_Child"}, "List[TreeNode]": {"List[_Child]", "List[_OneKind]"}}


def annotation_mismatches(where, function, stub_annotations, names=None):
    """Each annotation the source declares (of `names` only, if given) that
    the stub states otherwise. Where the source says `Any`, the stub may name
    the type the value always has (a tree handle, say): a type checker can
    then catch a misspelt use."""
    found = []
    for name, declared in (getattr(function, "__annotations__", None) or {}).items():
        if names is not None and name not in names:
            continue
        declared = declared.strip("'\"") if isinstance(declared, str) else getattr(declared, "__name__", declared)
        stub = stub_annotations.get(name)
        stub = None if stub is None else annotation_text(stub)
        if isinstance(declared, str):
            declared = declared.replace(*PORTS_LIST)
        if stub != declared and not (declared == "Any" and stub is not None) \
                and stub not in CHILDREN.get(declared, ()):
            found.append(f"{where}: {name} is declared {declared}, stub says {stub}")
    return found


def callable_result(annotation):
    """R of an attribute declared `Callable[..., R]` (in a ClassVar or not),
    else None. A node class's `tick` is declared so, because a subclass may
    give it any of several shapes; only its result is stated."""
    if isinstance(annotation, ast.Subscript) and ast.unparse(annotation.value) == "ClassVar":
        annotation = annotation.slice
    if isinstance(annotation, ast.Subscript) and ast.unparse(annotation.value) == "Callable":
        return annotation.slice.elts[1]
    return None


@pytest.mark.parametrize("module_name", MODULES)
def test_stub_matches_module(module_name):
    module = importlib.import_module(module_name)
    stub = stub_definitions(installed_stub(module).body)
    own = {name: value for name, value in vars(module).items()
           if public(name) and getattr(value, "__module__", None) == module_name}

    assert sorted(own) == sorted(name for name in stub if public(name))
    problems = []
    for name, value in own.items():
        node = stub[name]
        if inspect.isclass(value):
            assert isinstance(node, ast.ClassDef), name
            methods = {n.name: n for n in node.body if isinstance(n, FUNCTIONS)}
            callables = {n.target.id: callable_result(n.annotation) for n in node.body
                         if isinstance(n, ast.AnnAssign) and callable_result(n.annotation) is not None}
            for method_name, method in own_public_members(value):
                if method_name in callables:
                    problems += annotation_mismatches(
                        f"{name}.{method_name}", method, {"return": callables[method_name]}, names={"return"})
                    continue
                if method_name not in methods:
                    if method_name != "__init__":
                        problems.append(f"{name}.{method_name}: not in the stub")
                    continue
                problems += mismatches(f"{name}.{method_name}", method, methods[method_name])
            problems += [f"{name}.{m}: in the stub only" for m in methods if not hasattr(value, m)]
        elif callable(value):
            assert isinstance(node, FUNCTIONS), name
            problems += mismatches(name, value, node)
    assert problems == []
