"""The raw signing doors: the signer-operations capsule's `Sign` and `PqcSign`, and `Engine.sign`,
`local_sign` and `local_pqc_sign`. They sign a caller's bytes exactly as given with the engine's own
keys, and peers admit the engine's statements by their signed bytes alone, so the doors refuse the
bytes of a statement that bears power (a registration, a revocation, a delegation, a retraction, a
holder claim, a type under a prefix with power) and sign everything else as before.

The engines here hold a local identity of both halves, so the deployment signer is the adapter
over its Ed25519 key: every door signs with the key the engine registers as its own."""

import base64
import datetime
import hashlib
import json
import uuid

import pytest

from conftest import raises

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")
from test_delegations import B, emitter  # noqa: E402,F401
from test_revocations import IDS, at, jcs, own_engine, put, revocation, revocations  # noqa: E402,F401
from test_signer_capsules import signer_op  # noqa: E402

OWN = "the-engines-own-key"
REFUSAL = ("refused: the bytes are a statement that bears power ({}); raw signing does not make the engine's "
           "registrations, revocations or attestations of such types")


class Refused(Exception):
    """The capsule's `Err` answer."""


def through_capsule(op, answer_key):
    def door(engine, message):
        answer = json.loads(signer_op(engine, {op: {"data": list(message)}}))
        if "Err" in answer:
            raise Refused(answer["Err"])
        return bytes(answer[answer_key])

    return door


# door -> (how it signs, the exception of its refusal: the caller's bytes, the prefix of its signing
# failures)
CLASSICAL = {
    "capsule-Sign": (through_capsule("Sign", "Signature"), Refused, ""),
    "sign": (lambda e, m: e.sign(m), ValueError, "sign: "),
    "local_sign": (lambda e, m: e.local_sign(m), ValueError, "classical (Ed25519) sign: "),
}
POST_QUANTUM = {
    "capsule-PqcSign": (through_capsule("PqcSign", "MaybeSignature"), Refused, ""),
    "local_pqc_sign": (lambda e, m: e.local_pqc_sign(m), ValueError, "PQC sign: "),
}
DOORS = {**CLASSICAL, **POST_QUANTUM}

HASH = "ab" * 32

# What each envelope is read as, and what the refusal names.
POWER = [
    ("revocation", {"kind": "key_revocation", "revoked_key_id": OWN}, "it carries `revoked_key_id`, the mark of a revocation"),
    ("bare-revocation", {"revoked_key_id": OWN}, "it carries `revoked_key_id`, the mark of a revocation"),
    ("registration", {"key_id": OWN, "identity_type": "user"}, "it carries `key_id`, the mark of a registration"),
    ("registration-kind", {"kind": "key_registration"}, 'its kind is "key_registration"'),
    ("revocation-kind", {"kind": "key_revocation", "n": 1}, 'its kind is "key_revocation"'),
    ("delegation", {"kind": "delegates_to", "scope": ["s"]}, "its kind names the type delegates_to, which bears power"),
    ("owner-binding", {"attestation_type": "delegates_to", "dimension": "ownership:responsible_party:node:v1",
                       "delegation_purpose": "responsible_for"},
     "its `attestation_type` names the type delegates_to, which bears power"),
    ("delegate", {"delegate_key_id": "b-key", "scope": ["s"]}, "it carries `delegate_key_id`, the mark of a delegation"),
    ("withdrawal", {"kind": "withdraws", "references_attestation_id": str(uuid.UUID(int=1, version=4))},
     "it carries `references_attestation_id`, the mark of a retraction"),
    ("recantation", {"kind": "recants"}, "its kind names the type recants, which bears power"),
    ("supersession", {"attestation_type": "supersedes"}, "its `attestation_type` names the type supersedes, which bears power"),
    ("holder-claim", {"kind": "holds_bytes", "evidence_refs": [HASH]}, "its kind names the type holds_bytes, which bears power"),
    ("age", {"dimension": "age_assurance:adult:v1", "score": 1},
     "its `dimension` names the type age_assurance:adult:v1, which bears power"),
    ("accord", {"attestation_type": "accord:halt:v1"}, "its `attestation_type` names the type accord:halt:v1, which bears power"),
    ("consent", {"dimension": "consent:deletion_sla:30"}, "its `dimension` names the type consent:deletion_sla:30, which bears power"),
    ("reserved-emitter", {"kind": "content_rating:safe:v1"}, "its kind names the type content_rating:safe:v1, which bears power"),
    # The revoked key as the engine's own tools first named it.
    ("first-form-revocation", {"revoked": OWN, "n": 1}, "it carries `revoked`, the mark of a revocation"),
]

# Bytes every door signs as before: no JSON object, or one without any such mark.
HONEST = [
    b"",
    b"capsule message",
    bytes(range(256)),
    jcs({"nonce": "n-1", "peer": "p", "transport": "reticulum"}),  # a handshake
    jcs({"dimension": "helpfulness:v1", "score": 0.5}),  # a plain scores statement: no mark of its own
    jcs({"attestation_type": "vouches", "attested_key_id": "b-key"}),
    jcs({"kind": "handshake"}),
    jcs({"note": {"revoked_key_id": OWN, "kind": "delegates_to"}}),  # marks below the top level
    jcs(["key_id", "revoked_key_id"]),
    jcs({"revoked": False, "n": 1}),  # a flag names no key, so it revokes none
    jcs({"revoked": None, "n": 1}),
    b'{"revoked_key_id": "' + OWN.encode(),  # no JSON text
    b'{"revoked_key_id": "x"} trailing',
]


def attempt(door, engine, message, why):
    """The door's signature, or None when it refuses with the refusal naming `why`."""
    sign, cls, prefix = DOORS[door]
    try:
        return sign(engine, message)
    except cls as exc:
        assert str(exc) == prefix + REFUSAL.format(why)
        return None


def refused(door, engine, message, why):
    sign, cls, prefix = DOORS[door]
    raises(cls, prefix + REFUSAL.format(why), sign, engine, message)


@pytest.mark.parametrize("door", DOORS)
@pytest.mark.parametrize("name, envelope, why", POWER, ids=[p[0] for p in POWER])
def test_a_statement_that_bears_power_is_refused_at_every_door(own_engine, door, name, envelope, why):
    engine, _ = own_engine
    body = jcs(envelope)
    refused(door, engine, body, why)
    # Its bytes in another JSON form name the same statement.
    refused(door, engine, json.dumps(envelope, indent=1).encode(), why)


@pytest.mark.parametrize("door", POST_QUANTUM)
@pytest.mark.parametrize("name, envelope, why", POWER[:6], ids=[p[0] for p in POWER[:6]])
def test_the_post_quantum_doors_refuse_the_bound_form(own_engine, door, name, envelope, why):
    """The ML-DSA-65 half covers the statement followed by its Ed25519 signature."""
    engine, own = own_engine
    body = jcs(envelope)
    refused(door, engine, body + own.ed.sign(body), why)
    refused(door, engine, body + bytes(64), why)


@pytest.mark.parametrize("door", DOORS)
@pytest.mark.parametrize("message", HONEST)
def test_other_bytes_are_signed_exactly_as_before(own_engine, door, message):
    engine, own = own_engine
    sign = DOORS[door][0]
    signature = sign(engine, message)
    if door in CLASSICAL:
        own.ed.public_key().verify(signature, message)
    else:
        own.ml.public_key().verify(signature, message)
    assert sign(engine, message) == signature


@pytest.mark.parametrize("door", CLASSICAL)
def test_the_classical_doors_read_the_whole_bytes(own_engine, door):
    """A statement followed by 64 more bytes is no JSON text: no Ed25519 signature over it is one
    over the statement."""
    engine, own = own_engine
    message = jcs({"revoked_key_id": OWN}) + bytes(64)
    own.ed.public_key().verify(DOORS[door][0](engine, message), message)


def test_a_hybrid_pair_over_an_unmarked_statement_still_verifies(own_engine):
    engine, own = own_engine
    body = jcs({"nonce": "n-2", "transport": "reticulum"})
    ed = engine.local_sign(body)
    pqc = engine.local_pqc_sign(body + ed)
    keys = (engine.local_public_key_b64(), engine.local_pqc_public_key_b64())
    verdict = engine.verify_hybrid(body, base64.b64encode(ed).decode(), base64.b64encode(pqc).decode(), *keys, "strict")
    assert verdict["outcome"] == "hybrid_verified"
    through_the_capsule = through_capsule("PqcSign", "MaybeSignature")(engine, body + ed)
    own.ml.public_key().verify(through_the_capsule, body + ed)


def test_without_an_ml_dsa_identity_pqc_sign_still_answers_null(engine):
    body = jcs({"kind": "key_revocation", "revoked_key_id": OWN})
    assert signer_op(engine, {"PqcSign": {"data": list(body)}}) == '{"MaybeSignature":null}'


# --- The hostile chains -----------------------------------------------------------------------------


@pytest.mark.parametrize("door", CLASSICAL)
def test_the_engines_own_key_cannot_be_revoked_through_a_raw_door(own_engine, door):
    """Sign a revocation of the engine's own key through the door, then put it with the engine's key
    as its scrub: the door refuses, so no revocation of that key is ever admitted."""
    engine, own = own_engine
    envelope = {"kind": "key_revocation", "revoked_key_id": own.key_id}
    body = jcs(envelope)
    ed = attempt(door, engine, body, "it carries `revoked_key_id`, the mark of a revocation")
    if ed is not None:
        rec = revocation(0, signer=own, envelope=envelope, pqc=False, scrub_signature_classical=base64.b64encode(ed).decode())
        put(engine, rec)
    assert revocations(engine, own) == []
    assert ed is None
    # Nor does the ML-DSA-65 door complete a half made elsewhere.
    for pq in POST_QUANTUM:
        refused(pq, engine, body + own.ed.sign(body), "it carries `revoked_key_id`, the mark of a revocation")


@pytest.mark.parametrize("door", CLASSICAL)
def test_a_user_engine_binds_no_steward_through_a_raw_door(emitter, door):
    """An engine registered as a user: a delegation to a chosen key made through a raw door would
    make that key steward-bound."""
    engine, me = emitter
    ts = datetime.datetime.now(datetime.timezone.utc).isoformat().replace("+00:00", "Z")
    envelope = {"kind": "delegates_to", "attested_key_id": B.key_id, "scope": ["s"], "asserted_at": ts}
    body = jcs(envelope)
    ed = attempt(door, engine, body, "its kind names the type delegates_to, which bears power")
    if ed is not None:
        rec = {
            "attestation_id": str(uuid.uuid4()), "attesting_key_id": me, "attested_key_id": B.key_id,
            "attestation_type": "delegates_to", "asserted_at": ts, "attestation_envelope": envelope,
            "original_content_hash": hashlib.sha256(body).hexdigest(),
            "scrub_signature_classical": base64.b64encode(ed).decode(),
            "scrub_signature_pqc": base64.b64encode(engine.local_pqc_sign(body + ed)).decode(),
            "scrub_key_id": me, "scrub_timestamp": ts, "pqc_completed_at": ts, "vazariv_row_hash": "",
        }
        engine.put_attestation(json.dumps({"attestation": rec}))
    assert engine.is_steward_bound_json(B.key_id) == "false"
    assert ed is None
