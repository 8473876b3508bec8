"""The closed lists of words that a method's docstring names (verify policies, summary levels,
substrate families) against what the method takes, on both back-ends: every word the docstring
lists is taken, a word outside it is refused with ValueError, and where the refusal itself lists
the words, both lists are the same."""

import json
import re

import pytest

import rodad_ovizara as ro
from test_federation_keys import AUTHORITY, record, text

T0, T1 = "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"
POLICY = r"policy (?:is one of )?(.+?)[.(]"
LEVEL = r"The level is (.+?) \("
SUBSTRATE = r"A substrate family is one of (.+?); another"
# The words of a refusal's text around the list it gives.
FILLER = {"expected", "one", "of", "must", "be", "at", "line", "column"}


def consolidate(e, level):
    return e.telemetry_consolidate_period(json.dumps({"tenant_id": "t", "period_start": T0, "period_end": T1,
                                                      "locked_by": "w", "level": level}))


# (method, pattern whose first group holds the docstring's words, call, start of the refusal of a
# word outside them)
CASES = [
    ("verify_hybrid", POLICY, lambda e, w: e.verify_hybrid(b"x", "AAAA", None, "AAAA", None, w), "unknown policy"),
    ("verify_hybrid_via_directory", POLICY,
     lambda e, w: e.verify_hybrid_via_directory(b"x", AUTHORITY.key_id, "AAAA", None, w), "unknown policy"),
    ("verify_signed_key_record", POLICY, lambda e, w: e.verify_signed_key_record(text(record(AUTHORITY)), w),
     "unknown policy"),
    ("tsdb_query_summaries", LEVEL, lambda e, w: e.tsdb_query_summaries(w, "t", T0, T1), "unknown level"),
    ("tsdb_get_summary", LEVEL, lambda e, w: e.tsdb_get_summary(w, "t", "m", T0), "unknown level"),
    ("tsdb_prune_summaries", LEVEL, lambda e, w: e.tsdb_prune_summaries(w, "t", T0), "unknown level"),
    ("tsdb_query_summary_nodes", LEVEL, lambda e, w: e.tsdb_query_summary_nodes("task_summary", w, "t", T0, T1),
     "unknown level"),
    ("telemetry_consolidate_period", r"At level (\w+) \(the default\).*?; ([\w, ]+?) roll up", consolidate,
     "ConsolidationRequest decode: unknown variant"),
    ("register_consumer", SUBSTRATE, lambda e, w: e.register_consumer("c", [w]), "unknown substrate family"),
    ("subscribe", SUBSTRATE, lambda e, w: e.subscribe(w, lambda *_: None), "unknown substrate family"),
    ("publish_change", SUBSTRATE, lambda e, w: e.publish_change(w, "{}"), "unknown substrate family"),
]


def listed_words(method, pattern):
    doc = " ".join(getattr(ro.Engine, method).__doc__.split())
    found = re.search(pattern, doc)
    assert found, f"{method}: the docstring lists no words: {doc!r}"
    return {w for group in found.groups() for w in re.findall(r"[a-z][a-z0-9_]*", group)} - {"or", "and"}


def refusal(call, engine, word):
    try:
        call(engine, word)
    except ValueError as exc:
        return str(exc)
    return None


@pytest.mark.parametrize("method,pattern,call,refused", CASES, ids=[c[0] for c in CASES])
def test_a_docstring_lists_the_words_its_method_takes(engine, method, pattern, call, refused):
    engine.put_public_key(text(record(AUTHORITY)))
    words = listed_words(method, pattern)
    assert len(words) >= 3
    for word in words:
        got = refusal(call, engine, word)
        assert got is None or not got.startswith(refused), (word, got)
    got = refusal(call, engine, "nonesuch")
    assert got is not None and got.startswith(refused)
    named = set(re.findall(r"[a-z][a-z0-9_]*", got[got.index("nonesuch") + len("nonesuch"):])) - FILLER
    if named:
        assert named == words
