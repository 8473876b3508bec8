"""Directory operations on fountain content, driven through the directory capsule as a sibling
native module would (ctypes), on both back-ends. The held listing must be the Python method's bytes
and every eviction must delete what the Python method deletes from an identical unit."""

import json

import pytest

from test_directory_ops_peers import PARSE, run, run_text
from test_fountain import PUBLISHER, STRANGER, fe, held_ids, manifest, put, symbols  # noqa: F401 (fe is a fixture)

TIERS = ["T5", "T4", "T3", "T2", "Full"]
ERR_TIERS = "unknown variant `{}`, expected one of `Full`, `T2`, `T3`, `T4`, `T5`"


def twins(engine, ids=range(15), priority=lambda i: 14 - i):
    """Two identical units: one for the capsule, one for the Python method."""
    for cid in ("cap", "py"):
        put(engine, manifest(cid, n=10, k=5, m=6), symbols(cid, ids, priority=priority))


def held_text(engine, key=PUBLISHER):
    return run_text(engine, {"ListHeldFountainContent": {"publisher_key_id": key.key_id}})


def test_held_listing_is_the_python_methods_listing(fe):
    assert held_text(fe) == '{"FountainHeld":[]}'
    put(fe, manifest("a", n=10, k=5, m=6, envelope={"cohort_scope": 3}), symbols("a", range(15)))
    put(fe, manifest("b", n=2, k=0, m=0, envelope={"cohort_scope": "family:x"}), [])
    text = held_text(fe)
    assert text == '{"FountainHeld":%s}' % fe.list_held_fountain_content(PUBLISHER.key_id)
    assert sorted(e["content_id"] for e in json.loads(text)["FountainHeld"]) == ["a", "b"]
    # The array form of the fields reads the same.
    assert run_text(fe, {"ListHeldFountainContent": [PUBLISHER.key_id]}) == text
    assert held_text(fe, STRANGER) == '{"FountainHeld":[]}'
    # The listing follows an eviction made through the capsule.
    assert run(fe, {"EvictFountainContentToTier": {"content_id": "a", "corpus_kind": "doc", "tier": "T5"}}) == {
        "U64": 15}
    a = next(e for e in json.loads(held_text(fe))["FountainHeld"] if e["content_id"] == "a")
    assert (a["held_symbols"], a["content_bytes"], a["recoverable"]) == (0, 0, False)
    assert held_text(fe) == '{"FountainHeld":%s}' % fe.list_held_fountain_content(PUBLISHER.key_id)


@pytest.mark.parametrize("form", [
    lambda t: t,
    lambda t: {t: None},
])
def test_tier_ladder_deletes_what_the_python_method_deletes(fe, form):
    twins(fe)
    # Down the ladder then back up: a higher tier after a lower one deletes nothing.
    for tier in ["Full", "T2", "T3", "T2", "T4", "T5", "Full"]:
        got = run(fe, {"EvictFountainContentToTier": {"content_id": "cap", "corpus_kind": "doc", "tier": form(tier)}})
        assert got == {"U64": fe.evict_fountain_content_to_tier("py", "doc", tier.lower())}, tier
        assert held_ids(fe, "cap") == held_ids(fe, "py")
    assert held_ids(fe, "cap") == []


@pytest.mark.parametrize("tier, deleted, kept", [
    ("T2", 5, list(range(5, 15))),
    ("T3", 7, list(range(7, 15))),
])
def test_array_form_evicts_the_lowest_priorities(fe, tier, deleted, kept):
    twins(fe)
    assert run(fe, {"EvictFountainContentToTier": ["cap", "doc", tier]}) == {"U64": deleted}
    assert held_ids(fe, "cap") == kept
    assert held_ids(fe, "py") == list(range(15))


def test_hard_delete_matches_the_python_method(fe):
    twins(fe, ids=range(6), priority=lambda i: 0)
    for fields in ({"content_id": "cap", "corpus_kind": "image"}, {"content_id": "nope", "corpus_kind": "doc"}):
        assert run(fe, {"EvictFountainContentHardDelete": fields}) == {"U64": 0}
    assert held_ids(fe, "cap") == list(range(6))
    assert run(fe, {"EvictFountainContentHardDelete": ["cap", "doc"]}) == {
        "U64": fe.evict_fountain_content_hard_delete("py", "doc")} == {"U64": 6}
    assert run(fe, {"EvictFountainContentHardDelete": {"content_id": "cap", "corpus_kind": "doc"}}) == {"U64": 0}
    # The manifest stays: the unit reads as envelope only, as after the Python method.
    assert held_ids(fe, "cap") == held_ids(fe, "py") == []


EVICT = {"content_id": "cap", "corpus_kind": "doc"}


@pytest.mark.parametrize("op, error", [
    # Tier names are capitalised; the Python methods' lower-case words are not names here.
    ({"EvictFountainContentToTier": dict(EVICT, tier="t3")}, ERR_TIERS.format("t3")),
    ({"EvictFountainContentToTier": dict(EVICT, tier={"full": None})}, ERR_TIERS.format("full")),
    ({"EvictFountainContentToTier": dict(EVICT, tier="T6")}, ERR_TIERS.format("T6")),
    ({"EvictFountainContentToTier": dict(EVICT, tier={"T3": 1})}, "invalid type: integer `1`, expected unit"),
    ({"EvictFountainContentToTier": dict(EVICT, tier=3)}, "expected value"),
    ({"EvictFountainContentToTier": dict(EVICT, tier=None)}, "expected value"),
    ({"EvictFountainContentToTier": dict(EVICT, tier=["T3"])}, "expected value"),
    ({"EvictFountainContentToTier": EVICT}, "missing field `tier`"),
    ({"EvictFountainContentToTier": ["cap", "doc"]},
     "invalid length 2, expected struct variant DirectoryOp::EvictFountainContentToTier with 3 elements"),
    ({"EvictFountainContentHardDelete": ["cap"]},
     "invalid length 1, expected struct variant DirectoryOp::EvictFountainContentHardDelete with 2 elements"),
    ({"EvictFountainContentHardDelete": {"content_id": "cap"}}, "missing field `corpus_kind`"),
    ({"EvictFountainContentHardDelete": dict(EVICT, corpus_kind=1)}, "invalid type: integer `1`, expected a string"),
    (b'{"EvictFountainContentHardDelete":{"content_id":"cap","content_id":"py","corpus_kind":"doc"}}',
     "duplicate field `content_id`"),
    ({"ListHeldFountainContent": {}}, "missing field `publisher_key_id`"),
    ({"ListHeldFountainContent": {"publisher_key_id": None}}, "invalid type: null, expected a string"),
])
def test_fields_that_do_not_decode_delete_nothing(fe, op, error):
    twins(fe)
    answer = run(fe, op)
    assert list(answer) == ["Err"]
    assert answer["Err"].startswith(PARSE + error + " at line 1 column "), answer
    assert held_ids(fe, "cap") == held_ids(fe, "py") == list(range(15))
