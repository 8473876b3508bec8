"""Envelope canonicalisation and validation through the engine."""

import hashlib
import json

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import rodad_ovizara as ro


@pytest.mark.parametrize("text, expected", [
    ('{"b":1, "a":"é"}', b'{"a":"\\u00e9","b":1}'),
    ("[1.0, 2E1]", b"[1.0,2E1]"),
    ('{"n":1e400}', b'{"n":1e400}'),
    ('[1.0, 1E+2, -0, 0.10]', b"[1.0,1E+2,-0,0.10]"),
    ('{"a":1,"a":2}', b'{"a":2}'),  # a repeated key keeps its last value
    ('{"a":"x/y\\t\\u0001\\u007f\\u20ac\\ud83d\\ude00"}', b'{"a":"x/y\\t\\u0001\\u007f\\u20ac\\ud83d\\ude00"}'),
    ('{"\\uff5e":1,"\\ud83d\\ude00":2}', b'{"\\uff5e":1,"\\ud83d\\ude00":2}'),  # code-point order
    ('{"a":1,"a0":2,"B":3,"b":4}', b'{"B":3,"a":1,"a0":2,"b":4}'),
    ('{"signature":"x","signature_pqc":"y","a":{"signature":"z"}}', b'{"a":{"signature":"z"}}'),
    ("[1,2]", b"[1,2]"),
    ('""', b'""'),
    ("null", b"null"),
])
def test_persist_signing_form(engine, text, expected):
    assert engine.canonicalize_envelope_for_signing(text) == expected


def test_rfc8785_form_keeps_signatures_and_refuses_huge_numbers(engine):
    assert engine.canonicalize_envelope('{"signature":"x","b":[1.0,2E1]}') == b'{"b":[1,20],"signature":"x"}'
    with pytest.raises(RuntimeError) as exc:
        engine.canonicalize_envelope('{"n":1e400}')
    assert str(exc.value) == ("canonicalize: jcs (rfc 8785): Integrity check error: JCS canonicalization failed: "
                              "invalid float value")


@pytest.mark.parametrize("method", ["canonicalize_envelope", "canonicalize_envelope_for_signing"])
def test_text_that_is_not_json(engine, method):
    with pytest.raises(ValueError) as exc:
        getattr(engine, method)('{"a":')
    assert str(exc.value).startswith("envelope JSON decode: ")
    assert " at line 1 column " in str(exc.value)


# Every code point but the surrogates, as text()'s default alphabet; named by category, because the
# default's codec form has each new process encode all of Unicode once to find them (seconds each).
json_text = st.text(st.characters(exclude_categories=["Cs"]))
json_leaf = st.one_of(st.none(), st.booleans(), st.integers(min_value=-(2**70), max_value=2**70), json_text)
json_value = st.recursive(json_leaf, lambda inner: st.one_of(st.lists(inner, max_size=5),
                                                              st.dictionaries(json_text, inner, max_size=5)),
                          max_leaves=25)


# One engine serves every example: canonicalisation keeps no state between calls.
@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(value=json_value)
def test_matches_python_json_dumps_for_float_free_values(engine, value):
    expected = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode()
    # The input is written unsorted and with blanks, so the engine has work to do.
    assert engine.canonicalize_envelope_for_signing(json.dumps(value, ensure_ascii=False, indent=1)) == expected


def test_body_sha256(engine):
    for body in (b"", b"abc", bytes(range(256)) * 100):
        assert engine.body_sha256(body) == hashlib.sha256(body).digest()


@pytest.mark.parametrize("body", ["abc", bytearray(b"abc"), memoryview(b"abc")])
def test_body_sha256_takes_bytes_only(engine, body):
    with pytest.raises(TypeError) as exc:
        engine.body_sha256(body)
    assert "'body_bytes'" in str(exc.value)


def test_closed_engine_refuses_pure_computations(engine):
    engine.close()
    for call in (lambda: engine.body_sha256(b"x"), lambda: engine.canonicalize_envelope("{}"),
                 lambda: engine.canonicalize_envelope_for_signing("not json"),
                 lambda: engine.validate_envelope_canonical_form("{}")):
        with pytest.raises(ro.EngineClosed):
            call()
    with pytest.raises(TypeError):
        engine.body_sha256("x")  # the argument check still comes first


def test_validate_envelope_canonical_form(engine):
    now = "2026-06-01T00:00:00Z"
    assert engine.validate_envelope_canonical_form('{"signed_at":"2026-05-01T00:00:00.000Z"}', now) is None
    with pytest.raises(ValueError) as exc:
        engine.validate_envelope_canonical_form('{"signed_at":"2026-05-01T00:00:00Z"}', now)
    assert str(exc.value).startswith("canonicalization_timestamp: ")
    with pytest.raises(ValueError) as exc:
        engine.validate_envelope_canonical_form("{}", "yesterday")
    assert str(exc.value).startswith("validate_envelope_canonical_form now_iso parse: ")
    with pytest.raises(ValueError) as exc:
        engine.validate_envelope_canonical_form("[", now)
    assert str(exc.value).startswith("envelope JSON decode: ")
