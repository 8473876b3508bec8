"""Attestation reads on both back-ends through what uses them: the one-hop trust topology of
federation_directory_query and the live-owner rule of the replicated key apply."""

import json
import uuid

import pytest

import test_blob_holders as b
from conftest import raises
from test_blob_holders import make_node, node  # noqa: F401 (fixtures)
from test_federation_key_listing import insert_keys
from test_federation_keys import AUTHORITY, NODE, OTHER, Key, record, text

T0 = "2026-01-01T00:00:00+00:00"


def attest(db, by, about, kind, envelope=None, weight=None, asserted_at=T0, expires_at=None, tier="federation",
           attestation_id=None):
    db.execute(
        f"INSERT INTO {db.table('reruzuver', 'federation_attestations')} (attestation_id, attesting_key_id, "
        "attested_key_id, attestation_type, weight, asserted_at, expires_at, attestation_envelope, "
        "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, vazariv_row_hash, tier) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 's', ?, ?, 'h', ?)",
        (attestation_id or str(uuid.uuid4()), by, about, kind, weight, asserted_at, expires_at, json.dumps(envelope or {}),
         b"\0" * 32, by, asserted_at, tier))


def query(engine, **flt):
    return json.loads(engine.federation_directory_query(json.dumps(flt)))


def test_trust_topology(store):
    engine, db = store
    insert_keys(db, [(k, T0, "agent", "ref-" + k, True) for k in ("a", "b", "c", "d")])
    # Each scores statement says it is one in its signed bytes (its `score`); the same bytes without
    # it could be any type, and weigh nothing.
    for weight, at in ((0.5, "2026-01-03T00:00:00+00:00"), (None, "2026-01-02T00:00:00+00:00"), (2.0, T0)):
        attest(db, "a", "b", "scores", {"dimension": "skill", "score": 1}, weight, at)
    attest(db, "a", "b", "scores", {"dimension": "care", "score": 1}, 1.5)
    attest(db, "c", "b", "scores", {"dimension": "skill", "score": 1})
    attest(db, "d", "b", "scores", {"score": 1})
    attest(db, "d", "b", "scores", {"dimension": "skill"})  # no type its bytes state: no edge
    attest(db, "d", "c", "delegates_to")                    # c is a delegate
    attest(db, "d", "b", "withdraws", asserted_at="2026-01-05T00:00:00+00:00")
    attest(db, "a", "b", "scores", {"dimension": "skill"}, 9.0, tier="local")  # never read
    topo = query(engine, grantee_key="b")
    assert [n["key_id"] for n in topo["nodes"]] == ["a", "b", "c"]
    assert topo["nodes"][0] == {"key_id": "a", "identity_type": "agent", "identity_ref": "ref-a"}
    assert [(e["to_key"], e["purpose"], e["weight"], e["edge_type"]) for e in topo["edges"]] == [
        ("a", "care", 1.5, "direct"), ("a", "skill", 3.5, "direct"), ("c", "skill", 1.0, "delegated")]
    skill = topo["edges"][1]
    assert skill["from_key"] == "b" and skill["scope"] == "skill" and skill["granted_at"] == "2026-01-01T00:00:00Z"
    revoked = query(engine, grantee_key="b", include_revoked=True)
    adversarial = [e for e in revoked["edges"] if e["edge_type"] == "adversarial"]
    assert adversarial == [{"from_key": "b", "to_key": "d", "purpose": "", "scope": "", "weight": 1.0,
                            "edge_type": "adversarial", "granted_at": "2026-01-01T00:00:00Z",
                            "revoked_at": "2026-01-05T00:00:00Z"}]
    assert [e["purpose"] for e in query(engine, grantee_key="b", purpose="skill")["edges"]] == ["skill", "skill"]
    assert query(engine, granter_key="a", grantee_key="c") == {"nodes": [], "edges": []}
    assert query(engine, granter_key="") == {"nodes": [], "edges": []}
    for flt in ({}, {"purpose": "x", "include_revoked": True}, {"granter_key": None}):
        raises(ValueError, "federation_invalid_argument", engine.federation_directory_query, json.dumps(flt))
    for bad in ('{"include_revoked": null, "granter_key": "a"}', '{"granter_key": "a", "granter_key": "b"}', "[]",
                '{"granter_key": "a"} x'):
        with pytest.raises(ValueError) as exc:
            engine.federation_directory_query(bad)
        assert str(exc.value).startswith("FederationDirectoryFilter decode: ")


def edges(engine, **flt):
    """(from_key, to_key, purpose, edge_type, revoked_at) of each edge the query answers."""
    return [(e["from_key"], e["to_key"], e["purpose"], e["edge_type"], e.get("revoked_at"))
            for e in query(engine, **flt)["edges"]]


def reference(kind, named_id, named_type):
    """A retraction's envelope in its three-member wire form: the reference, naming no subject."""
    return {"kind": kind, "references_attestation_id": named_id, "references_attestation_type": named_type}


SCORED = ["00000000-0000-4000-8000-0000000000a1", "00000000-0000-4000-8000-0000000000a2"]
CLAIM, DELEGATION = "00000000-0000-4000-8000-0000000000c1", "00000000-0000-4000-8000-0000000000d1"


# "a" scores "b" in two dimensions; "b" holds bytes, and "a" delegated to "b". A retraction by "a"
# about "b" names one of these by its id and type. One of a score revokes the pair, every dimension
# of it, whether it was signed before the scores or after them; one of a statement no edge is folded
# from (the holder's claim, the delegation) takes back that statement alone and revokes no pair.
@pytest.mark.parametrize("kind", ["withdraws", "recants"])
@pytest.mark.parametrize("at", ["2025-12-31T00:00:00+00:00", "2026-01-05T00:00:00+00:00"],
                         ids=["signed-before-the-scores", "signed-after-them"])
@pytest.mark.parametrize("named, named_type, revokes", [
    (SCORED[0], "scores", True),
    (CLAIM, "holds_bytes:sha256:abcd1234", False),
    (DELEGATION, "delegates_to", False),
], ids=["a-score", "a-holder-claim", "a-delegation"])
def test_a_retraction_revokes_the_pair_only_for_a_statement_the_topology_folds(store, kind, at, named, named_type,
                                                                                revokes):
    engine, db = store
    insert_keys(db, [(k, T0, "agent", "ref-" + k, True) for k in ("a", "b")])
    for i, dimension in enumerate(("care:v1", "skill:v1")):
        attest(db, "a", "b", "scores", {"dimension": dimension, "score": 1}, attestation_id=SCORED[i])
    attest(db, "b", "b", "holds_bytes:sha256:abcd1234", {"evidence_refs": ["abcd1234" + "0" * 56],
                                                         "kind": "holds_bytes"}, attestation_id=CLAIM)
    attest(db, "a", "b", "delegates_to", {"kind": "delegates_to", "delegate_key_id": "b", "scope": ["s"]},
           attestation_id=DELEGATION)
    live = [("b", "a", "care:v1", "direct", None), ("b", "a", "skill:v1", "direct", None)]
    for flt in ({"granter_key": "a"}, {"grantee_key": "b"}, {"granter_key": "a", "grantee_key": "b"}):
        assert edges(engine, **flt) == live
    attest(db, "a", "b", kind, reference(kind, named, named_type), asserted_at=at)
    revoked_at = at.replace("+00:00", "Z")
    for flt in ({"granter_key": "a"}, {"grantee_key": "b"}, {"granter_key": "a", "grantee_key": "b"}):
        assert edges(engine, **flt) == ([] if revokes else live)
        assert edges(engine, include_revoked=True, **flt) == (
            [("b", "a", "care:v1", "adversarial", revoked_at), ("b", "a", "skill:v1", "adversarial", revoked_at)]
            if revokes else live)


OWNER = {"dimension": "ownership:responsible_party:node:v1"}


@pytest.mark.parametrize("setup, outcome", [
    (lambda db: attest(db, AUTHORITY.key_id, NODE.key_id, "delegates_to", OWNER), "upgraded"),
    (lambda db: attest(db, AUTHORITY.key_id, NODE.key_id, "delegates_to", {"delegation_purpose": "owner_binding"}),
     "upgraded"),
    (lambda db: None, "refused"),
    (lambda db: (attest(db, AUTHORITY.key_id, NODE.key_id, "delegates_to", OWNER),
                 attest(db, "user-2", NODE.key_id, "delegates_to", OWNER)), "refused"),
    # An end beside the binding's signature, which its owner did not sign, leaves the owner the owner.
    (lambda db: attest(db, AUTHORITY.key_id, NODE.key_id, "delegates_to", OWNER, expires_at="2026-01-02T00:00:00+00:00"),
     "upgraded"),
    (lambda db: attest(db, AUTHORITY.key_id, NODE.key_id, "delegates_to", dict(OWNER, expires_at="2026-01-02T00:00:00Z"),
                       expires_at="2026-01-02T00:00:00+00:00"), "refused"),
    (lambda db: attest(db, AUTHORITY.key_id, NODE.key_id, "delegates_to", dict(OWNER, valid_until="2026-01-02T00:00:00Z")),
     "refused"),
    (lambda db: (attest(db, AUTHORITY.key_id, NODE.key_id, "delegates_to", OWNER),
                 attest(db, AUTHORITY.key_id, NODE.key_id, "withdraws")), "refused"),
    (lambda db: attest(db, "agent-1", NODE.key_id, "delegates_to", OWNER), "refused"),
])
def test_a_self_signed_row_adopts_a_replicated_anchor_only_under_one_live_owner(store, setup, outcome):
    engine, db = store
    engine.register_federation_key(text(record(AUTHORITY)))
    # The anchor's signer holds authority over the node only as its one live owner (a user).
    db.execute(f"UPDATE {db.table('reruzuver', 'federation_keys')} SET identity_type = 'user' WHERE key_id = ?",
               (AUTHORITY.key_id,))
    engine.put_public_key(text(record(NODE, identity_type="node")))
    insert_keys(db, [("user-1", T0, "user", "u1", True), ("user-2", T0, "steward, user", "u2", True),
                     ("agent-1", T0, "agent", "a1", True)])
    # A user's power is its registration's word: the second user's row states its type.
    db.execute(f"UPDATE {db.table('reruzuver', 'federation_keys')} SET registration_envelope = ? WHERE key_id = ?",
               (json.dumps({"key_id": "user-2", "identity_type": "steward, user"}), "user-2"))
    setup(db)
    anchored = record(NODE, scrubber=AUTHORITY, identity_type="node")
    assert engine.apply_replicated_key_record(text(anchored)) == outcome
    row = json.loads(engine.lookup_public_key(NODE.key_id))
    assert row["scrub_key_id"] == (AUTHORITY.key_id if outcome == "upgraded" else NODE.key_id)
    if outcome == "upgraded":
        assert engine.apply_replicated_key_record(text(anchored)) == "unchanged"


NODE_OWNER = Key(5, "node-owner-key")


# Who vouches for the owned node's own registration; whether the replicated record anchors it.
@pytest.mark.parametrize("vouching, outcome", [
    (NODE_OWNER, "upgraded"),   # the node's one live owner
    (OTHER, "refused"),         # any other registered key
])
def test_a_replicated_anchor_of_an_owned_node_is_vouched_by_its_owner(store, vouching, outcome):
    engine, db = store
    engine.register_federation_key(text(record(NODE_OWNER, identity_type="user")))
    engine.register_federation_key(text(record(OTHER)))
    engine.put_public_key(text(record(NODE, identity_ref="node-ref", identity_type="node")))
    attest(db, NODE_OWNER.key_id, NODE.key_id, "delegates_to", OWNER)
    anchored = dict(record(NODE, scrubber=vouching, identity_type="node"), identity_ref="someone-else")
    assert engine.apply_replicated_key_record(text(anchored)) == outcome
    row = json.loads(engine.lookup_public_key(NODE.key_id))
    assert row["scrub_key_id"] == (vouching.key_id if outcome == "upgraded" else NODE.key_id)
    # Under its own identity whoever vouched: an envelope silent on identity_ref keeps the row's.
    assert [r["key_id"] for r in json.loads(engine.lookup_keys_for_identity("node-ref"))] == [NODE.key_id]


# The engine scores a holder in two dimensions. Evicting the holder withdraws its claims with
# withdrawals about it, which end the claims and leave the engine's scores of it standing; the
# control, the engine's withdrawal of one of its scores in the wire form, takes back the pair.
@pytest.mark.parametrize("taken_back", ["its-claims-by-eviction", "one-score", "both"])
def test_evicting_a_holder_leaves_the_engines_scores_of_it(node, taken_back):
    engine, _, own = node
    scores = [engine.emit_attestation(json.dumps({
        "attestation_type": "scores", "attested_key_id": b.A.key_id,
        "attestation_envelope": {"dimension": dimension, "score": 1}})) for dimension in ("care:v1", "skill:v1")]
    data = b"bytes the scored key holds"
    b.claim(engine, b.A, b.store_inline(engine, data))
    live = [(b.A.key_id, own, "care:v1", "direct"), (b.A.key_id, own, "skill:v1", "direct")]

    def standing(**flt):
        return [row[:4] for row in edges(engine, **flt)]

    if taken_back != "one-score":
        report = json.loads(engine.evict_actor_json(b.A.key_id, b.iso(0)))
        assert (report["withdraws_emitted"], report["withdraws_failed"]) == (1, 0)
        assert b.A.key_id not in b.holders(engine, b.sha(data))[0]
    if taken_back != "its-claims-by-eviction":
        engine.emit_attestation(json.dumps({
            "attestation_type": "withdraws", "attested_key_id": b.A.key_id,
            "attestation_envelope": reference("withdraws", scores[1], "scores")}))
    for flt in ({"granter_key": own}, {"grantee_key": b.A.key_id}):
        if taken_back == "its-claims-by-eviction":
            assert standing(**flt) == live
            assert standing(include_revoked=True, **flt) == live
        else:
            assert standing(**flt) == []
            assert standing(include_revoked=True, **flt) == [
                (b.A.key_id, own, "care:v1", "adversarial"), (b.A.key_id, own, "skill:v1", "adversarial")]
