"""What the README promises a new user about failures, read from the README itself, so that the page
and the engine cannot drift apart: each example call raises the class and `args[0]` written beside
it, and every class the failure table names is one the module raises."""
import builtins
import pathlib
import re

import pytest

import rodad_ovizara

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def failure_section():
    text = README.read_text()
    start = text.index("### What each failure raises")
    end = text.index("\n## ", start)
    return text[start:end]


# `engine.method(...)   # Class: "args[0]"`, where a closing "…" marks a text the README cuts short.
EXAMPLE = re.compile(r'^(engine\.\w+\(.*\))\s+# (\w+): "(.*)"$')


def examples():
    section = failure_section()
    block = section[section.index("```python"):]
    block = block[:block.index("\n```\n")]
    found = [EXAMPLE.match(line).groups() for line in block.splitlines() if EXAMPLE.match(line)]
    assert len(found) >= 5, "the README's failure examples no longer read as `call  # Class: \"text\"`"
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
