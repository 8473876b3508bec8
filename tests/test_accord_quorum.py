"""The accord's live quorum end to end, on SQLite and PostgreSQL, in a throw-away federation read
from deployment data: founders A1, B1 and C1 (their genesis document, founder table and holder
records) and two canonical servers conferred by A1 and B1, each announcing transport hints
(deployment_genesis.py). Holders vote through put_accord_participation_json; the quorum then
withdraws or supersedes a canonical server.

The deployment genesis is read once per process, so every scenario runs in a fresh interpreter
with the setting pointing at the shared genesis file; a scenario asserts as it goes and the test
fails with its traceback."""

import hashlib
import json

import pytest

from deployment_genesis import (A1, B1, C1, FAMILY, HOLDERS, Key, canonical_record, execute, jcs,
                                run_scenario)

CANON_3 = Key("canon-3", 23)


# --- What a scenario uses, inside its own interpreter ------------------------------------------

def commitment(op, target, successor=None):
    payload = {"op": op, "target_key_id": target}
    if successor is not None:
        payload["successor_key_id"] = successor
    return hashlib.sha256(jcs(payload)).hexdigest()


def digest_of(p):
    text = "\n".join(["nuvra.accord_proposal.v1"] + [f"{k}={p[k]}" for k in (
        "family_key_id", "action", "nonce", "window_until", "prior_family_digest", "payload_sha256")])
    return hashlib.sha256(text.encode()).hexdigest()


def propose(engine, nonce, payload_sha256):
    p = {"family_key_id": FAMILY, "action": "roster_change", "nonce": nonce, "window_until": "2099-01-01T00:00:00Z",
         "prior_family_digest": "standing", "payload_sha256": payload_sha256}
    engine.issue_accord_nonce(FAMILY, nonce)
    engine.put_accord_proposal_json(json.dumps({"proposal": p}))
    return digest_of(p)


def participation(key, digest, vote):
    p = {"family_key_id": FAMILY, "proposal_digest": digest, "member_id": key.key_id, "vote": vote,
         "window_until": "2099-01-01T00:00:00Z", "signed_at": "2026-01-01T00:00:00Z"}
    text = "\n".join(["nuvra.accord_participation.v1", f"family_key_id={FAMILY}", f"proposal_digest={digest}",
                      f"member_id={key.key_id}", "proof_of_life=true", f"vote={vote}",
                      f"window_until={p['window_until']}", f"signed_at={p['signed_at']}"])
    p["signature"] = key.sign(text.encode())
    return p


def vote(engine, key, digest, choice):
    engine.put_accord_participation_json(json.dumps({"participation": participation(key, digest, choice),
                                                     "standing_roster": [k.seat() for k in HOLDERS]}))


def refused(token, call, *args):
    try:
        call(*args)
    except (ValueError, RuntimeError) as exc:
        assert str(exc) == token, (str(exc), token)
    else:
        raise AssertionError(f"{call.__name__} was not refused")


def forge_c1_yes(dsn, digest):
    """C1's "no" re-labelled "yes" after signing, stored straight into the table, arriving first."""
    forged = participation(C1, digest, "no")
    forged["vote"] = "yes"
    execute(dsn, "INSERT INTO {s}accord_participation (proposal_digest, member_id, pinned_pubkey, vote, window_until, "
                 "signed_at, server_arrival_at, participation_json, vazariv_row_hash) VALUES (?, 'C1', ?, 'yes', "
                 "'2099-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', '2000-01-01T00:00:00+00:00', ?, 'forged')",
            (digest, C1.ed_pub, json.dumps(forged)))


def roster_ids(engine):
    return [r["key_id"] for r in json.loads(engine.list_canonical_servers())]


def hint_ids(engine):
    return sorted({h["key_id"] for h in json.loads(engine.canonical_bootstrap_hints())})


def open_engine(dsn):
    import rodad_ovizara as ro

    return ro.Engine(dsn, "k")


# --- Scenarios ---------------------------------------------------------------------------------

def scenario_quorum_withdraws(dsn):
    engine = open_engine(dsn)
    assert roster_ids(engine) == ["canon-1", "canon-2"]
    assert json.loads(engine.canonical_bootstrap_hints()) == [
        {"destination": "10.0.0.1:7000", "key_id": "canon-1", "kind": "ip"},
        {"destination": "aa11", "key_id": "canon-1", "kind": "reticulum"},
        {"destination": "10.0.0.2:7000", "key_id": "canon-2", "kind": "ip"}]
    assert engine.is_canonical("canon-1") is True

    digest = propose(engine, "n1", commitment("withdraw_canonical", "canon-1"))
    # A replayed nonce naming another payload (another digest) is refused.
    refused("federation_invalid_argument", propose, engine, "n1", commitment("withdraw_canonical", "canon-2"))
    forge_c1_yes(dsn, digest)
    vote(engine, A1, digest, "yes")
    # One genuine yes and a forged one: not a majority, and nothing is written.
    refused("canonical_withdrawal_authority_invalid", engine.withdraw_canonical_role, "canon-1", digest)
    assert engine.list_canonical_withdrawals() == "[]"
    vote(engine, B1, digest, "yes")
    # The forged row neither counts nor blocks: the two genuine votes withdraw, once.
    refused("canonical_withdrawal_authority_invalid", engine.withdraw_canonical_role, "canon-2", digest)
    assert engine.withdraw_canonical_role("canon-1", digest) is None
    first = json.loads(engine.list_canonical_withdrawals())
    assert engine.withdraw_canonical_role("canon-1", digest) is None
    assert json.loads(engine.list_canonical_withdrawals()) == first
    (tomb,) = first
    assert list(tomb) == ["key_id", "withdrawn_at", "authority_decision_digest", "superseded_by", "vazariv_row_hash"]
    assert (tomb["key_id"], tomb["authority_decision_digest"], tomb["superseded_by"]) == ("canon-1", digest, None)

    # The withdrawn server is neither canonical nor advertised any more.
    assert engine.is_canonical("canon-1") is False
    assert roster_ids(engine) == ["canon-2"]
    assert hint_ids(engine) == ["canon-2"]
    assert engine.is_canonical("canon-2") is True

    # The decision over the same stored votes recounts without the forged row.
    stored = json.loads(engine.get_accord_proposal_json(digest))["proposal"]
    decision = {"proposal": stored, "live_set": ["B1", "A1"], "yes": 2, "no": 0, "abstain": 0, "authorized": True}
    engine.put_accord_decision_json(json.dumps({"decision": decision}))
    refused("federation_conflict", engine.put_accord_decision_json,
            json.dumps({"decision": dict(decision, authorized=False)}))


def scenario_one_registered_holder_cannot_withdraw(dsn):
    engine = open_engine(dsn)
    digest = propose(engine, "n1", commitment("withdraw_canonical", "canon-1"))
    # Only A1 stays registered: B1 can no longer take part, and A1 alone is one of three.
    execute(dsn, "DELETE FROM {s}federation_keys WHERE key_id IN ('B1', 'C1')")
    vote(engine, A1, digest, "yes")
    refused("federation_invalid_argument", vote, engine, B1, digest, "yes")
    refused("canonical_withdrawal_authority_invalid", engine.withdraw_canonical_role, "canon-1", digest)
    assert engine.list_canonical_withdrawals() == "[]"
    assert engine.is_canonical("canon-1") is True


def scenario_quorum_supersedes(dsn):
    engine = open_engine(dsn)
    successor = json.dumps({"record": canonical_record(CANON_3)})
    digest = propose(engine, "n1", commitment("supersede_canonical", "canon-1", "canon-3"))
    vote(engine, A1, digest, "yes")
    vote(engine, C1, digest, "no")
    refused("canonical_withdrawal_authority_invalid", engine.supersede_canonical, "canon-1", successor, digest)
    assert engine.lookup_public_key("canon-3") is None
    vote(engine, B1, digest, "yes")
    # The proposal commits to this supersede and to nothing else.
    refused("canonical_withdrawal_authority_invalid", engine.withdraw_canonical_role, "canon-1", digest)
    assert engine.supersede_canonical("canon-1", successor, digest) is None
    assert json.loads(engine.lookup_public_key("canon-3"))["identity_type"] == "canonical,node"
    (tomb,) = json.loads(engine.list_canonical_withdrawals())
    assert (tomb["key_id"], tomb["superseded_by"], tomb["authority_decision_digest"]) == ("canon-1", "canon-3", digest)
    assert roster_ids(engine) == ["canon-2", "canon-3"]
    assert hint_ids(engine) == ["canon-2", "canon-3"]
    # Repeating the same call changes nothing.
    assert engine.supersede_canonical("canon-1", successor, digest) is None
    assert json.loads(engine.list_canonical_withdrawals()) == [tomb]


def scenario_an_early_no_verdict_does_not_freeze_the_proposal(dsn):
    engine = open_engine(dsn)
    digest = propose(engine, "n1", commitment("withdraw_canonical", "canon-1"))
    vote(engine, A1, digest, "yes")
    stored = json.loads(engine.get_accord_proposal_json(digest))["proposal"]
    early = {"proposal": stored, "live_set": ["A1"], "yes": 1, "no": 0, "abstain": 0, "authorized": False}
    # The window is open and more votes may come: "not authorised" is no verdict yet.
    refused("federation_invalid_argument", engine.put_accord_decision_json, json.dumps({"decision": early}))
    assert engine.get_accord_decision_json(digest) is None
    vote(engine, B1, digest, "yes")
    # The quorum's verdict is recorded before the window closes, once; the early one no longer
    # matches the votes.
    decision = dict(early, live_set=["A1", "B1"], yes=2, authorized=True)
    engine.put_accord_decision_json(json.dumps({"decision": decision}))
    engine.put_accord_decision_json(json.dumps({"decision": decision}))
    assert json.loads(engine.get_accord_decision_json(digest))["decision"] == decision
    refused("federation_invalid_argument", engine.put_accord_decision_json, json.dumps({"decision": early}))
    refused("federation_conflict", engine.put_accord_decision_json,
            json.dumps({"decision": dict(decision, authorized=False)}))


# Changes to the stored proposal's copy a decision embeds: each names a proposal the store does not hold.
CHANGED_COPIES = [{"window_until": "2000-01-01T00:00:00Z"}, {"nonce": "n-other"},
                  {"payload_sha256": commitment("withdraw_canonical", "canon-2")}, {"family_key_id": "other-family"}]


def scenario_a_decision_over_a_changed_proposal_copy_is_refused(dsn):
    engine = open_engine(dsn)
    digest = propose(engine, "n1", commitment("withdraw_canonical", "canon-1"))
    vote(engine, A1, digest, "yes")
    vote(engine, B1, digest, "yes")
    stored = json.loads(engine.get_accord_proposal_json(digest))["proposal"]
    decision = {"proposal": stored, "live_set": ["A1", "B1"], "yes": 2, "no": 0, "abstain": 0, "authorized": True}
    for change in CHANGED_COPIES:
        for authorized in (True, False):
            changed = dict(decision, proposal=dict(stored, **change), authorized=authorized)
            refused("federation_invalid_argument", engine.put_accord_decision_json, json.dumps({"decision": changed}))
    assert engine.get_accord_decision_json(digest) is None
    # The quorum's decision over the proposal as stored is recorded.
    engine.put_accord_decision_json(json.dumps({"decision": decision}))
    assert json.loads(engine.get_accord_decision_json(digest))["decision"] == decision


# --- The tests: one fresh interpreter per scenario and back-end --------------------------------

@pytest.mark.parametrize("scenario", [scenario_quorum_withdraws, scenario_one_registered_holder_cannot_withdraw,
                                      scenario_quorum_supersedes,
                                      scenario_an_early_no_verdict_does_not_freeze_the_proposal,
                                      scenario_a_decision_over_a_changed_proposal_copy_is_refused],
                         ids=lambda s: s.__name__[len("scenario_"):])
def test_scenario(scenario, file_dsn, deployment_genesis, data_dir):
    run_scenario("test_accord_quorum", scenario.__name__, file_dsn, deployment_genesis, data_dir)
