"""Where the accord's powers come from, on SQLite and PostgreSQL, in a throw-away federation read
from deployment data (deployment_genesis.py): the pinned founders A1, B1 and C1 revoke other keys,
emit accord:* statements and vote in the live quorum; a key whose own row claims the identity
type "accord_holder", with hardware evidence of the right shape, does none of these, whichever
route stored its row; and a holder out of force (revoked, expired) votes for nothing.

The deployment genesis is read once per process, so every scenario runs in a fresh interpreter
with the setting pointing at the shared genesis file; a scenario asserts as it goes and the test
fails with its traceback."""

import datetime
import hashlib
import json

import pytest

from deployment_genesis import A1, B1, C1, Key, execute, jcs, key_record, run_scenario, self_revocation
from test_accord_quorum import commitment, open_engine, propose, refused, vote

MALLORY = Key("mallory", 41)
VICTIM = Key("victim", 42)


def instant(delta_seconds=0):
    t = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    return (t + datetime.timedelta(seconds=delta_seconds)).isoformat().replace("+00:00", "Z")


def self_made_holder():
    """MALLORY's own row claiming "accord_holder", with fresh evidence of made-up bytes in the shape
    an Android strongbox key carries."""
    evidence = {"platform_attestation": {"Android": {"key_attestation_chain": [[48, 130, 1, 10]],
                                                     "play_integrity_token": "made-up",
                                                     "strongbox_backed": True}},
                "nonce_captured_at": instant(-60)}
    return key_record(MALLORY, "accord_holder", MALLORY, evidence)


def revocation_of(target, signer, n):
    envelope = {"revoked_key_id": target.key_id, "n": n}
    body = jcs(envelope)
    return json.dumps({"revocation": {
        "revocation_id": "00000000-0000-4000-8000-%012d" % n, "revoked_key_id": target.key_id,
        "revoking_key_id": signer.key_id, "reason": "compromised", "revoked_at": instant(-5),
        "effective_at": instant(-5), "revocation_envelope": envelope,
        "original_content_hash": hashlib.sha256(body).hexdigest(), **signer.scrub(body),
        "scrub_timestamp": instant(-5), "vazariv_row_hash": ""}})


def accord_statement(signer, subject, n):
    """An accord:quorum:v1 score by `signer` about `subject`."""
    envelope = {"attested_key_id": subject.key_id, "dimension": "accord:quorum:v1", "score": 1}
    body = jcs(envelope)
    scrub = signer.scrub(body)
    return json.dumps({"attestation": {
        "attestation_id": "00000000-0000-4000-8000-%012d" % (100 + n), "attesting_key_id": signer.key_id,
        "attested_key_id": subject.key_id, "attestation_type": "scores", "asserted_at": "2026-01-02T00:00:00Z",
        "attestation_envelope": envelope, "original_content_hash": hashlib.sha256(body).hexdigest(),
        "scrub_signature_classical": scrub["scrub_signature_classical"],
        "scrub_signature_pqc": scrub["scrub_signature_pqc"], "scrub_key_id": signer.key_id,
        "scrub_timestamp": "2026-01-02T00:00:01Z", "pqc_completed_at": "2026-01-02T00:00:02Z",
        "vazariv_row_hash": ""}})


def victim_verifies(engine):
    body = b"victim's statement"
    sig = VICTIM.sign(body)
    try:
        return engine.verify_hybrid_via_directory(body, VICTIM.key_id, sig["ed25519_signature_base64"],
                                                  sig["mldsa65_signature_base64"], "strict")["outcome"]
    except ValueError as exc:
        return str(exc)


def store_by(engine, route, rec):
    """Stores `rec` through `route`; what the route answered."""
    text = json.dumps({"record": rec})
    if route == "capsule":
        from test_directory_capsules import run

        return run(engine, {"PutPublicKey": {"record": {"record": rec}}})
    return getattr(engine, route)(text)


def capsule_holders(engine):
    from test_directory_capsules import run

    return [r["key_id"] for r in run(engine, {"ListAccordHolders": {}})["KeyRecords"]]


# --- Scenarios ---------------------------------------------------------------------------------

ROUTE_ANSWERS = {"put_public_key": None, "register_federation_key": None, "apply_replicated_key_record": "inserted",
                 "capsule": "Unit"}


def scenario_a_row_makes_no_accord_holder(dsn, route):
    engine = open_engine(dsn)
    engine.put_public_key(json.dumps({"record": key_record(VICTIM, "agent", VICTIM)}))
    # The row is stored as its route stores any row, and holds no power.
    assert store_by(engine, route, self_made_holder()) == ROUTE_ANSWERS[route]
    assert json.loads(engine.lookup_public_key("mallory"))["identity_type"] == "accord_holder"
    assert capsule_holders(engine) == ["A1", "B1", "C1"]

    refused("federation_accord_dimension_requires_accord_holder", engine.put_attestation,
            accord_statement(MALLORY, VICTIM, 1))
    refused("federation_invalid_argument", engine.put_revocation, revocation_of(VICTIM, MALLORY, 1))
    assert json.loads(engine.revocations_for("victim")) == []
    assert victim_verifies(engine) == "hybrid_verified"

    # A pinned founder holds the powers the row only claimed.
    assert engine.put_attestation(accord_statement(A1, VICTIM, 2)) is None
    assert engine.put_revocation(revocation_of(VICTIM, A1, 2)) is None
    assert [r["revoking_key_id"] for r in json.loads(engine.revocations_for("victim"))] == ["A1"]
    assert victim_verifies(engine) != "hybrid_verified"


def scenario_a_founders_key_under_another_id_holds_no_power(dsn, route):
    engine = open_engine(dsn)
    for key in (VICTIM, MALLORY):
        engine.put_public_key(json.dumps({"record": key_record(key, "agent", key)}))
    # A1's own keys under an id of MALLORY's choosing, vouched for by MALLORY: no key takes a
    # further id on another key's word, so every route refuses the row.
    copy = Key("a1-copy", 1)
    try:
        answer = store_by(engine, route, key_record(copy, "agent", MALLORY))
    except ValueError as exc:
        answer = exc.args[0]
    assert answer == {"put_public_key": "federation_conflict", "register_federation_key": "federation_conflict",
                      "apply_replicated_key_record": "refused"}.get(route, answer)
    assert route != "capsule" or set(answer) == {"Err"}
    assert engine.lookup_public_key("a1-copy") is None
    assert engine.put_revocation(self_revocation(A1)) is None
    # Whoever holds A1's secret keeps no founder's power through the copy once A1 is revoked: the
    # revocation ends A1's key under the copy's id too.
    refused("federation_signature_invalid", engine.put_revocation, revocation_of(VICTIM, copy, 1))
    assert json.loads(engine.revocations_for("victim")) == []
    assert victim_verifies(engine) == "hybrid_verified"
    # A founder in force still revokes.
    assert engine.put_revocation(revocation_of(VICTIM, B1, 2)) is None
    assert victim_verifies(engine) != "hybrid_verified"


HOLDER, HALF = Key("conferred", 43), Key("half", 44)


def conferred_holder(key, *conferrers):
    """`key`'s row claiming "accord_holder", its envelope (which states the type) signed by
    `conferrers`: the first scrubs it, the others co-sign."""
    return key_record(key, "accord_holder", conferrers[0], self_made_holder()["attestation_evidence"],
                      co_signers=conferrers[1:])


def scenario_a_roster_majority_confers_the_powers_while_it_stands(dsn):
    engine = open_engine(dsn)
    engine.put_public_key(json.dumps({"record": key_record(VICTIM, "agent", VICTIM)}))
    # One founder alone confers nothing; two of the three do.
    assert engine.put_public_key(json.dumps({"record": conferred_holder(HALF, A1)})) is None
    assert engine.put_public_key(json.dumps({"record": conferred_holder(HOLDER, A1, B1)})) is None
    assert capsule_holders(engine) == ["A1", "B1", "C1", "conferred"]
    refused("federation_accord_dimension_requires_accord_holder", engine.put_attestation,
            accord_statement(HALF, VICTIM, 1))
    refused("federation_invalid_argument", engine.put_revocation, revocation_of(VICTIM, HALF, 1))
    assert engine.put_attestation(accord_statement(HOLDER, VICTIM, 2)) is None
    other = Key("victim-2", 45)
    engine.put_public_key(json.dumps({"record": key_record(other, "agent", other)}))
    assert engine.put_revocation(revocation_of(other, HOLDER, 3)) is None
    assert [r["revoking_key_id"] for r in json.loads(engine.revocations_for("victim-2"))] == ["conferred"]
    # Once a conferrer is out of force the majority is gone, and with it the powers.
    assert engine.put_revocation(self_revocation(B1)) is None
    assert "conferred" not in capsule_holders(engine)
    refused("federation_invalid_argument", engine.put_revocation, revocation_of(VICTIM, HOLDER, 4))
    refused("federation_accord_dimension_requires_accord_holder", engine.put_attestation,
            accord_statement(HOLDER, VICTIM, 5))
    assert victim_verifies(engine) == "hybrid_verified"


def scenario_a_copy_without_the_rosters_co_signature_takes_no_conferral_away(dsn, route):
    engine = open_engine(dsn)
    engine.put_public_key(json.dumps({"record": key_record(VICTIM, "agent", VICTIM)}))
    honest = conferred_holder(HOLDER, A1, B1)
    stripped = {k: v for k, v in honest.items() if k != "additional_scrubs"}
    # B1's seat named beside A1's own signature: no signature of B1's over the registration.
    forged = dict(honest, additional_scrubs=[dict(s, scrub_signature_classical=honest["scrub_signature_classical"],
                                                  scrub_signature_pqc=honest["scrub_signature_pqc"])
                                             for s in honest["additional_scrubs"]])

    def co_signers():
        return [s["scrub_key_id"] for s in json.loads(engine.lookup_public_key(HOLDER.key_id)).get("additional_scrubs", [])]

    store_by(engine, route, stripped)
    assert "conferred" not in capsule_holders(engine)
    store_by(engine, route, forged)
    assert co_signers() == [] and "conferred" not in capsule_holders(engine)
    refused("federation_accord_dimension_requires_accord_holder", engine.put_attestation,
            accord_statement(HOLDER, VICTIM, 1))
    # The holder's own full copy brings the roster's word back, and no later copy takes it away.
    store_by(engine, route, honest)
    for copy in (stripped, forged):
        store_by(engine, route, copy)
    assert co_signers() == ["B1"]
    assert capsule_holders(engine) == ["A1", "B1", "C1", "conferred"]
    assert engine.put_attestation(accord_statement(HOLDER, VICTIM, 2)) is None


def members(engine, digest):
    return sorted(p["participation"]["member_id"] if "participation" in p else p["member_id"]
                  for p in json.loads(engine.list_accord_participations_json(digest)))


def scenario_a_holder_out_of_force_votes_for_nothing(dsn):
    engine = open_engine(dsn)
    digest = propose(engine, "n1", commitment("withdraw_canonical", "canon-1"))
    assert engine.put_revocation(self_revocation(A1)) is None
    hour_ago = (datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(hours=1)).isoformat()
    execute(dsn, "UPDATE {s}federation_keys SET valid_until = ? WHERE key_id = 'C1'", (hour_ago,))
    refused("federation_invalid_argument", vote, engine, A1, digest, "yes")
    refused("federation_invalid_argument", vote, engine, C1, digest, "yes")
    vote(engine, B1, digest, "yes")
    assert members(engine, digest) == ["B1"]
    refused("canonical_withdrawal_authority_invalid", engine.withdraw_canonical_role, "canon-1", digest)
    stored = json.loads(engine.get_accord_proposal_json(digest))["proposal"]
    decision = {"proposal": stored, "live_set": ["A1", "B1", "C1"], "yes": 3, "no": 0, "abstain": 0,
                "authorized": True}
    refused("federation_invalid_argument", engine.put_accord_decision_json, json.dumps({"decision": decision}))
    assert engine.is_canonical("canon-1") is True


def scenario_a_revocation_learnt_later_takes_the_vote_out(dsn):
    engine = open_engine(dsn)
    digest = propose(engine, "n1", commitment("withdraw_canonical", "canon-1"))
    vote(engine, A1, digest, "yes")
    vote(engine, B1, digest, "yes")
    # B1's own revocation arrives after its vote but took effect before it.
    assert engine.put_revocation(self_revocation(B1)) is None
    refused("canonical_withdrawal_authority_invalid", engine.withdraw_canonical_role, "canon-1", digest)
    assert engine.is_canonical("canon-1") is True
    # A holder in force makes the majority again.
    vote(engine, C1, digest, "yes")
    assert engine.withdraw_canonical_role("canon-1", digest) is None
    assert engine.is_canonical("canon-1") is False


UNTYPED = Key("untyped-node", 46)


def untyped_registration():
    """UNTYPED's own registration, whose envelope states no identity type."""
    envelope = {"key_id": UNTYPED.key_id, "pubkey_ed25519_base64": UNTYPED.ed_pub,
                "pubkey_ml_dsa_65_base64": UNTYPED.ml_pub, "purpose": "federation-peering"}
    return key_record(UNTYPED, "node", UNTYPED, envelope=envelope)


def anchored_by_a1(engine, key):
    row = json.loads(engine.lookup_public_key(key.key_id))
    return json.dumps({"record": key_record(key, row["identity_type"], A1, row.get("attestation_evidence"),
                                            envelope=row["registration_envelope"])})


def scenario_an_unsigned_holder_type_keeps_no_founder_from_anchoring(dsn):
    engine = open_engine(dsn)
    # A relay sends the registration first, calling the row a holder's; the holder's copy follows.
    honest = untyped_registration()
    assert engine.put_public_key(json.dumps({"record": dict(honest, identity_type="node,accord_holder")})) is None
    assert engine.put_public_key(json.dumps({"record": honest})) is None
    assert json.loads(engine.lookup_public_key(UNTYPED.key_id))["identity_type"] == "node,accord_holder"
    assert engine.adopt_scrub_upgrade(anchored_by_a1(engine, UNTYPED)) == "upgraded"
    assert json.loads(engine.lookup_public_key(UNTYPED.key_id))["scrub_key_id"] == "A1"
    # A row whose own registration states the type keeps its holder's word: no founder re-anchors it.
    engine.put_public_key(json.dumps({"record": self_made_holder()}))
    refused("federation_conflict", engine.adopt_scrub_upgrade, anchored_by_a1(engine, MALLORY))
    assert json.loads(engine.lookup_public_key(MALLORY.key_id))["scrub_key_id"] == MALLORY.key_id


# --- The tests: one fresh interpreter per scenario and back-end --------------------------------

@pytest.mark.parametrize("route", list(ROUTE_ANSWERS))
def test_a_row_makes_no_accord_holder(route, file_dsn, deployment_genesis, data_dir):
    run_scenario("test_accord_authority", "scenario_a_row_makes_no_accord_holder", file_dsn, deployment_genesis,
                 data_dir, route)


@pytest.mark.parametrize("route", list(ROUTE_ANSWERS))
def test_a_founders_key_under_another_id_holds_no_power(route, file_dsn, deployment_genesis, data_dir):
    run_scenario("test_accord_authority", "scenario_a_founders_key_under_another_id_holds_no_power", file_dsn,
                 deployment_genesis, data_dir, route)


def test_a_roster_majority_confers_the_powers_while_it_stands(file_dsn, deployment_genesis, data_dir):
    run_scenario("test_accord_authority", "scenario_a_roster_majority_confers_the_powers_while_it_stands", file_dsn,
                 deployment_genesis, data_dir)


@pytest.mark.parametrize("scenario", [scenario_a_holder_out_of_force_votes_for_nothing,
                                      scenario_a_revocation_learnt_later_takes_the_vote_out],
                         ids=lambda s: s.__name__[len("scenario_"):])
def test_live_quorum_counts_holders_in_force(scenario, file_dsn, deployment_genesis, data_dir):
    run_scenario("test_accord_authority", scenario.__name__, file_dsn, deployment_genesis, data_dir)


def test_an_unsigned_holder_type_keeps_no_founder_from_anchoring(file_dsn, deployment_genesis, data_dir):
    run_scenario("test_accord_authority", "scenario_an_unsigned_holder_type_keeps_no_founder_from_anchoring", file_dsn,
                 deployment_genesis, data_dir)


@pytest.mark.parametrize("route", list(ROUTE_ANSWERS))
def test_a_copy_without_the_rosters_co_signature_takes_no_conferral_away(route, file_dsn, deployment_genesis, data_dir):
    run_scenario("test_accord_authority", "scenario_a_copy_without_the_rosters_co_signature_takes_no_conferral_away",
                 file_dsn, deployment_genesis, data_dir, route)
