"""Trust grants on both back-ends: emission into the tenant's audit chain with the grant row written
in the append's transaction, revocation, the reads of the projection, and the proofs of a grant's
entry, checked against an independent RFC 6962 implementation."""

import base64
import hashlib
import json
import threading
import time
import types
import uuid
from datetime import datetime, timedelta, timezone

import pytest

import rodad_ovizara
from conftest import raises
from test_audit import Actor, ZERO, identity  # noqa: F401 (a fixture)
from test_federation_keys import Key, record, text

GRANTEE = Key(21, "grantee-key")
OTHER = Key(22, "other-grantee")
NO_SIGNER = "no local signing key configured (pass local_key_id + local_key_path to the Engine constructor)"
UNKNOWN_PURPOSE = "unknown TrustPurpose (expected technical|deferral|contribution|service)"


# ---------------------------------------------------------------------------------------------
# An independent RFC 6962 Merkle tree.

def leaf_hash(data):
    return hashlib.sha256(b"\x00" + data).digest()


def node_hash(left, right):
    return hashlib.sha256(b"\x01" + left + right).digest()


def mth(leaves):
    if len(leaves) == 1:
        return leaves[0]
    k = 1
    while k * 2 < len(leaves):
        k *= 2
    return node_hash(mth(leaves[:k]), mth(leaves[k:]))


def subproof(m, leaves, complete):
    n = len(leaves)
    if m == n:
        return [] if complete else [mth(leaves)]
    k = 1
    while k * 2 < n:
        k *= 2
    if m <= k:
        return subproof(m, leaves[:k], complete) + [mth(leaves[k:])]
    return subproof(m - k, leaves[k:], False) + [mth(leaves[:k])]


def consistency(m, leaves):
    return subproof(m, leaves, True)


# ---------------------------------------------------------------------------------------------

class Granting:
    """An engine with a registered local identity (`me`) and two registered grantees."""

    def __init__(self, engine, db):
        self.engine, self.db = engine, db
        self.me = engine.register_self_federation_key("node", "node-1")
        for key in (GRANTEE, OTHER):
            engine.put_public_key(text(record(key)))

    def chain_length(self, tenant):
        return json.loads(self.engine.audit_next_chain_position(tenant))["next_sequence_number"] - 1

    def rows(self):
        return json.loads(self.engine.list_trust_grants('{"include_revoked": true, "include_expired": true}'))


@pytest.fixture
def g(db, identity):
    return Granting(rodad_ovizara.Engine(db.dsn, "test-key", **identity), db)


def grant(g, tenant="t1", grantee=GRANTEE.key_id, purpose="technical", scope="*", expires_at=None, rationale=""):
    return json.loads(g.engine.grant_trust(tenant, grantee, purpose, scope, expires_at, rationale))


def iso(dt):
    return dt.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


# ---------------------------------------------------------------------------------------------
# Emission and revocation

def test_grant_repeat_and_revoke(g):
    first = grant(g)
    assert list(first) == ["grant_id", "chain_event_id", "chain_event_hash", "tenant_id", "tree_size_at_emit", "sth"]
    assert first["chain_event_id"] == 1 and first["tenant_id"] == "t1"
    assert first["tree_size_at_emit"] == first["sth"]["tree_size"] == 1
    assert first["grant_id"] == first["grant_id"].lower() and len(first["grant_id"]) == 36
    second = grant(g)
    assert (second["grant_id"], second["chain_event_id"]) == (first["grant_id"], 2)

    row = json.loads(g.engine.get_trust_grant(first["grant_id"]))
    assert (row["grantee_key"], row["granter_key"], row["purpose"], row["scope"]) == (GRANTEE.key_id, g.me, "technical", "*")
    assert row["chain_event_id"] == 2 and row["chain_event_hash"] == second["chain_event_hash"]
    assert not {"expires_at", "revoked_at", "revoked_by"} & set(row)
    assert len(json.loads(g.engine.lookup_trust_grant(GRANTEE.key_id, "technical", "*"))) == 1

    entry = json.loads(g.engine.audit_list_entries('{"tenant_id": "t1"}', None, 10))["items"][0]
    assert entry["actor_id"] == g.engine.local_public_key_b64()
    assert (entry["action_type"], entry["subject_kind"], entry["subject_id"]) == ("trust_granted", "trust_grant", GRANTEE.key_id)
    assert entry["payload"] == {"grantee_key": GRANTEE.key_id, "purpose": "technical", "rationale": "", "scope": "*"}

    revoked = json.loads(g.engine.revoke_trust_grant("t1", GRANTEE.key_id, "technical", "*"))
    assert (revoked["grant_id"], revoked["chain_event_id"]) == (first["grant_id"], 3)
    assert g.engine.lookup_trust_grant(GRANTEE.key_id, "technical", "*") == "[]"
    row = json.loads(g.engine.get_trust_grant(first["grant_id"]))
    assert row["revoked_by"] == g.me and row["revoked_at"] >= row["expires_at"]
    assert json.loads(g.engine.audit_verify_chain("t1", 1, None))["outcome"] == {"outcome": "ok"}
    # A later grant without expiry makes it live again.
    grant(g)
    assert "revoked_at" not in json.loads(g.engine.get_trust_grant(first["grant_id"]))


@pytest.mark.parametrize("args, cls, message", [
    (("t1", GRANTEE.key_id, "Technical", "*", None, ""), ValueError, UNKNOWN_PURPOSE),
    (("t1", GRANTEE.key_id, " technical", "*", None, ""), ValueError, UNKNOWN_PURPOSE),
    (("t1", GRANTEE.key_id, "technical", "*", "2030-01-01T00:00:00", ""), ValueError,
     'expires_at must be ISO-8601 (got "2030-01-01T00:00:00"): premature end of input: the UTC offset is missing '
     '(end the time with Z or an offset such as +00:00)'),
    (("t1", GRANTEE.key_id, "technical", "*", "2030-01-01", ""), ValueError,
     'expires_at must be ISO-8601 (got "2030-01-01"): premature end of input'),
    (("t1", GRANTEE.key_id, "technical", "*", "", ""), ValueError, 'expires_at must be ISO-8601 (got ""): premature end of input'),
    (("t1", GRANTEE.key_id, "technical", "*", "2030-01-01T00:00:00Z tomorrow", ""), ValueError,
     'expires_at must be ISO-8601 (got "2030-01-01T00:00:00Z tomorrow"): trailing input'),
    (("t1", GRANTEE.key_id, "technical", "*", "2030-01-01T00:00:00+24:00", ""), ValueError,
     'expires_at must be ISO-8601 (got "2030-01-01T00:00:00+24:00"): input is out of range'),
    (("t1", GRANTEE.key_id, "technical", "*", "2030-01-01T00:00:00UTC+1", ""), ValueError,
     'expires_at must be ISO-8601 (got "2030-01-01T00:00:00UTC+1"): trailing input'),
    (("t1", GRANTEE.key_id, "technical", "*", "2030-01-01X00:00:00Z", ""), ValueError,
     'expires_at must be ISO-8601 (got "2030-01-01X00:00:00Z"): input contains invalid characters'),
    (("", GRANTEE.key_id, "technical", "", None, ""), ValueError, "invalid argument: tenant_id must be non-empty"),
    (("t1", "", "technical", "*", None, ""), ValueError, "invalid argument: grantee_key must be non-empty"),
    (("t1", GRANTEE.key_id, "technical", "", None, ""), ValueError, "invalid argument: scope must be non-empty"),
    (("t1", "unknown-key", "technical", "*", None, ""), ValueError,
     "invalid argument: grantee unknown-key is not a key of the federation directory"),
])
def test_grant_refusals_leave_the_chain_unchanged(g, args, cls, message):
    grant(g, "t1", scope="other")
    raises(cls, message, g.engine.grant_trust, *args)
    assert g.chain_length("t1") == 1 and len(g.rows()) == 1


def test_a_rationale_is_free_text_signed_as_given(g):
    # Beside the bounded tenant, grantee and scope, the rationale is free text of any length.
    rationale = "r" * (1 << 20)
    grant(g, rationale=rationale)
    [entry] = json.loads(g.engine.audit_list_entries('{"tenant_id": "t1"}', None, 10))["items"]
    assert entry["payload"]["rationale"] == rationale
    assert json.loads(g.engine.audit_verify_chain("t1", 1, None))["outcome"] == {"outcome": "ok"}
    raises(ValueError, "invalid argument: scope is longer than 512 bytes", g.engine.grant_trust, "t1",
           GRANTEE.key_id, "technical", "s" * 513, None, rationale)
    assert g.chain_length("t1") == 1


def test_self_grant_is_refused_by_public_key_and_by_key_id(g):
    for grantee in (g.engine.local_public_key_b64(), g.me):
        raises(ValueError, "invalid argument: self-grant rejected (granter == grantee)",
               g.engine.grant_trust, "t1", grantee, "technical", "*", None, "")
    assert g.chain_length("t1") == 0


def test_unregistered_granter_is_refused_before_the_append(db, identity):
    engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
    engine.put_public_key(text(record(GRANTEE)))
    raises(ValueError, f"invalid argument: granter {engine.local_derived_key_id()} is not a key of the federation directory",
           engine.grant_trust, "t1", GRANTEE.key_id, "technical", "*", None, "")
    assert json.loads(engine.audit_next_chain_position("t1"))["next_sequence_number"] == 1


def test_no_signer(engine):
    raises(ValueError, UNKNOWN_PURPOSE, engine.grant_trust, "t1", "k", "nope", "*", None, "")
    raises(ValueError, NO_SIGNER, engine.grant_trust, "t1", "k", "technical", "*", None, "")
    raises(ValueError, NO_SIGNER, engine.revoke_trust_grant, "t1", "k", "technical", "*")
    raises(ValueError, NO_SIGNER, engine.backfill_v020_trust_rows, "t1")


def test_expiry_forms_and_a_past_expiry_is_revoked_on_insert(g):
    r = grant(g, expires_at="2030-01-01T12:00:00.123456789+02:00")
    row = json.loads(g.engine.get_trust_grant(r["grant_id"]))
    assert row["expires_at"] == "2030-01-01T10:00:00.123456Z" and "revoked_at" not in row
    entry = json.loads(g.engine.audit_list_entries('{"tenant_id": "t1"}', None, 10))["items"][0]
    assert entry["payload"]["expires_at"] == "2030-01-01T10:00:00.123456789Z"
    # The first emission of a quad whose expiry has passed: revoked at once, on both back-ends.
    past = grant(g, scope="s", expires_at="2020-01-01T00:00:00Z")
    row = json.loads(g.engine.get_trust_grant(past["grant_id"]))
    assert row["revoked_by"] == g.me and row["revoked_at"] > "2026"


@pytest.mark.parametrize("given, stored", [
    ("2026-03-01T12:00:00+02:00", "2026-03-01T10:00:00Z"),
    ("2026-03-01 12:00:00Z", "2026-03-01T12:00:00Z"),
    ("2026-03-01t12:00:00.5utc", "2026-03-01T12:00:00.500Z"),
    ("2026-03-01T12:00:00UTC", "2026-03-01T12:00:00Z"),
    ("2026-03-01T12:00:00.25z", "2026-03-01T12:00:00.250Z"),
    ("2026-03-01T12:00:00-01:30", "2026-03-01T13:30:00Z"),
    ("2026-03-01T12:00:00\u221201:30", "2026-03-01T13:30:00Z"),
])
def test_every_expiry_spelling_the_grant_reads_gives_its_instant_and_the_deferral_filter_reads_it_alike(g, given,
                                                                                                       stored):
    r = grant(g, expires_at=given)
    entry = json.loads(g.engine.audit_list_entries('{"tenant_id": "t1"}', None, 10))["items"][0]
    assert entry["payload"]["expires_at"] == stored
    assert json.loads(g.engine.get_trust_grant(r["grant_id"]))["expires_at"].startswith(stored[:19])
    # The deferral filter reads the same text as the same instant.
    assert g.engine.deferral_list_active(json.dumps({"created_after": given}), 10) == "[]"


def test_revoking_a_quad_never_granted_and_scopes_apart(g):
    wild = grant(g, scope="*")
    named = grant(g, scope="s")
    fresh = json.loads(g.engine.revoke_trust_grant("t1", GRANTEE.key_id, "service", "*"))
    assert fresh["grant_id"] not in (wild["grant_id"], named["grant_id"])
    assert json.loads(g.engine.get_trust_grant(fresh["grant_id"]))["revoked_by"] == g.me
    g.engine.revoke_trust_grant("t1", GRANTEE.key_id, "technical", "*")
    assert [r["scope"] for r in json.loads(g.engine.lookup_trust_grant(GRANTEE.key_id, "technical", "s"))] == ["s"]


def test_two_tenants_keep_two_rows(g):
    a = grant(g, "ta")
    b = grant(g, "tb")
    assert a["grant_id"] != b["grant_id"] and (a["chain_event_id"], b["chain_event_id"]) == (1, 1)
    assert sorted(r["tenant_id"] for r in g.rows()) == ["ta", "tb"]
    g.engine.revoke_trust_grant("tb", GRANTEE.key_id, "technical", "*")
    assert "revoked_at" not in json.loads(g.engine.get_trust_grant(a["grant_id"]))
    proof = json.loads(g.engine.trust_grant_inclusion_proof(a["grant_id"]))
    assert proof["sth"]["log_id"] == "tenant:ta"


def test_audit_record_entry_projects_in_its_own_transaction(g):
    me = Actor(bytes(range(32)))  # the engine's own key, registered as g.me
    stranger = Actor()
    payload = {"grantee_key": GRANTEE.key_id, "purpose": "service", "scope": "x", "rationale": "r"}
    e = me.entry("t2", 1, ZERO, payload=payload, subject_kind="trust_grant", action_type="trust_granted")
    g.engine.audit_record_entry(json.dumps(e))
    row, = g.rows()
    assert (row["granter_key"], row["chain_event_id"], row["tenant_id"]) == (g.me, 1, "t2")
    prev = base64.b64decode(e["entry_hash"])
    # A signer the directory does not hold: the entry is kept, no row is written.
    e2 = stranger.entry("t2", 2, prev, payload=payload, subject_kind="trust_grant")
    g.engine.audit_record_entry(json.dumps(e2))
    assert g.chain_length("t2") == 2 and len(g.rows()) == 1
    prev = base64.b64decode(e2["entry_hash"])
    # A row that cannot be written, or a payload that is no grant: neither the entry nor its leaf stays.
    for bad, detail in ((dict(payload, grantee_key="unknown-key"), "trust_grant: UPSERT federation_trust_grants: "),
                        ({"grantee_key": GRANTEE.key_id}, "trust_grant: payload deserialize: ")):
        e3 = me.entry("t2", 3, prev, payload=bad, subject_kind="trust_grant")
        with pytest.raises(rodad_ovizara.Permanent) as exc:
            g.engine.audit_record_entry(json.dumps(e3))
        assert str(exc.value).startswith(detail)
        assert g.chain_length("t2") == 2
        assert json.loads(g.engine.current_sth("t2"))["tree_size"] == 2


def test_concurrent_grants_one_wins_and_the_chain_verifies(g):
    grant(g, "tc")
    outcomes = []
    for round_ in range(5):
        barrier = threading.Barrier(2)

        def worker(scope):
            barrier.wait()
            try:
                g.engine.grant_trust("tc", GRANTEE.key_id, "technical", scope, None, "")
                outcomes.append("ok")
            except ValueError as exc:
                outcomes.append(str(exc))

        threads = [threading.Thread(target=worker, args=(f"s{round_}{i}",)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert set(outcomes) <= {"ok", "audit_chain_integrity", "audit_conflict"}
    assert outcomes.count("ok") >= 5
    assert g.chain_length("tc") == 1 + outcomes.count("ok") == len(g.rows())
    assert json.loads(g.engine.audit_verify_chain("tc", 1, None))["outcome"] == {"outcome": "ok"}


# ---------------------------------------------------------------------------------------------
# Reads

def test_point_read_forms(g):
    gid = grant(g)["grant_id"]
    canonical = g.engine.get_trust_grant(gid)
    for form in (gid.upper(), "{" + gid + "}", "urn:uuid:" + gid, gid.replace("-", "")):
        assert g.engine.get_trust_grant(form) == canonical
    assert g.engine.get_trust_grant("00000000-0000-4000-8000-000000000000") is None
    with pytest.raises(ValueError) as exc:
        g.engine.get_trust_grant(" " + gid)
    assert str(exc.value).startswith("grant_id must be UUID: ")
    raises(ValueError, UNKNOWN_PURPOSE, g.engine.lookup_trust_grant, GRANTEE.key_id, "Technical", "*")


def test_lookup_scope_wildcard_and_expiry(g):
    wild = grant(g, scope="*")["grant_id"]
    named = grant(g, scope="s")["grant_id"]
    grant(g, scope="t")
    grant(g, grantee=OTHER.key_id, scope="s")
    found = json.loads(g.engine.lookup_trust_grant(GRANTEE.key_id, "technical", "s"))
    assert [r["grant_id"] for r in found] == [named, wild]  # newest first
    assert [r["grant_id"] for r in json.loads(g.engine.lookup_trust_grant(GRANTEE.key_id, "technical", "*"))] == [wild]
    assert g.engine.lookup_trust_grant("nobody", "technical", "s") == "[]"
    soon = datetime.now(timezone.utc) + timedelta(seconds=1.5)
    grant(g, scope="u", expires_at=iso(soon))
    assert [r["scope"] for r in json.loads(g.engine.lookup_trust_grant(GRANTEE.key_id, "technical", "u"))] == ["u", "*"]
    time.sleep(max(0.0, (soon - datetime.now(timezone.utc)).total_seconds()) + 0.05)
    assert [r["scope"] for r in json.loads(g.engine.lookup_trust_grant(GRANTEE.key_id, "technical", "u"))] == ["*"]


def test_list_filters(g):
    live = grant(g, scope="a_b")["grant_id"]
    grant(g, scope="axb")
    grant(g, scope="A_B%")
    grant(g, grantee=OTHER.key_id, purpose="service", scope="a_c")
    revoked = json.loads(g.engine.revoke_trust_grant("t1", OTHER.key_id, "deferral", "a_d"))["grant_id"]

    def scopes(f):
        return sorted(r["scope"] for r in json.loads(g.engine.list_trust_grants(json.dumps(f))))

    assert scopes({}) == ["A_B%", "a_b", "a_c", "axb"]
    assert scopes({"include_revoked": True, "include_expired": True}) == ["A_B%", "a_b", "a_c", "a_d", "axb"]
    assert scopes({"include_revoked": True}) == ["A_B%", "a_b", "a_c", "axb"]  # also expired
    # The prefix is matched literally and case-sensitively on both back-ends.
    assert scopes({"scope_prefix": "a_"}) == ["a_b", "a_c"]
    assert scopes({"scope_prefix": "A_B%"}) == ["A_B%"]
    assert scopes({"scope_prefix": ""}) == ["A_B%", "a_b", "a_c", "axb"]
    assert scopes({"grantee_key": OTHER.key_id, "purpose": None}) == ["a_c"]
    assert scopes({"granter_key": g.me, "purpose": "service", "tenant_id": "ignored"}) == ["a_c"]
    assert scopes([GRANTEE.key_id, None, None, "a"]) == ["a_b", "axb"]
    rows = json.loads(g.engine.list_trust_grants('{"grantee_key": "%s"}' % GRANTEE.key_id))
    assert live in [r["grant_id"] for r in rows] and revoked not in [r["grant_id"] for r in rows]


@pytest.mark.parametrize("filter_text, fragment", [
    ('{"grantee_key": "a", "grantee_key": "b"}', "duplicate field `grantee_key`"),
    ('{"include_revoked": null}', ""),
    ('{"purpose": "Technical"}', "unknown variant `Technical`"),
    ('[null, null, null, null, false, false, 1]', ""),
    ("7", ""),
    ("{} x", "trailing characters"),
])
def test_list_filter_decode_errors(g, filter_text, fragment):
    with pytest.raises(ValueError) as exc:
        g.engine.list_trust_grants(filter_text)
    assert str(exc.value).startswith("TrustGrantFilter JSON decode: ") and fragment in str(exc.value)


# ---------------------------------------------------------------------------------------------
# Proofs

def fold(leaf, siblings):
    value = leaf
    for right, sibling in siblings:
        value = node_hash(value, bytes(sibling)) if right else node_hash(bytes(sibling), value)
    return value


def test_inclusion_proof_of_a_single_leaf(g):
    gid = grant(g)["grant_id"]
    text_ = g.engine.trust_grant_inclusion_proof(gid)
    assert " " not in text_
    proof = json.loads(text_)
    assert list(proof) == ["leaf_canonical_bytes", "merkle_proof", "sth"]
    mp = proof["merkle_proof"]
    assert list(mp) == ["entry_index", "leaf_hash", "root", "siblings"]
    assert list(proof["sth"]) == sorted(proof["sth"])
    leaf = leaf_hash(base64.b64decode(proof["leaf_canonical_bytes"]))
    assert bytes(mp["leaf_hash"]) == leaf == bytes(mp["root"]) == bytes(proof["sth"]["root_hash"])
    assert mp["siblings"] == [] and mp["entry_index"] == 0


def test_inclusion_and_consistency_against_the_oracle(g):
    ids = [grant(g, "tp", scope=f"s{i}")["grant_id"] for i in range(4)]
    bundles = [json.loads(g.engine.trust_grant_inclusion_proof(i)) for i in ids]
    leaves = [leaf_hash(base64.b64decode(b["leaf_canonical_bytes"])) for b in bundles]
    for i, b in enumerate(bundles):
        mp = b["merkle_proof"]
        assert mp["entry_index"] == i and bytes(mp["leaf_hash"]) == leaves[i]
        assert fold(leaves[i], mp["siblings"]) == bytes(mp["root"]) == bytes(b["sth"]["root_hash"]) == mth(leaves)
        assert b["sth"]["tree_size"] == 4
    assert [s[0] for s in bundles[0]["merkle_proof"]["siblings"]] == [True, True]
    assert [s[0] for s in bundles[3]["merkle_proof"]["siblings"]] == [False, False]

    c = g.engine.trust_grant_consistency_proof("tp", 3, 4)
    assert [bytes(h) for h in json.loads(c)["proof_hashes"]] == [leaves[2], leaves[3], node_hash(leaves[0], leaves[1])]
    assert [bytes(h) for h in json.loads(c)["proof_hashes"]] == consistency(3, leaves)
    assert json.loads(g.engine.trust_grant_consistency_proof("tp", 1, 2))["proof_hashes"] == [list(leaves[1])]
    assert g.engine.trust_grant_consistency_proof(tenant_id="tp", old_size=4, new_size=4) == \
        '{"old_tree_size":4,"new_tree_size":4,"proof_hashes":[]}'
    for old, new in ((0, 0), (0, 1), (3, 2), (1, 5)):
        raises(RuntimeError, "audit_merkle", g.engine.trust_grant_consistency_proof, "tp", old, new)
    raises(RuntimeError, "audit_merkle", g.engine.trust_grant_consistency_proof, "empty", 1, 1)
    raises(ValueError, "audit_invalid_argument", g.engine.trust_grant_consistency_proof, "", 1, 1)
    with pytest.raises(OverflowError):
        g.engine.trust_grant_consistency_proof("tp", -1, 1)


def test_inclusion_proof_is_taken_in_the_tree_of_its_head(g):
    gid = grant(g, "th")["grant_id"]
    grant(g, "th", scope="2")
    # A leaf the head does not cover yet.
    leaves = g.db.table("reruzuver", "merkle_leaves")
    g.db.execute(f"INSERT INTO {leaves} (tenant_id, leaf_index, chain_event_id, leaf_hash, canonical_bytes, "
                 "leaf_serialized) VALUES (?, 2, 99, ?, ?, ?)", ("th", b"\x07" * 32, b"x", b"x"))
    proof = json.loads(g.engine.trust_grant_inclusion_proof(gid))
    assert proof["sth"]["tree_size"] == 2
    assert bytes(proof["merkle_proof"]["root"]) == bytes(proof["sth"]["root_hash"])
    assert fold(bytes(proof["merkle_proof"]["leaf_hash"]), proof["merkle_proof"]["siblings"]) == bytes(proof["sth"]["root_hash"])


def test_inclusion_proof_errors(g):
    missing = "00000000-0000-4000-8000-000000000001"
    raises(KeyError, repr(f"not found: grant {missing}"), g.engine.trust_grant_inclusion_proof, missing.upper())
    with pytest.raises(ValueError) as exc:
        g.engine.trust_grant_inclusion_proof("not-a-uuid")
    assert str(exc.value).startswith("grant_id must be UUID: ")
    gid = grant(g, "tl")["grant_id"]
    g.db.execute(f"DELETE FROM {g.db.table('reruzuver', 'merkle_leaves')} WHERE tenant_id = ?", ("tl",))
    raises(ValueError, "audit_not_found", g.engine.trust_grant_inclusion_proof, gid)
    g.db.execute(f"DELETE FROM {g.db.table('reruzuver', 'merkle_sth_log')} WHERE tenant_id = ?", ("tl",))
    raises(KeyError, repr("not found: STH for tenant tl"), g.engine.trust_grant_inclusion_proof, gid)


# ---------------------------------------------------------------------------------------------
# Backfill of the per-key trust rows

THIRD = Key(23, "third-grantee")


def trust_row(g, key, by, relationship="direct", domains=None, trusted_at="2026-01-01T00:00:00Z", expires_at=None):
    keys = g.db.table("reruzuver", "federation_keys")
    if g.db.kind == "sqlite" and domains is not None:
        domains = json.dumps(domains)
    g.db.execute(f"UPDATE {keys} SET trust_type = 'partnered', trust_relationship = ?, trust_domains = ?, "
                 "trusted_by = ?, trusted_at = ?, expires_at = ? WHERE key_id = ?",
                 (relationship, domains, by, trusted_at, expires_at, key.key_id))


def backfill(g, tenant):
    return json.loads(g.engine.backfill_v020_trust_rows(tenant))


def test_backfill_emits_once_and_never_revives(g):
    g.engine.put_public_key(text(record(THIRD)))
    assert backfill(g, "tb") == {"already_present": 0, "events_emitted": 0, "rows_scanned": 0}
    trust_row(g, GRANTEE, g.me)
    trust_row(g, OTHER, g.engine.local_public_key_b64(), "registry", ["a", "a", "b"], trusted_at="2026-01-02T00:00:00Z")
    trust_row(g, THIRD, GRANTEE.key_id)  # granted by another key: never read
    text_ = g.engine.backfill_v020_trust_rows("tb")
    assert text_ == '{"already_present":1,"events_emitted":3,"rows_scanned":2}'
    rows = g.rows()
    assert sorted((r["grantee_key"], r["scope"], r["purpose"], r["granter_key"], r["tenant_id"]) for r in rows) == [
        (GRANTEE.key_id, "*", "deferral", g.me, "tb"), (OTHER.key_id, "a", "deferral", g.me, "tb"),
        (OTHER.key_id, "b", "deferral", g.me, "tb")]
    entry = json.loads(g.engine.audit_list_entries('{"tenant_id": "tb"}', None, 10))["items"][-1]
    assert entry["payload"]["rationale"] == "v020-backfill: partnered+direct"
    assert backfill(g, "tb") == {"already_present": 4, "events_emitted": 0, "rows_scanned": 2}
    # Another tenant finds the quads present; a revoked quad is not brought back.
    g.engine.revoke_trust_grant("tb", OTHER.key_id, "deferral", "a")
    length = g.chain_length("tb")
    assert backfill(g, "tc") == {"already_present": 4, "events_emitted": 0, "rows_scanned": 2}
    assert g.chain_length("tb") == length and g.chain_length("tc") == 0
    assert [r["scope"] for r in json.loads(g.engine.lookup_trust_grant(OTHER.key_id, "deferral", "a"))] == []


def test_backfill_expired_rows_and_wildcards(g):
    grant(g, grantee=OTHER.key_id, purpose="deferral", scope="*")  # a live wildcard does not cover a domain
    trust_row(g, OTHER, g.me, "registry", ["d"])
    trust_row(g, GRANTEE, g.me, expires_at="2020-01-01T00:00:00Z")
    assert backfill(g, "t1") == {"already_present": 0, "events_emitted": 2, "rows_scanned": 2}
    expired, = [r for r in g.rows() if r["grantee_key"] == GRANTEE.key_id]
    assert expired["expires_at"] == "2020-01-01T00:00:00Z" and expired["revoked_by"] == g.me
    assert backfill(g, "t1") == {"already_present": 2, "events_emitted": 0, "rows_scanned": 2}


def test_backfill_refusals(g):
    raises(ValueError, "invalid argument: tenant_id must be non-empty", g.engine.backfill_v020_trust_rows, "")
    with pytest.raises(TypeError):
        g.engine.backfill_v020_trust_rows(None)


# ---------------------------------------------------------------------------------------------
# Per-key trust of the federation directory

def key_grant(g, key=GRANTEE, **fields):
    body = {"key": key.key_id if isinstance(key, Key) else key, "trust_type": "partnered",
            "trust_relationship": "direct", **fields}
    return g.engine.federation_grant_trust(json.dumps(body))


def trust_of(g, key):
    found = g.engine.federation_lookup_trust(key)
    return None if found is None else json.loads(found)


def listed(g, **f):
    return [r["key"] for r in json.loads(g.engine.federation_list_trusted_keys(json.dumps(f)))]


def test_key_trust_is_granted_by_this_engine(g):
    assert key_grant(g, trusted_by="someone-else") is None
    found = g.engine.federation_lookup_trust(GRANTEE.key_id)
    row = json.loads(found)
    assert list(row) == ["key", "trust_type", "trust_relationship", "trusted_by", "trusted_at"]
    assert (row["key"], row["trust_type"], row["trusted_by"]) == (GRANTEE.key_id, "partnered", g.me)
    assert row["trusted_at"].endswith("Z") and " " not in found
    key_grant(g, OTHER, trust_relationship="registry", trust_domains=["a", ""], expires_at="2030-01-01T02:00:00+02:00")
    row = trust_of(g, OTHER.key_id)
    assert (row["trust_domains"], row["expires_at"], row["trusted_by"]) == (["a", ""], "2030-01-01T00:00:00Z", g.me)
    assert trust_of(g, THIRD.key_id) is None and trust_of(g, "") is None and trust_of(g, "unknown") is None
    # What the engine granted this way is what the backfill carries into the chain; an empty domain
    # stops the run there, after the scopes before it.
    raises(ValueError, "invalid argument: scope must be non-empty", g.engine.backfill_v020_trust_rows, "tk")
    assert sorted(r["scope"] for r in g.rows()) == ["*", "a"]


REFUSED = ("federation_invalid_argument",)
# A direct grant that names domains is refused with the rule beside the token.
DIRECT_WITH_DOMAINS = ("federation_invalid_argument", "Direct-relationship grants must have trust_domains=None")


def refused_with(args, call, *a, **kw):
    """Calls and checks that exactly ValueError is raised with exactly these arguments."""
    with pytest.raises(ValueError) as exc:
        call(*a, **kw)
    assert type(exc.value) is ValueError and exc.value.args == args


# The grant's rules hold for what the caller wrote, trusted_by included, though the engine then
# writes its own key there: an empty truster, or the trusted key itself, is refused.
@pytest.mark.parametrize("fields, key, answer", [
    ({"trust_relationship": "direct", "trust_domains": []}, GRANTEE, DIRECT_WITH_DOMAINS),
    ({"trust_domains": ["d"], "trusted_by": GRANTEE.key_id}, GRANTEE, DIRECT_WITH_DOMAINS),
    ({"trust_relationship": "registry"}, GRANTEE, REFUSED),
    ({"trust_relationship": "registry", "trust_domains": []}, GRANTEE, REFUSED),
    ({}, "unknown-key", REFUSED),
    ({}, None, REFUSED),  # the engine's own key: no self-trust
    ({"trusted_by": ""}, GRANTEE, REFUSED),
    ({"trusted_by": GRANTEE.key_id}, GRANTEE, REFUSED),
    ({"trusted_by": "", "trust_relationship": "registry", "trust_domains": ["d"]}, GRANTEE, REFUSED),
])
def test_key_trust_refusals(g, fields, key, answer):
    refused_with(answer, key_grant, g, key or g.me, **fields)
    assert listed(g, include_expired=True) == []


# Whatever truster an honest grant names, or none, the row names this engine.
@pytest.mark.parametrize("truster", [None, "someone-else", "me", OTHER.key_id])
def test_key_trust_names_this_engine_whatever_truster_the_grant_gives(g, truster):
    fields = {} if truster is None else {"trusted_by": g.me if truster == "me" else truster}
    assert key_grant(g, **fields) is None
    assert trust_of(g, GRANTEE.key_id)["trusted_by"] == g.me
    assert listed(g) == [GRANTEE.key_id]


# An engine with no Ed25519 identity of its own can grant nothing, which no retry mends: the grant's
# own mistakes are answered as on an engine that has one, then the missing identity, naming what to
# give the constructor. Nothing is written either way.
@pytest.mark.parametrize("fields, key, answer", [
    ({}, GRANTEE, (NO_SIGNER,)),
    ({"trusted_by": "someone-else", "expires_at": "2030-01-01T00:00:00Z"}, GRANTEE, (NO_SIGNER,)),
    ({"trust_relationship": "registry", "trust_domains": ["d"]}, GRANTEE, (NO_SIGNER,)),
    ({"trusted_by": GRANTEE.key_id}, GRANTEE, REFUSED),  # self-trust
    ({"trusted_by": ""}, GRANTEE, REFUSED),
    ({"trust_relationship": "registry"}, GRANTEE, REFUSED),
    ({"trust_relationship": "registry", "trust_domains": []}, GRANTEE, REFUSED),
    ({"trust_domains": ["d"]}, GRANTEE, DIRECT_WITH_DOMAINS),
    ({}, "unknown-key", REFUSED),
    ({}, "", REFUSED),
])
def test_key_trust_without_an_identity_answers_the_grants_mistakes_first(engine, fields, key, answer):
    engine.put_public_key(text(record(GRANTEE)))
    g = types.SimpleNamespace(engine=engine)
    refused_with(answer, key_grant, g, key, **fields)
    assert listed(g, include_expired=True) == [] and trust_of(g, GRANTEE.key_id) is None


@pytest.mark.parametrize("text_, prefix", [
    ('{"trust_type": "partnered", "trust_relationship": "direct"}', "TrustGrant JSON decode: missing field `key`"),
    ('{"key": "k", "trust_type": "Temporary", "trust_relationship": "direct"}', "TrustGrant JSON decode: "),
    ('{"key": "k", "trust_type": "temporary", "trust_relationship": "direct", "expires_at": "2030-01-01"}',
     "TrustGrant JSON decode: "),
])
def test_key_trust_decode_errors(g, text_, prefix):
    with pytest.raises(ValueError) as exc:
        g.engine.federation_grant_trust(text_)
    assert str(exc.value).startswith(prefix)


def test_key_trust_revocation_and_listing(g):
    key_grant(g)
    key_grant(g, OTHER, trust_type="temporary", trust_relationship="registry", trust_domains=["d1", "d2"])
    assert listed(g) == [OTHER.key_id, GRANTEE.key_id]
    assert listed(g, trust_type="temporary") == [OTHER.key_id]
    assert listed(g, trust_relationship="direct", trust_type=None) == [GRANTEE.key_id]
    assert listed(g, domain="d2") == [OTHER.key_id] and listed(g, domain="d") == []
    raises(ValueError, "unknown trust_type: Temporary", g.engine.federation_list_trusted_keys, '{"trust_type": "Temporary"}')
    raises(ValueError, "unknown trust_relationship: Direct", g.engine.federation_list_trusted_keys,
           '{"trust_relationship": "Direct"}')
    with pytest.raises(ValueError) as exc:
        g.engine.federation_list_trusted_keys('{"include_expired": null}')
    assert str(exc.value).startswith("TrustFilter JSON decode: ")

    # The revoker is any text naming one: a revocation only takes trust away, and the name is kept
    # nowhere in the row.
    raises(ValueError, "federation_invalid_argument", g.engine.federation_revoke_trust, "", g.me)
    raises(ValueError, "federation_invalid_argument", g.engine.federation_revoke_trust, GRANTEE.key_id, "")
    assert "expires_at" not in trust_of(g, GRANTEE.key_id)
    assert g.engine.federation_revoke_trust(GRANTEE.key_id, "nobody") is None
    first = trust_of(g, GRANTEE.key_id)["expires_at"]
    assert g.engine.federation_revoke_trust(GRANTEE.key_id, OTHER.key_id) is None
    assert trust_of(g, GRANTEE.key_id)["expires_at"] == first
    assert g.engine.federation_revoke_trust(GRANTEE.key_id, g.me) is None
    assert trust_of(g, GRANTEE.key_id)["expires_at"] == first
    assert g.engine.federation_revoke_trust("unknown-key", g.me) is None
    assert listed(g) == [OTHER.key_id]
    assert listed(g, include_expired=True) == [OTHER.key_id, GRANTEE.key_id]
    key_grant(g)
    assert "expires_at" not in trust_of(g, GRANTEE.key_id)


# ---------------------------------------------------------------------------------------------
# Tree heads the engine cannot sign, or signs with keys its directory does not hold

STH_MISSING = "post-emit STH missing for tenant t1 — Merkle hook may be disabled"


def emissions(g):
    return {
        "grant_trust": lambda: g.engine.grant_trust("t1", GRANTEE.key_id, "technical", "*", None, ""),
        "revoke_trust_grant": lambda: g.engine.revoke_trust_grant("t1", GRANTEE.key_id, "technical", "*"),
        "backfill_v020_trust_rows": lambda: g.engine.backfill_v020_trust_rows("t1"),
    }


@pytest.mark.parametrize("method", ["grant_trust", "revoke_trust_grant", "backfill_v020_trust_rows"])
@pytest.mark.parametrize("halves", ["both", "ed25519 alone"])
def test_an_engine_that_cannot_sign_a_tree_head_stores_no_grant(db, identity, method, halves):
    # With its Ed25519 key alone the engine signs no tree head, so no grant can have its receipt:
    # each call, and each resend, is refused before anything is written.
    if halves == "ed25519 alone":
        del identity["local_pqc_key_id"], identity["local_pqc_key_path"]
    g = Granting(rodad_ovizara.Engine(db.dsn, "test-key", **identity), db)
    trust_row(g, GRANTEE, g.me)
    call = emissions(g)[method]
    if halves == "both":
        call()
        assert g.chain_length("t1") == 1 and len(g.rows()) == 1
        return
    for _ in range(2):
        raises(RuntimeError, STH_MISSING, call)
        assert g.chain_length("t1") == 0 and g.rows() == []
    assert g.engine.current_sth("t1") is None


def replaced_pqc_seed(db, identity, tmp_path):
    """A registered engine that granted once, opened again with another ML-DSA-65 seed."""
    from test_audit import other_identity
    first = Granting(rodad_ovizara.Engine(db.dsn, "test-key", **identity), db)
    grant(first)
    own_pqc = first.engine.local_pqc_public_key_b64()
    rodad_ovizara.reset_engine()
    engine = rodad_ovizara.Engine(db.dsn, "test-key", **other_identity(tmp_path, identity, classical=False))
    return types.SimpleNamespace(engine=engine, me=first.me, held=own_pqc, given=engine.local_pqc_public_key_b64())


def ml_dsa_name(b64_key):
    return "ML-DSA-65 key sha256:" + hashlib.sha256(base64.b64decode(b64_key)).hexdigest()[:16]


@pytest.mark.parametrize("seed", ["kept", "replaced"])
def test_a_head_is_signed_only_with_the_keys_the_directory_holds(db, identity, tmp_path, seed):
    r = replaced_pqc_seed(db, identity, tmp_path) if seed == "replaced" else None
    if r is None:
        first = Granting(rodad_ovizara.Engine(db.dsn, "test-key", **identity), db)
        grant(first)
        rodad_ovizara.reset_engine()
        engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
        assert grant(types.SimpleNamespace(engine=engine))["chain_event_id"] == 2
        assert json.loads(engine.audit_verify_all_chains())["all_ok"] is True
        return
    engine = r.engine
    refusal = (f"the store holds another key for this engine's key id {r.me}: its directory row holds "
               f"{ml_dsa_name(r.held)}, and this engine was started with {ml_dsa_name(r.given)}, so nothing is signed "
               "into the store with it; open the engine with the keys folder that holds that key (the data folder and "
               "seed files the store was written with)")
    for call in (lambda: engine.grant_trust("t1", GRANTEE.key_id, "technical", "s", None, ""),
                 lambda: engine.revoke_trust_grant("t1", GRANTEE.key_id, "technical", "*")):
        raises(rodad_ovizara.Permanent, refusal, call)
    assert json.loads(engine.audit_next_chain_position("t1"))["next_sequence_number"] == 2
    # Nor does any other append publish under it.
    raises(rodad_ovizara.Permanent, refusal, engine.audit_record_entry, json.dumps(Actor().entry("t2", 1, ZERO)))
    assert json.loads(engine.audit_next_chain_position("t2"))["next_sequence_number"] == 1
    # The head the engine signed with the key it no longer holds is no longer vouched for.
    summary = json.loads(engine.audit_verify_all_chains())
    assert summary["all_ok"] is False
    [found] = summary["breaks"]
    assert (found["tenant_id"], found["at_sequence"]) == ("t1", 1)
    assert found["reason"].startswith(f"TreeHeadMismatch: tree head of size 1 is not the engine's: it is signed with "
                                      f"{ml_dsa_name(r.held)}, which this engine does not hold"), found


def test_a_head_signed_with_a_key_the_directory_does_not_hold_breaks_the_chain(db, identity, tmp_path):
    # Heads published with one ML-DSA-65 key before the engine's key was registered with another:
    # the engine still holds the key that signed them, but its directory vouches for another.
    from test_audit import other_identity
    given = other_identity(tmp_path, identity, classical=False)
    engine = rodad_ovizara.Engine(db.dsn, "test-key", **given)
    actor = Actor()
    e = actor.entry("t1", 1, ZERO)
    engine.audit_record_entry(json.dumps(e))
    assert json.loads(engine.audit_verify_all_chains())["all_ok"] is True
    rodad_ovizara.reset_engine()
    registering = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
    me, held = registering.register_self_federation_key("node", "node-1"), registering.local_pqc_public_key_b64()
    rodad_ovizara.reset_engine()
    engine = rodad_ovizara.Engine(db.dsn, "test-key", **given)
    disagreement = (f"the directory holds {ml_dsa_name(held)} for this engine's key id {me}; the engine was given "
                    f"{ml_dsa_name(engine.local_pqc_public_key_b64())}")
    assert json.loads(engine.audit_verify_all_chains())["breaks"] == [
        {"at_sequence": 1, "tenant_id": "t1", "reason": "TreeHeadMismatch: tree head of size 1 is not the engine's: "
                                                        f"it is signed with keys the directory does not hold: {disagreement}"}]
    raises(RuntimeError, "audit_merkle", engine.current_sth, "t1")


# ---------------------------------------------------------------------------------------------
# Grants racing another process's appends

RACING_EMISSIONS = """
import json, sys
import rodad_ovizara as ro
dsn, seed, pqc_seed, grantee, scope = sys.argv[3:8]
engine = ro.Engine(dsn, "test-key", local_key_id="lk", local_key_path=seed, local_pqc_key_id="pk",
                   local_pqc_key_path=pqc_seed)
start_together()
out = []
for call in (lambda: engine.grant_trust("tr", grantee, "technical", scope, None, ""),
             lambda: engine.revoke_trust_grant("tr", grantee, "technical", scope)):
    try:
        out.append(json.loads(call())["chain_event_id"])
    except Exception as exc:
        out.append(type(exc).__name__ + repr(exc.args))
print(json.dumps(out))
"""


def test_grants_racing_another_processes_appends_take_the_next_positions(g, identity, tmp_path):
    from racing import in_processes
    grant(g, "tr")
    callers = 3
    for trial in range(4):
        before = g.chain_length("tr")
        argvs = [[g.db.dsn, identity["local_key_path"], identity["local_pqc_key_path"], GRANTEE.key_id,
                  f"s{trial}-{i}"] for i in range(callers)]
        envs = [{"NUVRA_DATA_DIR": str(tmp_path / f"t{trial}" / f"data{i}")} for i in range(callers)]
        runs = in_processes(RACING_EMISSIONS, argvs, tmp_path / f"t{trial}", envs)
        assert [code for code, _, _ in runs] == [0] * callers, [err for _, _, err in runs]
        events = [x for _, out, _ in runs for x in json.loads(out)]
        assert all(isinstance(x, int) for x in events), (trial, events)
        assert sorted(events) == list(range(before + 1, before + 1 + 2 * callers)), (trial, events)
    assert json.loads(g.engine.audit_verify_chain("tr", 1, None))["outcome"] == {"outcome": "ok"}
    assert len([r for r in g.rows() if r["tenant_id"] == "tr"]) == 1 + 4 * callers


# ---------------------------------------------------------------------------------------------
# A log cut back behind its genuine head, and receipts that name their own head

def leaf_hashes_of(g, tenant):
    rows = g.db.execute(f"SELECT leaf_hash FROM {g.db.table('reruzuver', 'merkle_leaves')} WHERE tenant_id = ? "
                        "ORDER BY leaf_index", (tenant,)).fetchall()
    return [bytes(r[0]) for r in rows]


@pytest.mark.parametrize("cut", [False, True], ids=["untouched", "tail entry and leaf cut, head kept"])
def test_grants_on_a_log_cut_behind_its_head(g, cut):
    first = grant(g, scope="s1")
    for scope in ("s2", "s3"):
        grant(g, scope=scope)
    if cut:
        g.db.execute(f"DELETE FROM {g.db.table('reruzuver', 'audit_log')} WHERE tenant_id = 't1' AND "
                     "sequence_number = 3")
        g.db.execute(f"DELETE FROM {g.db.table('reruzuver', 'merkle_leaves')} WHERE tenant_id = 't1' AND "
                     "leaf_index = 2")
    if not cut:
        receipt = grant(g, scope="s4")
        assert receipt["chain_event_id"] == receipt["tree_size_at_emit"] == receipt["sth"]["tree_size"] == 4
        assert bytes(receipt["sth"]["root_hash"]) == mth(leaf_hashes_of(g, "t1"))
        proof = json.loads(g.engine.trust_grant_inclusion_proof(first["grant_id"]))
        assert bytes(proof["merkle_proof"]["root"]) == bytes(proof["sth"]["root_hash"])
        return
    # No receipt over a head the leaves do not give, no grant built on it, nothing stored.
    raises(ValueError, "audit_chain_integrity", g.engine.grant_trust, "t1", GRANTEE.key_id, "technical", "s4", None, "")
    assert g.chain_length("t1") == 2 and len(leaf_hashes_of(g, "t1")) == 2
    assert not [r for r in g.rows() if r["scope"] == "s4"]
    raises(RuntimeError, "audit_merkle", g.engine.trust_grant_inclusion_proof, first["grant_id"])
    raises(RuntimeError, "audit_merkle", g.engine.current_sth, "t1")


def test_a_receipt_names_the_head_its_own_append_signed(g, identity):
    # Appends of another writer race the grants into the same tenant: each receipt's head is the one
    # signed over the grant's own entry, never a later one.
    actor, stop, errors = Actor(), threading.Event(), []

    def other_writer():
        engine = rodad_ovizara.Engine(g.db.dsn, "test-key", **identity)
        while not stop.is_set():
            pos = json.loads(engine.audit_next_chain_position("t1"))
            e = actor.entry("t1", pos["next_sequence_number"], bytes.fromhex(pos["prev_hash"]))
            try:
                engine.audit_record_entry(json.dumps(e))
            except (rodad_ovizara.Conflict, rodad_ovizara.Permanent) as exc:
                if "chain integrity: prev_hash" not in str(exc) and "conflict" not in str(exc):
                    errors.append(exc)

    writer = threading.Thread(target=other_writer)
    writer.start()
    try:
        receipts = [grant(g, scope=f"s{i}") for i in range(12)]
    finally:
        stop.set()
        writer.join(30)
    assert not errors
    leaves = leaf_hashes_of(g, "t1")
    index = {r[1]: r[0] for r in g.db.execute(
        f"SELECT leaf_index, chain_event_id FROM {g.db.table('reruzuver', 'merkle_leaves')} WHERE tenant_id = 't1'")}
    for receipt in receipts:
        size = index[receipt["chain_event_id"]] + 1
        assert receipt["tree_size_at_emit"] == receipt["sth"]["tree_size"] == size, receipt
        assert bytes(receipt["sth"]["root_hash"]) == mth(leaves[:size])


@pytest.mark.parametrize("restored", [False, True], ids=["untouched", "old tail leaves and heads put back"])
def test_a_genuine_head_over_leaves_the_store_gives_only_at_its_end_is_a_break(g, identity, capfd, restored):
    # As one who can write the database but not read the key folder: entries 1-8 (a grant first),
    # the leaves of 7 and 8 and the heads 7 and 8 saved, entries 3-8 cut with their leaves and
    # heads, honest 3'-8' appended, then the saved leaves and heads put back over theirs. The
    # store's last two leaves fold to the frontier head 8 keeps, but its leaves 3'-6' are not
    # those head 8 was signed over.
    from test_audit import cut_tail, head_row, leaf_row, logged_by_the_boot_check, put_head_back, put_leaf_back

    actor, db = Actor(), g.db
    first = grant(g, scope="s1")
    append_from(g, actor, 2, 7)
    if restored:
        leaves, heads = {i: leaf_row(db, i, "t1") for i in (6, 7)}, {size: head_row(db, size, "t1") for size in (7, 8)}
        cut_tail(db, 3, 8, tenant="t1", heads=True)
        # The process that signed heads 3-8 signs no other heads of those sizes: another goes on.
        rodad_ovizara.reset_engine()
        g.engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
        append_from(g, actor, 3, 6, payload={"n": "other branch"})
        for index, row in leaves.items():
            put_leaf_back(db, index, row, "t1")
        for size, row in heads.items():
            put_head_back(db, size, row, "t1")
    tables = [db.table("reruzuver", t) for t in ("audit_log", "merkle_leaves", "merkle_sth_log",
                                                 "federation_trust_grants")]

    def stored():
        return [db.execute(f"SELECT COUNT(*) FROM {t}").fetchone()[0] for t in tables]

    before = stored()
    engine = g.engine
    for reopened in (False, True):
        if reopened:
            rodad_ovizara.reset_engine()
            capfd.readouterr()
            engine = g.engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
        pos = json.loads(engine.audit_next_chain_position("t1"))
        nxt = actor.entry("t1", pos["next_sequence_number"], bytes.fromhex(pos["prev_hash"]))
        v = json.loads(engine.audit_verify_chain("t1", 1, None))
        if not restored:
            assert v["outcome"] == {"outcome": "ok"}
            size = g.chain_length("t1")
            head = json.loads(engine.current_sth("t1"))
            assert head["tree_size"] == size and bytes(head["root_hash"]) == mth(leaf_hashes_of(g, "t1"))
            lineage = json.loads(json.loads(engine.audit_chain_proof("trace-1"))["head_signature"])
            assert lineage["tree_size"] == size
            proof = json.loads(engine.trust_grant_inclusion_proof(first["grant_id"]))
            assert bytes(proof["merkle_proof"]["root"]) == bytes(proof["sth"]["root_hash"]) == bytes(head["root_hash"])
            engine.audit_record_entry(json.dumps(nxt))
            receipt = grant(g, scope=f"after-{reopened}")
            assert receipt["sth"]["tree_size"] == size + 2
            assert bytes(receipt["sth"]["root_hash"]) == mth(leaf_hashes_of(g, "t1"))
            continue
        # Verification and the boot check report the break: head 7 is over the first branch's leaves.
        detail = "tree head of size 7 does not match the leaves it covers"
        assert v["outcome"] == {"outcome": "break", "at_sequence": 7, "reason": "tree_head_mismatch", "detail": detail}
        assert json.loads(engine.audit_verify_all_chains())["breaks"] == [
            {"at_sequence": 7, "reason": f"TreeHeadMismatch: {detail}", "tenant_id": "t1"}]
        if reopened:
            assert f"tenant_id=t1 at_sequence=7 reason=TreeHeadMismatch: {detail}" in logged_by_the_boot_check(capfd)
        raises(RuntimeError, "audit_merkle", engine.current_sth, "t1")
        assert "head_signature" not in json.loads(engine.audit_chain_proof("trace-1"))
        raises(RuntimeError, "audit_merkle", engine.trust_grant_inclusion_proof, first["grant_id"])
        # Neither an append nor a grant goes on from head 8, and neither stores anything.
        raises(rodad_ovizara.Permanent, "chain integrity: the Merkle log of tenant t1 does not give the root of its "
               "tree head of size 8: the stored chain is broken (restore the store from a copy taken before it was "
               "changed)", engine.audit_record_entry, json.dumps(nxt))
        raises(ValueError, "audit_chain_integrity", engine.grant_trust, "t1", GRANTEE.key_id, "technical", "s2", None,
               "")
        assert stored() == before
        # Another tenant's chain goes on.
        other = append_from(g, actor, 1, 1, tenant=f"other-{reopened}", prev=ZERO, subject_id="trace-o")
        assert json.loads(engine.current_sth(f"other-{reopened}"))["tree_size"] == len(other)
        before = stored()


def append_from(g, actor, first, count, tenant="t1", prev=None, **kw):
    """`count` entries of `actor` appended to `tenant` from sequence `first` on, after its chain head."""
    if prev is None:
        prev = bytes.fromhex(json.loads(g.engine.audit_next_chain_position(tenant))["prev_hash"])
    entries = []
    for seq in range(first, first + count):
        e = actor.entry(tenant, seq, prev, **kw)
        g.engine.audit_record_entry(json.dumps(e))
        prev = base64.b64decode(e["entry_hash"])
        entries.append(e)
    return entries


FORGED_BYTES = [
    ("untouched", None),
    ("bytes rewritten, hash kept", False),
    ("bytes and hash rewritten", True),
]


@pytest.mark.parametrize("name, with_hash", FORGED_BYTES, ids=[c[0] for c in FORGED_BYTES])
def test_a_grant_leaf_whose_bytes_were_rewritten_is_neither_proved_nor_verified(g, name, with_hash):
    receipt = grant(g, scope="c")
    grant(g, grantee=OTHER.key_id, scope="c")
    leaves = g.db.table("reruzuver", "merkle_leaves")
    if with_hash is not None:
        (stored,) = g.db.execute(f"SELECT canonical_bytes FROM {leaves} WHERE tenant_id = 't1' AND leaf_index = 0"
                                 ).fetchone()
        forged = bytes(stored).replace(b'"scope":"c"', b'"scope":"*"')
        assert forged != bytes(stored)
        if with_hash:
            g.db.execute(f"UPDATE {leaves} SET canonical_bytes = ?, leaf_hash = ? WHERE tenant_id = 't1' AND "
                         "leaf_index = 0", (forged, leaf_hash(forged)))
        else:
            g.db.execute(f"UPDATE {leaves} SET canonical_bytes = ? WHERE tenant_id = 't1' AND leaf_index = 0",
                         (forged,))
    v = json.loads(g.engine.audit_verify_chain("t1", 1, None))
    if with_hash is None:
        assert v["outcome"] == {"outcome": "ok"}
        proof = json.loads(g.engine.trust_grant_inclusion_proof(receipt["grant_id"]))
        data = base64.b64decode(proof["leaf_canonical_bytes"])
        assert b'"scope":"c"' in data and leaf_hash(data) == bytes(proof["merkle_proof"]["leaf_hash"])
        assert fold(leaf_hash(data), proof["merkle_proof"]["siblings"]) == bytes(proof["sth"]["root_hash"])
        return
    reason, detail = (("tree_head_mismatch", "tree head of size 1 does not match the leaves it covers") if with_hash
                      else ("signed_tree_head_mismatch",
                            "the bytes leaf 0 of the signed tree head of size 2 keeps are not the entry 1 it records"))
    assert v["outcome"] == {"outcome": "break", "at_sequence": 1, "reason": reason, "detail": detail}
    assert json.loads(g.engine.audit_verify_all_chains())["all_ok"] is False
    raises(RuntimeError, "audit_merkle", g.engine.trust_grant_inclusion_proof, receipt["grant_id"])


# ---------------------------------------------------------------------------------------------
# A grant's row answers what its newest chain entry says

def revive(g, row, first):
    g.db.execute(f"UPDATE {g.db.table('reruzuver', 'federation_trust_grants')} SET revoked_at = NULL, revoked_by = NULL, "
                 "expires_at = NULL, chain_event_id = ?, chain_event_hash = ?, granted_at = ? WHERE grant_id = ?",
                 (first["chain_event_id"], base64.b64decode(first["chain_event_hash"]), row["granted_at"],
                  row["grant_id"]))


def given_scope(scope):
    """A rewrite of a grant's row to name `scope`."""
    def rewrite(g, row, first):
        g.db.execute(f"UPDATE {g.db.table('reruzuver', 'federation_trust_grants')} SET scope = ? WHERE grant_id = ?",
                     (scope, row["grant_id"]))
    return rewrite


widen = given_scope("*")


@pytest.mark.parametrize("revoked", [False, True], ids=["live", "revoked"])
@pytest.mark.parametrize("rewrite", [None, revive, widen], ids=["untouched", "revived", "widened"])
def test_a_grant_row_answers_what_its_newest_chain_entry_says(g, revoked, rewrite):
    first = grant(g, scope="c")
    granted = json.loads(g.engine.get_trust_grant(first["grant_id"]))
    if revoked:
        g.engine.revoke_trust_grant("t1", GRANTEE.key_id, "technical", "c")
    truth = json.loads(g.engine.get_trust_grant(first["grant_id"]))
    if rewrite:
        rewrite(g, granted, first)
    row = g.engine.get_trust_grant(first["grant_id"])
    live = json.loads(g.engine.lookup_trust_grant(GRANTEE.key_id, "technical", "c"))
    wide = json.loads(g.engine.lookup_trust_grant(GRANTEE.key_id, "technical", "elsewhere"))
    listed = g.rows()
    # A widened row is answered with the scope its entry grants, as a revived one with the entry's
    # revocation and expiry.
    # A revocation the row no longer records is dated by its entry, the earliest the row had it.
    def as_chain(r):
        return {k: v for k, v in r.items() if k != "revoked_at"}, "revoked_at" in r

    assert as_chain(json.loads(row)) == as_chain(truth) and [as_chain(r) for r in listed] == [as_chain(truth)]
    if revoked:
        assert json.loads(row)["revoked_at"] >= json.loads(row)["expires_at"]
    assert [as_chain(r) for r in live] == ([] if revoked else [as_chain(truth)]) and wide == []
    proof = json.loads(g.engine.trust_grant_inclusion_proof(first["grant_id"]))
    assert proof["merkle_proof"]["entry_index"] == truth["chain_event_id"] - 1
    assert bytes(proof["merkle_proof"]["root"]) == bytes(proof["sth"]["root_hash"])
    # The chain itself is whole: the rewritten row is answered as the chain says, not as a break.
    assert json.loads(g.engine.audit_verify_all_chains())["all_ok"] is True


# A grant sent twice, its row then pointed back at the first entry or given another scope: a
# lookup of a scope the grant covers still finds the row, by its columns or by the signer's newest
# entry of the grant, and answers it as that entry says.
@pytest.mark.parametrize("scope, sought", [("*", "c"), ("*", "*"), ("c", "c")])
@pytest.mark.parametrize("rewrite", [revive, given_scope("elsewhere")], ids=["pointed back", "moved elsewhere"])
def test_a_repeated_grant_whose_row_is_rewritten_answers_its_newest_entry_in_every_scope_it_covers(g, scope, sought,
                                                                                                  rewrite):
    first = grant(g, scope=scope)
    granted = json.loads(g.engine.get_trust_grant(first["grant_id"]))
    assert grant(g, scope=scope)["chain_event_id"] == 2
    truth = json.loads(g.engine.get_trust_grant(first["grant_id"]))
    rewrite(g, granted, first)
    assert json.loads(g.engine.lookup_trust_grant(GRANTEE.key_id, "technical", sought)) == [truth]
    assert json.loads(g.engine.get_trust_grant(first["grant_id"])) == truth


REWRITTEN_COLUMNS = [("untouched", None), ("purpose", "purpose = 'deferral'"),
                     ("grantee", f"grantee_key = '{OTHER.key_id}'"), ("scope", "scope = 'elsewhere'")]


@pytest.mark.parametrize("name, rewrite", REWRITTEN_COLUMNS, ids=[c[0] for c in REWRITTEN_COLUMNS])
def test_a_row_given_another_grantee_purpose_or_scope_grants_nothing_its_entry_does_not(g, name, rewrite):
    # The entry grants GRANTEE technical trust in scope c. A row rewritten to name another purpose,
    # grantee or scope is picked by those columns, but answered as its entry grants: no lookup or
    # filtered listing of what the entry does not grant finds it.
    first = grant(g, scope="c")
    if rewrite:
        g.db.execute(f"UPDATE {g.db.table('reruzuver', 'federation_trust_grants')} SET {rewrite} WHERE grant_id = ?",
                     (first["grant_id"],))
    assert json.loads(g.engine.lookup_trust_grant(GRANTEE.key_id, "deferral", "c")) == []
    assert json.loads(g.engine.lookup_trust_grant(OTHER.key_id, "technical", "c")) == []
    for f in ({"purpose": "deferral"}, {"grantee_key": OTHER.key_id}, {"scope_prefix": "else"}):
        assert json.loads(g.engine.list_trust_grants(json.dumps(f))) == []
    if rewrite is None:
        (live,) = json.loads(g.engine.lookup_trust_grant(GRANTEE.key_id, "technical", "c"))
        assert live["grant_id"] == first["grant_id"]
        assert [r["grant_id"] for r in json.loads(g.engine.list_trust_grants('{"scope_prefix": "c"}'))] == \
            [first["grant_id"]]



# A row rewritten to name as its granter a key id whose directory row holds the granter's keys by
# a copy of the granter's own registration (its envelope names the granter's id, not the row's):
# that row speaks for none of the granter's entries, so the rewritten row grants nothing. Named by
# a row that stands behind itself, the granter's own, it grants what its entry grants.
@pytest.mark.parametrize("granter", ["the granter's own id", "a copy of its registration under another id"])
def test_a_row_given_a_granter_whose_key_row_is_a_copy_of_another_registration_grants_nothing(g, granter):
    from test_signer_key_ids import copies_of_rows

    first = grant(g, scope="c")
    copied = "granter-registration-copy"
    copies_of_rows(g.db, {"key_id": "?", "scrub_key_id": "?"}, [(copied, copied, g.me)])
    if granter != "the granter's own id":
        g.db.execute(f"UPDATE {g.db.table('reruzuver', 'federation_trust_grants')} SET granter_key = ? WHERE "
                     "grant_id = ?", (copied, first["grant_id"]))
    live = [r["grant_id"] for r in json.loads(g.engine.lookup_trust_grant(GRANTEE.key_id, "technical", "c"))]
    assert live == ([first["grant_id"]] if granter == "the granter's own id" else [])

def swap_leaf_entries(g, a, b):
    """The leaves recording entries `a` and `b` of tenant t1 made to record each other's entry."""
    leaves = g.db.table("reruzuver", "merkle_leaves")
    g.db.execute(f"UPDATE {leaves} SET chain_event_id = -chain_event_id WHERE tenant_id = 't1' AND "
                 "chain_event_id IN (?, ?)", (a, b))
    for x, y in ((a, b), (b, a)):
        g.db.execute(f"UPDATE {leaves} SET chain_event_id = ? WHERE tenant_id = 't1' AND chain_event_id = ?", (x, -y))


REPOINTED_LEAVES = [
    ("untouched", None),
    # the revoked grant's bundle would prove its first, unexpiring entry as its current one
    ("the revocation's leaf and the grant's swapped", lambda first, revocation, other: (first, revocation)),
    # ... or another grantee's grant
    ("the revocation's leaf and another grant's swapped", lambda first, revocation, other: (other, revocation)),
]


@pytest.mark.parametrize("name, pair", REPOINTED_LEAVES, ids=[c[0] for c in REPOINTED_LEAVES])
def test_a_grant_bundle_proves_only_its_current_entry(g, name, pair):
    first = grant(g, scope="c")
    other = grant(g, grantee=OTHER.key_id, scope="c")
    g.engine.revoke_trust_grant("t1", GRANTEE.key_id, "technical", "c")
    current = json.loads(g.engine.get_trust_grant(first["grant_id"]))["chain_event_id"]
    assert current == 3
    if pair:
        swap_leaf_entries(g, *pair(first["chain_event_id"], current, other["chain_event_id"]))
    if pair is None:
        proof = json.loads(g.engine.trust_grant_inclusion_proof(first["grant_id"]))
        data = json.loads(base64.b64decode(proof["leaf_canonical_bytes"]))
        assert data["sequence_number"] == current and "expires_at" in data["payload"]
        assert proof["merkle_proof"]["entry_index"] == current - 1
        assert fold(leaf_hash(base64.b64decode(proof["leaf_canonical_bytes"])),
                    proof["merkle_proof"]["siblings"]) == bytes(proof["sth"]["root_hash"])
        return
    # Every leaf still hashes its bytes and the path reaches the genuine head: only the entry they
    # record tells the bundle is not the grant's.
    assert json.loads(g.engine.audit_verify_chain("t1", 1, None))["outcome"]["outcome"] == "break"
    raises(RuntimeError, "audit_merkle", g.engine.trust_grant_inclusion_proof, first["grant_id"])
    # The grant itself still answers as the chain says: revoked.
    assert json.loads(g.engine.get_trust_grant(first["grant_id"]))["revoked_at"] is not None


# A store of the release before these checks, opened by this build with the engine's identity: its
# grants, appends, revocations and proofs go on, and verify whole after a reopen.
def test_a_store_of_the_release_before_takes_grants_and_appends(backend, request, tmp_path, identity):
    from test_signer_key_ids import open_dump

    _, dsn = open_dump("sent_ids_dropped", backend, request, tmp_path)
    rodad_ovizara.reset_engine()
    engine = rodad_ovizara.Engine(dsn, "test-key", **identity)
    engine.register_self_federation_key("node", "node-1")
    engine.put_public_key(text(record(GRANTEE)))
    r = json.loads(engine.grant_trust("t", GRANTEE.key_id, "technical", "c", None, ""))
    a = Actor()
    engine.audit_record_entry(json.dumps(a.entry("t", 2, base64.b64decode(r["chain_event_hash"]))))
    assert json.loads(engine.current_sth("t"))["tree_size"] == 2
    engine.revoke_trust_grant("t", GRANTEE.key_id, "technical", "c")
    assert json.loads(engine.trust_grant_inclusion_proof(r["grant_id"]))["merkle_proof"]["entry_index"] == 2
    assert json.loads(engine.audit_verify_all_chains())["all_ok"] is True
    rodad_ovizara.reset_engine()
    engine = rodad_ovizara.Engine(dsn, "test-key", **identity)
    assert json.loads(engine.audit_verify_all_chains())["all_ok"] is True
    assert json.loads(engine.current_sth("t"))["tree_size"] == 3


# ---------------------------------------------------------------------------------------------
# An entry nobody signed, written behind the engine: no read answers from it, no head covers it

def entry_at(g, seq, tenant="t1"):
    page = json.loads(g.engine.audit_list_entries(json.dumps({"tenant_id": tenant}), None, 100))
    return next(e for e in page["items"] if e["sequence_number"] == seq)


def unsigned_copy(g, of, seq, grantee=None, with_leaf=False):
    """As one who can write the database but not read the key folder: entry `of` of tenant t1
    copied to `seq` under a new id, linked behind the chain's tail and hashed again (its grantee
    changed where given), its signature kept, which no longer verifies; with its leaf too. The
    copy, as the entry's JSON."""
    from test_audit import hash_form, merkle

    db, log = g.db, g.db.table("reruzuver", "audit_log")
    e = dict(entry_at(g, of))
    e["entry_id"], e["sequence_number"] = str(uuid.uuid4()), seq
    e["prev_hash"] = entry_at(g, seq - 1)["entry_hash"]
    payload = dict(e["payload"])
    if grantee:
        payload["grantee_key"] = e["subject_id"] = grantee
    e["payload"] = payload
    e["entry_hash"] = base64.b64encode(hashlib.sha256(hash_form(e)).digest()).decode()
    entry_id = "CAST(? AS uuid)" if db.kind == "postgres" else "?"
    db.execute(f"INSERT INTO {log} (entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind, "
               "subject_id, payload, prev_hash, entry_hash, recorded_at, signature, signing_key_id, signature_verified, "
               f"vazariv_row_hash) SELECT {entry_id}, ?, tenant_id, actor_id, action_type, subject_kind, ?, ?, ?, ?, "
               f"recorded_at, signature, signing_key_id, signature_verified, vazariv_row_hash FROM {log} WHERE "
               "tenant_id = 't1' AND sequence_number = ?",
               (e["entry_id"], seq, e["subject_id"], json.dumps(payload, separators=(",", ":")),
                base64.b64decode(e["prev_hash"]), base64.b64decode(e["entry_hash"]), of))
    if with_leaf:
        form = hash_form(e)
        db.execute(f"INSERT INTO {merkle(db, 'merkle_leaves')} (tenant_id, leaf_index, chain_event_id, leaf_hash, "
                   "canonical_bytes, leaf_serialized) VALUES ('t1', ?, ?, ?, ?, ?)",
                   (seq - 1, seq, leaf_hash(form), form, b""))
    return e


def revive_row(g, row):
    g.db.execute(f"UPDATE {g.db.table('reruzuver', 'federation_trust_grants')} SET revoked_at = NULL, "
                 "revoked_by = NULL, expires_at = NULL WHERE grant_id = ?", (row["grant_id"],))


def never_granted_row(g, row, entry):
    """A projection row of a grant to OTHER that no signed entry made, backed by `entry`."""
    grants = g.db.table("reruzuver", "federation_trust_grants")
    grant_id = str(uuid.uuid4())
    cast = "CAST(? AS uuid)" if g.db.kind == "postgres" else "?"
    g.db.execute(f"INSERT INTO {grants} (grant_id, grantee_key, granter_key, purpose, scope, granted_at, expires_at, "
                 "revoked_at, revoked_by, chain_event_id, chain_event_hash, tenant_id) SELECT "
                 f"{cast}, ?, granter_key, purpose, scope, granted_at, NULL, NULL, NULL, ?, ?, tenant_id FROM {grants} "
                 "WHERE grant_id = ?",
                 (grant_id, OTHER.key_id, entry["sequence_number"], base64.b64decode(entry["entry_hash"]),
                  row["grant_id"]))
    return grant_id


UNSIGNED = ["the row alone revived", "revived by an unsigned entry", "an unsigned entry with its leaf",
            "a grant that never existed"]


@pytest.mark.parametrize("reopened", [False, True], ids=["running", "reopened"])
@pytest.mark.parametrize("forged", UNSIGNED)
def test_an_entry_nobody_signed_is_no_grant_and_no_head_covers_it(g, identity, forged, reopened):
    from test_audit import merkle

    first = grant(g, scope="c")
    g.engine.revoke_trust_grant("t1", GRANTEE.key_id, "technical", "c")
    row = json.loads(g.engine.get_trust_grant(first["grant_id"]))
    revive_row(g, row)
    other_id = None
    if forged != "the row alone revived":
        grantee = OTHER.key_id if forged == "a grant that never existed" else None
        copy = unsigned_copy(g, 1, 3, grantee=grantee, with_leaf=forged == "an unsigned entry with its leaf")
        if grantee:
            other_id = never_granted_row(g, row, copy)
    if reopened:
        rodad_ovizara.reset_engine()
        g.engine = rodad_ovizara.Engine(g.db.dsn, "test-key", **identity)
    tables = [g.db.table("reruzuver", t) for t in ("audit_log", "merkle_leaves", "merkle_sth_log")]

    def stored():
        return [g.db.execute(f"SELECT COUNT(*) FROM {t} WHERE tenant_id = 't1'").fetchone()[0] for t in tables]

    if forged in ("revived by an unsigned entry", "an unsigned entry with its leaf"):
        # An entry that names the grant past the revocation and does not prove is a break, found
        # from the entry's own fields whatever rows beside the chain say: no read answers over it.
        for read, args in ((g.engine.lookup_trust_grant, (GRANTEE.key_id, "technical", "c")),
                           (g.engine.get_trust_grant, (first["grant_id"],)),
                           (g.engine.trust_grant_inclusion_proof, (first["grant_id"],))):
            raises(ValueError, "audit_chain_integrity", read, *args)
    else:
        # The grant reads as its signed entries say: revoked, by entry 2.
        assert json.loads(g.engine.lookup_trust_grant(GRANTEE.key_id, "technical", "c")) == []
        answered = json.loads(g.engine.get_trust_grant(first["grant_id"]))
        assert answered["chain_event_id"] == 2 and "revoked_at" in answered
        proof = json.loads(g.engine.trust_grant_inclusion_proof(first["grant_id"]))
        assert proof["merkle_proof"]["entry_index"] == 1
    if other_id:
        # The one that never existed rests on an entry that does not prove: a break, never a grant.
        for read, args in ((g.engine.lookup_trust_grant, (OTHER.key_id, "technical", "c")),
                           (g.engine.get_trust_grant, (other_id,)),
                           (g.engine.trust_grant_inclusion_proof, (other_id,))):
            raises(ValueError, "audit_chain_integrity", read, *args)
    before = stored()
    nxt = Actor().entry("t1", 3 if forged == "the row alone revived" else 4,
                        base64.b64decode(entry_at(g, g.chain_length("t1"))["entry_hash"]))
    if forged == "the row alone revived":
        # Nothing unsigned in the chain: reads and appends go on.
        assert json.loads(g.engine.current_sth("t1"))["tree_size"] == 2
        assert json.loads(g.engine.audit_verify_chain("t1", 1, None))["outcome"] == {"outcome": "ok"}
        g.engine.audit_record_entry(json.dumps(nxt))
        assert json.loads(g.engine.current_sth("t1"))["tree_size"] == 3
        return
    # Verification reports the entry and writes nothing.
    v = json.loads(g.engine.audit_verify_chain("t1", 1, None))
    assert (v["outcome"]["outcome"], v["outcome"]["at_sequence"], v["outcome"]["reason"]) == \
        ("break", 3, "signature_failure")
    assert stored() == before
    # No head is served beside it, and no append signs one over it.
    raises(RuntimeError, "audit_merkle", g.engine.current_sth, "t1")
    with pytest.raises(rodad_ovizara.Permanent) as refused:
        g.engine.audit_record_entry(json.dumps(nxt))
    # The reads met the entry first and hold the break it is: the append names the entry.
    assert str(refused.value).startswith("chain integrity: entry 3 of tenant t1 is not proven: "), refused.value
    assert str(refused.value).endswith(": the stored chain is broken (restore the store from a copy taken before it "
                                       "was changed)")
    raises(ValueError, "audit_chain_integrity", g.engine.grant_trust, "t1", GRANTEE.key_id, "technical", "s2", None,
           "")
    assert stored() == before
    assert g.db.execute(f"SELECT COUNT(*) FROM {merkle(g.db, 'merkle_sth_log')} WHERE tenant_id = 't1' AND "
                        "tree_size > 2").fetchone()[0] == 0


# A live grant's row rewritten to read as ended or as another scope's: every read answers it as its
# entry says, live and in scope "c".
HIDDEN = [
    ("untouched", None),
    ("revoked at its grant time", "revoked_at = granted_at, revoked_by = granter_key"),
    ("expired at its grant time", "expires_at = granted_at"),
    ("scope changed", "scope = 'elsewhere'"),
]


@pytest.mark.parametrize("reopened", [False, True], ids=["running", "reopened"])
@pytest.mark.parametrize("name, change", HIDDEN, ids=[h[0] for h in HIDDEN])
def test_a_live_grant_whose_row_is_rewritten_reads_live_in_every_read(g, identity, name, change, reopened):
    receipt = grant(g, scope="c")
    truth = json.loads(g.engine.get_trust_grant(receipt["grant_id"]))
    if change:
        g.db.execute(f"UPDATE {g.db.table('reruzuver', 'federation_trust_grants')} SET {change} WHERE grant_id = ?",
                     (receipt["grant_id"],))
    if reopened:
        rodad_ovizara.reset_engine()
        g.engine = rodad_ovizara.Engine(g.db.dsn, "test-key", **identity)
    assert json.loads(g.engine.get_trust_grant(receipt["grant_id"])) == truth
    assert json.loads(g.engine.lookup_trust_grant(GRANTEE.key_id, "technical", "c")) == [truth]
    assert json.loads(g.engine.lookup_trust_grant(GRANTEE.key_id, "technical", "elsewhere")) == []
    assert g.rows() == [truth]
    assert json.loads(g.engine.list_trust_grants("{}")) == [truth]
    proof = json.loads(g.engine.trust_grant_inclusion_proof(receipt["grant_id"]))
    assert proof["merkle_proof"]["entry_index"] == 0
    # Revoked through its entry, it reads revoked in every read, whatever the row says.
    g.engine.revoke_trust_grant("t1", GRANTEE.key_id, "technical", "c")
    assert json.loads(g.engine.lookup_trust_grant(GRANTEE.key_id, "technical", "c")) == []
    assert json.loads(g.engine.list_trust_grants("{}")) == []
    assert "revoked_at" in json.loads(g.engine.get_trust_grant(receipt["grant_id"]))


# ---------------------------------------------------------------------------------------------
# A newer entry of a grant that does not prove is a break, never passed over for an older one

def first_signature(g, log):
    # The revocation (entry 2) given the grant's own signature (entry 1's).
    (sig,) = g.db.execute(f"SELECT signature FROM {log} WHERE tenant_id = 't1' AND sequence_number = 1").fetchone()
    g.db.execute(f"UPDATE {log} SET signature = ? WHERE tenant_id = 't1' AND sequence_number = 2", (sig,))


def payload_byte(old, new):
    def spoil(g, log):
        text = "payload::text" if g.db.kind == "postgres" else "payload"
        cast = "::json" if g.db.kind == "postgres" else ""
        g.db.execute(f"UPDATE {log} SET payload = replace({text}, ?, ?){cast} WHERE tenant_id = 't1' AND "
                     "sequence_number = 2", (old, new))
    return spoil


def filing_rows_gone(where):
    # Rows beside the chain that a writer may delete without touching an entry: the revocation,
    # intact in the chain and under the engine's head, must still be found and answered.
    def spoil(g, log):
        table = "reruzuver.audit_grant_entries" if g.db.kind == "postgres" else "audit_grant_entries"
        g.db.execute(f"DELETE FROM {table} WHERE tenant_id = 't1'{where}")
    return spoil


# (case, what the writer does beyond pointing the row back, whether the revocation still proves)
SPOILED_REVOCATIONS = [
    ("row pointed back only", None, True),
    ("the revocation's filing row deleted", filing_rows_gone(" AND sequence_number = 2"), True),
    ("every filing row of the tenant deleted", filing_rows_gone(""), True),
    ("revocation given the grant's signature", first_signature, False),
    ("its filing row deleted and the revocation given the grant's signature",
     lambda g, log: (filing_rows_gone(" AND sequence_number = 2")(g, log), first_signature(g, log)), False),
    ("a byte of the revocation's rationale", payload_byte('"revocation"', '"revocatioN"'), False),
    ("a byte of the revocation's scope", payload_byte('"scope":"c"', '"scope":"d"'), False),
]


@pytest.mark.parametrize("reopened", [False, True], ids=["running", "reopened"])
@pytest.mark.parametrize("name, spoil, proves", SPOILED_REVOCATIONS, ids=[c[0] for c in SPOILED_REVOCATIONS])
def test_a_revoked_grant_whose_revocation_is_spoiled_reads_as_a_break(g, identity, name, spoil, proves, reopened):
    from test_audit import LOCAL_PUBLIC, sth_signing_bytes
    receipt = grant(g, scope="c")
    g.engine.revoke_trust_grant("t1", GRANTEE.key_id, "technical", "c")
    log, grants = g.db.table("reruzuver", "audit_log"), g.db.table("reruzuver", "federation_trust_grants")
    if spoil:
        spoil(g, log)
    # The row pointed back at the grant's entry, as a writer reviving it would.
    g.db.execute(f"UPDATE {grants} SET chain_event_id = 1 WHERE grant_id = ?", (receipt["grant_id"],))
    if reopened:
        rodad_ovizara.reset_engine()
        g.engine = rodad_ovizara.Engine(g.db.dsn, "test-key", **identity)
    heads = g.db.table("reruzuver", "merkle_sth_log")

    def head_count():
        return g.db.execute(f"SELECT COUNT(*) FROM {heads} WHERE tenant_id = 't1'").fetchone()[0]

    if proves:
        # The revocation proves: every read answers the grant revoked, and the bundle proves the
        # revocation's entry under the engine's head, which hashlib and `cryptography` recompute.
        assert json.loads(g.engine.lookup_trust_grant(GRANTEE.key_id, "technical", "c")) == []
        row = json.loads(g.engine.get_trust_grant(receipt["grant_id"]))
        assert row["chain_event_id"] == 2 and "revoked_at" in row
        assert json.loads(g.engine.list_trust_grants("{}")) == []
        proof = json.loads(g.engine.trust_grant_inclusion_proof(receipt["grant_id"]))
        assert proof["merkle_proof"]["entry_index"] == 1
        data = base64.b64decode(proof["leaf_canonical_bytes"])
        assert b'"rationale":"revocation"' in data
        root = fold(leaf_hash(data), proof["merkle_proof"]["siblings"])
        assert root == bytes(proof["sth"]["root_hash"]) == mth(leaf_hashes_of(g, "t1"))
        LOCAL_PUBLIC.verify(bytes(proof["sth"]["signature"]["classical"]["signature"]),
                            sth_signing_bytes("tenant:t1", proof["sth"]["tree_size"], root, proof["sth"]["timestamp"]))
        grant(g, scope="s2")
        assert head_count() == 3
        return
    before = head_count()
    for read, args in ((g.engine.lookup_trust_grant, (GRANTEE.key_id, "technical", "c")),
                       (g.engine.get_trust_grant, (receipt["grant_id"],)), (g.engine.list_trust_grants, ("{}",)),
                       (g.engine.trust_grant_inclusion_proof, (receipt["grant_id"],))):
        raises(ValueError, "audit_chain_integrity", read, *args)
    # No append goes on over the entry the reads refused over, and no head is signed over it.
    raises(ValueError, "audit_chain_integrity", g.engine.grant_trust, "t1", GRANTEE.key_id, "technical", "s2", None, "")
    assert head_count() == before == 2
    assert g.chain_length("t1") == 2
    assert json.loads(g.engine.audit_verify_chain("t1", 1, None))["outcome"]["outcome"] == "break"


# A revocation's stored text written again so that the engine reads the same entry from it (its hash
# and signature still hold) while SQL reads another scope or none (a repeated name first, an escaped
# name), its filing row deleted and the grant's row pointed back and revived: no read answers the
# grant live, nor proves its grant entry under a head that covers the revocation.
def written_again(change):
    def spoil(g, log):
        text = "payload::text" if g.db.kind == "postgres" else "payload"
        cast = "::json" if g.db.kind == "postgres" else ""
        (stored,) = g.db.execute(f"SELECT {text} FROM {log} WHERE tenant_id = 't1' AND sequence_number = 2").fetchone()
        assert '"scope":"c"' in stored
        g.db.execute(f"UPDATE {log} SET payload = ?{cast} WHERE tenant_id = 't1' AND sequence_number = 2",
                     (change(stored),))
    return spoil


WRITTEN_AGAIN = [
    ("untouched", None),
    ("a repeated name first", lambda t: '{"scope":"zz",' + t[1:]),
    ("an escaped name", lambda t: t.replace('"scope":', '"sc\\u006fpe":')),
    ("an escaped name after a plain one", lambda t: '{"scope":"zz",' + t[1:].replace('"scope":', '"sc\\u006fpe":')),
    ("a space before a name's colon", lambda t: t.replace('"scope":', '"scope" :')),
    ("a repeated name first with a space before its colon", lambda t: '{"scope" :"zz",' + t[1:]),
    ("a repeated name first with a newline before its colon", lambda t: '{"scope"\n:"zz",' + t[1:]),
    ("a repeated grantee first with a tab before its colon", lambda t: '{"grantee_key"\t:"zz",' + t[1:]),
    ("a repeated purpose first with a space before its colon", lambda t: '{"purpose" :"zz",' + t[1:]),
]


@pytest.mark.parametrize("reopened", [False, True], ids=["running", "reopened"])
@pytest.mark.parametrize("name, change", WRITTEN_AGAIN, ids=[c[0] for c in WRITTEN_AGAIN])
def test_a_revocation_whose_text_is_written_again_never_reads_live(g, identity, name, change, reopened):
    receipt = grant(g, scope="c")
    g.engine.revoke_trust_grant("t1", GRANTEE.key_id, "technical", "c")
    log, grants = g.db.table("reruzuver", "audit_log"), g.db.table("reruzuver", "federation_trust_grants")
    if change:
        written_again(change)(g, log)
    filing_rows_gone(" AND sequence_number = 2")(g, log)
    g.db.execute(f"UPDATE {grants} SET chain_event_id = 1, revoked_at = NULL, revoked_by = NULL, expires_at = NULL "
                 "WHERE grant_id = ?", (receipt["grant_id"],))
    if reopened:
        rodad_ovizara.reset_engine()
        g.engine = rodad_ovizara.Engine(g.db.dsn, "test-key", **identity)

    def answer(read, *args):
        # The entry read as the revocation it is, or refused as a break: either is no live grant.
        try:
            return json.loads(read(*args))
        except ValueError as e:
            assert change and e.args[0] == "audit_chain_integrity", e
            return "break"

    assert answer(g.engine.lookup_trust_grant, GRANTEE.key_id, "technical", "c") in ([], "break")
    assert answer(g.engine.list_trust_grants, "{}") in ([], "break")
    assert answer(g.engine.list_trust_grants, '{"include_revoked": true, "include_expired": true}') == "break" or \
        all("revoked_at" in r for r in g.rows())
    row = answer(g.engine.get_trust_grant, receipt["grant_id"])
    assert row == "break" or (row["chain_event_id"] == 2 and "revoked_at" in row)
    proof = answer(g.engine.trust_grant_inclusion_proof, receipt["grant_id"])
    assert proof == "break" or proof["merkle_proof"]["entry_index"] == 1


# An engine opened after the revocation was spoiled appends first, before any read met the entry:
# a grant or revocation of that grant meets the entry as its reads would, and is refused as the
# break, with no entry stored and no head signed; with the revocation untouched both go on.
@pytest.mark.parametrize("append", ["grant", "revoke"])
@pytest.mark.parametrize("name, spoil, proves", SPOILED_REVOCATIONS[1:] + [("untouched", None, True)],
                         ids=[c[0] for c in SPOILED_REVOCATIONS[1:]] + ["untouched"])
def test_an_engine_opened_over_a_spoiled_revocation_appends_no_grant_over_it(g, identity, name, spoil, proves, append):
    grant(g, scope="c")
    g.engine.revoke_trust_grant("t1", GRANTEE.key_id, "technical", "c")
    log, heads = g.db.table("reruzuver", "audit_log"), g.db.table("reruzuver", "merkle_sth_log")
    if spoil:
        spoil(g, log)
    rodad_ovizara.reset_engine()
    g.engine = rodad_ovizara.Engine(g.db.dsn, "test-key", **identity)
    call = {"grant": lambda: grant(g, scope="c"),
            "revoke": lambda: g.engine.revoke_trust_grant("t1", GRANTEE.key_id, "technical", "c")}[append]

    def head_count():
        return g.db.execute(f"SELECT COUNT(*) FROM {heads} WHERE tenant_id = 't1'").fetchone()[0]

    if proves:
        call()
        assert g.chain_length("t1") == 3 and head_count() == 3
        return
    raises(ValueError, "audit_chain_integrity", call)
    assert g.chain_length("t1") == 2 and head_count() == 2
    # The break holds the process's appends from then on, as a read meeting it does.
    raises(ValueError, "audit_chain_integrity", grant, g, scope="s2")
    assert g.chain_length("t1") == 2 and head_count() == 2


# ---------------------------------------------------------------------------------------------
# The engine's own key id grants only what the key the engine holds signed

def writer_key_in_the_engines_row(g, writer):
    keys = g.db.table("reruzuver", "federation_keys")
    g.db.execute(f"UPDATE {keys} SET pubkey_ed25519_base64 = ?, scrub_signature_classical = ? WHERE key_id = ?",
                 (base64.b64encode(writer.public).decode(), base64.b64encode(bytes(64)).decode(), g.me))


@pytest.mark.parametrize("reopened", [False, True], ids=["running", "reopened"])
@pytest.mark.parametrize("rewrite", [None, writer_key_in_the_engines_row], ids=["row untouched", "writer's key in the row"])
def test_a_grant_signed_by_the_key_the_engines_row_is_given_is_not_the_engines(g, identity, rewrite, reopened):
    from test_audit import LOCAL_PUBLIC, sth_signing_bytes
    genuine = grant(g, scope="c")
    writer = Actor()
    if rewrite:
        rewrite(g, writer)
    if reopened:
        rodad_ovizara.reset_engine()
        g.engine = rodad_ovizara.Engine(g.db.dsn, "test-key", **identity)
    position = json.loads(g.engine.audit_next_chain_position("t1"))
    forged = writer.entry("t1", position["next_sequence_number"], bytes.fromhex(position["prev_hash"]),
                          payload={"grantee_key": GRANTEE.key_id, "purpose": "technical", "rationale": "",
                                   "scope": "forged"},
                          subject_kind="trust_grant", subject_id=GRANTEE.key_id, action_type="trust_granted")
    g.engine.audit_record_entry(json.dumps(forged))
    # Nothing answers the writer's grant as the engine's; the engine's own grant still answers.
    assert json.loads(g.engine.lookup_trust_grant(GRANTEE.key_id, "technical", "forged")) == []
    assert [r["scope"] for r in g.rows()] == ["c"]
    (live,) = json.loads(g.engine.lookup_trust_grant(GRANTEE.key_id, "technical", "c"))
    assert (live["grant_id"], live["granter_key"], live["chain_event_id"]) == (genuine["grant_id"], g.me, 1)
    proof = json.loads(g.engine.trust_grant_inclusion_proof(genuine["grant_id"]))
    data = base64.b64decode(proof["leaf_canonical_bytes"])
    assert proof["merkle_proof"]["entry_index"] == 0 and b'"scope":"c"' in data
    root = fold(leaf_hash(data), proof["merkle_proof"]["siblings"])
    assert root == bytes(proof["sth"]["root_hash"]) == mth(leaf_hashes_of(g, "t1"))
    LOCAL_PUBLIC.verify(bytes(proof["sth"]["signature"]["classical"]["signature"]),
                        sth_signing_bytes("tenant:t1", proof["sth"]["tree_size"], root, proof["sth"]["timestamp"]))


# A row under the engine's key id that holds another key, whoever signed it (a writer's key with a
# zero signature, or a stranger's registration of its own key under that id, which is self-signed):
# a grant or a revocation is refused before anything is stored, no head is signed; with the row
# untouched both go on.
def a_self_signed_row_of_another_key(g, writer):
    # The writer puts a genuine registration of another key under the engine's key id in the row,
    # signed by that key itself (the engine refuses to file one under its own derived id).
    from test_federation_keys import canonical
    rec = record(Key(31, g.me))
    g.db.execute(f"UPDATE {g.db.table('reruzuver', 'federation_keys')} SET pubkey_ed25519_base64 = ?, "
                 "pubkey_ml_dsa_65_base64 = ?, registration_envelope = ?, scrub_signature_classical = ?, scrub_signature_pqc = ?, scrub_key_id = ? WHERE key_id = ?",
                 (rec["pubkey_ed25519_base64"], rec["pubkey_ml_dsa_65_base64"],
                  canonical(rec["registration_envelope"]).decode(), rec["scrub_signature_classical"], rec["scrub_signature_pqc"], rec["scrub_key_id"], g.me))


@pytest.mark.parametrize("reopened", [False, True], ids=["running", "reopened"])
@pytest.mark.parametrize("rewrite", [None, writer_key_in_the_engines_row, a_self_signed_row_of_another_key],
                         ids=["row untouched", "writer's key in the row", "a self-signed row of another key"])
@pytest.mark.parametrize("call", ["grant", "revoke"])
def test_a_grant_is_refused_before_anything_is_stored_where_the_engines_row_holds_another_key(g, identity, rewrite,
                                                                                               reopened, call):
    grant(g, scope="c")
    heads = g.db.table("reruzuver", "merkle_sth_log")

    def stored():
        return g.chain_length("t1"), g.db.execute(f"SELECT COUNT(*) FROM {heads} WHERE tenant_id = 't1'").fetchone()[0]

    if rewrite:
        rewrite(g, Actor())
    if reopened:
        rodad_ovizara.reset_engine()
        g.engine = rodad_ovizara.Engine(g.db.dsn, "test-key", **identity)
    before = stored()
    emit = {"grant": lambda: grant(g, scope="c"),
            "revoke": lambda: g.engine.revoke_trust_grant("t1", GRANTEE.key_id, "technical", "c")}[call]
    if not rewrite:
        emit()
        assert stored() == (before[0] + 1, before[1] + 1)
        return
    (held,) = g.db.execute(f"SELECT pubkey_ed25519_base64 FROM {g.db.table('reruzuver', 'federation_keys')} WHERE "
                           "key_id = ?", (g.me,)).fetchone()
    raises(RuntimeError, f"signing: tree head refused: the directory holds Ed25519 key {held} for this engine's key "
           f"id {g.me}; the engine was given {g.engine.local_public_key_b64()}", emit)
    assert stored() == before


# ---------------------------------------------------------------------------------------------
# A lookup costs what its grantee, purpose and scope hold

STRANGER = Key(23, "stranger-key")


# How the stranger's other grants are written: plain, with what the engine's text escapes (a quote,
# a backslash, a control character) in their scope or rationale, or with a field of their own beside
# one of those, each of which reads no differently.
OTHER_SCOPES = [
    ("plain", "scope-{}", {}),
    ("a quote", 'scope "{}"', {}),
    ("a backslash", "scope\\{}", {}),
    ("a tab", "scope\t{}", {}),
    ("a quoted rationale", "scope-{}", {"rationale": 'why "so"'}),
    ("a field of its own and a quote", 'scope "{}"', {"note": 1}),
]


@pytest.mark.parametrize("spelled, beside", [s[1:] for s in OTHER_SCOPES], ids=[s[0] for s in OTHER_SCOPES])
def test_a_lookup_costs_the_same_beside_a_strangers_grants_of_other_scopes(g, spelled, beside):
    # A stranger with one registered key files grants to the grantee through the append, each under
    # a scope of its own (the first in scope "c"): a lookup of scope "c" reads that scope's row and
    # entries alone, so it costs as much beside 400 of them as beside 40.
    from test_blob_holders import fastest
    from test_signer_key_ids import fastest_under

    assert g.engine.put_public_key(text(record(STRANGER))) is None
    stranger = Actor(bytes([23]) * 32)
    filed = {"count": 0, "prev": ZERO}

    def file(count):
        for seq in range(filed["count"] + 1, count + 1):
            payload = {"grantee_key": GRANTEE.key_id, "purpose": "technical", "rationale": "",
                       "scope": "c" if seq == 1 else spelled.format(seq), **(beside if seq > 1 else {})}
            e = stranger.entry("t9", seq, filed["prev"], payload=payload, subject_kind="trust_grant",
                               subject_id=GRANTEE.key_id, action_type="trust_granted")
            g.engine.audit_record_entry(json.dumps(e))
            filed["prev"] = base64.b64decode(e["entry_hash"])
        filed["count"] = count

    lookup = lambda: g.engine.lookup_trust_grant(GRANTEE.key_id, "technical", "c")  # noqa: E731
    file(40)
    (row,) = json.loads(lookup())
    assert (row["granter_key"], row["scope"], row["chain_event_id"], row["tenant_id"]) == \
        (STRANGER.key_id, "c", 1, "t9")
    window = lambda: fastest(lookup, times=5, batch=10)  # noqa: E731
    few = window()
    file(400)
    many = fastest_under(1.5 * few, window)
    assert many < 1.5 * few, (few, many)
    # The same answers: the scope's own grant, and each other scope's.
    assert json.loads(lookup()) == [row]
    (last,) = json.loads(g.engine.lookup_trust_grant(GRANTEE.key_id, "technical", spelled.format(400)))
    assert (last["granter_key"], last["chain_event_id"]) == (STRANGER.key_id, 400)


@pytest.mark.parametrize("analysed", [True, False], ids=["analysed", "as filed"])
def test_a_lookup_costs_the_same_beside_a_strangers_grants_to_its_grantee_in_other_scopes_at_3x10_4(g, analysed):
    # The stranger's grant to the grantee in scope "c", beside 30,000 rows and filings of its grants
    # to the same grantee and purpose under scopes of their own (written straight into the store, as
    # those grants' appends would have left them): a lookup of scope "c" seeks that scope's rows, so it
    # costs what it did beside none (a read of the grantee's rows took 0.9 ms beside 1 and 6.6 ms
    # beside 30,000). So too before PostgreSQL has analysed the tables, when its estimates saw no cost
    # in reading the grantee's rows of every scope, or every grant entry of the tenant (2 ms beside
    # one, 32 ms beside 30,000). The windows are a pause apart: a shared machine's busy spells only
    # add to some.
    if not analysed and g.db.kind != "postgres":
        pytest.skip("PostgreSQL's own analysis of the tables")
    from test_audit import bulk_insert
    from test_blob_holders import fastest
    from test_signer_key_ids import fastest_under

    assert g.engine.put_public_key(text(record(STRANGER))) is None
    stranger = Actor(bytes([23]) * 32)
    payload = {"grantee_key": GRANTEE.key_id, "purpose": "technical", "rationale": "", "scope": "c"}
    g.engine.audit_record_entry(json.dumps(stranger.entry("t9", 1, ZERO, payload=payload, subject_kind="trust_grant",
                                                          subject_id=GRANTEE.key_id, action_type="trust_granted")))
    lookup = lambda: g.engine.lookup_trust_grant(GRANTEE.key_id, "technical", "c")  # noqa: E731
    (row,) = json.loads(lookup())
    assert (row["granter_key"], row["scope"], row["tenant_id"]) == (STRANGER.key_id, "c", "t9")
    window = lambda: fastest(lookup, times=5, batch=10)  # noqa: E731
    one = window()
    grants = g.db.table("reruzuver", "federation_trust_grants")
    filings = g.db.table("reruzuver", "audit_grant_entries") if g.db.kind == "postgres" else "audit_grant_entries"
    log = g.db.table("reruzuver", "audit_log")
    if not analysed:  # the server's own analysis would come within a second of the rows
        for table in (grants, filings, log):
            g.db.execute(f"ALTER TABLE {table} SET (autovacuum_enabled = false)")
    payload_of = lambda n: json.dumps({**payload, "scope": f"other-{n}"}, sort_keys=True, separators=(",", ":"))  # noqa: E731
    for table, changed in ((grants, lambda n: {"grant_id": str(uuid.uuid4()), "chain_event_id": n + 2,
                                               "scope": f"other-{n}"}),
                           (filings, lambda n: {"sequence_number": n + 2, "scope": f"other-{n}"}),
                           (log, lambda n: {"sequence_number": n + 2, "entry_id": str(uuid.uuid4()),
                                            "payload": payload_of(n)})):
        cursor = g.db.execute(f"SELECT * FROM {table} WHERE tenant_id = 't9' AND "
                              f"{'chain_event_id' if table == grants else 'sequence_number'} = 1")
        columns = [d[0] for d in cursor.description]
        (kept,) = cursor.fetchall()
        others = []
        for n in range(30_000):
            other = dict(zip(columns, kept), **changed(n))
            others.append(tuple(other[c] for c in columns))
        bulk_insert(g.db, table, ", ".join(columns), others)
        if g.db.kind == "postgres" and analysed:
            g.db.execute(f"ANALYZE {table}")
    many = fastest_under(1.5 * one, window)
    assert many < 1.5 * one, (one, many)
    # The same answer: the scope's own grant alone.
    assert json.loads(lookup()) == [row]


def test_a_lookup_costs_the_same_beside_a_strangers_repeats_of_one_grant(g):
    # The stranger files one grant (same grantee, purpose and scope as the engine's) again and
    # again: a lookup reads each signer's newest entry of it, so it costs as much beside 1,600
    # repeats as beside 40, and answers the engine's grant and the stranger's newest. (A read of
    # every repeat took 1.6, 4.0 and 14.0 ms beside 1, 800 and 3,200; a loaded 2-core machine has
    # made the flat read take 1.7 times as long in every window of a few seconds.)
    from test_blob_holders import fastest
    from test_signer_key_ids import fastest_under

    assert g.engine.put_public_key(text(record(STRANGER))) is None
    stranger = Actor(bytes([23]) * 32)
    filed = {"count": 0, "prev": ZERO}
    mine = grant(g, tenant="t9", scope="c")

    def file(count):
        for _ in range(filed["count"], count):
            position = json.loads(g.engine.audit_next_chain_position("t9"))
            e = stranger.entry("t9", position["next_sequence_number"], bytes.fromhex(position["prev_hash"]),
                               payload={"grantee_key": GRANTEE.key_id, "purpose": "technical", "rationale": "",
                                        "scope": "c"},
                               subject_kind="trust_grant", subject_id=GRANTEE.key_id, action_type="trust_granted")
            g.engine.audit_record_entry(json.dumps(e))
        filed["count"] = count

    lookup = lambda: g.engine.lookup_trust_grant(GRANTEE.key_id, "technical", "c")  # noqa: E731

    def answered():
        return sorted((r["granter_key"], r["chain_event_id"]) for r in json.loads(lookup()))

    file(40)
    assert answered() == sorted([(g.me, mine["chain_event_id"]), (STRANGER.key_id, 41)])
    window = lambda: fastest(lookup, times=5, batch=10)  # noqa: E731
    few = window()
    file(1600)
    many = fastest_under(2 * few, window)
    assert many < 2 * few, (few, many)
    assert answered() == sorted([(g.me, mine["chain_event_id"]), (STRANGER.key_id, 1601)])


def key_row_copied_as(g, key_id):
    """A key row `key_id` written holding the engine's keys, as a copy of the engine's own row (its
    registration naming the engine's key id)."""
    keys = g.db.table("reruzuver", "federation_keys")
    g.db.execute(f"CREATE TABLE copied_key AS SELECT * FROM {keys} WHERE key_id = ?", (g.me,))
    g.db.execute("UPDATE copied_key SET key_id = ?", (key_id,))
    g.db.execute(f"INSERT INTO {keys} SELECT * FROM copied_key")


def granted_by(g, granter):
    return [r["grant_id"] for r in json.loads(g.engine.list_trust_grants(json.dumps({"granter_key": granter})))]


@pytest.mark.parametrize("reopened", [False, True], ids=["running", "reopened"])
@pytest.mark.parametrize("moved", [False, True], ids=["grant row untouched", "grant row given the copy's key id"])
def test_the_engines_grant_answers_under_no_key_id_but_its_own(g, identity, moved, reopened):
    granted = grant(g)
    key_row_copied_as(g, "authority")
    if moved:
        g.db.execute(f"UPDATE {g.db.table('reruzuver', 'federation_trust_grants')} SET granter_key = 'authority' "
                     "WHERE grant_id = ?", (granted["grant_id"],))
    if reopened:
        rodad_ovizara.reset_engine()
        g.engine = rodad_ovizara.Engine(g.db.dsn, "test-key", **identity)
    assert granted_by(g, "authority") == []
    assert granted_by(g, g.me) == ([] if moved else [granted["grant_id"]])
    looked_up = json.loads(g.engine.lookup_trust_grant(GRANTEE.key_id, "technical", "*"))
    assert [(r["grant_id"], r["granter_key"]) for r in looked_up] == ([] if moved else [(granted["grant_id"], g.me)])
    assert json.loads(g.engine.audit_verify_chain("t1", 1, None))["outcome"] == {"outcome": "ok"}


def test_a_lookup_costs_the_same_beside_keys_nobody_registered_filing_the_grant(g):
    # Keys the directory does not hold each file one entry of the engine's grant (the same grantee,
    # purpose and scope): their entries have no rows, so the lookup walks none of their signers and
    # costs as much beside 800 of them as beside 40, answering the engine's grant alone. (A walk
    # of every signer took 0.47, 3.1 and 19.6 ms on SQLite beside none, 1,000 and 4,000.)
    from test_blob_holders import fastest
    from test_signer_key_ids import fastest_under

    mine = grant(g, tenant="t9", scope="c")
    filed = {"count": 0}

    def file(count):
        for n in range(filed["count"], count):
            position = json.loads(g.engine.audit_next_chain_position("t9"))
            e = Actor((1000 + n).to_bytes(32, "big")).entry(
                "t9", position["next_sequence_number"], bytes.fromhex(position["prev_hash"]),
                payload={"grantee_key": GRANTEE.key_id, "purpose": "technical", "rationale": "", "scope": "c"},
                subject_kind="trust_grant", subject_id=GRANTEE.key_id, action_type="trust_granted")
            g.engine.audit_record_entry(json.dumps(e))
        filed["count"] = count

    lookup = lambda: g.engine.lookup_trust_grant(GRANTEE.key_id, "technical", "c")  # noqa: E731

    def answered():
        return [(r["granter_key"], r["chain_event_id"]) for r in json.loads(lookup())]

    file(40)
    assert answered() == [(g.me, mine["chain_event_id"])]
    window = lambda: fastest(lookup, times=5, batch=10)  # noqa: E731
    few = window()
    file(800)
    many = fastest_under(2 * few, window)
    assert many < 2 * few, (few, many)
    assert answered() == [(g.me, mine["chain_event_id"])]
