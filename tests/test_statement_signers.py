"""A statement stays its signer's, on SQLite and PostgreSQL, against a peer that holds only its own
keys and relays what it saw: a key id holding another key's public keys on a stranger's word, an id
an honest statement signs taken first by another row, one signed statement sent under several
types, and a registration signed again by its holder. Each relay is followed by the honest
statement, whose effect is asserted (not only what is stored)."""

import base64
import hashlib
import json
import uuid

import pytest

from conftest import raises

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")
from test_directory_capsules import run  # noqa: E402
from test_federation_keys import Key, canonical, own_engine, record, stored, text  # noqa: E402,F401

USER = Key(121, "signers-user")        # the honest signer
NODE = Key(122, "signers-node")        # a node the user owns
STRANGER = Key(123, "signers-stranger")  # the relay, holding only its own keys
JUNK = Key(124, "signers-junk")        # a key of the stranger's that files first under taken ids
SUBJECT = Key(125, "signers-subject")
FAKE = "signers-fake"                  # the id under which the stranger files the user's keys
ADDRESS = hashlib.sha256(b"signers held bytes").hexdigest()
TAG = "holds_bytes:sha256:" + ADDRESS[:8]
OWNER = "ownership:responsible_party:node:v1"


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def ts(n):
    return "2026-01-02T00:00:%02dZ" % n


def signatures(signer, envelope):
    body = canonical(envelope)
    ed = signer.ed.sign(body)
    return {"original_content_hash": hashlib.sha256(body).hexdigest(), "scrub_signature_classical": b64(ed),
            "scrub_signature_pqc": b64(signer.ml.sign(body + ed))}


def attestation(signer, about, kind, envelope, n=1, attestation_id=None, states_id=False):
    """`signer`'s signed attestation; `states_id`: its envelope signs its own attestation_id."""
    attestation_id = attestation_id or str(uuid.uuid4())
    if states_id:
        envelope = dict(envelope, attestation_id=attestation_id)
    return dict({"attestation_id": attestation_id, "attesting_key_id": signer.key_id, "attested_key_id": about.key_id,
                 "attestation_type": kind, "asserted_at": ts(n), "attestation_envelope": envelope,
                 "scrub_key_id": signer.key_id, "scrub_timestamp": ts(n), "pqc_completed_at": ts(n),
                 "vazariv_row_hash": ""}, **signatures(signer, envelope))


def revocation(signer, n=1, revocation_id=None, states_id=False):
    revocation_id = revocation_id or str(uuid.uuid4())
    envelope = {"revoked_key_id": signer.key_id, "n": n}
    if states_id:
        envelope["revocation_id"] = revocation_id
    return dict({"revocation_id": revocation_id, "revoked_key_id": signer.key_id, "revoking_key_id": signer.key_id,
                 "revoked_at": ts(n), "effective_at": ts(n), "revocation_envelope": envelope, "scrub_key_id": signer.key_id,
                 "scrub_timestamp": ts(n), "vazariv_row_hash": ""}, **signatures(signer, envelope))


def put(engine, rec):
    return engine.put_attestation(json.dumps({"attestation": rec}))


def put_revocation(engine, rec):
    return engine.put_revocation(json.dumps({"revocation": rec}))


def relay_as(rec, key_id, **changes):
    """The record as a relay sends it, naming `key_id` as its signer."""
    relayed = dict(rec, scrub_key_id=key_id, **changes)
    if "revoking_key_id" in rec:
        relayed["revoking_key_id"] = key_id
    else:
        relayed["attesting_key_id"] = key_id
    return relayed


def issued(engine, key_id):
    return json.loads(engine.list_attestations_by(key_id))


def register_the_others(engine):
    envelope = {"purpose": "test", "identity_type": "node", "pubkey_ed25519_base64": NODE.ed_pub}
    engine.put_public_key(text(record(NODE, envelope=envelope, identity_type="node")))
    for key in (STRANGER, JUNK, SUBJECT):
        engine.put_public_key(text(record(key)))


@pytest.fixture
def directory(engine):
    engine.put_public_key(text(record(USER, identity_type="user")))
    register_the_others(engine)
    return engine


def owner_binding(**kw):
    envelope = {"kind": "delegates_to", "dimension": OWNER, "delegation_purpose": "responsible_for",
                "delegate_key_id": NODE.key_id, "scope": ["infra:relay"], "sub_delegation": False,
                "asserted_at": ts(1)}
    return attestation(USER, NODE, "delegates_to", envelope, n=1, **kw)


def bare_withdrawal(**kw):
    envelope = {"kind": "withdraws", "attested_key_id": NODE.key_id, "asserted_at": ts(5)}
    return attestation(USER, NODE, "withdraws", envelope, n=5, **kw)


def scored(**kw):
    envelope = {"dimension": "helpfulness:v2", "score": 1, "attested_key_id": SUBJECT.key_id, "asserted_at": ts(2)}
    return attestation(USER, SUBJECT, "scores", envelope, n=2, **kw)


def holder_claim(**kw):
    return attestation(USER, USER, TAG, {"evidence_refs": [ADDRESS], "kind": "holds_bytes"}, n=3, **kw)


def owned(engine):
    return json.loads(engine.owner_of_json(NODE.key_id)), engine.is_steward_bound_json(NODE.key_id), \
        json.loads(engine.steward_bindings_of_json(NODE.key_id))


# Each kind: (what sets the stage, the honest statement, how it is sent, its effect once admitted).
def attestation_kind(build, stage, effect):
    return {"build": build, "send": put, "stage": stage, "effect": effect}


def blob_with_claim(signer, key_id=None, attestation_id=None):
    """The put_blob_json payload of `signer`'s claim to hold the bytes at ADDRESS, filed under `key_id`."""
    key_id = key_id or signer.key_id
    envelope = {"evidence_refs": [ADDRESS], "kind": "holds_bytes"}
    signed = signatures(signer, envelope)
    claim = {"attesting_key_id": key_id, "attestation_id": attestation_id or str(uuid.uuid4()),
             "original_content_hash_hex": signed["original_content_hash"],
             "scrub_signature_classical": signed["scrub_signature_classical"],
             "scrub_signature_pqc": signed["scrub_signature_pqc"], "scrub_key_id": key_id, "scrub_timestamp": ts(1)}
    body = {"inline": b64(b"signers held bytes")}
    return json.dumps({"sha256": ADDRESS, "body": body, "attestation": claim})


def blob_held_by_subject(engine):
    """The bytes at ADDRESS, stored with SUBJECT's claim to hold them."""
    assert engine.put_blob_json(blob_with_claim(SUBJECT)) is None


def bind_first(engine):
    assert put(engine, owner_binding()) is None


KINDS = {
    "owner binding": attestation_kind(owner_binding, None,
                                      lambda e: owned(e) == (USER.key_id, "true", [USER.key_id])),
    "its withdrawal": attestation_kind(bare_withdrawal, bind_first, lambda e: owned(e)[0] is None),
    "scores": attestation_kind(scored, None, lambda e: [r["attestation_type"] for r in issued(e, USER.key_id)]
                               == ["scores"]),
    "holder claim": attestation_kind(holder_claim, blob_held_by_subject,
                                     lambda e: sorted(json.loads(e.list_holders_json(ADDRESS)))
                                     == sorted([USER.key_id, SUBJECT.key_id])),
    "revocation": {"build": lambda **kw: revocation(USER, **kw), "send": put_revocation, "stage": None,
                   "effect": lambda e: [r["revoking_key_id"] for r in json.loads(e.revocations_for(USER.key_id))]
                   == [USER.key_id]},
}


# --- A key id holding another key's public keys on a stranger's word -----------------------------

def alias_by_stranger():
    """The user's public keys filed as FAKE, vouched for by the stranger."""
    return record(Key(121, FAKE), scrubber=STRANGER, identity_type="user")


def refused_by_replication(engine, rec):
    assert engine.apply_replicated_key_record(text(rec)) == "refused"


def refused_by_capsule(engine, rec):
    answer = run(engine, {"PutPublicKey": {"record": {"record": rec}}})
    assert isinstance(answer, dict) and set(answer) == {"Err"}, answer


ALIAS_DOORS = {
    "put_public_key": lambda e, rec: raises(ValueError, "federation_conflict", e.put_public_key, text(rec)),
    "register_federation_key": lambda e, rec: raises(ValueError, "federation_conflict", e.register_federation_key,
                                                     text(rec)),
    "apply_replicated_key_record": refused_by_replication,
    "capsule PutPublicKey": refused_by_capsule,
}


@pytest.mark.parametrize("door", list(ALIAS_DOORS))
def test_a_stranger_files_no_other_key_id_for_a_registered_key(directory, door):
    ALIAS_DOORS[door](directory, alias_by_stranger())
    assert stored(directory, FAKE) is None
    # The key's holder may still take a further id by its own registration, or by one its first row
    # vouches for.
    assert directory.put_public_key(text(record(Key(121, "signers-user-own")))) is None
    assert directory.put_public_key(text(record(Key(121, "signers-user-by-user"), scrubber=USER))) is None
    # A stranger still vouches for a key no other id holds.
    assert directory.put_public_key(text(record(Key(126, "signers-newcomer"), scrubber=STRANGER))) is None


@pytest.mark.parametrize("kind", list(KINDS))
def test_a_statement_relayed_under_an_alias_stays_its_signers(directory, kind):
    case = KINDS[kind]
    with pytest.raises(ValueError):
        directory.put_public_key(text(alias_by_stranger()))
    if case["stage"]:
        case["stage"](directory)
    honest = case["build"]()
    with pytest.raises(ValueError):
        case["send"](directory, relay_as(honest, FAKE))
    assert case["send"](directory, honest) is None
    assert case["effect"](directory)
    assert issued(directory, FAKE) == []


@pytest.mark.parametrize("kind", list(KINDS))
def test_an_alias_a_stranger_filed_before_the_holder_registered_takes_none_of_its_statements(engine, kind):
    case = KINDS[kind]
    engine.put_public_key(text(record(STRANGER)))
    # Before the user's own registration the key is no other id's: the stranger's row is stored.
    assert engine.put_public_key(text(alias_by_stranger())) is None
    engine.put_public_key(text(record(USER, identity_type="user")))
    register_the_others(engine)
    if case["stage"]:
        case["stage"](engine)
    honest = case["build"]()
    raises(ValueError, "federation_invalid_argument", case["send"], engine, relay_as(honest, FAKE))
    assert issued(engine, FAKE) == []
    assert case["send"](engine, honest) is None
    assert case["effect"](engine)


@pytest.mark.parametrize("alias_first", [False, True], ids=["holder-registered-first", "alias-filed-first"])
def test_a_blob_claim_relayed_under_an_alias_stays_its_holders(engine, alias_first):
    engine.put_public_key(text(record(STRANGER)))
    if alias_first:
        assert engine.put_public_key(text(alias_by_stranger())) is None
    engine.put_public_key(text(record(USER, identity_type="user")))
    if not alias_first:
        raises(ValueError, "federation_conflict", engine.put_public_key, text(alias_by_stranger()))
    claim_id = str(uuid.uuid4())
    with pytest.raises(ValueError):
        engine.put_blob_json(blob_with_claim(USER, FAKE, claim_id))
    assert engine.put_blob_json(blob_with_claim(USER, attestation_id=claim_id)) is None
    assert json.loads(engine.list_holders_json(ADDRESS)) == [USER.key_id]


def fountain_manifest(pqc_key_id):
    env = {"pubkey_ed25519": USER.ed_pub, "pubkey_ml_dsa_65": USER.ml_pub, "cohort_scope": "family:f1"}
    data = bytes([1, 2, 7, 9])
    man = {"content_id": "signers-c1", "corpus_kind": "doc", "manifest_version": 1, "n_source": 1, "k_repair": 0,
           "symbol_size": 4, "original_content_length": 4, "min_viable_symbols": 1,
           "symbol_hashes": [hashlib.sha256(data).hexdigest()], "envelope": env, "pqc_key_id": pqc_key_id}
    pre = canonical({k: v for k, v in man.items() if k != "pqc_key_id"})
    ed = USER.ed.sign(pre)
    man.update(signature=b64(ed), signature_ml_dsa_65=b64(USER.ml.sign(pre + ed)))
    syms = [{"content_id": "signers-c1", "symbol_id": 0, "retention_priority": 0, "symbol_bytes": list(data)}]
    return json.dumps(man), json.dumps(syms)


@pytest.mark.parametrize("alias_first", [False, True], ids=["holder-registered-first", "alias-filed-first"])
def test_a_fountain_manifest_relayed_under_an_alias_stays_its_publishers(engine, alias_first):
    engine.put_public_key(text(record(STRANGER)))
    if alias_first:  # before the user's own registration the key is no other id's: stored
        assert engine.put_public_key(text(alias_by_stranger())) is None
    engine.put_public_key(text(record(USER, identity_type="user")))
    if not alias_first:
        raises(ValueError, "federation_conflict", engine.put_public_key, text(alias_by_stranger()))
    directory = engine
    with pytest.raises(ValueError):
        directory.put_fountain_content(*fountain_manifest(FAKE))
    assert directory.put_fountain_content(*fountain_manifest(USER.key_id)) is None
    assert [m["content_id"] for m in json.loads(directory.list_held_fountain_content(USER.key_id))] == ["signers-c1"]
    assert json.loads(directory.list_held_fountain_content(FAKE)) == []


# --- An id the honest statement signs, taken first -------------------------------------------------

def junk_under(kind, taken_id):
    """The stranger's own statement of the same kind, filed first under `taken_id`; its bytes do not
    state that id."""
    if kind == "revocation":
        return revocation(JUNK, revocation_id=taken_id)
    return attestation(JUNK, JUNK, "scores", {"dimension": "helpfulness:v2", "score": 1, "n": 9}, n=9,
                       attestation_id=taken_id)


# Whether the honest statement's bytes state its id or not, another key's row filed first under it
# refuses nothing: both are stored, each read under the id it was sent under, neither moved.
@pytest.mark.parametrize("states_id", [True, False], ids=["id-stated", "id-unstated"])
@pytest.mark.parametrize("kind", list(KINDS))
def test_an_id_another_key_filed_first_under_takes_no_statement(directory, kind, states_id):
    case = KINDS[kind]
    if case["stage"]:
        case["stage"](directory)
    honest = case["build"](states_id=states_id)
    taken = honest.get("revocation_id") or honest.get("attestation_id")
    assert case["send"](directory, junk_under(kind, taken)) is None
    assert case["send"](directory, honest) is None
    assert case["effect"](directory)
    if kind == "revocation":
        [junk] = json.loads(directory.revocations_for(JUNK.key_id))
        [mine] = json.loads(directory.revocations_for(USER.key_id))
        assert junk["revocation_id"] == mine["revocation_id"] == taken
    else:
        [junk] = issued(directory, JUNK.key_id)
        assert junk["attestation_id"] == taken and junk["attestation_envelope"]["n"] == 9
        assert taken in [r["attestation_id"] for r in issued(directory, USER.key_id)]


# Each statement a retraction may name by its id (left unsigned, as in its wire form): (the
# statement, what sets the stage, its effect once withdrawn).
WITHDRAWN_BY_REFERENCE = {
    "owner binding": (owner_binding, None, lambda e: owned(e) == (None, "false", [])),
    "holder claim": (holder_claim, blob_held_by_subject,
                     lambda e: json.loads(e.list_holders_json(ADDRESS)) == [SUBJECT.key_id]),
}


@pytest.mark.parametrize("kind", list(WITHDRAWN_BY_REFERENCE))
def test_a_statement_withdrawn_by_its_id_keeps_that_id(directory, kind):
    build, stage, withdrawn = WITHDRAWN_BY_REFERENCE[kind]
    if stage:
        stage(directory)
    honest = build()
    assert put(directory, honest) is None
    envelope = {"kind": "withdraws", "references_attestation_id": honest["attestation_id"],
                "references_attestation_type": honest["attestation_type"]}
    about = NODE if honest["attested_key_id"] == NODE.key_id else USER
    assert put(directory, attestation(USER, about, "withdraws", envelope, n=6)) is None
    assert withdrawn(directory)
    # A stranger's statement that signs the withdrawn row's id is stored beside it and moves
    # nothing out of its withdrawal's reach.
    junk = attestation(JUNK, JUNK, "scores", {"dimension": "helpfulness:v2", "score": 1}, n=9,
                       attestation_id=honest["attestation_id"], states_id=True)
    assert put(directory, junk) is None
    assert withdrawn(directory)
    assert honest["attestation_id"] in [r["attestation_id"] for r in issued(directory, USER.key_id)]


@pytest.mark.parametrize("own_engine", ["classical"], indirect=True)
def test_the_engines_derived_id_holds_only_its_key(own_engine):
    engine, _ = own_engine
    derived = engine.local_derived_key_id()
    squat = record(Key(127, derived))
    raises(ValueError, "federation_invalid_argument", engine.put_public_key, text(squat))
    assert stored(engine, derived) is None
    assert engine.register_self_federation_key("node", "node-1") == derived
    assert stored(engine, derived)["scrub_key_id"] == derived


# --- One signed statement under several types --------------------------------------------------------

PLAIN = {"dimension": "care:v1", "attested_key_id": SUBJECT.key_id, "asserted_at": ts(4)}
TYPES = ["scores", "vouches", "distrusts", "flags", "endorses", "trusts", "reports_abuse"]


def weights(engine):
    topology = json.loads(engine.federation_directory_query(json.dumps({"granter_key": USER.key_id})))
    return [(e["from_key"], e["purpose"], e["weight"]) for e in topology["edges"]]


@pytest.mark.parametrize("first", ["vouches", "scores"])
def test_one_signed_statement_is_one_row_whatever_type_a_copy_names(directory, first):
    honest = attestation(USER, SUBJECT, "vouches", PLAIN, n=4)
    relayed = dict(honest, attestation_type=first)
    assert put(directory, relayed) is None
    for kind in TYPES:
        assert put(directory, dict(honest, attestation_id=str(uuid.uuid4()), attestation_type=kind)) is None
    if first != honest["attestation_type"]:  # the signer's own copy after a relay's
        assert put(directory, honest) is None
    assert [r["attestation_type"] for r in issued(directory, USER.key_id)] == [first]
    # A type the signed bytes do not state weighs nothing.
    assert weights(directory) == []


def test_a_type_the_signed_bytes_state_binds_and_weighs(directory):
    stated = dict(PLAIN, score=1)
    honest = attestation(USER, SUBJECT, "scores", stated, n=4)
    for kind in TYPES[1:]:
        with pytest.raises(ValueError):
            put(directory, dict(honest, attestation_type=kind))
    assert put(directory, honest) is None
    assert [r["attestation_type"] for r in issued(directory, USER.key_id)] == ["scores"]
    assert weights(directory) == [(SUBJECT.key_id, "care:v1", 1.0)]


# --- A registration its holder signed again ---------------------------------------------------------

def resigned(rec, signer=USER):
    """The same envelope and Ed25519 signature with a fresh ML-DSA-65 half (its signing is randomised)."""
    body = canonical(rec["registration_envelope"]) + base64.b64decode(rec["scrub_signature_classical"])
    fresh = dict(rec, scrub_signature_pqc=b64(signer.ml.sign(body)))
    assert fresh["scrub_signature_pqc"] != rec["scrub_signature_pqc"]
    return fresh


@pytest.mark.parametrize("door, answer", [
    ("put_public_key", None), ("register_federation_key", None), ("apply_replicated_key_record", "unchanged"),
])
def test_a_registration_with_a_fresh_ml_dsa_half_is_the_stored_one(engine, door, answer):
    rec = record(USER, identity_type="user")
    assert engine.put_public_key(text(rec)) is None
    before = stored(engine, USER.key_id)
    assert getattr(engine, door)(text(resigned(rec))) == answer
    assert stored(engine, USER.key_id) == before
    # A half that does not verify is still refused.
    forged = dict(rec, scrub_signature_pqc=resigned(record(SUBJECT), SUBJECT)["scrub_signature_pqc"])
    if door == "apply_replicated_key_record":
        assert engine.apply_replicated_key_record(text(forged)) == "refused"
    else:
        with pytest.raises(ValueError):
            getattr(engine, door)(text(forged))
