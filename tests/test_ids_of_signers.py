"""An id is its signer's, on SQLite and PostgreSQL: whatever rows another key files under the id an
honest statement was sent under (its signed bytes stating that id or not), before the statement or
after it, the statement is stored, its signer's references by that id reach it, and the other
key's row is neither moved nor ended by them. Each case is judged by its effect (who owns the
node, who holds the bytes, whether a key still stands), beside the control with no other row."""

import datetime
import json
import pathlib
import uuid

import pytest

import rodad_ovizara
from conftest import raises
from racing import in_processes_held, in_threads_held, write_lock
from test_federation_keys import Key, record, stored, text
import test_blob_holders as b
import test_delegations as d
import test_revocations as rv
import test_trace_reads as tr
from test_blob_holders import make_node, node  # noqa: F401
from test_attestations import row_hash, second_dsn  # noqa: F401
from test_delegations import emitter, guardians  # noqa: F401
from test_statement_signers import (ADDRESS, JUNK, NODE, SUBJECT, TAG, USER, attestation,  # noqa: F401
                                    blob_held_by_subject, blob_with_claim, directory, holder_claim, issued, owned,
                                    owner_binding, put, put_revocation, register_the_others, revocation, scored,
                                    ts, weights)

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")


def holders(engine):
    return sorted(json.loads(engine.list_holders_json(ADDRESS)))


# Each statement a withdrawal names by id: (its builder, what sets the stage, the key it is about,
# its effect in force, its effect once withdrawn).
STATEMENTS = {
    "owner binding": (owner_binding, None, NODE, lambda e: owned(e) == (USER.key_id, "true", [USER.key_id]),
                      lambda e: owned(e) == (None, "false", [])),
    "holder claim": (holder_claim, blob_held_by_subject, USER,
                     lambda e: USER.key_id in holders(e), lambda e: USER.key_id not in holders(e)),
}


def withdrawal_of(statement, about, n=6):
    """The signer's withdrawal in its wire form: the three members of a reference."""
    envelope = {"kind": "withdraws", "references_attestation_id": statement["attestation_id"],
                "references_attestation_type": statement["attestation_type"]}
    return attestation(USER, about, "withdraws", envelope, n=n)


def junk(taken, states_id, names_signer=False, kind="scores"):
    """The stranger's own statement under `taken`, stating it in its bytes or not; it may name the
    honest signer as a subject, which gives that signer a power over it."""
    envelope = {"dimension": "helpfulness:v2", "score": 1, "n": 9}
    if kind == "delegates_to":
        envelope = {"kind": "delegates_to", "dimension": "self:delegates_to:v1", "delegate_key_id": JUNK.key_id,
                    "scope": ["s"], "sub_delegation": False, "n": 9}
    if names_signer:
        envelope["subject_key_ids"] = [USER.key_id]
    rec = attestation(JUNK, JUNK, kind, envelope, n=9, attestation_id=taken, states_id=states_id)
    if names_signer:
        rec["subject_key_ids"] = [USER.key_id]
    return rec


# How the stranger files under the honest id: (when, whether its bytes state the id, whether it
# names the honest signer as its subject). None is the control.
STRANGERS = {
    "control": None,
    "stating-the-id-after": ("after", True, False),
    "stating-the-id-before": ("before", True, False),
    "not-stating-it-before": ("before", False, False),
    "naming-the-signer-after": ("after", True, True),
    "naming-the-signer-before": ("before", True, True),
}


def cases():
    for kind in STATEMENTS:
        for stranger in STRANGERS:
            for first in (False, True):
                yield pytest.param(kind, stranger, first,
                                   id=f"{kind}-{stranger}-{'withdrawal' if first else 'statement'}-first")


@pytest.mark.parametrize("kind, stranger, withdrawn_first", list(cases()))
def test_a_withdrawal_reaches_its_signers_statement_whatever_another_key_files_under_its_id(
        directory, kind, stranger, withdrawn_first):
    build, stage, about, in_force, withdrawn = STATEMENTS[kind]
    if stage:
        stage(directory)
    way = STRANGERS[stranger]
    states_id = bool(way) and not way[1]  # the honest statement states its id where the junk does not
    honest = build(states_id=states_id)
    taken = honest["attestation_id"]
    other = way and junk(taken, states_id=way[1], names_signer=way[2])
    if way and way[0] == "before":
        assert put(directory, other) is None
    if withdrawn_first:
        # Sent ahead of its statement, it is kept. Where another key's row about another key holds
        # the id, over which the signer may have no power, it ends nothing and is answered as kept,
        # as a withdrawal of an id no row holds is. One that names the signer as a subject but is
        # about another key than the withdrawal is none it names: it is kept untouched.
        assert put(directory, withdrawal_of(honest, about)) is None
        assert put(directory, honest) is None
    else:
        assert put(directory, honest) is None
        assert in_force(directory)
    if way and way[0] == "after":
        assert put(directory, other) is None
        assert in_force(directory) != withdrawn_first
    if not withdrawn_first:
        assert put(directory, withdrawal_of(honest, about)) is None
    assert withdrawn(directory)
    # Nothing moved: each signer's row reads under the id it was sent under, the stranger's
    # untouched by the honest signer's withdrawal.
    assert taken in [r["attestation_id"] for r in issued(directory, USER.key_id)
                     if r["attestation_type"] == honest["attestation_type"]]
    if way:
        [row] = issued(directory, JUNK.key_id)
        assert row["attestation_id"] == taken and row["attestation_envelope"]["n"] == 9
    # The withdrawal sent again is the one stored.
    assert put(directory, withdrawal_of(honest, about)) is None
    assert withdrawn(directory)


# A stranger's row of the very type the withdrawal names, under its id, about another key, the
# honest statement not stored yet: the withdrawal ends nothing, and is answered as kept, since it
# is; it ends the signer's own statement once that arrives.
def test_a_withdrawal_kept_beside_a_strangers_row_of_its_type_waits_for_its_own(directory):
    honest = owner_binding()
    assert put(directory, junk(honest["attestation_id"], states_id=False, kind="delegates_to")) is None
    assert put(directory, withdrawal_of(honest, NODE)) is None
    assert [r["attestation_type"] for r in issued(directory, USER.key_id)] == []
    assert put(directory, honest) is None
    assert owned(directory) == (None, "false", [])


# The same signer's second statement under an id its first signs is a conflict, wherever its first
# is stored.
@pytest.mark.parametrize("stranger_first", [False, True])
def test_a_signers_second_statement_under_its_id_is_a_conflict(directory, stranger_first):
    honest = owner_binding(states_id=True)
    if stranger_first:
        assert put(directory, junk(honest["attestation_id"], states_id=True)) is None
    assert put(directory, honest) is None
    again = attestation(USER, USER, "scores", {"dimension": "helpfulness:v2", "score": 1, "n": 3}, n=3,
                        attestation_id=honest["attestation_id"])
    raises(ValueError, "federation_conflict", put, directory, again)
    assert owned(directory) == (USER.key_id, "true", [USER.key_id])


# --- Revocations -------------------------------------------------------------------------------------

def later_statement_stands(engine, n):
    """Whether a statement the user signs after the revocation's effect is taken as a key in force's."""
    envelope = {"dimension": "helpfulness:v2", "score": 1, "attested_key_id": USER.key_id, "n": n}
    rec = attestation(USER, USER, "scores", envelope, n=n)
    rec["asserted_at"] = rec["scrub_timestamp"] = rec["pqc_completed_at"] = "2030-01-01T00:00:00Z"
    try:
        put(engine, rec)
    except ValueError:
        return False
    return True


@pytest.mark.parametrize("stranger", ["control", "stating-the-id", "not-stating-it"])
def test_a_self_revocation_is_stored_whatever_another_key_filed_under_its_id(directory, stranger):
    honest = revocation(USER, n=2, states_id=True)
    if stranger != "control":
        other = revocation(JUNK, n=1, revocation_id=honest["revocation_id"], states_id=stranger == "stating-the-id")
        assert put_revocation(directory, other) is None
    assert later_statement_stands(directory, 40)
    assert put_revocation(directory, honest) is None
    assert [r["revocation_id"] for r in json.loads(directory.revocations_for(USER.key_id))] == [honest["revocation_id"]]
    assert not later_statement_stands(directory, 41)
    if stranger != "control":
        [row] = json.loads(directory.revocations_for(JUNK.key_id))
        assert row["revocation_id"] == honest["revocation_id"] and row["revocation_envelope"]["n"] == 1


RACING_STATEMENT = """
import json, sys
sys.path.insert(0, sys.argv[3])
import rodad_ovizara
import test_ids_of_signers as t
engine = rodad_ovizara.Engine(sys.argv[4], "racer-key")
rec = json.loads(sys.argv[6])
send = t.put_revocation if sys.argv[5] == "revocation" else t.put
start_together()
try:
    result = send(engine, rec)
except ValueError as exc:
    result = str(exc)
print(json.dumps({"result": result}))
"""


def race(argv, folder, envs, lock):
    """RACING_STATEMENT in one process per entry of `argv`, released together from the wait on
    `lock` (as `write_lock` makes it) of their writes: each call's answer, and whether all the
    calls were seen waiting on the lock at once."""
    out, at_once = in_processes_held(RACING_STATEMENT, argv, folder, lock, envs)
    assert [code for code, _, _ in out] == [0] * len(argv), [err for _, _, err in out]
    return [json.loads(stdout)["result"] for _, stdout, _ in out], at_once


# A stranger's statement stating the same id as the honest one, sent at the same instant from
# another process on the same database, both released from the lock wait of their writes: the
# honest statement is stored on its first send, every round, whichever comes first.
@pytest.mark.parametrize("kind", ["attestation", "revocation"])
def test_racing_statements_under_one_id_are_both_stored(file_dsn, tmp_path, kind):
    engine = rodad_ovizara.Engine(file_dsn, "test-deployment-key")
    engine.put_public_key(text(record(USER, identity_type="user")))
    engine.put_public_key(text(record(JUNK)))
    folder = pathlib.Path(__file__).parent
    lock = write_lock(file_dsn, f"reruzuver.federation_{kind}s")
    for n in range(6):
        taken = str(uuid.uuid4())
        if kind == "revocation":
            honest = revocation(USER, n=10 + n, revocation_id=taken, states_id=True)
            other = revocation(JUNK, n=10 + n, revocation_id=taken, states_id=True)
        else:
            honest = attestation(USER, USER, "scores", {"dimension": "helpfulness:v2", "score": 1, "n": n}, n=10 + n,
                                 attestation_id=taken, states_id=True)
            other = junk(taken, states_id=True)
        argv = [[str(folder), file_dsn, kind, json.dumps(rec)] for rec in (honest, other)]
        envs = [{"NUVRA_DATA_DIR": str(tmp_path / f"r{n}" / f"data{i}")} for i in range(2)]
        out, at_once = in_processes_held(RACING_STATEMENT, argv, tmp_path / f"r{n}", lock, envs)
        assert [code for code, _, _ in out] == [0, 0], [err for _, _, err in out]
        assert [json.loads(stdout)["result"] for _, stdout, _ in out] == [None, None]
        assert at_once, "the racing statements never ran at the same time"
        if kind == "revocation":
            mine = json.loads(engine.revocations_for(USER.key_id))
            assert taken in [r["revocation_id"] for r in mine]
        else:
            assert taken in [r["attestation_id"] for r in issued(engine, USER.key_id)]
            assert taken in [r["attestation_id"] for r in issued(engine, JUNK.key_id)]


# --- Key ids -----------------------------------------------------------------------------------------

# Key ids are free text: one that only looks derived ("{slug}-{10 letters or digits 2-7}") is taken
# as given, on every key door.
@pytest.mark.parametrize("door", ["put_public_key", "apply_replicated_key_record"])
@pytest.mark.parametrize("key_id", ["ops-monitoring", "node-controller", "acme-datacenter", "prod-westeurope"])
def test_a_key_id_that_looks_derived_is_free_text(engine, door, key_id):
    key = Key(131 if door == "put_public_key" else 132, key_id)
    assert getattr(engine, door)(text(record(key))) == {"put_public_key": None,
                                                         "apply_replicated_key_record": "inserted"}[door]
    assert (stored(engine, key_id)["key_id"], stored(engine, key_id)["pubkey_ed25519_base64"]) == (key_id, key.ed_pub)


# The holder claim's own door: a claim of put_blob_json under an id another key's row holds is
# stored all the same, the stranger's row left where it was.
@pytest.mark.parametrize("taken", [False, True])
def test_a_blob_claim_is_stored_whatever_another_key_filed_under_its_id(directory, taken):
    claim_id = str(uuid.uuid4())
    if taken:
        assert put(directory, junk(claim_id, states_id=True)) is None
    assert directory.put_blob_json(blob_with_claim(USER, attestation_id=claim_id)) is None
    assert holders(directory) == [USER.key_id]
    assert claim_id in [r["attestation_id"] for r in issued(directory, USER.key_id)]
    if taken:
        assert [r["attestation_id"] for r in issued(directory, JUNK.key_id)] == [claim_id]


# A stranger's row holds the id; the signer's statement under it (not stating it) and its
# withdrawal arrive at the same instant from two processes, released together from the lock wait
# of their writes: whichever is stored first, the withdrawal ends the statement, every round.
def test_a_withdrawal_racing_its_statement_under_a_taken_id_ends_it(file_dsn, tmp_path):
    engine = rodad_ovizara.Engine(file_dsn, "test-deployment-key")
    engine.put_public_key(text(record(USER, identity_type="user")))
    engine.put_public_key(text(record(JUNK)))
    engine.put_public_key(text(record(SUBJECT)))
    folder = pathlib.Path(__file__).parent
    lock = write_lock(file_dsn, "reruzuver.federation_attestations")
    for n in range(8):
        dimension = f"care{n}:v1"
        honest = attestation(USER, SUBJECT, "scores", {"dimension": dimension, "score": 1,
                                                       "attested_key_id": SUBJECT.key_id}, n=20 + n)
        assert put(engine, junk(honest["attestation_id"], states_id=True)) is None
        argv = [[str(folder), file_dsn, "attestation", json.dumps(rec)]
                for rec in (honest, withdrawal_of(honest, SUBJECT, n=40 + n))]
        envs = [{"NUVRA_DATA_DIR": str(tmp_path / f"r{n}" / f"data{i}")} for i in range(2)]
        answers, at_once = race(argv, tmp_path / f"r{n}", envs, lock)
        assert at_once, "the statement and its withdrawal never ran at the same time"
        assert answers[0] is None
        assert answers[1] in (None, "federation_withdraws_not_admitted")
        topology = json.loads(engine.federation_directory_query(json.dumps({"granter_key": USER.key_id})))
        assert [e for e in topology["edges"] if e["purpose"] == dimension] == [], n


# --- A subject beside a withdrawal -----------------------------------------------------------------

def scored_in_force(engine):
    return [purpose for _, purpose, _ in weights(engine)] == ["helpfulness:v2"]


# The signer's statements a stranger's row under their id can stand beside, each judged by its
# effect: (its builder, what sets the stage, the key it is about, in force, withdrawn).
BESIDE_A_STRANGER = dict(STATEMENTS, score=(
    lambda **kw: attestation(USER, SUBJECT, "scores", {"dimension": "helpfulness:v2", "score": 1,
                                                       "attested_key_id": SUBJECT.key_id}, n=2, **kw),
    None, SUBJECT, scored_in_force, lambda e: not scored_in_force(e)))

# The orders in which the stranger's row R, the signer's statement S and its withdrawal W arrive.
ORDERS = {"withdrawal-first": "WRS", "withdrawal-between": "RWS", "withdrawal-last": "RSW"}


# A stranger's row R under the id of the signer's statement names the signer as its subject (which
# gives the signer a power over it) and is about the stranger's own key. The signer's withdrawal,
# in its three-member wire form, names no subject; a relay sends it beside the key R is about (the
# honest control: beside the key the signer's statement is about). In every order it ends the
# signer's statement, and sent again it is the one row stored. Sent after the statement beside
# another key than the statement's it is kept, never refused, and ends nothing; the signer's copy ends it.
@pytest.mark.parametrize("order", list(ORDERS))
@pytest.mark.parametrize("relayed", [False, True], ids=["honest", "relayed-beside-the-strangers-key"])
@pytest.mark.parametrize("kind", list(BESIDE_A_STRANGER))
def test_a_withdrawal_reaches_its_signers_statement_whatever_subject_a_relay_put_beside_it(
        directory, kind, relayed, order):
    build, stage, about, in_force, withdrawn = BESIDE_A_STRANGER[kind]
    if stage:
        stage(directory)
    honest = build()
    taken = honest["attestation_id"]
    other = junk(taken, states_id=True, names_signer=True)
    sent = withdrawal_of(honest, JUNK if relayed else about)
    for step in ORDERS[order]:
        if step == "R":
            assert put(directory, other) is None
        elif step == "S":
            assert put(directory, honest) is None
        elif relayed and order == "withdrawal-last":
            assert in_force(directory)
            # Kept for a statement of its signer's about the key it was sent beside: it ends nothing.
            assert put(directory, sent) is None
            assert in_force(directory)
            sent = withdrawal_of(honest, about)
            assert put(directory, sent) is None
        else:
            assert put(directory, sent) is None
    assert withdrawn(directory)
    assert put(directory, sent) is None
    assert withdrawn(directory)
    assert [r["attestation_type"] for r in issued(directory, USER.key_id)].count("withdraws") == 1
    [row] = issued(directory, JUNK.key_id)
    assert row["attestation_id"] == taken and row["attestation_envelope"]["n"] == 9


# --- A guardian's withdrawal beside a stranger's row ---------------------------------------------

# A stranger's row is stored first under an id; a third key's statement under it about a minor,
# naming the minor as its subject, is kept aside. The minor's guardian (the granter of a live
# consent-revocation grant into it) withdraws that statement by the id: in either order it reaches
# the third key's statement (rule 3), not the stranger's row. Without the grant it ends nothing.
# Either way the guardian's own score of the minor still weighs: the withdrawal named a statement
# of another key's, and takes back none of its signer's.
@pytest.mark.parametrize("withdrawal_first", [False, True], ids=["statement-first", "withdrawal-first"])
@pytest.mark.parametrize("guardian", [True, False], ids=["guardian", "no-grant"])
def test_a_guardians_withdrawal_reaches_a_third_keys_statement_about_its_minor_under_a_taken_id(
        guardians, withdrawal_first, guardian):
    engine = guardians
    d.signed(engine, d.U1, d.MINOR, "scores", {"dimension": "care:v1", "score": 1})

    def third_keys_statement(held, taken):
        d.signed(held, d.C, d.MINOR, "scores", {"dimension": "helpfulness:v2", "score": 1,
                                                "subject_key_ids": [d.MINOR.key_id]},
                 attestation_id=taken, subject_key_ids=[d.MINOR.key_id])

    taken, w = d.guardian_beside_a_stranger(engine, guardian, withdrawal_first, third_keys_statement, d.MINOR)
    assert taken in [r["attestation_id"] for r in d.issued(engine, d.C)]
    [row] = d.issued(engine, d.STRANGER)
    assert row["attestation_id"] == taken and row["attestation_envelope"]["score"] == 2
    if guardian:
        [stored] = [r for r in d.issued(engine, d.U1) if r["attestation_id"] == w]
        assert (stored["attested_key_id"], stored["withdraws_admission_rule"]) == (d.MINOR.key_id, 3)
    else:
        assert w not in [r["attestation_id"] for r in d.issued(engine, d.U1)]
    topology = json.loads(engine.federation_directory_query(json.dumps({"granter_key": d.U1.key_id})))
    assert [(e["from_key"], e["purpose"]) for e in topology["edges"]] == [(d.MINOR.key_id, "care:v1")]


# Other keys' rows stored under the id of a statement about a guardian's minor, before or after it
# and the guardian's withdrawal by the id, their bytes signing the id: one names the minor as its
# subject but is about its signer's own key (D: bound to it, the withdrawal would wait beside it for
# a statement about another key), another is about the minor and names it (K: bound to it, the
# withdrawal would count by the power the guardian holds over K, not over the statement it names).
# The statement S is the minor's own, about another key (rule 4), or a third key's naming the minor,
# about the minor or about another key (rule 3); the withdrawal W, in its three-member wire form, is sent beside what S is
# about. In every order it ends S by S's rule, as in the controls with no other row; without the
# grant it ends nothing. The other rows stay as stored, and the guardian's own score of its minor
# still weighs.
GUARDED = {"minors-own": (d.MINOR, d.T, 4), "third-keys-about-the-minor": (d.C, d.MINOR, 3),
           "third-keys-naming-the-minor": (d.C, d.T, 3)}
CROWDED = {"control-statement-first": "SW", "control-withdrawal-first": "WS", "deflecting-row-first": "DKSW",
           "capturing-row-first": "KDSW", "withdrawal-between-the-rows": "DWKS",
           "withdrawal-ahead-of-the-statement": "DKWS", "withdrawal-first": "WDKS", "statement-first": "SDKW",
           "withdrawal-after-the-capturing-row": "KWDS"}


@pytest.mark.parametrize("order", list(CROWDED))
@pytest.mark.parametrize("statement", list(GUARDED))
@pytest.mark.parametrize("guardian", [True, False], ids=["guardian", "no-grant"])
def test_a_guardians_withdrawal_ends_the_statement_it_names_whatever_rows_other_keys_file_about_its_minor(
        guardians, guardian, statement, order):
    engine = guardians
    signer, about, rule = GUARDED[statement]
    d.signed(engine, d.U1, d.MINOR, "scores", {"dimension": "care:v1", "score": 1})
    if guardian:
        d.consent_revocation(engine, d.U1, d.MINOR)
    taken = str(uuid.uuid4())
    naming = {"subject_key_ids": [d.MINOR.key_id], "attestation_id": taken}
    sends = {"D": (d.STRANGER, d.STRANGER, dict(naming)), "K": (d.B, d.MINOR, dict(naming)),
             "S": (signer, about, {"subject_key_ids": [d.MINOR.key_id]} if signer == d.C else {})}
    held = {}
    for step, (by, of, extra) in sends.items():
        held[step] = d.Held()
        d.signed(held[step], by, of, "scores", dict({"dimension": "helpfulness:v2", "score": 2}, **extra),
                 attestation_id=taken, subject_key_ids=extra.get("subject_key_ids", []))
    held["W"] = d.Held()
    w = d.withdraw(held["W"], d.U1, about, ref=taken)
    sent = ""
    for step in CROWDED[order]:
        if step == "W" and not guardian and ("S" in sent or ("K" in sent and about == d.MINOR)):
            # Judged against a row the key holds no power over, about the key it was sent beside,
            # which it names as sent, it ends nothing and answers so. Beside rows about other keys
            # it is kept for a statement not stored yet, and answered so.
            raises(ValueError, "federation_withdraws_not_admitted", engine.put_attestation, held[step].json)
        else:
            assert engine.put_attestation(held[step].json) is None
        sent += step
    if guardian:
        [stored] = [r for r in d.issued(engine, d.U1) if r["attestation_id"] == w]
        assert (stored["attested_key_id"], stored["withdraws_admission_rule"]) == (about.key_id, rule)
    else:
        assert w not in [r["attestation_id"] for r in d.issued(engine, d.U1)]
    assert taken in [r["attestation_id"] for r in d.issued(engine, signer)]
    for key in (d.STRANGER, d.B) if len(sent) > 2 else ():
        [row] = d.issued(engine, key)
        assert row["attestation_id"] == taken and row["attestation_envelope"]["score"] == 2
    topology = json.loads(engine.federation_directory_query(json.dumps({"granter_key": d.U1.key_id})))
    assert [(e["from_key"], e["purpose"]) for e in topology["edges"]] == [(d.MINOR.key_id, "care:v1")]


# A stranger's row R under the id of the minor's statement S (about T) names the guardian as its
# subject, which gives the guardian a power over R; the guardian's withdrawal W of S, in its
# three-member wire form, is sent beside T. In every order it ends S by the guardian's rule, as in
# the controls with no other row: R, stored first or arriving while W waits, neither takes W from
# S nor binds it to itself.
NAMING_THE_GUARDIAN = {"control-statement-first": "SW", "control-withdrawal-first": "WS", "row-first": "RSW",
                       "row-then-withdrawal": "RWS", "row-while-kept": "WRS", "statement-first": "SRW"}


@pytest.mark.parametrize("order", list(NAMING_THE_GUARDIAN))
def test_a_guardians_withdrawal_is_not_taken_by_a_row_naming_the_guardian_under_its_id(guardians, order):
    engine = guardians
    d.consent_revocation(engine, d.U1, d.MINOR)
    taken = str(uuid.uuid4())
    held = {step: d.Held() for step in "RSW"}
    d.signed(held["R"], d.STRANGER, d.STRANGER, "scores",
             {"dimension": "helpfulness:v2", "score": 2, "subject_key_ids": [d.U1.key_id], "attestation_id": taken},
             attestation_id=taken, subject_key_ids=[d.U1.key_id])
    d.signed(held["S"], d.MINOR, d.T, "scores", {"dimension": "helpfulness:v2", "score": 2}, attestation_id=taken)
    w = d.withdraw(held["W"], d.U1, d.T, ref=taken)
    for step in NAMING_THE_GUARDIAN[order]:
        assert engine.put_attestation(held[step].json) is None
    [stored] = [r for r in d.issued(engine, d.U1) if r["attestation_id"] == w]
    assert (stored["attested_key_id"], stored["withdraws_admission_rule"]) == (d.T.key_id, 4)
    if "R" in NAMING_THE_GUARDIAN[order]:
        [row] = d.issued(engine, d.STRANGER)
        assert row["attestation_id"] == taken and row["attestation_envelope"]["score"] == 2


# --- A signer's own row under an id it did not sign ----------------------------------------------------

def scores_edges(engine, dimension="helpfulness:v2"):
    topology = json.loads(engine.federation_directory_query(json.dumps({"granter_key": USER.key_id})))
    return [e for e in topology["edges"] if e["purpose"] == dimension]


# A relay files one of the signer's statements whose bytes do not state its id under the id of the
# signer's next statement, which signs it. That id was only the relay's word: the statement that
# signs it is stored, in either order with its withdrawal, and the withdrawal by the id ends it and
# nothing else of the signer's. The control is the earlier statement under its own id.
@pytest.mark.parametrize("relayed", [False, True], ids=["control", "relayed-under-the-next-id"])
@pytest.mark.parametrize("withdrawn_first", [False, True], ids=["statement-first", "withdrawal-first"])
def test_a_statement_signing_its_id_is_not_refused_by_its_signers_row_filed_under_it(
        directory, relayed, withdrawn_first):
    honest = owner_binding(states_id=True)
    taken = honest["attestation_id"]
    earlier = scored(attestation_id=taken if relayed else None)
    assert put(directory, earlier) is None
    assert scores_edges(directory)
    if withdrawn_first:
        assert put(directory, withdrawal_of(honest, NODE)) is None
    assert put(directory, honest) is None
    if not withdrawn_first:
        assert owned(directory) == (USER.key_id, "true", [USER.key_id])
        assert put(directory, withdrawal_of(honest, NODE)) is None
    assert owned(directory) == (None, "false", [])
    # The earlier statement stays where it was filed, in force.
    assert scores_edges(directory)
    mine = {r["attestation_type"]: r["attestation_id"] for r in issued(directory, USER.key_id)}
    assert mine["delegates_to"] == taken and mine["scores"] == earlier["attestation_id"]
    # The withdrawal sent again is the one stored.
    assert put(directory, withdrawal_of(honest, NODE)) is None
    assert owned(directory) == (None, "false", [])


# The same the other way round: the relayed row is the signer's owner binding, the statement that
# signs the id a score. The withdrawal of the score ends the score alone, in every read that weighs
# a withdrawal named by its id (the owner and steward reads here, the scores' edges above).
@pytest.mark.parametrize("relayed", [False, True], ids=["control", "relayed-under-the-next-id"])
@pytest.mark.parametrize("withdrawn_first", [False, True], ids=["statement-first", "withdrawal-first"])
def test_a_withdrawal_of_the_statement_signing_its_id_leaves_the_row_filed_beside_it(
        directory, relayed, withdrawn_first):
    honest = scored(states_id=True)
    earlier = owner_binding(attestation_id=honest["attestation_id"] if relayed else None)
    assert put(directory, earlier) is None
    if withdrawn_first:
        assert put(directory, withdrawal_of(honest, SUBJECT)) is None
    assert put(directory, honest) is None
    if not withdrawn_first:
        assert scores_edges(directory)
        assert put(directory, withdrawal_of(honest, SUBJECT)) is None
    assert scores_edges(directory) == []
    assert owned(directory) == (USER.key_id, "true", [USER.key_id])


# Only the signer's statement that signs the id outranks its row that does not: where the row
# under the id signs it, the signer's second statement under it is a conflict. Where neither does,
# the id was a sender's word for both, and the second is stored beside the first.
@pytest.mark.parametrize("first_states, second_states", [(False, False), (True, True), (True, False)])
def test_a_signers_second_statement_under_an_id_it_signed_is_a_conflict(
        directory, first_states, second_states):
    first = scored(states_id=first_states)
    assert put(directory, first) is None
    second = owner_binding(attestation_id=first["attestation_id"], states_id=second_states)
    if first_states:
        raises(ValueError, "federation_conflict", put, directory, second)
        assert owned(directory) == (None, "false", [])
    else:
        assert put(directory, second) is None
        assert owned(directory) == (USER.key_id, "true", [USER.key_id])
    assert scores_edges(directory)


# So with revocations: the signer's revocation that does not state its id, filed by a relay under
# the id of its next one that signs it, refuses that one nothing, and a copy of it weakens its own
# row alone.
@pytest.mark.parametrize("relayed", [False, True], ids=["control", "relayed-under-the-next-id"])
def test_a_revocation_signing_its_id_is_not_refused_by_its_signers_row_filed_under_it(directory, relayed):
    honest = revocation(USER, n=2, states_id=True)
    earlier = revocation(USER, n=1, revocation_id=honest["revocation_id"] if relayed else None)
    assert put_revocation(directory, earlier) is None
    assert put_revocation(directory, honest) is None
    def mine(field):
        return {r["revocation_envelope"]["n"]: r[field] for r in json.loads(directory.revocations_for(USER.key_id))}

    assert mine("revocation_id") == {1: earlier["revocation_id"], 2: honest["revocation_id"]}
    assert put_revocation(directory, dict(earlier, effective_at=ts(30))) is None
    assert mine("effective_at") == {1: ts(30), 2: ts(2)}


@pytest.mark.parametrize("first_states, second_states", [(False, False), (True, True), (True, False)])
def test_a_revokers_second_revocation_under_an_id_it_signed_or_never_signed_is_a_conflict(
        directory, first_states, second_states):
    first = revocation(USER, n=1, states_id=first_states)
    assert put_revocation(directory, first) is None
    second = revocation(USER, n=2, revocation_id=first["revocation_id"], states_id=second_states)
    raises(ValueError, "federation_conflict", put_revocation, directory, second)
    assert [r["revocation_envelope"]["n"] for r in json.loads(directory.revocations_for(USER.key_id))] == [1]


# A copy of the signer's statement the relay filed under the id weakens that row alone, never the
# signer's statement beside it that signs the id (the control: the copy's row under its own id).
@pytest.mark.parametrize("relayed", [False, True], ids=["control", "relayed-under-the-next-id"])
def test_a_copy_weakens_only_its_own_row_under_an_id(directory, relayed):
    honest = owner_binding(states_id=True)
    earlier = scored(attestation_id=honest["attestation_id"] if relayed else None)
    assert put(directory, earlier) is None
    assert put(directory, honest) is None
    assert put(directory, dict(earlier, expires_at="2026-01-02T00:00:03Z", weight=0.1)) is None
    rows = {r["attestation_type"]: (r.get("expires_at"), r.get("weight")) for r in issued(directory, USER.key_id)}
    assert rows == {"scores": ("2026-01-02T00:00:03Z", 0.1), "delegates_to": (None, None)}
    assert owned(directory) == (USER.key_id, "true", [USER.key_id])



# A relay files the signer's holder claim (its bytes stating no id) under the id of the
# signer's next statement, which signs it: the signer's withdrawal by that id ends that statement
# alone, the signer still holding the bytes (the control: the claim under its own id).
@pytest.mark.parametrize("relayed", [False, True], ids=["control", "relayed-under-the-next-id"])
def test_a_withdrawal_of_a_signed_id_leaves_the_claim_a_relay_filed_under_it(directory, relayed):
    blob_held_by_subject(directory)
    honest = scored(states_id=True)
    claim = holder_claim(attestation_id=honest["attestation_id"] if relayed else None)
    # Asserted a moment ago, so that it stands inside the holder window too.
    just_now = (datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=1)).strftime(
        "%Y-%m-%dT%H:%M:%SZ")
    claim.update(asserted_at=just_now, scrub_timestamp=just_now, pqc_completed_at=just_now)
    assert put(directory, claim) is None
    assert put(directory, honest) is None
    assert put(directory, withdrawal_of(honest, SUBJECT)) is None
    assert not scores_edges(directory)
    assert USER.key_id in holders(directory)
    assert json.loads(directory.list_held_by_json(USER.key_id)) == [ADDRESS]
    # Nor does it count as the signer's withdrawn claim of the bytes, which a new claim would have
    # to outdate.
    again = attestation(USER, USER, TAG, {"evidence_refs": [ADDRESS], "kind": "holds_bytes", "n": 2}, n=8)
    assert put(directory, again) is None


# The signer's statement that signs its id, and one of its earlier statements a relay sends under
# that id without it signing it, at the same instant from two processes released together from
# the lock wait of their writes: the statement that signs the id is stored on its first send,
# every round, whichever comes first.
@pytest.mark.parametrize("kind", ["attestation", "revocation"])
def test_a_statement_signing_its_id_races_its_signers_row_a_relay_files_under_it(file_dsn, tmp_path, kind):
    engine = rodad_ovizara.Engine(file_dsn, "test-deployment-key")
    engine.put_public_key(text(record(USER, identity_type="user")))
    folder = pathlib.Path(__file__).parent
    lock = write_lock(file_dsn, f"reruzuver.federation_{kind}s")
    for n in range(12):
        taken = str(uuid.uuid4())
        if kind == "revocation":
            honest = revocation(USER, n=30 + n, revocation_id=taken, states_id=True)
            relayed = revocation(USER, n=10 + n, revocation_id=taken)
        else:
            honest = attestation(USER, USER, "scores", {"dimension": "helpfulness:v2", "score": 1, "n": n}, n=30 + n,
                                 attestation_id=taken, states_id=True)
            relayed = attestation(USER, USER, "scores", {"dimension": "care:v1", "score": 1, "n": n}, n=10 + n,
                                  attestation_id=taken)
        argv = [[str(folder), file_dsn, kind, json.dumps(rec)] for rec in (honest, relayed)]
        envs = [{"NUVRA_DATA_DIR": str(tmp_path / f"r{n}" / f"data{i}")} for i in range(2)]
        answers, at_once = race(argv, tmp_path / f"r{n}", envs, lock)
        assert at_once, "the statement and its relayed row never ran at the same time"
        assert answers[0] is None, n
        if kind == "revocation":
            mine = json.loads(engine.revocations_for(USER.key_id))
            assert 30 + n in [r["revocation_envelope"]["n"] for r in mine if r["revocation_id"] == taken]
        else:
            assert taken in [r["attestation_id"] for r in issued(engine, USER.key_id)
                             if r["attestation_envelope"].get("attestation_id") == taken]


# So with a withdrawal that signs its id and arrives ahead of its target: the signer's statement a
# relay filed under that id without it signing it does not refuse it, and once its target arrives
# the withdrawal ends it.
@pytest.mark.parametrize("relayed", [False, True], ids=["control", "relayed-under-the-withdrawals-id"])
def test_a_withdrawal_signing_its_id_is_kept_beside_its_signers_row_filed_under_it(directory, relayed):
    binding = owner_binding()
    withdrawal = withdrawal_of(binding, NODE)
    withdrawal = attestation(USER, NODE, "withdraws", withdrawal["attestation_envelope"], n=6, states_id=True)
    earlier = scored(attestation_id=withdrawal["attestation_id"] if relayed else None)
    assert put(directory, earlier) is None
    assert put(directory, withdrawal) is None
    assert put(directory, binding) is None
    assert owned(directory) == (None, "false", [])
    assert scores_edges(directory)



# The signer's withdrawal W as a relay re-files it (r): under the id of the very statement S it
# names, ahead of S, alone or beside a stranger's row R under that id that names the signer (then
# beside R's key, which R's power would bind it to). It is refused, and it shuts nothing out: S is
# stored and in force, and the signer's own copy of W ends it. The control: the signer's copy alone.
RE_FILED = {"control": "WS", "re-filed-ahead": "rWS", "re-filed-beside-a-strangers-row": "RrSW"}


@pytest.mark.parametrize("way", list(RE_FILED))
@pytest.mark.parametrize("kind", list(BESIDE_A_STRANGER))
def test_a_withdrawal_under_the_id_it_names_shuts_nothing_out(directory, kind, way):
    build, stage, about, in_force, withdrawn = BESIDE_A_STRANGER[kind]
    if stage:
        stage(directory)
    honest = build()
    taken = honest["attestation_id"]
    sent = withdrawal_of(honest, about)
    re_filed = dict(sent, attestation_id=taken, attested_key_id=JUNK.key_id if "R" in RE_FILED[way] else about.key_id)
    for step in RE_FILED[way]:
        if step == "r":
            raises(ValueError, "federation_invalid_argument", put, directory, re_filed)
        else:
            other = junk(taken, states_id=True, names_signer=True)
            assert put(directory, {"R": other, "S": honest, "W": sent}[step]) is None
        if step == "S" and "W" not in RE_FILED[way].split("S")[0]:
            assert in_force(directory)
    assert withdrawn(directory)
    assert taken in [r["attestation_id"] for r in issued(directory, USER.key_id)
                     if r["attestation_type"] == honest["attestation_type"]]

# The signer also scores the stranger's key, under an id of its own. A stranger's row R under the
# id of the signer's score S about SUBJECT names the signer as its subject; the signer's withdrawal
# W of S (three members, no subject) is relayed beside the stranger's key, which binds it to R
# until S arrives (the honest control: beside SUBJECT). Once S is stored, W takes back S alone: the
# signer's score of the stranger's key still weighs in the directory query, in every order.
@pytest.mark.parametrize("order", ["RWS", "WRS", "RSW"])
@pytest.mark.parametrize("relayed", [False, True], ids=["honest", "relayed-beside-the-strangers-key"])
def test_a_withdrawal_relayed_beside_another_key_takes_back_no_other_statement_of_its_signer(
        directory, relayed, order):
    of_the_stranger = attestation(USER, JUNK, "scores", {"dimension": "care:v1", "score": 1,
                                                         "attested_key_id": JUNK.key_id}, n=3)
    assert put(directory, of_the_stranger) is None
    honest = BESIDE_A_STRANGER["score"][0]()
    sent = withdrawal_of(honest, JUNK if relayed else SUBJECT)
    other = junk(honest["attestation_id"], states_id=True, names_signer=True)
    for step in order:
        if step == "W" and relayed and order == "RSW":  # kept, ending nothing of the signer's own score
            assert put(directory, sent) is None
            sent = withdrawal_of(honest, SUBJECT)
        assert put(directory, {"R": other, "S": honest, "W": sent}[step]) is None
    assert weights(directory) == [(JUNK.key_id, "care:v1", 1.0)]


# A holder's claim is kept under an id another holder's claim was stored first under (or the other
# way round), for the same bytes or others; the other holder is a key the engine evicts, or the
# engine itself (the control: the honest claim under an id of its own). Evicting the other holder
# ends its claim alone: the honest holder still holds its bytes, and the evicted one holds nothing.
@pytest.mark.parametrize("same_bytes", [False, True], ids=["other-bytes", "same-bytes"])
@pytest.mark.parametrize("order", ["control", "honest-claim-first", "evicted-claim-first"])
@pytest.mark.parametrize("evicted", ["another-key", "the-engine"])
def test_evicting_a_holder_ends_no_other_holders_claim_under_its_id(node, evicted, order, same_bytes):
    engine, _, own = node
    taken = str(uuid.uuid4())
    honest_id = str(uuid.uuid4()) if order == "control" else taken
    actor = b.A.key_id if evicted == "another-key" else own
    honest_data, evicted_data = b"the honest holder's bytes", b"the evicted holder's bytes"
    honest_address = b.sha(honest_data)
    evicted_address = honest_address if same_bytes else b.sha(evicted_data)

    def honest_claim():
        b.store_inline(engine, honest_data)
        b.claim(engine, b.B, honest_address, att_id=honest_id)

    def evicted_claim():
        if evicted == "the-engine":
            b.own_put(engine, own, honest_data if same_bytes else evicted_data, n=uuid.UUID(taken))
        else:
            b.store_inline(engine, honest_data if same_bytes else evicted_data)
            b.claim(engine, b.A, evicted_address, att_id=taken)

    for send in (evicted_claim, honest_claim) if order == "evicted-claim-first" else (honest_claim, evicted_claim):
        send()
    assert actor in b.holders(engine, evicted_address)[0]
    report = json.loads(engine.evict_actor_json(actor, "2026-03-01T00:00:00Z"))
    assert (report["withdraws_emitted"], report["withdraws_failed"]) == (1, 0)
    assert b.holders(engine, honest_address) == ([b.B.key_id], [b.B.key_id])
    assert actor not in b.holders(engine, evicted_address)[0]
    assert engine.list_held_by_json(actor) == "[]"
    assert json.loads(engine.list_held_by_json(b.B.key_id)) == [honest_address]


# --- Age bands beside a signer's row under an id it did not sign ---------------------------------

def age_of(engine):
    return json.loads(engine.age_band_fine_json(SUBJECT.key_id))


def declared(band, n, **kw):
    envelope = {"attestation_type": f"age_self_declared:{band}", "attested_key_id": SUBJECT.key_id,
                "asserted_at": ts(n)}
    return attestation(SUBJECT, SUBJECT, f"age_self_declared:{band}", envelope, n=n, **kw)


# The statement that signs the id, beside the key's age declaration 16_17 a relay filed under it:
# (its builder, the band read while both stand).
SIGNING_THE_ID = {
    "a score": (lambda **kw: attestation(SUBJECT, SUBJECT, "scores", {"dimension": "helpfulness:v2", "score": 1,
                                                                      "attested_key_id": SUBJECT.key_id}, n=3, **kw),
                "16_17"),
    "another declaration": (lambda **kw: declared("13_15", 3, **kw), "13_15"),
}


# A key declares its age; a relay files that declaration (its bytes stating no id) under the id of
# the key's next statement, which signs it. The key's withdrawal of that id, in its three-member
# form, takes back that statement alone: the declaration it never named still gives the key's age
# (the control: the declaration under an id of its own).
@pytest.mark.parametrize("relayed", [False, True], ids=["control", "relayed-under-the-next-id"])
@pytest.mark.parametrize("kind", list(SIGNING_THE_ID))
def test_a_withdrawal_of_a_signed_id_leaves_the_age_declared_under_it(directory, kind, relayed):
    build, both = SIGNING_THE_ID[kind]
    signing = build(states_id=True)
    taken = signing["attestation_id"]
    assert put(directory, declared("16_17", 2, attestation_id=taken if relayed else None)) is None
    assert put(directory, signing) is None
    assert age_of(directory) == both
    envelope = {"kind": "withdraws", "references_attestation_id": taken,
                "references_attestation_type": signing["attestation_type"]}
    assert put(directory, attestation(SUBJECT, SUBJECT, "withdraws", envelope, n=6)) is None
    assert age_of(directory) == "16_17"


# --- A holder's claim under the id of the engine's own statement -----------------------------------

# The engine signs a statement (its bytes stating its id): a score of the holder it evicts or of
# another key, or its own age; a holder files its claim under that id (the control: under an id of
# its own). Evicting the holder ends its claim, answered as emitted, and takes back neither the
# engine's score of another key nor its age: the engine's statement under the id is not what an
# eviction names.
@pytest.mark.parametrize("about", ["another-key", "the-holder", "its-own-age"])
@pytest.mark.parametrize("taken", [False, True], ids=["control", "under-the-engines-id"])
def test_a_claim_filed_under_the_engines_statements_id_is_evicted(node, taken, about):
    engine, _, own = node
    if about == "its-own-age":
        engines_id = engine.emit_attestation(json.dumps({
            "attestation_type": "age_self_declared:16_17", "attestation_envelope": {}}))
    else:
        engines_id = engine.emit_attestation(json.dumps({
            "attestation_type": "scores", "attested_key_id": b.B.key_id if about == "another-key" else b.A.key_id,
            "attestation_envelope": {"dimension": "helpfulness:v2", "score": 1}}))
    data = b"bytes a holder claims under the engine's id"
    b.store_inline(engine, data)
    b.claim(engine, b.A, b.sha(data), att_id=engines_id if taken else None)
    assert b.A.key_id in b.holders(engine, b.sha(data))[0]
    report = json.loads(engine.evict_actor_json(b.A.key_id, "2026-03-01T00:00:00Z"))
    assert (report["withdraws_emitted"], report["withdraws_failed"]) == (1, 0)
    assert b.A.key_id not in b.holders(engine, b.sha(data))[0]
    assert engine.list_held_by_json(b.A.key_id) == "[]"
    if about == "another-key":
        topology = json.loads(engine.federation_directory_query(json.dumps({"granter_key": own})))
        assert [e["purpose"] for e in topology["edges"]] == ["helpfulness:v2"]
    if about == "its-own-age":
        assert json.loads(engine.age_band_fine_json(own)) == "16_17"
    assert engines_id in [r["attestation_id"] for r in issued(engine, own)]


# --- What a withdrawal by id takes back in the directory query -------------------------------------

# The signer scores the stranger's key under an id of its own (its score C). A stranger's row R,
# about the stranger's own key, is stored under the id of the signer's score S of SUBJECT and names
# the signer as its subject, which gives the signer a power over it. The signer's withdrawal of S
# in its three-member wire form names no subject: sent beside the stranger's key (W) it is bound to
# R while S is not stored; the honest copy (H) is sent beside SUBJECT. Either takes back what S is
# about and nothing else of the signer's: until S arrives, none of its scores; once S is stored, S.
# A withdrawal whose envelope names the stranger's key as its subject (P, with no reference; Q,
# referring to R's id) keeps its meaning by pair: it takes back the signer's scores of that key.
WEIGHED = {
    "beside-the-strangers-row": "RW", "ahead-of-the-strangers-row": "WR", "then-the-statement": "RWS",
    "statement-after-both": "WRS", "statement-between": "RSW", "honest-beside-the-row": "RH",
    "honest-then-the-statement": "RHS", "control-withdrawal-first": "HS", "control-statement-first": "SH",
    "relayed-ahead-of-the-statement": "WS", "subject-named": "RP", "subject-named-by-reference": "RQS",
}


@pytest.mark.parametrize("case", list(WEIGHED))
def test_a_withdrawal_by_id_takes_back_in_the_directory_query_only_what_it_names(directory, case):
    of_the_stranger = attestation(USER, JUNK, "scores", {"dimension": "care:v1", "score": 1,
                                                         "attested_key_id": JUNK.key_id}, n=3)
    assert put(directory, of_the_stranger) is None
    honest = BESIDE_A_STRANGER["score"][0]()
    taken = honest["attestation_id"]
    of_the_key = {"kind": "withdraws", "attested_key_id": JUNK.key_id, "asserted_at": ts(7)}
    sends = {"R": junk(taken, states_id=True, names_signer=True), "S": honest,
             "W": withdrawal_of(honest, JUNK), "H": withdrawal_of(honest, SUBJECT),
             "P": attestation(USER, JUNK, "withdraws", of_the_key, n=7),
             "Q": attestation(USER, JUNK, "withdraws", dict(of_the_key, references_attestation_id=taken,
                                                            references_attestation_type="scores"), n=7)}
    sent = ""
    for step in WEIGHED[case]:
        if step == "W" and "S" in sent:  # kept beside another key, ending nothing of the signer's own score
            assert put(directory, sends[step]) is None
            assert sorted(weights(directory)) == sorted([(SUBJECT.key_id, "helpfulness:v2", 1.0),
                                                         (JUNK.key_id, "care:v1", 1.0)])
            step = "H"
        assert put(directory, sends[step]) is None
        sent += step
        expected = [] if {"P", "Q"} & set(sent) else [(JUNK.key_id, "care:v1", 1.0)]
        if "S" in sent and not {"W", "H"} & set(sent):
            expected.append((SUBJECT.key_id, "helpfulness:v2", 1.0))
        assert sorted(weights(directory)) == sorted(expected), sent
    if "R" in sent:
        [row] = issued(directory, JUNK.key_id)
        assert row["attestation_id"] == taken and row["attestation_envelope"]["n"] == 9


# --- The engine's own withdrawal under the id of its other statement --------------------------------

# The engine binds NODE (X), withdraws the binding (W, whose bytes state no id of their own) and
# grants A a scope (Y, whose bytes state its id). A relay carries W to a peer under Y's id, so the
# peer holds two statements of one signer under that id, in these orders. Kept ahead of X, W took
# the id before Y came: once X arrives it ends X, as it answered. Sent where Y already holds the id
# it is refused as the signer's second statement under it and ends nothing. The control: W under
# its own id. Either way the engine's own copy of W ends X, and Y still stands under its id.
UNDER_ITS_SIGNERS_ID = {"kept-then-the-ids-holder": "WYX", "the-ids-holder-then-kept": "YWX",
                        "kept-then-its-target": "WXY", "its-target-then-sent": "XWY",
                        "its-target-and-the-ids-holder-then-sent": "XYW"}


@pytest.mark.parametrize("relayed", [False, True], ids=["control", "relayed-under-the-grants-id"])
@pytest.mark.parametrize("order", list(UNDER_ITS_SIGNERS_ID))
def test_the_engines_withdrawal_relayed_under_its_other_statements_id_ends_its_target_as_answered(
        emitter, second_dsn, order, relayed):
    engine, me = emitter
    x = engine.steward_bind(d.NODE.key_id, ["infra:relay"], "responsible_for")
    w = engine.revoke_delegation(x, d.NODE.key_id)
    y = engine.grant_delegation(d.A.key_id, ["s"], False)
    rows, peer = d.at_a_peer(engine, me, second_dsn, d.NODE, d.A)
    assert "attestation_id" not in rows[w]["attestation_envelope"]
    assert rows[y]["attestation_envelope"]["attestation_id"] == y

    def deliver(row):
        return peer.put_attestation(json.dumps({"attestation": dict(row, vazariv_row_hash="")}))

    def binding():
        return peer.owner_of_json(d.NODE.key_id), peer.is_steward_bound_json(d.NODE.key_id)

    in_force, ended = (json.dumps(me), "true"), ("null", "false")
    sent = dict(rows[w], attestation_id=y) if relayed else rows[w]
    refused = False
    for step, arrived in enumerate(UNDER_ITS_SIGNERS_ID[order]):
        if arrived != "W":
            assert deliver(rows[{"X": x, "Y": y}[arrived]]) is None
        elif relayed and "Y" in UNDER_ITS_SIGNERS_ID[order][:step]:
            raises(ValueError, "federation_conflict", deliver, sent)
            refused = True
        else:
            assert deliver(sent) is None
    assert binding() == (in_force if refused else ended)
    assert peer.reachable_under_scope(me, d.A.key_id, "s", 1) is True
    assert deliver(rows[w]) is None
    assert binding() == ended
    mine = json.loads(peer.list_attestations_by(me))
    assert [r["attestation_type"] for r in mine].count("withdraws") == 1
    assert [r["attestation_id"] for r in mine if r["attestation_envelope"].get("delegate_key_id") == d.A.key_id
            ] == [y]
    assert peer.reachable_under_scope(me, d.A.key_id, "s", 1) is True


# --- Two kept withdrawals of one signer under one id -----------------------------------------------

# The signer withdraws its score Z (in Y, whose bytes do not state the id) and, by a relay under Y's
# id, its score X; both arrive before their targets. The second is the signer's second statement
# under one id: refused, and X still weighs once both scores arrive. A stranger's withdrawal kept
# first under that id (of something that never arrives) changes none of it: the signer's kept Y is
# under a key of the store's own then, and is found by the id it was sent under.
@pytest.mark.parametrize("strangers_kept_first", [False, True], ids=["control", "stranger-kept-first"])
def test_a_signers_second_kept_withdrawal_under_one_id_is_refused_whatever_another_key_kept_under_it(
        directory, strangers_kept_first):
    z = attestation(USER, JUNK, "scores", {"dimension": "care:v1", "score": 1, "attested_key_id": JUNK.key_id}, n=3)
    x = attestation(USER, SUBJECT, "scores", {"dimension": "helpfulness:v2", "score": 1,
                                              "attested_key_id": SUBJECT.key_id}, n=2)
    y = withdrawal_of(z, JUNK, n=7)
    relayed = dict(withdrawal_of(x, SUBJECT, n=8), attestation_id=y["attestation_id"])
    if strangers_kept_first:
        assert put(directory, attestation(JUNK, JUNK, "withdraws", {
            "kind": "withdraws", "references_attestation_id": str(uuid.uuid4()),
            "references_attestation_type": "scores"}, n=9, attestation_id=y["attestation_id"])) is None
    assert put(directory, y) is None
    raises(ValueError, "federation_conflict", put, directory, relayed)
    assert put(directory, y) is None  # its own resend is still the kept copy
    for statement in (z, x):
        assert put(directory, statement) is None
    assert sorted(weights(directory)) == [(SUBJECT.key_id, "helpfulness:v2", 1.0)]


# --- A subject's withdrawal behind another key's row under the id ----------------------------------

# The relay's score R, about its own key, names the signer as its subject, which gives the signer a
# power over it; a stranger's junk J, stored first under R's id, gives it none. The signer's
# withdrawal W of that id in its wire form, sent beside R's key, reaches R in every order (rule 2);
# where R does not name the signer (the "not-named" case), it ends nothing. A stranger's row N
# about its own key that names the signer too, stored first or while W waits, is none W was sent
# beside: it neither takes W from R nor holds it waiting.
SUBJECTS_WITHDRAWAL = {"control": "RW", "control-kept": "WR", "junk-first": "JRW", "junk-then-withdrawal": "JWR",
                       "not-named": "JRW", "naming-junk-first": "NRW", "naming-junk-then-withdrawal": "NWR",
                       "naming-junk-while-kept": "WNR", "statement-then-naming-junk": "RNW"}


@pytest.mark.parametrize("case", list(SUBJECTS_WITHDRAWAL))
def test_a_subjects_withdrawal_reaches_the_row_naming_it_beside_another_keys_under_the_id(directory, case):
    from test_statement_signers import STRANGER
    taken = str(uuid.uuid4())
    named = case != "not-named"
    envelope = {"dimension": "helpfulness:v2", "score": 1, "attested_key_id": STRANGER.key_id}
    if named:
        envelope["subject_key_ids"] = [USER.key_id]
    r = attestation(STRANGER, STRANGER, "scores", envelope, n=4, attestation_id=taken)
    if named:
        r["subject_key_ids"] = [USER.key_id]
    w = attestation(USER, STRANGER, "withdraws", {"kind": "withdraws", "references_attestation_id": taken,
                                                  "references_attestation_type": "scores"}, n=6)
    sends = {"J": junk(taken, states_id=True), "N": junk(taken, states_id=True, names_signer=True), "R": r, "W": w}
    sent = ""
    for step in SUBJECTS_WITHDRAWAL[case]:
        # Refused where the row about the key it was sent beside is one it holds no power over;
        # beside the junk alone, about another key, it is kept and answered so.
        if step == "W" and "R" in sent and not named:
            raises(ValueError, "federation_withdraws_not_admitted", put, directory, w)
        else:
            assert put(directory, sends[step]) is None
        sent += step
    rows = [(x["attested_key_id"], x.get("withdraws_admission_rule")) for x in issued(directory, USER.key_id)
            if x["attestation_id"] == w["attestation_id"]]
    assert rows == ([(STRANGER.key_id, 2)] if named else [])
    assert taken in [x["attestation_id"] for x in issued(directory, STRANGER.key_id)]
    if "N" in SUBJECTS_WITHDRAWAL[case]:
        [row] = issued(directory, JUNK.key_id)
        assert row["attestation_id"] == taken and row["attestation_envelope"]["n"] == 9


# Y withdraws the signer's score Z, its bytes not stating its id; S withdraws its score X under Y's
# id, its bytes stating it: S is no second statement under an id only a sender gave Y, so it stands
# beside Y whether Y is stored or kept when S arrives (S stored drops no kept Y), and whatever a
# stranger kept first under the id. Each ends its score in every order, and a copy of either sent
# again is the one kept or stored.
BESIDE_A_KEPT_ONE = {"control-stored": "ZXYS", "both-kept": "YSZX", "released-the-other-way": "YSXZ",
                     "one-stored-one-kept": "ZYSX", "kept-then-stored": "YZSX", "stored-over-a-kept-one": "XYSZ"}


@pytest.mark.parametrize("order", list(BESIDE_A_KEPT_ONE))
@pytest.mark.parametrize("strangers_kept_first", [False, True], ids=["alone", "stranger-kept-first"])
def test_a_kept_withdrawal_signing_its_id_stands_beside_the_signers_kept_one_that_does_not(
        directory, strangers_kept_first, order):
    z = attestation(USER, JUNK, "scores", {"dimension": "care:v1", "score": 1, "attested_key_id": JUNK.key_id}, n=3)
    x = attestation(USER, SUBJECT, "scores", {"dimension": "helpfulness:v2", "score": 1,
                                              "attested_key_id": SUBJECT.key_id}, n=2)
    y = withdrawal_of(z, JUNK, n=7)
    s = attestation(USER, SUBJECT, "withdraws", {"kind": "withdraws", "references_attestation_id": x["attestation_id"],
                                                 "references_attestation_type": "scores"},
                    n=8, attestation_id=y["attestation_id"], states_id=True)
    if strangers_kept_first:
        assert put(directory, attestation(JUNK, JUNK, "withdraws", {
            "kind": "withdraws", "references_attestation_id": str(uuid.uuid4()),
            "references_attestation_type": "scores"}, n=9, attestation_id=y["attestation_id"])) is None
    sends = {"Z": z, "X": x, "Y": y, "S": s}
    for step in BESIDE_A_KEPT_ONE[order]:
        assert put(directory, sends[step]) is None
    assert weights(directory) == []
    for again in (y, s):
        assert put(directory, again) is None
    withdrawals = [r for r in issued(directory, USER.key_id) if r["attestation_type"] == "withdraws"]
    assert sorted(r["attested_key_id"] for r in withdrawals) == sorted([JUNK.key_id, SUBJECT.key_id])
    assert {r["attestation_id"] for r in withdrawals} == {y["attestation_id"]}


# --- Listings of the rows under one id ---------------------------------------------------------------

def delegation_to_the_subject(signer, n, **kw):
    envelope = {"kind": "delegates_to", "dimension": "self:delegates_to:v1", "delegate_key_id": SUBJECT.key_id,
                "scope": ["s"], "sub_delegation": False, "asserted_at": ts(n)}
    return attestation(signer, SUBJECT, "delegates_to", envelope, n=n, **kw)


# A stranger's grant to the same delegate under the id of the signer's grant (its bytes stating the
# id or not), stored before the signer's or after it, dated later or earlier: the delegate's
# listing shows both grants, each its signer's (the control: the stranger's grant under an id of
# its own).
@pytest.mark.parametrize("later", [False, True], ids=["dated-earlier", "dated-later"])
@pytest.mark.parametrize("stranger", ["control", "stating-the-id-before", "not-stating-it-before",
                                      "stating-the-id-after"])
def test_the_delegates_listing_shows_each_grant_filed_under_one_id(directory, stranger, later):
    honest = delegation_to_the_subject(USER, 5, states_id=stranger == "not-stating-it-before")
    taken = None if stranger == "control" else honest["attestation_id"]
    other = delegation_to_the_subject(JUNK, 9 if later else 1, attestation_id=taken,
                                   states_id=stranger != "not-stating-it-before")
    for rec in (honest, other) if stranger.endswith("after") else (other, honest):
        assert put(directory, rec) is None
    listed = json.loads(directory.delegations_to_json(SUBJECT.key_id))
    assert sorted((r["attesting_key_id"], r["attestation_id"]) for r in listed) == sorted(
        [(USER.key_id, honest["attestation_id"]), (JUNK.key_id, other["attestation_id"])])



# Paging through what is listed about a key, or through the revocations, whose rows tie on their
# time: a stranger's row holds the id of the signer's statement, which is stored beside it, and the
# signer's other statement of that time is under an id of its own. Every row is listed exactly
# once, each under the id it was sent under, whatever the page size (the control: no row of the
# stranger's under the signer's id).
LOW = "00000000-0000-4000-8000-000000000000"
NEXT = "00000000-0000-4000-8000-000000000001"


def all_pages(read, limit):
    seen, cursor = [], None
    for _ in range(10):
        page = json.loads(read(cursor, limit))
        seen += page["items"]
        if page["next_cursor"] is None:
            return seen
        cursor = json.dumps(page["next_cursor"])
    raise AssertionError("the pages never end")


@pytest.mark.parametrize("limit", [1, 2, 3])
@pytest.mark.parametrize("taken", [False, True], ids=["control", "taken"])
@pytest.mark.parametrize("kind", ["attestation", "revocation"])
def test_pages_list_each_row_once_beside_another_keys_under_one_id(directory, kind, taken, limit):
    honest_id = LOW if taken else str(uuid.uuid4())
    if kind == "attestation":
        def score(signer, dimension, attestation_id):
            return attestation(signer, SUBJECT, "scores", {"dimension": dimension, "score": 1,
                                                           "attested_key_id": SUBJECT.key_id}, n=2,
                               attestation_id=attestation_id, states_id=True)

        sends = [score(JUNK, "helpfulness:v2", LOW), score(USER, "helpfulness:v2", honest_id),
                 score(USER, "care:v1", NEXT)]
        for rec in sends:
            assert put(directory, rec) is None
        rows = all_pages(lambda cursor, n: directory.list_attestations_for(SUBJECT.key_id, cursor, n), limit)
        listed = [(r["attesting_key_id"], r["attestation_id"]) for r in rows]
        expected = [(r["attesting_key_id"], r["attestation_id"]) for r in sends]
    else:
        sends = [revocation(JUNK, n=2, revocation_id=LOW, states_id=True),
                 revocation(USER, n=2, revocation_id=honest_id, states_id=True),
                 revocation(SUBJECT, n=2, revocation_id=NEXT, states_id=True)]
        for rec in sends:
            assert put_revocation(directory, rec) is None
        rows = all_pages(lambda cursor, n: directory.list_revocations("{}", cursor, n, None), limit)
        listed = [(r["revoking_key_id"], r["revocation_id"]) for r in rows]
        expected = [(r["revoking_key_id"], r["revocation_id"]) for r in sends]
    assert sorted(listed) == sorted(expected)


# A relay files the signer's score E of SUBJECT (its bytes stating no id) under the id of the
# signer's next statement H, which signs it: its owner binding of the node, or a grant to SUBJECT.
# The signer's withdrawal W of H in its three-member wire form names another type than E's. Sent
# beside what H is about (honest) or beside E's subject (a relay's word), ahead of H, before E or
# after it: W waits for H and takes nothing from E, which stays in force at every step, and once H
# arrives W ends H alone.
WAITING_FOR_ITS_OWN = {"row-then-withdrawal": "EWH", "withdrawal-then-row": "WEH", "control": "WH"}
SIGNING_ITS_ID = {
    "owner binding": (lambda: owner_binding(states_id=True), NODE,
                      lambda e: owned(e) == (None, "false", [])),
    "grant to the scored key": (lambda: delegation_to_the_subject(USER, 5, states_id=True), SUBJECT,
                                lambda e: [edge.get("withdrawn_by") is not None for edge in
                                           json.loads(e.delegates_to_graph(USER.key_id, 1))["edges"]] == [True]),
}

def waiting():
    for statement, (_, about, _) in SIGNING_ITS_ID.items():
        for beside in ("what-it-is-about", "the-scores-subject"):
            if about == SUBJECT and beside == "the-scores-subject":
                continue
            for order in WAITING_FOR_ITS_OWN:
                yield pytest.param(statement, order, beside, id=f"{statement}-{order}-{beside}")


@pytest.mark.parametrize("statement, order, beside", list(waiting()))
def test_a_withdrawal_of_another_type_waits_for_the_statement_signing_its_id(directory, statement, order, beside):
    build, about, ended = SIGNING_ITS_ID[statement]
    honest = build()
    taken = honest["attestation_id"]
    earlier = scored(attestation_id=taken)
    sends = {"E": earlier, "H": honest,
             "W": withdrawal_of(honest, about if beside == "what-it-is-about" else SUBJECT)}
    sent = ""
    for step in WAITING_FOR_ITS_OWN[order]:
        assert put(directory, sends[step]) is None
        sent += step
        # Once W ends a grant to SUBJECT, the directory query takes back the signer's scores of
        # SUBJECT with it, by the pair of signer and key.
        if "E" in sent and not (about == SUBJECT and "W" in sent and "H" in sent):
            assert scores_edges(directory), sent
    assert ended(directory)
    if "E" in sent:
        mine = {r["attestation_type"]: r["attestation_id"] for r in issued(directory, USER.key_id)}
        assert mine["scores"] == taken and mine["delegates_to"] == taken


# --- A copy of a statement under another id -------------------------------------------------------

# A relay files the signer's statement S (its bytes stating no id) under an id of the relay's own
# (r); the signer's copy then arrives under S's own id and is that stored row, which keeps that id
# too. S is listed under r, the id the signer's reads show, and the signer's withdrawal W by S's own
# id, in its three-member wire form, ends it in every order (one kept until then is released when
# the copy under its id arrives), a holder claim as any other statement. The controls: S alone;
# "own-first": the signer's copy before the relay's.
UNDER_A_RELAYS_ID = {"control-statement-first": "SW", "control-withdrawal-first": "WS", "relayed-first": "rSW",
                     "withdrawal-between": "rWS", "withdrawal-first": "WrS", "own-first": "SrW"}


def withdrawals_listed(engine):
    return [r["attestation_type"] for r in issued(engine, USER.key_id)].count("withdraws")


@pytest.mark.parametrize("order", list(UNDER_A_RELAYS_ID))
@pytest.mark.parametrize("kind", list(BESIDE_A_STRANGER))
def test_a_statement_a_relay_filed_first_under_its_own_id_is_withdrawn_by_its_signers_id(directory, kind, order):
    build, stage, about, in_force, withdrawn = BESIDE_A_STRANGER[kind]
    if stage:
        stage(directory)
    honest = build()
    relays_id = str(uuid.uuid4())
    sends = {"S": honest, "r": dict(honest, attestation_id=relays_id), "W": withdrawal_of(honest, about)}
    sent = ""
    for step in UNDER_A_RELAYS_ID[order]:
        assert put(directory, sends[step]) is None
        sent += step
        if "W" not in sent:
            assert in_force(directory), sent
    filed = [r["attestation_id"] for r in issued(directory, USER.key_id)
             if r["attestation_type"] == honest["attestation_type"]]
    relayed_first = "r" in sent and sent.index("r") < sent.index("S")
    assert filed == [relays_id if relayed_first else honest["attestation_id"]]
    assert withdrawn(directory)
    assert withdrawals_listed(directory) == 1


# So in the delegation walks: a relay files the signer's grant to SUBJECT (its bytes stating no id)
# under an id of its own before the signer's copy arrives; the signer's withdrawal of the grant by
# the grant's own id ends it in the walk and the graph, and so does its withdrawal by the id the
# grant was filed under (the control: the grant alone, withdrawn by its id).
@pytest.mark.parametrize("by_the_relays_id", [False, True], ids=["by-its-own-id", "by-the-relays-id"])
@pytest.mark.parametrize("relayed", [False, True], ids=["control", "relayed-first-under-another-id"])
def test_a_grant_filed_first_under_a_relays_id_is_withdrawn_in_the_walks_by_either_id(directory, relayed,
                                                                                      by_the_relays_id):
    grant = delegation_to_the_subject(USER, 5)
    relays_id = str(uuid.uuid4())
    if relayed:
        assert put(directory, dict(grant, attestation_id=relays_id)) is None
    assert put(directory, grant) is None

    def withdrawn_in_the_graph():
        return [edge.get("withdrawn_by") is not None
                for edge in json.loads(directory.delegates_to_graph(USER.key_id, 1))["edges"]]

    assert directory.reachable_under_scope(USER.key_id, SUBJECT.key_id, "s", 1) is True
    assert withdrawn_in_the_graph() == [False]
    if relayed and by_the_relays_id:
        assert put(directory, withdrawal_of(dict(grant, attestation_id=relays_id), SUBJECT, n=7)) is None
    else:
        assert put(directory, withdrawal_of(grant, SUBJECT)) is None
    assert directory.reachable_under_scope(USER.key_id, SUBJECT.key_id, "s", 1) is False
    assert withdrawn_in_the_graph() == [True]


# The signer's owner binding is filed first under a relay's id; its copy under the binding's own id
# is that row, which keeps the id too. The signer's withdrawal by that id ends the binding, freeing
# the node; its score (whose bytes state no id) sent under that id is then stored as any fresh
# statement, which the withdrawal, whose signed reference names a delegation, does not end, nor does
# the withdrawal by the id the binding was filed under.
def test_a_copys_id_is_free_for_its_signers_next_statement(directory):
    binding = owner_binding()
    relays_id = str(uuid.uuid4())
    assert put(directory, dict(binding, attestation_id=relays_id)) is None
    assert put(directory, binding) is None
    assert put(directory, withdrawal_of(binding, NODE)) is None
    assert owned(directory) == (None, "false", [])
    assert put(directory, scored(attestation_id=binding["attestation_id"])) is None
    assert owned(directory) == (None, "false", [])
    assert scores_edges(directory)
    assert put(directory, withdrawal_of(dict(binding, attestation_id=relays_id), NODE, n=7)) is None
    assert owned(directory) == (None, "false", [])
    assert scores_edges(directory)


# A relay sends a copy of the signer's owner binding under the id of the signer's score H (whose
# bytes state no id), before H or after it, or with H held back. The copy is the binding's row and
# takes nothing: H is stored as any fresh statement, and the signer's withdrawal of H by that id
# (beside H's subject, or beside the node, the binding's key, where H is not stored) ends H alone,
# or waits for it, and the binding stays in force (the control: no copy).
@pytest.mark.parametrize("copy", ["none", "before-the-score", "after-the-score", "score-held-back"])
def test_a_copy_under_the_id_of_another_statement_of_its_signer_takes_no_withdrawal_from_it(directory, copy):
    binding = owner_binding()
    score = scored()
    assert put(directory, binding) is None
    relayed = dict(binding, attestation_id=score["attestation_id"])
    if copy in ("before-the-score", "score-held-back"):
        assert put(directory, relayed) is None
    stored = copy != "score-held-back"
    if stored:
        assert put(directory, score) is None
        assert scores_edges(directory)
    if copy == "after-the-score":
        assert put(directory, relayed) is None
    assert put(directory, withdrawal_of(score, SUBJECT if stored else NODE)) is None
    assert scores_edges(directory) == []
    assert owned(directory) == (USER.key_id, "true", [USER.key_id])
    assert withdrawals_listed(directory) == int(stored)


# The engine promotes a score of A (its bytes stating no id) and its withdrawal of it. A relay
# files the score at a peer under an id of its own before the engine's rows reach it: there the
# score's row is the relay's copy, which the engine's copy under the score's own id adds that id
# to, so the engine's withdrawal by it ends the score in either order, as it does without the
# relayed copy.
@pytest.mark.parametrize("withdrawal_first", [False, True], ids=["score-first", "withdrawal-first"])
@pytest.mark.parametrize("relayed", [False, True], ids=["control", "relayed-first-under-another-id"])
def test_the_engines_promoted_score_filed_first_under_a_relays_id_is_withdrawn_at_a_peer(
        emitter, second_dsn, relayed, withdrawal_first):
    engine, me = emitter

    def promoted(type_, envelope):
        local_id = engine.attestation_insert_local(json.dumps(
            {"attesting_key_id": me, "attested_key_id": d.A.key_id, "attestation_type": type_,
             "attestation_envelope": envelope}))
        assert engine.attestation_promote(local_id) is True
        return local_id

    x = promoted("scores", {"dimension": "care:v1", "score": 1, "attested_key_id": d.A.key_id})
    w = promoted("withdraws", {"kind": "withdraws", "dimension": "withdraws:v1", "references_attestation_id": x,
                               "references_attestation_type": "scores"})
    rows, peer = d.at_a_peer(engine, me, second_dsn, d.A)
    assert "attestation_id" not in rows[x]["attestation_envelope"]

    def deliver(row):
        return peer.put_attestation(json.dumps({"attestation": dict(row, vazariv_row_hash="")}))

    def weighed():
        topology = json.loads(peer.federation_directory_query(json.dumps({"granter_key": me})))
        return [e["from_key"] for e in topology["edges"] if e["purpose"] == "care:v1"]

    if relayed:
        assert deliver(dict(rows[x], attestation_id=str(uuid.uuid4()))) is None
        assert weighed() == [d.A.key_id]
    for row in (rows[w], rows[x]) if withdrawal_first else (rows[x], rows[w]):
        assert deliver(row) is None
    assert weighed() == []
    assert [r["attestation_type"] for r in json.loads(peer.list_attestations_by(me))].count("scores") == 1


# --- A copy sent under an id it was not first filed under ----------------------------------------

def set_the_stage(engine, stage):
    """The signer, a second user, the other keys, and what `stage` sets."""
    engine.put_public_key(text(record(USER, identity_type="user")))
    engine.put_public_key(text(record(SECOND_OWNER, identity_type="user")))
    register_the_others(engine)
    if stage:
        stage(engine)


OTHER_TAG = "holds_bytes:sha256:" + b.sha(b"another blob's bytes")[:8]
# The signer's stored statement, the withdrawal it keeps for an id X that no statement here is
# filed under, and their effect: (its builder, what sets the stage, the key the withdrawal is sent
# beside, the type its signed reference names, how its copy is sent under an id, in force, ended).
KEPT_FOR_ANOTHER = {
    "owner binding": (owner_binding, None, NODE, "delegates_to", put,
                      lambda e: owned(e) == (USER.key_id, "true", [USER.key_id]) and not second_owners_binding(e),
                      lambda e: owned(e) == (None, "false", []) and second_owners_binding(e)),
    "holder claim": (holder_claim, blob_held_by_subject, USER, OTHER_TAG, put,
                     lambda e: b.holders(e, ADDRESS) == (sorted([SUBJECT.key_id, USER.key_id]),) * 2,
                     lambda e: b.holders(e, ADDRESS) == ([SUBJECT.key_id],) * 2),
    "holder claim with its bytes": (
        holder_claim, blob_held_by_subject, USER, OTHER_TAG,
        lambda e, rec: e.put_blob_json(blob_with_claim(USER, attestation_id=rec["attestation_id"])),
        lambda e: b.holders(e, ADDRESS) == (sorted([SUBJECT.key_id, USER.key_id]),) * 2,
        lambda e: b.holders(e, ADDRESS) == ([SUBJECT.key_id],) * 2),
}


# The signer's withdrawal of an id X whose statement has not reached this node is kept (its signed
# reference naming a delegation, or a claim of another blob). A relay then sends a copy of the
# signer's stored statement, filed long before under its own id, under X: the copy is that row,
# which keeps X too. Where the withdrawal's signed reference names the statement's type (the owner
# binding, a delegation) it ends it, erring toward ending (the node then free for a second user);
# where it names another type (a claim of another blob) it ends nothing, and the holder stays
# listed. The control: the withdrawal names the statement's own id and its type, and ends it.
@pytest.mark.parametrize("copied", [False, True], ids=["control", "copy-under-the-kept-id"])
@pytest.mark.parametrize("kind", list(KEPT_FOR_ANOTHER))
def test_a_copy_under_the_id_of_a_kept_withdrawal_releases_only_what_it_names(store, kind, copied):
    engine, db = store
    build, stage, beside, named_type, send, in_force, ended = KEPT_FOR_ANOTHER[kind]
    set_the_stage(engine, stage)
    honest = build()
    assert put(engine, honest) is None
    kept = str(uuid.uuid4()) if copied else honest["attestation_id"]
    named = {"attestation_id": kept, "attestation_type": named_type if copied else honest["attestation_type"]}
    assert put(engine, withdrawal_of(named, beside)) is None
    if not copied:
        assert ended(engine)
        return
    assert withdrawals_listed(engine) == 0
    assert send(engine, dict(honest, attestation_id=kept)) is None
    if named_type == honest["attestation_type"]:
        assert ended(engine)
        assert withdrawals_listed(engine) == 1
        return
    assert in_force(engine)
    assert withdrawals_listed(engine) == 0


# The signer's withdrawal of its grant (not stored yet) meets a stranger's row under the grant's id,
# about another key, and is kept for the grant. A relay then sends a copy of the signer's owner
# binding, a delegation as the grant is, under that id: the copy is the binding's row, which keeps
# the id too, so the signer's withdrawal naming it and a delegation ends the binding (a withdrawal
# errs toward ending) and still ends the grant once that arrives (judged against the stranger's
# row, it would be dropped). The control: no copy, the binding standing.
@pytest.mark.parametrize("copied", [False, True], ids=["control", "copy-under-the-kept-id"])
def test_a_kept_withdrawal_beside_a_strangers_row_ends_a_copy_under_its_id_and_still_its_statement(directory,
                                                                                                    copied):
    binding = owner_binding()
    assert put(directory, binding) is None
    grant = delegation_to_the_subject(USER, 5)
    assert put(directory, junk(grant["attestation_id"], states_id=True)) is None
    assert put(directory, withdrawal_of(grant, SUBJECT)) is None
    if copied:
        assert put(directory, dict(binding, attestation_id=grant["attestation_id"])) is None
    assert put(directory, grant) is None
    assert grants_to_the_subject_withdrawn(directory) == [True]
    assert owned(directory) == ((None, "false", []) if copied else (USER.key_id, "true", [USER.key_id]))
    assert withdrawals_listed(directory) == 1


# The signer's owner binding A is stored; a relay sends a copy of A under the id of the signer's
# next statement B (a grant to SUBJECT whose bytes state no id) before B arrives. The copy is A's
# row, which keeps that id too, and takes nothing from B: B is stored as any fresh statement, and
# the signer's withdrawal of B by its id, beside B's subject, ends B. Sent beside the node (A's key)
# instead, it ends B once B is stored; after B it is kept for a statement about the node and ends
# nothing. Written while A's copy alone stood under the id, beside the node, the withdrawal ends A
# too; beside B's subject it waits for B, and once B stood there first, the copy reaches nothing.
# The control: no copy, A standing.
NEXT_ORDERS = {"control": "BW", "copy-statement-withdrawal": "cBW", "copy-withdrawal-statement": "cWB"}


@pytest.mark.parametrize("beside", ["the-grants-subject", "the-node"])
@pytest.mark.parametrize("order", list(NEXT_ORDERS))
def test_a_copy_under_the_id_of_the_signers_next_statement_takes_nothing_from_it(directory, order, beside):
    binding = owner_binding()
    assert put(directory, binding) is None
    grant = delegation_to_the_subject(USER, 5)
    w = withdrawal_of(grant, SUBJECT if beside == "the-grants-subject" else NODE)
    sends = {"c": dict(binding, attestation_id=grant["attestation_id"]), "B": grant, "W": w}
    steps = NEXT_ORDERS[order]
    for step in steps:
        if step == "W" and beside == "the-node" and "B" in steps[:steps.index("W")]:
            # Kept for a statement about the node, it ends nothing of B's.
            assert put(directory, w) is None
            assert directory.reachable_under_scope(USER.key_id, SUBJECT.key_id, "s", 1) is True
            assert put(directory, withdrawal_of(grant, SUBJECT)) is None
        else:
            assert put(directory, sends[step]) is None
    assert directory.reachable_under_scope(USER.key_id, SUBJECT.key_id, "s", 1) is False
    assert grants_to_the_subject_withdrawn(directory) == [True]
    # Once B is stored under its id, the copy under it reaches nothing: the withdrawal ends A only
    # where it was written while A's copy alone stood under the id, sent beside A's key.
    ends_the_binding = order == "copy-withdrawal-statement" and beside == "the-node"
    assert owned(directory) == ((None, "false", []) if ends_the_binding else (USER.key_id, "true", [USER.key_id]))


def grants_to_the_subject_withdrawn(engine):
    return [edge.get("withdrawn_by") is not None for edge in json.loads(engine.delegates_to_graph(USER.key_id, 1))[
        "edges"] if edge["to_key"] == SUBJECT.key_id]


# The signer's statements a copy under another key's id could reach, each judged by its effect:
# (its builder, what sets the stage, the key it is about, how its copy is sent under an id, in force).
COPIED_UNDER_A_STRANGERS_ID = {
    "owner binding": (owner_binding, None, NODE, put, lambda e: owned(e) == (USER.key_id, "true", [USER.key_id])),
    "holder claim": (holder_claim, blob_held_by_subject, USER, put,
                     lambda e: b.holders(e, ADDRESS) == (sorted([SUBJECT.key_id, USER.key_id]),) * 2),
    "holder claim with its bytes": (
        holder_claim, blob_held_by_subject, USER,
        lambda e, rec: e.put_blob_json(blob_with_claim(USER, attestation_id=rec["attestation_id"])),
        lambda e: b.holders(e, ADDRESS) == (sorted([SUBJECT.key_id, USER.key_id]),) * 2),
    "score": (scored, None, SUBJECT, put, lambda e: scores_edges(e) != []),
    "grant": (lambda **kw: delegation_to_the_subject(USER, 5, **kw), None, SUBJECT, put,
              lambda e: e.reachable_under_scope(USER.key_id, SUBJECT.key_id, "s", 1) is True and
              grants_to_the_subject_withdrawn(e) == [False]),
}


# A stranger's agent files a row under an id X about the key the signer's statement is about,
# naming the signer as its subject; the signer withdraws that row, as its subject. A relay then
# sends a copy of the signer's stored statement under X, before or after the operator erases the
# agent (which frees X and keeps the signer's withdrawal): the copy is the statement's row, which
# keeps X too. The withdrawal was stored before the copy came under X, so it reaches nothing of the
# signer's statement, of the type its signed reference names or another (the control: no copy).
@pytest.mark.parametrize("copy", ["none", "beside-the-strangers-row", "after-the-erasure"])
@pytest.mark.parametrize("kind", list(COPIED_UNDER_A_STRANGERS_ID))
def test_a_withdrawal_of_a_strangers_row_ends_a_copy_under_its_id_only_of_the_type_it_names(store, kind, copy):
    engine, db = store
    build, stage, about, send, in_force = COPIED_UNDER_A_STRANGERS_ID[kind]
    set_the_stage(engine, stage)
    erasable_agent(engine, db, STRANGER_AGENT, "stranger-agent")
    honest = build()
    assert put(engine, honest) is None
    taken = str(uuid.uuid4())
    # Beside a grant, the agent's row is a grant of its own to that key (a node it may not grant to).
    kind_of_row = "delegates_to" if kind == "grant" else "scores"
    envelope = {"dimension": "helpfulness:v2", "score": 1, "n": 9, "attested_key_id": about.key_id,
                "subject_key_ids": [USER.key_id]}
    if kind_of_row == "delegates_to":
        envelope = {"kind": "delegates_to", "dimension": "self:delegates_to:v1", "delegate_key_id": about.key_id,
                    "scope": ["t"], "sub_delegation": False, "n": 9, "subject_key_ids": [USER.key_id]}
    row = attestation(STRANGER_AGENT, about, kind_of_row, envelope, n=9, attestation_id=taken)
    row["subject_key_ids"] = [USER.key_id]
    assert put(engine, row) is None
    assert put(engine, withdrawal_of(row, about)) is None
    assert withdrawals_listed(engine) == 1
    if copy == "after-the-erasure":
        engine.delete_traces_for_agent("stranger-agent", STRANGER_AGENT.key_id, True)
    if copy != "none":
        assert send(engine, dict(honest, attestation_id=taken)) is None
    # The copy came under the id after the withdrawal naming it was stored: it extends nothing.
    assert in_force(engine)
    assert withdrawals_listed(engine) == 1


class EngineKey:
    """The node fixture's own key, to sign as the engine does."""

    def __init__(self, key_id):
        from cryptography.hazmat.primitives.asymmetric import mldsa
        from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

        self.key_id = key_id
        self.ed = Ed25519PrivateKey.from_private_bytes(b.SEED)
        self.ml = mldsa.MLDSA65PrivateKey.from_seed_bytes(b"\x33" * 32)


# So for the engine's own claim: a holder files a row under X about the engine, naming it as its
# subject, and the engine withdraws that row as its subject. A relay then replays the engine's own
# claim (its signed bytes as a peer holds them) under X: the engine still holds its bytes in both
# holder lists (the control: no replay).
@pytest.mark.parametrize("replayed", [False, True], ids=["control", "replayed-under-the-withdrawn-id"])
def test_the_engines_withdrawal_of_a_row_naming_it_ends_no_copy_of_its_claim(node, replayed):
    engine, _, own = node
    me = EngineKey(own)
    mine = b.own_put(engine, own, b"the engine's own bytes")
    taken = str(uuid.uuid4())
    envelope = {"dimension": "helpfulness:v2", "score": 1, "attested_key_id": own, "subject_key_ids": [own]}
    row = attestation(b.A, me, "scores", envelope, n=9, attestation_id=taken)
    row["subject_key_ids"] = [own]
    assert put(engine, row) is None
    assert put(engine, attestation(me, me, "withdraws", {"kind": "withdraws", "references_attestation_id": taken,
                                                         "references_attestation_type": "scores"}, n=10)) is None
    assert [r["attestation_type"] for r in issued(engine, own)].count("withdraws") == 1
    if replayed:
        [claim] = [r for r in issued(engine, own) if r["attestation_type"].startswith("holds_bytes")]
        assert put(engine, dict(claim, attestation_id=taken, vazariv_row_hash="")) is None
    assert b.holders(engine, mine) == ([own], [own])
    assert json.loads(engine.list_held_by_json(own)) == [mine]


# --- What a withdrawal kept beside another key's row answers --------------------------------------

# The signer's withdrawal of its owner binding meets a stranger's row under the binding's id, ahead
# of the binding: sent beside the node, which the stranger's row is not about, it is kept and
# answered as a withdrawal of an id no row holds is, and ends the binding once that arrives. Sent
# beside the key the stranger's row is about, it names that row, which it can never end: refused.
@pytest.mark.parametrize("beside", ["the-node", "the-strangers-key"])
def test_a_withdrawal_kept_beside_a_strangers_row_is_answered_as_kept(directory, beside):
    honest = owner_binding()
    assert put(directory, junk(honest["attestation_id"], states_id=True)) is None
    w = withdrawal_of(honest, NODE if beside == "the-node" else JUNK)
    if beside == "the-node":
        assert put(directory, w) is None
    else:
        raises(ValueError, "federation_withdraws_not_admitted", put, directory, w)
    assert put(directory, honest) is None
    assert owned(directory) == (None, "false", [])
    [row] = issued(directory, JUNK.key_id)
    assert row["attestation_id"] == honest["attestation_id"]


# --- A withdrawal naming another type than its statement's ----------------------------------------

# The signer's withdrawal of its owner binding (whose bytes state no id) names in its signed
# reference the type "scores": it names no statement stored here, and in either order of arrival
# the binding stays in force (the control: the reference names the binding's type and ends it).
@pytest.mark.parametrize("withdrawal_first", [False, True], ids=["binding-first", "withdrawal-first"])
@pytest.mark.parametrize("named", ["delegates_to", "scores"])
def test_a_withdrawal_naming_another_type_has_one_end_in_either_order(directory, named, withdrawal_first):
    honest = owner_binding()
    w = attestation(USER, NODE, "withdraws", {"kind": "withdraws", "references_attestation_id": honest["attestation_id"],
                                              "references_attestation_type": named}, n=6)
    for rec in (w, honest) if withdrawal_first else (honest, w):
        assert put(directory, rec) is None
    assert owned(directory) == ((None, "false", []) if named == "delegates_to" else
                                (USER.key_id, "true", [USER.key_id]))


# --- One owner under an id another granter's binding holds -------------------------------------

THIRD_OWNER = Key(197, "ids-third-owner")  # a user whose binding of the node came and went first


# A user K bound the node and withdrew the binding, which frees it. Two other users bind it at
# the same instant from threads of one engine, released together from inside it, the second under
# the id of K's binding (a relay's word, its bytes stating no id): in every round exactly one
# binding stands and the other is refused as a second owner, as in the control under an id of its
# own.
@pytest.mark.parametrize("under", ["its-own-id", "the-withdrawn-bindings-id"])
def test_one_owner_under_racing_bindings_one_under_another_granters_id(file_dsn, under):
    engine = rodad_ovizara.Engine(file_dsn, "test-deployment-key")
    d.register(engine, d.U1, d.U2)
    engine.put_public_key(text(record(THIRD_OWNER, identity_type="user")))
    lock = write_lock(file_dsn, "reruzuver.federation_attestations")
    overlapped = 0
    for n in range(16):
        node = Key(47, f"ids-racing-node-{under}-{n}")
        engine.put_public_key(text(record(node, identity_type="node")))
        first = d.own(engine, THIRD_OWNER, node)
        d.withdraw(engine, THIRD_OWNER, node, ref=first)
        assert engine.owner_of_json(node.key_id) == "null"
        taken = {"attestation_id": first} if under != "its-own-id" else {}
        runs, at_once = in_threads_held([d.timed(lambda: d.own(engine, d.U1, node)),
                                         d.timed(lambda: d.own(engine, d.U2, node, **taken))],
                                        lock, reader=lambda: engine.owner_of_json(node.key_id))
        assert at_once, "the racing bindings never ran at the same time"
        refused = [str(r) for _, r, _ in runs if isinstance(r, ValueError)]
        assert refused == ["federation_node_already_owned"], (n, runs)
        assert json.loads(engine.owner_of_json(node.key_id)) in (d.U1.key_id, d.U2.key_id)
        overlapped += max(start for start, _, _ in runs) < min(end for _, _, end in runs)
    assert overlapped, "the racing bindings never ran at the same time"


# --- An erased key's revocation under an id an erasure kept before ---------------------------------

SECOND_AGENT = tr.Key(33, "ids-second-erased-agent-key")


def erase_revoked_agent(engine, db, key, agent, revocation_id):
    """`key`, agent `agent`'s, revokes itself under `revocation_id` and is erased with its traces."""
    registration = text(record(key, envelope={"purpose": "test", "identity_type": "agent", "identity_ref": agent},
                               identity_ref=agent))
    assert engine.put_public_key(registration) is None
    tr.seed(db, f"t-{agent}", agent=agent, key=key.key_id)
    assert rv.put(engine, rv.revocation(1, signer=key, revocation_id=revocation_id)) is None
    engine.delete_traces_for_agent(agent, key.key_id, True)
    assert engine.lookup_public_key(key.key_id) is None
    return registration


# A stranger's key revoked itself under an id and was erased, which keeps that it was revoked under
# that id. An agent's key later revokes itself under the same id, and is erased in its turn: that it
# was revoked outlives its row all the same, so its registration sent again stands revoked, as in
# the control under an id of its own.
@pytest.mark.parametrize("under", ["its-own-id", "the-erased-strangers-id"])
def test_an_erased_keys_revocation_is_kept_under_an_id_an_earlier_erasure_kept(store, under):
    engine, db = store
    taken = str(uuid.uuid4())
    stranger = erase_revoked_agent(engine, db, tr.ERASED, "stranger-agent", taken)
    honest = erase_revoked_agent(engine, db, SECOND_AGENT, "ag2", taken if under != "its-own-id" else str(uuid.uuid4()))
    for registration, key in ((honest, SECOND_AGENT), (stranger, tr.ERASED)):
        assert engine.put_public_key(registration) is None
        assert not tr.verifies(engine, key.key_id, key=key)


# --- An erasure beside a withdrawal a relay filed about the erased key -----------------------------

STRANGER_AGENT = tr.Key(34, "ids-stranger-agent-key")


SECOND_OWNER = Key(198, "ids-second-owner")  # a user who binds the node once it is free


def second_owners_binding(engine):
    """Whether a second user's binding of the node is admitted (the node free) or refused as owned."""
    envelope = {"kind": "delegates_to", "dimension": "ownership:responsible_party:node:v1",
                "delegation_purpose": "responsible_for", "delegate_key_id": NODE.key_id, "scope": ["infra:relay"],
                "sub_delegation": False, "asserted_at": ts(7)}
    try:
        put(engine, attestation(SECOND_OWNER, NODE, "delegates_to", envelope, n=7))
    except ValueError as exc:
        assert str(exc) == "federation_node_already_owned"
        return False
    return json.loads(engine.owner_of_json(NODE.key_id)) == SECOND_OWNER.key_id


def grant_withdrawn(engine):
    return [edge.get("withdrawn_by") is not None
            for edge in json.loads(engine.delegates_to_graph(USER.key_id, 1))["edges"]] == [True]


# Each statement the user withdraws: (its builder, what sets the stage, the key it is about, its
# effect once withdrawn, what the freed subject admits then).
ERASED_BESIDE = {
    "owner binding": (owner_binding, None, NODE, lambda e: owned(e) == (None, "false", []), second_owners_binding),
    "score": (BESIDE_A_STRANGER["score"][0], None, SUBJECT, lambda e: not scored_in_force(e), None),
    "grant": (lambda **kw: delegation_to_the_subject(USER, 5, **kw), None, SUBJECT, grant_withdrawn, None),
    "holder claim": (holder_claim, blob_held_by_subject, USER, lambda e: USER.key_id not in holders(e), None),
}


def erasable_agent(engine, db, key, agent):
    assert engine.put_public_key(text(record(key, envelope={
        "purpose": "test", "identity_type": "agent", "identity_ref": agent}, identity_ref=agent))) is None
    tr.seed(db, f"t-{agent}", agent=agent, key=key.key_id)


# The orders in which the agent's row R under the statement's id, the user's withdrawal W, its
# statement S and the erasure E come: a relay may hold S back until after the erasure.
ERASURE_ORDERS = {"withdrawal-first": "WRSE", "withdrawal-after-the-agents-row": "RWSE",
                  "statement-held-back-past-the-erasure": "WRES"}


# The user's withdrawal of its statement, in its three-member wire form, names no subject; a relay
# files it beside the key of a stranger's agent (the control: beside the key the statement is
# about), ahead of the statement, before or after the agent's own row under its id naming the user,
# to which it is bound. The stranger's agent is then erased, and what it signed with it: the user's
# withdrawal is its word about its own statement, not a row about that key, and the statement stays
# withdrawn, or is withdrawn once it arrives (an owned node stays free for another user's binding).
@pytest.mark.parametrize("order", list(ERASURE_ORDERS))
@pytest.mark.parametrize("beside", ["what-it-is-about", "the-strangers-agent"])
@pytest.mark.parametrize("kind", list(ERASED_BESIDE))
def test_a_withdrawal_filed_beside_an_erased_key_still_ends_its_statement(store, kind, beside, order):
    engine, db = store
    build, stage, about, withdrawn, freed = ERASED_BESIDE[kind]
    set_the_stage(engine, stage)
    erasable_agent(engine, db, STRANGER_AGENT, "stranger-agent")
    honest = build()
    envelope = {"dimension": "helpfulness:v2", "score": 1, "n": 9, "subject_key_ids": [USER.key_id]}
    other = attestation(STRANGER_AGENT, STRANGER_AGENT, "scores", envelope, n=9,
                        attestation_id=honest["attestation_id"], states_id=True)
    other["subject_key_ids"] = [USER.key_id]
    sends = {"W": withdrawal_of(honest, STRANGER_AGENT if beside != "what-it-is-about" else about), "R": other,
             "S": honest}
    for done, step in enumerate(ERASURE_ORDERS[order]):
        if step != "E":
            assert put(engine, sends[step]) is None
            continue
        if "S" in ERASURE_ORDERS[order][:done]:
            assert withdrawn(engine)
        erased = engine.delete_traces_for_agent("stranger-agent", STRANGER_AGENT.key_id, True)
        assert (erased["federation_keys_deleted"], erased["federation_attestations_deleted"]) == (1, 1)
    assert withdrawn(engine)
    assert engine.lookup_public_key(STRANGER_AGENT.key_id) is None
    assert issued(engine, STRANGER_AGENT.key_id) == []
    # The withdrawal is the user's one row of it, and sent again it is the row stored.
    assert put(engine, withdrawal_of(honest, about)) is None
    mine = issued(engine, USER.key_id)
    assert [r["attestation_type"] for r in mine].count("withdraws") == 1
    assert [r["vazariv_row_hash"] for r in mine] == [row_hash(r) for r in mine]
    assert withdrawn(engine)
    if freed:
        assert freed(engine)


# What the erased key's signed bytes say is about it goes with it: the user's score of the agent,
# stating the agent as its subject. The user's withdrawal of that score names no subject and stays
# the user's word, beside the user, so the score relayed again once the agent registers anew is
# still withdrawn (the control: the score not withdrawn weighs again).
@pytest.mark.parametrize("withdrawn", [False, True], ids=["not-withdrawn", "withdrawn"])
def test_an_erasure_takes_what_is_said_about_the_key_and_keeps_its_signers_withdrawal(store, withdrawn):
    engine, db = store
    engine.put_public_key(text(record(USER, identity_type="user")))
    erasable_agent(engine, db, STRANGER_AGENT, "stranger-agent")
    about_agent = attestation(USER, STRANGER_AGENT, "scores", {"dimension": "care:v1", "score": 1,
                                                               "attested_key_id": STRANGER_AGENT.key_id}, n=2)
    assert put(engine, about_agent) is None
    if withdrawn:
        assert put(engine, withdrawal_of(about_agent, STRANGER_AGENT)) is None
    assert put(engine, attestation(STRANGER_AGENT, STRANGER_AGENT, "scores", {"dimension": "care:v1", "score": 1},
                                   n=3)) is None
    erased = engine.delete_traces_for_agent("stranger-agent", STRANGER_AGENT.key_id, True)
    assert erased["federation_attestations_deleted"] == 2
    mine = issued(engine, USER.key_id)
    assert [(r["attestation_type"], r["attested_key_id"]) for r in mine] == ([("withdraws", USER.key_id)] if withdrawn
                                                                             else [])
    assert [r["vazariv_row_hash"] for r in mine] == [row_hash(r) for r in mine]
    assert json.loads(engine.list_attestations_for(STRANGER_AGENT.key_id))["items"] == []
    erasable_agent(engine, db, STRANGER_AGENT, "stranger-agent")
    assert put(engine, about_agent) is None
    assert [(f, p) for f, p, _ in weights(engine)] == ([] if withdrawn else [(STRANGER_AGENT.key_id, "care:v1")])


# --- Replays under fresh ids ------------------------------------------------------------------------

def rows_stored(db):
    """How many rows each table of the store holds."""
    if db.kind == "sqlite":
        names = [r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                                          "'sqlite_%'").fetchall()]
    else:
        names = [f"{schema}.{table}" for schema, table in db.execute(
            "SELECT schemaname, tablename FROM pg_tables WHERE schemaname NOT IN ('pg_catalog', "
            "'information_schema')").fetchall()]
    return {name: db.execute(f"SELECT count(*) FROM {name}").fetchone()[0] for name in names}


# A relay replays three of the signer's statements (an owner binding, a score and a holder claim,
# the claim through both doors) under a fresh id each time: every replay is answered as the stored
# row and no table of statements holds one row more; only the ids the statements came under are
# kept beside them, one row each (the claim's through either door).
# The reads answer as before, and the signer's withdrawal of the claim by its id ends it.
def test_replays_under_fresh_ids_add_no_rows(store):
    engine, db = store
    engine.put_public_key(text(record(USER, identity_type="user")))
    register_the_others(engine)
    blob_held_by_subject(engine)
    statements = [owner_binding(), scored(), holder_claim()]
    for statement in statements:
        assert put(engine, statement) is None
    claim = statements[2]
    before = rows_stored(db)
    for _ in range(20):
        for statement in statements:
            assert put(engine, dict(statement, attestation_id=str(uuid.uuid4()))) is None
        assert engine.put_blob_json(blob_with_claim(USER, attestation_id=str(uuid.uuid4()))) is None
    after = rows_stored(db)
    ids = "federation_statement_attestation_ids" if db.kind == "sqlite" else \
        "reruzuver.federation_statement_attestation_ids"
    assert {name: after[name] - before[name] for name in after if after[name] != before[name]} == {ids: 80}
    assert owned(engine) == (USER.key_id, "true", [USER.key_id])
    assert scores_edges(engine) and holders(engine) == sorted([SUBJECT.key_id, USER.key_id])
    assert put(engine, withdrawal_of(claim, USER)) is None
    assert holders(engine) == [SUBJECT.key_id]


# --- An eviction moved off an erased holder's key ----------------------------------------------------

# Two holders claim the bytes under one id, the erased agent's key and the user, in either order;
# the node evicts the agent (its withdrawal of the agent's claim is filed beside the agent, the key
# it is about). The agent is then erased: the eviction stays the node's word about the agent's
# claim and reaches no other holder's claim under that id, so the user still holds the bytes (the
# control: no erasure).
@pytest.mark.parametrize("erased", [False, True], ids=["control", "the-evicted-holder-erased"])
@pytest.mark.parametrize("agent_first", [True, False], ids=["agents-claim-first", "users-claim-first"])
def test_an_eviction_kept_through_an_erasure_ends_no_other_holders_claim(node, agent_first, erased):
    from test_statement_signers import blob_with_claim

    engine, db, _ = node
    engine.put_public_key(text(record(USER, identity_type="user")))
    erasable_agent(engine, db, STRANGER_AGENT, "stranger-agent")
    taken = str(uuid.uuid4())
    claims = [blob_with_claim(STRANGER_AGENT, attestation_id=taken), blob_with_claim(USER, attestation_id=taken)]
    for claim in claims if agent_first else claims[::-1]:
        assert engine.put_blob_json(claim) is None
    assert holders(engine) == sorted([USER.key_id, STRANGER_AGENT.key_id])
    report = json.loads(engine.evict_actor_json(STRANGER_AGENT.key_id, "2026-03-01T00:00:00Z"))
    assert (report["withdraws_emitted"], report["withdraws_failed"]) == (1, 0)
    assert holders(engine) == [USER.key_id]
    if erased:
        engine.delete_traces_for_agent("stranger-agent", STRANGER_AGENT.key_id, True)
    assert holders(engine) == [USER.key_id]



# A holder files its claim under the id of the engine's own claim, for other bytes or the same (the
# control: under an id of its own). Evicting the holder ends the holder's claim, the one the
# eviction is about, and leaves the engine's own claim under that id, which it does not name; nor
# does the holder's erasure afterwards, which moves the eviction off its key, make it one.
EVICTIONS = [(under, erased) for under in ("control-its-own-id", "the-engines-claims-id") for erased in (False, True)]


@pytest.mark.parametrize("under, erased", EVICTIONS, ids=[f"{u}-{'erased' if e else 'kept'}" for u, e in EVICTIONS])
@pytest.mark.parametrize("same_bytes", [False, True], ids=["other-bytes", "same-bytes"])
def test_evicting_a_holder_leaves_the_engines_own_claim_under_its_id(node, same_bytes, under, erased):
    from test_statement_signers import blob_with_claim

    engine, db, own = node
    erasable_agent(engine, db, STRANGER_AGENT, "stranger-agent")
    taken = str(uuid.uuid4())
    mine = b.own_put(engine, own, b"signers held bytes" if same_bytes else b"the engine's own bytes",
                     n=uuid.UUID(taken))
    claim = blob_with_claim(STRANGER_AGENT, attestation_id=taken if under != "control-its-own-id" else None)
    assert engine.put_blob_json(claim) is None
    assert STRANGER_AGENT.key_id in holders(engine) and own in b.holders(engine, mine)[0]
    report = json.loads(engine.evict_actor_json(STRANGER_AGENT.key_id, "2026-03-01T00:00:00Z"))
    assert (report["withdraws_emitted"], report["withdraws_failed"]) == (1, 0)
    assert STRANGER_AGENT.key_id not in holders(engine)
    if erased:
        engine.delete_traces_for_agent("stranger-agent", STRANGER_AGENT.key_id, True)
    assert b.holders(engine, mine) == ([own], [own])
    assert json.loads(engine.list_held_by_json(own)) == [mine]


# --- A holder's own claim sent after a relay filed a copy of it ------------------------------------

# A relay files the holder's claim (through put_attestation, or with the bytes through
# put_blob_json) under an id of the relay's own; the holder then sends the same claim under the
# claim's own id, with the bytes (put_blob_json, which stores them) or without (put_attestation):
# both doors answer it as the stored row, which keeps that id too. The holder's withdrawal of its
# claim by that id, in its three-member wire form, ends it in either order, though its reads show
# the id the relay filed it under. The control: no relayed copy.
RELAYED_CLAIM = {"control": None,
                 "relayed-first-through-put_attestation": lambda e, i: put(e, holder_claim(attestation_id=i)),
                 "relayed-first-with-its-bytes": lambda e, i: e.put_blob_json(blob_with_claim(USER, attestation_id=i))}
OWN_COPY = {"with-its-bytes": lambda e, i: e.put_blob_json(blob_with_claim(USER, attestation_id=i)),
            "through-put_attestation": lambda e, i: put(e, holder_claim(attestation_id=i))}


@pytest.mark.parametrize("withdrawal_first", [False, True], ids=["claim-first", "withdrawal-first"])
@pytest.mark.parametrize("door", list(OWN_COPY))
@pytest.mark.parametrize("relayed", list(RELAYED_CLAIM))
def test_a_claim_sent_after_a_relays_copy_is_withdrawn_by_its_own_id(
        directory, relayed, door, withdrawal_first):
    blob_held_by_subject(directory)
    own_id, relays_id = str(uuid.uuid4()), str(uuid.uuid4())
    if RELAYED_CLAIM[relayed]:
        assert RELAYED_CLAIM[relayed](directory, relays_id) is None
    w = withdrawal_of({"attestation_id": own_id, "attestation_type": TAG}, USER)
    if withdrawal_first:
        assert put(directory, w) is None
    assert OWN_COPY[door](directory, own_id) is None
    if not withdrawal_first:
        assert USER.key_id in holders(directory)
        assert put(directory, w) is None
    [filed] = [r["attestation_id"] for r in issued(directory, USER.key_id) if r["attestation_type"] == TAG]
    assert filed == (relays_id if RELAYED_CLAIM[relayed] else own_id)
    assert holders(directory) == [SUBJECT.key_id]


# A relay files the holder's claim (its fixed text states no id) first under X, the id of the
# holder's claim of another blob, which has not reached this node; the holder's withdrawal of that
# other claim, its signed reference naming that blob's tag, comes before or after. It names another
# claim than the one filed under X: the holder stays listed (the control: the withdrawal names the
# claim's own tag and ends it).
@pytest.mark.parametrize("withdrawal_first", [False, True], ids=["claim-first", "withdrawal-first"])
@pytest.mark.parametrize("door", list(OWN_COPY))
@pytest.mark.parametrize("named", [TAG, OTHER_TAG], ids=["control", "another-blobs-claim"])
def test_a_withdrawal_of_a_claim_of_another_blob_ends_no_claim_filed_under_its_id(
        directory, named, door, withdrawal_first):
    blob_held_by_subject(directory)
    taken = str(uuid.uuid4())
    w = withdrawal_of({"attestation_id": taken, "attestation_type": named}, USER)
    if withdrawal_first:
        assert put(directory, w) is None
    assert OWN_COPY[door](directory, taken) is None
    if not withdrawal_first:
        assert put(directory, w) is None
    listed = [SUBJECT.key_id] if named == TAG else sorted([SUBJECT.key_id, USER.key_id])
    assert b.holders(directory, ADDRESS) == (listed,) * 2


# --- The engine's own claim replayed under the id of a claim it evicts ------------------------------

# A relay replays the engine's own claim (its signed bytes as a peer holds them) under the id of a
# holder's claim, before or after the engine evicts that holder. The eviction names the holder's
# claim and ends it alone: the engine still holds its own bytes, the id the relay chose reaching
# its claim for no withdrawal of the engine's (the control: no replay).
@pytest.mark.parametrize("replayed", ["control", "before-the-eviction", "after-the-eviction"])
def test_evicting_a_holder_ends_no_copy_of_the_engines_claim_a_relay_sent_under_its_id(node, replayed):
    engine, _, own = node
    mine = b.own_put(engine, own, b"the engine's own bytes")
    address = b.store_inline(engine, b"the holder's bytes")
    taken = b.claim(engine, b.A, address)
    [row] = [r for r in issued(engine, own) if r["attestation_type"].startswith("holds_bytes")]

    def replay():
        copy = dict(row, attestation_id=taken, vazariv_row_hash="")
        assert engine.put_attestation(json.dumps({"attestation": copy})) is None

    if replayed == "before-the-eviction":
        replay()
    report = json.loads(engine.evict_actor_json(b.A.key_id, "2026-03-01T00:00:00Z"))
    assert (report["withdraws_emitted"], report["withdraws_failed"]) == (1, 0)
    if replayed == "after-the-eviction":
        replay()
    assert b.holders(engine, address) == ([], [])
    assert b.holders(engine, mine) == ([own], [own])
    assert json.loads(engine.list_held_by_json(own)) == [mine]
