"""Delegations and steward bindings on both back-ends: the engine's grants, steward binds and
withdrawals, the listing, the graph, scoped reachability, the steward queries, the node owner and
the admission rules that walk the edges (withdrawals, owner bindings, bindings over user keys),
provenance chains and rooting (the confirmed binding and the rejections behind the anchor check
end to end under the shared deployment genesis, in fresh interpreters).

The engine's own edges are made through the methods by an engine with a local Ed25519 + ML-DSA-65
identity registered in its directory; edges between other keys are signed here with
`cryptography` keys registered through the key directory and stored with put_attestation.
"""

import copy
import datetime
import hashlib
import itertools
import json
import os
import pathlib
import time
import uuid

import pytest

import deployment_genesis as genesis
from key_standing import IN_FORCE, STANDINGS, register_in_standing
import rodad_ovizara
from conftest import raises
from racing import in_processes_held, in_threads_held, write_lock

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")
from test_federation_keys import Key, b64, canonical, record, text  # noqa: E402
from test_attestations import second_dsn  # noqa: E402,F401
from test_federation_topology import attest  # noqa: E402
from test_revocations import put as put_revocation, revocation  # noqa: E402
from test_nul_refusal import row_counts  # noqa: E402

A, B, C, T = Key(41, "a-key"), Key(42, "b-key"), Key(43, "c-key"), Key(44, "t-key")
U1, U2 = Key(45, "user-one"), Key(46, "user-two")
NODE = Key(47, "node-key")
WITNESS = Key(48, "witness-key")
MINOR = Key(49, "minor-user")
STRANGER = Key(50, "stranger-key")
ROLES = {U1: "user", U2: "user", NODE: "node", WITNESS: "witness", MINOR: "user"}

BASE = datetime.datetime(2026, 1, 2, tzinfo=datetime.timezone.utc)
_clock = itertools.count(1)
ASSERTED = {}  # attestation_id -> asserted_at as written
PAST = "2026-01-01T00:00:00Z"
FUTURE = "2099-01-01T00:00:00Z"


def iso(t):
    return t.isoformat().replace("+00:00", "Z")


def at(seconds):
    return iso(BASE + datetime.timedelta(seconds=seconds))


def register(engine, *keys):
    for key in keys:
        engine.put_public_key(text(record(key, identity_type=ROLES.get(key, "agent"))))


DIRECTORY = (A, B, C, T, U1, U2, NODE, WITNESS, MINOR, STRANGER)


@pytest.fixture
def directory(engine):
    register(engine, *DIRECTORY)
    return engine


def signed(engine, signer, attested, type_, envelope, ts=None, dated=True, **changes):
    """Stores an attestation by `signer` about `attested`, each one later than the one before
    (or at `ts`).

    Every statement signs its own assertion time (unless not `dated`), so two of them are never one
    signed statement; a retraction by reference keeps the three members of its wire form and names
    its subject through the statement it references."""
    ts = ts or at(next(_clock))
    if "references_attestation_id" not in envelope:
        if dated:
            envelope = dict(envelope, asserted_at=ts)
        if attested.key_id != signer.key_id and not {"attested_key_id", "delegate_key_id"} & envelope.keys():
            # A statement about another key names it in what is signed.
            envelope = dict(envelope, attested_key_id=attested.key_id)
    body = canonical(envelope)
    ed = signer.ed.sign(body)
    rec = {
        "attestation_id": str(uuid.uuid4()), "attesting_key_id": signer.key_id, "attested_key_id": attested.key_id,
        "attestation_type": type_, "asserted_at": ts, "attestation_envelope": envelope,
        "original_content_hash": hashlib.sha256(body).hexdigest(), "scrub_signature_classical": b64(ed),
        "scrub_signature_pqc": b64(signer.ml.sign(body + ed)), "scrub_key_id": signer.key_id,
        "scrub_timestamp": ts, "pqc_completed_at": ts, "vazariv_row_hash": "",
    }
    rec.update(changes)
    engine.put_attestation(json.dumps({"attestation": rec}))
    ASSERTED[rec["attestation_id"]] = ts
    return rec["attestation_id"]


def grant(engine, granter, delegate, scope=("s",), sub=False, **changes):
    envelope = {"kind": "delegates_to", "dimension": "self:delegates_to:v1", "delegate_key_id": delegate.key_id,
                "scope": list(scope) if isinstance(scope, (list, tuple)) else scope, "sub_delegation": sub}
    envelope.update(changes.pop("envelope", {}))
    return signed(engine, granter, delegate, "delegates_to", envelope, **changes)


def own(engine, owner, node, **changes):
    envelope = {"kind": "delegates_to", "dimension": "ownership:responsible_party:node:v1",
                "delegation_purpose": "responsible_for", "delegate_key_id": node.key_id, "scope": ["infra:relay"],
                "sub_delegation": False}
    return signed(engine, owner, node, "delegates_to", envelope, **changes)


def own_until(engine, owner, node, end):
    """An owner binding whose envelope signs its end, the row carrying the same."""
    envelope = {"kind": "delegates_to", "dimension": "ownership:responsible_party:node:v1",
                "delegation_purpose": "responsible_for", "delegate_key_id": node.key_id, "scope": ["infra:relay"],
                "sub_delegation": False, "expires_at": end}
    return signed(engine, owner, node, "delegates_to", envelope, expires_at=end)


def withdraw(engine, granter, delegate, ref=None, type_="withdraws", ref_type="delegates_to"):
    envelope = {"kind": type_}
    if ref is not None:
        envelope.update(references_attestation_id=ref, references_attestation_type=ref_type)
    return signed(engine, granter, delegate, type_, envelope)


def assure_age(engine, key, band):
    signed(engine, WITNESS, key, f"age_assurance:{band}:v1", {"dimension": f"age_assurance:{band}:v1"})


def revoke_key(engine, key, n=1):
    put_revocation(engine, revocation(n, signer=key))


def issued(engine, key):
    return json.loads(engine.list_attestations_by(key.key_id))


# --- The engine's own grants ---------------------------------------------------------------------


def hybrid_identity(make_engine, tmp_path, **kwargs):
    """An engine whose local identity (both halves) is a registered user key in its own directory,
    and that key id."""
    seed = tmp_path / "ed.seed"
    seed.write_bytes(bytes(range(32)))
    seed.chmod(0o600)
    pqc = tmp_path / "pqc.seed"
    pqc.write_bytes(b"\x11" * 32)
    pqc.chmod(0o600)
    engine = make_engine(local_key_id="lk", local_key_path=str(seed), local_pqc_key_id="pk",
                         local_pqc_key_path=str(pqc), **kwargs)
    key_id = engine.register_self_federation_key("user", "self")
    register(engine, A, B, NODE, U2)
    return engine, key_id


@pytest.fixture
def emitter(make_engine, tmp_path):
    return hybrid_identity(make_engine, tmp_path)


def test_grant_delegation_stores_the_signed_envelope(emitter):
    engine, me = emitter
    attestation_id = engine.grant_delegation(A.key_id, ["s1", "s2", "s1"], True)
    assert uuid.UUID(attestation_id).version == 4 and attestation_id == attestation_id.lower()
    [row] = json.loads(engine.delegations_to_json(A.key_id))
    assert list(row["attestation_envelope"]) == sorted(row["attestation_envelope"])
    # The grant signs its assertion time with what it grants.
    envelope = dict(row["attestation_envelope"])
    signed_at = datetime.datetime.fromisoformat(envelope.pop("asserted_at"))
    assert signed_at == datetime.datetime.fromisoformat(row["asserted_at"])
    assert envelope == {"attestation_id": attestation_id, "attestation_type": "delegates_to",
                        "delegate_key_id": A.key_id, "dimension": "self:delegates_to:v1", "kind": "delegates_to",
                        "scope": ["s1", "s2", "s1"], "sub_delegation": True}
    assert list(row) == ["attestation_id", "attesting_key_id", "attested_key_id", "attestation_type", "asserted_at",
                         "attestation_envelope", "original_content_hash", "scrub_signature_classical",
                         "scrub_signature_pqc", "scrub_key_id", "scrub_timestamp", "pqc_completed_at",
                         "vazariv_row_hash"]
    assert row["attesting_key_id"] == row["scrub_key_id"] == me and row["attestation_id"] == attestation_id
    assert row["original_content_hash"] == hashlib.sha256(canonical(row["attestation_envelope"])).hexdigest()
    # The same grant twice is two rows.
    assert engine.grant_delegation(A.key_id, [], False) != attestation_id
    assert json.loads(engine.delegations_to_json(A.key_id))[0]["attestation_envelope"]["scope"] == []


def at_a_peer(engine, me, second_dsn, *keys):
    """The rows the engine's key emitted, and a second engine that knows that key and `keys`."""
    rows = {r["attestation_id"]: r for r in json.loads(engine.list_attestations_by(me))}
    own_row = engine.lookup_public_key(me)
    rodad_ovizara.reset_engine()
    peer = rodad_ovizara.Engine(second_dsn, "peer-key")
    peer.put_public_key(json.dumps({"record": json.loads(own_row)}))
    register(peer, *keys)
    return rows, peer


# The engine binds NODE (X), withdraws X and binds NODE again (Y); a relay carries the rows to a peer.
# Each signs its own id, so the relay can neither file Y under X for the old withdrawal to end it
# nor file Y under an id of its own that the engine's withdrawals would never reach; the rows as the
# engine made them leave it the owner at the peer.
@pytest.mark.parametrize("relabelled", ["under-the-withdrawn-id", "under-a-new-id"])
def test_the_engines_bindings_reach_a_peer_only_under_their_own_ids(emitter, second_dsn, relabelled):
    engine, me = emitter
    x = engine.steward_bind(NODE.key_id, ["infra:relay"], "responsible_for")
    w = engine.revoke_delegation(x, NODE.key_id)
    y = engine.steward_bind(NODE.key_id, ["infra:relay"], "responsible_for")
    rows, peer = at_a_peer(engine, me, second_dsn, NODE, U2)

    def deliver(row, **typed):
        return peer.put_attestation(json.dumps({"attestation": dict(row, vazariv_row_hash="", **typed)}))

    other_id = x if relabelled == "under-the-withdrawn-id" else str(uuid.UUID(int=33, version=4))
    raises(ValueError, "federation_invalid_argument", deliver, rows[y], attestation_id=other_id)
    for attestation_id in (w, x, y):
        assert deliver(rows[attestation_id]) is None
    assert peer.owner_of_json(NODE.key_id) == json.dumps(me)
    raises(ValueError, "federation_node_already_owned", own, peer, U2, NODE)


# The engine binds NODE and withdraws the binding; at a peer a stranger filed a row of its own first
# under the withdrawal's id (its bytes stating that id or not, the engine's leaving it unstated), or
# under the binding's: the rows the engine emitted, relayed as they stand, still end the binding
# there.
@pytest.mark.parametrize("taken", ["withdrawal-id-stated", "withdrawal-id-unstated", "binding-id", "none"])
def test_the_engines_withdrawal_reaches_its_binding_at_a_peer_whatever_a_stranger_filed(emitter, second_dsn, taken):
    engine, me = emitter
    x = engine.steward_bind(NODE.key_id, ["infra:relay"], "responsible_for")
    w = engine.revoke_delegation(x, NODE.key_id)
    rows, peer = at_a_peer(engine, me, second_dsn, NODE, STRANGER)
    assert "attestation_id" not in rows[w]["attestation_envelope"]
    if taken != "none":
        under = x if taken == "binding-id" else w
        envelope = {"dimension": "helpfulness:v2", "score": 1}
        if taken == "withdrawal-id-stated":
            envelope["attestation_id"] = under
        signed(peer, STRANGER, STRANGER, "scores", envelope, attestation_id=under)
    for attestation_id in (x, w):
        assert peer.put_attestation(json.dumps({"attestation": dict(rows[attestation_id], vazariv_row_hash="")})) is None
    assert peer.owner_of_json(NODE.key_id) == "null"
    assert peer.is_steward_bound_json(NODE.key_id) == "false"
    if taken != "none":
        assert [r["attestation_id"] for r in issued(peer, STRANGER)] == [under]


# The engine promotes a score about A and then its withdrawal of it; at a peer a stranger filed a row
# of its own first under the score's id (its bytes stating that id or not; the engine's leave it
# unstated) or under the withdrawal's: the rows as the engine emitted them, relayed in either order,
# weigh the score there until the withdrawal arrives, and end it once both have.
@pytest.mark.parametrize("withdrawal_first", [False, True], ids=["score-first", "withdrawal-first"])
@pytest.mark.parametrize("taken", ["score-id-stated", "score-id-unstated", "withdrawal-id", "none"])
def test_the_engines_promoted_withdrawal_ends_its_score_at_a_peer_whatever_a_stranger_filed(
        emitter, second_dsn, taken, withdrawal_first):
    engine, me = emitter

    def promoted(type_, envelope):
        local_id = engine.attestation_insert_local(json.dumps(
            {"attesting_key_id": me, "attested_key_id": A.key_id, "attestation_type": type_,
             "attestation_envelope": envelope}))
        assert engine.attestation_promote(local_id) is True
        return local_id

    x = promoted("scores", {"dimension": "care:v1", "score": 1, "attested_key_id": A.key_id})
    w = promoted("withdraws", {"kind": "withdraws", "dimension": "withdraws:v1", "references_attestation_id": x,
                               "references_attestation_type": "scores"})
    rows, peer = at_a_peer(engine, me, second_dsn, A, STRANGER)
    assert "attestation_id" not in rows[x]["attestation_envelope"]

    def weights():
        topology = json.loads(peer.federation_directory_query(json.dumps({"granter_key": me})))
        return [(e["from_key"], e["weight"]) for e in topology["edges"] if e["purpose"] == "care:v1"]

    if taken != "none":
        under = w if taken == "withdrawal-id" else x
        envelope = {"dimension": "helpfulness:v2", "score": 1}
        if taken == "score-id-stated":
            envelope["attestation_id"] = under
        signed(peer, STRANGER, STRANGER, "scores", envelope, attestation_id=under)
    deliver = lambda i: peer.put_attestation(json.dumps({"attestation": dict(rows[i], vazariv_row_hash="")}))  # noqa: E731
    if withdrawal_first:
        # Kept until its score arrives, whatever stranger's row about another key holds the
        # score's id, and answered so.
        assert deliver(w) is None
        assert deliver(x) is None
    else:
        assert deliver(x) is None
        assert weights() == [(A.key_id, 1.0)]
        assert deliver(w) is None
    assert weights() == []
    assert sorted(r["attestation_id"] for r in json.loads(peer.list_attestations_by(me))) == sorted([x, w])
    if taken != "none":
        assert [r["attestation_id"] for r in issued(peer, STRANGER)] == [under]


OWNER_SHAPE = {"dimension": "ownership:responsible_party:node:v1", "delegation_purpose": "responsible_for",
               "sub_delegation": False}
GENERAL_SHAPE = {"dimension": "self:delegates_to:v1", "sub_delegation": False}


@pytest.mark.parametrize("call, shape", [
    (lambda e, k: e.grant_delegation(k, ["infra:x"], True, "responsible_for"), OWNER_SHAPE),
    (lambda e, k: e.grant_delegation(k, ["infra:x"], False, delegation_purpose="Responsible_For"), GENERAL_SHAPE),
    (lambda e, k: e.grant_delegation(k, ["infra:x"], False, ""), GENERAL_SHAPE),
    (lambda e, k: e.steward_bind(k, ["infra:x"]), GENERAL_SHAPE),
    (lambda e, k: e.steward_bind(k, ["infra:x"], None), GENERAL_SHAPE),
    (lambda e, k: e.steward_bind(node_or_agent_key_id=k, infra_scopes=["infra:x"],
                                 delegation_purpose="responsible_for"), OWNER_SHAPE),
])
def test_owner_binding_shape(emitter, call, shape):
    engine, _ = emitter
    call(engine, NODE.key_id)
    [row] = json.loads(engine.delegations_to_json(NODE.key_id))
    envelope = row["attestation_envelope"]
    assert {k: envelope.get(k) for k in shape} == shape
    if "delegation_purpose" not in shape:
        assert "delegation_purpose" not in envelope


def test_an_owner_binding_by_the_engine_makes_it_the_owner(emitter):
    engine, me = emitter
    assert engine.owner_of_json(NODE.key_id) == "null"
    grant_id = engine.steward_bind(NODE.key_id, ["infra:relay"], "responsible_for")
    assert engine.owner_of_json(NODE.key_id) == json.dumps(me)
    engine.steward_bind(NODE.key_id, ["infra:relay"], "responsible_for")  # the owner may bind again
    engine.revoke_delegation(grant_id, NODE.key_id)
    # The withdrawal names the first binding only; the second one still stands.
    assert engine.owner_of_json(NODE.key_id) == json.dumps(me)


def test_delegation_refusals_store_nothing(emitter):
    engine, _ = emitter
    raises(ValueError, "federation_node_agency_forbidden", engine.steward_bind, NODE.key_id, ["chat"])
    raises(ValueError, "federation_invalid_argument", engine.grant_delegation, "nobody", ["s"], False)
    # A user key whose age nobody assured cannot be stewarded.
    raises(ValueError, "federation_user_target_steward_binding_forbidden", engine.grant_delegation, U2.key_id,
           ["s"], False)
    for key in (NODE, U2):
        assert engine.delegations_to_json(key.key_id) == "[]"
    assert engine.delegations_to_json("nobody") == "[]"


def test_revoke_delegation_withdraws_the_grant_it_names(emitter):
    engine, me = emitter
    grant_id = engine.grant_delegation(A.key_id, ["s"], False)
    assert engine.reachable_under_scope_with_reasons(me, A.key_id, "s", 1) == "reachable"
    withdrawal = engine.revoke_delegation(grant_id, A.key_id)
    [w] = [r for r in json.loads(engine.list_attestations_by(me)) if r["attestation_id"] == withdrawal]
    assert w["attestation_type"] == "withdraws" and w["withdraws_admission_rule"] == 1
    assert w["attestation_envelope"] == {"kind": "withdraws", "references_attestation_id": grant_id,
                                         "references_attestation_type": "delegates_to"}
    # The listing keeps the grant and never shows the withdrawal.
    assert [r["attestation_id"] for r in json.loads(engine.delegations_to_json(A.key_id))] == [grant_id]
    assert engine.reachable_under_scope_with_reasons(me, A.key_id, "s", 1) == "retracted_at_root"
    # A new grant after the withdrawal stands.
    engine.grant_delegation(A.key_id, ["s"], False)
    assert engine.reachable_under_scope(me, A.key_id, "s", 1) is True
    # A withdrawal names its subject through the statement it references: one that references
    # nothing stored yet binds no subject, and is kept, listed nowhere, until that statement comes.
    before = json.loads(engine.list_attestations_by(me))
    assert engine.revoke_delegation("00000000-0000-4000-8000-000000000000", B.key_id)
    assert json.loads(engine.list_attestations_by(me)) == before


# The ceremonies sign federation-tier statements, which need both halves of the local identity:
# without it, or with its Ed25519 key alone, each is refused before anything is signed or stored.
@pytest.mark.parametrize("call", [
    lambda e: e.grant_delegation(A.key_id, ["s"], False),
    lambda e: e.steward_bind(A.key_id, ["infra:x"]),
    lambda e: e.revoke_delegation("x", A.key_id),
    lambda e: e.add_moderator("c-x", A.key_id, "moderate"),
    lambda e: e.remove_moderator("c-x", "x", A.key_id, "moderate"),
    lambda e: e.file_moderation(hashlib.sha256(b"content").hexdigest(), "c-x", "moderate", "spam"),
], ids=["grant_delegation", "steward_bind", "revoke_delegation", "add_moderator", "remove_moderator",
        "file_moderation"])
def test_the_ceremonies_need_a_local_signer(directory, make_engine, tmp_path, call):
    refusal = ("this emit ceremony requires a PQC-configured local signer (construct the engine with "
               "local_pqc_key_id + local_pqc_key_path)")
    raises(ValueError, refusal, call, directory)
    rodad_ovizara.reset_engine()
    seed = tmp_path / "ed.seed"
    seed.write_bytes(bytes(range(32)))
    seed.chmod(0o600)
    classical_only = make_engine(local_key_id="lk", local_key_path=str(seed))
    me = classical_only.register_self_federation_key("agent", "self")
    raises(ValueError, refusal, call, classical_only)
    assert json.loads(classical_only.list_attestations_by(me)) == []


@pytest.fixture
def emitter_db(db, make_engine, tmp_path):
    """An emitter (as `emitter`) on the `db` database, with the database."""
    engine, me = hybrid_identity(make_engine, tmp_path, dsn=db.dsn)
    return engine, db, me


WITHDRAWALS = {
    "revoke_delegation": lambda e, target, key: e.revoke_delegation(target, key),
    "remove_moderator": lambda e, target, key: e.remove_moderator("c-x", target, key, "moderate"),
}
KEY_FIELD = {"revoke_delegation": "delegate_key_id", "remove_moderator": "moderator_key_id"}


# Both ids of a withdrawal are indexed in the store: held to the one id bound (512 bytes) before any
# write, alike on both back-ends; an id at the bound is taken.
@pytest.mark.parametrize("method", WITHDRAWALS)
@pytest.mark.parametrize("long_field", ["target_attestation_id", "key"])
def test_a_withdrawal_bounds_its_ids(emitter_db, method, long_field):
    engine, db, me = emitter_db
    call = WITHDRAWALS[method]
    field = KEY_FIELD[method] if long_field == "key" else long_field
    unknown = str(uuid.uuid4())
    before = row_counts(db)
    for n in (513, 3000, 100_000):
        args = ("t" * n, A.key_id) if long_field == "target_attestation_id" else (unknown, "k" * n)
        with pytest.raises(ValueError) as exc:
            call(engine, *args)
        assert exc.value.args == ("federation_invalid_argument", f"{field} is longer than 512 bytes")
    assert row_counts(db) == before
    args = ("t" * 512, A.key_id) if long_field == "target_attestation_id" else (unknown, "k" * 512)
    assert call(engine, *args)


EMISSIONS = {
    "grant_delegation": lambda e, n: e.grant_delegation(n, ["read"], False),
    "steward_bind": lambda e, n: e.steward_bind(n, ["infra"]),
    "add_moderator community_id": lambda e, n: e.add_moderator(n, A.key_id, "moderate"),
    "add_moderator moderator_key_id": lambda e, n: e.add_moderator("c-x", n, "moderate"),
    "emit_attestation_self attestation_type": lambda e, n: e.emit_attestation_self(
        json.dumps({"attestation_type": n, "attestation_envelope": {}})),
    "emit_attestation_self attested_key_id": lambda e, n: e.emit_attestation_self(
        json.dumps({"attestation_type": "vouches", "attested_key_id": n, "attestation_envelope": {}})),
}
# What the refusal names beside its kind: the argument the binding bounds, or the record's member
# (logged, the kind alone raised) that the store's write bounds.
BOUNDED = {"grant_delegation": "delegate_key_id", "steward_bind": "node_or_agent_key_id",
           "add_moderator community_id": "community_id", "add_moderator moderator_key_id": "moderator_key_id"}


# The key ids and the attestation type an emission stores are indexed: held to the one id bound
# (512 bytes, random hex that no compression shortens) before anything is stored, alike on both
# back-ends; a text at the bound is taken.
@pytest.mark.parametrize("method", EMISSIONS)
def test_an_emission_bounds_the_texts_it_indexes(emitter_db, method):
    engine, db, me = emitter_db
    call = EMISSIONS[method]
    before = row_counts(db)
    for n in (513, 3000):
        with pytest.raises(ValueError) as exc:
            call(engine, os.urandom(n).hex()[:n])
        expected = ("federation_invalid_argument", f"{BOUNDED[method]} is longer than 512 bytes") \
            if method in BOUNDED else ("federation_invalid_argument",)
        assert exc.value.args == expected
    assert row_counts(db) == before
    # At the bound: a key registered under an id of 512 bytes, or a text of that length.
    at_bound = os.urandom(256).hex()
    engine.put_public_key(text(record(Key(81, at_bound), identity_ref="at-bound")))
    assert call(engine, at_bound)


# A withdrawal is one statement: sent again, of a grant stored or of one not (yet) stored, it
# answers the id under which the first stands, and no read finds another.
@pytest.mark.parametrize("method", WITHDRAWALS)
@pytest.mark.parametrize("target_stored", [True, False], ids=["stored", "not-stored"])
def test_a_withdrawal_sent_again_answers_the_id_it_stands_under(emitter_db, method, target_stored):
    engine, db, me = emitter_db
    call = WITHDRAWALS[method]
    target = engine.grant_delegation(A.key_id, ["s"], False) if target_stored else str(uuid.uuid4())
    first = call(engine, target, A.key_id)
    assert call(engine, target, A.key_id) == first
    assert call(engine, target, B.key_id) == first  # the subject is the withdrawn statement's
    withdrawals = [r["attestation_id"] for r in json.loads(engine.list_attestations_by(me))
                   if r["attestation_type"] == "withdraws"]
    kept = [kept_id for kept_id, _ in kept_records(db, type("K", (), {"key_id": me})())]
    assert (withdrawals, kept) == (([first], []) if target_stored else ([], [first]))
    # Another target is another withdrawal.
    assert call(engine, str(uuid.uuid4()), A.key_id) != first


def test_argument_types_are_checked_before_the_engine(engine):
    with pytest.raises(TypeError):
        engine.grant_delegation(A.key_id, "s", False)
    with pytest.raises(TypeError):
        engine.grant_delegation(A.key_id, ["s"], 1)
    with pytest.raises(TypeError):
        engine.steward_bind(A.key_id, ["s"], 5)
    with pytest.raises(OverflowError):
        engine.delegates_to_graph(A.key_id, -1)
    engine.close()
    with pytest.raises(TypeError):
        engine.grant_delegation(A.key_id, "s", False)
    with pytest.raises(Exception) as exc:
        engine.grant_delegation(A.key_id, ["s"], False)
    assert type(exc.value).__name__ == "EngineClosed"


# --- Graph ---------------------------------------------------------------------------------------


def graph(engine, key, depth):
    return json.loads(engine.delegates_to_graph(key.key_id, depth))


def edges(g):
    return [(e["from_key"][0], e["to_key"][0], e["depth"]) for e in g["edges"]]


def test_graph_depths_cycles_and_order(directory):
    grant(directory, A, B, sub=True)
    grant(directory, B, A)
    grant(directory, A, C)
    grant(directory, B, C)
    assert graph(directory, A, 0) == {"root_key": A.key_id, "max_depth": 0, "edges": []}
    assert graph(directory, A, 100)["max_depth"] == 16
    assert edges(graph(directory, A, 5)) == [("a", "b", 1), ("a", "c", 1), ("b", "a", 2), ("b", "c", 2)]
    assert edges(graph(directory, A, 1)) == [("a", "b", 1), ("a", "c", 1)]
    assert graph(directory, T, 3)["edges"] == []
    raises(ValueError, "federation_invalid_argument", directory.delegates_to_graph, "", 3)


def test_graph_edge_form_and_withdrawal_annotations(directory):
    first = grant(directory, A, B, scope=["s", 5, "t"], envelope={"evidence_refs": ["e1", 2]})
    w = withdraw(directory, A, B, ref=first)
    second = grant(directory, A, B, scope=[])
    withdraw(directory, C, B, ref=grant(directory, C, B))  # another key's withdrawal changes nothing
    g = graph(directory, A, 2)
    newer, older = g["edges"]
    assert newer == {"from_key": A.key_id, "to_key": B.key_id, "scope": "self:delegates_to:v1",
                     "granted_at": ASSERTED[second],
                     "evidence_refs": [], "depth": 1}
    assert older["scope"] == "s,t" and older["evidence_refs"] == ["e1"] and older["granted_at"] == ASSERTED[first]
    assert older["withdrawn_by"] == {"key_id": A.key_id, "withdrawn_at": ASSERTED[w], "kind": "withdraws"}
    assert list(older) == ["from_key", "to_key", "scope", "granted_at", "evidence_refs", "withdrawn_by", "depth"]
    assert list(older["withdrawn_by"]) == ["key_id", "withdrawn_at", "kind"]


# --- Scoped reachability -------------------------------------------------------------------------


def chain_ab_bt(b_scope):
    def build(e):
        grant(e, A, B, scope=["s", "x"], sub=True)
        grant(e, B, T, scope=b_scope)
    return build


def retracted(before):
    def build(e):
        if before:
            withdraw(e, A, T, ref=grant(e, A, T))
        g = grant(e, A, T)
        if not before:
            withdraw(e, A, T, ref=g)
    return build


REACH = [
    ("direct", lambda e: grant(e, A, T), 1, "reachable"),
    ("case differs", lambda e: grant(e, A, T, scope=["S"]), 1, "missing_scope"),
    ("joined string", lambda e: grant(e, A, T, scope="s,x"), 1, "missing_scope"),
    ("withdrawn after", retracted(False), 1, "retracted_at_root"),
    ("recanted", lambda e: (grant(e, A, T), withdraw(e, A, T, type_="recants")), 1, "retracted_at_root"),
    ("withdrawn before, granted again", retracted(True), 1, "reachable"),
    ("other key withdraws", lambda e: (grant(e, A, T), withdraw(e, B, T, ref=grant(e, B, T))), 1, "reachable"),
    ("no sub-delegation", lambda e: (grant(e, A, B), grant(e, B, T)), 2, "signer_unreached"),
    ("attenuated chain", chain_ab_bt(["s"]), 2, "reachable"),
    ("chain too long", chain_ab_bt(["s"]), 1, "signer_unreached"),
    ("widened scope", chain_ab_bt(["s", "y"]), 2, "signer_unreached"),
    ("no grants", lambda e: grant(e, B, T), 3, "no_trust_roots"),
    ("depth zero", lambda e: grant(e, A, T), 0, "signer_unreached"),
    ("expired", lambda e: grant(e, A, T, expires_at=PAST), 1, "signer_unreached"),
    ("valid_until passed", lambda e: grant(e, A, T, envelope={"valid_until": PAST}), 1, "signer_unreached"),
    ("valid_until not a time", lambda e: grant(e, A, T, envelope={"valid_until": "soon"}), 1, "reachable"),
    ("unexpired", lambda e: grant(e, A, T, expires_at=FUTURE), 1, "reachable"),
    ("revoked delegate", lambda e: (grant(e, A, T), revoke_key(e, T)), 1, "signer_unreached"),
    ("revoked middle", lambda e: (chain_ab_bt(["s"])(e), revoke_key(e, B)), 2, "signer_unreached"),
    ("first edge fixes the key", lambda e: (grant(e, A, B), grant(e, A, C, sub=True), grant(e, C, B, sub=True),
                                            grant(e, B, T)), 3, "signer_unreached"),
    ("self delegation", lambda e: grant(e, A, A), 1, "reachable"),
]


@pytest.mark.parametrize("name, build, depth, verdict", REACH, ids=[r[0] for r in REACH])
def test_reachability_verdicts(directory, name, build, depth, verdict):
    build(directory)
    target = A if name == "self delegation" else T
    assert directory.reachable_under_scope_with_reasons(A.key_id, target.key_id, "s", depth) == verdict
    assert directory.reachable_under_scope(issuer_key_id=A.key_id, target_key_id=target.key_id, scope="s",
                                           max_depth=depth) is (verdict == "reachable")


# A chain A -> B -> T whose grants were signed while every key was in force; then one key's
# validity ends. A grant confers no more than its granter still holds, nor reaches a key out of force.
@pytest.mark.parametrize("expired, verdict", [
    (None, "reachable"), (B, "signer_unreached"), (T, "signer_unreached"),
])
def test_a_chain_through_a_key_past_its_validity_reaches_nothing(engine, expired, verdict):
    for key in (A, B, T):
        ends = {"valid_until": "2026-06-01T00:00:00Z"} if key is expired else {}
        engine.put_public_key(text(record(key, **ends)))
    chain_ab_bt(["s"])(engine)
    assert engine.reachable_under_scope_with_reasons(A.key_id, T.key_id, "s", 2) == verdict


def test_issuer_equal_to_target_without_a_self_chain(directory):
    grant(directory, A, B)
    assert directory.reachable_under_scope_with_reasons(A.key_id, A.key_id, "s", 3) == "signer_unreached"
    assert directory.reachable_under_scope(A.key_id, A.key_id, "s", 100) is False


# --- Stewards and owners -------------------------------------------------------------------------


def stewards(engine, key):
    return (engine.is_steward_bound_json(key.key_id), json.loads(engine.steward_bindings_of_json(key.key_id)),
            json.loads(engine.steward_binding_chain_json(key.key_id)))


def test_steward_queries(directory):
    assert stewards(directory, STRANGER) == ("false", [], [])
    assert directory.steward_bindings_of_json("nobody") == "[]"
    assert stewards(directory, U1) == ("true", [U1.key_id], [U1.key_id])
    grant(directory, NODE, A, scope=["infra:x"])  # a node's edge never makes a steward
    assert stewards(directory, A) == ("false", [], [])
    grant(directory, U2, A)
    g1 = grant(directory, U1, A)
    assert stewards(directory, A) == ("true", [U1.key_id, U2.key_id], [U1.key_id, A.key_id])
    assert json.loads(directory.nodes_stewarded_by_json(U1.key_id)) == [A.key_id, U1.key_id]
    assert directory.nodes_stewarded_by_json(NODE.key_id) == "[]"
    withdraw(directory, U1, A, ref=g1)
    assert stewards(directory, A) == ("true", [U2.key_id], [U2.key_id, A.key_id])
    revoke_key(directory, U2)
    assert stewards(directory, A) == ("false", [], [])
    assert directory.nodes_stewarded_by_json(U2.key_id) == "[]"


@pytest.mark.parametrize("changes, live", [
    ({"expires_at": PAST}, False),
    ({"expires_at": FUTURE}, True),
    ({"envelope": {"valid_until": "2026-01-01T00:00:00+02:00"}}, False),
    ({"envelope": {"valid_until": 5}}, True),
    ({"envelope": {"valid_until": "not a time"}}, True),
])
def test_steward_edge_liveness(directory, changes, live):
    grant(directory, U1, B, **changes)
    assert directory.is_steward_bound_json(B.key_id) == ("true" if live else "false")


@pytest.mark.parametrize("standing", STANDINGS)
def test_a_key_out_of_force_is_stewarded_by_nobody(engine, standing):
    # A user's live grant over a node key; only while that key is in force does anyone answer for it.
    register(engine, U1)
    held = Key(60, "held-node")
    register_in_standing(engine, held, standing, identity_type="node")
    grant(engine, U1, held, scope=["infra:relay"])
    bound = standing == IN_FORCE
    assert stewards(engine, held) == (("true", [U1.key_id], [U1.key_id, held.key_id]) if bound else ("false", [], []))
    assert (held.key_id in json.loads(engine.nodes_stewarded_by_json(U1.key_id))) is bound


# Each reserved emitter type with statements only a key holding it may make, through both gates
# that read the emitter's identity type (the attestation type's and the scores dimension's).
CONTENT_HASH = "cd" * 32
EMITTER_STATEMENTS = [
    ("witness", "age_assurance:adult:v1", {"dimension": "age_assurance:adult:v1"}),
    ("witness", "capacity_assurance:panel:medical:capacitated",
     {"attestation_type": "capacity_assurance:panel:medical:capacitated"}),
    ("substrate_vazariv", "scores", {"dimension": "system:clock:v1", "score": 1}),
    ("substrate_vazariv", "hard_case:trace_erasure", {"attestation_type": "hard_case:trace_erasure"}),
    ("trusted_publisher", "scores", {"dimension": "content_rating:general:v1", "score": 1,
                                     "evidence_refs": [CONTENT_HASH]}),
    ("tavimesh_detector", "scores", {"dimension": "detection:anomaly:v1", "score": 1}),
]


def conferred(key, role, *co_signers):
    """`key`'s row for `role` scrubbed by founder A1 with each co-signer's signature beside it: the
    accord's majority when B1 co-signs."""
    return genesis.key_record(key, role, genesis.A1, co_signers=co_signers)


def scenario_self_made_emitters(dsn, route):
    from test_accord_authority import ROUTE_ANSWERS, store_by

    engine = rodad_ovizara.Engine(dsn, "k")
    register(engine, U2)
    for n, (role, type_, envelope) in enumerate(EMITTER_STATEMENTS):
        own, lone = genesis.Key(f"self-made-{n}", 110 + n), genesis.Key(f"one-founder-{n}", 120 + n)
        held, unstated = genesis.Key(f"held-{n}", 130 + n), genesis.Key(f"unstated-{n}", 140 + n)
        # A row's own word, one founder's alone, and a majority's over an envelope that names no
        # identity type are stored as any row and make no emitter.
        silent = {k: v for k, v in conferred(unstated, role)["registration_envelope"].items() if k != "identity_type"}
        for rec in (genesis.key_record(own, role, own), conferred(lone, role),
                    genesis.key_record(unstated, role, genesis.A1, co_signers=[genesis.B1], envelope=silent)):
            assert store_by(engine, route, rec) == ROUTE_ANSWERS[route]
        for signer in (own, lone, unstated):
            raises(ValueError, "federation_reserved_prefix_emitter_mismatch", signed, engine, signer, U2, type_,
                   envelope)
        # The accord's majority confers the role.
        assert store_by(engine, route, conferred(held, role, genesis.B1)) == ROUTE_ANSWERS[route]
        signed(engine, held, U2, type_, envelope)
        assert [len(issued(engine, k)) for k in (own, lone, unstated, held)] == [0, 0, 0, 1]
    assert engine.age_band_json(U2.key_id) == '"adult"'
    assert engine.capacity_state_json(U2.key_id, "medical") == '"capacitated"'


@pytest.mark.parametrize("route", ["put_public_key", "register_federation_key", "apply_replicated_key_record",
                                   "capsule"])
def test_a_self_made_witness_assures_no_age(file_dsn, deployment_genesis, data_dir, route):
    genesis.run_scenario("test_delegations", "scenario_self_made_emitters", file_dsn, deployment_genesis, data_dir,
                         route)


def scenario_minor_stewarded_by_an_adult_user(dsn):
    engine = rodad_ovizara.Engine(dsn, "k")
    register(engine, U1, U2, MINOR)
    engine.put_public_key(json.dumps({"record": conferred(WITNESS, "witness", genesis.B1)}))
    assure_age(engine, MINOR, "minor")
    assert stewards(engine, MINOR) == ("false", [], [])
    # Neither an unassured user nor anyone but an adult user may bind a minor.
    raises(ValueError, "federation_user_target_steward_binding_forbidden", grant, engine, U1, MINOR)
    assure_age(engine, U1, "adult")
    assure_age(engine, U2, "adult")
    grant(engine, U2, MINOR)
    grant(engine, U1, MINOR)
    assert stewards(engine, MINOR) == ("true", [U1.key_id, U2.key_id], [U1.key_id, MINOR.key_id])
    # An adult user is never stewarded by another.
    raises(ValueError, "federation_user_target_steward_binding_forbidden", grant, engine, U2, U1)


def test_minor_is_stewarded_only_by_an_adult_user(file_dsn, deployment_genesis, data_dir):
    # Age assurances come from a witness the accord conferred, so the scenario runs under a genesis.
    genesis.run_scenario("test_delegations", "scenario_minor_stewarded_by_an_adult_user", file_dsn,
                         deployment_genesis, data_dir)


def test_reads_about_a_node_keep_their_answers_beside_a_stranger_s_statements(directory):
    # A stranger files statements of other kinds about the node and the owner, and takes back one
    # of its own: none of it is an owner binding, nor a retraction of the owner's.
    for n in range(12):
        for about in (NODE, U1):
            scored = signed(directory, STRANGER, about, "scores", {"dimension": f"quality:{n}:v1", "score": n})
    withdraw(directory, STRANGER, U1, ref=scored)
    binding = own(directory, U1, NODE)
    score = signed(directory, STRANGER, NODE, "scores", {"dimension": "quality:last:v1", "score": 1})
    withdraw(directory, STRANGER, NODE, ref=score)
    assert directory.owner_of_json(NODE.key_id) == json.dumps(U1.key_id)
    assert directory.is_steward_bound_json(NODE.key_id) == "true"
    assert json.loads(directory.steward_bindings_of_json(NODE.key_id)) == [U1.key_id]
    assert directory.age_band_json(NODE.key_id) == '"unknown"'
    raises(ValueError, "federation_node_already_owned", own, directory, U2, NODE)
    withdraw(directory, U1, NODE, ref=binding)
    assert directory.owner_of_json(NODE.key_id) == "null"
    assert directory.is_steward_bound_json(NODE.key_id) == "false"
    own(directory, U2, NODE)
    assert directory.owner_of_json(NODE.key_id) == json.dumps(U2.key_id)


def test_owner_of_and_the_single_owner_gate(directory):
    assert directory.owner_of_json(NODE.key_id) == "null"
    binding = own(directory, U1, NODE)
    assert directory.owner_of_json(NODE.key_id) == json.dumps(U1.key_id)
    raises(ValueError, "federation_node_already_owned", own, directory, U2, NODE)
    second = own(directory, U1, NODE)
    withdraw(directory, U1, NODE, ref=binding)
    assert directory.owner_of_json(NODE.key_id) == json.dumps(U1.key_id)  # the second binding stands
    # A withdrawal naming no statement withdraws what U1 signed of NODE up to the time it signs.
    withdraw(directory, U1, NODE)
    assert directory.owner_of_json(NODE.key_id) == "null"
    withdraw(directory, U1, NODE, ref=second)
    assert directory.owner_of_json(NODE.key_id) == "null"
    own(directory, U2, NODE)
    assert directory.owner_of_json(key_id=NODE.key_id) == json.dumps(U2.key_id)
    # Only a user key owns, and only a node; a non-owner delegation is no owner either.
    raises(ValueError, "federation_invalid_argument", own, directory, A, NODE)
    raises(ValueError, "federation_invalid_argument", own, directory, A, B)
    grant(directory, U1, B)
    assert directory.owner_of_json(B.key_id) == "null"


def node_freed_from_u1(directory, freed):
    """NODE no longer U1's and free for U2's binding, or still U1's and refused to U2."""
    if freed:
        assert directory.owner_of_json(NODE.key_id) == "null"
        own(directory, U2, NODE)
        assert directory.owner_of_json(NODE.key_id) == json.dumps(U2.key_id)
    else:
        assert directory.owner_of_json(NODE.key_id) == json.dumps(U1.key_id)
        raises(ValueError, "federation_node_already_owned", own, directory, U2, NODE)
        assert directory.owner_of_json(NODE.key_id) == json.dumps(U1.key_id)


# A bare withdrawal in its wire form: its kind, its subject and its time, all signed, and no
# statement named. It ends what its signer bound of that subject up to the time it signs, so a
# withdrawal signed before a later binding, however late a relay delivers it, leaves that binding
# standing; one that leaves its subject or its time to the sender is refused and ends nothing.
@pytest.mark.parametrize("signed_at, members, ended", [
    (-1, ("kind", "attested_key_id", "asserted_at"), True),
    (-10, ("kind", "attested_key_id", "asserted_at"), False),
    (-1, ("kind", "attested_key_id"), None),
    (-1, ("kind", "asserted_at"), None),
    (-1, ("attested_key_id", "asserted_at"), None),
], ids=["signed-after-the-binding", "signed-before-the-binding", "no-signed-time", "no-signed-subject", "no-kind"])
def test_a_bare_withdrawal_ends_the_ownership_its_signer_bound_before_it(directory, signed_at, members, ended):
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    own(directory, U1, NODE, ts=iso(now - datetime.timedelta(minutes=5)))
    ts = iso(now + datetime.timedelta(minutes=signed_at))
    envelope = {k: v for k, v in {"kind": "withdraws", "attested_key_id": NODE.key_id, "asserted_at": ts}.items()
                if k in members}
    body = canonical(envelope)
    ed = U1.ed.sign(body)
    rec = {"attestation_id": str(uuid.uuid4()), "attesting_key_id": U1.key_id, "attested_key_id": NODE.key_id,
           "attestation_type": "withdraws", "asserted_at": ts, "attestation_envelope": envelope,
           "original_content_hash": hashlib.sha256(body).hexdigest(), "scrub_signature_classical": b64(ed),
           "scrub_signature_pqc": b64(U1.ml.sign(body + ed)), "scrub_key_id": U1.key_id, "scrub_timestamp": ts,
           "pqc_completed_at": ts, "vazariv_row_hash": ""}
    if ended is None:
        raises(ValueError, "federation_invalid_argument", directory.put_attestation, json.dumps({"attestation": rec}))
        assert [r for r in issued(directory, U1) if r["attestation_type"] == "withdraws"] == []
        assert directory.owner_of_json(NODE.key_id) == json.dumps(U1.key_id)
        return
    assert directory.put_attestation(json.dumps({"attestation": rec})) is None
    [stored_row] = [r for r in issued(directory, U1) if r["attestation_type"] == "withdraws"]
    assert stored_row["attestation_envelope"] == envelope and stored_row["attested_key_id"] == NODE.key_id
    node_freed_from_u1(directory, ended)


# An owner whose registration a relay delivered with an end beside the signature binds NODE; that
# end passes. The relay's word ends neither the ownership (owner_of) nor the owner's hold on NODE:
# another user still may not take it. An end the owner's own registration signs ends both.
@pytest.mark.parametrize("signed_end", [False, True], ids=["relay-wrote-the-end", "owner-signed-the-end"])
def test_only_an_end_its_owner_signed_frees_an_owned_node(directory, signed_end):
    owner = Key(58, "owner-with-an-end")
    end = (datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
           + datetime.timedelta(seconds=2)).isoformat().replace("+00:00", "Z")
    envelope = {"purpose": "test", "identity_type": "user", "valid_until": end} if signed_end else None
    rec = record(owner, envelope=envelope, identity_type="user", valid_until=end)
    assert ("valid_until" in rec["registration_envelope"]) == signed_end
    directory.put_public_key(text(rec))
    own(directory, owner, NODE)
    assert directory.owner_of_json(NODE.key_id) == json.dumps(owner.key_id)
    time.sleep(2.5)
    assert directory.owner_of_json(NODE.key_id) == ("null" if signed_end else json.dumps(owner.key_id))
    if signed_end:
        own(directory, U2, NODE)
        assert directory.owner_of_json(NODE.key_id) == json.dumps(U2.key_id)
    else:
        raises(ValueError, "federation_node_already_owned", own, directory, U2, NODE)


# An owner whose own registration signs an end, whose stored end a writer beside the engine then
# leaves as a text no instant reads: the row is in force at no instant, so its hold on NODE ends as
# at a signed end that has passed, and another user may own NODE.
UNREAD_END = {"sqlite": "not a time", "postgres": "infinity"}


def test_an_owner_whose_signed_end_is_stored_unread_holds_no_node(store):
    engine, db = store
    register(engine, *DIRECTORY)
    owner = Key(59, "owner-with-an-unread-end")
    end = "2090-01-01T00:00:00Z"
    envelope = {"purpose": "test", "identity_type": "user", "valid_until": end}
    engine.put_public_key(text(record(owner, envelope=envelope, identity_type="user", valid_until=end)))
    own(engine, owner, NODE)
    assert engine.owner_of_json(NODE.key_id) == json.dumps(owner.key_id)
    cast = "?" if db.kind == "sqlite" else "CAST(? AS timestamptz)"
    db.execute(f"UPDATE {db.table('reruzuver', 'federation_keys')} SET valid_until = {cast} WHERE key_id = ?",
               (UNREAD_END[db.kind], owner.key_id))
    assert engine.owner_of_json(NODE.key_id) == "null"
    own(engine, U2, NODE)
    assert engine.owner_of_json(NODE.key_id) == json.dumps(U2.key_id)


UNTYPED_NODE = Key(51, "untyped-node")  # a node whose registration states no identity type
NODE_BY_STRANGER = Key(47, "node-key-by-stranger")  # NODE's keys in a row the stranger vouched for
A_BY_STRANGER = Key(41, "a-key-by-stranger")  # A's keys in a row the stranger says is a user's
A_OWN_ALIAS = Key(41, "a-key-own-alias")  # A's keys under a second id A registered itself
A_ALIAS_BY_A = Key(41, "a-key-alias-by-a")  # the same, vouched for by A's first row
HONEST_NODE = Key(52, "honest-node")  # its registration states its type and public key
SIGNED_ROLES_NODE = Key(54, "node-with-signed-roles")


def register_honest_node(engine):
    envelope = {"purpose": "test", "identity_type": "node", "pubkey_ed25519_base64": HONEST_NODE.ed_pub}
    engine.put_public_key(text(record(HONEST_NODE, envelope=envelope, identity_type="node")))


def register_squat_targets(engine):
    engine.put_public_key(text(record(UNTYPED_NODE, envelope={"purpose": "test"}, identity_type="node")))
    # The stranger vouches, with the keys' public halves, for another id of a registered key: no key
    # takes a further id on another key's word, so neither row is stored.
    for alias, identity_type in ((NODE_BY_STRANGER, "node"), (A_BY_STRANGER, "user")):
        raises(ValueError, "federation_conflict", engine.put_public_key,
               text(record(alias, scrubber=STRANGER, identity_type=identity_type)))
    register_honest_node(engine)


# An owner binding over a key that is no node by its own signed registration, or by a granter that
# is no user by its own: refused, and it gives the granter no owner's word and no revocation.
@pytest.mark.parametrize("granter, target, kind", [
    (U1, UNTYPED_NODE, None),       # the row says "node", its registration does not
    (U1, NODE_BY_STRANGER, None),   # the registration says "node", but a stranger signed it
    (U1, A, None),                  # an agent
    (U1, U2, "federation_user_target_steward_binding_forbidden"),  # a user
    (A, NODE, None),                # an agent's binding
    (NODE, HONEST_NODE, None),      # a node's binding
    (A_BY_STRANGER, NODE, None),    # A's keys, in a row the stranger says is a user's
], ids=["untyped-node", "node-row-a-stranger-vouched", "agent", "user", "agent-granter", "node-granter",
        "user-row-a-stranger-vouched"])
def test_an_owner_binding_counts_only_over_a_node_and_from_a_user(directory, granter, target, kind):
    register_squat_targets(directory)
    raises(ValueError, kind or "federation_invalid_argument", own, directory, granter, target)
    assert issued(directory, granter) == []
    assert directory.owner_of_json(target.key_id) == "null"
    # A granter the stranger's row would have named is no registered key at all.
    unregistered = granter is A_BY_STRANGER
    raises(ValueError, "federation_signature_invalid" if unregistered else "federation_invalid_argument",
           put_revocation, directory, revocation(1, signer=granter, revoked=target))
    assert json.loads(directory.revocations_for(target.key_id)) == []
    # The node is still free for its honest owner.
    own(directory, U2, NODE)
    assert directory.owner_of_json(NODE.key_id) == json.dumps(U2.key_id)


# HONEST_NODE's own registration states its type but no roles; a relay sends it first with a role
# that is never owned beside it. The role is nobody's word: the honest user's binding counts, and
# the holder's own copy after it is admitted.
def test_an_unsigned_role_keeps_no_honest_owner_out(directory):
    envelope = {"purpose": "test", "identity_type": "node", "pubkey_ed25519_base64": HONEST_NODE.ed_pub}
    honest = record(HONEST_NODE, envelope=envelope, identity_type="node")
    directory.put_public_key(text(dict(honest, roles=["user"])))
    own(directory, U1, HONEST_NODE)
    assert directory.owner_of_json(HONEST_NODE.key_id) == json.dumps(U1.key_id)
    assert directory.put_public_key(text(honest)) is None
    assert directory.owner_of_json(HONEST_NODE.key_id) == json.dumps(U1.key_id)
    # Roles its holder signs still rule it out.
    signed_roles = {"purpose": "test", "identity_type": "node", "roles": ["user"]}
    directory.put_public_key(text(record(SIGNED_ROLES_NODE, envelope=signed_roles, identity_type="node",
                                         roles=["user"])))
    raises(ValueError, "federation_invalid_argument", own, directory, U2, SIGNED_ROLES_NODE)
    assert directory.owner_of_json(SIGNED_ROLES_NODE.key_id) == "null"


# A's own registrations stating "user", under a second id: signed by its key under that id, or
# vouched for by its first row. Either is A's word, so the binding it signs under that id counts.
@pytest.mark.parametrize("alias, scrubber", [(A_OWN_ALIAS, None), (A_ALIAS_BY_A, A)], ids=["self-scrubbed", "by-a"])
def test_a_key_s_own_second_registration_counts(directory, alias, scrubber):
    register_squat_targets(directory)
    directory.put_public_key(text(record(alias, scrubber=scrubber, identity_type="user")))
    own(directory, alias, NODE)
    assert directory.owner_of_json(NODE.key_id) == json.dumps(alias.key_id)
    raises(ValueError, "federation_node_already_owned", own, directory, U1, NODE)


def scenario_the_roster_s_keys_are_never_owned(dsn):
    from test_revocations import founder_revocation

    engine = rodad_ovizara.Engine(dsn, "k")
    register(engine, U1, NODE)
    for n, target in enumerate((genesis.A1, genesis.CANON_1)):  # a founder; a server the founders conferred
        raises(ValueError, "federation_invalid_argument", own, engine, U1, target)
        assert engine.owner_of_json(target.key_id) == "null"
        raises(ValueError, "federation_invalid_argument", put_revocation, engine,
               revocation(n + 1, signer=U1, revoked=target))
        assert json.loads(engine.revocations_for(target.key_id)) == []
    # The founder's own authority stands: it revokes another key.
    assert engine.put_revocation(founder_revocation(NODE, genesis.A1, 3, at(3), True)) is None
    assert [r["revoking_key_id"] for r in json.loads(engine.revocations_for(NODE.key_id))] == ["A1"]


def test_the_roster_s_keys_are_never_owned(file_dsn, deployment_genesis, data_dir):
    genesis.run_scenario("test_delegations", "scenario_the_roster_s_keys_are_never_owned", file_dsn,
                         deployment_genesis, data_dir)


def anchored_by(engine, owner):
    """HONEST_NODE's own registration envelope, as the directory holds it, signed by `owner`."""
    from test_federation_keys import signed_over, stored

    row = stored(engine, HONEST_NODE.key_id)
    return text(signed_over(row, row["registration_envelope"], owner))


# A user's binding of an honest node, and the upgrade gate: the node's self-signed row adopts an
# anchored record of its own registration only under exactly one live owner, which vouches for it.
# An end only a relay wrote beside the binding leaves its owner the owner, as the single-owner gate
# reads it; an end the owner signed ends it.
@pytest.mark.parametrize("setup, vouching, outcome", [
    (lambda e, n: None, U1, "refused"),                                   # no owner
    (lambda e, n: own(e, U1, n), U1, "upgraded"),                         # its one live owner
    (lambda e, n: own(e, U1, n), U2, "refused"),                          # another user
    (lambda e, n: withdraw(e, U1, n, ref=own(e, U1, n)), U1, "refused"),  # a withdrawn binding
    (lambda e, n: own(e, U1, n, expires_at=PAST), U1, "upgraded"),        # lapsed beside the signature
    (lambda e, n: own_until(e, U1, n, PAST), U1, "refused"),              # lapsed by what its owner signed
], ids=["unowned", "owner", "another-user", "withdrawn", "lapsed-beside-the-signature", "lapsed-by-its-owner"])
def test_an_honest_owner_binding_gates_the_upgrade(directory, setup, vouching, outcome):
    from test_federation_keys import stored

    register_honest_node(directory)
    setup(directory, HONEST_NODE)
    before = stored(directory, HONEST_NODE.key_id)
    offered = anchored_by(directory, vouching)
    assert directory.apply_replicated_key_record(offered) == outcome
    if outcome == "refused":
        raises(ValueError, "federation_conflict", directory.adopt_scrub_upgrade, offered)
        assert stored(directory, HONEST_NODE.key_id) == before
        return
    assert stored(directory, HONEST_NODE.key_id)["scrub_key_id"] == vouching.key_id
    assert directory.adopt_scrub_upgrade(offered) == "already_adopted"
    # The anchored row keeps the node's own signed registration: the owner stays the owner.
    assert directory.owner_of_json(HONEST_NODE.key_id) == json.dumps(vouching.key_id)
    raises(ValueError, "federation_node_already_owned", own, directory, U2, HONEST_NODE)


def anchor_through(door, engine, offered):
    if door == "capsule":
        from test_directory_capsules import run

        return run(engine, {"ApplyReplicatedKeyRecord": {"record": json.loads(offered)}})
    return getattr(engine, door)(offered)


# The owner anchors its node's row: the upgrade keeps the node's own signature beside the owner's,
# so what the node signed of itself still counts. Its owner, the node's protections and the
# owner's gate are what they were before, on every door of the upgrade.
@pytest.mark.parametrize("door, outcome", [
    ("adopt_scrub_upgrade", "upgraded"),
    ("apply_replicated_key_record", "upgraded"),
    ("capsule", {"ReplicatedKeyOutcome": "upgraded"}),
])
def test_an_owner_s_anchor_keeps_its_node_a_node(directory, door, outcome):
    from test_federation_keys import stored

    register_honest_node(directory)
    own(directory, U1, HONEST_NODE)
    before = stored(directory, HONEST_NODE.key_id)
    offered = anchored_by(directory, U1)
    assert anchor_through(door, directory, offered) == outcome
    after = stored(directory, HONEST_NODE.key_id)
    assert after["scrub_key_id"] == U1.key_id
    assert [(s["scrub_key_id"], s["scrub_signature_classical"]) for s in after["additional_scrubs"]] == [
        (HONEST_NODE.key_id, before["scrub_signature_classical"])]
    assert directory.owner_of_json(HONEST_NODE.key_id) == json.dumps(U1.key_id)
    raises(ValueError, "federation_node_agency_forbidden", grant, directory, A, HONEST_NODE, scope=("chat",))
    raises(ValueError, "federation_node_already_owned", own, directory, U2, HONEST_NODE)
    own(directory, U1, HONEST_NODE)
    # The same anchor again, through either door, is the row as it stands.
    assert directory.adopt_scrub_upgrade(offered) == "already_adopted"
    assert directory.apply_replicated_key_record(offered) == "unchanged"
    assert stored(directory, HONEST_NODE.key_id) == after


SQUATTED_NODE = Key(55, "node-with-forged-co-signature")


# A co-signature under the node's own id counts only as the node's key verifies it: one the anchor
# brings is replaced by the node's own, and a stranger's row carrying a forged one is still the
# stranger's word, over which no binding counts.
def test_only_the_node_s_own_co_signature_keeps_it_a_node(directory):
    from test_federation_keys import signed_over, stored

    register_honest_node(directory)
    own(directory, U1, HONEST_NODE)
    before = stored(directory, HONEST_NODE.key_id)
    forged = [{"scrub_key_id": HONEST_NODE.key_id, "scrub_signature_classical": b64(U1.ed.sign(b"node"))}]
    offered = dict(json.loads(anchored_by(directory, U1))["record"], additional_scrubs=forged)
    assert directory.adopt_scrub_upgrade(text(offered)) == "upgraded"
    kept = stored(directory, HONEST_NODE.key_id)["additional_scrubs"]
    assert [s["scrub_signature_classical"] for s in kept] == [before["scrub_signature_classical"]]
    assert directory.owner_of_json(HONEST_NODE.key_id) == json.dumps(U1.key_id)

    envelope = {"purpose": "test", "identity_type": "node", "key_id": SQUATTED_NODE.key_id,
                "pubkey_ed25519_base64": SQUATTED_NODE.ed_pub, "pubkey_ml_dsa_65_base64": SQUATTED_NODE.ml_pub}
    vouched = signed_over(record(SQUATTED_NODE, identity_type="node"), envelope, STRANGER)
    vouched["additional_scrubs"] = [{"scrub_key_id": SQUATTED_NODE.key_id,
                                     "scrub_signature_classical": b64(STRANGER.ed.sign(canonical(envelope)))}]
    directory.put_public_key(text(vouched))
    raises(ValueError, "federation_invalid_argument", own, directory, U2, SQUATTED_NODE)
    assert directory.owner_of_json(SQUATTED_NODE.key_id) == "null"


def timed(call):
    """`call` as a racing call: its start and end on the system-wide clock, and its result or
    the exception it raised."""
    def run():
        start = time.monotonic()
        try:
            result = call()
        except ValueError as exc:
            result = exc
        return start, result, time.monotonic()
    return run


def one_owner_of_two(engine, node, runs):
    """Two users' bindings of `node` ran at once (`runs`, as `timed` gives them): exactly one
    stood, the other was refused as a second owner; whether the two overlapped."""
    refused = [r for _, r, _ in runs if isinstance(r, ValueError)]
    assert [str(r) for r in refused] == ["federation_node_already_owned"], runs
    assert json.loads(engine.owner_of_json(node.key_id)) in (U1.key_id, U2.key_id)
    return max(start for start, _, _ in runs) < min(end for _, _, end in runs)


RACING_BINDING = """
import json, sys, time
sys.path.insert(0, sys.argv[3])
import rodad_ovizara
import test_delegations as d
from test_federation_keys import Key
engine = rodad_ovizara.Engine(sys.argv[4], "racer-key")
owner = {"u1": d.U1, "u2": d.U2}[sys.argv[5]]
node = Key(47, sys.argv[6])
start_together()
start = time.monotonic()
try:
    d.own(engine, owner, node)
    result = None
except ValueError as exc:
    result = str(exc)
print(json.dumps([start, result, time.monotonic()]))
"""


# Two users bind one unowned node at the same instant, in threads of one engine or in two
# processes, each with its engine on the one database, released together from inside the engine
# where their writes wait for the database: one owner results, the other binding is refused.
@pytest.mark.parametrize("racers", ["threads", "processes"])
def test_one_owner_under_racing_bindings(file_dsn, tmp_path, racers):
    engine = rodad_ovizara.Engine(file_dsn, "test-deployment-key")
    register(engine, U1, U2)
    lock = write_lock(file_dsn, "reruzuver.federation_attestations")
    overlapped = 0
    rounds = 8
    for n in range(rounds):
        node = Key(47, f"racing-node-{racers}-{n}")
        engine.put_public_key(text(record(node, identity_type="node")))
        if racers == "processes":
            argv = [[str(pathlib.Path(__file__).parent), file_dsn, who, node.key_id] for who in ("u1", "u2")]
            envs = [{"NUVRA_DATA_DIR": str(tmp_path / f"r{n}" / f"data{i}")} for i in range(2)]
            # Released together from the lock wait of their writes: they overlap by construction.
            out, at_once = in_processes_held(RACING_BINDING, argv, tmp_path / f"r{n}", lock, envs)
            assert [code for code, _, _ in out] == [0, 0], [err for _, _, err in out]
            runs = [json.loads(stdout) for _, stdout, _ in out]
            runs = [(a, ValueError(r) if r else None, b) for a, r, b in runs]
        else:
            runs, at_once = in_threads_held([timed(lambda: own(engine, U1, node)),
                                             timed(lambda: own(engine, U2, node))],
                                            lock, reader=lambda: engine.owner_of_json(node.key_id))
        assert at_once, "the racing bindings never ran at the same time"
        overlapped += one_owner_of_two(engine, node, runs)
        if overlapped and n >= 2:
            break
    assert overlapped, "the racing bindings never ran at the same time"
    # A sequential second binding by another user is refused as before; the owner's own may repeat.
    node = Key(47, f"racing-node-{racers}-after")
    engine.put_public_key(text(record(node, identity_type="node")))
    own(engine, U1, node)
    raises(ValueError, "federation_node_already_owned", own, engine, U2, node)
    own(engine, U1, node)


UNTYPED_USER = Key(53, "untyped-user")  # a key whose row says "user" and whose registration does not


# What bounds a delegation by the delegate's type (a user's protections, a node's infra-only
# scopes) reads the type its own signed registration states: the row's word alone neither bounds
# a grant to it nor makes it anything.
@pytest.mark.parametrize("target, refusal", [
    (U2, "federation_user_target_steward_binding_forbidden"),
    (UNTYPED_USER, None),
    (HONEST_NODE, "federation_node_agency_forbidden"),
    (UNTYPED_NODE, None),
], ids=["signed-user", "unsigned-user", "signed-node", "unsigned-node"])
def test_only_the_signed_type_bounds_a_delegation(directory, target, refusal):
    register_squat_targets(directory)
    directory.put_public_key(text(record(UNTYPED_USER, envelope={"purpose": "test"}, identity_type="user")))
    if refusal:
        raises(ValueError, refusal, grant, directory, U1, target)
        assert issued(directory, U1) == []
    else:
        g = grant(directory, U1, target)
        assert [r["attestation_id"] for r in issued(directory, U1)] == [g]


PREEMPTED = Key(56, "preempted-user")  # its key id filed first by a user, U1, with its real keys
PREEMPTED_OTHER_KEY = Key(57, "preempted-user")  # another key under that id


def vouched_by_u1(key, identity_type="agent"):
    from test_federation_keys import signed_over

    envelope = {"purpose": "preempt", "key_id": key.key_id, "pubkey_ed25519_base64": key.ed_pub,
                "pubkey_ml_dsa_65_base64": key.ml_pub, "identity_type": identity_type}
    return signed_over(record(key, identity_type=identity_type), envelope, U1)


def register_through(door, engine, rec):
    if door == "capsule":
        from test_directory_capsules import run

        return run(engine, {"PutPublicKey": {"record": {"record": rec}}})
    return getattr(engine, door)(text(rec))


# A key id another key filed first with the key's real public keys shuts its holder out of nothing:
# the holder's self-signed registration takes the row on every door, its signed "user" counts
# (it owns a node, and the user who filed the row cannot steward it), and that row never comes back.
@pytest.mark.parametrize("door, admitted", [
    ("put_public_key", None),
    ("register_federation_key", None),
    ("apply_replicated_key_record", "inserted"),
    ("capsule", "Unit"),
])
def test_the_holder_s_own_registration_takes_a_row_another_key_filed_first(directory, door, admitted):
    from test_federation_keys import stored

    first = vouched_by_u1(PREEMPTED)
    assert directory.put_public_key(text(first)) is None
    own_registration = record(PREEMPTED, identity_type="user")
    assert register_through(door, directory, own_registration) == admitted
    row = stored(directory, PREEMPTED.key_id)
    assert (row["scrub_key_id"], row["identity_type"]) == (PREEMPTED.key_id, "user")
    assert row["registration_envelope"] == own_registration["registration_envelope"]
    own(directory, PREEMPTED, NODE)
    assert directory.owner_of_json(NODE.key_id) == json.dumps(PREEMPTED.key_id)
    raises(ValueError, "federation_user_target_steward_binding_forbidden", grant, directory, U1, PREEMPTED,
           scope=("care",))
    # The holder's row is its word: the vouched row again, another key under the id, and a second
    # registration of its own are refused, and the row stands.
    raises(ValueError, "federation_conflict", directory.put_public_key, text(first))
    assert directory.apply_replicated_key_record(text(first)) == "refused"
    raises(ValueError, "federation_conflict", directory.put_public_key,
           text(record(PREEMPTED_OTHER_KEY, identity_type="user")))
    raises(ValueError, "federation_conflict", directory.put_public_key,
           text(record(PREEMPTED, identity_type="user", envelope={"purpose": "again", "identity_type": "user"})))
    assert stored(directory, PREEMPTED.key_id) == row


# Honest vouching of a key with no self-signed row stands as before, and another key's
# self-signed registration under that id takes nothing.
def test_a_vouched_row_without_its_holder_s_registration_stands(directory):
    from test_federation_keys import stored

    first = vouched_by_u1(PREEMPTED)
    assert directory.put_public_key(text(first)) is None
    assert directory.put_public_key(text(first)) is None
    assert directory.apply_replicated_key_record(text(first)) == "unchanged"
    raises(ValueError, "federation_conflict", directory.put_public_key,
           text(record(PREEMPTED_OTHER_KEY, identity_type="user")))
    assert directory.apply_replicated_key_record(text(record(PREEMPTED_OTHER_KEY, identity_type="user"))) == "refused"
    assert stored(directory, PREEMPTED.key_id)["scrub_key_id"] == U1.key_id
    raises(ValueError, "federation_invalid_argument", own, directory, PREEMPTED, NODE)


# The owner's binding without a signed end, relayed again with a sooner end beside the signature:
# its owner still owns the node (owner_of), answers for it (is_steward_bound) and keeps it from any
# other user's binding until it withdraws the binding; owner_of, the stewardship and the single-owner
# gate agree. An end the owner signed ends all three.
@pytest.mark.parametrize("end", ["relayed", "relayed-first", "signed"])
def test_an_unsigned_end_frees_no_node_for_another_owner(directory, end):
    hour_ago = (datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
                - datetime.timedelta(hours=1)).isoformat().replace("+00:00", "Z")
    if end == "relayed":
        g = own(directory, U1, NODE)
        assert resend(directory, row_of(directory, U1, g), expires_at=hour_ago) is None
    elif end == "relayed-first":
        g = own(directory, U1, NODE, expires_at=hour_ago)
    else:
        g = own_until(directory, U1, NODE, hour_ago)
    assert row_of(directory, U1, g)["expires_at"] == hour_ago
    assert directory.owner_of_json(NODE.key_id) == ("null" if end == "signed" else json.dumps(U1.key_id))
    assert directory.is_steward_bound_json(NODE.key_id) == ("false" if end == "signed" else "true")
    if end != "signed":
        raises(ValueError, "federation_node_already_owned", own, directory, U2, NODE)
        assert [r["attestation_id"] for r in issued(directory, U2)] == []
        withdraw(directory, U1, NODE, ref=g)
    own(directory, U2, NODE)
    assert directory.owner_of_json(NODE.key_id) == json.dumps(U2.key_id)


# Owning a node gives no power over its key: only the key itself (or the accord) revokes it.
def test_an_owner_may_not_revoke_its_node(directory):
    raises(ValueError, "federation_invalid_argument", put_revocation, directory, revocation(1, signer=U1, revoked=NODE))
    binding = own(directory, U1, NODE)
    for n, signer in ((2, U2), (3, U1)):
        raises(ValueError, "federation_invalid_argument", put_revocation, directory,
               revocation(n, signer=signer, revoked=NODE))
    withdraw(directory, U1, NODE, ref=binding)
    own(directory, U1, NODE)
    raises(ValueError, "federation_invalid_argument", put_revocation, directory,
           revocation(4, signer=U1, revoked=NODE))
    assert json.loads(directory.revocations_for(NODE.key_id)) == []
    assert directory.owner_of_json(NODE.key_id) == json.dumps(U1.key_id)
    # The node's own revocation goes in.
    assert put_revocation(directory, revocation(5, signer=NODE)) is None
    assert [r["revoking_key_id"] for r in json.loads(directory.revocations_for(NODE.key_id))] == [NODE.key_id]
    assert directory.owner_of_json(NODE.key_id) == "null"


# --- Withdrawal admission ------------------------------------------------------------------------


def rule_of(engine, signer, attestation_id):
    [row] = [r for r in issued(engine, signer) if r["attestation_id"] == attestation_id]
    return row.get("withdraws_admission_rule")


def target_by(engine, producer, subjects=(), stated=True):
    """A scores statement about T; its subjects in the signed bytes (`stated`) or beside them alone."""
    ids = [s.key_id for s in subjects]
    envelope = {"dimension": "helpfulness:v2", "score": 1}
    if ids and stated:
        envelope["subject_key_ids"] = ids
    return signed(engine, producer, T, "scores", envelope, subject_key_ids=ids)


PANEL = Key(58, "capacity-panel")


def assure(db, key, kind, by=WITNESS):
    """Another key's assurance about `key`, written straight into the table as a conferred witness's
    or panel's stands once admitted."""
    attest(db, by.key_id, key.key_id, kind)


@pytest.fixture
def guardians(store):
    """The directory's keys on an engine and a direct connection to its database: U1 and U2 are
    adult users by a witness's word, MINOR a user that declares its own minor band."""
    engine, db = store
    register(engine, *DIRECTORY, PANEL)
    for adult in (U1, U2):
        assure(db, adult, "age_assurance:adult")
    signed(engine, MINOR, MINOR, "age_self_declared:minor", {"dimension": "age_self_declared:minor"})
    return engine


def consent_revocation(engine, granter, delegate, **changes):
    return grant(engine, granter, delegate, scope=["consent_revocation"], **changes)


def test_withdraws_rules(guardians):
    engine = guardians
    scored = target_by(engine, A, subjects=[MINOR])
    w = withdraw(engine, A, T, ref=scored, ref_type="scores")
    assert rule_of(engine, A, w) == 1
    scored = target_by(engine, A, subjects=[MINOR])
    assert rule_of(engine, MINOR, withdraw(engine, MINOR, T, ref=scored)) == 2
    raises(ValueError, "federation_withdraws_not_admitted", withdraw, engine, U1, T, scored)
    # The adult guardian of the minor subject.
    consent = consent_revocation(engine, U1, MINOR)
    assert rule_of(engine, U1, withdraw(engine, U1, T, ref=scored)) == 3
    # Once U1's delegation is withdrawn it carries no authority.
    withdraw(engine, U1, MINOR, ref=consent)
    scored = target_by(engine, A, subjects=[MINOR])
    raises(ValueError, "federation_withdraws_not_admitted", withdraw, engine, U1, T, scored)
    # The minor's own statement, withdrawn by its guardian: not through a grant that has expired.
    produced = target_by(engine, MINOR)
    consent_revocation(engine, U2, MINOR, expires_at=PAST)
    raises(ValueError, "federation_withdraws_not_admitted", withdraw, engine, U2, T, produced)
    consent_revocation(engine, U2, MINOR)
    assert rule_of(engine, U2, withdraw(engine, U2, T, ref=produced)) == 4
    # Against an attestation not stored yet the reference binds no subject: kept, nothing listed.
    assert withdraw(engine, C, T, str(uuid.uuid4()))
    assert issued(engine, C) == []


class Held:
    """Takes the statement `signed` would store, to send it later."""

    def put_attestation(self, signed_json):
        self.json = signed_json


# A guardian's withdrawal of its minor's statement (the minor producing it, or named as its subject)
# ends it in either order of arrival: sent ahead of the statement it is kept, and judged once the
# statement arrives, the guardian's power found from the minor's side through its consent-revocation
# grant.
@pytest.mark.parametrize("withdrawal_first", [False, True], ids=["statement-first", "withdrawal-first"])
@pytest.mark.parametrize("place, rule", [("producer", 4), ("subject", 3)])
def test_a_guardians_withdrawal_ends_its_minors_statement_in_either_order(guardians, place, rule, withdrawal_first):
    engine = guardians
    consent_revocation(engine, U1, MINOR)
    held = Held()
    if place == "producer":
        statement = target_by(held, MINOR)
    else:
        statement = target_by(held, C, subjects=[MINOR])
    if not withdrawal_first:
        assert engine.put_attestation(held.json) is None
    w = withdraw(engine, U1, T, ref=statement)
    if withdrawal_first:
        assert [r["attestation_type"] for r in issued(engine, U1)] == ["delegates_to"]  # kept
        assert engine.put_attestation(held.json) is None
    assert rule_of(engine, U1, w) == rule
    # Without the grant, nobody but the statement's own keys may withdraw it: kept, never applied.
    held = Held()
    statement = target_by(held, MINOR if place == "producer" else C, subjects=[] if place == "producer" else [MINOR])
    w = withdraw(engine, U2, T, ref=statement)
    assert engine.put_attestation(held.json) is None
    assert w not in [r["attestation_id"] for r in issued(engine, U2)]



# A guardian whose consent-revocation grant a relay sent first under the guardian's other key id
# (its keys registered again under it, an adult by a witness's word too), then the guardian itself
# under its own, and the other id's row since ended: the grant is the guardian's under its own id
# too, so its withdrawal of the minor's statement, kept because it came first, ends the statement
# once it arrives, as where no relay sent the grant.
RELAYED_GUARDIAN = Key(199, "relayed-guardian")


@pytest.mark.parametrize("relayed", [False, True], ids=["the guardian's copy alone", "its other id's copy first"])
def test_a_guardians_withdrawal_sent_first_ends_its_minors_statement_whatever_id_its_grant_came_under(
        guardians, store, relayed):
    engine, db = store
    guardian, alias = RELAYED_GUARDIAN, copy.copy(RELAYED_GUARDIAN)
    alias.key_id = "relayed-guardian-other-id"
    for key in (guardian, alias) if relayed else (guardian,):
        assert engine.put_public_key(text(record(key, identity_type="user"))) is None
        assure(db, key, "age_assurance:adult")
    held = Held()
    consent_revocation(held, guardian, MINOR)
    if relayed:
        relayed_copy = json.loads(held.json)
        relayed_copy["attestation"].update(attesting_key_id=alias.key_id, scrub_key_id=alias.key_id)
        assert engine.put_attestation(json.dumps(relayed_copy)) is None
    assert engine.put_attestation(held.json) is None
    if relayed:
        end = "?" if db.kind == "sqlite" else "CAST(? AS timestamptz)"
        db.execute(f"UPDATE {db.table('reruzuver', 'federation_keys')} SET valid_until = {end} WHERE key_id = ?",
                   ("2026-06-01T00:00:00Z", alias.key_id))
    statement = Held()
    target = target_by(statement, MINOR)
    w = withdraw(engine, guardian, T, ref=target)
    assert engine.put_attestation(statement.json) is None
    assert rule_of(engine, guardian, w) == 4

def guardian_beside_a_stranger(engine, guardian, withdrawal_first, sign_statement, about):
    """A stranger's row stored first under an id; the statement `sign_statement` signs under it and
    U1's withdrawal of it (about `about`), sent in the order given, U1 the minor's guardian or not.
    Returns the id and the withdrawal's id."""
    if guardian:
        consent_revocation(engine, U1, MINOR)
    taken = str(uuid.uuid4())
    signed(engine, STRANGER, STRANGER, "scores", {"dimension": "helpfulness:v2", "score": 2}, attestation_id=taken)
    statement, withdrawal = Held(), Held()
    sign_statement(statement, taken)
    w = withdraw(withdrawal, U1, about, ref=taken)
    sends = [withdrawal, statement] if withdrawal_first else [statement, withdrawal]
    for held in sends:
        if held is withdrawal and not guardian and not withdrawal_first:
            # Judged against the statement it names, which it has no power over, it ends nothing
            # and answers so; beside the stranger's row alone, about another key, it is kept.
            raises(ValueError, "federation_withdraws_not_admitted", engine.put_attestation, held.json)
        else:
            assert engine.put_attestation(held.json) is None
    return taken, w


# A stranger's row stored first under the id of the minor's statement takes that statement out of
# its guardian's reach in no order: the guardian's withdrawal by the id ends the minor's statement
# (rule 4), the stranger's row is no target of it. Without the grant it ends nothing.
@pytest.mark.parametrize("withdrawal_first", [False, True], ids=["statement-first", "withdrawal-first"])
@pytest.mark.parametrize("guardian", [True, False], ids=["guardian", "no-grant"])
def test_a_guardians_withdrawal_reaches_its_minors_statement_under_an_id_a_stranger_took(
        guardians, withdrawal_first, guardian):
    engine = guardians

    def minors_statement(held, taken):
        signed(held, MINOR, T, "scores", {"dimension": "helpfulness:v2", "score": 1}, attestation_id=taken)

    taken, w = guardian_beside_a_stranger(engine, guardian, withdrawal_first, minors_statement, T)
    assert taken in [r["attestation_id"] for r in issued(engine, MINOR)]
    if guardian:
        assert rule_of(engine, U1, w) == 4
    else:
        assert w not in [r["attestation_id"] for r in issued(engine, U1)]


# A consent-revocation grant is its granter's act alone. Over a user it is admitted only on others'
# word (here an adult user's over a minor); over any other key nothing bounds it, so it gives the
# granter no power over the statements that key makes (rule 4) or is a subject of (rule 3).
@pytest.mark.parametrize("granter, delegate, place, rule", [
    (STRANGER, A, "producer", None),             # an agent
    (STRANGER, B, "subject", None),
    (STRANGER, UNTYPED_NODE, "producer", None),  # a node
    (STRANGER, UNTYPED_NODE, "subject", None),
    (STRANGER, UNTYPED_USER, "subject", None),   # a row that says "user" without its holder's word
    (U1, MINOR, "producer", 4),                  # the minor's adult guardian
    (U1, MINOR, "subject", 3),
], ids=["agent-producer", "agent-subject", "node-producer", "node-subject", "unsigned-user-subject",
        "guardian-of-a-minor-producer", "guardian-of-a-minor-subject"])
def test_a_consent_revocation_grant_withdraws_only_over_a_user(guardians, granter, delegate, place, rule):
    engine = guardians
    register_squat_targets(engine)
    engine.put_public_key(text(record(UNTYPED_USER, envelope={"purpose": "test"}, identity_type="user")))
    consent_revocation(engine, granter, delegate)
    producer = delegate if place == "producer" else C
    scored = target_by(engine, producer, subjects=[] if place == "producer" else [delegate])
    if rule:
        assert rule_of(engine, granter, withdraw(engine, granter, T, ref=scored)) == rule
    else:
        raises(ValueError, "federation_withdraws_not_admitted", withdraw, engine, granter, T, scored)
        assert [r["attestation_type"] for r in issued(engine, granter)] == ["delegates_to"]


# A grant counts as the guardianship it would be admitted as now: one filed over a row that did not
# yet carry its holder's word (the holder then took it as an unassured "user"), or over a minor
# since assured adult, gives its granter no power over the key's statements.
@pytest.mark.parametrize("case", ["filed-before-the-holder-said-user", "minor-since-assured-adult"])
def test_a_grant_withdraws_only_while_it_would_be_admitted(guardians, store, case):
    engine, db = guardians, store[1]
    if case == "minor-since-assured-adult":
        target = MINOR
        consent_revocation(engine, U1, MINOR)
        assert rule_of(engine, U1, withdraw(engine, U1, T, ref=target_by(engine, MINOR))) == 4
        assure(db, MINOR, "age_assurance:adult")
    else:
        target = PREEMPTED
        assert engine.put_public_key(text(vouched_by_u1(PREEMPTED))) is None
        consent_revocation(engine, U1, PREEMPTED)
        assert engine.put_public_key(text(record(PREEMPTED, identity_type="user"))) is None
    raises(ValueError, "federation_withdraws_not_admitted", withdraw, engine, U1, T, target_by(engine, target))


# A statement its own signer withdrew says nothing any more: once MINOR takes back its minor band
# it is no minor, and an adult user's grant over it makes no guardian.
def test_a_withdrawn_minor_band_makes_nobody_a_guardian(guardians):
    engine = guardians
    consent_revocation(engine, U1, MINOR)
    produced = target_by(engine, MINOR)
    [declared] = [r["attestation_id"] for r in issued(engine, MINOR)
                  if r["attestation_type"] == "age_self_declared:minor"]
    assert engine.age_band_json(MINOR.key_id) == '"minor"'
    withdraw(engine, MINOR, MINOR, ref=declared, ref_type="age_self_declared:minor")
    assert engine.age_band_json(MINOR.key_id) == '"unknown"'
    raises(ValueError, "federation_withdraws_not_admitted", withdraw, engine, U1, T, produced)


# A's genuine statement filed with MINOR among its subjects: stated in what A signed, or only
# beside the signature, as any relay may file it. Only a subject the signed bytes name withdraws it,
# itself (rule 2) or through a consent-revocation delegation (rule 3), here its adult guardian's.
@pytest.mark.parametrize("stated", [True, False], ids=["signed-subject", "unsigned-subject"])
@pytest.mark.parametrize("through_proxy", [False, True], ids=["the-subject", "its-proxy"])
def test_only_a_subject_the_signed_bytes_name_withdraws(guardians, stated, through_proxy):
    engine = guardians
    issuer = U1 if through_proxy else MINOR
    if through_proxy:
        consent_revocation(engine, U1, MINOR)
    scored = target_by(engine, A, subjects=[MINOR], stated=stated)
    if stated:
        assert rule_of(engine, issuer, withdraw(engine, issuer, T, ref=scored)) == (3 if through_proxy else 2)
    else:
        raises(ValueError, "federation_withdraws_not_admitted", withdraw, engine, issuer, T, scored)
        assert [r["attestation_id"] for r in issued(engine, A)] == [scored]


# A canonical binding is its signer's word: one naming another key gives no power over the
# statements that key is a subject of; one naming the signer's own key under another id does, where
# its signed bytes state that it is a scores statement (a `score`, or `kind` "scores"): bytes that
# state no type, filed as "scores" by whoever sent them, bind nothing. The signer's own key under
# another id is the signer all the same, with a binding or without.
@pytest.mark.parametrize("issuer, bound, stated, admitted", [
    (STRANGER, B, {"score": 1}, False),       # a stranger binds B
    (A, B, {"score": 1}, False),              # so does another registered key
    (A, A_OWN_ALIAS, {"score": 1}, True),     # A's own second registration
    (A, A_OWN_ALIAS, {"kind": "scores"}, True),
    (A, A_OWN_ALIAS, {}, True),               # the type is the sender's word alone; A is the subject
    (A, A_BY_STRANGER, {"score": 1}, False),  # A's keys, in a row the stranger vouched for
], ids=["stranger-binds-another-key", "a-binds-another-key", "own-alias", "own-alias-kind-stated",
        "own-alias-type-unstated", "alias-a-stranger-vouched"])
def test_a_canonical_binding_withdraws_only_for_the_signer_s_own_key(directory, issuer, bound, stated, admitted):
    register_squat_targets(directory)
    directory.put_public_key(text(record(A_OWN_ALIAS, identity_type="user")))
    signed(directory, issuer, issuer, "scores", dict(stated, dimension="identity:canonical_binding:" + bound.key_id))
    scored = target_by(directory, C, subjects=[bound])
    if admitted:
        assert rule_of(directory, issuer, withdraw(directory, issuer, T, ref=scored)) == 2
    else:
        raises(ValueError, "federation_withdraws_not_admitted", withdraw, directory, issuer, T, scored)


def incapacitated_in_consent_revocation(db, key):
    """An adult user that a panel assured cannot decide its consent revocations, past reversal."""
    assure(db, key, "age_assurance:adult")
    for kind in ("capacity_assurance:panel:consent_revocation:incapacitated",
                 "capacity_assurance:reversible_excluded:consent_revocation"):
        assure(db, key, kind, by=PANEL)


# Each hop is an adult user's bounded proxy over an adult user that others assured cannot decide
# its consent revocations.
@pytest.mark.parametrize("length, admitted", [(16, True), (17, False)])
def test_consent_revocation_chain_length(store, length, admitted):
    engine, db = store
    keys = [Key(60 + i, "chain-%02d" % i) for i in range(length + 1)]
    register(engine, T, WITNESS, PANEL)
    for key in keys:
        engine.put_public_key(text(record(key, identity_type="user")))
    assure(db, keys[0], "age_assurance:adult")
    until = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=30)).isoformat()
    for granter, delegate in zip(keys, keys[1:]):
        incapacitated_in_consent_revocation(db, delegate)
        consent_revocation(engine, granter, delegate, envelope={
            "binding_legitimacy_source": "wa_due_process_quorum", "valid_until": until})
    scored = target_by(engine, keys[-1])
    if admitted:
        assert rule_of(engine, keys[0], withdraw(engine, keys[0], T, ref=scored)) == 4
    else:
        raises(ValueError, "federation_withdraws_not_admitted", withdraw, engine, keys[0], T, scored)


# --- Provenance and rooting ----------------------------------------------------------------------

ROOT = Key(80, "root-steward")
LEAF = Key(81, "leaf-key")


@pytest.fixture
def chain_store(store):
    engine, db = store
    engine.put_public_key(text(record(ROOT, identity_type="agent,steward")))
    engine.put_public_key(text(record(LEAF, scrubber=ROOT, envelope={"k": "leaf", "n": 1})))
    return engine, db


def test_provenance_chain(chain_store):
    engine, db = chain_store
    chain = json.loads(engine.provenance_chain(LEAF.key_id))
    assert list(chain) == ["key_id", "chain", "terminates_at_steward_bootstrap"]
    assert chain["terminates_at_steward_bootstrap"] is True
    leaf, root = chain["chain"]
    assert leaf["pubkey_ml_dsa_65_base64"] == LEAF.ml_pub and leaf["scrub_signature_pqc"]
    # Absent PQC members are left out, not written as null.
    db.execute(f"UPDATE {db.table('reruzuver', 'federation_keys')} SET pubkey_ml_dsa_65_base64 = NULL, "
               "scrub_signature_pqc = NULL WHERE key_id = ?", (LEAF.key_id,))
    leaf = json.loads(engine.provenance_chain(LEAF.key_id))["chain"][0]
    assert list(leaf) == ["key_id", "pubkey_ed25519_base64", "identity_type", "identity_ref", "original_content_hash",
                          "registration_envelope", "scrub_signature_classical", "scrub_key_id", "scrub_timestamp",
                          "is_self_signed"]
    # The root's signature vouches for the leaf, so the envelope names the leaf's keys.
    assert leaf["registration_envelope"] == {"k": "leaf", "n": 1, "key_id": LEAF.key_id,
                                             "pubkey_ed25519_base64": LEAF.ed_pub,
                                             "pubkey_ml_dsa_65_base64": LEAF.ml_pub} and leaf["scrub_key_id"] == ROOT.key_id
    assert leaf["scrub_timestamp"] == "2026-01-01T00:00:01+00:00" and leaf["is_self_signed"] is False
    assert root["is_self_signed"] is True and root["pubkey_ml_dsa_65_base64"] == ROOT.ml_pub
    raises(ValueError, "provenance_chain: rooting_unknown_key_id", engine.provenance_chain, "nobody")


def set_scrubber(db, key, scrubber):
    # A parent that is not registered cannot be written through the engine; the checks are lifted.
    db.execute("PRAGMA foreign_keys = OFF" if db.kind == "sqlite" else "SET session_replication_role = replica")
    db.execute(f"UPDATE {db.table('reruzuver', 'federation_keys')} SET scrub_key_id = ? WHERE key_id = ?",
               (scrubber, key.key_id))


@pytest.mark.parametrize("scrubber, kind", [("ghost", "broken_provenance_link"), (LEAF.key_id, "cycle_detected")])
def test_provenance_chain_breaks(chain_store, scrubber, kind):
    engine, db = chain_store
    set_scrubber(db, ROOT, scrubber)
    raises(rodad_ovizara.VidiQueryError, f"provenance_chain: rooting_{kind}", engine.provenance_chain, LEAF.key_id)
    verdict = json.loads(engine.root_binding(LEAF.key_id, LEAF.ed_pub))
    assert verdict["verdict"] == "rejected" and verdict["reason"] == kind


def test_root_binding_rejections(chain_store):
    engine, _ = chain_store
    assert json.loads(engine.root_binding("nobody", "x")) == {"verdict": "rejected", "reason": "unknown_key_id",
                                                              "key_id": "nobody"}
    assert json.loads(engine.root_binding(LEAF.key_id, LEAF.ed_pub + " ")) == {
        "verdict": "rejected", "reason": "pubkey_mismatch", "key_id": LEAF.key_id,
        "claimed_pubkey_ed25519_base64": LEAF.ed_pub + " ", "directory_pubkey_ed25519_base64": LEAF.ed_pub}
    # This process has no accord genesis, so no steward is an anchor.
    assert json.loads(engine.root_binding(LEAF.key_id, LEAF.ed_pub)) == {
        "verdict": "rejected", "reason": "terminus_not_in_anchor", "key_id": ROOT.key_id,
        "terminus_pubkey_ed25519_base64": ROOT.ed_pub}
    engine.put_public_key(text(record(A)))
    assert json.loads(engine.root_binding(A.key_id, A.ed_pub)) == {
        "verdict": "rejected", "reason": "not_rooted_at_steward", "key_id": A.key_id, "identity_type": "agent"}


@pytest.mark.parametrize("rows, over", [(64, False), (65, True)])
def test_provenance_depth_limit(engine, rows, over):
    keys = [Key(100 + i, "prov-%02d" % i) for i in range(rows)]
    engine.put_public_key(text(record(keys[0], identity_type="steward")))
    for parent, child in zip(keys, keys[1:]):
        engine.put_public_key(text(record(child, scrubber=parent)))
    if over:
        raises(rodad_ovizara.VidiQueryError, "provenance_chain: rooting_over_depth", engine.provenance_chain,
               keys[-1].key_id)
        assert json.loads(engine.root_binding(keys[-1].key_id, keys[-1].ed_pub)) == {
            "verdict": "rejected", "reason": "over_depth", "max_depth": 64}
    else:
        chain = json.loads(engine.provenance_chain(keys[-1].key_id))
        assert len(chain["chain"]) == 64 and chain["terminates_at_steward_bootstrap"] is True


# --- Rooting in a deployment with an accord genesis ---------------------------------------------
# A two-link chain up to founder A1 (deployment_genesis.py); each case changes one thing beside the
# engine and runs in its own interpreter, since the genesis is read once per process.

MID = genesis.Key("rooting-mid", 50)
TIP = genesis.Key("rooting-tip", 51)
STEWARD = genesis.Key("rooting-steward", 52)
EDITED = {"purpose": "edited after signing"}


def edit_envelope(engine, dsn):
    # The payload changes after signing; its declared hash stays what was signed.
    genesis.execute(dsn, "UPDATE {s}federation_keys SET registration_envelope = "
                    + ("?" if dsn.startswith("sqlite") else "CAST(? AS json)") + " WHERE key_id = ?",
                    (json.dumps(EDITED), MID.key_id))


def forge_signature(engine, dsn):
    # A1's signature over other bytes, under the row's own hash.
    genesis.execute(dsn, "UPDATE {s}federation_keys SET scrub_signature_classical = ? WHERE key_id = ?",
                    (genesis.A1.scrub(b"other bytes")["scrub_signature_classical"], MID.key_id))


def revoke_mid(engine, dsn):
    engine.put_revocation(genesis.self_revocation(MID))


def root_at_another_steward(engine, dsn):
    # A self-signed steward that is no founder of this deployment's accord.
    engine.put_public_key(json.dumps({"record": genesis.key_record(STEWARD, "steward", STEWARD)}))
    genesis.execute(dsn, "UPDATE {s}federation_keys SET scrub_key_id = ? WHERE key_id = ?", (STEWARD.key_id, MID.key_id))


def root_at_a_founders_key_under_another_id(engine, dsn):
    # A1's own keys self-registered under another id: its signatures verify as A1's, but it is no
    # founder's row, and A1's revocation would not reach it.
    copy = genesis.Key("a1-copy", 1)
    engine.put_public_key(json.dumps({"record": genesis.key_record(copy, "steward", copy)}))
    genesis.execute(dsn, "UPDATE {s}federation_keys SET scrub_key_id = ? WHERE key_id = ?", (copy.key_id, MID.key_id))


def unread_window(engine, dsn):
    # An end no instant reads, as a writer other than the engine may leave it: the link is in force
    # at no instant, as after its window has closed.
    genesis.execute(dsn, "UPDATE {s}federation_keys SET valid_until = "
                    + ("?" if dsn.startswith("sqlite") else "CAST(? AS timestamptz)") + " WHERE key_id = ?",
                    ("infinity", MID.key_id))


def unsigned(detail):
    return {"verdict": "rejected", "reason": "unsigned_provenance_link", "key_id": MID.key_id,
            "signed_by_key_id": genesis.A1.key_id, "detail": detail}


ROOTING_CASES = {
    "confirmed": (lambda engine, dsn: None, None),
    "edited-envelope": (edit_envelope, unsigned(
        f"original_content_hash mismatch: envelope canonicalizes to {hashlib.sha256(genesis.jcs(EDITED)).hexdigest()}, "
        f"row declares {genesis.key_record(MID, 'node', genesis.A1)['original_content_hash']}")),
    "forged-signature": (forge_signature, unsigned("verify_hybrid_crypto")),
    "revoked-link": (revoke_mid, unsigned("key_revoked")),
    "link-whose-window-does-not-read": (unread_window, unsigned("key_expired")),
    "steward-outside-the-accord": (root_at_another_steward, {
        "verdict": "rejected", "reason": "terminus_not_in_anchor", "key_id": STEWARD.key_id,
        "terminus_pubkey_ed25519_base64": STEWARD.ed_pub}),
    "founders-key-under-another-id": (root_at_a_founders_key_under_another_id, {
        "verdict": "rejected", "reason": "terminus_not_in_anchor", "key_id": "a1-copy",
        "terminus_pubkey_ed25519_base64": genesis.A1.ed_pub}),
}


def scenario_rooting(dsn, case):
    engine = rodad_ovizara.Engine(dsn, "k")
    engine.put_public_key(json.dumps({"record": genesis.key_record(MID, "node", genesis.A1)}))
    engine.put_public_key(json.dumps({"record": genesis.key_record(TIP, "node", MID)}))
    change, rejected = ROOTING_CASES[case]
    change(engine, dsn)
    verdict = json.loads(engine.root_binding(TIP.key_id, TIP.ed_pub))
    if rejected is None:
        assert verdict["verdict"] == "confirmed", verdict
        chain = verdict["chain"]
        assert [link["key_id"] for link in chain["chain"]] == [TIP.key_id, MID.key_id, genesis.A1.key_id]
        assert chain["terminates_at_steward_bootstrap"] is True
        assert chain["chain"][-1]["identity_type"] == "accord_holder" and chain["chain"][-1]["is_self_signed"]
    else:
        assert verdict == rejected, verdict
    # The founder's own key roots in every case but a revocation of it.
    assert json.loads(engine.root_binding(genesis.A1.key_id, genesis.A1.ed_pub))["verdict"] == "confirmed"


@pytest.mark.parametrize("case", list(ROOTING_CASES))
def test_root_binding_under_an_accord_genesis(file_dsn, deployment_genesis, data_dir, case):
    genesis.run_scenario("test_delegations", "scenario_rooting", file_dsn, deployment_genesis, data_dir, case)


# A link the founder vouched for while its own window says it is out of force now.
WINDOWS = {
    "in-force": ({"valid_until": "2099-01-01T00:00:00Z"}, None),
    "expired": ({"valid_until": "2026-01-02T00:00:00Z"}, "key_expired"),
    "not-yet-valid": ({"valid_from": "2099-01-01T00:00:00Z"}, "key_not_yet_valid"),
}


def scenario_rooting_window(dsn, case):
    engine = rodad_ovizara.Engine(dsn, "k")
    window, detail = WINDOWS[case]
    rec = genesis.key_record(MID, "node", genesis.A1)
    envelope = dict(rec["registration_envelope"], **window)
    rec = dict(genesis.key_record(MID, "node", genesis.A1, envelope=envelope), **window)
    engine.put_public_key(json.dumps({"record": rec}))
    verdict = json.loads(engine.root_binding(MID.key_id, MID.ed_pub))
    if detail is None:
        assert verdict["verdict"] == "confirmed", verdict
        assert [link["key_id"] for link in verdict["chain"]["chain"]] == [MID.key_id, genesis.A1.key_id]
    else:
        assert verdict == {"verdict": "rejected", "reason": "unsigned_provenance_link", "key_id": MID.key_id,
                           "signed_by_key_id": genesis.A1.key_id, "detail": detail}, verdict


@pytest.mark.parametrize("case", list(WINDOWS))
def test_a_link_outside_its_validity_roots_nothing(file_dsn, deployment_genesis, data_dir, case):
    genesis.run_scenario("test_delegations", "scenario_rooting_window", file_dsn, deployment_genesis, data_dir, case)


# --- One signed statement, one row ------------------------------------------------------------------


def row_of(engine, signer, attestation_id):
    [row] = [r for r in issued(engine, signer) if r["attestation_id"] == attestation_id]
    return row


def resend(engine, row, **typed):
    """The row's envelope and signatures sent again with other typed fields (None drops one)."""
    rec = {k: v for k, v in dict(row, **typed).items() if v is not None}
    return engine.put_attestation(json.dumps({"attestation": rec}))


# U1's retraction that names no statement withdraws what U1 said of B up to its time. Its envelope
# signs no time, so the time is its sender's: a relay's copy dated ahead withdraws only up to its
# arrival, and the signer's own copy brings it back to the time it gives. Either way a grant U1
# signed after the retraction stands.
@pytest.mark.parametrize("relayed", ["dated-ahead", "dated-at-its-arrival"])
def test_an_unsigned_retraction_time_withdraws_nothing_signed_after_it(directory, relayed):
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    grant(directory, U1, B)  # in January
    if relayed == "dated-ahead":
        recant = signed(directory, U1, B, "recants", {"kind": "recants"}, ts=FUTURE, dated=False)
        assert directory.is_steward_bound_json(B.key_id) == "false"
        signed(directory, U1, B, "delegates_to", GRANT_ENVELOPE, ts=iso(now + datetime.timedelta(seconds=2)))
    else:
        signed(directory, U1, B, "delegates_to", GRANT_ENVELOPE, ts=iso(now - datetime.timedelta(minutes=5)))
        recant = signed(directory, U1, B, "recants", {"kind": "recants"}, ts=iso(now), dated=False)
        assert directory.is_steward_bound_json(B.key_id) == "false"
        assert resend(directory, row_of(directory, U1, recant),
                      asserted_at=iso(now - datetime.timedelta(minutes=10))) is None
    assert stewards(directory, B)[:2] == ("true", [U1.key_id])


# U1 signed a retraction of what it said of NODE, then bound NODE as its owner. A relay holding the
# retraction back delivers it after the binding, dated as it likes: a retraction that signs no time
# cannot say it came after the binding, so it frees NODE for nobody. One that signs its time is
# ordered by what U1 signed, on either side of the binding.
@pytest.mark.parametrize("retraction, freed", [
    ("unsigned-dated-ahead", False),
    ("unsigned-dated-at-its-arrival", False),
    ("signed-after-the-binding", True),
    ("signed-before-the-binding", False),
])
def test_only_a_retraction_ordered_by_its_signer_ends_an_ownership(directory, retraction, freed):
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    own(directory, U1, NODE, ts=iso(now - datetime.timedelta(minutes=5)))
    times = {"unsigned-dated-ahead": FUTURE, "unsigned-dated-at-its-arrival": iso(now),
             "signed-after-the-binding": iso(now - datetime.timedelta(minutes=1)),
             "signed-before-the-binding": iso(now - datetime.timedelta(minutes=10))}
    signed(directory, U1, NODE, "recants", {"kind": "recants"}, ts=times[retraction],
           dated=retraction.startswith("signed"))
    assert directory.is_steward_bound_json(NODE.key_id) == ("false" if freed else "true")
    node_freed_from_u1(directory, freed)


# U1 bound NODE under X, withdrew X and bound NODE again under Y, each binding stating its id. A relay
# filing the new binding under X, for the old withdrawal to end it, is refused; the statements as U1
# signed them leave U1 the owner, whichever comes first.
@pytest.mark.parametrize("withdrawal_first", [False, True], ids=["bindings-first", "withdrawal-first"])
def test_a_binding_stating_its_id_is_ended_by_no_other_bindings_withdrawal(directory, withdrawal_first):
    x, y = str(uuid.UUID(int=31, version=4)), str(uuid.UUID(int=32, version=4))
    envelope = {"kind": "delegates_to", "dimension": "ownership:responsible_party:node:v1",
                "delegation_purpose": "responsible_for", "delegate_key_id": NODE.key_id, "scope": ["infra:relay"],
                "sub_delegation": False}

    def binding(stated, sent_as, ts):
        return signed(directory, U1, NODE, "delegates_to", dict(envelope, attestation_id=stated), ts=ts,
                      attestation_id=sent_as)

    def withdrawal():
        withdraw(directory, U1, NODE, ref=x)

    if withdrawal_first:
        withdrawal()
    else:
        binding(x, x, at(1))
        withdrawal()
        assert directory.owner_of_json(NODE.key_id) == "null"
    raises(ValueError, "federation_invalid_argument", binding, y, x, at(3))
    binding(y, y, at(3))
    if withdrawal_first:
        binding(x, x, at(1))
    assert directory.owner_of_json(NODE.key_id) == json.dumps(U1.key_id)
    assert directory.is_steward_bound_json(NODE.key_id) == "true"
    raises(ValueError, "federation_node_already_owned", own, directory, U2, NODE)


GRANT_ENVELOPE = {"kind": "delegates_to", "dimension": "self:delegates_to:v1", "delegate_key_id": B.key_id,
                  "scope": ["s"], "sub_delegation": False}


# A steward grant of U1 over B that no longer binds, then its signed envelope sent again.
@pytest.mark.parametrize("lapse, typed", [
    ("withdrawn", {"attestation_id": str(uuid.UUID(int=7, version=4))}),
    ("withdrawn", {"attestation_id": str(uuid.UUID(int=7, version=4)), "scrub_timestamp": at(10**6),
                   "weight": 1.0, "cohort_scope": "biosphere"}),
    ("expired", {"attestation_id": str(uuid.UUID(int=7, version=4)), "expires_at": None}),
    ("expired", {"expires_at": None}),
], ids=["withdrawn-new-id", "withdrawn-new-id-other-unsigned-fields", "expired-new-id-no-expiry", "expired-same-id-no-expiry"])
def test_a_lapsed_grant_sent_again_binds_nothing(directory, lapse, typed):
    g = grant(directory, U1, B, **({"expires_at": PAST} if lapse == "expired" else {}))
    if lapse == "withdrawn":
        withdraw(directory, U1, B, ref=g)
    assert directory.is_steward_bound_json(B.key_id) == "false"
    before = issued(directory, U1)
    # The same statement: answered as its stored row, which it changes in nothing.
    assert resend(directory, row_of(directory, U1, g), **typed) is None
    assert issued(directory, U1) == before
    assert directory.is_steward_bound_json(B.key_id) == "false"
    # A new grant is a new statement and binds.
    grant(directory, U1, B)
    assert directory.is_steward_bound_json(B.key_id) == "true"


# The granter withdraws its grant in the withdrawal's three-member wire form; the row's subject. Sent
# beside another key, it is not refused (the row under the id could be another of the granter's
# statements a relay filed there first): it is kept for a statement about that key, and ends nothing.
@pytest.mark.parametrize("subject, admitted", [(B, True), (A, False), (U1, False)],
                         ids=["the-delegate", "another-key", "the-granter"])
def test_a_withdrawal_names_the_subject_of_the_statement_it_references(directory, subject, admitted):
    g = grant(directory, U1, B)
    envelope = {"kind": "withdraws", "references_attestation_id": g, "references_attestation_type": "delegates_to"}
    if admitted:
        w = withdraw(directory, U1, subject, ref=g)
        row = row_of(directory, U1, w)
        assert row["attestation_envelope"] == envelope and row["attested_key_id"] == B.key_id
        assert row["withdraws_admission_rule"] == 1
        assert directory.is_steward_bound_json(B.key_id) == "false"
        assert directory.reachable_under_scope_with_reasons(U1.key_id, B.key_id, "s", 1) == "retracted_at_root"
    else:
        withdraw(directory, U1, subject, ref=g)
        assert [r["attestation_id"] for r in issued(directory, U1)] == [g]
        assert directory.is_steward_bound_json(B.key_id) == "true"


# Statements in any order. The withdrawal, in its three-member wire form, comes before the grant it
# names: it is kept, and judged when the grant arrives. Only the grant's own issuer withdraws it;
# the subject beside its signature is a sender's word, so it withdraws the grant whatever subject
# it was sent with, and is stored about the grant's delegate.
@pytest.mark.parametrize("granter, delegate, withdrawn", [(U1, B, True), (A, B, False), (U1, C, True)],
                         ids=["its-issuer", "another-issuer", "another-subject"])
def test_a_withdrawal_sent_before_its_grant_is_judged_when_the_grant_arrives(directory, granter, delegate,
                                                                          withdrawn):
    g = str(uuid.uuid4())
    w = withdraw(directory, U1, B, ref=g)
    assert issued(directory, U1) == []
    withdraw(directory, U1, B, ref=g)  # sent again as it was: the same answer
    grant(directory, granter, delegate, attestation_id=g)
    verdict = directory.reachable_under_scope_with_reasons(granter.key_id, delegate.key_id, "s", 1)
    if withdrawn:
        assert verdict == "retracted_at_root"
        assert directory.is_steward_bound_json(delegate.key_id) == "false"
        row = row_of(directory, U1, w)
        assert row["attested_key_id"] == delegate.key_id and row["withdraws_admission_rule"] == 1
        assert row["attestation_envelope"] == {"kind": "withdraws", "references_attestation_id": g,
                                               "references_attestation_type": "delegates_to"}
    else:
        assert verdict == "reachable"
        assert [r["attestation_id"] for r in issued(directory, granter)] == [g]
        assert [r for r in issued(directory, U1) if r["attestation_type"] == "withdraws"] == []


def test_a_kept_withdrawal_withdraws_nothing_but_its_target(directory):
    withdraw(directory, U1, B, ref=str(uuid.uuid4()))
    g = grant(directory, U1, B)
    assert directory.reachable_under_scope_with_reasons(U1.key_id, B.key_id, "s", 1) == "reachable"
    assert directory.is_steward_bound_json(B.key_id) == "true"
    assert [r["attestation_id"] for r in issued(directory, U1)] == [g]


# What one signer keeps waiting is bounded: a hundred kept, the next refused and not kept; one kept
# longer than thirty days is swept when another is kept, which frees its place; an honest kept
# withdrawal among them still withdraws its grant when it arrives.
def kept_records(db, key):
    """The withdrawals `key` keeps waiting for their targets, as kept (id, record)."""
    table = db.table("reruzuver", "federation_pending_withdrawals")
    return [(r[0], json.loads(r[1])) for r in db.execute(
        f"SELECT {db.as_text('attestation_id')}, {db.as_text('attestation_record')} FROM {table} "
        "WHERE attesting_key_id = ? ORDER BY 1", (key.key_id,))]


def test_kept_withdrawals_are_bounded_per_signer_and_age_out(store):
    directory, db = store
    register(directory, B, U1, U2)
    table = db.table("reruzuver", "federation_pending_withdrawals")

    def kept_by(key):
        return [kept_id for kept_id, _ in kept_records(db, key)]

    g = str(uuid.uuid4())
    honest = withdraw(directory, U1, B, ref=g)
    strays = [withdraw(directory, U1, B, ref=str(uuid.uuid4())) for _ in range(99)]
    withdraw(directory, U2, B, ref=str(uuid.uuid4()))  # another signer's place is its own
    assert len(kept_by(U1)) == 100
    raises(ValueError, "federation_invalid_argument", withdraw, directory, U1, B, ref=str(uuid.uuid4()))
    assert sorted(kept_by(U1)) == sorted([honest, *strays])
    assert len(kept_by(U2)) == 1

    month_ago = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=31)
    db.execute(f"UPDATE {table} SET received_at = ? WHERE attestation_id = ?",
               (month_ago.isoformat().replace("+00:00", "Z"), strays[0]))
    late = withdraw(directory, U1, B, ref=str(uuid.uuid4()))
    assert sorted(kept_by(U1)) == sorted([honest, *strays[1:], late])

    grant(directory, U1, B, attestation_id=g)
    assert directory.reachable_under_scope_with_reasons(U1.key_id, B.key_id, "s", 1) == "retracted_at_root"
    assert honest in [r["attestation_id"] for r in issued(directory, U1)]
    assert honest not in kept_by(U1)


# A withdrawal is one signed statement whatever id a relay files it under: its copies keep one place,
# so they cannot fill what its signer may keep waiting.
def test_copies_of_a_kept_withdrawal_keep_one_place(store):
    directory, db = store
    register(directory, B, U1)
    first = withdraw(directory, U1, B, ref=str(uuid.uuid4()))
    [(_, record)] = kept_records(db, U1)
    for _ in range(120):
        assert resend(directory, record, attestation_id=str(uuid.uuid4())) is None
    assert [kept_id for kept_id, _ in kept_records(db, U1)] == [first]
    others = [withdraw(directory, U1, B, ref=str(uuid.uuid4())) for _ in range(99)]
    assert sorted(kept_id for kept_id, _ in kept_records(db, U1)) == sorted([first, *others])


# Only the keys a statement's signed bytes give a power over it have what they keep waiting for it
# judged when it arrives: its signer's withdrawal and a subject's are stored, a stranger's stays
# kept, withdrawing nothing, until it ages out (so that no number of them slows the put).
def test_only_the_signer_and_the_subjects_have_their_kept_withdrawals_judged(store):
    directory, db = store
    register(directory, A, B, T, STRANGER)
    g = str(uuid.uuid4())

    def withdrawal(signer):
        return signed(directory, signer, T, "withdraws", {"kind": "withdraws", "references_attestation_id": g,
                                                          "references_attestation_type": "scores"})

    by_signer, by_subject, by_stranger = withdrawal(A), withdrawal(B), withdrawal(STRANGER)
    assert issued(directory, A) == issued(directory, B) == []
    signed(directory, A, T, "scores", {"dimension": "helpfulness:v2", "score": 1, "subject_key_ids": [B.key_id]},
           subject_key_ids=[B.key_id], attestation_id=g)
    assert (rule_of(directory, A, by_signer), rule_of(directory, B, by_subject)) == (1, 2)
    assert kept_records(db, A) == kept_records(db, B) == []
    assert [kept_id for kept_id, _ in kept_records(db, STRANGER)] == [by_stranger]
    assert issued(directory, STRANGER) == []


def put_by_door(engine, door, rec):
    """Sends a record through the method or the directory capsule; None, or the refusal's text."""
    if door == "capsule PutAttestation":
        from test_directory_capsules import run

        answer = run(engine, {"PutAttestation": {"attestation": {"attestation": rec}}})
        return None if answer == "Unit" else answer["Err"]
    try:
        return engine.put_attestation(json.dumps({"attestation": rec}))
    except ValueError as refusal:
        return str(refusal)


# A relay sends U1's withdrawal of a grant not stored yet under U1's own id, with a subject beside
# the signature that is not the grant's: it is kept. U1's own copy under that id is that statement
# (kept, not a conflict), and when the grant arrives the withdrawal is about what the grant is
# about, so it is stored and withdraws it. The honest control: the relay's copy names B, as U1's does.
@pytest.mark.parametrize("door", ["put_attestation", "capsule PutAttestation"])
@pytest.mark.parametrize("relayed_subject", [B, C, U1], ids=["honest", "another-key", "the-signer"])
def test_a_relayed_kept_withdrawal_takes_its_target_s_subject(store, door, relayed_subject):
    directory, db = store
    register(directory, B, C, U1)
    g = str(uuid.uuid4())
    w = withdraw(directory, U1, relayed_subject, ref=g)
    [(kept_id, record)] = kept_records(db, U1)
    assert (kept_id, record["attested_key_id"]) == (w, relayed_subject.key_id)
    assert put_by_door(directory, door, dict(record, attested_key_id=B.key_id)) is None
    assert [kept_id for kept_id, _ in kept_records(db, U1)] == [w]
    grant(directory, U1, B, attestation_id=g)
    assert directory.reachable_under_scope_with_reasons(U1.key_id, B.key_id, "s", 1) == "retracted_at_root"
    assert directory.is_steward_bound_json(B.key_id) == "false"
    row = row_of(directory, U1, w)
    assert (row["attested_key_id"], row["withdraws_admission_rule"]) == (B.key_id, 1)
    assert row["attestation_envelope"] == {"kind": "withdraws", "references_attestation_id": g,
                                           "references_attestation_type": "delegates_to"}
    assert kept_records(db, U1) == []
    # A copy after it, under another id, is the stored statement: answered, and no second row.
    assert put_by_door(directory, door, dict(record, attested_key_id=B.key_id, attestation_id=str(uuid.uuid4()))) is None
    assert sorted(r["attestation_id"] for r in issued(directory, U1)) == sorted([g, w])


# U1's steward grant of B expired an hour ago; its envelope states no expiry. Whether a relay sent it
# first without the expiry: either way B ends unstewarded and the grant is one row. (An owner binding
# ends only by what its owner signs: test_an_unsigned_end_frees_no_node_for_another_owner.)
@pytest.mark.parametrize("relayed_first", [False, True], ids=["granter-only", "relayed-without-expiry-first"])
def test_an_unsigned_expiry_only_ends_a_grant_sooner(directory, relayed_first):
    hour_ago = (datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
                - datetime.timedelta(hours=1)).isoformat().replace("+00:00", "Z")
    if relayed_first:
        g = grant(directory, U1, B)
        assert directory.is_steward_bound_json(B.key_id) == "true"
        assert resend(directory, row_of(directory, U1, g), expires_at=hour_ago) is None
    else:
        g = grant(directory, U1, B, expires_at=hour_ago)
    assert row_of(directory, U1, g)["expires_at"] == hour_ago
    assert directory.is_steward_bound_json(B.key_id) == "false"
    # The copy without the expiry, relayed after, is answered as the stored row and revives nothing.
    assert resend(directory, row_of(directory, U1, g), expires_at=None, attestation_id=str(uuid.uuid4())) is None
    assert [r["attestation_id"] for r in issued(directory, U1)] == [g]
    assert directory.is_steward_bound_json(B.key_id) == "false"
    # A grant still in force binds.
    grant(directory, U1, B)
    assert directory.is_steward_bound_json(B.key_id) == "true"
