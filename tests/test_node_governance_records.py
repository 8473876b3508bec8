"""Signed governance records on both back-ends: moderation events, slashing attestations,
reconsideration requests and attestations, and promotion attestations that make rows canonical.

Records are signed here with `cryptography` Ed25519 keys over their canonical form without the
signature; the signer member is the key's base64. Duty-holders are keys registered in the key
directory under their own public key text and named founders of a community written straight
into the database, or the subjects a pinned founder of a test genesis named in a statement citing
the content (those tests run in a fresh interpreter under that genesis).
"""

import json
import uuid

import pytest

import rodad_ovizara
from conftest import raises

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")
from test_federation_keys import Key, b64, canonical, record, text  # noqa: E402
from test_node_ledgers import add_contribution  # noqa: E402
from test_delegations import signed  # noqa: E402
from key_standing import IN_FORCE, REVOKED, STANDINGS, register_in_standing  # noqa: E402


def key(seed):
    k = Key(seed, "placeholder")
    k.key_id = k.ed_pub  # governance records name their signer by the public key itself
    return k


MOD = key(81)        # registered, holds the moderate duty over the community
STRANGER = key(82)   # registered, no duty
UNREG = key(83)      # named in the community's roster, but never registered
COMMUNITY = "c-governance"
CONTENT = "ab" * 32
T = "2026-03-01T10:00:00Z"
SIGNED_AT = "2026-03-01T10:00:01Z"

KINDS = {
    # method, own id, second member, signer member, time member, table, label
    "event": ("nuvranode_put_moderation_event", "moderation_id", "target_contributor", "accuser_id", "filed_at",
              "moderation_events", "put_moderation_event"),
    "slashing": ("nuvranode_put_slashing_attestation", "slashing_id", "moderation_id", "adjudicator_id",
                 "attested_at", "slashing_attestations", "put_slashing_attestation"),
    "request": ("nuvranode_put_reconsideration_request", "request_id", "slashing_id", "requester_id",
                "requested_at", "reconsideration_requests", "put_reconsideration_request"),
    "reconsideration": ("nuvranode_put_reconsideration_attestation", "reconsideration_id", "request_id",
                        "adjudicator_id", "attested_at", "reconsideration_attestations",
                        "put_reconsideration_attestation"),
}
ORDER = ["event", "slashing", "request", "reconsideration"]


def sign(rec, signer, signed_changes=None, **sig_changes):
    """`rec` with a signature by `signer` over it (changed by `signed_changes`: what the signer believed)."""
    body = {k: v for k, v in rec.items() if k != "signature"}
    body.update(signed_changes or {})
    rec["signature"] = {"ed25519": b64(signer.ed.sign(canonical(body))), "ml_dsa_65": None, "signed_at": SIGNED_AT}
    rec["signature"].update(sig_changes)
    return rec


def governance(kind, own, second, signer=MOD, payload=None, at=T, signed_changes=None, **sig_changes):
    _, own_name, second_name, signer_name, time_name, _, _ = KINDS[kind]
    if payload is None:
        payload = {"community_id": COMMUNITY, "content_sha256": CONTENT, "action": "hide", "weight": 1.50}
    rec = {own_name: own, second_name: second, signer_name: signer.ed_pub, "payload": payload, time_name: at}
    return sign(rec, signer, signed_changes, **sig_changes)


def put(engine, kind, rec):
    return getattr(engine, KINDS[kind][0])(json.dumps(rec) if not isinstance(rec, str) else rec)


@pytest.fixture
def gov(db, make_engine):
    from groups_sql import put_group
    engine = make_engine(dsn=db.dsn)
    for k in (MOD, STRANGER):
        engine.put_public_key(text(record(k, identity_type="user")))
    put_group(db, "community", COMMUNITY, [(MOD.key_id, "founder"), (UNREG.key_id, "founder")])
    return engine, db


def chain(engine, upto="reconsideration"):
    """Stores the chain event -> slashing -> request -> reconsideration up to `upto`; their ids."""
    ids = {k: str(uuid.uuid4()) for k in ORDER}
    second = {"event": "contributor-7", "slashing": ids["event"], "request": ids["slashing"],
              "reconsideration": ids["request"]}
    for kind in ORDER:
        assert put(engine, kind, governance(kind, ids[kind], second[kind])) is None
        if kind == upto:
            break
    return ids


def rows(db, kind):
    _, own, second, signer, time_name, table, _ = KINDS[kind]
    canonical_cols = ", is_canonical" if kind != "request" else ""
    sec = db.as_text(second) if kind != "event" else second
    return db.execute(
        f"SELECT {db.as_text(own)}, {sec}, {signer}, signing_key_id, signature, vazariv_row_hash, "
        f"{db.as_text('payload')}, {time_text(db, time_name)}, {db.as_text('signature_verified')}{canonical_cols} "
        f"FROM {db.table('nuvranode', table)}").fetchall()


def time_text(db, column):
    if db.kind == "postgres":
        return f"to_char({column} AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"')"
    return column


TRUE = (1, "1", "true", True)


@pytest.mark.parametrize("kind", ORDER)
def test_record_is_stored_verified_once(gov, kind):
    engine, db = gov
    ids = chain(engine, kind)
    [row] = rows(db, kind)
    rec_id, second, signer, signing_key, signature, row_hash, payload, at, verified = row[:9]
    assert rec_id == ids[kind]
    assert signer == signing_key == MOD.ed_pub
    assert signature == row_hash and len(signature) == 88
    assert json.loads(payload) == {"action": "hide", "community_id": COMMUNITY, "content_sha256": CONTENT,
                                   "weight": 1.50}
    assert at == "2026-03-01T10:00:00.000000Z"
    assert verified in TRUE
    if kind != "request":
        assert row[9] in (0, "0", "false", False)
    # The same record again is a conflict that keeps the first row.
    own = ids[kind]
    prev = ORDER[ORDER.index(kind) - 1] if kind != "event" else None
    second_value = ids[prev] if prev else "contributor-7"
    with pytest.raises(rodad_ovizara.Conflict) as exc:
        put(engine, kind, governance(kind, own, second_value, payload={"community_id": COMMUNITY, "n": 2}))
    assert str(exc.value).startswith(f"conflict: {KINDS[kind][6]}: "), str(exc.value)
    # The same id in another form is refused: the row keeps the lowercase form, which the signature
    # over the other form does not cover.
    for form in (own.upper(), "{" + own + "}", "urn:uuid:" + own, own.replace("-", "")):
        raises(ValueError, f"{KINDS[kind][1]} must be lowercase hyphenated UUID text (got {form})",
               put, engine, kind, governance(kind, form, second_value, payload={"community_id": COMMUNITY, "n": 2}))
    assert rows(db, kind) == [row]


@pytest.mark.parametrize("kind", ["slashing", "request", "reconsideration"])
def test_unstored_reference_is_refused_alike(gov, kind):
    engine, db = gov
    label = KINDS[kind][6]
    rec = governance(kind, str(uuid.uuid4()), str(uuid.uuid4()))
    with pytest.raises(rodad_ovizara.Permanent) as exc:
        put(engine, kind, rec)
    assert str(exc.value).startswith(f"invalid argument: {label} FK: "), str(exc.value)
    assert rows(db, kind) == []


PQC_MISSING = "signature: PQC signature without pubkey (or vice versa) — both required"
MISMATCH = "signature: crypto: ed25519 signature mismatch"


@pytest.mark.parametrize("kind", ORDER)
@pytest.mark.parametrize("make, message", [
    (lambda g: g(ed25519=""), "signature: ed25519 signature missing"),
    (lambda g: g(ml_dsa_65=""), PQC_MISSING),
    (lambda g: g(ml_dsa_65="AAAA"), PQC_MISSING),
    (lambda g: g(signed_changes={"payload": {"community_id": COMMUNITY}}), MISMATCH),
    (lambda g: g(at="2026-03-01T12:00:00+02:00"), MISMATCH),  # signed over the offset text, not the UTC form
    (lambda g: g(ed25519="not base64!"), None),
])
def test_signature_refusals_store_nothing(gov, kind, make, message):
    engine, db = gov
    ids = chain(engine, ORDER[ORDER.index(kind) - 1]) if kind != "event" else {}
    prev = ORDER[ORDER.index(kind) - 1] if kind != "event" else None
    second = ids[prev] if prev else "contributor-7"
    rec = make(lambda **kw: governance(kind, str(uuid.uuid4()), second, **kw))
    with pytest.raises(rodad_ovizara.Permanent) as exc:
        put(engine, kind, rec)
    if message:
        assert str(exc.value) == message
    else:
        assert str(exc.value).startswith("signature: base64 decode ed25519_sig: "), str(exc.value)
    assert rows(db, kind) == []


def test_signature_covers_the_utc_time_and_the_members_not_signed_at(gov):
    engine, db = gov
    rec = governance("event", str(uuid.uuid4()), "c-1", at="2026-03-01T12:30:00.25+02:00",
                     signed_changes={"filed_at": "2026-03-01T10:30:00.250Z"}, signed_at="2031-01-01T00:00:00Z")
    assert put(engine, "event", rec) is None
    # Digits below the microsecond would be signed but not stored: refused before any check.
    rec = governance("event", str(uuid.uuid4()), "c-1", at="2026-03-01T10:30:00.123456789Z",
                     signed_changes={"filed_at": "2026-03-01T10:30:00.123456789Z"})
    raises(ValueError, "filed_at has digits below the microsecond", put, engine, "event", rec)
    assert [r[7] for r in rows(db, "event")] == ["2026-03-01T10:30:00.250000Z"]
    # Changing the accused after signing, or the signer's key text, fails the check.
    tampered = governance("event", str(uuid.uuid4()), "c-1")
    tampered["target_contributor"] = "c-2"
    raises(rodad_ovizara.Permanent, MISMATCH, put, engine, "event", tampered)
    short_key = governance("event", str(uuid.uuid4()), "c-1")
    short_key["accuser_id"] = b64(b"k" * 31)
    with pytest.raises(rodad_ovizara.Permanent) as exc:
        put(engine, "event", short_key)
    assert "ed25519_pubkey" in str(exc.value)


def test_payload_is_signed_as_decoded_and_stored_compact(gov):
    engine, db = gov
    mid = str(uuid.uuid4())
    body = {"moderation_id": mid, "target_contributor": "c-1", "accuser_id": MOD.ed_pub, "filed_at": T,
            "payload": {"community_id": COMMUNITY, "content_sha256": CONTENT, "x": "__X__"}}
    # The number is signed with the text it was sent with; member order and blanks do not count.
    signed = canonical(body).replace(b'"__X__"', b"1E+2")
    sig = json.dumps({"ed25519": b64(MOD.ed.sign(signed)), "signed_at": SIGNED_AT})
    raw = (f'{{"signature": {sig}, "filed_at": "{T}", "payload": {{ "x" : 1E+2 ,\n "community_id": "{COMMUNITY}", '
           f'"content_sha256": "{CONTENT}" }}, "accuser_id": "{MOD.ed_pub}", "target_contributor": "c-1", '
           f'"moderation_id": "{mid}"}}')
    assert put(engine, "event", raw) is None
    # Kept as written on both back-ends, so the stored row still verifies.
    stored = rows(db, "event")[0][6]
    assert stored == f'{{"community_id":"{COMMUNITY}","content_sha256":"{CONTENT}","x":1E+2}}'


def test_array_form_and_decode_failures(gov):
    engine, db = gov
    rec = governance("event", str(uuid.uuid4()), "c-1")
    as_array = [rec[k] for k in ("moderation_id", "target_contributor", "accuser_id", "payload", "filed_at",
                                 "signature")]
    assert put(engine, "event", json.dumps(as_array)) is None
    assert len(rows(db, "event")) == 1
    cases = [
        ("{", "ModerationEvent decode: "),
        (json.dumps({k: v for k, v in rec.items() if k != "payload"}), "ModerationEvent decode: missing field `payload`"),
        (json.dumps(rec)[:-1] + ', "signature": {}}', "ModerationEvent decode: duplicate field `signature`"),
        (json.dumps(as_array[:5]), "ModerationEvent decode: invalid length 5, expected struct ModerationEvent with 6 "
                                   "elements"),
        (json.dumps(rec) + " x", "ModerationEvent decode: "),
    ]
    for raw, prefix in cases:
        with pytest.raises(ValueError) as exc:
            put(engine, "event", raw)
        assert str(exc.value).startswith(prefix), str(exc.value)
    with pytest.raises(ValueError) as exc:
        put(engine, "reconsideration", "[]")
    assert str(exc.value).startswith("ReconsiderationAttestation decode: invalid length 0, expected struct "
                                     "ReconsiderationAttestation with 6 elements")
    with pytest.raises(TypeError):
        engine.nuvranode_put_slashing_attestation(42)
    engine.close()
    with pytest.raises(rodad_ovizara.EngineClosed):
        put(engine, "request", "not json")


def gate_refusal(signer, kind):
    return (f"delegated-duty emission not admitted: signer {signer.ed_pub} holds neither the moderate duty as-self "
            f"over {kind} nor a live moderate-scoped delegates_to chain from an steward-bound duty-holder "
            "(ZDT \u00a711.10)")


@pytest.mark.parametrize("payload", [
    {"community_id": "no-such-community", "content_sha256": CONTENT},
    {"note": "names neither content nor community"},
    "not an object",
])
def test_moderation_event_needs_the_moderate_duty(gov, payload):
    engine, db = gov
    raises(rodad_ovizara.Permanent, gate_refusal(MOD, "moderation_event"), put, engine, "event",
           governance("event", str(uuid.uuid4()), "c-1", payload=payload))
    # A stranger is refused even over the community MOD moderates.
    raises(rodad_ovizara.Permanent, gate_refusal(STRANGER, "moderation_event"), put, engine, "event",
           governance("event", str(uuid.uuid4()), "c-1", signer=STRANGER))
    assert rows(db, "event") == []


def not_registered(signer, kind):
    return (f"not authorized: signer {signer.ed_pub} is not a key registered in the federation directory; a {kind} "
            "needs a registered holder of the moderate duty")


@pytest.mark.parametrize("kind", ["slashing", "reconsideration"])
@pytest.mark.parametrize("signer, expected", [
    (STRANGER, lambda k: gate_refusal(STRANGER, k)),
    (UNREG, lambda k: not_registered(UNREG, k)),
])
def test_adjudication_needs_a_registered_duty_holder(gov, kind, signer, expected):
    engine, db = gov
    ids = chain(engine, ORDER[ORDER.index(kind) - 1])
    prev = ORDER[ORDER.index(kind) - 1]
    record_kind = "slashing_attestation" if kind == "slashing" else "reconsideration_attestation"
    # The adjudication's own payload names nothing: the duty is checked over the accused event's.
    rec = governance(kind, str(uuid.uuid4()), ids[prev], signer=signer, payload={"direction": "sustain"})
    raises(rodad_ovizara.Permanent, expected(record_kind), put, engine, kind, rec)
    assert rows(db, kind) == []
    assert put(engine, kind, governance(kind, str(uuid.uuid4()), ids[prev], payload={"direction": "sustain"})) is None


def test_requests_are_not_gated(gov):
    engine, db = gov
    ids = chain(engine, "slashing")
    assert put(engine, "request", governance("request", str(uuid.uuid4()), ids["slashing"], signer=UNREG)) is None
    assert put(engine, "request", governance("request", str(uuid.uuid4()), ids["slashing"], signer=STRANGER)) is None
    assert len(rows(db, "request")) == 2


def test_payload_null_is_stored_as_json_null(gov):
    engine, db = gov
    ids = chain(engine, "slashing")
    rid = str(uuid.uuid4())
    rec = {"request_id": rid, "slashing_id": ids["slashing"], "requester_id": MOD.ed_pub, "payload": None,
           "requested_at": T}
    assert put(engine, "request", sign(rec, MOD)) is None
    assert rows(db, "request")[0][6] == "null"


# ---------------------------------------------------------------------------------------------
# Promotions

def promotion(targets, kind="contribution", signer=MOD, evidence=None, aid=None, at=T, signed_changes=None,
              **sig_changes):
    if evidence is None:
        evidence = {"community_id": COMMUNITY, "tally": {"yes": 7, "no": 1}}
    rec = {"attestation_id": aid or str(uuid.uuid4()), "target_kind": kind, "target_ids": targets,
           "attested_by": signer.ed_pub, "aggregate_evidence": evidence, "attested_at": at}
    return sign(rec, signer, signed_changes, **sig_changes)


def promote(engine, rec):
    return engine.nuvranode_put_promotion_attestation(json.dumps(rec) if not isinstance(rec, str) else rec)


TARGET_TABLES = {"contribution": ("contributions", "contribution_id"), "vote": ("votes", "vote_id"),
                 "moderation_event": ("moderation_events", "moderation_id"),
                 "slashing_attestation": ("slashing_attestations", "slashing_id"),
                 "reconsideration_attestation": ("reconsideration_attestations", "reconsideration_id")}


def canonical_state(db, kind):
    table, column = TARGET_TABLES[kind]
    return dict((r[0], (r[1] in TRUE, r[2])) for r in db.execute(
        f"SELECT {db.as_text(column)}, {db.as_text('is_canonical')}, {time_text(db, 'canonicalized_at')} "
        f"FROM {db.table('nuvranode', table)}").fetchall())


def promotions(db):
    return db.execute(f"SELECT {db.as_text('attestation_id')}, target_kind, {db.as_text('target_ids')}, attested_by, "
                      f"{db.as_text('aggregate_evidence')}, signing_key_id, signature, vazariv_row_hash "
                      f"FROM {db.table('nuvranode', 'promotion_attestations')}").fetchall()


def make_targets(engine, db, kind):
    """Two stored rows of `kind`; their ids."""
    if kind == "contribution":
        ids = [str(uuid.uuid4()) for _ in range(2)]
        for i in ids:
            add_contribution(db, i)
        return ids
    if kind == "vote":
        from test_node_votes import VOTER, envelope
        engine.put_public_key(text(record(VOTER)))
        contribution = str(uuid.uuid4())
        add_contribution(db, contribution)
        ids = [str(uuid.uuid4()) for _ in range(2)]
        for i in ids:
            engine.nuvranode_cast_vote(json.dumps(envelope(vote_id=i, contribution_id=contribution)))
        return ids
    short = {"moderation_event": "event", "slashing_attestation": "slashing",
             "reconsideration_attestation": "reconsideration"}[kind]
    return [chain(engine, short)[short] for _ in range(2)]


@pytest.mark.parametrize("kind", list(TARGET_TABLES))
def test_promotion_makes_exactly_its_targets_canonical(gov, kind):
    engine, db = gov
    first, second = make_targets(engine, db, kind)
    aid = str(uuid.uuid4())
    assert promote(engine, promotion([first], kind=kind, aid=aid)) is None
    state = canonical_state(db, kind)
    assert state[first][0] and state[first][1] is not None
    assert state[second] == (False, None)
    [(stored_id, stored_kind, targets, by, evidence, signing_key, signature, row_hash)] = promotions(db)
    assert (stored_id, stored_kind, by, signing_key) == (aid, kind, MOD.ed_pub, MOD.ed_pub)
    assert signature == row_hash
    assert json.loads(evidence) == {"community_id": COMMUNITY, "tally": {"no": 1, "yes": 7}}
    if db.kind == "sqlite":
        assert targets == json.dumps([first], separators=(",", ":"))
    else:
        assert targets == "{" + first + "}"
    # Other kinds' tables are untouched.
    for other in TARGET_TABLES:
        if other != kind:
            assert all(not c for c, _ in canonical_state(db, other).values())


def test_promotion_with_a_missing_target_rolls_back(gov, backend):
    engine, db = gov
    existing, _ = make_targets(engine, db, "contribution")
    table = "nuvranode.contributions" if backend == "postgres" else "nuvranode_contributions"
    raises(rodad_ovizara.Permanent,
           f"invalid argument: target_ids contains rows not present in {table}: named 2 targets, UPDATE affected 1",
           promote, engine, promotion([existing, str(uuid.uuid4())]))
    assert promotions(db) == []
    assert canonical_state(db, "contribution")[existing] == (False, None)


def test_repeated_target_is_promoted_alike_on_both_back_ends(gov):
    engine, db = gov
    existing, other = make_targets(engine, db, "contribution")
    assert promote(engine, promotion([existing, existing, other])) is None
    state = canonical_state(db, "contribution")
    assert state[existing][0] and state[other][0]
    targets = promotions(db)[0][2]
    assert targets.count(existing) == 2  # stored as named, repeats kept
    # A repeat of a missing row is still a missing row.
    missing = str(uuid.uuid4())
    with pytest.raises(rodad_ovizara.Permanent) as exc:
        promote(engine, promotion([missing, missing]))
    assert "named 2 targets, UPDATE affected 0" in str(exc.value)


def test_promoting_again_moves_canonicalized_at_and_a_repeated_id_is_a_conflict(gov):
    engine, db = gov
    first, second = make_targets(engine, db, "contribution")
    aid = str(uuid.uuid4())
    promote(engine, promotion([first], aid=aid))
    before = canonical_state(db, "contribution")[first][1]
    promote(engine, promotion([first]))
    assert canonical_state(db, "contribution")[first][1] >= before
    with pytest.raises(rodad_ovizara.Conflict) as exc:
        promote(engine, promotion([second], aid=aid))
    assert str(exc.value).startswith("conflict: put_promotion_attestation: ")
    # The id in another form is refused before it could be stored lowercased under a signature
    # over the other form.
    for form in (aid.upper(), "{" + aid + "}", "urn:uuid:" + aid):
        raises(ValueError, f"attestation_id must be lowercase hyphenated UUID text (got {form})",
               promote, engine, promotion([second], aid=form))
    assert canonical_state(db, "contribution")[second] == (False, None)
    assert len(promotions(db)) == 2


@pytest.mark.parametrize("make, cls, message", [
    (lambda: promotion([], ed25519=""), rodad_ovizara.Permanent, "invalid argument: target_ids must not be empty"),
    (lambda: promotion([str(uuid.uuid4())], ml_dsa_65="x"), rodad_ovizara.Permanent, PQC_MISSING),
    (lambda: promotion([str(uuid.uuid4())], signed_changes={"target_kind": "vote"}), rodad_ovizara.Permanent,
     MISMATCH),
    (lambda: promotion(["nope"], signed_changes={"attestation_id": "x"}), ValueError,
     "target_ids[0] must be lowercase hyphenated UUID text (got nope)"),
    (lambda: promotion([str(uuid.uuid4()), "nope"]), ValueError,
     "target_ids[1] must be lowercase hyphenated UUID text (got nope)"),
    (lambda: promotion([str(uuid.uuid4())], at="2026-03-01T10:00:00.1234567Z"), ValueError,
     "attested_at has digits below the microsecond"),
    (lambda: promotion([str(uuid.uuid4())], signer=STRANGER), rodad_ovizara.Permanent,
     gate_refusal(STRANGER, "promotion_attestation")),
    (lambda: promotion([str(uuid.uuid4())], signer=UNREG), rodad_ovizara.Permanent,
     not_registered(UNREG, "promotion_attestation")),
])
def test_promotion_refusals(gov, make, cls, message):
    engine, db = gov
    rec = make()
    raises(cls, message, promote, engine, rec)
    assert promotions(db) == []


def test_promotion_with_null_evidence_is_refused_by_the_gate(gov):
    engine, db = gov
    target, _ = make_targets(engine, db, "contribution")
    rec = {"attestation_id": str(uuid.uuid4()), "target_kind": "contribution", "target_ids": [target],
           "attested_by": MOD.ed_pub, "aggregate_evidence": None, "attested_at": T}
    raises(rodad_ovizara.Permanent, gate_refusal(MOD, "promotion_attestation"), promote, engine, sign(rec, MOD))
    assert promotions(db) == []


def test_promotion_decode_failures(gov):
    engine, _ = gov
    with pytest.raises(ValueError) as exc:
        promote(engine, promotion([str(uuid.uuid4())], kind="reconsideration_request"))
    assert str(exc.value).startswith(
        "PromotionAttestation decode: unknown variant `reconsideration_request`, expected one of `contribution`, "
        "`vote`, `moderation_event`, `slashing_attestation`, `reconsideration_attestation`"), str(exc.value)
    rec = promotion([str(uuid.uuid4())])
    del rec["target_ids"]
    with pytest.raises(ValueError) as exc:
        promote(engine, rec)
    assert str(exc.value).startswith("PromotionAttestation decode: missing field `target_ids`")


# ---------------------------------------------------------------------------------------------
# A signer the directory holds out of force signs nothing; the duties over content come from the
# accord's word. A pinned founder's statement binds content to its subjects, so these scenarios run
# in a fresh interpreter under a deployment genesis (deployment_genesis.py).

HOLDER = key(84)  # a subject the accord named in a statement that cites CONTENT: a holder of its duties
SECOND = key(85)  # a second key of STRANGER's own
BINDING = {"kind": "scores", "dimension": "content:rating:v1", "evidence_refs": [CONTENT]}


def bind_content(engine, signer, attested, *subjects):
    """`signer`'s statement about CONTENT naming `subjects` in its signed bytes."""
    ids = [k.key_id for k in subjects]
    signed(engine, signer, attested, "scores", dict(BINDING, subject_key_ids=ids), subject_key_ids=ids)


def gov_in(dsn):
    """The `gov` fixture's engine and database, opened on `dsn` in a scenario's interpreter."""
    from dbaccess import connect
    from groups_sql import put_group

    engine = rodad_ovizara.Engine(dsn, "k")
    db = connect(dsn)
    for k in (MOD, STRANGER):
        engine.put_public_key(text(record(k, identity_type="user")))
    put_group(db, "community", COMMUNITY, [(MOD.key_id, "founder"), (UNREG.key_id, "founder")])
    return engine, db


def content_holders(engine):
    return json.loads(engine.duty_holders_for_content_json(CONTENT, "", "moderate"))


def scenario_signer_out_of_force(dsn, kind, standing):
    from deployment_genesis import A1

    engine, db = gov_in(dsn)
    register_in_standing(engine, HOLDER, standing, identity_type="user")
    # A founder's statement about CONTENT names HOLDER among its subjects, which gives it the duties
    # over CONTENT whatever community the record names.
    bind_content(engine, A1, HOLDER, HOLDER)
    assert HOLDER.key_id in content_holders(engine)
    ids = chain(engine)
    if kind == "promotion":
        rec = promotion([ids["event"]], kind="moderation_event", signer=HOLDER,
                        evidence={"content_sha256": CONTENT})
        stored, store = (lambda: len(promotions(db))), (lambda: promote(engine, rec))
    else:
        second = {"event": "contributor-8", "slashing": ids["event"], "request": ids["slashing"],
                  "reconsideration": ids["request"]}[kind]
        payload = {"content_sha256": CONTENT, "action": "hide"} if kind == "event" else {"direction": "sustain"}
        rec = governance(kind, str(uuid.uuid4()), second, signer=HOLDER, payload=payload)
        stored, store = (lambda: len(rows(db, kind))), (lambda: put(engine, kind, rec))
    before = stored()
    if standing == IN_FORCE:
        assert store() is None
        assert stored() == before + 1
        return
    reason = "key is revoked" if standing == REVOKED else "key expired at "
    with pytest.raises(rodad_ovizara.Permanent) as refused:
        store()
    assert str(refused.value).startswith("signature: signer key is out of force: " + reason)
    assert stored() == before


@pytest.mark.parametrize("kind", ORDER + ["promotion"])
@pytest.mark.parametrize("standing", STANDINGS)
def test_a_signer_out_of_force_files_nothing(file_dsn, deployment_genesis, data_dir, kind, standing):
    from deployment_genesis import run_scenario

    run_scenario("test_node_governance_records", "scenario_signer_out_of_force", file_dsn, deployment_genesis,
                 data_dir, kind, standing)


def scenario_a_vouched_holder_the_roster_revoked_files_nothing(dsn, revoked):
    """HOLDER's only row its operator vouched for, beside a stranger's row holding its keys; founder
    A1 revokes one of the two rows (or neither): HOLDER's moderation event is refused as revoked
    where it did, whichever row it revoked."""
    from deployment_genesis import A1
    from key_rows_apart import OPERATOR, STRANGER
    from key_standing import ago
    from test_revocations import founder_revocation
    from test_signer_key_ids import under

    engine, db = gov_in(dsn)
    rows_of = {"operator's": (HOLDER, OPERATOR), "stranger's": (under(HOLDER, "holder-strangers-alias"), STRANGER)}
    for row, voucher in rows_of.values():
        engine.put_public_key(text(record(voucher)))
        assert engine.put_public_key(text(record(row, scrubber=voucher, identity_type="user"))) is None
    bind_content(engine, A1, HOLDER, HOLDER)
    assert HOLDER.key_id in content_holders(engine)
    chain(engine)
    if revoked != "neither":
        assert engine.put_revocation(founder_revocation(rows_of[revoked][0], A1, 1, ago(60), True)) is None
    rec = governance("event", str(uuid.uuid4()), "contributor-8", signer=HOLDER,
                     payload={"content_sha256": CONTENT, "action": "hide"})
    before = len(rows(db, "event"))
    if revoked == "neither":
        assert put(engine, "event", rec) is None
        assert len(rows(db, "event")) == before + 1
        return
    with pytest.raises(rodad_ovizara.Permanent) as refused:
        put(engine, "event", rec)
    assert str(refused.value) == "signature: signer key is out of force: key is revoked"
    assert len(rows(db, "event")) == before


@pytest.mark.parametrize("revoked", ["operator's", "stranger's", "neither"])
def test_a_vouched_holder_the_roster_revoked_files_nothing(file_dsn, deployment_genesis, data_dir, revoked):
    from deployment_genesis import run_scenario

    run_scenario("test_node_governance_records", "scenario_a_vouched_holder_the_roster_revoked_files_nothing",
                 file_dsn, deployment_genesis, data_dir, revoked)


def scenario_self_named_subject(dsn):
    from deployment_genesis import A1, self_revocation

    engine, db = gov_in(dsn)
    for k in (HOLDER, SECOND):
        engine.put_public_key(text(record(k, identity_type="user")))
    # A key naming itself, and a second key of its own, the subjects of its statement about CONTENT.
    bind_content(engine, STRANGER, STRANGER, STRANGER, SECOND)
    assert content_holders(engine) == []
    event = {"content_sha256": CONTENT, "action": "hide"}
    for signer in (STRANGER, SECOND):
        raises(rodad_ovizara.Permanent, gate_refusal(signer, "moderation_event"), put, engine, "event",
               governance("event", str(uuid.uuid4()), "c-1", signer=signer, payload=event))
    assert rows(db, "event") == []
    # The accord's word binds: a pinned founder's statement in the same wire form names HOLDER.
    bind_content(engine, A1, HOLDER, HOLDER)
    assert content_holders(engine) == [HOLDER.key_id]
    assert put(engine, "event", governance("event", str(uuid.uuid4()), "c-1", signer=HOLDER, payload=event)) is None
    assert len(rows(db, "event")) == 1
    # Once the founder is out of force its statement binds nobody.
    assert engine.put_revocation(self_revocation(A1)) is None
    assert content_holders(engine) == []
    raises(rodad_ovizara.Permanent, gate_refusal(HOLDER, "moderation_event"), put, engine, "event",
           governance("event", str(uuid.uuid4()), "c-1", signer=HOLDER, payload=event))
    assert len(rows(db, "event")) == 1


def test_a_key_that_names_itself_a_subject_holds_no_duty(file_dsn, deployment_genesis, data_dir):
    from deployment_genesis import run_scenario

    run_scenario("test_node_governance_records", "scenario_self_named_subject", file_dsn, deployment_genesis,
                 data_dir)
