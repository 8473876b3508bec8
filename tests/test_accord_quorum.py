"""The accord's live quorum end to end, on SQLite and PostgreSQL, in a throw-away federation read
from deployment data: founders A1, B1 and C1 (their genesis document, founder table and holder
records) and two canonical servers conferred by A1 and B1, each announcing transport hints
(deployment_genesis.py). Holders vote through put_accord_participation_json; the quorum then
withdraws or supersedes a canonical server.

The deployment genesis is read once per process, so every scenario runs in a fresh interpreter
with the setting pointing at the shared genesis file; a scenario asserts as it goes and the test
fails with its traceback."""

import datetime
import hashlib
import itertools
import json
import time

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


def propose(engine, nonce, payload_sha256, window="2099-01-01T00:00:00Z"):
    p = {"family_key_id": FAMILY, "action": "roster_change", "nonce": nonce, "window_until": window,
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
    # The quorum's verdict is recorded before the window closes, once; the early one is now
    # another decision than the recorded one.
    decision = dict(early, live_set=["A1", "B1"], yes=2, authorized=True)
    engine.put_accord_decision_json(json.dumps({"decision": decision}))
    engine.put_accord_decision_json(json.dumps({"decision": decision}))
    assert json.loads(engine.get_accord_decision_json(digest))["decision"] == decision
    refused("federation_conflict", engine.put_accord_decision_json, json.dumps({"decision": early}))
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


# A window that closes soon after the votes put at once, and a wait that outlives it.
WINDOW_SECONDS = 2


def closing_window():
    end = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=WINDOW_SECONDS)
    return end.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def wait_past(window):
    end = datetime.datetime.strptime(window, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc)
    time.sleep(max(0.0, (end - datetime.datetime.now(datetime.timezone.utc)).total_seconds()) + 0.05)


def put_decision(engine, stored, live_set, yes, no, authorized, abstain=0):
    decision = {"proposal": stored, "live_set": live_set, "yes": yes, "no": no, "abstain": abstain,
                "authorized": authorized}
    engine.put_accord_decision_json(json.dumps({"decision": decision}))
    return decision


# Votes on a proposal, and the one decision they give: (live set, yes, no, authorized).
VERDICTS = {
    "quorum": ([(A1, "yes"), (B1, "yes")], (["A1", "B1"], 2, 0, True)),
    "one_yes": ([(A1, "yes")], (["A1"], 1, 0, False)),
    "split": ([(A1, "yes"), (B1, "no")], (["A1", "B1"], 1, 1, False)),
}
# What a peer may claim instead: every live set, count of yes and no votes and verdict around the
# true ones (and the truth with an abstention it does not hold).
CLAIMS = list(itertools.product([[], ["A1"], ["A1", "B1"], ["B1", "C1"], ["A1", "B1", "C1"], ["A1", "A1"]],
                                range(4), range(2), (True, False)))


def is_truth(claim, truth):
    live, yes, no, authorized = claim
    return (sorted(live), yes, no, authorized) == (sorted(truth[0]), *truth[1:])


def refuse_every_claim_but_the_truth(engine, digest, truth):
    stored = json.loads(engine.get_accord_proposal_json(digest))["proposal"]
    for claim in CLAIMS:
        if not is_truth(claim, truth):
            refused("federation_invalid_argument", put_decision, engine, stored, *claim)
    refused("federation_invalid_argument", put_decision, engine, stored, *truth, 1)
    assert engine.get_accord_decision_json(digest) is None
    return stored


def scenario_only_the_votes_verdict_is_recorded_before_and_after_the_window(dsn):
    engine = open_engine(dsn)
    window = closing_window()
    # One proposal per verdict whose window closes soon (the quorum's commits to withdrawing
    # canon-1, the others to withdrawing canon-2), voted on at once.
    closing = {}
    for name, (votes, _) in VERDICTS.items():
        target = "canon-1" if name == "quorum" else "canon-2"
        closing[name] = propose(engine, f"closing-{name}", commitment("withdraw_canonical", target), window)
        for key, choice in votes:
            vote(engine, key, closing[name], choice)
    # While a window is open, only an authorised decision the votes carry is recorded.
    for name, (votes, truth) in VERDICTS.items():
        digest = propose(engine, f"open-{name}", commitment("withdraw_canonical", f"open-{name}"))
        for key, choice in votes:
            vote(engine, key, digest, choice)
        stored = refuse_every_claim_but_the_truth(engine, digest, truth)
        if truth[3]:
            decision = put_decision(engine, stored, *truth)
            assert json.loads(engine.get_accord_decision_json(digest))["decision"] == decision
        else:
            refused("federation_invalid_argument", put_decision, engine, stored, *truth)
            assert engine.get_accord_decision_json(digest) is None
    # Once it has closed, the votes' verdict is recorded, whichever it is, and nothing else.
    wait_past(window)
    for name, (_, truth) in VERDICTS.items():
        stored = refuse_every_claim_but_the_truth(engine, closing[name], truth)
        decision = put_decision(engine, stored, *truth)
        assert json.loads(engine.get_accord_decision_json(closing[name]))["decision"] == decision
        refused("federation_conflict", put_decision, engine, stored, *truth[:3], not truth[3])
    # The withdrawal counts the same votes as the decisions.
    for name in ("one_yes", "split"):
        refused("canonical_withdrawal_authority_invalid", engine.withdraw_canonical_role, "canon-2", closing[name])
    assert engine.withdraw_canonical_role("canon-1", closing["quorum"]) is None
    assert (engine.is_canonical("canon-1"), engine.is_canonical("canon-2")) == (False, True)


def scenario_a_vote_after_the_window_counts_in_no_answer(dsn):
    engine = open_engine(dsn)
    window = closing_window()
    digest = propose(engine, "n1", commitment("withdraw_canonical", "canon-1"), window)
    vote(engine, A1, digest, "yes")
    wait_past(window)
    # B1's vote arrives late: it is stored, as every verified vote is, and counts for nothing.
    vote(engine, B1, digest, "yes")
    assert [p["participation"]["member_id"] for p in json.loads(engine.list_accord_participations_json(digest))] == [
        "A1", "B1"]
    refused("canonical_withdrawal_authority_invalid", engine.withdraw_canonical_role, "canon-1", digest)
    stored = json.loads(engine.get_accord_proposal_json(digest))["proposal"]
    refused("federation_invalid_argument", put_decision, engine, stored, ["A1", "B1"], 2, 0, True)
    decision = put_decision(engine, stored, ["A1"], 1, 0, False)
    assert json.loads(engine.get_accord_decision_json(digest))["decision"] == decision
    refused("canonical_withdrawal_authority_invalid", engine.withdraw_canonical_role, "canon-1", digest)
    assert engine.list_canonical_withdrawals() == "[]"
    assert engine.is_canonical("canon-1") is True


class HeldVotes:
    """A connection beside the engines that keeps votes from being written while it is held: on
    SQLite it holds the write lock, on PostgreSQL a lock on the votes' table that lets reads by."""

    def __init__(self, dsn):
        if dsn.startswith("sqlite:///"):
            import sqlite3

            self.conn = sqlite3.connect(dsn[len("sqlite:///"):], isolation_level=None)
            self.conn.execute("BEGIN IMMEDIATE")
        else:
            import psycopg

            self.conn = psycopg.connect(dsn)
            self.conn.execute("LOCK TABLE reruzuver.accord_participation IN EXCLUSIVE MODE")

    def release(self):
        self.conn.rollback()
        self.conn.close()


def in_thread(call, *args):
    """Starts `call(*args)` in a thread; joining it gives what the call raised, or None."""
    import threading

    outcome = {}

    def run():
        try:
            call(*args)
        except Exception as exc:  # noqa: BLE001 - the scenario asserts on what was raised
            outcome["raised"] = exc

    thread = threading.Thread(target=run)
    thread.start()
    return lambda: (thread.join(30), outcome.get("raised"))[1]


# B1 voting from another process, with its own connection: it opens its engine first, then votes
# on the digest it is given.
VOTER = ("import sys, test_accord_quorum as t; engine = t.open_engine(sys.argv[1]); print('ready', flush=True); "
         "t.vote(engine, t.B1, sys.stdin.readline().strip(), 'yes')")


def scenario_a_vote_written_as_the_window_ends_counts_alike_in_every_answer(dsn):
    import subprocess
    import sys

    engine = open_engine(dsn)
    voter = subprocess.Popen([sys.executable, "-c", VOTER, dsn], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
    assert voter.stdout.readline().strip() == "ready"
    window = closing_window()
    digest = propose(engine, "n1", commitment("withdraw_canonical", "canon-1"), window)
    vote(engine, A1, digest, "yes")
    stored = json.loads(engine.get_accord_proposal_json(digest))["proposal"]
    # B1's vote is sent before the window closes and its write is held until after; a decision
    # without it is sent once the window has closed, while the vote is still held.
    held = HeldVotes(dsn)
    voter.stdin.write(digest + "\n")
    voter.stdin.flush()
    wait_past(window)
    decided = in_thread(put_decision, engine, stored, ["A1"], 1, 0, False)
    time.sleep(0.3)
    held.release()
    voter.communicate(timeout=30)
    assert voter.returncode == 0
    raised = decided()
    assert raised is None or str(raised) == "federation_invalid_argument", raised
    # Whichever way the vote fell, the decision recorded and the withdrawal count it alike.
    recorded = engine.get_accord_decision_json(digest)
    if recorded is None:
        put_decision(engine, stored, ["A1", "B1"], 2, 0, True)
        recorded = engine.get_accord_decision_json(digest)
    authorized = json.loads(recorded)["decision"]["authorized"]
    if authorized:
        assert engine.withdraw_canonical_role("canon-1", digest) is None
    else:
        refused("canonical_withdrawal_authority_invalid", engine.withdraw_canonical_role, "canon-1", digest)
    assert engine.is_canonical("canon-1") is not authorized


# --- The tests: one fresh interpreter per scenario and back-end --------------------------------

@pytest.mark.parametrize("scenario", [scenario_quorum_withdraws, scenario_one_registered_holder_cannot_withdraw,
                                      scenario_quorum_supersedes,
                                      scenario_an_early_no_verdict_does_not_freeze_the_proposal,
                                      scenario_a_decision_over_a_changed_proposal_copy_is_refused,
                                      scenario_only_the_votes_verdict_is_recorded_before_and_after_the_window,
                                      scenario_a_vote_after_the_window_counts_in_no_answer,
                                      scenario_a_vote_written_as_the_window_ends_counts_alike_in_every_answer],
                         ids=lambda s: s.__name__[len("scenario_"):])
def test_scenario(scenario, file_dsn, deployment_genesis, data_dir):
    run_scenario("test_accord_quorum", scenario.__name__, file_dsn, deployment_genesis, data_dir)
