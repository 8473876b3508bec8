"""What the README and the pages it sends a new user to promise about failures, read from those
pages themselves, so that the pages and the engine cannot drift apart: each example call raises the
class and `args[0]` written beside it, and every class the failure table names is one the module
raises."""
import ast
import builtins
import collections
import inspect
import keyword
import pathlib
import re

import pytest

import rodad_ovizara

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
# The README's failure rules and its resend table, moved off the front page; the README links both.
FAILURES = ROOT / "docs" / "failures.md"
RESENDS = ROOT / "docs" / "resends.md"
# Every page that took text off the README, so that the calls shown there are still read.
PAGES = (README, FAILURES, RESENDS, ROOT / "docs" / "trusted-files.md")


def failure_section():
    """The failure rules, the forms of their own and the resend table, as one text."""
    text = FAILURES.read_text()
    start = text.index("# What each failure raises")
    return text[start:] + "\n" + RESENDS.read_text()


def test_the_readme_links_each_page_that_took_its_text():
    text = README.read_text()
    for page in PAGES[1:]:
        assert f"](docs/{page.name})" in text, page.name


LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def anchors(page):
    """The anchors a page's headings give, as the code host makes them (fenced code left out)."""
    found, fenced = set(), False
    for line in page.read_text().splitlines():
        fenced ^= line.startswith("```")
        if not fenced and re.match(r"#+ ", line):
            found.add(re.sub(r"[^\w\- ]", "", line.lstrip("#").strip().lower()).replace(" ", "-"))
    return found


@pytest.mark.parametrize("page", [README] + sorted((ROOT / "docs").glob("*.md")), ids=lambda p: p.name)
def test_every_link_between_the_pages_reaches_a_file_and_a_heading(page):
    for target in LINK.findall(page.read_text()):
        if re.match(r"[a-z]+:", target):
            continue
        path, _, anchor = target.partition("#")
        linked = (page.parent / path).resolve() if path else page
        assert linked.is_file(), (page.name, target)
        if anchor:
            assert anchor in anchors(linked), (page.name, target)


# `engine.method(...)   # Class: "args[0]"`, where a closing "…" marks a text the README cuts short.
EXAMPLE = re.compile(r'^(engine\.\w+\(.*\))\s+# (\w+): "(.*)"$')


def examples():
    section = failure_section()
    block = section[section.index("```python"):]
    block = block[:block.index("\n```\n")]
    found = [EXAMPLE.match(line).groups() for line in block.splitlines() if EXAMPLE.match(line)]
    assert len(found) >= 5, "the failure examples no longer read as `call  # Class: \"text\"`"
    return found


def test_the_failure_examples_are_read_from_the_readme():
    calls = [call for call, _, _ in examples()]
    assert len(set(calls)) == len(calls)


@pytest.mark.parametrize("call,cls,text", examples())
def test_each_failure_example_raises_what_the_readme_says(engine, call, cls, text):
    # The README writes a NUL byte as Python does, so the call is evaluated as Python reads it.
    with pytest.raises(Exception) as raised:
        eval(call, {"engine": engine})
    assert type(raised.value).__name__ == cls
    first = raised.value.args[0]
    if text.endswith("…"):
        assert first.startswith(text[:-1]), first
    else:
        assert first == text


def test_every_class_the_failure_table_names_is_raised_by_the_module():
    named = set(re.findall(r"`([A-Z]\w*(?:Error|Exception|Closed|Fork|Mismatch)|NotFound|Conflict|Transient|Permanent)`",
                           failure_section()))
    assert {"Permanent", "Transient", "Conflict", "NotFound", "VidiQueryError", "EngineClosed"} <= named
    for name in named:
        cls = getattr(rodad_ovizara, name, None) or getattr(builtins, name, None)
        assert isinstance(cls, type) and issubclass(cls, BaseException), name
    for name in ("NotFound", "Conflict", "Transient", "Permanent", "EngineConfigMismatch", "EngineClosed",
                 "EngineUsedAcrossFork"):
        assert issubclass(getattr(rodad_ovizara, name), rodad_ovizara.VazarivError), name


def test_the_methods_named_as_raising_a_text_of_their_own_are_engine_methods():
    # The README names them where its token rule does not hold; a renamed method would leave the
    # sentence naming nothing.
    section = failure_section()
    start = section.index("A few methods raise `ValueError` with a text of their own")
    sentence = section[start:section.index("the storage-budget", start)]
    named = re.findall(r"`([a-z][a-z0-9_]+)`", sentence)
    assert {"put_blob_signing", "enqueue_outbound", "register_public_key"} <= set(named)
    for name in named:
        assert callable(getattr(rodad_ovizara.Engine, name, None)), name


# `method(arguments)` in backticks, where "…" stands for arguments left out.
SHOWN_CALL = re.compile(r"`(\w+)\(([^()`]*)\)`")


def shown_calls():
    """(method, its parameters, the call as Python reads it) of every Engine method the README and
    the pages that took its text show called; a placeholder that is a Python keyword (`from`) reads
    as a name."""
    calls = []
    for name, arguments in SHOWN_CALL.findall("\n".join(page.read_text() for page in PAGES)):
        method = getattr(rodad_ovizara.Engine, name, None)
        if not callable(method):
            continue
        text = re.sub(r"\b[a-z]+\b", lambda m: m[0] + "_" if keyword.iskeyword(m[0]) else m[0],
                      " ".join(arguments.split()).replace("…", "..."))
        params = list(inspect.signature(method).parameters)[1:]
        calls.append((name, params, ast.parse(f"call({text})", mode="eval").body))
    return calls


def test_the_calls_the_readme_shows_fit_the_methods():
    calls = shown_calls()
    assert len(calls) >= 20
    called = collections.defaultdict(set)  # parameter: the names the README gives it in its calls
    for name, params, call in calls:
        positional = [a for a in call.args if not (isinstance(a, ast.Constant) and a.value is Ellipsis)]
        assert len(positional) <= len(params), (name, ast.unparse(call))
        for given in call.keywords:
            assert given.arg in params[len(positional):], (name, given.arg)
        for param, given in zip(params, positional):
            if isinstance(given, ast.Name):
                # A method's own parameter name stands in that parameter's place.
                assert given.id not in params or given.id == param, (name, given.id, param)
                called[param].add(given.id)
    # A placeholder the README uses for a parameter is the same wherever that parameter is shown.
    for param, names in called.items():
        assert len(names - {param}) <= 1, (param, names)
