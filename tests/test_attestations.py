"""Attestations: the signed federation write and the issuer listing, on both back-ends.

Records are built and signed here with `cryptography` keys whose key records are registered
through the key directory first.
"""

import datetime
import hashlib
import json
import uuid

import pytest

from conftest import raises

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")
from test_federation_keys import Key as RegisteredKey, b64, canonical, record, text  # noqa: E402


class Key(RegisteredKey):
    def sign(self, body: bytes, pqc=True):
        ed_sig = self.ed.sign(body)
        return b64(ed_sig), (b64(self.ml.sign(body + ed_sig)) if pqc else None)


ATTESTER = Key(11, "attester-key")
SUBJECT = Key(12, "subject-key")
OTHER = Key(13, "other-key")

IDS = ["00000000-0000-4000-8000-%012d" % n for n in range(1, 10)]


@pytest.fixture
def directory(engine):
    for key in (ATTESTER, SUBJECT, OTHER):
        engine.put_public_key(text(record(key)))
    return engine


def attestation(n=0, signer=ATTESTER, envelope=None, pqc=True, **changes):
    envelope = {"dimension": "helpfulness:v2", "score": 1} if envelope is None else envelope
    subject = changes.get("attested_key_id", SUBJECT.key_id)
    if (isinstance(envelope, dict) and subject != changes.get("attesting_key_id", ATTESTER.key_id)
            and not {"attested_key_id", "delegate_key_id", "references_attestation_id"} & envelope.keys()):
        # A statement about another key names it in what is signed (a retraction by reference
        # names it through the statement it references).
        envelope = dict(envelope, attested_key_id=subject)
    body = canonical(envelope)
    ed, ml = signer.sign(body, pqc)
    rec = {
        "attestation_id": IDS[n], "attesting_key_id": ATTESTER.key_id, "attested_key_id": SUBJECT.key_id,
        "attestation_type": "scores", "asserted_at": "2026-01-02T00:00:00Z", "attestation_envelope": envelope,
        "original_content_hash": hashlib.sha256(body).hexdigest(), "scrub_signature_classical": ed,
        "scrub_key_id": ATTESTER.key_id, "scrub_timestamp": "2026-01-02T00:00:01Z",
        "pqc_completed_at": "2026-01-02T00:00:02Z", "vazariv_row_hash": "",
    }
    if ml is not None:
        rec["scrub_signature_pqc"] = ml
    rec.update(changes)
    return rec


def put(engine, rec):
    return engine.put_attestation(json.dumps({"attestation": rec}))


def issued(engine, key=ATTESTER):
    return json.loads(engine.list_attestations_by(key.key_id))


def test_a_valid_record_is_stored_at_the_federation_tier(directory):
    rec = attestation(weight=0.5, subject_key_ids=[SUBJECT.key_id])
    assert put(directory, rec) is None
    [row] = issued(directory)  # the listing shows federation-tier rows only
    assert row["original_content_hash"] == rec["original_content_hash"]
    assert row["attestation_envelope"] == rec["attestation_envelope"]
    assert row["weight"] == 0.5 and row["subject_key_ids"] == [SUBJECT.key_id]
    assert len(row["vazariv_row_hash"]) == 64
    assert issued(directory, SUBJECT) == []
    assert put(directory, rec) is None  # sent again (its answer lost): answered as stored
    assert issued(directory) == [row]


@pytest.mark.parametrize("weight", [0.3333333333333333, 2.718281828459045, 2.0 ** 64, 1e-300, 0.1])
def test_a_weight_reads_back_as_given(directory, weight):
    assert put(directory, attestation(weight=weight)) is None
    [row] = issued(directory)
    assert row["weight"] == weight


def tampered_envelope(rec):
    rec["attestation_envelope"] = {"dimension": "helpfulness:v2", "score": 2}


def uppercase_hash(rec):
    rec["original_content_hash"] = rec["original_content_hash"].upper()


def no_pqc_half(rec):
    del rec["scrub_signature_pqc"]


def local_tier_bad_signature(rec):
    rec["tier"] = "local"
    rec["scrub_signature_classical"] = attestation(signer=OTHER)["scrub_signature_classical"]


def another_keys_signature(rec):
    other = attestation(signer=OTHER)
    rec["scrub_signature_classical"] = other["scrub_signature_classical"]
    rec["scrub_signature_pqc"] = other["scrub_signature_pqc"]


@pytest.mark.parametrize("tamper", [tampered_envelope, uppercase_hash, no_pqc_half, local_tier_bad_signature,
                                    another_keys_signature])
def test_unverified_records_are_refused_and_not_stored(directory, tamper):
    rec = attestation()
    tamper(rec)
    raises(ValueError, "federation_federation_tier_unverified", put, directory, rec)
    assert issued(directory) == []


def resent(rec, **typed):
    """The same signed envelope and signatures under other typed fields."""
    return {k: v for k, v in dict(rec, **typed).items() if v is not None}


# What the attester signed (envelope members, beyond the default score), what is sent with it, and
# whether it is stored.
@pytest.mark.parametrize("states, typed, stored", [
    ({}, {}, True),
    # The signed statement about SUBJECT stored again, under a new id, about another key.
    ({}, {"attestation_id": IDS[5], "attested_key_id": OTHER.key_id}, False),
    ({}, {"attested_key_id": ATTESTER.key_id}, False),
    ({"weight": 0.25}, {"weight": 0.25}, True),
    ({"weight": 0.25}, {"weight": 1.0}, False),
    ({"weight": 0.25}, {"weight": None}, False),
    ({"expires_at": "2027-01-01T00:00:00Z"}, {"expires_at": "2027-01-01T00:00:00.000Z"}, True),
    ({"expires_at": "2027-01-01T00:00:00Z"}, {"expires_at": "2099-01-01T00:00:00Z"}, False),
    ({"expires_at": None}, {"expires_at": "2099-01-01T00:00:00Z"}, False),
    ({"attestation_id": IDS[0]}, {"attestation_id": IDS[6]}, False),
    ({"asserted_at": "2026-01-02T00:00:00Z"}, {"asserted_at": "2026-01-03T00:00:00Z"}, False),
    ({"attestation_type": "scores"}, {"attestation_type": "vouches"}, False),
    # A delegation names its subject as the delegate.
    ({"delegate_key_id": SUBJECT.key_id}, {}, True),
    ({"delegate_key_id": SUBJECT.key_id}, {"attested_key_id": OTHER.key_id}, False),
    # The scope and the consent holders, where the envelope states them.
    ({"cohort_scope": "self"}, {"cohort_scope": "self"}, True),
    ({"cohort_scope": "self"}, {}, False),
    ({"subject_key_ids": [SUBJECT.key_id]}, {"subject_key_ids": [SUBJECT.key_id]}, True),
    ({"subject_key_ids": [SUBJECT.key_id]}, {"subject_key_ids": [OTHER.key_id]}, False),
    ({"subject_key_ids": [SUBJECT.key_id]}, {}, False),
], ids=["as-signed", "resent-about-another-key", "resent-about-its-signer", "weight-stated", "other-weight",
        "weight-dropped", "same-expiry-instant", "other-expiry", "expiry-added", "other-id", "other-asserted-at",
        "other-type", "delegate", "other-delegate", "scope-stated", "scope-widened", "subjects-stated",
        "other-subjects", "subjects-dropped"])
def test_an_attestation_row_is_what_its_envelope_states(directory, states, typed, stored):
    rec = resent(attestation(envelope={"dimension": "helpfulness:v2", "score": 1, **states}), **typed)
    if stored:
        assert put(directory, rec) is None
        [row] = issued(directory)
        assert row["attestation_id"] == rec["attestation_id"] and row["attested_key_id"] == rec["attested_key_id"]
        return
    raises(ValueError, "federation_invalid_argument", put, directory, rec)
    assert issued(directory) == []


@pytest.mark.parametrize("subject, stored", [(ATTESTER, True), (SUBJECT, False)], ids=["its-signer", "another-key"])
def test_an_envelope_naming_no_subject_attests_its_signer_only(directory, subject, stored):
    rec = resent(attestation(attested_key_id=ATTESTER.key_id, envelope={"dimension": "helpfulness:v2", "score": 1}),
                 attested_key_id=subject.key_id)
    if stored:
        assert put(directory, rec) is None and [r["attested_key_id"] for r in issued(directory)] == [subject.key_id]
    else:
        raises(ValueError, "federation_invalid_argument", put, directory, rec)
        assert issued(directory) == []


def test_a_local_tier_record_that_verifies_is_stored_at_the_federation_tier(directory):
    assert put(directory, attestation(tier="local", cohort_scope="federation")) is None
    assert [r["attestation_id"] for r in issued(directory)] == [IDS[0]]


@pytest.mark.parametrize("changes, cls, kind", [
    ({"attesting_key_id": "nobody"}, ValueError, "federation_invalid_argument"),
    ({"attested_key_id": "nobody"}, ValueError, "federation_invalid_argument"),
    ({"cohort_scope": "public"}, ValueError, "federation_cohort_scope_rejected"),
    ({"cohort_scope": "family"}, ValueError, "federation_write_scope_refused"),
    ({"asserted_at": "2026-01-02T00:00:00.0000001Z"}, ValueError, "federation_invalid_argument"),
])
def test_refusals_of_the_record(directory, changes, cls, kind):
    raises(cls, kind, put, directory, attestation(**changes))
    assert issued(directory) == []


# One signed attestation under other spellings of its id: refused alike, so it is listed once on
# both back-ends.
@pytest.mark.parametrize("spelling", [
    "0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5bd9cb469fa16570867728950e",
    "{0f8fad5b-d9cb-469f-a165-70867728950e}", "not-a-uuid", "",
])
def test_an_attestation_id_in_another_spelling_is_refused(directory, spelling):
    canonical_id = "0f8fad5b-d9cb-469f-a165-70867728950e"
    assert put(directory, attestation(attestation_id=canonical_id)) is None
    raises(ValueError, "federation_invalid_argument", put, directory, attestation(attestation_id=spelling))
    assert [r["attestation_id"] for r in issued(directory)] == [canonical_id]


def test_a_statement_stored_under_another_spelling_of_its_id_is_answered_as_stored(store, backend):
    """A row SQLite kept under the caller's spelling before ids had one form: the statement sent
    again under that text is answered as any stored statement sent again, not refused for its
    spelling, and adds no row; a spelling nothing is stored under stays refused on both."""
    engine, db = store
    for key in (ATTESTER, SUBJECT):
        engine.put_public_key(text(record(key)))
    canonical_id = "0f8fad5b-d9cb-469f-a165-70867728950e"
    stored_id = canonical_id.upper() if backend == "sqlite" else canonical_id
    assert put(engine, attestation(attestation_id=canonical_id)) is None
    db.execute(f"UPDATE {db.table('reruzuver', 'federation_attestations')} SET attestation_id = ?",
               (stored_id,))
    assert put(engine, attestation(attestation_id=stored_id)) is None
    raises(ValueError, "federation_invalid_argument", put, engine,
           attestation(attestation_id="{" + stored_id + "}"))
    assert [r["attestation_id"] for r in issued(engine)] == [stored_id]


@pytest.mark.parametrize("envelope, identity_kind", [
    ({"dimension": "helpfulness"}, "federation_dimension_rejected"),
    ({"dimension": "  "}, "federation_dimension_rejected"),
    ({"dimension": "Harm_Reduction:v1"}, "federation_dimension_rejected"),
    ({"dimension": "system:clock:v1"}, "federation_reserved_prefix_emitter_mismatch"),
    ({"dimension": "accord:quorum:v1"}, "federation_accord_dimension_requires_accord_holder"),
    ({"dimension": "age_self_declared:level"}, "federation_dimension_rejected"),
    ({"dimension": "helpfulness:v2", "subject_kind": "consent_record", "subject_key_id": "s", "stance": 1,
      "asserted_at": "t"}, "federation_invalid_argument"),
    ({"dimension": "helpfulness:v2", "subject_kind": "consent_record", "subject_key_id": "s", "stance": "expired",
      "asserted_at": "t"}, "federation_invalid_argument"),
])
def test_grammar_and_consent_refusals(directory, envelope, identity_kind):
    raises(ValueError, identity_kind, put, directory, attestation(envelope=envelope))


@pytest.mark.parametrize("type_, attested, kind", [
    ("capacity:helpfulness:v1", "attester-key", "federation_capacity_self_emission_rejected"),
    ("capacity_assurance:panel:x:capacitated", "subject-key", "federation_reserved_prefix_emitter_mismatch"),
    ("age_self_declared:level:3", "subject-key", "federation_dimension_rejected"),
])
def test_emitter_gate_on_the_type(directory, type_, attested, kind):
    raises(ValueError, kind, put, directory, attestation(attestation_type=type_, attested_key_id=attested,
                                                         envelope={"n": 1}))


def test_a_repeated_retraction_is_a_no_op(directory):
    assert put(directory, attestation(0)) is None
    withdrawal = attestation(1, attestation_type="withdraws", envelope={"references_attestation_id": IDS[0]})
    assert put(directory, withdrawal) is None
    again = dict(withdrawal, attestation_id=IDS[2])
    assert put(directory, again) is None
    # Only a copy whose signature verifies is answered as the stored retraction.
    raises(ValueError, "federation_federation_tier_unverified", put, directory,
           dict(again, scrub_signature_classical="not even looked at"))
    assert sorted(r["attestation_id"] for r in issued(directory)) == IDS[:2]


def test_decode_and_argument_errors(directory):
    for bad in ("not json", "{}", json.dumps({"attestation": {"attestation_id": IDS[0]}})):
        with pytest.raises(ValueError) as exc:
            directory.put_attestation(bad)
        assert str(exc.value).startswith("SignedAttestation JSON decode: ")
    with pytest.raises(TypeError):
        directory.put_attestation(b"{}")
    with pytest.raises(TypeError):
        directory.list_attestations_by(None)


def test_a_closed_engine_refuses_before_decoding(engine):
    engine.close()
    with pytest.raises(Exception) as exc:
        engine.put_attestation("not json")
    assert type(exc.value).__name__ == "EngineClosed"


@pytest.fixture
def emitter(make_engine, tmp_path):
    """An engine whose local identity has both halves and is registered in its own directory."""
    seed = tmp_path / "ed.seed"
    seed.write_bytes(bytes(range(32)))
    seed.chmod(0o600)
    pqc = tmp_path / "pqc.seed"
    pqc.write_bytes(b"\x11" * 32)
    pqc.chmod(0o600)
    engine = make_engine(local_key_id="lk", local_key_path=str(seed), local_pqc_key_id="pk",
                         local_pqc_key_path=str(pqc))
    key_id = engine.register_self_federation_key("agent", "self")
    engine.put_public_key(text(record(SUBJECT)))
    return engine, key_id


def test_emit_attestation_signs_and_stores_a_complete_row(emitter):
    engine, key_id = emitter
    envelope = {"score": 1, "dimension": "helpfulness:v2"}
    attestation_id = engine.emit_attestation(json.dumps({
        "attestation_type": "scores", "attestation_envelope": envelope, "attested_key_id": SUBJECT.key_id,
        "weight": 0.75, "subject_key_ids": [SUBJECT.key_id], "cohort_scope": ""}))
    assert len(attestation_id) == 36 and attestation_id[14] == "4" and attestation_id == attestation_id.lower()
    [row] = json.loads(engine.list_attestations_by(key_id))
    assert row["attestation_id"] == attestation_id
    assert row["attesting_key_id"] == row["scrub_key_id"] == key_id
    assert row["attested_key_id"] == SUBJECT.key_id and row["weight"] == 0.75
    # The signed envelope states the typed fields the row carries beside it.
    signed = row["attestation_envelope"]
    assert signed == dict(envelope, attestation_id=attestation_id, attestation_type="scores",
                          attested_key_id=SUBJECT.key_id, weight=0.75, asserted_at=signed["asserted_at"])
    assert datetime.datetime.fromisoformat(signed["asserted_at"]) == datetime.datetime.fromisoformat(row["asserted_at"])
    assert row["original_content_hash"] == hashlib.sha256(canonical(signed)).hexdigest()
    assert row["asserted_at"] == row["scrub_timestamp"] == row["pqc_completed_at"]
    assert row["scrub_signature_pqc"]
    # Without a subject the attestation is about the engine itself; twice is two rows.
    first = engine.emit_attestation(json.dumps({"attestation_type": "vouches", "attestation_envelope": {}}))
    second = engine.emit_attestation(json.dumps({"attestation_type": "vouches", "attestation_envelope": {}}))
    assert first != second
    mine = json.loads(engine.list_attestations_by(key_id))
    assert {r["attested_key_id"] for r in mine if r["attestation_type"] == "vouches"} == {key_id}


@pytest.mark.parametrize("payload, cls, message", [
    ({"attestation_type": "scores", "attestation_envelope": {"dimension": "helpfulness:v2"},
      "subject_key_ids": ["Upper"]}, ValueError, "federation_invalid_argument"),
    ({"attestation_type": "age_assurance:adult", "attestation_envelope": {}}, ValueError,
     "federation_age_assurance_self_emission_rejected"),
    ({"attestation_type": "scores", "attestation_envelope": {"dimension": "x:v1"}, "cohort_scope": "public"},
     ValueError, "federation_cohort_scope_rejected"),
    ({"attestation_envelope": {}}, ValueError, None),
])
def test_emit_attestation_refusals(emitter, payload, cls, message):
    engine, key_id = emitter
    with pytest.raises(cls) as exc:
        engine.emit_attestation(json.dumps(payload))
    if message is None:
        assert str(exc.value).startswith("EmitAttestationInput JSON decode: ")
    else:
        assert str(exc.value) == message
    assert json.loads(engine.list_attestations_by(key_id)) == []


def test_emit_attestation_needs_a_pqc_local_signer(directory):
    raises(ValueError,
           "emit_attestation requires a PQC-configured local signer (construct the engine with local_pqc_key_id + "
           "local_pqc_key_path)",
           directory.emit_attestation, json.dumps({"attestation_type": "x", "attestation_envelope": {}}))


def test_emit_attestation_self(emitter):
    engine, key_id = emitter
    attestation_id = engine.emit_attestation_self(json.dumps({"attestation_type": "vouches", "attestation_envelope": {}}))
    [row] = json.loads(engine.list_attestations_by(key_id))
    assert row["attestation_id"] == attestation_id and row["scrub_key_id"] == key_id


def test_emit_attestation_self_without_a_local_identity(directory):
    # Decoded first, then refused at the signing step.
    with pytest.raises(ValueError) as exc:
        directory.emit_attestation_self("{}")
    assert str(exc.value).startswith("EmitAttestationInput JSON decode: ")
    raises(RuntimeError, "federation_backend", directory.emit_attestation_self,
           json.dumps({"attestation_type": "vouches", "attestation_envelope": {}}))


@pytest.mark.parametrize("method", ["emit_attestation", "emit_attestation_self"])
def test_an_emission_with_the_ed25519_key_alone_is_refused_as_a_missing_pqc_signer(make_engine, tmp_path, method):
    seed = tmp_path / "ed.seed"
    seed.write_bytes(bytes(range(32)))
    seed.chmod(0o600)
    engine = make_engine(local_key_id="lk", local_key_path=str(seed))
    key_id = engine.register_self_federation_key("agent", "self")
    raises(ValueError, f"{method} requires a PQC-configured local signer (construct the engine with "
           "local_pqc_key_id + local_pqc_key_path)",
           getattr(engine, method), json.dumps({"attestation_type": "vouches", "attestation_envelope": {}}))
    assert json.loads(engine.list_attestations_by(key_id)) == []


def test_the_directory_capsule_runs_the_same_write(directory):
    from test_directory_capsules import run

    rec = attestation()
    assert run(directory, {"PutAttestation": {"attestation": {"attestation": rec}}}) == "Unit"
    assert [r["attestation_id"] for r in issued(directory)] == [IDS[0]]
    forged = attestation(1, signer=OTHER)
    answer = run(directory, {"PutAttestation": {"attestation": {"attestation": forged}}})
    assert answer["Err"].startswith('federation-tier attestation "%s" (attesting_key_id="%s") rejected at the bulk '
                                    'ingest gate: hybrid-verify: ' % (IDS[1], ATTESTER.key_id))
    assert len(issued(directory)) == 1


def test_list_attestations_for_pages_under_ties(directory):
    # Five attestations about one subject, three of them asserted at the same instant.
    times = ["2026-01-02T00:00:00Z"] * 3 + ["2026-01-03T00:00:00.5Z", "2026-01-01T00:00:00.123456Z"]
    for n, at in enumerate(times):
        envelope = {"dimension": "helpfulness:v2", "score": n}
        assert put(directory, attestation(n, asserted_at=at, envelope=envelope)) is None
    expected = [IDS[3], IDS[2], IDS[1], IDS[0], IDS[4]]  # newest first, ties by id descending
    seen, cursor = [], None
    while True:
        page = json.loads(directory.list_attestations_for(SUBJECT.key_id, cursor, 2))
        seen += [r["attestation_id"] for r in page["items"]]
        if page["next_cursor"] is None:
            break
        assert page["next_cursor"]["version"] == "v1"
        cursor = json.dumps(page["next_cursor"])
    assert seen == expected
    assert json.loads(directory.list_attestations_for(SUBJECT.key_id))["items"][0]["attestation_id"] == IDS[3]
    assert json.loads(directory.list_attestations_for(OTHER.key_id)) == {"items": [], "next_cursor": None}


def test_list_attestations_for_read_scope_and_errors(directory):
    assert put(directory, attestation(0, cohort_scope="self")) is None
    assert put(directory, attestation(1, envelope={"dimension": "helpfulness:v2", "score": 2})) is None
    unauthenticated = json.loads(directory.list_attestations_for(SUBJECT.key_id))
    assert [r["attestation_id"] for r in unauthenticated["items"]] == [IDS[1]]
    for limit in (0, 10001):
        raises(ValueError, "read_invalid_argument", directory.list_attestations_for, SUBJECT.key_id, None, limit)
    bad_cursor = json.dumps({"version": "v2", "last_asserted_at": "2026-01-01T00:00:00Z", "last_attestation_id": IDS[0]})
    raises(ValueError, "read_invalid_cursor", directory.list_attestations_for, SUBJECT.key_id, bad_cursor)
    with pytest.raises(ValueError) as exc:
        directory.list_attestations_for(SUBJECT.key_id, "{")
    assert str(exc.value).startswith("AttestationCursor JSON decode: ")
    with pytest.raises(TypeError):
        directory.list_attestations_for(SUBJECT.key_id, None, None)


# --- One signed statement, one row ---------------------------------------------------------------


# A stored attestation naming its subject but not its weight or expiry, sent again: the taken id
# identical or not, the same statement, answered as its row; never a second row or a change.
@pytest.mark.parametrize("typed", [
    {},  # identical: a resend whose first answer was lost
    {"attestation_id": IDS[5]},
    {"attestation_id": IDS[5], "weight": 1.0, "expires_at": None},
    {"weight": 1.0},
    {"attestation_id": IDS[5], "scrub_timestamp": "2026-01-05T00:00:00Z", "cohort_scope": "biosphere"},
], ids=["identical", "new-id", "new-id-heavier", "same-id-heavier", "new-id-other-scrub"])
def test_a_signed_statement_backs_one_row(directory, typed):
    rec = attestation()
    assert put(directory, rec) is None
    [row] = issued(directory)
    for _ in range(5):
        assert put(directory, resent(rec, **typed)) is None
    assert issued(directory) == [row] and row["attestation_id"] == IDS[0]
    assert [r["attestation_id"] for r in json.loads(directory.list_attestations_for(SUBJECT.key_id))["items"]] == [
        IDS[0]]


def test_the_same_bytes_signed_by_another_key_are_another_statement(directory):
    envelope = {"dimension": "helpfulness:v2", "score": 1, "attested_key_id": SUBJECT.key_id}
    assert put(directory, attestation(0, envelope=envelope)) is None
    other = attestation(1, signer=OTHER, envelope=envelope, attesting_key_id=OTHER.key_id, scrub_key_id=OTHER.key_id)
    assert put(directory, other) is None
    assert put(directory, attestation(2, envelope=dict(envelope, score=2))) is None
    assert sorted(r["attestation_id"] for r in json.loads(directory.list_attestations_for(SUBJECT.key_id))["items"]) == (
        IDS[:3])


@pytest.fixture
def second_dsn(backend, request):
    """A database of the test's back-end for a second engine, opened once the first is reset."""
    if backend == "sqlite":
        yield "sqlite::memory:"
        return
    from conftest import create_pg_database, pg_dsn

    name = create_pg_database(template=request.getfixturevalue("pg_template"))
    yield pg_dsn(name)
    request.getfixturevalue("later_drops").drop(name)


@pytest.mark.parametrize("method, fields", [
    ("emit_attestation", {"attested_key_id": SUBJECT.key_id, "weight": 0.75, "expires_at": "2099-01-01T00:00:00Z"}),
    ("emit_attestation", {}),
    ("emit_attestation_self", {"attested_key_id": SUBJECT.key_id, "weight": 2}),
], ids=["about-another-key", "about-itself", "self-variant"])
def test_an_emitted_row_is_admitted_by_a_second_engine(emitter, second_dsn, method, fields):
    import rodad_ovizara
    from test_federation_keys import Own

    engine, key_id = emitter
    emitted = getattr(engine, method)(json.dumps({
        "attestation_type": "scores", "attestation_envelope": {"dimension": "helpfulness:v2", "score": 1}, **fields}))
    [row] = json.loads(engine.list_attestations_by(key_id))
    rodad_ovizara.reset_engine()
    relay = rodad_ovizara.Engine(second_dsn, "relay-key")
    relay.put_public_key(text(record(Own(key_id))))
    relay.put_public_key(text(record(SUBJECT)))
    assert relay.put_attestation(json.dumps({"attestation": row})) is None
    assert json.loads(relay.list_attestations_by(key_id)) == [row]
    assert row["attestation_id"] == emitted
    # What the emitter signed cannot be restated by the relay, its id among it: no copy is filed
    # under another id. What it did not set, the relay cannot add: that copy is answered as the
    # stored row.
    assert row["attestation_envelope"]["attestation_id"] == emitted
    raises(ValueError, "federation_invalid_argument", put, relay, dict(row, attestation_id=IDS[7]))
    for typed in ({"attested_key_id": OTHER.key_id}, {"weight": 9.0}, {"expires_at": "2100-01-01T00:00:00Z"},
                  {"asserted_at": "2026-01-02T00:00:00Z"}):
        [name] = typed
        if name == "expires_at" and name not in row["attestation_envelope"]:
            continue  # an expiry it did not set only shortens the row (below)
        if name in row["attestation_envelope"]:
            raises(ValueError, "federation_invalid_argument", put, relay, dict(row, **typed))
        else:
            assert put(relay, dict(row, **typed)) is None
    assert json.loads(relay.list_attestations_by(key_id)) == [row]
    if "expires_at" not in row["attestation_envelope"]:
        assert put(relay, dict(row, expires_at="2100-01-01T00:00:00Z")) is None
        [shortened] = json.loads(relay.list_attestations_by(key_id))
        assert shortened["expires_at"] == "2100-01-01T00:00:00Z"
        assert {k: v for k, v in shortened.items() if k not in ("expires_at", "vazariv_row_hash")} == {
            k: v for k, v in row.items() if k != "vazariv_row_hash"}


# --- The signer in force -----------------------------------------------------------------------------

STALE = Key(14, "stale-key")


def register_stale(engine, standing):
    """STALE registered, then put out of force (or not) as `standing` says."""
    validity = {"expired": {"valid_until": "2026-01-03T00:00:00Z"}, "not-yet-valid": {"valid_from": "2030-01-01T00:00:00Z"}}
    engine.put_public_key(text(record(STALE, **validity.get(standing, {}))))
    if standing == "revoked":
        from test_revocations import put as put_revocation, revocation

        put_revocation(engine, revocation(3, signer=STALE))  # effective 2026-01-02T00:00:03Z


# The attester's standing, the assertion time its envelope signs (none: the sender's word), and
# whether the attestation is stored.
@pytest.mark.parametrize("standing, signed_at, stored", [
    ("in-force", None, True),
    ("revoked", None, False),
    ("revoked", "2026-01-02T00:00:04Z", False),
    ("revoked", "2026-01-02T00:00:02Z", True),  # signed before the revocation took effect
    ("expired", None, False),
    ("expired", "2026-01-02T12:00:00Z", True),
    ("not-yet-valid", None, False),
], ids=["in-force", "revoked", "signed-after-revocation", "signed-before-revocation", "expired",
        "signed-before-expiry", "not-yet-valid"])
def test_an_attester_out_of_force_vouches_for_nothing(directory, standing, signed_at, stored):
    register_stale(directory, standing)
    envelope = {"dimension": "helpfulness:v2", "score": 1, **({"asserted_at": signed_at} if signed_at else {})}
    rec = attestation(signer=STALE, envelope=envelope, attesting_key_id=STALE.key_id, scrub_key_id=STALE.key_id,
                      **({"asserted_at": signed_at} if signed_at else {}))
    if stored:
        assert put(directory, rec) is None
        assert [r["attestation_id"] for r in issued(directory, STALE)] == [IDS[0]]
    else:
        raises(ValueError, "federation_federation_tier_unverified", put, directory, rec)
        assert issued(directory, STALE) == []


def test_the_scrub_key_is_the_key_whose_signature_verified(directory):
    raises(ValueError, "federation_invalid_argument", put, directory, attestation(scrub_key_id=OTHER.key_id))
    assert issued(directory) == [] and issued(directory, OTHER) == []
    assert put(directory, attestation(scrub_key_id=ATTESTER.key_id)) is None


# --- What the signature leaves out can only weaken ---------------------------------------------------


def in_a_day():
    t = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0) + datetime.timedelta(days=1)
    return t.isoformat().replace("+00:00", "Z")


def row_hash(row):
    body = {k: v for k, v in row.items() if k != "vazariv_row_hash"}
    return hashlib.sha256(json.dumps(body, sort_keys=True, separators=(",", ":")).encode()).hexdigest()


# The attester's statement names its subject but neither a weight nor an expiry, and its own copy
# carries weight 0.1 expiring in a day. What a relay sent first (None: nothing), under which id;
# the row ends with the signer's weight and expiry, under the first copy's id.
@pytest.mark.parametrize("relayed, relay_id", [
    (None, None),
    ({"weight": 1.0, "expires_at": None}, IDS[0]),
    ({"weight": 1.0, "expires_at": None}, IDS[5]),
    ({"weight": None}, IDS[5]),
], ids=["signer-only", "relayed-heavier-same-id", "relayed-heavier-new-id", "relayed-unweighted"])
def test_unsigned_weight_and_expiry_only_weaken(directory, relayed, relay_id):
    expiry = in_a_day()
    rec = attestation(weight=0.1, expires_at=expiry)
    assert "weight" not in rec["attestation_envelope"] and "expires_at" not in rec["attestation_envelope"]
    if relayed is not None:
        assert put(directory, resent(rec, attestation_id=relay_id, **relayed)) is None
    assert put(directory, rec) is None
    [row] = issued(directory)
    assert (row["attestation_id"], row["weight"], row["expires_at"]) == (relay_id or IDS[0], 0.1, expiry)
    assert row["vazariv_row_hash"] == row_hash(row)
    # A copy that would make it say more is the same statement: answered as the stored row, it
    # changes nothing.
    for stronger in ({"weight": 1.0}, {"expires_at": None}, {"weight": None, "expires_at": "2099-01-01T00:00:00Z"}):
        assert put(directory, resent(rec, attestation_id=IDS[6], **stronger)) is None
    assert issued(directory) == [row]


# (the first copy's weight, the later copies' weights, the row's weight): weights are summed, so a
# negative one counts against the subject and a relay must not turn the statement around.
@pytest.mark.parametrize("first, later, kept", [
    (1000.0, [None], None),
    (1000.0, [-5.0, None], 0.0),
    (-5.0, [None], 0.0),
    (-2.0, [-0.5, -10.0], -0.5),
    (0.5, [-0.25, 0.1], 0.0),
], ids=["heavier-then-honest", "flipped-by-a-later-copy", "flipped-by-the-first-copy", "negative-lightened",
        "zero-stays"])
def test_an_unsigned_weight_only_comes_nearer_nothing(directory, first, later, kept):
    rec = attestation()
    assert "weight" not in rec["attestation_envelope"]
    assert put(directory, resent(rec, weight=first)) is None
    for n, weight in enumerate(later):
        assert put(directory, resent(rec, attestation_id=IDS[5 + n], weight=weight)) is None
    [row] = issued(directory)
    assert (row["attestation_id"], row.get("weight")) == (IDS[0], kept)
    assert row["vazariv_row_hash"] == row_hash(row)


def test_each_unsigned_field_takes_the_weaker_value_on_its_own(directory):
    expiry = in_a_day()
    rec = attestation()
    assert put(directory, resent(rec, weight=1.0, expires_at=expiry)) is None
    # Lighter but never expiring: the weight moves, the expiry stays.
    assert put(directory, resent(rec, attestation_id=IDS[5], weight=0.25)) is None
    [row] = issued(directory)
    assert (row["attestation_id"], row["weight"], row["expires_at"]) == (IDS[0], 0.25, expiry)
    # A weight the envelope states is the signer's word, and no copy moves it.
    signed = attestation(1, envelope={"dimension": "helpfulness:v2", "score": 2, "weight": 0.5}, weight=0.5)
    assert put(directory, signed) is None
    raises(ValueError, "federation_invalid_argument", put, directory, resent(signed, attestation_id=IDS[7], weight=0.1))
    assert {r["attestation_id"]: r.get("weight") for r in issued(directory)} == {IDS[0]: 0.25, IDS[1]: 0.5}


# A self-declared band below adult gives another key a guardian's standing over its holder, so its
# end is weakened as any statement's is: the earliest end a copy gave stands, and a relay's copy
# without it revives nothing, whichever came first.
@pytest.mark.parametrize("order", [("relayed", "signer"), ("signer", "relayed")], ids=["relay-first", "signer-first"])
def test_no_copy_puts_off_the_end_of_a_band_below_adult(directory, order):
    declared = attestation(envelope={"dimension": "age_self_declared:13_15"}, attested_key_id=ATTESTER.key_id,
                           attestation_type="age_self_declared:13_15")
    copies = {"signer": resent(declared, expires_at="2026-01-03T00:00:00Z"),
              "relayed": resent(declared, attestation_id=IDS[5])}
    for copy in order:
        assert put(directory, copies[copy]) is None
    [row] = issued(directory)
    assert (row["attestation_id"], row["expires_at"]) == (copies[order[0]]["attestation_id"], "2026-01-03T00:00:00Z")
    assert directory.age_band_json(ATTESTER.key_id) == '"unknown"'


# --- Who may read a statement -------------------------------------------------------------------------


def put_by_method(engine, rec):
    try:
        return put(engine, rec)
    except ValueError as refusal:
        return str(refusal)


def put_by_capsule(engine, rec):
    from test_directory_capsules import run

    answer = run(engine, {"PutAttestation": {"attestation": {"attestation": rec}}})
    return None if answer == "Unit" else answer["Err"]


# Each door, and what it answers a copy whose scope is not the one its envelope signs.
SCOPE_DOORS = {
    "put_attestation": (put_by_method, "federation_invalid_argument"),
    "capsule PutAttestation": (
        put_by_capsule, "invalid argument: attestation: typed cohort_scope diverges from the signed envelope (rejected)"),
}


def publicly_listed(engine):
    """The ids of the attestations about SUBJECT that an unauthenticated caller reads."""
    return [r["attestation_id"] for r in json.loads(engine.list_attestations_for(SUBJECT.key_id))["items"]]


# The scope each copy of a statement whose envelope leaves its scope out was sent with, in the order
# they came (the first under a relay's id), and the scope the row ends with: the narrowest any copy
# gave, whichever came first; among the labels every caller reads, the first copy's.
@pytest.mark.parametrize("door", list(SCOPE_DOORS))
@pytest.mark.parametrize("scopes, kept", [
    (["federation"], "federation"),
    (["self"], "self"),
    (["federation", "self"], "self"),
    (["self", "federation"], "self"),
    (["species", "federation", "biosphere"], "species"),
    (["affiliations", "federation", "self"], "self"),
], ids=["signer-only", "signer-kept-private", "relay-published-first", "relay-hid-first", "public-labels-alike",
        "public-then-hidden"])
def test_an_unstated_scope_only_narrows(directory, door, scopes, kept):
    send, _ = SCOPE_DOORS[door]
    rec = attestation()
    assert "cohort_scope" not in rec["attestation_envelope"]
    first_id = IDS[5] if len(scopes) > 1 else IDS[0]
    for n, scope in enumerate(scopes):
        assert send(directory, dict(rec, attestation_id=IDS[0] if n == len(scopes) - 1 else IDS[5 + n],
                                    cohort_scope=scope)) is None
    [row] = issued(directory)
    assert (row["attestation_id"], row.get("cohort_scope", "federation")) == (first_id, kept)
    assert row["vazariv_row_hash"] == row_hash(row)
    assert publicly_listed(directory) == ([] if kept == "self" else [first_id])


# The scope the envelope signs, and the other scope a relay sends a copy under, before and after the
# signer's own copy: refused both times, and the row holds the signed scope.
@pytest.mark.parametrize("door", list(SCOPE_DOORS))
@pytest.mark.parametrize("signed, relayed", [("federation", "self"), ("self", "federation"), ("species", "federation")])
def test_a_signed_scope_is_the_rows_whatever_a_relay_sends(directory, door, signed, relayed):
    send, refusal = SCOPE_DOORS[door]
    rec = attestation(envelope={"dimension": "helpfulness:v2", "score": 1, "cohort_scope": signed},
                      cohort_scope=signed)
    relay_copy = dict(rec, attestation_id=IDS[5], cohort_scope=relayed)
    assert send(directory, relay_copy) == refusal
    assert issued(directory) == []
    assert send(directory, rec) is None
    assert send(directory, relay_copy) == refusal
    [row] = issued(directory)
    assert (row["attestation_id"], row.get("cohort_scope", "federation")) == (IDS[0], signed)
    assert publicly_listed(directory) == ([] if signed == "self" else [IDS[0]])


QUIET = Key(15, "quiet-key")


def test_one_signer_whatever_its_key_id(directory):
    # QUIET's self-signed registration, which names the key it registers.
    own = record(QUIET, envelope={"purpose": "test", "pubkey_ed25519_base64": QUIET.ed_pub})
    assert directory.put_public_key(text(own)) is None
    assert directory.put_public_key(text(own)) is None  # the same row sent again
    # Its registration replayed under an alias key id holding the same keys is not a second identity:
    # it is no registration of the alias.
    raises(ValueError, "federation_invalid_argument", directory.put_public_key,
           text(dict(own, key_id="alias-key", scrub_key_id="alias-key")))
    assert directory.lookup_public_key("alias-key") is None
    # The key's holder may still register it under another id by a registration of its own.
    alias = Key(15, "alias-key")
    assert directory.put_public_key(text(record(alias))) is None
    # The attester's statement, then the same signature sent again under the alias.
    rec = attestation(signer=QUIET, attesting_key_id=QUIET.key_id, scrub_key_id=QUIET.key_id, weight=0.5)
    assert put(directory, rec) is None
    as_alias = dict(rec, attestation_id=IDS[5], attesting_key_id=alias.key_id, scrub_key_id=alias.key_id)
    assert put(directory, dict(as_alias, weight=1.0)) is None  # answered as the stored row
    # Sent under both ids, it is listed by each, as the one row its first copy filed.
    for key in (QUIET, alias):
        assert [(r["attestation_id"], r["weight"]) for r in issued(directory, key)] == [(IDS[0], 0.5)]
    # A lighter copy under the alias is the one statement again: it weakens the one row.
    assert put(directory, dict(as_alias, weight=0.25)) is None
    for key in (QUIET, alias):
        assert [(r["attestation_id"], r["weight"]) for r in issued(directory, key)] == [(IDS[0], 0.25)]


def test_a_retraction_repeated_without_a_valid_signature_is_refused(directory):
    assert put(directory, attestation(0)) is None
    envelope = {"kind": "withdraws", "references_attestation_id": IDS[0], "references_attestation_type": "scores"}
    withdrawal = attestation(1, attestation_type="withdraws", envelope=envelope)
    assert put(directory, withdrawal) is None
    elsewhere, _ = ATTESTER.sign(canonical({"kind": "withdraws"}))
    for bad in ({"scrub_signature_classical": elsewhere}, {"scrub_signature_pqc": None},
                {"original_content_hash": "00" * 32}):
        raises(ValueError, "federation_federation_tier_unverified", put, directory,
               resent(withdrawal, attestation_id=str(uuid.uuid4()), **bad))
    # The signer's own copy again is the stored retraction.
    assert put(directory, resent(withdrawal, attestation_id=IDS[2])) is None
    assert sorted(r["attestation_id"] for r in issued(directory)) == IDS[:2]
