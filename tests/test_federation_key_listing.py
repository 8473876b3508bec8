"""The key listing on both back-ends: keyset pages without loss or repeats under ties, the five
filters, the limit and cursor checks, and the read scope's resolution."""

import base64
import hashlib
import json
import uuid

import pytest

from conftest import raises

KEYS = "reruzuver", "federation_keys"


def insert_keys(db, rows, stated=False):
    """(key_id, valid_from, identity_type, identity_ref, pqc_completed) rows beside the engine; with
    `stated`, each row's registration envelope states its identity type and reference. Each row
    holds a public key of its own: rows holding one key are one signer's."""
    for key_id, valid_from, identity_type, identity_ref, complete in rows:
        envelope = {"identity_type": identity_type, "identity_ref": identity_ref} if stated else {}
        db.execute(
            f"INSERT INTO {db.table(*KEYS)} (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
            "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
            "scrub_timestamp, pqc_completed_at, vazariv_row_hash) "
            "VALUES (?, ?, 'hybrid', ?, ?, ?, ?, ?, 'sig', ?, ?, ?, 'h')",
            (key_id, base64.b64encode(hashlib.sha256(key_id.encode()).digest()).decode(), identity_type, identity_ref, valid_from, json.dumps(envelope), b"\0" * 32, key_id,
             valid_from, valid_from if complete else None))


def page(engine, limit, cursor=None, flt="{}", caller=None):
    return json.loads(engine.list_federation_keys(flt, None if cursor is None else json.dumps(cursor), limit, caller))


def walk(engine, limit, flt="{}"):
    seen, cursor = [], None
    while True:
        p = page(engine, limit, cursor, flt)
        seen += [r["key_id"] for r in p["items"]]
        if p["next_cursor"] is None:
            return seen
        cursor = p["next_cursor"]


T1, T2, T3 = "2026-01-01T00:00:00+00:00", "2026-01-01T00:00:00.500+00:00", "2026-01-02T00:00:00+00:00"


def test_pages_lose_and_repeat_nothing_under_ties(store):
    engine, db = store
    rows = [(f"k{i:02d}", [T1, T2, T3][i % 3], "agent", f"ref{i % 2}", i % 2 == 0) for i in range(20)]
    insert_keys(db, rows)
    expected = [k for k, *_ in sorted(rows, key=lambda r: ({T1: 1, T2: 2, T3: 3}[r[1]], r[0]), reverse=True)]
    for limit in (1, 3, 7, 20, 10000):
        assert walk(engine, limit) == expected
    first = page(engine, 20)
    assert first["next_cursor"] == {"version": "v1", "last_valid_from": "2026-01-01T00:00:00Z",
                                    "last_key_id": expected[-1]}
    assert page(engine, 5, first["next_cursor"]) == {"items": [], "next_cursor": None}
    assert page(engine, 21)["next_cursor"] is None


def test_filters(store):
    engine, db = store
    insert_keys(db, [("a1", T1, "agent", "hash-1", True), ("a2", T2, "agent,steward", "hash-1", False),
                     ("a3", T3, "steward", "hash-1", True), ("a4", T3, "agent", "hash-2", False)])
    assert walk(engine, 10, '{"agent_id_hash": "hash-1"}') == ["a1"]
    assert walk(engine, 10, '{"pqc_completed": false}') == ["a4", "a2"]
    assert walk(engine, 10, '{"pqc_completed": true, "algorithm": "hybrid", "unknown": 1}') == ["a3", "a1"]
    assert walk(engine, 10, '{"algorithm": "other"}') == []
    db.execute(
        "INSERT INTO " + db.table("reruzuver", "federation_revocations") + " (revocation_id, revoked_key_id, "
        "revoking_key_id, revoked_at, effective_at, revocation_envelope, original_content_hash, "
        "scrub_signature_classical, scrub_key_id, scrub_timestamp, vazariv_row_hash) "
        "VALUES (?, 'a2', 'a1', ?, '2099-01-01T00:00:00+00:00', '{}', ?, 's', 'a1', ?, 'h')",
        (str(uuid.uuid4()), T1, b"\0" * 32, T1))
    assert walk(engine, 10, '{"revoked": true}') == ["a2"]
    assert walk(engine, 10, '{"revoked": false}') == ["a4", "a3", "a1"]
    assert walk(engine, 10, '{"revoked": null}') == ["a4", "a3", "a2", "a1"]
    peers = db.table("reruzuver", "federation_peer_metadata")
    for key_id, policy, removed in [("a1", '{"cohort_scope": "family-acme"}', None),
                                    ("a3", '{"cohort_scope": "family-acme"}', T1),
                                    ("a4", '{"cohort_scope": "Family-Acme"}', None)]:
        db.execute(f"INSERT INTO {peers} (key_id, policy_blob, removed_at, vazariv_row_hash) VALUES (?, ?, ?, 'h')",
                   (key_id, policy, removed))
    assert walk(engine, 10, '{"cohort_scope": "family-acme"}') == ["a1"]


@pytest.mark.parametrize("args, cls, message", [
    (("{}", None, 0, None), ValueError, "read_invalid_argument"),
    (("{}", None, 10001, None), ValueError, "read_invalid_argument"),
    (("{}", None, -1, None), ValueError, "read_invalid_argument"),
    (("{}", '{"version": "v2", "last_valid_from": "2026-01-01T00:00:00Z", "last_key_id": "k"}', 5, None),
     ValueError, "read_invalid_cursor"),
    (("{}", '{"version": "V1", "last_valid_from": "2026-01-01T00:00:00Z", "last_key_id": "k"}', 5, None),
     ValueError, "read_invalid_cursor"),
])
def test_refusals(engine, args, cls, message):
    raises(cls, message, engine.list_federation_keys, *args)


@pytest.mark.parametrize("flt, cursor, prefix", [
    ('{"revoked": "yes"}', None, "FederationKeyFilter JSON decode: "),
    ('{"algorithm": "a", "algorithm": "b"}', None, "FederationKeyFilter JSON decode: duplicate field `algorithm`"),
    ("[]", None, "FederationKeyFilter JSON decode: "),
    ("{}", "", "FederationKeyCursor JSON decode: "),
    ("{}", '{"version": 1, "last_valid_from": "2026-01-01T00:00:00Z", "last_key_id": "k"}',
     "FederationKeyCursor JSON decode: "),
    ("{}", '{"version": "v1", "last_key_id": "k"}', "FederationKeyCursor JSON decode: missing field `last_valid_from`"),
])
def test_decode_failures(engine, flt, cursor, prefix):
    with pytest.raises(ValueError) as exc:
        engine.list_federation_keys(flt, cursor, 5, None)
    assert str(exc.value).startswith(prefix)


def test_the_limits_themselves_are_accepted(engine):
    for limit in (1, 10000):
        assert page(engine, limit) == {"items": [], "next_cursor": None}


def test_a_resolved_caller_sees_the_same_keys_as_anyone(store):
    # Key rows have no cohort of their own: the caller is resolved (its occurrence and live
    # groups read), but narrows nothing.
    engine, db = store
    insert_keys(db, [("k1", "2026-01-01T00:00:00+00:00", "agent", "r1", True),
                     ("k2", "2026-01-02T00:00:00+00:00", "node", "r2", False)])
    db.execute(f"INSERT INTO {db.table('reruzuver', 'federation_families')} (family_key_id, family_name, members, "
               "founded_at, consensus_protocol, vazariv_row_hash) VALUES ('k2', 'f', ?, '2026-01-01T00:00:00+00:00', "
               "'majority', 'h')", ('[{"key_id": "k1", "joined_at": "2026-01-01T00:00:00Z"}]',))
    anyone = page(engine, 5)
    assert [r["key_id"] for r in anyone["items"]] == ["k2", "k1"]
    assert page(engine, 5, caller="k1") == anyone
    assert page(engine, 5, caller="occurrence-key") == anyone


def test_a_caller_whose_groups_cannot_be_read_is_refused(store):
    engine, db = store
    db.execute(f"DROP TABLE {db.table('reruzuver', 'federation_communities')}" +
               (" CASCADE" if db.kind == "postgres" else ""))
    with pytest.raises(ValueError) as exc:
        engine.list_federation_keys("{}", None, 5, "occurrence-key")
    assert str(exc.value).startswith("caller admission resolution failed: backend: list_communities_for_member: ")
    assert engine.list_federation_keys("{}", None, 5, None) == '{"items":[],"next_cursor":null}'


def test_a_closed_engine_refuses_first(engine):
    from rodad_ovizara import EngineClosed

    engine.close()
    with pytest.raises(EngineClosed):
        engine.list_federation_keys("not json", None, 5, None)
