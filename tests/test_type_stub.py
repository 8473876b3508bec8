"""The shipped type stub against the module: every class, method and parameter, and the type each
method returns."""

import ast
import inspect
import os
import pathlib
import subprocess
import sys
from collections.abc import Awaitable, Callable
from typing import Any

import pytest

import rodad_ovizara as ro

STUB = pathlib.Path(__file__).resolve().parent.parent / "stubs" / "rodad_ovizara-stubs" / "__init__.pyi"
# The protocol slots the stub writes by hand: they have no text signature to compare.
SLOTS = {"ScoringFactorStream": {"__iter__", "__next__", "__aiter__", "__anext__", "__len__"},
         "ReconsiderDosGuard": {"__repr__"}}


def stub_tree():
    return ast.parse(STUB.read_text(), filename=str(STUB))


def declared_return(obj):
    doc = (obj.__doc__ or "").rstrip()
    last = doc.rsplit("\n", 1)[-1]
    assert last.startswith("Returns: "), f"{obj!r}: the docstring does not say what it returns"
    return last[len("Returns: "):]


def stub_parameters(fn: ast.FunctionDef, drop_self):
    """(name, kind, default) of each parameter the stub gives, in order."""
    a = fn.args
    positional = [(p, inspect.Parameter.POSITIONAL_ONLY) for p in a.posonlyargs]
    positional += [(p, inspect.Parameter.POSITIONAL_OR_KEYWORD) for p in a.args]
    defaults = [inspect.Parameter.empty] * (len(positional) - len(a.defaults)) + [ast.literal_eval(d) for d in a.defaults]
    out = [(p.arg, kind, d) for (p, kind), d in zip(positional, defaults)]
    if a.vararg:
        out.append((a.vararg.arg, inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.empty))
    for p, d in zip(a.kwonlyargs, a.kw_defaults):
        out.append((p.arg, inspect.Parameter.KEYWORD_ONLY, inspect.Parameter.empty if d is None else ast.literal_eval(d)))
    if a.kwarg:
        out.append((a.kwarg.arg, inspect.Parameter.VAR_KEYWORD, inspect.Parameter.empty))
    return out[1:] if drop_self else out


def stub_annotations(fn: ast.FunctionDef, drop_self):
    """Each parameter's annotation as the stub writes it, or None where it writes none."""
    a = fn.args
    params = a.posonlyargs + a.args + ([a.vararg] if a.vararg else []) + a.kwonlyargs + ([a.kwarg] if a.kwarg else [])
    out = {p.arg: ast.unparse(p.annotation) if p.annotation else None for p in params}
    if drop_self:
        out.pop(params[0].arg)
    return out


def stated_argument_types(obj):
    """The binding's own "Arguments: name: type, ..." docstring line, as a mapping."""
    sys.path.insert(0, str(STUB.parent.parent))
    try:
        from make_stub import argument_types
    finally:
        sys.path.pop(0)
    return argument_types(obj)


def module_parameters(obj, drop_self):
    params = [(p.name, p.kind, p.default) for p in inspect.signature(obj).parameters.values()]
    return params[1:] if drop_self else params


def decorators(fn):
    return {d.id for d in fn.decorator_list if isinstance(d, ast.Name)}


def module_classes():
    return [n for n in ro.__all__ if isinstance(getattr(ro, n), type) and not issubclass(getattr(ro, n), BaseException)]


def stub_class(name):
    found = [n for n in stub_tree().body if isinstance(n, ast.ClassDef) and n.name == name]
    assert len(found) == 1, f"the stub declares class {name} {len(found)} times"
    return found[0]


@pytest.mark.parametrize("cls_name", module_classes())
def test_every_method_and_parameter_of_a_class_is_in_the_stub(cls_name):
    cls = getattr(ro, cls_name)
    defs = {f.name: f for f in stub_class(cls_name).body if isinstance(f, ast.FunctionDef)}
    expected = {name for name in vars(cls) if not name.startswith("__")} | SLOTS.get(cls_name, set())
    # The module's types are built by tp_new: the constructor the stub declares is __new__.
    if cls.__text_signature__ is not None:
        expected.add("__new__")
    assert set(defs) == expected

    if cls.__text_signature__ is not None:
        assert stub_parameters(defs["__new__"], drop_self=True) == module_parameters(cls, drop_self=False)
        stated = stated_argument_types(cls)
        assert stub_annotations(defs["__new__"], drop_self=True) == {p: stated.get(p) for p, *_ in
                                                                     module_parameters(cls, drop_self=False)}
        assert ast.unparse(defs["__new__"].returns) == cls_name
    for name, attr in vars(cls).items():
        if name.startswith("__"):
            continue
        fn, kind = defs[name], type(attr).__name__
        if kind == "getset_descriptor":
            assert decorators(fn) == {"property"}, name
            assert stub_parameters(fn, drop_self=False) == [("self", inspect.Parameter.POSITIONAL_OR_KEYWORD,
                                                             inspect.Parameter.empty)], name
        else:
            static = kind == "staticmethod"
            assert decorators(fn) == ({"staticmethod"} if static else set()), name
            attr = getattr(cls, name)
            assert stub_parameters(fn, drop_self=not static) == module_parameters(attr, drop_self=not static), name
            # The types come from the binding's argument table through the docstring: a stub not
            # made again after a converter changed disagrees here.
            stated = stated_argument_types(attr)
            assert stub_annotations(fn, drop_self=not static) == {p: stated.get(p) for p, *_ in
                                                                   module_parameters(attr, drop_self=not static)}, name
        assert ast.unparse(fn.returns) == declared_return(attr), name


def test_module_level_names_and_exceptions_are_in_the_stub():
    tree = stub_tree()
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    functions = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    variables = {n.target.id for n in tree.body if isinstance(n, ast.AnnAssign)}
    for name in ro.__all__:
        obj = getattr(ro, name)
        if isinstance(obj, type) and issubclass(obj, BaseException):
            assert [ast.unparse(b) for b in classes[name].bases] == [obj.__bases__[0].__name__], name
        elif isinstance(obj, type):
            assert name in classes
        elif callable(obj):
            assert stub_parameters(functions[name], drop_self=False) == module_parameters(obj, drop_self=False)
            assert ast.unparse(functions[name].returns) == declared_return(obj)
        else:
            assert name in variables, name
    assert set(classes) | set(functions) <= set(ro.__all__)


def test_the_stub_exports_what_the_module_exports_and_marks_what_cannot_be_subclassed():
    tree = stub_tree()
    # A star import binds what the stub's __all__ lists: it must be the module's whole list, written out.
    [listed] = [n for n in tree.body if isinstance(n, ast.Assign) and [ast.unparse(t) for t in n.targets] == ["__all__"]]
    assert ast.literal_eval(listed.value) == ro.__all__
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    for name in module_classes():
        cls = getattr(ro, name)
        with pytest.raises(TypeError):
            type("Derived", (cls,), {})
        assert decorators(classes[name]) == {"final"}, name


def test_every_return_type_names_only_what_the_stub_imports_or_declares():
    tree = stub_tree()
    namespace = {"Any": Any, "Awaitable": Awaitable, **{n: getattr(ro, n) for n in ro.__all__}}
    for node in ast.walk(tree):
        if isinstance(node, ast.FunctionDef):
            eval(compile(ast.Expression(node.returns), str(STUB), "eval"), namespace)  # raises on a typo


def test_every_parameter_type_names_only_what_the_stub_imports_or_declares():
    tree = stub_tree()
    namespace = {"Any": Any, "Awaitable": Awaitable, "Callable": Callable, **{n: getattr(ro, n) for n in ro.__all__}}
    for node in ast.walk(tree):
        if isinstance(node, ast.FunctionDef):
            for a in node.args.posonlyargs + node.args.args + node.args.kwonlyargs:
                if a.annotation is not None:
                    eval(compile(ast.Expression(a.annotation), str(STUB), "eval"), namespace)  # raises on a typo


def test_the_scrubber_is_typed_as_the_callable_trace_ingest_calls():
    # Called with the batch as a dict, it answers the scrubbed dict and the number of fields changed.
    (new,) = [f for f in stub_class("Engine").body if isinstance(f, ast.FunctionDef) and f.name == "__new__"]
    assert stub_annotations(new, drop_self=True)["scrubber"] == \
        "Callable[[dict[str, Any]], tuple[dict[str, Any], int]] | None"
    assert stated_argument_types(ro.Engine)["scrubber"] == stub_annotations(new, drop_self=True)["scrubber"]


def test_an_installed_module_has_the_stub_beside_it():
    folder = pathlib.Path(ro.__file__).parent
    if folder.name != "site-packages":
        pytest.skip(f"the module is not installed, it is read from {folder}")
    assert (folder / "rodad_ovizara-stubs" / "__init__.pyi").read_text() == STUB.read_text()


def conforms(value, annotation):
    """Whether a value is of a stub annotation (the forms the stub uses)."""
    options = annotation.split(" | ")  # no form the stub uses has a union inside brackets
    for option in options:
        if option == "None" and value is None:
            return True
        if option.startswith("dict[") and isinstance(value, dict) and all(isinstance(k, str) for k in value):
            return True
        if option.startswith("list[dict[") and isinstance(value, list) and all(isinstance(v, dict) for v in value):
            return True
        if option.startswith("tuple[") and isinstance(value, tuple):
            return True
        if option in {"str", "bytes", "bool", "int", "float"} and type(value).__name__ == option:
            return True
    return False


# A method of each kind of result, called as a user would; what it gives must be what its
# docstring and the stub say.
@pytest.mark.parametrize("method, args", [
    ("sign", (b"x",)),
    ("public_key_b64", ()),
    ("cache_budget_bytes", ()),
    ("disk_pressure_state", ()),
    ("list_subscriptions", ()),
    ("secrets_is_healthy", ()),
    ("substrate_owner", ("no-such-substrate",)),
    ("get_multimedia_config_json", ()),
    ("verify_coord_constants_json", ()),
])
def test_a_method_returns_what_its_docstring_says(engine, method, args):
    bound = getattr(engine, method)
    value = bound(*args)
    assert conforms(value, declared_return(bound)), (method, value)


# A typed program written from the stub alone, as a user would: it must pass `mypy --strict`, and
# run as written (the stub's claims about the calls it makes hold at run time too).
USER_PROGRAM = '''\
import json
from typing import Any

import rodad_ovizara as ro
from rodad_ovizara import *

T0 = "2026-03-01T12:00:00Z"


def run(engine: Engine) -> list[str]:
    task = {"task_id": "t1", "channel_id": "ch", "description": "d", "status": "pending",
            "created_at": T0, "updated_at": T0, "agent_occurrence_id": "occ"}
    stored: str = engine.task_upsert(json.dumps(task))
    found: str | None = engine.task_get("t1")
    page: dict[str, Any] = json.loads(engine.task_list("{}", None, 10))
    ids = [str(item["task_id"]) for item in page["items"]]
    claimed: bool = engine.task_update_status("t1", "active", None)
    events: list[dict[str, Any]] = engine.fetch_trace_events_page(0, 100)
    later = engine.fetch_trace_events_page(after_event_id=0, limit=10, agent_id_hash=None)
    signature: bytes = engine.sign(b"message")
    budget: int = engine.cache_budget_bytes()
    healthy: bool = engine.secrets_is_healthy()
    owner: str | None = engine.substrate_owner("no-such-substrate")
    state: dict[str, Any] = engine.disk_pressure_state()
    assert stored and found is not None and claimed and not events and not later
    assert signature and budget > 0 and owner is None and "tier" in state and healthy in (True, False)
    return ids


def main(dsn: str) -> None:
    engine = ro.Engine(dsn, "app-key")
    try:
        run(engine)
    except ro.NotFound:
        pass
    finally:
        engine.close()
    ro.reset_engine()
'''

# Calls a user might get wrong, each with the parameter mypy must name in its refusal.
WRONG_CALLS = [
    ('engine.task_upsert({"task_id": "t1"})', 'Argument 1 to "task_upsert" of "Engine"'),
    ('engine.task_list("{}", None, "10")', 'Argument 3 to "task_list" of "Engine"'),
    ('engine.task_list({}, None, 10)', 'Argument 1 to "task_list" of "Engine"'),
    ('engine.task_get(None)', 'Argument 1 to "task_get" of "Engine"'),
    ('engine.sign("message")', 'Argument 1 to "sign" of "Engine"'),
    ('engine.fetch_trace_events_page(limit="100")', 'Argument "limit" to "fetch_trace_events_page" of "Engine"'),
    ('engine.ticket_list("{}", b"cursor", 10)', 'Argument 2 to "ticket_list" of "Engine"'),
    ('engine.set_trust_threshold("0.5")', 'Argument 1 to "set_trust_threshold" of "Engine"'),
    ('engine.close(force="yes")', 'Argument "force" to "close" of "Engine"'),
    ('ro.Engine(dsn, 7)', 'Argument 2 to "Engine"'),
    ('page: dict[str, Any] = engine.fetch_trace_events_page()', 'Incompatible types in assignment'),
    ('task_text: str = engine.task_get("t1")', 'Incompatible types in assignment'),
]


def run_mypy(tmp_path, name, text):
    """mypy --strict on one file, against the stub the interpreter's environment carries."""
    pytest.importorskip("mypy", reason="mypy is not installed (CI installs it)")
    path = tmp_path / name
    path.write_text(text)
    # Run outside the checkout, so that only the installed stub package can answer for the module.
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--show-error-codes",
                             "--cache-dir", str(tmp_path / "mypy-cache"), "--python-executable", sys.executable,
                             str(path)], cwd=tmp_path, capture_output=True, text=True,
                            env={k: v for k, v in os.environ.items() if k not in {"MYPYPATH", "PYTHONPATH"}},
                            timeout=600)
    return result.returncode, result.stdout + result.stderr


def test_stubtest_finds_the_stub_true_to_the_module(tmp_path):
    """mypy's stubtest, the module imported beside the checkout's stub: every name, parameter,
    default and constructor the stub declares is the module's."""
    pytest.importorskip("mypy", reason="mypy is not installed (CI installs it)")
    # The stub as a plain stub file on MYPYPATH, which goes before an installed stub package.
    (tmp_path / "rodad_ovizara.pyi").write_text(STUB.read_text())
    env = {k: v for k, v in os.environ.items() if k not in {"MYPYPATH", "PYTHONPATH"}}
    env.update(MYPYPATH=str(tmp_path), PYTHONPATH=str(pathlib.Path(ro.__file__).parent))
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", "rodad_ovizara", "--mypy-config-file", os.devnull],
                            cwd=tmp_path, capture_output=True, text=True, env=env, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success: no issues found in 1 module" in result.stdout


@pytest.fixture(scope="module")
def installed_stub():
    folder = pathlib.Path(ro.__file__).parent
    if not (folder / "rodad_ovizara-stubs" / "__init__.pyi").is_file():
        pytest.skip(f"no stub package is installed beside the module in {folder}")


def test_a_correct_program_passes_mypy_strict_and_runs(installed_stub, tmp_path, engine):
    code, output = run_mypy(tmp_path, "user_program.py", USER_PROGRAM)
    assert code == 0, output
    assert output.strip() == "", output
    namespace: dict[str, Any] = {}
    exec(compile(USER_PROGRAM, "user_program.py", "exec"), namespace)
    assert namespace["run"](engine) == ["t1"]


def test_mypy_strict_refuses_each_wrong_call_naming_the_argument(installed_stub, tmp_path):
    # One function per wrong call, so each refusal is found on its own line.
    lines = ["from typing import Any", "import rodad_ovizara as ro", ""]
    where = {}
    for i, (call, _) in enumerate(WRONG_CALLS):
        lines += [f"def wrong_{i}(engine: ro.Engine, dsn: str) -> None:"]
        where[len(lines) + 1] = i
        lines += [f"    {call}", ""]
    code, output = run_mypy(tmp_path, "wrong_calls.py", "\n".join(lines))
    assert code == 1, output
    errors = {}
    for line in output.splitlines():
        parts = line.split(":", 3)
        if len(parts) == 4 and parts[2].strip() == "error":
            errors.setdefault(int(parts[1]), []).append(parts[3])
    assert set(errors) == set(where), output
    for line_no, i in where.items():
        call, naming = WRONG_CALLS[i]
        assert any(naming in e for e in errors[line_no]), (call, errors[line_no])
