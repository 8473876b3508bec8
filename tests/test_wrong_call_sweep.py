"""Every method the type stub lists, called with a wrong value of each of its parameters' kinds, on
both back-ends: each answer is checked against the rules for failures that the README links
(docs/failures.md), read from that page itself, so that neither the page nor a method can drift
from the other unseen."""

import ast
import builtins
import collections
import dataclasses
import fnmatch
import pathlib
import re

import pytest

import rodad_ovizara as ro
from test_storage_budgets import identity  # noqa: F401  (an engine with a local identity of both halves)

ROOT = pathlib.Path(__file__).resolve().parent.parent
FAILURES = ROOT / "docs" / "failures.md"
STUB = ROOT / "stubs" / "rodad_ovizara-stubs" / "__init__.pyi"


# ---------------------------------------------------------------------------------------------
# The methods, as the stub lists them

@dataclasses.dataclass(frozen=True)
class Param:
    name: str
    annotation: str
    optional: bool  # has a default

    @property
    def base(self):
        """The type the annotation names, without `| None`."""
        return self.annotation.removesuffix(" | None")

    @property
    def nullable(self):
        return self.annotation.endswith(" | None")


@dataclasses.dataclass(frozen=True)
class Method:
    name: str
    params: tuple
    returns: str


def stub_methods():
    tree = ast.parse(STUB.read_text())
    (engine,) = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Engine"]
    methods = []
    for fn in engine.body:
        if not isinstance(fn, ast.FunctionDef) or fn.name == "__new__":
            continue
        decorators = {ast.unparse(d) for d in fn.decorator_list}
        if "property" in decorators:
            continue
        args = fn.args.posonlyargs + fn.args.args
        if "staticmethod" not in decorators:
            args = args[1:]
        first_default = len(args) - len(fn.args.defaults)
        params = tuple(Param(a.arg, ast.unparse(a.annotation), i >= first_default) for i, a in enumerate(args))
        methods.append(Method(fn.name, params, ast.unparse(fn.returns)))
    return methods


# ---------------------------------------------------------------------------------------------
# The rules for failures

def failure_section():
    text = FAILURES.read_text()
    start = text.index("# What each failure raises")
    return text[start:text.index("\n## Forms of their own", start)]


def exception_class(name):
    cls = getattr(ro, name, None) or getattr(builtins, name, None)
    return cls if isinstance(cls, type) and issubclass(cls, BaseException) else None


@dataclasses.dataclass
class Answer:
    """What one cell of the failure table allows: classes, and the texts their args[0] starts with
    (a text in the cell given as a regular expression; none: any text)."""
    classes: set
    texts: list
    token: bool  # a kind token of a token family as args[0]

    def admits(self, exc, families):
        if type(exc) not in self.classes or not exc.args or not isinstance(exc.args[0], str):
            return False
        first = exc.args[0]
        if self.token and type(exc) is ValueError and is_token(first, families):
            return True
        if self.texts:
            return any(re.match(t, first, re.S) for t in self.texts)
        return not self.token  # a cell naming a token admits only a token


def text_pattern(text):
    """A text of the page as a regular expression: a "…" stands for any text, "{Record}" for a
    record's name."""
    return ".*".join(re.escape(part) for part in text.split("…")).replace(re.escape("{Record}"), r"[\w ]+")


def cell_answer(cell, same_as=None):
    """An Answer from a table cell: the classes in backticks, the texts in double quotes."""
    classes = {exception_class(n) for n in re.findall(r"`(\w+)`", cell)} - {None}
    texts = []
    for name, text in re.findall(r"`(\w+)\('([^']*)'\)`", cell):  # `ValueError('federation_peer_not_found')`
        classes.add(exception_class(name))
        texts.append(re.escape(text) + "$")
    for quoted in re.findall(r'"([^"]*)"', cell):
        # "{Record} decode: …" and "invalid argument: …": the placeholder and the cut stand for any text.
        texts.append(text_pattern(quoted))
    token = "token" in cell
    answer = Answer(classes, texts, token)
    if same_as is not None and cell.startswith("the same"):
        answer = Answer(classes | same_as.classes, texts + same_as.texts, token or same_as.token)
        if token:  # "the same, or `ValueError` with the family's token": ValueError's own texts too
            answer.classes.add(ValueError)
    return answer


def failure_table():
    """{first words of the failure column: (record stores' Answer, token families' Answer)}."""
    rows = {}
    for line in failure_section().splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 3 or cells[0] in ("failure", "---") or set(cells[0]) <= {"-"}:
            continue
        record = cell_answer(cells[1])
        rows[cells[0]] = (record, cell_answer(cells[2], same_as=record) if cells[2] else None)
    return rows


def row(rows, start):
    (found,) = [v for k, v in rows.items() if k.startswith(start)]
    return found


def token_families():
    """The kind-token prefixes of the token families: `federation_…`, `outbound_…`, …"""
    section = failure_section()
    sentence = section[section.index("The token families"):]
    sentence = sentence[:sentence.index(" raise ")]
    return sorted(set(re.findall(r"`([a-z]+_)…`", sentence)))


TOKEN = re.compile(r"[a-z][a-z0-9]*(_[a-z0-9]+)+")


def is_token(text, families):
    return TOKEN.fullmatch(text) is not None and text.startswith(tuple(families))


def own_texts():
    """The texts of the few methods that raise ValueError with a text of their own."""
    section = failure_section()
    sentence = section[section.index("A few methods raise `ValueError` with a text of their own"):]
    sentence = sentence[:sentence.index("```")]
    # The storage-budget texts end in their kind, whichever it is.
    return [re.sub(r"\\\(kind=\w+\\\)", r"\\(kind=[a-z_]+\\)", text_pattern(" ".join(t.split())))
            for t in re.findall(r"'([^'`]+)'", sentence)]


def own_forms_section():
    text = FAILURES.read_text()
    start = text.index("## Forms of their own")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


@dataclasses.dataclass(frozen=True, eq=False)  # each row is its own, whatever methods it shares
class OwnForm:
    """A row of "Forms of their own": the methods it names (fnmatch patterns; `cohort_…` is every
    cohort method) and what it lets them raise."""
    methods: tuple
    answer: Answer

    def names(self, method):
        return any(fnmatch.fnmatchcase(method, m) for m in self.methods)


def own_forms():
    forms = []
    for line in own_forms_section().splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if not line.startswith("|") or len(cells) != 3 or cells[0] == "methods" or set(cells[0]) <= {"-"}:
            continue
        methods = tuple(m.replace("…", "*") for m in re.findall(r"`(\w+…?)`", cells[0]))
        forms.append(OwnForm(methods, cell_answer(cells[2])))
    return forms


def binding_check():
    """What the binding's own check of a text raises outside the record stores and the token
    families, from the subsection's opening paragraph: its class and its text's start."""
    prose = " ".join(own_forms_section().split("\n\n")[1].split())
    sentence = prose[prose.index("the binding's own check"):]
    (cls,) = re.findall(r"`(\w+)`", sentence)[:1]
    (text,) = re.findall(r'"([^"]*)"', sentence)[:1]
    return Answer({exception_class(cls)}, [text_pattern(text)], False)


# ---------------------------------------------------------------------------------------------
# The wrong values, by the kind of each parameter

NUL = "a\0b"
LONE_SURROGATE = "a\ud800b"  # a str UTF-8 cannot encode
ESCAPED_SURROGATE = '"a\\ud800b"'  # a JSON text whose escapes write one: a text that does not decode
LONG = "x" * 513  # one byte over the bound every id text has
T0 = "2026-01-01T00:00:00Z"


def is_json(p):
    return p.base == "str" and p.name.endswith("_json")


def is_time(p):
    return p.base == "str" and (p.name.endswith(("_iso", "_rfc3339", "_iso8601"))
                                or p.name in ("now", "before", "expires_at", "valid_until", "resolved_at"))


def is_text(p):
    return p.base == "str" and not is_json(p) and not is_time(p)


# A value of the right type and form for each parameter the call does not vary, so that the wrong
# one is what the method meets.
NAMED = {"scope": "LOCAL", "direction": "outgoing", "policy": "HybridRequired", "level": "hourly",
         "new_status": "pending", "role": "observer", "cohort": "family", "trust_wire": "trusted",
         "goal_id": "6f0c1b8e-2a4d-4c5e-9b7a-1d2e3f4a5b6c", "body_inline_b64": "eA=="}
NAMED_BYTES = {"identity_hash": bytes(16), "body_sha256": bytes(32), "in_reply_to_sha256": bytes(32)}


def good_value(p):
    if p.base == "str" and p.name in NAMED:
        return NAMED[p.name]
    if p.base == "str" and p.name.endswith(("sha256_hex", "content_sha256")):
        return "ab" * 32
    if p.base == "str" and p.name.endswith("_uuid"):
        return "0b0c7a52-6f1e-4b7a-9d55-4a0c8f2e9d11"
    if p.base == "bytes" and p.name in NAMED_BYTES:
        return NAMED_BYTES[p.name]
    if p.name == "callback":
        return lambda *a: None
    if p.nullable or p.base in ("Any", "object"):
        return None
    if is_json(p):
        return "{}"
    if is_time(p):
        return T0
    return {"str": "x", "int": 1, "bool": False, "float": 1.0, "bytes": b"x", "list[str]": []}[p.base]


def takes_any_json(method, p):
    """Whether the docstring says the parameter takes any JSON value, a bare number included."""
    doc = getattr(ro.Engine, method.name).__doc__ or ""
    return any(line.startswith(f"{p.name}: any JSON") for line in doc.splitlines())


WRONG_TYPE = {"str": 1, "int": "1", "bool": 1, "float": "x", "bytes": bytearray(b"x"), "list[str]": "x"}


@dataclasses.dataclass
class Case:
    method: Method
    param: Param
    kind: str  # type, overflow, short, nul, unencodable, escaped_surrogate, empty, long, malformed, not_object,
    # bad_time, unknown
    value: object

    @property
    def id(self):
        return f"{self.method.name}.{self.param.name}:{self.kind}"

    def kwargs(self):
        given = {p.name: good_value(p) for p in self.method.params if not p.optional}
        given[self.param.name] = self.value
        return given


# Methods called with wrong types only, which the binding refuses before the method runs: a call
# that passes reaches what the sweep must leave alone.
BINDING_ONLY = {
    "close",  # closes the engine
    "secrets_migrate_to_hardware_key",  # acts on the machine's key store, where it has one
}


def cases(method):
    for p in method.params:
        if p.base in WRONG_TYPE:
            yield Case(method, p, "type", WRONG_TYPE[p.base])
        if p.base == "int":
            yield Case(method, p, "overflow", 2 ** 64)
        if method.name in BINDING_ONLY:
            continue
        if p.base == "bytes" and p.name in NAMED_BYTES:  # a digest a byte short
            yield Case(method, p, "short", NAMED_BYTES[p.name][:-1])
        if is_text(p):
            yield Case(method, p, "nul", NUL)
            yield Case(method, p, "empty", "")
            yield Case(method, p, "long", LONG)
        if is_json(p):
            yield Case(method, p, "malformed", "{")
            if not takes_any_json(method, p):
                yield Case(method, p, "not_object", "1")
        if is_time(p):
            yield Case(method, p, "bad_time", "yesterday")
            yield Case(method, p, "nul", T0 + "\0")
        if p.base in ("str", "list[str]"):
            yield Case(method, p, "unencodable", LONE_SURROGATE if p.base == "str" else [LONE_SURROGATE])
        if is_json(p):
            yield Case(method, p, "escaped_surrogate", ESCAPED_SURROGATE)
    first = method.params[0] if method.params else None
    if first is not None and is_text(first) and first.name not in NAMED and is_lookup(method):
        yield Case(method, first, "unknown", unknown_id(first))


# Ids of the form their parameter takes, that no record has.
UUID_IDS = ("grant_id", "goal_id")


def unknown_id(p):
    if p.name.endswith(("sha256_hex", "content_sha256")):
        return "cd" * 32
    if p.name.endswith("_uuid") or p.name in UUID_IDS:
        return "5d1e0f3a-8b2c-4d6e-9f70-a1b2c3d4e5f6"
    return "no-such-record-0"


# Texts that are neither stored nor looked up, where a NUL is as good as any other character.
NUL_TAKEN = {"secrets_encrypt.plaintext"}  # encrypted and handed back


def is_lookup(method):
    """A lookup answers None for a record that is not there; an update or a delete False."""
    if method.returns.endswith("| None"):
        return "get" in method.name.split("_") or "lookup" in method.name.split("_")
    return method.returns == "bool" and bool({"update", "delete"} & set(method.name.split("_")))


def sweep(engine):
    """(case, answer) for every case of every method: the answer is what the call returned, or the
    exception it raised."""
    out = []
    for method in stub_methods():
        for case in cases(method):
            try:
                answer = getattr(engine, method.name)(**case.kwargs())
            except Exception as exc:  # the answer judged
                answer = exc
            out.append((case, answer))
    return out


def describe(answer):
    if isinstance(answer, BaseException):
        return f"{type(answer).__name__}{answer.args!r}"[:160]
    return f"returned {answer!r}"[:160]


# ---------------------------------------------------------------------------------------------
# The answers, judged by the rules for failures

class Rules:
    def __init__(self):
        rows = failure_table()
        self.families = token_families()
        self.own = own_texts()
        self.own_forms = own_forms()
        self.binding_check = binding_check()
        self.wrong_type = row(rows, "an argument of the wrong Python type")
        self.unencodable = row(rows, "a text no UTF-8 encodes")
        self.unreadable = row(rows, "a JSON argument that does not read as its record")
        self.refused = row(rows, "a value the store refuses once read")
        self.not_there = row(rows, "a record that is not there")

    def family(self, exc):
        """The family an exception shows: 'token' (a kind token of a token family first), 'record'
        (the engine's own classes), 'plain' (a ValueError of one text), else None."""
        first = exc.args[0] if exc.args and isinstance(exc.args[0], str) else None
        if first is None or isinstance(exc, (TypeError, OverflowError)):
            return None
        if type(exc) in (ValueError, RuntimeError) and is_token(first, self.families):
            return "token"
        if isinstance(exc, ro.VazarivError) and len(exc.args) == 1:
            return "record"
        if type(exc) is ValueError and len(exc.args) == 1 and not self.unreadable[0].admits(exc, self.families):
            return "plain"
        return None

    def method_family(self, answers):
        """A method's family, from what it answered: a token family's token anywhere makes it one
        of them, else the engine's classes anywhere a record store."""
        shown = {self.family(a) for a in answers if isinstance(a, BaseException)}
        return next((f for f in ("token", "record", "plain") if f in shown), None)

    def own_text(self, exc):
        return type(exc) is ValueError and len(exc.args) == 1 and isinstance(exc.args[0], str) \
            and any(re.fullmatch(t, exc.args[0], re.S) for t in self.own)

    def own_form(self, case, answer, family):
        """The row of "Forms of their own" that gives the answer to the case's method (the binding's
        check: "binding check"), else None."""
        if not isinstance(answer, BaseException):
            return None
        named = [f for f in self.own_forms if f.names(case.method.name)]
        form = next((f for f in named if f.answer.admits(answer, self.families)), None)
        if form is not None:
            return form
        if family == "plain" and self.binding_check.admits(answer, self.families):
            return "binding check"
        return None

    def judge(self, case, answer, family):
        """None where the answer is one the page gives for the case, else why it is not."""
        if case.kind in ("type", "overflow"):
            expected = TypeError if case.kind == "type" else OverflowError
            if type(answer) is not expected or expected not in self.wrong_type[0].classes:
                return "wrong-type: not the wrong type's class"
            if f"argument '{case.param.name}'" not in str(answer):
                return f"wrong-type: the {expected.__name__} does not name the argument"
            return None
        if case.kind == "unencodable":
            # The table's "a text no UTF-8 encodes": the interpreter's own encoding error, whatever the
            # method's family, noted with the argument's name.
            if not isinstance(answer, BaseException):
                return "answered: a text no UTF-8 encodes, answered as if it could be read"
            if type(answer) not in self.unencodable[0].classes or self.unencodable[1] is None \
                    or type(answer) not in self.unencodable[1].classes:
                return "unencodable: not the class the page gives"
            if answer.reason != "surrogates not allowed" or LONE_SURROGATE not in answer.object:
                return "unencodable: not the interpreter's error for the text"
            if getattr(answer, "__notes__", None) != [f"while processing '{case.param.name}'"]:
                return "unencodable: the note does not name the argument"
            return None
        if not isinstance(answer, BaseException):
            if case.kind == "unknown" and answer not in (None, False):
                return "found: a record that is not there, answered as found"
            if case.kind in ("malformed", "escaped_surrogate", "not_object", "bad_time", "short"):
                return "answered: answered, though the value can never be read"
            if case.kind == "nul" and f"{case.method.name}.{case.param.name}" not in NUL_TAKEN:
                # The table's "a NUL byte": refused before any write or lookup.
                return "answered: text holding NUL, answered as if it could be stored"
            return None
        if self.own_text(answer):
            return None
        if type(answer) is ValueError and str(answer).startswith("invalid argument: "):
            return "value-error-text: reads \"invalid argument: …\" but is not of the engine's classes"
        if family == "plain":
            # Neither a record store nor a token family: the caller's mistake is a ValueError.
            return None if self.family(answer) == "plain" or self.unreadable[0].admits(answer, self.families) \
                else "form: not the caller's ValueError"
        side = 0 if family == "record" else 1
        if any(r[side] is not None and r[side].admits(answer, self.families)
               for r in (self.unreadable, self.refused, self.not_there)):
            return None
        return f"form: not the {family} family's form"


# ---------------------------------------------------------------------------------------------
# The sweep


def misses(outcomes, rules):
    """(case id, code, why, answer) of every answer that is not one the page gives, and the rows
    of "Forms of their own" that gave the others, with the methods each gave one to."""
    answers = collections.defaultdict(list)
    for case, answer in outcomes:
        if case.kind != "unencodable":  # the interpreter's, which tells no family apart
            answers[case.method.name].append(answer)
    families = {name: rules.method_family(a) for name, a in answers.items()}
    found, used = [], collections.defaultdict(set)
    for case, answer in outcomes:
        why = rules.judge(case, answer, families[case.method.name])
        if not why:
            continue
        form = rules.own_form(case, answer, families[case.method.name])
        if form is not None:
            used[form].add(case.method.name)
            continue
        code, _, text = why.partition(": ")
        found.append((case.id, code, text, describe(answer)))
    return found, used


def test_the_rules_are_read_from_the_readme():
    rules = Rules()
    assert {"federation_", "outbound_", "blob_", "audit_", "schema_"} <= set(rules.families)
    assert rules.wrong_type[0].classes == {TypeError, OverflowError} == rules.wrong_type[1].classes
    assert rules.unencodable[0].classes == {UnicodeEncodeError} == rules.unencodable[1].classes
    assert rules.refused[0].classes == {ro.Permanent} and re.match(rules.refused[0].texts[0], "invalid argument: x")
    assert rules.refused[1].classes == {ValueError} and rules.refused[1].token
    assert re.match(rules.unreadable[0].texts[0], "Task decode: missing field `task_id`")
    assert ro.NotFound in rules.not_there[0].classes and KeyError in rules.not_there[0].classes
    assert len(rules.own) >= 4
    # A cell that asks for a token admits a token of a family only.
    assert rules.refused[1].admits(ValueError("outbound_invalid_argument", "q holds a NUL byte"), rules.families)
    assert not rules.refused[1].admits(ValueError("sha256 must be 32 bytes"), rules.families)
    assert not rules.refused[1].admits(ValueError("canonical_withdrawal_authority_invalid"), rules.families)
    assert not rules.refused[0].admits(ValueError("invalid argument: x"), rules.families)


@pytest.mark.parametrize("method, exc, admitted", [
    ("put_stream_sth", ValueError("put_stream_sth: sth_json parse: EOF while parsing"), True),
    ("put_stream_sth", ValueError("sth_json parse: EOF while parsing"), False),
    ("put_stream_sth", RuntimeError("put_stream_sth: sth_json parse: EOF"), False),
    ("cohort_group_at", ValueError('unknown cohort "" (expected one of: self | family | community | affiliations)'),
     True),
    ("withdraw_canonical_role", ValueError("canonical_withdrawal_authority_invalid"), True),
    ("withdraw_canonical_role", ValueError("canonical_withdrawal_authority_invalid: no proposal"), False),
    ("local_identity_aggregate", RuntimeError("blob_backend"), True),
    ("local_identity_aggregate", ValueError("blob_backend"), False),
    ("register_occurrence", ro.Permanent("metadata_json: EOF while parsing"), True),
    ("register_occurrence", ValueError("metadata_json: EOF while parsing"), False),
    ("has_blob_json", ValueError("sha256 must be 32 bytes (64 hex chars), got 0 bytes"), True),
    ("has_blob_json", ValueError("sha256 hex decode: Odd number of digits"), True),
    ("nuvranode_get_goal_json", ValueError("goal_id is not a valid UUID: invalid length"), True),
    ("ceremony_update_status",
     ValueError("unknown ceremony_status `x`; expected one of pending|in_progress|completed|failed|revoked"), True),
])
def test_the_forms_of_their_own_are_read_from_the_readme(method, exc, admitted):
    rules = Rules()
    assert len(rules.own_forms) >= 15
    assert any(f.answer.admits(exc, rules.families) for f in rules.own_forms if f.names(method)) is admitted


def test_the_binding_check_outside_the_families_is_read_from_the_readme():
    rules = Rules()
    check = rules.binding_check
    assert check.admits(ValueError("invalid argument: substrate holds a NUL byte"), rules.families)
    assert not check.admits(ro.Permanent("invalid argument: substrate holds a NUL byte"), rules.families)
    assert not check.admits(ValueError("outbound_invalid_argument", "q holds a NUL byte"), rules.families)
    assert not check.admits(ValueError("substrate holds a NUL byte"), rules.families)


def test_every_listed_pattern_names_cases_the_sweep_makes():
    names = {method.name for method in stub_methods()}
    for form in own_forms():
        assert all(fnmatch.filter(names, m) for m in form.methods), form.methods


def test_the_sweep_reaches_every_method_with_parameters():
    methods = stub_methods()
    assert len(methods) > 400
    kinds = collections.Counter(case.kind for method in methods for case in cases(method))
    assert set(kinds) == {"type", "overflow", "short", "nul", "unencodable", "escaped_surrogate", "empty", "long",
                          "malformed", "not_object", "bad_time", "unknown"}, kinds
    for method in methods:  # a parameter that takes any object has no wrong value
        if any(p.base not in ("Any", "object") for p in method.params):
            assert list(cases(method)), method.name


def test_every_wrong_value_is_answered_as_the_readme_says(make_engine, identity):
    engine = make_engine(**identity)
    engine.secrets_rotate_master_key(None, "sweep")  # so that the vault's methods read their arguments
    outcomes = sweep(engine)
    rules = Rules()
    found, used = misses(outcomes, rules)
    assert not found, "\n".join(" | ".join(m) for m in found)
    # Each method a row of "Forms of their own" names still answers in that row's form, so that the
    # page names no exception that is no longer one; and the binding's check is still seen.
    for form in rules.own_forms:
        unused = [m for m in form.methods if not fnmatch.filter(used[form], m)]
        assert not unused, (form.methods, unused)
    assert used["binding check"]
    assert not engine.is_closed


def stub_function(cls, name):
    """The parameters the stub gives `cls.name`, self (or cls) left out."""
    tree = ast.parse(STUB.read_text())
    (klass,) = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == cls]
    (fn,) = [f for f in klass.body if isinstance(f, ast.FunctionDef) and f.name == name]
    args = (fn.args.posonlyargs + fn.args.args)[1:]
    first_default = len(args) - len(fn.args.defaults)
    return [Param(a.arg, ast.unparse(a.annotation), i >= first_default) for i, a in enumerate(args)]


def assert_interpreters_encoding_error(exc, param):
    assert type(exc) is UnicodeEncodeError and exc.reason == "surrogates not allowed", exc
    assert LONE_SURROGATE in exc.object
    assert exc.__notes__ == [f"while processing '{param}'"]


def test_every_text_of_the_constructor_fails_on_a_lone_surrogate_naming_it(tmp_path):
    params = [p for p in stub_function("Engine", "__new__") if p.base == "str"]
    assert {"dsn", "signing_key_id", "local_key_path", "cache_mode"} <= {p.name for p in params}
    for p in params:
        given = {"dsn": f"sqlite:///{tmp_path}/x.db", "signing_key_id": "k", p.name: LONE_SURROGATE}
        with pytest.raises(UnicodeEncodeError) as exc:
            ro.Engine(**given)
        assert_interpreters_encoding_error(exc.value, p.name)
        assert list(tmp_path.iterdir()) == [], p.name  # nothing opened, nothing made


def test_every_text_of_the_reconsider_guard_fails_on_a_lone_surrogate_naming_it():
    guard = ro.ReconsiderDosGuard()
    for name in ("admit_filing", "record_outcome"):
        params = stub_function("ReconsiderDosGuard", name)
        for p in (p for p in params if p.base == "str"):
            given = {q.name: good_value(q) for q in params}
            given[p.name] = LONE_SURROGATE
            with pytest.raises(UnicodeEncodeError) as exc:
                getattr(guard, name)(**given)
            assert_interpreters_encoding_error(exc.value, p.name)
