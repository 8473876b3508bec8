"""A signature counts only as the statement its signed bytes say they are, on SQLite and
PostgreSQL: the signed envelope of every kind of statement, with its signatures, presented as every
other kind on every door that takes one is refused, and nothing is stored; the honest statement of
each kind, in its wire form, is admitted. The replays a hostile peer would try first are here as
well: a key's registration sent as its revocation (the engine's own and a pinned founder's), a
statement sent as the registration of a key not yet registered, and a statement sent first under
another type, after which the honest copy still counts."""

import base64
import datetime
import hashlib
import json
import uuid

import pytest

from conftest import raises

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")
from test_attestations import SUBJECT as EMITTED_SUBJECT, Key, emitter  # noqa: E402,F401
from test_directory_capsules import run  # noqa: E402
from test_federation_keys import canonical, expected_row_hash, own_engine, record, stored, text  # noqa: E402,F401

SIGNER = Key(91, "kinds-signer")
SUBJECT = Key(92, "kinds-subject")
NEWCOMER = Key(93, "kinds-newcomer")  # not registered until its own registration comes
ADDRESS = hashlib.sha256(b"held bytes").hexdigest()
T0 = "2026-01-02T00:00:00Z"
V1 = "5b8f3c1e-4a2d-4f6b-9c0e-7d1a2b3c4d5e"


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def signed_statements(signer, subject, referenced):
    """The envelope each kind of statement signs, in its honest form, by `signer` about `subject`."""
    return {
        "registration": {"purpose": "test", "identity_type": "agent", "key_id": signer.key_id,
                         "pubkey_ed25519_base64": signer.ed_pub},
        "revocation": {"revoked_key_id": signer.key_id, "n": 1},
        "revocation as first signed": {"revoked": signer.key_id, "n": 1},
        "scores": {"dimension": "helpfulness:v2", "score": 1, "attested_key_id": subject.key_id},
        "delegation": {"kind": "delegates_to", "dimension": "self:delegates_to:v1", "delegate_key_id": subject.key_id,
                       "scope": ["s"], "sub_delegation": False},
        "owner binding": {"kind": "delegates_to", "dimension": "ownership:responsible_party:node:v1",
                          "delegation_purpose": "responsible_for", "delegate_key_id": subject.key_id,
                          "scope": ["infra:relay"], "sub_delegation": False},
        "withdrawal": {"kind": "withdraws", "references_attestation_id": referenced,
                       "references_attestation_type": "scores"},
        "age assurance": {"dimension": "age_assurance:adult:v1", "attested_key_id": subject.key_id},
        "holder claim": {"evidence_refs": [ADDRESS], "kind": "holds_bytes"},
        # The statements whose signed bytes are an object of their own typed members, in that form.
        "vote": {"vote_id": V1, "voter_id": signer.ed_pub, "contribution_id": None,
                 "cell": {"domain": "med", "language": "en", "subject": None}, "score": 1, "rationale": None,
                 "cast_at": T0},
        "trace": {"trace_id": "t-1", "thought_id": "th-1", "task_id": None, "agent_id_hash": "ab" * 32,
                  "started_at": T0, "completed_at": T0, "trace_level": "generic", "trace_schema_version": "3.0.0",
                  "components": [{"component_type": "observation", "data": {}, "event_type": "thought_start",
                                  "timestamp": T0}]},
        "moderation event": {"moderation_id": V1, "target_contributor": subject.key_id, "accuser_id": signer.ed_pub,
                             "payload": {"action": "hide"}, "filed_at": T0},
        "slashing attestation": {"slashing_id": V1, "moderation_id": V1, "adjudicator_id": signer.ed_pub,
                                 "payload": {"action": "hide"}, "attested_at": T0},
        "fountain manifest": {"content_id": "c-1", "corpus_kind": "text", "manifest_version": 1, "n_source": 1,
                              "k_repair": 0, "symbol_size": 4, "original_content_length": 4,
                              "min_viable_symbols": 1, "symbol_hashes": [ADDRESS],
                              "envelope": {"pubkey_ed25519": signer.ed_pub}},
        "contribution": {"contribution_id": V1, "contribution_type": "claim", "author_id": signer.ed_pub,
                         "subject": {"domain": "med", "language": "en", "subject": None}, "payload": {},
                         "submitted_at": T0},
        # A trust grant is an audit entry its granter signs.
        "audit entry": {"entry_id": V1, "sequence_number": 1, "tenant_id": "t", "actor_id": signer.ed_pub,
                        "action_type": "trust_grant", "subject_kind": "key", "subject_id": subject.key_id,
                        "payload": {}, "prev_hash": "00" * 32, "entry_hash": "11" * 32, "recorded_at": T0},
        "organisation": {"attestation_id": V1, "org_id": "org-1", "name": "Org", "org_type": "company",
                         "status": "active", "asserted_at": T0, "attesting_key_id": signer.key_id},
        "organisation membership": {"attestation_id": V1, "org_id": "org-1", "user_id": subject.key_id,
                                    "role": "org_admin", "status": "active", "asserted_at": T0,
                                    "attesting_key_id": signer.key_id},
        "identity occurrence": {"identity_key_id": signer.key_id, "occurrence_key_id": subject.key_id,
                                "transport_destination": {"reticulum_x25519_pubkey": "x",
                                                          "reticulum_ed25519_pubkey": "e", "destination_hash": "d",
                                                          "app_name": "a"}},
        "group roster": {"family_key_id": "family-1", "family_name": "f", "consensus_protocol": "quorum:1/1",
                         "consensus_protocol_entrenched": False,
                         "members": [{"key_id": subject.key_id, "role": "founder"}],
                         "supersedes": {"prior_member_key_ids": [signer.key_id],
                                        "prior_consensus_protocol": "quorum:1/1"}},
        "edge detection": {"detection_id": V1, "detector_kind": "edge", "evidence": {}, "observed_at": T0,
                           "severity": "low", "signing_key_id": signer.key_id, "subject_key_id": subject.key_id,
                           "tenant_id": "t"},
    }


def signatures(signer, envelope):
    body = canonical(envelope)
    ed = signer.ed.sign(body)
    return {"original_content_hash": hashlib.sha256(body).hexdigest(), "scrub_signature_classical": b64(ed),
            "scrub_signature_pqc": b64(signer.ml.sign(body + ed)), "scrub_key_id": signer.key_id}


def key_row(signer, envelope, identity_type="agent"):
    return dict({"key_id": signer.key_id, "pubkey_ed25519_base64": signer.ed_pub,
                 "pubkey_ml_dsa_65_base64": signer.ml_pub, "algorithm": "hybrid", "identity_type": identity_type,
                 "identity_ref": "ref-" + signer.key_id, "valid_from": "2026-01-01T00:00:00Z",
                 "registration_envelope": envelope, "scrub_timestamp": "2026-01-01T00:00:01Z",
                 "vazariv_row_hash": ""}, **signatures(signer, envelope))


def revocation_row(signer, envelope, n=1):
    return dict({"revocation_id": str(uuid.UUID(int=n)), "revoked_key_id": signer.key_id,
                 "revoking_key_id": signer.key_id, "reason": "compromised", "revoked_at": T0, "effective_at": T0,
                 "revocation_envelope": envelope, "scrub_timestamp": T0, "vazariv_row_hash": ""},
                **signatures(signer, envelope))


def attestation_row(signer, envelope, attestation_type, subject):
    return dict({"attestation_id": str(uuid.uuid4()), "attesting_key_id": signer.key_id,
                 "attested_key_id": subject.key_id, "attestation_type": attestation_type, "asserted_at": T0,
                 "attestation_envelope": envelope, "scrub_timestamp": T0, "pqc_completed_at": T0,
                 "vazariv_row_hash": ""}, **signatures(signer, envelope))


def refused_by_method(method):
    def refuse(engine, payload):
        with pytest.raises(ValueError):
            getattr(engine, method)(payload)
    return refuse


def refused_by_capsule(op, member):
    def refuse(engine, payload):
        answer = run(engine, {op: {member: json.loads(payload)}})
        assert set(answer) == {"Err"}, answer
    return refuse


def refused_by_replication(engine, payload):
    assert engine.apply_replicated_key_record(payload) == "refused"


REGISTRATION_DOORS = {
    "put_public_key": refused_by_method("put_public_key"),
    "register_federation_key": refused_by_method("register_federation_key"),
    "apply_replicated_key_record": refused_by_replication,
    "capsule PutPublicKey": refused_by_capsule("PutPublicKey", "record"),
}
REVOCATION_DOORS = {
    "put_revocation": refused_by_method("put_revocation"),
    "deregister_federation_key": refused_by_method("deregister_federation_key"),
    "capsule PutRevocation": refused_by_capsule("PutRevocation", "revocation"),
}
ATTESTATION_DOORS = {
    "put_attestation": refused_by_method("put_attestation"),
    "capsule PutAttestation": refused_by_capsule("PutAttestation", "attestation"),
}
# The attestation types that carry a power, each with the statement that is its honest form.
TYPES = {"scores": "scores", "delegates_to": "delegation", "withdraws": "withdrawal", "recants": None,
         "age_assurance:adult:v1": "age assurance", "holds_bytes:sha256:" + ADDRESS[:8]: "holder claim"}
KINDS = list(signed_statements(SIGNER, SUBJECT, ""))
# What no envelope of a key, a revocation or an attestation is: their signatures are never one.
FIXED_SHAPES = ["vote", "trace", "moderation event", "slashing attestation", "fountain manifest", "contribution",
                "audit entry", "organisation", "organisation membership", "identity occurrence", "edge detection",
                "group roster"]


@pytest.fixture
def directory(engine):
    engine.put_public_key(text(record(SIGNER, identity_type="user")))
    engine.put_public_key(text(record(SUBJECT)))
    scored = attestation_row(SIGNER, signed_statements(SIGNER, SUBJECT, "")["scores"], "scores", SUBJECT)
    assert engine.put_attestation(json.dumps({"attestation": scored})) is None
    return engine, scored["attestation_id"]


def replays():
    cases = []
    for kind in KINDS:
        if kind != "registration":
            cases += [pytest.param("registration", door, kind, id=f"{kind}-as-registration-{door}")
                      for door in REGISTRATION_DOORS]
        if not kind.startswith("revocation"):
            cases += [pytest.param("revocation", door, kind, id=f"{kind}-as-revocation-{door}")
                      for door in REVOCATION_DOORS]
        for attestation_type, own in TYPES.items():
            same = own == kind or (attestation_type == "delegates_to" and kind == "owner binding")
            if not same:
                cases += [pytest.param(attestation_type, door, kind, id=f"{kind}-as-{attestation_type}-{door}")
                          for door in ATTESTATION_DOORS]
    # A type with no power of its own still carries no other kind's signed statement.
    cases += [pytest.param("vouches", door, kind, id=f"{kind}-as-vouches-{door}")
              for kind in FIXED_SHAPES for door in ATTESTATION_DOORS]
    return cases


def refusal_detail(door, engine, capfd, payload):
    """Why the door refused `payload`: the refusal's detail as the engine logs it for a method, as a
    capsule answers it; the replication door answers "refused" alone, after the one check it shares
    with put_public_key, whose detail stands for it."""
    if door == "apply_replicated_key_record":
        assert engine.apply_replicated_key_record(payload) == "refused"
        door = "put_public_key"
    capfd.readouterr()
    if door.startswith("capsule "):
        op, member = door.split(" ")[1], {"PutPublicKey": "record", "PutRevocation": "revocation",
                                          "PutAttestation": "attestation"}[door.split(" ")[1]]
        answer = run(engine, {op: {member: json.loads(payload)}})
        assert set(answer) == {"Err"}, answer
        return answer["Err"]
    with pytest.raises(ValueError) as exc:
        getattr(engine, door)(payload)
    [line] = [line for line in capfd.readouterr().err.splitlines() if " federation error " in line]
    detail, kind = line.split(" error=", 1)[1].rsplit(" kind=", 1)
    assert kind == str(exc.value)
    return detail


def kind_rule_refusal(record, mark, detail):
    """Whether `detail` is the kind rule's own refusal: the envelope does not name what a `record`
    names (`mark`), or it is no `record` (another kind's mark, or its kind)."""
    detail = detail.removeprefix("invalid argument: ")
    return detail == f"{record}: typed {mark} diverges from the signed envelope (rejected)" or \
        detail.startswith(f"{record}: the signed envelope is no {record} of this row (")


@pytest.mark.parametrize("target, door, kind", replays())
def test_a_statement_is_never_admitted_as_another_kind(directory, capfd, target, door, kind):
    engine, scored = directory
    before = json.loads(engine.list_attestations_by(SIGNER.key_id))
    if target == "registration":
        # The newcomer's own statement, sent before it registers, as its registration.
        envelope = signed_statements(NEWCOMER, SUBJECT, scored)[kind]
        payload = text(key_row(NEWCOMER, envelope, identity_type="user"))
        REGISTRATION_DOORS[door](engine, payload)
        assert stored(engine, NEWCOMER.key_id) is None
        detail = refusal_detail(door, engine, capfd, payload)
        assert kind_rule_refusal("key record", "key_id", detail), detail
        return
    envelope = signed_statements(SIGNER, SUBJECT, scored)[kind]
    if target == "revocation":
        payload = json.dumps({"revocation": revocation_row(SIGNER, envelope)})
        REVOCATION_DOORS[door](engine, payload)
        assert json.loads(engine.revocations_for(SIGNER.key_id)) == []
        detail = refusal_detail(door, engine, capfd, payload)
        assert kind_rule_refusal("revocation", "revoked_key_id", detail), detail
        return
    # The subject the envelope names, else its signer: what the envelope binds the row to.
    subject = SUBJECT if {"attested_key_id", "delegate_key_id"} & set(envelope) else SIGNER
    ATTESTATION_DOORS[door](engine, json.dumps({"attestation": attestation_row(SIGNER, envelope, target, subject)}))
    assert json.loads(engine.list_attestations_by(SIGNER.key_id)) == before
    # The same statement as a probe that every other rule of the door lets through, so that only the
    # kind can refuse it: about a subject that is no user key (a claim about its holder), with
    # the dimension a rating names, under the id its envelope states.
    named = {"attested_key_id", "delegate_key_id"} & set(envelope)
    subject = SIGNER if target.startswith("holds_bytes:") and not named else SUBJECT
    if target in ("scores", "vouches") and "dimension" not in envelope:
        envelope = dict(envelope, dimension="helpfulness:v2")
    row = attestation_row(SIGNER, envelope, target, subject)
    if isinstance(envelope.get("attestation_id"), str):
        row["attestation_id"] = envelope["attestation_id"]
    payload = json.dumps({"attestation": row})
    ATTESTATION_DOORS[door](engine, payload)
    assert json.loads(engine.list_attestations_by(SIGNER.key_id)) == before
    assert engine.is_steward_bound_json(SUBJECT.key_id) == "false"
    detail = refusal_detail(door, engine, capfd, payload)
    if not kind_rule_refusal("attestation", None, detail):
        # Only a witness the accord conferred emits an age assurance or names its dimension, which
        # the signer is not: that refusal comes first, as it does for the type's honest statement.
        assert target.startswith("age_assurance:") or kind == "age assurance", detail
        assert "reserved-prefix emitter mismatch" in detail, detail


def test_the_honest_statement_of_each_kind_is_admitted(directory):
    engine, scored = directory
    statements = signed_statements(SIGNER, SUBJECT, scored)
    for attestation_type, kind in TYPES.items():
        if kind in (None, "scores"):
            continue
        subject = SIGNER if attestation_type.startswith("holds_bytes:") else SUBJECT
        rec = attestation_row(SIGNER, statements[kind], attestation_type, subject)
        if attestation_type.startswith("age_assurance:"):
            # Its type is what it signed; its emitter must still be a conferred witness.
            raises(ValueError, "federation_reserved_prefix_emitter_mismatch", engine.put_attestation,
                   json.dumps({"attestation": rec}))
            continue
        assert engine.put_attestation(json.dumps({"attestation": rec})) is None, attestation_type
    assert engine.is_steward_bound_json(SUBJECT.key_id) == "true"
    # The retractions other than a withdrawal say which they are.
    for retraction in ("recants", "supersedes"):
        rec = attestation_row(SIGNER, {"kind": retraction, "references_attestation_id": scored}, retraction, SUBJECT)
        assert engine.put_attestation(json.dumps({"attestation": rec})) is None, retraction
    owned = Key(94, "kinds-node")
    engine.put_public_key(text(record(owned, identity_type="node")))
    binding = attestation_row(SIGNER, signed_statements(SIGNER, owned, scored)["owner binding"], "delegates_to", owned)
    assert engine.put_attestation(json.dumps({"attestation": binding})) is None
    assert engine.put_public_key(text(record(NEWCOMER))) is None
    assert stored(engine, NEWCOMER.key_id)["registration_envelope"]["key_id"] == NEWCOMER.key_id
    assert engine.put_revocation(json.dumps({"revocation": revocation_row(SIGNER, statements["revocation"])})) is None
    assert len(json.loads(engine.revocations_for(SIGNER.key_id))) == 1


@pytest.mark.parametrize("revoked, marks", [(False, False), (True, False), (None, False), (1, False),
                                             ({"key_id": "x"}, False), (NEWCOMER.key_id, True)],
                         ids=["false", "true", "null", "number", "object", "text"])
def test_a_revoked_member_marks_a_revocation_only_as_a_text(directory, revoked, marks):
    engine, scored = directory
    registration = record(NEWCOMER, envelope={"purpose": "test", "identity_type": "agent", "revoked": revoked})
    scores = attestation_row(SIGNER, dict(signed_statements(SIGNER, SUBJECT, scored)["scores"], revoked=revoked),
                             "scores", SUBJECT)
    if marks:
        raises(ValueError, "federation_invalid_argument", engine.put_public_key, text(registration))
        raises(ValueError, "federation_invalid_argument", engine.put_attestation, json.dumps({"attestation": scores}))
        assert stored(engine, NEWCOMER.key_id) is None
        return
    assert engine.put_public_key(text(registration)) is None
    assert stored(engine, NEWCOMER.key_id)["registration_envelope"]["revoked"] == revoked
    assert engine.put_attestation(json.dumps({"attestation": scores})) is None
    assert scores["attestation_id"] in {a["attestation_id"] for a in json.loads(engine.list_attestations_by(SIGNER.key_id))}


@pytest.mark.parametrize("envelope", [{"kind": "withdraws"}, {"kind": "withdraws", "references_attestation_id": 7}],
                         ids=["no reference", "no id"])
def test_a_withdrawal_names_what_it_withdraws(directory, envelope):
    engine, scored = directory
    rec = attestation_row(SIGNER, envelope, "withdraws", SIGNER)
    raises(ValueError, "federation_invalid_argument", engine.put_attestation, json.dumps({"attestation": rec}))
    # A withdrawal by reference is about what it withdraws.
    honest = attestation_row(SIGNER, dict(envelope, references_attestation_id=scored), "withdraws", SUBJECT)
    assert engine.put_attestation(json.dumps({"attestation": honest})) is None


@pytest.mark.parametrize("door", list(REVOCATION_DOORS))
def test_the_engines_own_registration_is_not_its_revocation(own_engine, door):
    engine, _ = own_engine
    own = engine.register_self_federation_key("node", "node-1", None, '{"note": "mine"}', ["relay"])
    row = stored(engine, own)
    # What the engine signed names its kind and what the row says of its key.
    assert row["registration_envelope"] == dict(
        {"note": "mine", "kind": "key_registration", "key_id": own, "pubkey_ed25519_base64": row["pubkey_ed25519_base64"],
         "identity_type": "node", "identity_ref": "node-1", "roles": ["relay"]},
        **({"pubkey_ml_dsa_65_base64": row["pubkey_ml_dsa_65_base64"]} if "pubkey_ml_dsa_65_base64" in row else {}))
    assert engine.register_self_federation_key("node", "node-1", None, '{"note": "mine"}', ["relay"]) == own
    replay = {"revocation_id": str(uuid.UUID(int=7)), "revoked_key_id": own, "revoking_key_id": own,
              "reason": "compromised", "revoked_at": T0, "effective_at": T0,
              "revocation_envelope": row["registration_envelope"], "scrub_timestamp": T0, "vazariv_row_hash": "",
              **{k: row[k] for k in ("original_content_hash", "scrub_signature_classical", "scrub_key_id")},
              **({"scrub_signature_pqc": row["scrub_signature_pqc"]} if "scrub_signature_pqc" in row else {})}
    REVOCATION_DOORS[door](engine, json.dumps({"revocation": replay}))
    assert json.loads(engine.revocations_for(own)) == []


def test_an_envelope_that_cannot_name_the_key_is_refused_for_the_engines_registration(own_engine):
    engine, _ = own_engine
    raises(ValueError, "federation_invalid_argument", engine.register_self_federation_key, "node", "node-1", None,
           "[1, 2]", None)
    raises(ValueError, "federation_invalid_argument", engine.register_self_federation_key, "node", "node-1", None,
           '{"key_id": "another-key"}', None)


@pytest.mark.parametrize("retyped, honest", [("delegates_to", "scores"), ("withdraws", "scores"),
                                             ("recants", "withdraws"), ("scores", "delegates_to")])
def test_the_honest_copy_counts_after_a_retyped_one(directory, retyped, honest):
    engine, scored = directory
    statements = signed_statements(SIGNER, SUBJECT, scored)
    envelope = statements[TYPES[honest]]
    rec = attestation_row(SIGNER, envelope, honest, SUBJECT)
    with pytest.raises(ValueError):
        engine.put_attestation(json.dumps({"attestation": dict(rec, attestation_type=retyped)}))
    if honest == "scores":  # the same scores statement as the fixture's: the identical resend answers as stored
        rec = attestation_row(SIGNER, dict(envelope, score=2), honest, SUBJECT)
    assert engine.put_attestation(json.dumps({"attestation": rec})) is None
    [row] = [r for r in json.loads(engine.list_attestations_by(SIGNER.key_id))
             if r["attestation_id"] == rec["attestation_id"]]
    assert row["attestation_type"] == honest


def test_a_statement_sent_before_its_signer_registers_does_not_register_it(engine):
    envelope = signed_statements(NEWCOMER, SUBJECT, "")["scores"]
    raises(ValueError, "federation_invalid_argument", engine.put_public_key,
           text(key_row(NEWCOMER, envelope, identity_type="user")))
    assert engine.put_public_key(text(record(NEWCOMER))) is None
    assert stored(engine, NEWCOMER.key_id)["identity_type"] == "agent"


def blob_with_claim(signer, attestation_id, pqc=True):
    """The put_blob_json payload of `signer`'s claim to hold the bytes at ADDRESS."""
    body = canonical(signed_statements(signer, signer, "")["holder claim"])
    ed = signer.ed.sign(body)
    claim = {"attesting_key_id": signer.key_id, "attestation_id": attestation_id,
             "original_content_hash_hex": hashlib.sha256(body).hexdigest(), "scrub_signature_classical": b64(ed),
             "scrub_key_id": signer.key_id, "scrub_timestamp": T0}
    if pqc:
        claim["scrub_signature_pqc"] = b64(signer.ml.sign(body + ed))
    return json.dumps({"sha256": ADDRESS, "body": {"inline": b64(b"held bytes")}, "attestation": claim})


def test_a_holder_claim_from_a_hybrid_key_needs_both_halves_on_every_door(engine):
    engine.put_public_key(text(record(SIGNER)))
    with pytest.raises(ValueError):
        engine.put_blob_json(blob_with_claim(SIGNER, str(uuid.uuid4()), pqc=False))
    assert json.loads(engine.list_holders_json(ADDRESS)) == []
    assert engine.put_blob_json(blob_with_claim(SIGNER, str(uuid.uuid4()))) is None
    assert json.loads(engine.list_holders_json(ADDRESS)) == [SIGNER.key_id]


# --- The type a statement's signed bytes identify --------------------------------------------------

def own_form(name, scored):
    """A statement whose signed bytes identify its type: (envelope, its type, its subject)."""
    return {
        "scores": ({"dimension": "helpfulness:v2", "score": 3, "attested_key_id": SUBJECT.key_id}, "scores", SUBJECT),
        "bare withdrawal": ({"references_attestation_id": scored}, "withdraws", SUBJECT),
        "recantation": ({"kind": "recants", "references_attestation_id": scored}, "recants", SUBJECT),
        "supersession": ({"kind": "supersedes", "references_attestation_id": scored}, "supersedes", SUBJECT),
        "holder claim": (signed_statements(SIGNER, SIGNER, "")["holder claim"], "holds_bytes:sha256:" + ADDRESS[:8],
                         SIGNER),
    }[name]


OTHER_TAG = "0" * 8 if not ADDRESS.startswith("0" * 8) else "f" * 8
RETYPINGS = [
    ("scores", "vouches"), ("scores", "notes:v1"), ("scores", "ownership:responsible_party:node:v1"),
    ("bare withdrawal", "recants"), ("bare withdrawal", "supersedes"),
    ("recantation", "withdraws"), ("recantation", "supersedes"),
    ("supersession", "recants"), ("supersession", "withdraws"),
    ("holder claim", "holds_bytes:sha256:" + OTHER_TAG),
    ("holder claim", "holds_bytes:sha256:" + ADDRESS[:8].upper()),
    ("holder claim", "holds_bytes:sha256:" + ADDRESS[:7]),
    ("holder claim", "holds_bytes:sha256:" + ADDRESS),
]


@pytest.mark.parametrize("door", list(ATTESTATION_DOORS))
@pytest.mark.parametrize("name, retyped", RETYPINGS, ids=[f"{n}-as-{t}" for n, t in RETYPINGS])
def test_a_statement_sent_first_under_another_type_leaves_the_honest_copy_admitted(directory, name, retyped, door):
    engine, scored = directory
    envelope, own, subject = own_form(name, scored)
    honest = attestation_row(SIGNER, envelope, own, subject)
    before = json.loads(engine.list_attestations_by(SIGNER.key_id))
    ATTESTATION_DOORS[door](engine, json.dumps({"attestation": dict(honest, attestation_type=retyped)}))
    assert json.loads(engine.list_attestations_by(SIGNER.key_id)) == before
    assert engine.put_attestation(json.dumps({"attestation": honest})) is None
    [row] = [r for r in json.loads(engine.list_attestations_by(SIGNER.key_id))
             if r["attestation_id"] == honest["attestation_id"]]
    assert row["attestation_type"] == own


@pytest.mark.parametrize("first", ["vouches", "notes:v1"])
def test_a_statement_whose_bytes_name_no_type_is_one_statement(directory, first):
    engine, _ = directory
    # A bare dimension is the honest form of a scores statement and of a custom type alike: the
    # first type it comes under is its row's, and a copy under another is that statement again.
    envelope = {"dimension": "care:v1", "attested_key_id": SUBJECT.key_id}
    untyped = attestation_row(SIGNER, envelope, first, SUBJECT)
    assert engine.put_attestation(json.dumps({"attestation": untyped})) is None
    scores = dict(untyped, attestation_id=str(uuid.uuid4()), attestation_type="scores")
    assert engine.put_attestation(json.dumps({"attestation": scores})) is None
    copies = [r["attestation_type"] for r in json.loads(engine.list_attestations_by(SIGNER.key_id))
              if r["original_content_hash"] == scores["original_content_hash"]]
    assert copies == [first]
    # Under one type it is still one statement: another copy is answered as its row.
    assert engine.put_attestation(json.dumps({"attestation": dict(scores, attestation_id=str(uuid.uuid4()))})) is None
    assert [r["attestation_type"] for r in json.loads(engine.list_attestations_by(SIGNER.key_id))
            if r["original_content_hash"] == scores["original_content_hash"]] == copies


@pytest.mark.parametrize("door", list(ATTESTATION_DOORS))
@pytest.mark.parametrize("tag", [OTHER_TAG, ADDRESS[:8].upper()], ids=["other-blob", "upper-case"])
def test_a_holder_claim_filed_under_another_tag_first_leaves_the_put_blob_claim_admitted(directory, door, tag):
    engine, _ = directory
    claim_id = str(uuid.uuid4())
    claim = signed_statements(SIGNER, SIGNER, "")["holder claim"]
    relayed = dict(attestation_row(SIGNER, claim, "holds_bytes:sha256:" + tag, SIGNER), attestation_id=claim_id)
    ATTESTATION_DOORS[door](engine, json.dumps({"attestation": relayed}))
    assert engine.put_blob_json(blob_with_claim(SIGNER, claim_id)) is None
    assert json.loads(engine.list_holders_json(ADDRESS)) == [SIGNER.key_id]


def test_the_engines_retraction_by_reference_says_which_it_is(emitter):
    engine, key_id = emitter
    about = EMITTED_SUBJECT.key_id
    scored = engine.emit_attestation(json.dumps({"attestation_type": "scores", "attested_key_id": about,
                                                 "attestation_envelope": {"dimension": "helpfulness:v2"}}))
    recanted = engine.emit_attestation(json.dumps({"attestation_type": "recants", "attested_key_id": about,
                                                   "attestation_envelope": {"references_attestation_id": scored}}))
    [row] = [r for r in json.loads(engine.list_attestations_by(key_id)) if r["attestation_id"] == recanted]
    assert row["attestation_envelope"] == {"kind": "recants", "references_attestation_id": scored}
    assert row["attestation_type"] == "recants" and row["attested_key_id"] == about


# --- A pinned founder's registration is not its revocation (fresh interpreter per back-end) --------

def scenario_a_founders_registration_is_not_its_revocation(dsn):
    from deployment_genesis import A1
    from test_accord_authority import VICTIM, revocation_of
    from test_accord_quorum import open_engine

    engine = open_engine(dsn)
    engine.put_public_key(text(record(SUBJECT)))
    row = json.loads(engine.lookup_public_key(A1.key_id))
    replay = dict(revocation_row(A1, row["registration_envelope"]),
                  **{k: row[k] for k in ("original_content_hash", "scrub_signature_classical", "scrub_signature_pqc")})
    for door in REVOCATION_DOORS.values():
        door(engine, json.dumps({"revocation": replay}))
    assert json.loads(engine.revocations_for(A1.key_id)) == []
    from deployment_genesis import key_record
    engine.put_public_key(json.dumps({"record": key_record(VICTIM, "agent", VICTIM)}))
    assert engine.put_revocation(revocation_of(VICTIM, A1, 3)) is None


def test_a_founders_registration_is_not_its_revocation(file_dsn, deployment_genesis, data_dir):
    from deployment_genesis import run_scenario

    run_scenario("test_signed_kinds", "scenario_a_founders_registration_is_not_its_revocation", file_dsn,
                 deployment_genesis, data_dir)


# --- What the holder's signature leaves unsaid ---------------------------------------------------------

RELAY = Key(95, "kinds-relay")
HOLDER = Key(96, "kinds-holder")
UNSTATED = {"purpose": "test"}  # names its key id (and, with its half, its ML-DSA-65 key), nothing else


def admitted(engine, outcome):
    return outcome is None or outcome in ("Unit", "inserted", "unchanged")


ADMITTING_DOORS = {
    "put_public_key": lambda engine, payload: engine.put_public_key(payload),
    "register_federation_key": lambda engine, payload: engine.register_federation_key(payload),
    "apply_replicated_key_record": lambda engine, payload: engine.apply_replicated_key_record(payload),
    "capsule PutPublicKey": lambda engine, payload: run(engine, {"PutPublicKey": {"record": json.loads(payload)}}),
}
ADMITTING_REVOCATION_DOORS = {
    "put_revocation": lambda engine, payload: engine.put_revocation(payload),
    "deregister_federation_key": lambda engine, payload: engine.deregister_federation_key(payload),
    "capsule PutRevocation": lambda engine, payload: run(engine, {"PutRevocation": {"revocation": json.loads(payload)}}),
}


def admit(doors, door, engine, payload):
    outcome = doors[door](engine, payload)
    assert admitted(engine, outcome), outcome


def with_relay_half(rec, relay=RELAY):
    """The relay's own ML-DSA-65 key beside the holder's row, with its half over the holder's bytes."""
    body = canonical(rec["registration_envelope"])
    ed = base64.b64decode(rec["scrub_signature_classical"])
    return dict(rec, pubkey_ml_dsa_65_base64=relay.ml_pub, scrub_signature_pqc=b64(relay.ml.sign(body + ed)))


def without_half(rec):
    return {k: v for k, v in rec.items() if k not in ("pubkey_ml_dsa_65_base64", "scrub_signature_pqc")}


@pytest.mark.parametrize("door", list(REGISTRATION_DOORS))
@pytest.mark.parametrize("signed", ["states-no-ml-dsa-key", "states-the-holders"])
def test_a_relay_binds_no_ml_dsa_key_of_its_own_to_a_registration(engine, door, signed):
    signed_row = record(HOLDER, pqc=False, envelope=UNSTATED) if signed == "states-no-ml-dsa-key" else record(HOLDER)
    REGISTRATION_DOORS[door](engine, text(with_relay_half(signed_row)))
    assert stored(engine, HOLDER.key_id) is None
    # The holder's own registration, stating its ML-DSA-65 key, is then admitted with that key.
    admit(ADMITTING_DOORS, door, engine, text(record(HOLDER)))
    row = stored(engine, HOLDER.key_id)
    assert row["pubkey_ml_dsa_65_base64"] == row["registration_envelope"]["pubkey_ml_dsa_65_base64"] == HOLDER.ml_pub
    assert engine.verify_signed_key_record(json.dumps({"record": row}), "strict")["outcome"] == "hybrid_verified"


# A registration stored with its Ed25519 half alone: a relay's half never completes it; the
# holder's own copy with the half completes it where the envelope states that key.
@pytest.mark.parametrize("door", [d for d in REGISTRATION_DOORS if d != "register_federation_key"])
@pytest.mark.parametrize("states_key", [True, False], ids=["envelope-states-the-key", "envelope-states-none"])
def test_a_pending_registration_is_completed_only_by_the_key_it_states(engine, door, states_key):
    full = record(HOLDER) if states_key else record(HOLDER, pqc=False, envelope=UNSTATED)
    pending = without_half(full)
    admit(ADMITTING_DOORS, door, engine, text(pending))
    REGISTRATION_DOORS[door](engine, text(with_relay_half(pending)))
    assert "pubkey_ml_dsa_65_base64" not in stored(engine, HOLDER.key_id)
    if not states_key:
        return
    admit(ADMITTING_DOORS, door, engine, text(full))
    row = stored(engine, HOLDER.key_id)
    assert (row["pubkey_ml_dsa_65_base64"], row["scrub_signature_pqc"]) == (HOLDER.ml_pub, full["scrub_signature_pqc"])
    assert row["vazariv_row_hash"] == expected_row_hash(row) and row["pqc_completed_at"]
    assert engine.verify_signed_key_record(json.dumps({"record": row}), "strict")["outcome"] == "hybrid_verified"
    # Sent again without the half, it is the same statement: the row keeps the half.
    admit(ADMITTING_DOORS, door, engine, text(pending))
    assert stored(engine, HOLDER.key_id) == row


@pytest.mark.parametrize("door", list(REGISTRATION_DOORS))
def test_the_engines_ed25519_registration_takes_no_relays_ml_dsa_key_on_a_peer(make_engine, tmp_path, door):
    seed = tmp_path / "ed.seed"
    seed.write_bytes(bytes(range(32)))
    seed.chmod(0o600)
    own = make_engine(dsn="sqlite::memory:", local_key_id="lk", local_key_path=str(seed))
    key_id = own.register_self_federation_key("node", "node-1")
    row = stored(own, key_id)
    own.close()
    assert "pubkey_ml_dsa_65_base64" not in row
    engine = make_engine()  # a peer, on the test's back-end
    REGISTRATION_DOORS[door](engine, text(with_relay_half(row)))
    assert stored(engine, key_id) is None
    if door != "register_federation_key":  # that door takes whole hybrid signatures only
        admit(ADMITTING_DOORS, door, engine, text(row))
        assert stored(engine, key_id) == row


# A field the envelope leaves unstated, as a relay sets it on its copy: (member, relay's value, which
# value the row keeps: the weaker side, or the first copy's where neither is weaker).
UNSIGNED_KEY_FIELDS = [
    ("identity_ref", "relay-ref", "first"),
    ("identity_type", "user", "first"),
    ("scrub_timestamp", "2026-03-01T00:00:00Z", "first"),
    ("roles", ["relay"], "honest"),
    # A bound moved sooner would end the key: nobody but its holder may, so the first copy's stand.
    ("valid_from", "2026-06-01T00:00:00Z", "first"),
    ("valid_from", "2025-01-01T00:00:00Z", "first"),
    ("valid_until", "2027-01-01T00:00:00Z", "first"),
    ("valid_until", "2026-01-01T00:00:02Z", "first"),
]


@pytest.mark.parametrize("door", list(REGISTRATION_DOORS))
@pytest.mark.parametrize("relay_first", [True, False], ids=["relay-first", "honest-first"])
@pytest.mark.parametrize("member, value, kept", UNSIGNED_KEY_FIELDS,
                         ids=[f"{m}-{k}" for m, _, k in UNSIGNED_KEY_FIELDS])
def test_a_copy_differing_only_where_its_envelope_is_silent_is_the_same_registration(engine, door, relay_first,
                                                                                    member, value, kept):
    honest = record(HOLDER, envelope=UNSTATED)
    relayed = dict(honest, **{member: value})
    copies = [relayed, honest] if relay_first else [honest, relayed]
    for copy in copies:
        admit(ADMITTING_DOORS, door, engine, text(copy))
    row = stored(engine, HOLDER.key_id)
    source = {"first": copies[0], "relay": relayed, "honest": honest}[kept]
    assert row.get(member, []) == source.get(member, [])
    assert row["vazariv_row_hash"] == expected_row_hash(row)
    # What the envelope leaves unsaid bears no power either way.
    assert engine.is_steward_bound_json(HOLDER.key_id) == "false"


@pytest.mark.parametrize("door", list(REGISTRATION_DOORS))
@pytest.mark.parametrize("moved", [{"valid_until": "2026-01-01T00:00:02Z"}, {"valid_from": "2099-01-01T00:00:00Z"}],
                         ids=["ended", "not-yet-begun"])
def test_a_relay_cannot_end_a_key_by_its_unsigned_validity(own_engine, door, moved):
    engine, kind = own_engine
    if kind == "ed25519" and door == "register_federation_key":
        pytest.skip("that door takes whole hybrid signatures only")
    own = engine.register_self_federation_key("user", "self")
    row = stored(engine, own)
    admit(ADMITTING_DOORS, door, engine, text(dict(row, vazariv_row_hash="", **moved)))
    assert stored(engine, own) == row
    # Still in force: it binds itself and, with its half, signs what it emits.
    assert engine.is_steward_bound_json(own) == "true"
    if kind == "hybrid":
        engine.emit_attestation(json.dumps({"attestation_type": "scores",
                                            "attestation_envelope": {"dimension": "helpfulness:v2", "score": 1}}))


def test_a_copy_that_changes_what_the_envelope_states_is_still_another_registration(engine):
    stating = record(HOLDER, envelope=dict(UNSTATED, identity_ref="agent-" + HOLDER.key_id))
    assert engine.put_public_key(text(stating)) is None
    raises(ValueError, "federation_invalid_argument", engine.put_public_key, text(dict(stating, identity_ref="x")))
    raises(ValueError, "federation_conflict", engine.put_public_key, text(record(HOLDER, envelope={"purpose": "other"})))


# --- When a revocation takes effect ------------------------------------------------------------------

# (the first copy's effective_at, the second's, what the row keeps); the second copy is the same
# revocation, admitted as the stored row.
LATER = "2026-01-03T00:00:00Z"
BACK = "2020-01-01T00:00:00Z"
EFFECT_COPIES = [
    pytest.param(BACK, T0, T0, id="back-dated-first-then-honest"),
    pytest.param(T0, BACK, T0, id="honest-then-back-dated"),
    pytest.param(T0, LATER, LATER, id="later-copy-weakens"),
    pytest.param(T0, "2099-01-01T00:00:00Z", "arrival", id="put-off-no-later-than-arrival"),
]


def effect(engine, key):
    [row] = json.loads(engine.revocations_for(key.key_id))
    return row


@pytest.mark.parametrize("door", list(REVOCATION_DOORS))
@pytest.mark.parametrize("first, second, kept", EFFECT_COPIES)
def test_an_unsigned_effective_time_is_the_latest_a_copy_gives_no_later_than_arrival(directory, door, first, second,
                                                                                    kept):
    engine, _ = directory
    honest = revocation_row(SIGNER, {"revoked_key_id": SIGNER.key_id, "n": 1})
    admit(ADMITTING_REVOCATION_DOORS, door, engine, json.dumps({"revocation": dict(honest, effective_at=first)}))
    before = datetime.datetime.now(datetime.timezone.utc)
    admit(ADMITTING_REVOCATION_DOORS, door, engine, json.dumps({"revocation": dict(honest, effective_at=second)}))
    row = effect(engine, SIGNER)
    if kept == "arrival":
        at = datetime.datetime.fromisoformat(row["effective_at"].replace("Z", "+00:00"))
        assert before <= at <= datetime.datetime.now(datetime.timezone.utc)
    else:
        assert row["effective_at"] == kept
    assert row["revocation_id"] == honest["revocation_id"]


@pytest.mark.parametrize("door", list(REVOCATION_DOORS))
@pytest.mark.parametrize("other", [BACK, LATER])
def test_a_signed_effective_time_holds_against_every_copy(directory, capfd, door, other):
    engine, _ = directory
    signed = revocation_row(SIGNER, {"revoked_key_id": SIGNER.key_id, "effective_at": T0})
    admit(ADMITTING_REVOCATION_DOORS, door, engine, json.dumps({"revocation": signed}))
    copy = json.dumps({"revocation": dict(signed, effective_at=other)})
    REVOCATION_DOORS[door](engine, copy)
    assert effect(engine, SIGNER)["effective_at"] == T0
    # The copy is refused for the time its signer signed, not as a conflict with the stored row:
    # sent first, it is refused the same way and nothing else is stored.
    expected = "revocation: typed effective_at diverges from the signed envelope (rejected)"
    assert refusal_detail(door, engine, capfd, copy).removeprefix("invalid argument: ") == expected
    if door != "capsule PutRevocation":
        raises(ValueError, "federation_invalid_argument", getattr(engine, door), copy)
    assert [r["revocation_id"] for r in json.loads(engine.revocations_for(SIGNER.key_id))] == [signed["revocation_id"]]


# --- What a relay puts beside a signed statement ----------------------------------------------------

def statement_rows(engine, rec):
    return [r for r in json.loads(engine.list_attestations_by(rec["attesting_key_id"]))
            if r["original_content_hash"] == rec["original_content_hash"]]


IN_A_DAY = (datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
            + datetime.timedelta(days=1)).isoformat().replace("+00:00", "Z")
# What a relay sets beside the signer's statement on the copy it sends first (none of it signed),
# and what the one row keeps: the first copy's id, and the weaker of what the copies chose.
RELAYED_FIRST = [
    ("delegation", {"attestation_id": str(uuid.UUID(int=7))}, {"attestation_id": str(uuid.UUID(int=7))}),
    ("scores", {"attestation_id": str(uuid.UUID(int=7)), "weight": 0.25}, {"weight": 0.25}),
    ("scores", {"expires_at": IN_A_DAY}, {"expires_at": IN_A_DAY}),
    ("scores", {"asserted_at": "2026-01-01T00:00:00Z", "scrub_timestamp": "2026-01-01T00:00:00Z"},
     {"asserted_at": "2026-01-01T00:00:00Z"}),
]


@pytest.mark.parametrize("door", list(ATTESTATION_DOORS))
@pytest.mark.parametrize("name, relayed, kept", RELAYED_FIRST,
                         ids=["delegation-new-id", "scores-lighter", "scores-expiring", "scores-other-times"])
def test_the_signers_own_copy_is_admitted_after_a_relays(directory, door, name, relayed, kept):
    engine, _ = directory
    honest = attestation_row(SIGNER, signed_statements(SIGNER, SUBJECT, "")[name],
                             {"delegation": "delegates_to", "scores": "scores"}[name], SUBJECT)
    if name == "scores":  # another statement than the fixture's
        honest = attestation_row(SIGNER, dict(honest["attestation_envelope"], score=2), "scores", SUBJECT)
    put = {"put_attestation": lambda rec: engine.put_attestation(json.dumps({"attestation": rec})),
           "capsule PutAttestation": lambda rec: run(engine, {"PutAttestation": {"attestation": {"attestation": rec}}})}[door]
    assert admitted(engine, put(dict(honest, **relayed)))
    assert admitted(engine, put(honest))
    assert admitted(engine, put(honest))  # and again: one statement, whatever copy comes
    [row] = statement_rows(engine, honest)
    expected = dict({"attestation_id": relayed.get("attestation_id", honest["attestation_id"])}, **kept)
    assert {k: row.get(k) for k in expected} == expected
    assert "weight" in kept or row.get("weight") is None
    # The relay's stronger copy, sent after, changes nothing.
    assert admitted(engine, put(dict(honest, attestation_id=str(uuid.UUID(int=8)), weight=None, expires_at=None)))
    assert statement_rows(engine, honest) == [row]


@pytest.mark.parametrize("via", ["put_attestation", "put_blob_json"])
def test_a_holder_claim_refiled_under_another_id_leaves_the_holders_put_blob_admitted(engine, via):
    engine.put_public_key(text(record(SIGNER)))
    claim_id = str(uuid.uuid4())
    relay_id = str(uuid.uuid4())
    if via == "put_blob_json":
        assert engine.put_blob_json(blob_with_claim(SIGNER, relay_id)) is None
    else:
        claim = signed_statements(SIGNER, SIGNER, "")["holder claim"]
        relayed = dict(attestation_row(SIGNER, claim, "holds_bytes:sha256:" + ADDRESS[:8], SIGNER),
                       attestation_id=relay_id)
        assert engine.put_attestation(json.dumps({"attestation": relayed})) is None
    assert engine.put_blob_json(blob_with_claim(SIGNER, claim_id)) is None
    assert json.loads(engine.list_holders_json(ADDRESS)) == [SIGNER.key_id]
    assert [r["attestation_id"] for r in json.loads(engine.list_attestations_by(SIGNER.key_id))] == [relay_id]
    assert json.loads(engine.get_blob_json(ADDRESS)) == {"inline": b64(b"held bytes")}


# A revocation copy a relay sent first with its own unsigned members; the honest copy is the same
# revocation, answered as the stored row.
RELAYED_REVOCATIONS = [
    {"revocation_id": str(uuid.UUID(int=9))},
    {"reason": "superseded"},
    {"revoked_at": BACK},
    {"revocation_id": str(uuid.UUID(int=9)), "reason": None, "scrub_timestamp": LATER},
]


@pytest.mark.parametrize("door", list(ADMITTING_REVOCATION_DOORS))
@pytest.mark.parametrize("relayed", RELAYED_REVOCATIONS, ids=["id", "reason", "revoked-at", "id-reason-later-time"])
def test_the_signers_own_revocation_is_admitted_after_a_relays_copy(directory, door, relayed):
    engine, _ = directory
    honest = revocation_row(SIGNER, {"revoked_key_id": SIGNER.key_id, "n": 1})
    first = {k: v for k, v in dict(honest, **relayed).items() if v is not None}
    admit(ADMITTING_REVOCATION_DOORS, door, engine, json.dumps({"revocation": first}))
    admit(ADMITTING_REVOCATION_DOORS, door, engine, json.dumps({"revocation": honest}))
    [row] = json.loads(engine.revocations_for(SIGNER.key_id))
    assert row["revocation_id"] == first["revocation_id"]


@pytest.mark.parametrize("door", list(REGISTRATION_DOORS))
@pytest.mark.parametrize("relay_first", [True, False], ids=["relay-first", "honest-first"])
def test_a_co_signature_beside_the_holders_own_makes_no_copy_a_conflict(engine, door, relay_first):
    engine.put_public_key(text(record(RELAY)))
    honest = record(HOLDER)
    body = canonical(honest["registration_envelope"])
    ed = RELAY.ed.sign(body)
    co_signed = dict(honest, additional_scrubs=[{"scrub_key_id": RELAY.key_id, "scrub_signature_classical": b64(ed),
                                                 "scrub_signature_pqc": b64(RELAY.ml.sign(body + ed))}])
    for copy in ([co_signed, honest] if relay_first else [honest, co_signed]):
        admit(ADMITTING_DOORS, door, engine, json.dumps({"record": copy}))
    row = stored(engine, HOLDER.key_id)
    # The relay's verified co-signature stays beside the holder's signature whichever copy came first.
    assert row["additional_scrubs"] == co_signed["additional_scrubs"]
    assert row["vazariv_row_hash"] == expected_row_hash(row)
