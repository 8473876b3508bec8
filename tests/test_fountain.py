"""Fountain-coded content and aggregated tiers on both back-ends: admission under the publisher's
registered keys, the degraded read, the held listing, eviction down the tier ladder, the
consent-decay sweep, aggregated tiers with their records, the descent of a fold's sources and the
shedding of one stratum.

Manifests and aggregation metadata are signed here with `cryptography` keys over preimages built
independently of the engine (sorted compact JSON for manifests, the length-prefixed layout for the
aggregation inputs), and member commitments are Merkle roots computed here.
"""

import hashlib
import json
import struct
from datetime import datetime, timedelta, timezone

import pytest

import rodad_ovizara as ro
from conftest import raises

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")
from test_federation_keys import Key, b64, record, text  # noqa: E402
from key_standing import IN_FORCE, STANDINGS, register_in_standing  # noqa: E402
from timetext import STORED_FORMS, sqlite_form  # noqa: E402

PUBLISHER = Key(51, "fountain-publisher")
AGGREGATOR = Key(52, "fountain-aggregating-key")
STRANGER = Key(53, "fountain-stranger")  # never registered


@pytest.fixture
def fe(engine):
    engine.put_public_key(text(record(PUBLISHER)))
    engine.put_public_key(text(record(AGGREGATOR)))
    return engine


@pytest.fixture
def fstore(store):
    engine, db = store
    engine.put_public_key(text(record(PUBLISHER)))
    engine.put_public_key(text(record(AGGREGATOR)))
    return engine, db


# ---------------------------------------------------------------------------------------------
# Building signed units


def sha(data):
    return hashlib.sha256(data).hexdigest()


def payload(i):
    return bytes([i, i + 1, 7, 9])


def preimage(m):
    body = {k: m[k] for k in ("content_id", "corpus_kind", "n_source", "k_repair", "symbol_size",
                              "original_content_length", "min_viable_symbols", "symbol_hashes", "envelope")}
    body["manifest_version"] = 1
    return json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def sign_manifest(m, key):
    pre = preimage(m)
    ed = key.ed.sign(pre)
    m["signature"] = b64(ed)
    m["signature_ml_dsa_65"] = b64(key.ml.sign(pre + ed))
    return m


def manifest(cid="c1", kind="doc", n=4, k=2, m=2, key=PUBLISHER, signer=None, envelope=None, hashes=None,
             pqc_key_id=None, **changes):
    env = {"pubkey_ed25519": key.ed_pub, "pubkey_ml_dsa_65": key.ml_pub, "cohort_scope": "family:f1"}
    env.update(envelope or {})
    man = {"content_id": cid, "corpus_kind": kind, "manifest_version": 1, "n_source": n, "k_repair": k,
           "symbol_size": 4, "original_content_length": 16, "min_viable_symbols": m,
           "symbol_hashes": hashes if hashes is not None else [sha(payload(i)) for i in range(n + k)],
           "envelope": env, "pqc_key_id": pqc_key_id or key.key_id}
    man.update(changes)
    return sign_manifest(man, signer or key)


def symbols(cid="c1", ids=(), priority=lambda i: i, data=payload):
    return [{"content_id": cid, "symbol_id": i, "retention_priority": priority(i), "symbol_bytes": list(data(i))}
            for i in ids]


def put(engine, man, syms):
    return engine.put_fountain_content(json.dumps(man), json.dumps(syms))


def read(engine, cid="c1", kind="doc"):
    got = engine.get_fountain_content(cid, kind)
    return None if got is None else json.loads(got)


def held_ids(engine, cid="c1", kind="doc"):
    got = read(engine, cid, kind)
    return [s["symbol_id"] for s in got.get("symbols", [])] if got else None


def held(engine, key=PUBLISHER):
    return json.loads(engine.list_held_fountain_content(key.key_id))


# ---------------------------------------------------------------------------------------------
# Admission and the read


@pytest.mark.parametrize("ids,state,present", [
    ((), "envelope_only", 0),
    ((3,), "envelope_only", 0),
    ((1, 5), "partial", 2),
    ((5, 0, 2), "partial", 3),
    ((0, 1, 2, 3), "full", 4),
    ((0, 1, 2, 3, 4, 5), "full", 6),
])
def test_read_reports_the_state_against_the_thresholds(fe, ids, state, present):
    man = manifest()
    assert put(fe, man, symbols(ids=ids)) is None
    got = read(fe)
    assert (got["state"], got["present"], got["n_source"], got["min_viable_symbols"]) == (state, present, 4, 2)
    assert got["manifest"] == man
    if state == "envelope_only":
        assert "symbols" not in got
    else:
        assert [s["symbol_id"] for s in got["symbols"]] == sorted(ids)
        assert all(bytes(s["symbol_bytes"]) == payload(s["symbol_id"]) for s in got["symbols"])
    # Keys sorted at every depth, no whitespace.
    raw = fe.get_fountain_content("c1", "doc")
    assert raw == json.dumps(got, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def test_read_of_an_absent_unit_or_another_kind_is_none(fe):
    put(fe, manifest(), symbols(ids=(0,)))
    assert read(fe, "c1", "image") is None
    assert read(fe, "nope", "doc") is None


def test_readmission_updates_priorities_and_keeps_one_manifest(fe):
    man = manifest()
    put(fe, man, symbols(ids=(0, 1)))
    first = held(fe)[0]["admitted_at"]
    put(fe, man, symbols(ids=(1, 2), priority=lambda i: 200))
    got = read(fe)
    assert [(s["symbol_id"], s["retention_priority"]) for s in got["symbols"]] == [(0, 0), (1, 200), (2, 200)]
    listing = held(fe)
    assert len(listing) == 1 and listing[0]["admitted_at"] == first


def _tampered_hash(m):
    m["symbol_hashes"][0] = m["symbol_hashes"][0].upper()
    return m


@pytest.mark.parametrize("build,syms,token", [
    (lambda: manifest(manifest_version=2), symbols(ids=(0,)), "fountain_admit_unsupported_version"),
    (lambda: dict(manifest(), signature_ml_dsa_65=""), [], "fountain_admit_hybrid_required"),
    (lambda: manifest(envelope={"pubkey_ed25519": 5}), [], "fountain_admit_hybrid_verify"),
    (lambda: dict(manifest(), pqc_key_id=PUBLISHER.key_id, signature=manifest(cid="other")["signature"]), [],
     "fountain_admit_hybrid_verify"),
    (lambda: manifest(hashes=[sha(payload(i)) for i in range(7)]), [], "fountain_admit_symbol_hashes_len"),
    (lambda: manifest(), symbols(ids=(6,)), "fountain_admit_symbol_id_range"),
    (lambda: manifest(), symbols(ids=(1, 1)), "fountain_admit_duplicate_symbol_id"),
    (lambda: manifest(), symbols(cid="c2", ids=(0,)) + symbols(ids=(9,)), "fountain_admit_symbol_content_id"),
    (lambda: manifest(), symbols(ids=(0, 1), data=lambda i: b"x" * i), "fountain_admit_symbol_hash"),
    (lambda: sign_manifest(_tampered_hash(manifest()), PUBLISHER), symbols(ids=(0,)),
     "fountain_admit_symbol_hash"),
])
def test_refused_admissions_write_nothing(fe, build, syms, token):
    raises(ValueError, token, put, fe, build(), syms)
    assert read(fe) is None
    assert held(fe) == []


def test_manifest_version_zero_names_the_version_before_any_signature_work(fe):
    man = manifest(manifest_version=0)
    man["signature"] = "not base64"
    raises(ValueError, "fountain_admit_unsupported_version", put, fe, man, [])


@pytest.mark.parametrize("build", [
    # Signed by a key nobody registered, filed under that key id.
    lambda: manifest(key=STRANGER),
    # Signed by a stranger and filed under the registered publisher's id.
    lambda: manifest(key=STRANGER, pqc_key_id=PUBLISHER.key_id),
    # Signed by a registered key, filed under another registered key's id.
    lambda: manifest(key=AGGREGATOR, pqc_key_id=PUBLISHER.key_id),
])
def test_envelope_keys_must_be_the_registered_keys_of_the_publisher(fe, build):
    raises(ValueError, "fountain_admit_hybrid_verify", put, fe, build(), symbols(ids=(0,)))
    assert read(fe) is None
    assert held(fe) == [] and held(fe, AGGREGATOR) == []


@pytest.mark.parametrize("standing", STANDINGS)
def test_a_publisher_out_of_force_files_nothing(fe, standing):
    publisher = Key(54, "fountain-signer")
    register_in_standing(fe, publisher, standing)
    if standing == IN_FORCE:
        assert put(fe, manifest(key=publisher), symbols(ids=(0, 1))) is None
        assert held_ids(fe) == [0, 1]
        return
    raises(ValueError, "fountain_admit_hybrid_verify", put, fe, manifest(key=publisher), symbols(ids=(0,)))
    assert read(fe) is None and held(fe, publisher) == []


def test_decode_failures_name_the_argument(fe):
    with pytest.raises(ValueError) as exc:
        fe.put_fountain_content("{", "[]")
    assert str(exc.value).startswith("decode manifest_json: ")
    with pytest.raises(ValueError) as exc:
        fe.put_fountain_content(json.dumps(manifest()), json.dumps(symbols(ids=(0,), data=lambda i: [256])))
    assert str(exc.value).startswith("decode symbols_json: ")
    assert read(fe) is None


def taken(cid, key, kind):
    return (f"fountain_conflict: content_id {cid} is held by the manifest of key {key.key_id} under corpus kind "
            f"{kind}; choose another content_id")


def test_a_second_manifest_cannot_change_the_first_ones_symbols(fe):
    put(fe, manifest(), symbols(ids=(0, 1, 2)))
    # Same content id under another kind: its symbols would land in the first unit's set.
    other_kind = manifest(kind="image", hashes=[sha(b"other%d" % i) for i in range(6)])
    raises(ro.Conflict, taken("c1", PUBLISHER, "doc"), put, fe, other_kind,
           symbols(ids=(0,), data=lambda i: b"other0"))
    # Same kind, a differently signed manifest whose hashes differ: stored manifest stays, and its
    # symbols would no longer match it.
    replacement = manifest(hashes=[sha(b"new%d" % i) for i in range(6)])
    raises(ro.Conflict, taken("c1", PUBLISHER, "doc"), put, fe, replacement,
           symbols(ids=(1,), data=lambda i: b"new1"))
    assert read(fe, "c1", "image") is None
    got = read(fe)
    assert [bytes(s["symbol_bytes"]) for s in got["symbols"]] == [payload(0), payload(1), payload(2)]
    assert got["manifest"]["symbol_hashes"][0] == sha(payload(0))


SQUATTER = Key(55, "fountain-squatter")


def squat(engine, kind):
    """A registered stranger files its own unit first under the publisher's content id."""
    engine.put_public_key(text(record(SQUATTER)))
    data = lambda i: b"squat%d" % i  # noqa: E731
    put(engine, manifest(kind=kind, key=SQUATTER, hashes=[sha(data(i)) for i in range(6)]),
        symbols(ids=(0, 1, 2, 3), data=data))


@pytest.mark.parametrize("kind", ["doc", "image"])
@pytest.mark.parametrize("ids", [(), (0, 1), (0, 1, 2, 3, 4, 5)])
def test_a_publisher_s_manifest_under_a_taken_id_is_a_conflict_naming_the_holder(fe, kind, ids):
    squat(fe, kind)
    # Nothing of the publisher's is damaged: its id is taken, and it learns by whom.
    raises(ro.Conflict, taken("c1", SQUATTER, kind), put, fe, manifest(), symbols(ids=ids))
    assert read(fe, "c1", "image" if kind == "doc" else "doc") is None
    # The first manifest keeps the id; a read by id serves its unit and names its key.
    got = read(fe, "c1", kind)
    assert got["state"] == "full" and got["manifest"]["pqc_key_id"] == SQUATTER.key_id
    assert [bytes(s["symbol_bytes"]) for s in got["symbols"]] == [b"squat%d" % i for i in range(4)]
    assert held(fe) == []
    # Under another id the publisher's unit is admitted, and sent again it answers as before.
    for _ in range(2):
        assert put(fe, manifest(cid="c2"), symbols(cid="c2", ids=ids)) is None
    got = read(fe, "c2")
    assert [s["symbol_id"] for s in got.get("symbols", [])] == list(ids)
    assert got["manifest"]["pqc_key_id"] == PUBLISHER.key_id


def test_the_holder_s_own_resends_still_add_symbols(fe):
    squat(fe, "doc")
    data = lambda i: b"squat%d" % i  # noqa: E731
    again = manifest(key=SQUATTER, hashes=[sha(data(i)) for i in range(6)])
    assert put(fe, again, symbols(ids=(4, 5), data=data)) is None
    assert held_ids(fe) == [0, 1, 2, 3, 4, 5]


def test_original_content_length_limit(fe):
    put(fe, manifest(original_content_length=2**63 - 1), [])
    assert read(fe)["manifest"]["original_content_length"] == 2**63 - 1
    raises(RuntimeError, "backend: original_content_length exceeds i64", put, fe,
           manifest(cid="c2", original_content_length=2**63), [])
    assert read(fe, "c2") is None


def test_altered_stored_symbol_fails_the_read(fstore):
    engine, db = fstore
    put(engine, manifest(), symbols(ids=(0, 1, 2, 3)))
    db.execute(f"UPDATE {db.table('reruzuver', 'content_symbols')} SET symbol_bytes = ? WHERE symbol_id = 2",
               (b"evil",))
    raises(ValueError, "fountain_integrity", engine.get_fountain_content, "c1", "doc")


# ---------------------------------------------------------------------------------------------
# Held listing and eviction


def test_held_listing_reports_degradation(fe):
    put(fe, manifest("a", n=10, k=5, m=6, envelope={"cohort_scope": 3}), symbols("a", range(15)))
    put(fe, manifest("b", n=2, k=0, m=0, envelope={"cohort_scope": "family:x"}), [])
    listing = held(fe)
    assert sorted(e["content_id"] for e in listing) == ["a", "b"]
    a = next(e for e in listing if e["content_id"] == "a")
    assert list(a) == ["content_id", "corpus_kind", "pqc_key_id", "original_content_length", "n_source", "k_repair",
                       "min_viable_symbols", "symbol_size", "held_symbols", "content_bytes", "recoverable",
                       "admitted_at"]
    assert (a["held_symbols"], a["content_bytes"], a["recoverable"]) == (15, 60, True)
    b = next(e for e in listing if e["content_id"] == "b")
    assert (b["cohort_scope"], b["held_symbols"], b["recoverable"]) == ("family:x", 0, True)
    assert fe.evict_fountain_content_to_tier("a", "doc", "t3") == 7
    a = next(e for e in held(fe) if e["content_id"] == "a")
    assert (a["held_symbols"], a["content_bytes"], a["recoverable"]) == (8, 32, True)
    fe.evict_fountain_content_to_tier("a", "doc", "t5")
    a = next(e for e in held(fe) if e["content_id"] == "a")
    assert (a["held_symbols"], a["recoverable"]) == (0, False)
    assert held(fe, STRANGER) == []


def test_tier_ladder_evicts_highest_priority_first(fe):
    # Priority 14 - i: the highest ids have the lowest values and live longest.
    put(fe, manifest(n=10, k=5, m=6), symbols(ids=range(15), priority=lambda i: 14 - i))
    assert fe.evict_fountain_content_to_tier("c1", "doc", "full") == 0
    assert fe.evict_fountain_content_to_tier("c1", "doc", "t2") == 5
    assert held_ids(fe) == list(range(5, 15))
    assert fe.evict_fountain_content_to_tier("c1", "doc", "t3") == 2
    assert fe.evict_fountain_content_to_tier("c1", "doc", "t2") == 0
    assert fe.evict_fountain_content_to_tier("c1", "doc", "t4") == 2
    assert held_ids(fe) == list(range(9, 15))
    assert read(fe)["state"] == "partial"
    assert fe.evict_fountain_content_to_tier("c1", "doc", "t5") == 6
    assert read(fe)["state"] == "envelope_only"


def test_equal_priorities_evict_the_higher_ids(fe):
    put(fe, manifest(n=2, k=2, m=1), symbols(ids=range(4), priority=lambda i: 5))
    assert fe.evict_fountain_content_to_tier("c1", "doc", "t2") == 2
    assert held_ids(fe) == [0, 1]


@pytest.mark.parametrize("word", ["T2", "t1", "t6", " t2", ""])
def test_unknown_tier_is_refused_and_nothing_deleted(fe, word):
    put(fe, manifest(), symbols(ids=range(6)))
    raises(ValueError, f"unknown fountain tier {json.dumps(word)} — one of full|t2|t3|t4|t5",
           fe.evict_fountain_content_to_tier, "c1", "doc", word)
    assert held_ids(fe) == list(range(6))


def test_hard_delete_keeps_the_manifest_and_needs_its_kind(fe):
    put(fe, manifest(), symbols(ids=range(6), priority=lambda i: 0))
    assert fe.evict_fountain_content_hard_delete("c1", "image") == 0
    assert fe.evict_fountain_content_to_tier("c1", "image", "t5") == 0
    assert fe.evict_fountain_content_hard_delete("nope", "doc") == 0
    assert held_ids(fe) == list(range(6))
    assert fe.evict_fountain_content_hard_delete("c1", "doc") == 6
    assert fe.evict_fountain_content_hard_delete("c1", "doc") == 0
    got = read(fe)
    assert got["state"] == "envelope_only" and got["manifest"]["content_id"] == "c1"


# ---------------------------------------------------------------------------------------------
# Consent decay


def backdate(db, cid, days):
    at = datetime.now(timezone.utc) - timedelta(days=days)
    value = at.strftime("%Y-%m-%dT%H:%M:%S+00:00") if db.kind == "sqlite" else at
    db.execute(f"UPDATE {db.table('reruzuver', 'content_manifest')} SET admitted_at = ? WHERE content_id = ?",
               (value, cid))


@pytest.mark.parametrize("envelope,days,kept", [
    ({"consent_decay_class": "temporary"}, 1, 15),
    ({"consent_decay_class": "temporary"}, 4, 10),
    ({"consent_decay_class": "temporary"}, 7.01, 8),
    ({"consent_decay_class": "temporary"}, 13, 6),
    ({"consent_decay_class": "temporary"}, 15, 0),
    ({"consent_decay_class": "standard"}, 50, 8),
    ({"consent_decay_class": "pattern"}, 80, 6),
    ({"consent_decay_class": 7, "decay_protocol": "x"}, 50, 8),
    ({"consent_decay_class": "Temporary", "decay_protocol": "x"}, 500, 15),
    ({"decay_protocol": "anything"}, 91, 0),
    ({}, 500, 15),
    ({"consent_decay_class": "temporary"}, -3, 15),
])
def test_sweep_evicts_to_the_tier_the_age_has_reached(fstore, envelope, days, kept):
    engine, db = fstore
    put(engine, manifest(n=10, k=5, m=6, envelope=envelope), symbols(ids=range(15)))
    backdate(db, "c1", days)
    assert engine.sweep_consent_decay_once() == 15 - kept
    assert engine.sweep_consent_decay_once() == 0
    assert held(engine)[0]["held_symbols"] == kept


def four_days_ago():
    at = datetime.now(timezone.utc) - timedelta(days=4)
    return sqlite_form(at), at


@pytest.mark.parametrize("stored, kept", [
    (lambda: STORED_FORMS[0][:2], 15),  # admitted in the far future: no age, nothing decays
    (lambda: STORED_FORMS[1][:2], 0),
    (four_days_ago, 10),
])
def test_an_admission_time_in_every_stored_form_ages_the_content(fstore, stored, kept):
    engine, db = fstore
    put(engine, manifest(n=10, k=5, m=6, envelope={"consent_decay_class": "temporary"}), symbols(ids=range(15)))
    sqlite_text, pg_value = stored()
    db.execute(f"UPDATE {db.table('reruzuver', 'content_manifest')} SET admitted_at = ? WHERE content_id = 'c1'",
               (sqlite_text if db.kind == "sqlite" else pg_value,))
    assert engine.sweep_consent_decay_once() == 15 - kept
    assert held(engine)[0]["held_symbols"] == kept


def test_sweep_of_an_empty_store_is_zero(fe):
    assert fe.sweep_consent_decay_once() == 0


# ---------------------------------------------------------------------------------------------
# Aggregated tiers


def merkle_root(entries):
    if not entries:
        return hashlib.sha256(b"WW-v1-empty").digest()
    level = [hashlib.sha256(e.encode()).digest() for e in sorted(entries, key=lambda e: e.encode())]
    while len(level) > 1:
        if len(level) % 2:
            level.append(level[-1])
        level = [hashlib.sha256(level[i] + level[i + 1]).digest() for i in range(0, len(level), 2)]
    return level[0]


def _lp(s):
    raw = s.encode()
    return struct.pack(">I", len(raw)) + raw


def agg_preimage(v):
    out = b"AGG-META-v1" + b"\0" * 5 + struct.pack(">I", v["version"]) + _lp(v["content_id"]) + _lp(v["corpus_kind"])
    out += struct.pack(">I", v["tier"]) + _lp(v["aggregation_algorithm_id"]) + struct.pack(">I", v["source_count"])
    out += bytes.fromhex(v["member_commitment_hex"]) + _lp(v["noise_floor_descriptor"])
    if v["version"] >= 2:
        out += struct.pack(">I", v.get("n_eff", 0))
    return out


SOURCES = [("s1", "doc"), ("s2", "doc"), ("s3", "doc")]


def agg(sources=SOURCES, aid="agg1", kind="doc", level=1, signer=AGGREGATOR, commitment=None, **verify_changes):
    commitment = commitment or merkle_root([c for c, _ in sources]).hex()
    v = {"version": 2, "content_id": aid, "corpus_kind": "aggregate:" + kind, "tier": level,
         "aggregation_algorithm_id": "mean-v1", "source_count": len(sources), "n_eff": len(sources),
         "member_commitment_hex": commitment, "noise_floor_descriptor": "nf"}
    v.update(verify_changes)
    pre = agg_preimage(v)
    ed = signer.ed.sign(pre)
    v["sig_ed25519_b64"] = b64(ed)
    v["sig_ml_dsa_65_b64"] = b64(signer.ml.sign(pre + ed))
    return {"aggregate_content_id": aid, "source_corpus_kind": kind, "aggregation_level": level,
            "fan_in": len(sources), "member_commitment": commitment.upper(), "aggregation_meta": "AQID",
            "verification": v}


def put_agg(engine, meta, aid="agg1", kind="aggregate:doc", at=1000, ids=range(3)):
    man = manifest(aid, kind, n=2, k=1, m=1, key=AGGREGATOR)
    return engine.put_aggregated_tier(json.dumps(man), json.dumps(symbols(aid, ids)), json.dumps(meta), at)


def stored_sources(engine):
    for cid, kind in SOURCES:
        put(engine, manifest(cid, kind, n=2, k=1, m=1), symbols(cid, range(3)))


def test_aggregated_tier_is_stored_with_its_record(fe):
    assert put_agg(fe, agg()) is None
    assert read(fe, "agg1", "aggregate:doc")["state"] == "full"
    record_text = fe.get_aggregation("agg1")
    assert json.loads(record_text) == {
        "aggregate_content_id": "agg1", "source_corpus_kind": "doc", "aggregation_level": 1, "fan_in": 3,
        "member_commitment": merkle_root(["s1", "s2", "s3"]).hex().upper(), "aggregation_meta": "AQID",
        "aggregated_at_unix_ms": 1000}
    assert list(json.loads(record_text)) == ["aggregate_content_id", "source_corpus_kind", "aggregation_level",
                                             "fan_in", "member_commitment", "aggregation_meta",
                                             "aggregated_at_unix_ms"]
    # A repeat keeps the first record's time.
    assert put_agg(fe, agg(), at=5) is None
    assert json.loads(fe.get_aggregation("agg1"))["aggregated_at_unix_ms"] == 1000
    assert fe.get_aggregation("nope") is None


def _unbound_signed_id():
    meta = agg()
    signed = agg(aid="other")
    meta["verification"] = signed["verification"]
    return meta


@pytest.mark.parametrize("build,token", [
    (lambda: agg(version=1), "aggregation_meta_dominated"),
    (lambda: agg(n_eff=1), "aggregation_meta_dominated"),
    (lambda: dict(agg(), member_commitment="00" * 32), "aggregation_meta_member_commitment"),
    (lambda: agg(signer=STRANGER), "aggregation_meta_hybrid_required"),
    (lambda: agg(commitment="ab" * 31), "aggregation_meta_invalid"),
    # The signed content id is another composite's.
    (_unbound_signed_id, "aggregation_meta_invalid"),
    # The record names another kind than the composite is filed under.
    (lambda: dict(agg(), source_corpus_kind="image"), "aggregation_meta_invalid"),
])
def test_refused_aggregated_tiers_write_nothing(fe, build, token):
    raises(ValueError, token, put_agg, fe, build())
    assert fe.get_aggregation("agg1") is None
    assert read(fe, "agg1", "aggregate:doc") is None


def test_composite_filed_under_another_id_is_refused(fe):
    man = manifest("elsewhere", "aggregate:doc", n=2, k=1, m=1, key=AGGREGATOR)
    raises(ValueError, "aggregation_meta_invalid", fe.put_aggregated_tier, json.dumps(man), "[]",
           json.dumps(agg()), 1)
    assert fe.get_aggregation("agg1") is None and read(fe, "elsewhere", "aggregate:doc") is None


def test_aggregator_keys_must_be_registered(fe):
    man = manifest("agg1", "aggregate:doc", n=2, k=1, m=1, key=STRANGER)
    raises(ValueError, "fountain_admit_hybrid_verify", fe.put_aggregated_tier, json.dumps(man), "[]",
           json.dumps(agg(signer=STRANGER)), 1)
    assert fe.get_aggregation("agg1") is None


def test_aggregated_tier_argument_errors(fe):
    with pytest.raises(ValueError) as exc:
        put_agg(fe, dict(agg(), aggregation_meta="AQI"))
    assert str(exc.value).startswith("decode agg_json: ")
    raises(RuntimeError, "backend: fan_in exceeds i64", put_agg, fe, dict(agg(), fan_in=2**63))
    with pytest.raises(OverflowError):
        put_agg(fe, agg(), at=2**63)
    assert fe.get_aggregation("agg1") is None


def test_levels_are_listed_oldest_first(fe):
    for aid, at in (("z", 5), ("a", 5), ("m", 1)):
        man = manifest(aid, "aggregate:doc", n=1, k=0, m=1, key=AGGREGATOR)
        fe.put_aggregated_tier(json.dumps(man), "[]", json.dumps(agg(aid=aid)), at)
    ids = lambda text: [r["aggregate_content_id"] for r in json.loads(text)]  # noqa: E731
    assert ids(fe.list_aggregations_at_level(1, 10)) == ["m", "a", "z"]
    assert ids(fe.list_aggregations_at_level(1, 2)) == ["m", "a"]
    for level, limit in ((1, 0), (1, -4), (2, 10), (-1, 10)):
        assert fe.list_aggregations_at_level(level, limit) == "[]"


@pytest.mark.parametrize("consent,pressure,tier,deleted", [
    ("withdrawn", False, None, 9),
    ("active", False, "t5", 0),
    ("unknown", True, "t2", 3),
    ("active", True, "t5", 9),
    ("active", True, "full", 0),
    ("active", True, None, 0),
])
def test_descent_applies_one_action_to_every_source(fe, consent, pressure, tier, deleted):
    stored_sources(fe)
    put_agg(fe, agg())
    sources = json.dumps([[c, k] for c, k in reversed(SOURCES)])
    assert fe.descend_aggregated_sources("agg1", sources, consent, pressure, tier) == deleted
    assert fe.descend_aggregated_sources("agg1", sources, consent, pressure, tier) == 0
    remaining = sum(len(held_ids(fe, c, k) or []) for c, k in SOURCES)
    assert remaining == 9 - deleted
    assert read(fe, "agg1", "aggregate:doc")["present"] == 3


@pytest.mark.parametrize("sources", [SOURCES[:2], SOURCES + [("s4", "doc")], [("s1", "doc"), ("s2", "doc"),
                                                                            ("x3", "doc")], []])
def test_descent_over_unbound_sources_is_refused_and_deletes_nothing(fe, sources):
    stored_sources(fe)
    put_agg(fe, agg())
    raises(ValueError, "aggregation_meta_member_commitment", fe.descend_aggregated_sources, "agg1",
           json.dumps([list(p) for p in sources]), "withdrawn", True, "t5")
    assert sum(len(held_ids(fe, c, k) or []) for c, k in SOURCES) == 9


def test_descent_argument_errors_in_order(fe):
    stored_sources(fe)
    put_agg(fe, agg())
    with pytest.raises(ValueError) as exc:
        fe.descend_aggregated_sources("agg1", "[[\"a\"]]", "Active", True, "t9")
    assert str(exc.value).startswith("decode sources_json: ")
    raises(ValueError, 'unknown consent "Active" — one of active|withdrawn|unknown',
           fe.descend_aggregated_sources, "agg1", "[]", "Active", True, "t9")
    raises(ValueError, 'unknown target_tier "t9" — one of full|t2|t3|t4|t5 or null (floor)',
           fe.descend_aggregated_sources, "agg1", "[]", "withdrawn", True, "t9")
    raises(RuntimeError, "backend: descend: no aggregation record for nope", fe.descend_aggregated_sources,
           "nope", json.dumps([list(p) for p in SOURCES]), "active", False)
    assert sum(len(held_ids(fe, c, k) or []) for c, k in SOURCES) == 9


def test_stratum_eviction_needs_the_recorded_level(fe):
    stored_sources(fe)
    put_agg(fe, agg(level=2))
    assert fe.evict_aggregated_tier("agg1", 1) == 0
    assert fe.evict_aggregated_tier("agg1", 3) == 0
    assert fe.evict_aggregated_tier("nope", 2) == 0
    assert fe.evict_aggregated_tier("agg1", 2) == 3
    assert fe.evict_aggregated_tier("agg1", 2) == 0
    assert read(fe, "agg1", "aggregate:doc")["state"] == "envelope_only"
    assert fe.get_aggregation("agg1") is not None
    assert sum(len(held_ids(fe, c, k) or []) for c, k in SOURCES) == 9
    with pytest.raises(OverflowError):
        fe.evict_aggregated_tier("agg1", -1)
