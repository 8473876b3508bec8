"""Writes the type stub of the rodad_ovizara module from the built module itself.

Every method's parameters come from its text signature (the binding table's own, exact), their
types from the "Arguments:" line and its return type from the "Returns:" line that the binding
table adds to its docstring (both written from the converters the binding itself uses); the
protocol slots of the helper types, which have neither, are written here.

    PYTHONPATH=build/h/src/ffi python3 stubs/make_stub.py > stubs/rodad_ovizara-stubs/__init__.pyi

The stub is a stub-only package (rodad_ovizara-stubs): the module is a single extension file, not a
package, so there is no folder of its own to hold a py.typed marker, and a stub-only package is the
form type checkers look for beside such a module.
"""

import inspect
import sys

import rodad_ovizara as ro

HEADER = '''\
# The rodad_ovizara module's types, written by stubs/make_stub.py from the module's method table.
# Do not edit by hand: run the script against a fresh build (tests/test_type_stub.py compares).
from collections.abc import Awaitable, Callable
from typing import Any, final
'''

# A class the module's type does not let a Python class derive from.
BASETYPE = 1 << 10

# The protocol slots, which carry no text signature or docstring of their own.
SLOTS = {
    "ScoringFactorStream": [
        "def __iter__(self) -> ScoringFactorStream: ...",
        "def __next__(self) -> str: ...",
        "def __aiter__(self) -> ScoringFactorStream: ...",
        "def __anext__(self) -> Awaitable[str]: ...",
        "def __len__(self) -> int: ...",
    ],
    "ReconsiderDosGuard": ["def __repr__(self) -> str: ..."],
}


def returns(obj):
    """The type named by the docstring's last line, "Returns: <type>"."""
    doc = obj.__doc__ or ""
    last = doc.rstrip().rsplit("\n", 1)[-1]
    if not last.startswith("Returns: "):
        raise SystemExit(f"{obj!r}: the docstring has no Returns: line")
    return last[len("Returns: "):]


def argument_types(obj):
    """Each parameter's type, from the docstring's "Arguments: name: type, ..." line."""
    # The line before "Returns:", or a class's last line (a constructor returns nothing to name).
    found = [line for line in (obj.__doc__ or "").rstrip().split("\n")[-2:] if line.startswith("Arguments: ")]
    if not found:
        return {}
    types = {}
    # A type holds no comma outside brackets; split at the commas between parameters.
    depth, item, items = 0, "", []
    for ch in found[0][len("Arguments: "):]:
        depth += ch == "["
        depth -= ch == "]"
        if ch == "," and depth == 0:
            items.append(item)
            item = ""
        else:
            item += ch
    items.append(item)
    for entry in items:
        name, _, typ = entry.strip().partition(": ")
        types[name] = typ
    return types


class TypeText(str):
    """A type written as the stub writes it: inspect prints an annotation by its repr."""

    def __repr__(self):
        return str(self)


def parameters(obj):
    signature = inspect.signature(obj)
    types = argument_types(obj)
    params = [p.replace(annotation=TypeText(types[p.name])) if p.name in types else p
              for p in signature.parameters.values()]
    return str(signature.replace(parameters=params))


def class_lines(cls):
    out = []
    if cls.__text_signature__ is not None:
        # The module's types build their objects in tp_new and have no __init__ of their own: the
        # constructor's parameters are __new__'s.
        params = parameters(cls)
        inner = params[1:-1]
        out.append(f"def __new__(cls{', ' if inner else ''}{inner}) -> {cls.__name__}: ...")
    for name, attr in vars(cls).items():
        if name.startswith("__"):
            continue
        kind = type(attr).__name__
        if kind == "getset_descriptor":
            out += ["@property", f"def {name}(self) -> {returns(attr)}: ..."]
        elif kind == "staticmethod":
            fn = getattr(cls, name)
            out += ["@staticmethod", f"def {name}{parameters(fn)} -> {returns(fn)}: ..."]
        elif kind == "method_descriptor":
            out.append(f"def {name}{parameters(attr)} -> {returns(attr)}: ...")
        else:
            raise SystemExit(f"{cls.__name__}.{name}: no stub form for a {kind}")
    out += SLOTS.get(cls.__name__, [])
    return out


def stub():
    lines = [HEADER]
    lines.append(f"__version__: str")
    versions = ro.SUPPORTED_SCHEMA_VERSIONS
    element = {type(v).__name__ for v in versions}
    if len(element) != 1:
        raise SystemExit(f"SUPPORTED_SCHEMA_VERSIONS holds {element}")
    lines.append(f"SUPPORTED_SCHEMA_VERSIONS: list[{element.pop()}]")
    # Written out, so that a type checker knows what `from rodad_ovizara import *` binds.
    lines.append("__all__ = [" + ", ".join(f'"{name}"' for name in ro.__all__) + "]")
    lines.append("")
    for name in ro.__all__:
        obj = getattr(ro, name)
        if isinstance(obj, type) and issubclass(obj, BaseException):
            base = obj.__bases__[0]
            lines += ["", f"class {name}({base.__name__}): ..."]
        elif isinstance(obj, type):
            lines += ["", *([] if obj.__flags__ & BASETYPE else ["@final"]), f"class {name}:"]
            lines += ["    " + line for line in class_lines(obj)] or ["    ..."]
        elif callable(obj):
            lines += ["", f"def {name}{parameters(obj)} -> {returns(obj)}: ..."]
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    sys.stdout.write(stub())
