"""A signer is its public key, on SQLite and PostgreSQL, whichever of its key ids a copy names: a
self-signed alias, the row its owner anchored, or an id another key vouched for holding its keys
before the signer registered. One statement is one row under the key id it was first filed under,
the signer's withdrawal under any of its key ids ends it, and a copy after the withdrawal brings
nothing back. Each case is judged by the reads (the topology, the holders, the delegations, the
owner), beside its control: the statement sent again under the key id it was filed under."""

import base64
import copy
import hashlib
import json
import pathlib
import sqlite3
import sys
import time
import uuid

import psycopg
import pytest

import dbaccess
import rodad_ovizara
from conftest import raises
import test_blob_holders as b
from test_blob_holders import make_node, node  # noqa: F401
from test_federation_keys import Key, b64, canonical, record, signed_over, stored, text
from test_statement_signers import (ADDRESS, JUNK, NODE, OWNER, STRANGER, SUBJECT, TAG, USER, attestation,  # noqa: F401
                                    blob_with_claim, put, relay_as, register_the_others, ts)

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")

OTHER_USER = Key(126, "signer-ids-other-user")


def register_user(engine):
    assert engine.put_public_key(text(record(USER, identity_type="user"))) is None


def self_alias(engine):
    """The user, then a further key id of its own holding its keys: the control of the copy rule
    the previous releases kept too."""
    register_user(engine)
    register_the_others(engine)
    alias = "signer-ids-user-alias"
    assert engine.put_public_key(text(record(Key(USER_SEED, alias), identity_type="user"))) is None
    return USER, USER.key_id, alias


def vouched_before(engine):
    """A key id the stranger vouched for holding the user's keys, filed before the user registered,
    and the user's own registration after it."""
    assert engine.put_public_key(text(record(STRANGER))) is None
    vouched = "signer-ids-vouched"
    assert engine.put_public_key(text(record(Key(USER_SEED, vouched), scrubber=STRANGER, identity_type="user"))) \
        is None
    return USER, vouched, None


def anchored_node(engine):
    """A node its owner bound and anchored, then a self-signed alias of the node's holding its keys."""
    register_user(engine)
    register_the_others(engine)
    assert put(engine, owner_binding()) is None
    row = stored(engine, NODE.key_id)
    assert engine.adopt_scrub_upgrade(text(signed_over(row, row["registration_envelope"], USER))) == "upgraded"
    assert stored(engine, NODE.key_id)["scrub_key_id"] == USER.key_id
    alias = "signer-ids-node-alias"
    envelope = {"purpose": "test", "identity_type": "node", "key_id": alias, "pubkey_ed25519_base64": NODE.ed_pub,
                "pubkey_ml_dsa_65_base64": NODE.ml_pub}
    assert engine.put_public_key(text(record(Key(NODE_SEED, alias), envelope=envelope, identity_type="node"))) is None
    return NODE, NODE.key_id, alias


USER_SEED, NODE_SEED = 121, 122


def owner_binding(**kw):
    envelope = {"kind": "delegates_to", "dimension": OWNER, "delegation_purpose": "responsible_for",
                "delegate_key_id": NODE.key_id, "scope": ["infra:relay"], "sub_delegation": False,
                "asserted_at": ts(1)}
    return attestation(USER, NODE, "delegates_to", envelope, n=1, **kw)


def score(signer):
    envelope = {"dimension": "signer-ids:v1", "score": 1, "attested_key_id": SUBJECT.key_id, "asserted_at": ts(2)}
    return attestation(signer, SUBJECT, "scores", envelope, n=2)


def grant(signer):
    envelope = {"kind": "delegates_to", "dimension": "self:delegates_to:v1", "delegate_key_id": SUBJECT.key_id,
                "scope": ["s"], "sub_delegation": False, "asserted_at": ts(3)}
    return attestation(signer, SUBJECT, "delegates_to", envelope, n=3)


def claim(signer):
    return attestation(signer, signer, TAG, {"evidence_refs": [ADDRESS], "kind": "holds_bytes"}, n=4)


def relabel(rec, key_id, **changes):
    """The record as a relay sends it under `key_id`; a statement about its own signer is about the
    key id named."""
    if rec["attested_key_id"] == rec["attesting_key_id"]:
        changes["attested_key_id"] = key_id
    return relay_as(rec, key_id, **changes)


def withdrawal(signer, rec, key_id, about):
    """The signer's withdrawal of `rec` under `key_id`, about the key id its row is about."""
    envelope = {"kind": "withdraws", "references_attestation_id": rec["attestation_id"],
                "references_attestation_type": rec["attestation_type"], "asserted_at": ts(9)}
    return dict(relay_as(attestation(signer, signer, "withdraws", envelope, n=9), key_id), attested_key_id=about)


def score_edges(engine):
    """The weights about the subject in the topology, each by the key id it is listed under."""
    topology = json.loads(engine.federation_directory_query(json.dumps({"grantee_key": SUBJECT.key_id})))
    return sorted((e["to_key"], e["weight"]) for e in topology["edges"]
                  if e["from_key"] == SUBJECT.key_id and e["purpose"] == "signer-ids:v1")


def holders(engine):
    return sorted(json.loads(engine.list_holders_json(ADDRESS)))


def grants(engine, first):
    """The grants to the subject: listed (a withdrawn one too), and live in the walk from the key id
    the grant was filed under."""
    listed = sorted(r["attesting_key_id"] for r in json.loads(engine.delegations_to_json(SUBJECT.key_id)))
    live = sorted(e["from_key"] for e in json.loads(engine.delegates_to_graph(first, 1))["edges"]
                  if e["to_key"] == SUBJECT.key_id and e.get("withdrawn_by") is None)
    return listed, live


def stage_blob(engine):
    assert engine.put_blob_json(blob_with_claim(SUBJECT)) is None


# Each statement: (its builder, what sets its stage, its effect as the reads show it given the key id
# it was first filed under and every key id of the signer's; the effect once withdrawn).
STATEMENTS = {
    "score": (score, None, lambda e, first, ids: score_edges(e) == [(first, 1.0)],
              lambda e, first, ids: score_edges(e) == []),
    "holder claim": (claim, stage_blob, lambda e, first, ids: holders(e) == sorted([first, SUBJECT.key_id]),
                     lambda e, first, ids: holders(e) == [SUBJECT.key_id]),
    "grant": (grant, None, lambda e, first, ids: grants(e, first) == ([first], [first]),
              lambda e, first, ids: grants(e, first) == ([first], [])),
    "owner binding": (lambda signer: owner_binding(), None, lambda e, first, ids: owned(e) == (first, "true"),
                      lambda e, first, ids: owned(e) == (None, "false")),
}


def owned(engine):
    return json.loads(engine.owner_of_json(NODE.key_id)), engine.is_steward_bound_json(NODE.key_id)

SIGNERS = {"self-alias": self_alias, "anchored-node-alias": anchored_node, "vouched-before": vouched_before}


def cases():
    for who in SIGNERS:
        for kind in STATEMENTS:
            for order in ("main-first", "alias-first"):
                for withdrawn_under in ("main", "alias"):
                    # The vouched id is first by its nature, grants nothing, and once the user has
                    # registered carries none of its statements: the user withdraws under its own.
                    if who == "vouched-before" and (kind == "grant" or order == "alias-first" or
                                                    withdrawn_under == "main"):
                        continue
                    if kind == "owner binding" and who != "self-alias":
                        continue  # only a user owns a node, and the node here is the user's
                    yield pytest.param(who, kind, order, withdrawn_under,
                                       id=f"{who}-{kind}-{order}-withdrawn-under-{withdrawn_under}")


# The signer's statement under one of its key ids, its copy under another (under a fresh attestation
# id, as a relay sends it): one row, listed once under the key id it was first filed under. The
# signer's withdrawal, under either key id, ends it, and a copy after the withdrawal weighs nothing.
# Where the vouched id was filed before the signer registered, the statements relayed under it come
# first and the signer's own copies follow its registration.
@pytest.mark.parametrize("who, kind, order, withdrawn_under", list(cases()))
def test_one_signer_is_one_holder_of_its_statement_under_any_of_its_key_ids(engine, who, kind, order, withdrawn_under):
    signer, main, alias = SIGNERS[who](engine)
    build, stage, in_force, withdrawn = STATEMENTS[kind]
    rec = build(signer)
    if who == "vouched-before":
        # The only key id holding the key is the vouched one until the signer registers.
        if stage:
            register_the_others(engine)
            stage(engine)
        else:
            register_the_others(engine)
        first, later = main, USER.key_id
        assert put(engine, relabel(rec, first)) is None
        register_user(engine)
        ids = [first, later]
    else:
        if stage:
            stage(engine)
        first, later = (main, alias) if order == "main-first" else (alias, main)
        assert put(engine, relabel(rec, first)) is None
        ids = [main, alias]
    assert in_force(engine, first, ids)
    about = first if rec["attested_key_id"] == rec["attesting_key_id"] else rec["attested_key_id"]
    assert put(engine, relabel(rec, later, attestation_id=str(uuid.uuid4()))) is None
    assert in_force(engine, first, ids)
    assert put(engine, relabel(rec, later)) is None  # the copy under the first row's id too
    assert in_force(engine, first, ids)
    by = later if withdrawn_under == "alias" else first
    assert put(engine, withdrawal(signer, rec, by, about)) is None
    assert withdrawn(engine, first, ids)
    # Copies sent again after the withdrawal, under either key id, bring nothing back.
    for key_id in (first, later):
        copy = relabel(rec, key_id, attestation_id=str(uuid.uuid4()))
        if who == "vouched-before" and key_id == first:
            raises(ValueError, "federation_invalid_argument", put, engine, copy)
        else:
            assert put(engine, copy) is None
    assert withdrawn(engine, first, ids)


# --- A signer named by a key id another key vouched for, among strangers' key ids holding its key --

VOUCHERS = [STRANGER, JUNK] + [Key(141 + i, f"signer-ids-voucher-{i}") for i in range(3)]


def strangers_key_ids(engine):
    """Key ids holding the user's keys, each vouched for by a key of the stranger's (some vouching
    several), listed before the user's own rows."""
    for voucher in VOUCHERS[2:]:
        assert engine.put_public_key(text(record(voucher))) is None
    for i, voucher in enumerate(VOUCHERS + VOUCHERS[:2]):
        filed = text(record(Key(USER_SEED, f"signers-a-{i}"), scrubber=voucher, identity_type="user"))
        assert engine.put_public_key(filed) is None


# The user's score named by the id the stranger vouched for: refused where a row the user stands
# behind holds its key (its self-signed row, or one it anchored with a key id holding its key, the
# vouched one here), wherever the strangers' key ids sort, and taken under that row's id; with no
# such row, filed under the id named, none of the strangers' ids taken for the user's.
@pytest.mark.parametrize("own_row, filed_under", [
    (None, "signer-ids-vouched"), ("self-signed", USER.key_id), ("anchored-by-its-key", "signers-s-second"),
])
def test_a_vouched_signer_is_sent_to_its_holders_row_past_strangers_key_ids(engine, own_row, filed_under):
    register_the_others(engine)
    vouched = "signer-ids-vouched"
    assert engine.put_public_key(text(record(Key(USER_SEED, vouched), scrubber=STRANGER, identity_type="user"))) \
        is None
    strangers_key_ids(engine)
    if own_row == "self-signed":
        register_user(engine)
    elif own_row == "anchored-by-its-key":
        second = record(Key(USER_SEED, filed_under), scrubber=Key(USER_SEED, vouched), identity_type="user")
        assert engine.put_public_key(text(second)) is None
    rec = score(USER)
    if own_row:
        raises(ValueError, "federation_invalid_argument", put, engine, relabel(rec, vouched))
        assert score_edges(engine) == []
    assert put(engine, relabel(rec, filed_under)) is None
    assert score_edges(engine) == [(filed_under, 1.0)]


# --- A store of the release that kept the ids copies arrived under ---------------------------------

STORES = pathlib.Path(__file__).resolve().parent / "stores"


def open_dump(stem, backend, request, tmp_path, before_open=None):
    """An engine of this build on the store dumped in stores/<stem>.<backend>.sql (loaded as it
    stands, then given to `before_open` with its DSN where that is given), and its DSN."""
    dump = (STORES / f"{stem}.{backend}.sql").read_text()
    if backend == "sqlite":
        path = tmp_path / "upgraded.db"
        conn = sqlite3.connect(path)
        conn.executescript(dump)
        conn.close()
        dsn = f"sqlite:///{path}"
    else:
        dsn = request.getfixturevalue("pg_empty_database")
        # The dump's client commands (lines opening with a backslash) are psql's, not the server's.
        with psycopg.connect(dsn, autocommit=True) as conn:
            conn.execute("\n".join(line for line in dump.splitlines() if not line.startswith("\\")))
    if before_open:
        before_open(dsn)
    return rodad_ovizara.Engine(dsn, "test-key"), dsn


@pytest.fixture
def upgraded_store(backend, request, tmp_path):
    """An engine on the store stores/withdrawn_through_sent_ids.py wrote with that release's module,
    opened by this build."""
    return open_dump("withdrawn_through_sent_ids", backend, request, tmp_path)[0]


# Each withdrawal that ended its statement through the id the user sent it under, its statement
# filed first under a relay's id, goes on ending it once the store is opened by this build: the
# node is the other user's alone, the bytes held by their other holder only, the grant live in no
# walk; and the statements and withdrawals sent again change nothing.
def test_a_withdrawal_through_a_sent_id_keeps_its_effect_after_the_upgrade(upgraded_store):
    engine = upgraded_store
    from withdrawn_store import OTHER_USER, claim, grant, owner_binding, withdrawal

    def ended():
        assert json.loads(engine.owner_of_json(NODE.key_id)) == OTHER_USER.key_id
        assert engine.is_steward_bound_json(NODE.key_id) == "true"
        assert json.loads(engine.steward_bindings_of_json(NODE.key_id)) == [OTHER_USER.key_id]
        assert holders(engine) == [SUBJECT.key_id]
        assert grants(engine, USER.key_id)[1] == []

    ended()
    # The binding itself, sent again, meets the other user's (the node is owned).
    raises(ValueError, "federation_node_already_owned", put, engine, owner_binding())
    for build in (owner_binding, grant, claim):
        if build is not owner_binding:
            assert put(engine, build()) is None
        assert put(engine, withdrawal(build())) is None
    ended()


# The store of the release whose upgrade dropped the ids copies arrived under, opened by this build:
# it opens as it is and answers every read as that release did (the statements whose withdrawals
# went by a copy's id live, as they were there; the score withdrawn by its own id ended), takes an
# honest statement and its withdrawal after the upgrade, and opens again with both kept.
def test_a_store_that_dropped_the_ids_copies_arrived_under_opens_and_answers_as_it_did(backend, request, tmp_path):
    from withdrawn_store import LATER_GRANT, LATER_WITHDRAWAL, grant, reads, withdrawal_by_own_id
    answered = json.loads((STORES / "sent_ids_dropped.answers.json").read_text())[backend]
    engine, dsn = open_dump("sent_ids_dropped", backend, request, tmp_path)
    assert reads(engine) == answered

    def later_grant_withdrawn():
        return [e.get("withdrawn_by") is not None for e in json.loads(engine.delegates_to_graph(USER.key_id, 1))["edges"]
                if e["scope"] == "later"]

    later = grant(LATER_GRANT, scope="later")
    assert put(engine, later) is None
    assert later_grant_withdrawn() == [False]
    assert put(engine, withdrawal_by_own_id(later, LATER_WITHDRAWAL)) is None
    assert later_grant_withdrawn() == [True]
    rodad_ovizara.reset_engine()
    engine = rodad_ovizara.Engine(dsn, "test-key")
    assert later_grant_withdrawn() == [True]
    after = reads(engine)
    assert dict(after, walk=answered["walk"], delegations=answered["delegations"]) == dict(answered, statements=sorted(
        answered["statements"] + [[LATER_GRANT, "delegates_to"], [LATER_WITHDRAWAL, "withdraws"]]))


def held_or_several_cases():
    from withdrawn_store import ASIDE_HOLDER, HOLDER, RELAYED, SENT
    return [
        # A grant whose sent id another grant of its signer's is stored under, or kept aside under
        # (another key's row held the id first): the withdrawal by that id reached the other grant.
        ("taken", RELAYED["taken"], False),
        (HOLDER[0], HOLDER[1], True),
        ("aside", RELAYED["aside"], False),
        (ASIDE_HOLDER[0], ASIDE_HOLDER[1], True),
        # Withdrawn by both ids it was sent under: it reads as the least, whichever came first.
        ("several", min(SENT["several"]), True),
        # Withdrawn by the id it is stored under too: it keeps that id.
        ("own", RELAYED["own"], True),
        # The withdrawal's envelope names the id only in text that is no JSON object: it names nothing.
        ("garbled", RELAYED["garbled"], False),
    ]


# Where a grant's withdrawal went by an id a copy of it arrived under, the upgrade gives the grant that
# id only where no other row of its signer's holds it and no withdrawal names the id the grant is
# stored under, the least where several qualify; an envelope that is no JSON object names nothing.
@pytest.mark.parametrize("scope, listed_under, withdrawn", held_or_several_cases(),
                         ids=[c[0] for c in held_or_several_cases()])
def test_an_upgraded_grant_reads_as_the_id_its_withdrawal_reached(backend, request, tmp_path, scope, listed_under,
                                                                   withdrawn):
    from withdrawn_store import grants_by_scope
    engine, _ = open_dump("sent_ids_held_or_several", backend, request, tmp_path)
    got = grants_by_scope(engine)
    assert len(got) == len(held_or_several_cases())
    assert got[scope] == (listed_under, withdrawn)


# --- A claim's bytes and its claim through put_blob_json ------------------------------------------

def claim_through(door, engine, attestation_id):
    if door == "put_blob_json":
        return engine.put_blob_json(blob_with_claim(USER, attestation_id=attestation_id))
    return put(engine, dict(claim(USER), attestation_id=attestation_id))


# The user's claim under the id of its score (another row of the same signer): a copy of its stored
# claim is that claim (None, listed once), a first filing is the signer's second statement under the
# id, refused as a conflict on either door in the door's own form and without the database's words;
# the control is a fresh id.
@pytest.mark.parametrize("door", ["put_attestation", "put_blob_json"])
@pytest.mark.parametrize("stored_first, under, answer", [
    (True, "fresh", None), (True, "its-score", None), (False, "fresh", None), (False, "its-score", "federation_conflict"),
], ids=["copy-fresh-id", "copy-under-its-scores-id", "first-fresh-id", "first-under-its-scores-id"])
def test_a_claim_under_an_id_of_its_signers_answers_alike_on_both_doors(engine, door, stored_first, under, answer):
    register_user(engine)
    register_the_others(engine)
    stage_blob(engine)
    taken = score(USER)
    assert put(engine, taken) is None
    if stored_first:
        assert put(engine, claim(USER)) is None
    attestation_id = taken["attestation_id"] if under == "its-score" else str(uuid.uuid4())
    if answer:
        if door == "put_blob_json":
            answer = ("blob_attestation_emission_failed: attestation_id collision: attestation_id "
                      f"{attestation_id} is already stored (federation_conflict)")
        raises(ValueError, answer, claim_through, door, engine, attestation_id)
        assert holders(engine) == [SUBJECT.key_id]
    else:
        assert claim_through(door, engine, attestation_id) is None
        assert holders(engine) == sorted([USER.key_id, SUBJECT.key_id])
    assert score_edges(engine) == [(USER.key_id, 1.0)]


# --- An erasure of a key, whichever of its key ids a relay filed its statements under ------------

AGENT = "signer-ids-agent"


def agents_score_filed_first(engine, db, filed_under):
    """The agent's key registered for erasure, and its score first filed under a key id holding its
    keys: its own, a self-signed alias, or one the stranger vouched for before the agent registered
    (the score relayed under it then). The agent's key and its score."""
    from test_ids_of_signers import STRANGER_AGENT as agent, erasable_agent

    register_user(engine)
    register_the_others(engine)
    other = "signer-ids-agent-other-id"
    agents = score(agent)
    if filed_under == "vouched-before":
        assert engine.put_public_key(text(record(Key(34, other), scrubber=STRANGER, identity_type="agent"))) is None
        assert put(engine, relabel(agents, other)) is None
    erasable_agent(engine, db, agent, AGENT)
    if filed_under == "alias":
        envelope = {"purpose": "test", "identity_type": "agent", "key_id": other,
                    "pubkey_ed25519_base64": agent.ed_pub, "pubkey_ml_dsa_65_base64": agent.ml_pub}
        assert engine.put_public_key(text(record(Key(34, other), envelope=envelope))) is None
        assert put(engine, relabel(agents, other)) is None
    return agent, agents, (agent.key_id if filed_under == "its-own" else other)


def scores_about_the_subject(engine):
    topology = json.loads(engine.federation_directory_query(json.dumps({"grantee_key": SUBJECT.key_id})))
    return sorted(e["to_key"] for e in topology["edges"] if e["from_key"] == SUBJECT.key_id)


# The agent's score reaches the store first under one of its key ids, its own copy under its key id
# after (answered as that row); the erasure of the agent's key takes the score under whichever id
# it was filed, and leaves the user's score of the same subject (the control: filed under its own).
@pytest.mark.parametrize("filed_under", ["its-own", "alias", "vouched-before"])
def test_an_erasure_takes_the_keys_statement_under_any_key_id_holding_it(store, filed_under):
    engine, db = store
    agent, agents, first = agents_score_filed_first(engine, db, filed_under)
    assert put(engine, agents) is None
    assert put(engine, score(USER)) is None
    assert scores_about_the_subject(engine) == sorted([first, USER.key_id])
    erased = engine.delete_traces_for_agent(AGENT, agent.key_id, True)
    # Every row holding the erased key goes with it, the other key id too where there is one.
    keys_deleted = 1 if filed_under == "its-own" else 2
    assert (erased["federation_keys_deleted"], erased["federation_attestations_deleted"]) == (keys_deleted, 1)
    assert scores_about_the_subject(engine) == [USER.key_id]


OPERATOR, FLEET_AGENT = b.Key(68, "signer-ids-operator"), b.Key(69, "signer-ids-fleet-agent")
HONEST_AGENT = Key(70, "signer-ids-honest-agent")


# An agent's row whose signed registration names it, vouched for by its operator (as an operator
# registers its fleet), or for the control self-signed, with a trace and its score of the subject.
# The per-key erasure takes the key row and the score whoever vouched for the row, and the topology
# serves neither after; the user's score of the same subject and the operator's row stay.
@pytest.mark.parametrize("registered_by", ["itself", "its operator"])
def test_an_erasure_takes_an_agents_key_and_statements_whoever_vouched_for_it(store, registered_by):
    import test_trace_reads as tr

    engine, db = store
    register_user(engine)
    register_the_others(engine)
    assert engine.put_public_key(text(record(OPERATOR))) is None
    envelope = {"purpose": "test", "identity_type": "agent", "identity_ref": "honest-agent"}
    assert engine.put_public_key(text(record(HONEST_AGENT, scrubber=OPERATOR if registered_by == "its operator" else None,
                                             envelope=envelope, identity_ref="honest-agent"))) is None
    tr.seed(db, "t-honest-agent", agent="honest-agent", key=HONEST_AGENT.key_id)
    assert put(engine, score(HONEST_AGENT)) is None
    assert put(engine, score(USER)) is None
    assert scores_about_the_subject(engine) == sorted([HONEST_AGENT.key_id, USER.key_id])
    erased = engine.delete_traces_for_agent("honest-agent", HONEST_AGENT.key_id, True)
    assert [erased[k] for k in ("trace_events_deleted", "federation_keys_deleted",
                                "federation_attestations_deleted")] == [1, 1, 1]
    assert scores_about_the_subject(engine) == [USER.key_id]
    assert engine.lookup_public_key(HONEST_AGENT.key_id) is None
    assert engine.lookup_public_key(OPERATOR.key_id) is not None


def pending_withdrawals(db):
    table = db.table("reruzuver", "federation_pending_withdrawals")
    return db.execute(f"SELECT attesting_key_id FROM {table}").fetchall()


# After the erasure of the agent's key nothing under any key id brings its statements back: its
# score sent again under the other key id that held its key (a self-signed alias, or one the
# stranger vouched for) is refused as under a key the directory does not know, and weighs nothing;
# its withdrawal kept waiting for a statement not yet stored goes with it. The user's score and
# the user's own kept withdrawal (the control) stay.
@pytest.mark.parametrize("filed_under", ["its-own", "alias", "vouched-before"])
def test_an_erased_key_leaves_no_key_id_to_come_back_under(store, filed_under):
    engine, db = store
    agent, agents, first = agents_score_filed_first(engine, db, filed_under)
    assert put(engine, agents) is None
    assert put(engine, score(USER)) is None
    unseen = str(uuid.uuid4())
    # Kept under the alias where it has one; the vouched id takes none of the agent's statements once
    # the agent registered.
    kept_under = first if filed_under == "alias" else agent.key_id
    for signer, key_id in ((agent, kept_under), (USER, USER.key_id)):
        kept = withdrawal(signer, dict(score(signer), attestation_id=unseen, attestation_type="scores"), key_id, key_id)
        assert put(engine, dict(kept, attestation_id=str(uuid.uuid4()))) is None
    assert sorted(k for (k,) in pending_withdrawals(db)) == sorted([kept_under, USER.key_id])
    engine.delete_traces_for_agent(AGENT, agent.key_id, True)
    assert [k for (k,) in pending_withdrawals(db)] == [USER.key_id]
    for key_id in sorted({first, agent.key_id}):
        raises(ValueError, "federation_invalid_argument", put, engine, relabel(agents, key_id,
                                                                              attestation_id=str(uuid.uuid4())))
    assert scores_about_the_subject(engine) == [USER.key_id]


# --- An eviction of a holder, whichever of its key ids a relay filed its claims under -------------

def holder_and_the_id_its_claims_come_under(engine, filed_under):
    """The holder evicted (a key that signs its claims) and the key id its claims reach the store
    under first: its own, a self-signed alias holding its keys, or for a node its owner anchored,
    the node's self-signed alias beside the anchored row."""
    if filed_under == "its-own":
        return b.A, b.A.key_id
    if filed_under == "alias":
        assert engine.put_public_key(text(record(Key(61, "signer-ids-holder-alias")))) is None
        return b.A, "signer-ids-holder-alias"
    _, _, alias = anchored_node(engine)
    return b.Key(NODE_SEED, NODE.key_id), alias


# The holder's claims to two blobs reach the store first under one of its key ids (its own, the
# control, a self-signed alias holding its keys, or the alias of a node whose row its owner
# anchored), its own copies after (answered as those rows); another holder claims the second blob
# too. Evicting the holder's row ends both its claims and deletes the blob no one else holds, and
# leaves the other holder's claim and bytes.
@pytest.mark.parametrize("filed_under", ["its-own", "alias", "anchored-node-alias"])
def test_evicting_a_holder_ends_its_claims_under_any_key_id_holding_its_key(node, filed_under):
    engine, db, own = node
    holder, first = holder_and_the_id_its_claims_come_under(engine, filed_under)
    alone, shared = b.store_inline(engine, b"held by one holder"), b.store_inline(engine, b"held by two holders")
    for address in (alone, shared):
        rec = b.claim_record(holder, address)
        assert put(engine, relabel(rec, first)) is None
        assert put(engine, rec) is None
    assert b.claim(engine, b.B, shared)
    assert b.holders(engine, alone) == ([first], [first])
    report = json.loads(engine.evict_actor_json(holder.key_id, "2026-03-01T00:00:00Z"))
    assert report == {"blobs_evicted": 1, "withdraws_emitted": 2, "withdraws_failed": 0}
    assert b.holders(engine, alone) == ([], [])
    assert b.holders(engine, shared) == ([b.B.key_id], [b.B.key_id])
    assert b.stored_hashes(db) == {shared}


# --- An eviction names a row; it acts for a signer only where the signer stands behind that row ---

VICTIM = b.Key(63, "signer-ids-victim")


def victim_and_a_strangers_row(engine, strangers_row):
    """A stranger's row `peer-v` holding the victim's keys, vouched for by the stranger before the
    victim registered (None: no such row), then the victim's own self-signed row."""
    assert engine.put_public_key(text(record(STRANGER))) is None
    if strangers_row:
        assert engine.put_public_key(text(record(b.Key(63, "peer-v"), scrubber=STRANGER))) is None
    assert engine.put_public_key(text(record(VICTIM))) is None


# The victim claims a blob it alone holds and one it shares with another holder. Evicting the
# stranger's row, filed on the stranger's word alone, ends nothing the victim signed: every count
# 0, the victim listed on both blobs, the bytes kept. Evicting the victim's own row (the control)
# ends both claims and deletes the bytes no one else claims.
@pytest.mark.parametrize("strangers_row, evicted, report, victim_listed", [
    (True, "peer-v", {"blobs_evicted": 0, "withdraws_emitted": 0, "withdraws_failed": 0}, True),
    (True, VICTIM.key_id, {"blobs_evicted": 1, "withdraws_emitted": 2, "withdraws_failed": 0}, False),
    (False, VICTIM.key_id, {"blobs_evicted": 1, "withdraws_emitted": 2, "withdraws_failed": 0}, False),
], ids=["the-strangers-row", "the-victims-own-row", "no-strangers-row"])
def test_evicting_a_row_another_key_vouched_for_takes_nothing_its_key_signed(node, strangers_row, evicted, report,
                                                                            victim_listed):
    engine, db, own = node
    victim_and_a_strangers_row(engine, strangers_row)
    alone, shared = claims_alone_and_shared(engine, VICTIM)
    assert json.loads(engine.evict_actor_json(evicted, "2026-03-01T00:00:00Z")) == report
    claims_left(engine, db, VICTIM, alone, shared, victim_listed)


def claims_alone_and_shared(engine, holder):
    """The holder's claims to a blob it alone holds and to one B claims too."""
    alone, shared = b.store_inline(engine, b"the holder's alone"), b.store_inline(engine, b"the holder's and b's")
    for address in (alone, shared):
        assert put(engine, b.claim_record(holder, address)) is None
    assert b.claim(engine, b.B, shared)
    return alone, shared


def claims_left(engine, db, holder, alone, shared, listed):
    """The holder still listed on both blobs and their bytes kept, or neither, B's claim kept."""
    if listed:
        assert b.holders(engine, alone) == ([holder.key_id], [holder.key_id])
        assert sorted(b.holders(engine, shared)[1]) == sorted([holder.key_id, b.B.key_id])
        assert b.stored_hashes(db) == {alone, shared}
    else:
        assert b.holders(engine, alone) == ([], [])
        assert b.holders(engine, shared) == ([b.B.key_id], [b.B.key_id])
        assert b.stored_hashes(db) == {shared}


# A claim relayed under the stranger's row before the victim registered was filed under it, yet it
# verifies under the victim's key: it is the victim's statement. The row's eviction ends none of
# the victim's claims, the one filed under the row included (all counts 0, and the log says why);
# the victim's own eviction reaches both, its key having signed both.
@pytest.mark.parametrize("evicted, report, left_first, left_second", [
    ("peer-v", {"blobs_evicted": 0, "withdraws_emitted": 0, "withdraws_failed": 0}, ["peer-v"], [VICTIM.key_id]),
    (VICTIM.key_id, {"blobs_evicted": 2, "withdraws_emitted": 2, "withdraws_failed": 0}, [], []),
], ids=["the-strangers-row", "the-victims-own-row"])
def test_a_rows_eviction_reaches_what_was_filed_under_it(node, capfd, evicted, report, left_first, left_second):
    engine, db, own = node
    assert engine.put_public_key(text(record(STRANGER))) is None
    assert engine.put_public_key(text(record(b.Key(63, "peer-v"), scrubber=STRANGER))) is None
    first, second = b.store_external(engine, "ab" * 32) or "ab" * 32, b.store_external(engine, "cd" * 32) or "cd" * 32
    assert put(engine, relabel(b.claim_record(VICTIM, first), "peer-v")) is None
    assert engine.put_public_key(text(record(VICTIM))) is None
    assert put(engine, b.claim_record(VICTIM, second)) is None
    assert b.holders(engine, first)[1] == ["peer-v"] and b.holders(engine, second)[1] == [VICTIM.key_id]
    capfd.readouterr()
    assert json.loads(engine.evict_actor_json(evicted, "2026-03-01T00:00:00Z")) == report
    said = "holds its key on another key's word alone; nothing is evicted" in capfd.readouterr().err
    assert said == (evicted == "peer-v")
    assert b.holders(engine, second)[0] == left_second
    assert b.holders(engine, first)[0] == left_first
    assert b.stored_hashes(db) == ({first, second} if left_first else set())


# A holder whose only row another key vouched for (its operator, as an operator registers its
# fleet, or a second key of a stranger's own vouching for its working key: the same shape), or for
# the control its self-signed row. It claims a blob it alone holds and one it shares with another
# holder. Evicting its row ends both its claims and deletes the bytes no one else claims: such a row
# is its key's standing. Evicting the row of the key that vouched for it ends nothing of the
# holder's, and an eviction of a row vouched for another key whose holder stands behind a row of
# its own still ends nothing (the tests above).
@pytest.mark.parametrize("registered_by, evicted, report, holder_listed", [
    ("itself", "holder", {"blobs_evicted": 1, "withdraws_emitted": 2, "withdraws_failed": 0}, False),
    ("its operator", "holder", {"blobs_evicted": 1, "withdraws_emitted": 2, "withdraws_failed": 0}, False),
    ("its operator", "operator", {"blobs_evicted": 0, "withdraws_emitted": 0, "withdraws_failed": 0}, True),
], ids=["self-signed", "vouched-for", "the-voucher-evicted"])
def test_evicting_a_holder_whose_only_row_another_key_vouched_for_ends_its_claims(node, capfd, registered_by,
                                                                                  evicted, report, holder_listed):
    engine, db, own = node
    assert engine.put_public_key(text(record(OPERATOR))) is None
    scrubber = OPERATOR if registered_by == "its operator" else None
    assert engine.put_public_key(text(record(FLEET_AGENT, scrubber=scrubber))) is None
    alone, shared = claims_alone_and_shared(engine, FLEET_AGENT)
    capfd.readouterr()
    key_id = FLEET_AGENT.key_id if evicted == "holder" else OPERATOR.key_id
    assert json.loads(engine.evict_actor_json(key_id, "2026-03-01T00:00:00Z")) == report
    assert "nothing is evicted" not in capfd.readouterr().err
    claims_left(engine, db, FLEET_AGENT, alone, shared, holder_listed)


def signer_identity_of(key):
    """How the statements' rows record the signer of a key row holding both halves."""
    digest = hashlib.sha256(f"{key.ed_pub}+{key.ml_pub}".encode()).digest()
    return "+" + base64.b64encode(digest).decode()


# A claim filed under the vouched-for holder's id whose recorded signer is not the row's key (as a
# store written by another client may hold it: another key's, or none) is not the holder's
# statement: evicting the holder's row ends the claims its key signed and keeps that one, with its
# bytes. The control: the holder's own claim, recorded as its key's, goes.
@pytest.mark.parametrize("signer, kept", [("the operator", True), ("none", True), ("the holder", False)])
def test_evicting_a_vouched_for_holder_keeps_what_its_key_did_not_sign_under_its_id(node, signer, kept):
    engine, db, own = node
    assert engine.put_public_key(text(record(OPERATOR))) is None
    assert engine.put_public_key(text(record(FLEET_AGENT, scrubber=OPERATOR))) is None
    alone, shared = claims_alone_and_shared(engine, FLEET_AGENT)
    filed = b.store_inline(engine, b"filed under the holder's id")
    rec = b.claim_record(FLEET_AGENT, filed)
    assert put(engine, rec) is None
    recorded = {"the operator": signer_identity_of(OPERATOR), "none": None,
                "the holder": signer_identity_of(FLEET_AGENT)}[signer]
    table = db.table("reruzuver", "federation_attestations")
    db.execute(f"UPDATE {table} SET signer_key = ? WHERE {db.as_text('attestation_id')} = ?",
               (recorded, rec["attestation_id"]))
    report = json.loads(engine.evict_actor_json(FLEET_AGENT.key_id, "2026-03-01T00:00:00Z"))
    assert report == {"blobs_evicted": 1 if kept else 2, "withdraws_emitted": 2 if kept else 3,
                      "withdraws_failed": 0}
    assert b.holders(engine, alone) == ([], [])
    assert b.holders(engine, shared) == ([b.B.key_id], [b.B.key_id])
    assert b.holders(engine, filed)[1] == ([FLEET_AGENT.key_id] if kept else [])
    assert b.stored_hashes(db) == ({shared, filed} if kept else {shared})


# --- The engine's own withdrawals are told by its key, not by whatever row holds its key id -------

# An engine with its deployment signer alone files no claims and no withdrawals of its own; a
# stranger self-registering the deployment signer's alias (or a key id of its own, the control)
# and withdrawing a holder's claim under it ends nothing. Only the claimant withdraws its claim.
@pytest.mark.parametrize("stranger_key_id, withdrawn_by_holder", [
    ("deployment", False), ("signer-ids-stranger-own", False), ("deployment", True),
], ids=["under-the-engines-alias", "under-its-own-key-id", "the-holder-withdraws"])
def test_a_stranger_under_the_engines_alias_ends_no_ones_claim(make_node, stranger_key_id, withdrawn_by_holder):
    engine, db, own = make_node(local=False)
    stranger = b.Key(64, stranger_key_id)
    assert engine.put_public_key(text(record(stranger))) is None
    address = b.store_inline(engine, b"claimed by a")
    claim_id = b.claim(engine, b.A, address)
    assert b.holders(engine, address) == ([b.A.key_id], [b.A.key_id])
    b.withdraw(engine, stranger, claim_id, b.tag_of(address), holder=b.A)
    assert b.holders(engine, address) == ([b.A.key_id], [b.A.key_id])
    if withdrawn_by_holder:
        b.withdraw(engine, b.A, claim_id, b.tag_of(address))
        assert b.holders(engine, address) == ([], [])


# --- A key id holding the signer's Ed25519 key beside another ML-DSA-65 key -------------------------

def classical_half_of(signer, key_id, seed=131):
    """A key id whose row holds `signer`'s Ed25519 key beside an ML-DSA-65 key of its own: what
    whoever holds the signer's classical private key alone can register and sign with."""
    forger = Key(seed, key_id)
    forger.ed, forger.ed_pub = signer.ed, signer.ed_pub
    return forger


FORGER_ID = "signer-ids-classical-half"


def forged(engine):
    forger = classical_half_of(USER, FORGER_ID)
    assert engine.put_public_key(text(record(forger, identity_type="user"))) is None
    return forger


# Each hybrid statement of the user's, and the user's withdrawal of it (the control), against one
# signed by a key id holding the user's Ed25519 key beside another ML-DSA-65 key, sent before the
# statement arrives (kept) or after: the forger's ends nothing, and a withdrawal of a grant or a
# score is not its to admit; the user's own withdrawal ends the statement either way.
@pytest.mark.parametrize("order", ["after", "kept-before"])
@pytest.mark.parametrize("by", ["user", "classical-half"])
@pytest.mark.parametrize("kind", ["score", "holder claim", "grant"])
def test_the_classical_half_alone_retracts_no_hybrid_statement(engine, kind, by, order):
    register_user(engine)
    register_the_others(engine)
    forger = forged(engine)
    build, stage, in_force, withdrawn = STATEMENTS[kind]
    if stage:
        stage(engine)
    rec = build(USER)
    about = USER.key_id if rec["attested_key_id"] == USER.key_id else rec["attested_key_id"]
    signer, key_id = (USER, USER.key_id) if by == "user" else (forger, FORGER_ID)
    w = withdrawal(signer, rec, key_id, about)
    if order == "kept-before":
        assert put(engine, w) is None
    assert put(engine, rec) is None
    if order == "after":
        if by == "classical-half" and kind != "holder claim":
            raises(ValueError, "federation_withdraws_not_admitted", put, engine, w)
        else:
            assert put(engine, w) is None
    ids = [USER.key_id]
    if by == "user":
        assert withdrawn(engine, USER.key_id, ids)
    else:
        assert in_force(engine, USER.key_id, ids)
    assert json.loads(engine.list_local_holders_json(ADDRESS)) == json.loads(engine.list_holders_json(ADDRESS))


# The forger's own statement, signed with its halves under its own key id, is its own and no copy
# of the user's: both are listed, each under its key id; the user's copy under a fresh id (the
# control) stays one row.
@pytest.mark.parametrize("kind", ["score", "holder claim", "grant"])
def test_a_statement_under_another_ml_dsa_key_is_another_signers(engine, kind):
    register_user(engine)
    register_the_others(engine)
    forger = forged(engine)
    build, stage, in_force, _ = STATEMENTS[kind]
    if stage:
        stage(engine)
    assert put(engine, relabel(build(forger), FORGER_ID)) is None
    assert put(engine, build(USER)) is None
    assert put(engine, dict(build(USER), attestation_id=str(uuid.uuid4()))) is None
    if kind == "score":
        assert score_edges(engine) == sorted([(FORGER_ID, 1.0), (USER.key_id, 1.0)])
    elif kind == "holder claim":
        assert holders(engine) == sorted([FORGER_ID, USER.key_id, SUBJECT.key_id])
    else:
        listed = sorted(r["attesting_key_id"] for r in json.loads(engine.delegations_to_json(SUBJECT.key_id)))
        assert listed == sorted([FORGER_ID, USER.key_id])
        assert grants(engine, USER.key_id)[1] == [USER.key_id]


# The user's withdrawal of a statement not stored yet, relayed under a key id the stranger vouched
# for holding the user's keys before the user registered, is kept; the user registers and its
# statement arrives under its own key id: the kept withdrawal verified under the user's keys, so it
# ends the statement, as the control kept under the user's own key id does.
@pytest.mark.parametrize("kept_under", ["vouched", "own"])
@pytest.mark.parametrize("kind", ["score", "holder claim", "grant"])
def test_a_withdrawal_kept_under_a_vouched_id_ends_its_signers_statement(engine, kind, kept_under, capfd):
    register_the_others(engine)
    build, stage, in_force, withdrawn = STATEMENTS[kind]
    rec = build(USER)
    about = USER.key_id if rec["attested_key_id"] == USER.key_id else rec["attested_key_id"]
    if kept_under == "vouched":
        assert engine.put_public_key(text(record(STRANGER))) is None
        vouched = "signer-ids-vouched"
        assert engine.put_public_key(text(record(Key(USER_SEED, vouched), scrubber=STRANGER, identity_type="user"))) \
            is None
        assert put(engine, withdrawal(USER, rec, vouched, about)) is None
        register_user(engine)
    else:
        register_user(engine)
        assert put(engine, withdrawal(USER, rec, USER.key_id, about)) is None
    if stage:
        stage(engine)
    assert put(engine, rec) is None
    assert withdrawn(engine, USER.key_id, [USER.key_id])
    assert json.loads(engine.list_local_holders_json(ADDRESS)) == json.loads(engine.list_holders_json(ADDRESS))
    assert "kept withdrawal refused" not in capfd.readouterr().err


def claim_filed_first_under_another_key_id(engine, filed_under):
    """The user's holder claim relayed first, under the id the user sends it under, by a key id
    holding the user's keys (its self-signed alias, or one the stranger vouched for before the user
    registered), naming that key id as its subject. That key id."""
    register_the_others(engine)
    if filed_under == "vouched-before":
        assert engine.put_public_key(text(record(STRANGER))) is None
        first = "signer-ids-vouched"
        assert engine.put_public_key(text(record(Key(USER_SEED, first), scrubber=STRANGER, identity_type="user"))) \
            is None
        stage_blob(engine)
        rec = claim(USER)
        assert put(engine, relabel(rec, first)) is None
        register_user(engine)
    else:
        register_user(engine)
        first = "signer-ids-user-alias"
        assert engine.put_public_key(text(record(Key(USER_SEED, first), identity_type="user"))) is None
        stage_blob(engine)
        rec = claim(USER)
        assert put(engine, relabel(rec, first)) is None
    return rec, first


# The user's own copy of that claim, on either door, is that row (None, listed once under the key id
# it was filed under); the user's withdrawal naming as its subject either key id (the one the row
# names is the control) ends it.
@pytest.mark.parametrize("named", ["user", "filed-under"])
@pytest.mark.parametrize("door", ["put_attestation", "put_blob_json"])
@pytest.mark.parametrize("filed_under", ["self-alias", "vouched-before"])
def test_a_holder_claim_filed_under_another_of_its_signers_key_ids_is_its_own(engine, filed_under, door, named):
    rec, first = claim_filed_first_under_another_key_id(engine, filed_under)
    assert holders(engine) == sorted([first, SUBJECT.key_id])
    assert claim_through(door, engine, rec["attestation_id"]) is None
    assert holders(engine) == sorted([first, SUBJECT.key_id])
    about = USER.key_id if named == "user" else first
    assert put(engine, withdrawal(USER, rec, USER.key_id, about)) is None
    assert holders(engine) == [SUBJECT.key_id]
    assert json.loads(engine.list_local_holders_json(ADDRESS)) == [SUBJECT.key_id]


# Under disk pressure only the engine's own claim opens the serving gate. A stranger who
# self-registers the deployment signer's alias (the key id an engine without a key of its own files
# under) and claims a blob under it opens nothing, no more than under a key id of its own; the
# engine's own claim, signed by its key, still does.
@pytest.mark.parametrize("local, claimant, served", [
    (False, "deployment", False), (False, "signer-ids-stranger-own", False), (True, None, True),
], ids=["a-stranger-under-the-engines-alias", "a-stranger-under-its-own-key-id", "the-engines-own-claim"])
def test_only_a_claim_the_engines_key_signed_opens_the_serving_gate(make_node, tmp_path, local, claimant, served):
    engine, db, own = make_node(local=local, disk_pressure={**b.STOP, "monitor_path": str(tmp_path)})
    address = b.store_inline(engine, b"claimed under pressure")
    if claimant:
        assert engine.put_public_key(text(record(b.Key(64, claimant)))) is None
        b.claim(engine, b.Key(64, claimant), address)
        assert b.holders(engine, address) == ([claimant], [claimant])
    else:
        b.own_claim(engine, address)
        assert b.holders(engine, address) == ([own], [own])
    if served:
        assert engine.serve_blob_to_peer_json(address, "peer") == engine.get_blob_json(address)
    else:
        raises(ValueError, "blob_disk_pressure_proxy_refused", engine.serve_blob_to_peer_json, address, "peer")


# The sweep retracts the engine's own claims only: a stranger's claim under the deployment signer's
# alias is none of them, so the sweep deletes the bytes without trying (and failing) to withdraw it,
# and the claim stays the stranger's. The engine's own claim (the control) is withdrawn.
@pytest.mark.parametrize("local, claimant", [(False, "deployment"), (True, None)],
                         ids=["a-stranger-under-the-engines-alias", "the-engines-own-claim"])
def test_the_sweep_retracts_only_claims_the_engines_key_signed(make_node, capfd, local, claimant):
    engine, db, own = make_node(local=local, cache_mode="proxy", replication_sweeper_enabled=False)
    if claimant:
        assert engine.put_public_key(text(record(b.Key(64, claimant)))) is None
        address = b.store_inline(engine, b"s" * 300)
        b.claim(engine, b.Key(64, claimant), address)
    else:
        address = b.own_put(engine, own, b"s" * 300)
    engine.set_storage_budget_bytes(0)
    capfd.readouterr()
    assert engine.sweep_evictions_once() == 1
    assert "sweeper: withdraws emission failed" not in capfd.readouterr().err
    assert b.stored_hashes(db) == set()
    if claimant:
        assert b.holders(engine, address) == ([claimant], [])
    else:
        withdrawals = [a for a in json.loads(engine.list_attestations_by(own)) if a["attestation_type"] == "withdraws"]
        assert [w["attestation_envelope"]["references_attestation_type"] for w in withdrawals] == [b.tag_of(address)]
        assert b.holders(engine, address) == ([], [])


# The engine's claim made while it ran with its Ed25519 key alone is its own once it is opened with
# its ML-DSA-65 key too, before its row is given that key and after: under disk pressure it opens
# the serving gate, as it does for the engine opened again with its Ed25519 key alone (the control).
@pytest.mark.parametrize("reopened_with", ["both-keys", "both-keys-row-completed", "ed25519-alone"])
def test_the_engines_classical_claim_stays_its_own_under_both_its_keys(make_node, tmp_path, reopened_with):
    engine, db, own = make_node(pqc=False)
    mine = b.own_put(engine, own, b"claimed before the ML-DSA-65 key")
    rodad_ovizara.reset_engine()
    pqc = {} if reopened_with == "ed25519-alone" else {"local_pqc_key_id": "pk",
                                                       "local_pqc_key_path": str(tmp_path / "pqc.seed")}
    engine = rodad_ovizara.Engine(db.dsn, "deployment", local_key_id="lk", local_key_path=str(tmp_path / "ed.seed"),
                                  pqc_sweep_on_init=False, disk_pressure={**b.STOP, "monitor_path": str(tmp_path)},
                                  **pqc)
    if reopened_with == "both-keys-row-completed":
        engine.run_pqc_sweep()
    assert ("pubkey_ml_dsa_65_base64" in stored(engine, own)) == (reopened_with == "both-keys-row-completed")
    assert engine.serve_blob_to_peer_json(mine, "peer") == engine.get_blob_json(mine)
    assert b.holders(engine, mine) == ([own], [own])


# --- An eviction and the engine's withdrawals know a hybrid signer by both its keys ---------------

def engines_classical_half(key_id, hybrid):
    """A key id whose row holds the engine's Ed25519 key (the node fixture's local identity) alone,
    or beside an ML-DSA-65 key of its own: what whoever holds the engine's classical key alone can
    register and sign with."""
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
    forger = b.Key(65, key_id)
    forger.ed = Ed25519PrivateKey.from_private_bytes(b.SEED)
    forger.ed_pub = b.b64(forger.ed.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw))
    return forger, record(forger, pqc=hybrid)


# A holder's claim withdrawn, naming the holder, by a key id holding the engine's Ed25519 key
# (alone, or beside another ML-DSA-65 key) ends nothing: only the engine's withdrawal signed with
# both its halves is the engine's. The engine's own eviction of the holder (the control) ends it.
@pytest.mark.parametrize("by", ["classical-row", "another-ml-dsa-key", "the-engines-eviction"])
def test_the_engines_classical_key_alone_ends_no_holders_claim(node, by):
    engine, db, own = node
    address = b.store_inline(engine, b"claimed by a, withdrawn by whom")
    claim_id = b.claim(engine, b.A, address)
    assert b.holders(engine, address) == ([b.A.key_id], [b.A.key_id])
    if by == "the-engines-eviction":
        assert json.loads(engine.evict_actor_json(b.A.key_id, "2026-03-01T00:00:00Z"))["withdraws_emitted"] == 1
        assert b.holders(engine, address) == ([], [])
        return
    forger, row = engines_classical_half("signer-ids-engines-classical-half", by == "another-ml-dsa-key")
    assert engine.put_public_key(text(row)) is None
    if by == "classical-row":
        # A row with no ML-DSA-65 key files nothing at the federation tier, a withdrawal included.
        raises(ValueError, "federation_federation_tier_unverified", b.withdraw, engine, forger, claim_id,
               b.tag_of(address), holder=b.A)
    else:
        b.withdraw(engine, forger, claim_id, b.tag_of(address), holder=b.A)
    assert b.holders(engine, address) == ([b.A.key_id], [b.A.key_id])


# The victim (a hybrid signer) claims a blob alone and one beside a key id holding its Ed25519 key
# and another ML-DSA-65 key, self-registered by whoever holds the victim's classical key. Evicting
# either row ends that signer's claims only, and deletes only the bytes no other signer claims.
@pytest.mark.parametrize("evicted, report, left_on_shared, kept", [
    ("victim", {"blobs_evicted": 1, "withdraws_emitted": 2, "withdraws_failed": 0}, "forger", {"shared"}),
    ("forger", {"blobs_evicted": 0, "withdraws_emitted": 1, "withdraws_failed": 0}, "victim", {"alone", "shared"}),
])
def test_an_eviction_knows_a_hybrid_signer_by_both_its_keys(node, evicted, report, left_on_shared, kept):
    engine, db, own = node
    forger = b.Key(66, "signer-ids-victims-classical-half")
    forger.ed, forger.ed_pub = VICTIM.ed, VICTIM.ed_pub
    assert engine.put_public_key(text(record(VICTIM))) is None
    assert engine.put_public_key(text(record(forger))) is None
    ids = {"victim": VICTIM.key_id, "forger": forger.key_id}
    blobs = {"alone": b.store_inline(engine, b"the victim's alone"), "shared": b.store_inline(engine, b"both halves'")}
    for address in blobs.values():
        assert put(engine, b.claim_record(VICTIM, address)) is None
    assert put(engine, b.claim_record(forger, blobs["shared"])) is None
    assert sorted(b.holders(engine, blobs["shared"])[1]) == sorted(ids.values())
    assert json.loads(engine.evict_actor_json(ids[evicted], "2026-03-01T00:00:00Z")) == report
    assert b.holders(engine, blobs["shared"]) == ([ids[left_on_shared]], [ids[left_on_shared]])
    assert b.holders(engine, blobs["alone"])[0] == ([] if evicted == "victim" else [VICTIM.key_id])
    assert b.stored_hashes(db) == {blobs[k] for k in kept}


# --- A store written or copied by a client the engine did not open -------------------------------

def signers_recorded(conn, table):
    return sorted(r[0] for r in conn.execute(f"SELECT signer_key FROM {table}").fetchall())


def copy_of_the_store(how, path, target):
    if how == "sqlite3-shell-dump":
        import subprocess
        dump = subprocess.run(["sqlite3", str(path), ".dump"], capture_output=True, text=True, check=True).stdout
        subprocess.run(["sqlite3", str(target)], input=dump, capture_output=True, text=True, check=True)
    else:
        source, copy = sqlite3.connect(path), sqlite3.connect(target)
        if how == "iterdump":
            copy.executescript("\n".join(source.iterdump()))
        else:
            source.backup(copy)
        source.close()
        copy.close()
    target.chmod(0o600)


# A store copied by a client that never registered the signer function (the shell's dump replayed
# into an empty file, Python's dump, the backup API) reads as the original: the rows keep the
# signer recorded, and the holder and its claim are one signer's.
@pytest.mark.parametrize("how", ["sqlite3-shell-dump", "iterdump", "backup"])
def test_a_store_copied_by_a_plain_client_keeps_its_signers(store, tmp_path, how):
    engine, db = store
    if db.kind != "sqlite":
        pytest.skip("the copies of a SQLite file")
    sqlite_path = pathlib.Path(db.dsn.removeprefix("sqlite:///"))
    assert engine.put_public_key(text(record(VICTIM))) is None
    address = b.store_inline(engine, b"copied by a plain client")
    assert put(engine, b.claim_record(VICTIM, address)) is None
    rodad_ovizara.reset_engine()
    recorded = signers_recorded(sqlite3.connect(sqlite_path), "federation_attestations")
    assert recorded and all(s.startswith("+") for s in recorded)
    target = tmp_path / "copy.db"
    copy_of_the_store(how, sqlite_path, target)
    assert signers_recorded(sqlite3.connect(target), "federation_attestations") == recorded
    copy = rodad_ovizara.Engine(f"sqlite:///{target}", "test-key")
    assert b.holders(copy, address) == ([VICTIM.key_id], [VICTIM.key_id])
    assert put(copy, b.claim_record(VICTIM, address)) is None
    assert b.holders(copy, address) == ([VICTIM.key_id], [VICTIM.key_id])


# A row written by a client the engine did not open: on SQLite, which cannot make the signer text
# without the engine's function, the insert is refused and nothing is stored; on PostgreSQL, whose
# function lives beside the tables, it records the signer the engine's own write records.
def test_a_plain_clients_write_records_the_engines_signer_or_nothing(store):
    engine, db = store
    register_the_others(engine)
    assert engine.put_public_key(text(record(VICTIM))) is None
    assert put(engine, score(VICTIM)) is None
    table = db.table("reruzuver", "federation_attestations")
    recorded = signers_recorded(db, table)
    copy = (f"INSERT INTO {table} (attestation_id, attesting_key_id, attested_key_id, attestation_type, "
            "attestation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
            "asserted_at, tier, vazariv_row_hash) SELECT ?, attesting_key_id, attested_key_id, attestation_type, "
            "attestation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
            f"asserted_at, tier, vazariv_row_hash FROM "
            f"{table}")
    fresh = str(uuid.uuid4())
    if db.kind == "sqlite":
        plain = sqlite3.connect(db.dsn.removeprefix("sqlite:///"), isolation_level=None)
        with pytest.raises(sqlite3.OperationalError) as exc:
            plain.execute(copy, (fresh,))
        assert str(exc.value) == "no such function: federation_keys_signer"
        assert signers_recorded(plain, table) == recorded
    else:
        with psycopg.connect(db.dsn, autocommit=True) as plain:
            plain.execute(copy.replace("?", "%s"), (fresh,))
            assert signers_recorded(plain, table) == recorded * 2


# --- An erasure of a key holding another signer's Ed25519 key beside an ML-DSA-65 key of its own ---

# The user (both its keys) scores the subject and keeps a withdrawal waiting for a statement not yet
# stored. An agent's key holding the user's Ed25519 key beside another ML-DSA-65 key is erased:
# what that key signed goes, the user's row, score and kept withdrawal stay, since the user is
# another signer. The control erases an agent of its own keys, the user untouched the same way.
@pytest.mark.parametrize("erased", ["users-classical-half", "an-agent-of-its-own"])
def test_an_erasure_of_a_key_holding_the_users_classical_half_takes_nothing_of_the_users(store, erased):
    engine, db = store
    from test_ids_of_signers import STRANGER_AGENT, erasable_agent
    register_user(engine)
    register_the_others(engine)
    if erased == "users-classical-half":
        agent = classical_half_of(USER, "signer-ids-erased-classical-half", seed=136)
        erasable_agent(engine, db, agent, AGENT)
        agents = relabel(dict(score(agent), attestation_id=str(uuid.uuid4())), agent.key_id)
    else:
        agent = STRANGER_AGENT
        erasable_agent(engine, db, agent, AGENT)
        agents = dict(score(agent), attestation_id=str(uuid.uuid4()))
    assert put(engine, agents) is None
    assert put(engine, score(USER)) is None
    unseen = dict(score(USER), attestation_id=str(uuid.uuid4()))
    assert put(engine, dict(withdrawal(USER, unseen, USER.key_id, USER.key_id), attestation_id=str(uuid.uuid4()))) \
        is None
    assert scores_about_the_subject(engine) == sorted([agent.key_id, USER.key_id])
    erased_counts = engine.delete_traces_for_agent(AGENT, agent.key_id, True)
    assert (erased_counts["federation_keys_deleted"], erased_counts["federation_attestations_deleted"]) == (1, 1)
    assert scores_about_the_subject(engine) == [USER.key_id]
    assert stored(engine, USER.key_id) is not None
    assert [k for (k,) in pending_withdrawals(db)] == [USER.key_id]


# A row holding the victim's keys, scrubbed by a key id holding the victim's Ed25519 key beside
# another ML-DSA-65 key (whoever holds the victim's classical key alone), is no row the victim
# stands behind: evicting it ends none of the victim's claims. The row the victim anchored with its
# own keys (the control) is the victim's, and its eviction ends them.
@pytest.mark.parametrize("anchor, report, victim_listed", [
    ("classical-half", {"blobs_evicted": 0, "withdraws_emitted": 0, "withdraws_failed": 0}, True),
    ("victims-own-row", {"blobs_evicted": 1, "withdraws_emitted": 1, "withdraws_failed": 0}, False),
])
def test_a_row_anchored_by_the_victims_classical_half_evicts_nothing_of_the_victims(node, anchor, report,
                                                                                    victim_listed):
    engine, db, own = node
    if anchor == "classical-half":
        # The row is that key id's word alone: the scrubber's self-signed row is another signer's
        # (its ML-DSA-65 key is not the victim's), so it keeps the row out no more than a
        # stranger's vouching before the victim registered does.
        scrubber = b.Key(67, "signer-ids-anchoring-classical-half")
        scrubber.ed, scrubber.ed_pub = VICTIM.ed, VICTIM.ed_pub
        assert engine.put_public_key(text(record(scrubber))) is None
        assert engine.put_public_key(text(record(b.Key(63, "peer-v"), scrubber=scrubber))) is None
        assert engine.put_public_key(text(record(VICTIM))) is None
    else:
        assert engine.put_public_key(text(record(VICTIM))) is None
        assert engine.put_public_key(text(record(b.Key(63, "peer-v"), scrubber=VICTIM))) is None
    address = b.store_inline(engine, b"the victim's alone")
    assert put(engine, b.claim_record(VICTIM, address)) is None
    assert json.loads(engine.evict_actor_json("peer-v", "2026-03-01T00:00:00Z")) == report
    listed = [VICTIM.key_id] if victim_listed else []
    assert b.holders(engine, address) == (listed, listed)
    assert b.stored_hashes(db) == ({address} if victim_listed else set())


# --- A self-signed row holding the signer's Ed25519 key is the signer's only beside its ML-DSA-65 key

def keys_of(key_id, by):
    """The self-signed registration of `key_id` by `by`: the user's own keys, or whoever holds the
    user's Ed25519 key alone (beside an ML-DSA-65 key of its own, or none)."""
    if by == "user":
        return record(Key(USER_SEED, key_id), identity_type="user")
    return record(classical_half_of(USER, key_id), pqc=by == "classical-half", identity_type="user")


# The stranger vouched for a row holding the user's keys and relayed the user's score under it. A
# self-signed registration of that key id takes the row only where it holds the row's keys: the
# user's own does (the control, and the user's withdrawal under it then ends the score); one
# holding the user's Ed25519 key beside another ML-DSA-65 key, or that key alone, is refused and
# leaves the row, the score and its signer as they were, so its withdrawal ends nothing. With
# nothing filed under the row, it moves nothing of anyone's and is taken as any vouched row is.
@pytest.mark.parametrize("by, relayed", [("user", True), ("classical-half", True), ("classical-key-alone", True),
                                         ("classical-half", False)],
                         ids=["user", "classical-half", "classical-key-alone", "classical-half-nothing-filed"])
def test_a_vouched_row_is_taken_only_by_a_registration_of_its_keys(engine, by, relayed):
    register_the_others(engine)
    assert engine.put_public_key(text(record(STRANGER))) is None
    vouched = "signer-ids-vouched"
    assert engine.put_public_key(text(record(Key(USER_SEED, vouched), scrubber=STRANGER, identity_type="user"))) \
        is None
    rec = score(USER)
    taker = keys_of(vouched, by)
    if not relayed:
        assert engine.put_public_key(text(taker)) is None
        row = stored(engine, vouched)
        assert (row["scrub_key_id"], row["pubkey_ml_dsa_65_base64"]) == (vouched, classical_half_of(USER, "").ml_pub)
        return
    assert put(engine, relabel(rec, vouched)) is None
    if by == "user":
        assert engine.put_public_key(text(taker)) is None
        assert stored(engine, vouched)["scrub_key_id"] == vouched
        assert put(engine, withdrawal(USER, rec, vouched, SUBJECT.key_id)) is None
        assert score_edges(engine) == []
        return
    raises(ValueError, "federation_conflict", engine.put_public_key, text(taker))
    row = stored(engine, vouched)
    assert (row["scrub_key_id"], row["pubkey_ml_dsa_65_base64"]) == (STRANGER.key_id, USER.ml_pub)
    forger = classical_half_of(USER, vouched)
    with pytest.raises(ValueError):
        put(engine, withdrawal(forger, rec, vouched, SUBJECT.key_id))
    assert score_edges(engine) == [(vouched, 1.0)]


# A self-signed row holding the user's Ed25519 key beside another ML-DSA-65 key, or that key
# alone, is no registration of the user's by the user: a row the stranger vouches for holding the
# user's keys is stored as before any row of the user's, and the user's statement relayed under it
# is taken as such a row's; the user's own self-signed row (the control) keeps its key from taking
# a further id on another key's word.
@pytest.mark.parametrize("first", ["classical-half", "classical-key-alone", "user"])
def test_a_row_of_the_classical_key_alone_keeps_no_vouched_row_out(engine, first):
    register_the_others(engine)
    assert engine.put_public_key(text(record(STRANGER))) is None
    assert engine.put_public_key(text(keys_of("signer-ids-first", first))) is None
    vouched = record(Key(USER_SEED, "signer-ids-vouched"), scrubber=STRANGER, identity_type="user")
    if first == "user":
        raises(ValueError, "federation_conflict", engine.put_public_key, text(vouched))
        return
    assert engine.put_public_key(text(vouched)) is None
    row = stored(engine, "signer-ids-vouched")
    assert (row["scrub_key_id"], row["pubkey_ml_dsa_65_base64"]) == (STRANGER.key_id, USER.ml_pub)
    assert put(engine, relabel(score(USER), "signer-ids-vouched")) is None
    assert score_edges(engine) == [("signer-ids-vouched", 1.0)]


# --- A store of 47b625c holding strangers' key ids ------------------------------------------------

@pytest.fixture
def hostile_store(backend, request, tmp_path):
    """An engine of this build, with its hybrid local identity registered, on the store
    stores/hostile_key_ids.py wrote with the module of 47b625c; and what that module answered."""
    _, dsn = open_dump("hostile_key_ids", backend, request, tmp_path)
    rodad_ovizara.reset_engine()
    seed, pqc_seed = tmp_path / "ed.seed", tmp_path / "pqc.seed"
    seed.write_bytes(b.SEED)
    pqc_seed.write_bytes(b"\x33" * 32)
    seed.chmod(0o600)
    pqc_seed.chmod(0o600)
    engine = rodad_ovizara.Engine(dsn, "test-key", local_key_id="lk", local_key_path=str(seed), local_pqc_key_id="pk",
                                  local_pqc_key_path=str(pqc_seed))
    engine.register_self_federation_key("node", "node-1")
    return engine, json.loads((STORES / "hostile_key_ids.answers.json").read_text())[backend]


# Opened by this build, the store answers as 47b625c did, but for holder A's claim, which the
# stranger under the deployment signer's alias withdrew there: only its claimant ends it, so A holds
# the bytes again. The second user's score, which a registration of its Ed25519 key beside another
# ML-DSA-65 key took and withdrew there, stays as stored. Evicting the stranger's row holding the
# victim's keys takes nothing of the victim's, and the report says so; evicting the victim's own row
# (the control) ends both its claims and deletes the bytes no one else holds.
@pytest.mark.parametrize("evicted, report, victim_keeps", [
    ("peer-v", {"blobs_evicted": 0, "withdraws_emitted": 0, "withdraws_failed": 0}, True),
    (None, {"blobs_evicted": 1, "withdraws_emitted": 2, "withdraws_failed": 0}, False),
], ids=["the-strangers-row", "the-victims-own-row"])
def test_a_store_of_strangers_key_ids_answers_after_the_upgrade(hostile_store, evicted, report, victim_keeps):
    import hostile_key_ids_store as h
    engine, answered = hostile_store
    expected = dict(answered, holders=dict(answered["holders"], **{"a-only": [h.HOLDER_A.key_id]}))
    assert h.reads(engine) == expected
    assert json.loads(engine.evict_actor_json(evicted or h.VICTIM.key_id, "2026-03-01T00:00:00Z")) == report
    if victim_keeps:
        assert h.reads(engine) == expected
    else:
        assert h.reads(engine)["holders"] == dict(expected["holders"], alone=[], shared=[h.HOLDER_B.key_id])
    assert (engine.get_blob_json(h.ADDRESSES["alone"]) is not None) == victim_keeps


# --- A vouched signer's own row, found past the key ids a stranger filed holding its key ----------

VOUCHED = "signer-ids-vouched"
# Each column of a key row as the flood copies it from the voucher's own row, but for the key id,
# the keys it holds and (planted unreadable) its validity.
FLOOD_COLUMNS = ("key_id", "pubkey_ed25519_base64", "pubkey_ml_dsa_65_base64", "algorithm", "identity_type",
                 "identity_ref", "valid_from", "valid_until", "registration_envelope", "original_content_hash",
                 "scrub_signature_classical", "scrub_signature_pqc", "scrub_key_id", "scrub_timestamp",
                 "pqc_completed_at", "vazariv_row_hash", "roles", "attestation_evidence", "consent_role",
                 "additional_scrubs")
# A stored validity no read decodes: any read of such a row fails the call that made it.
UNREADABLE_TIME = {"sqlite": "not a time", "postgres": "infinity"}


def copies_of_rows(db, given, rows, marked=False):
    """Rows written straight into the key table as copies of a stored row (named by each row's last
    value), each column as in that row but those `given` (SQL over the row's values), the mark set
    where `marked`."""
    picked = ", ".join(given.get(c, f"t.{c}") for c in FLOOD_COLUMNS)
    table = db.table("reruzuver", "federation_keys")
    columns = ", ".join(FLOOD_COLUMNS) + (", holder_signed_candidate" if marked else "")
    mark = (", 1" if db.kind == "sqlite" else ", true") if marked else ""
    db.insert_many(f"INSERT INTO {table} ({columns}) SELECT {picked}{mark} FROM {table} t WHERE t.key_id = ?", rows)
    if db.kind == "postgres":
        db.execute(f"ANALYZE {table}")


def file_key_ids(db, signer, count, first=0, unreadable=False, voucher=JUNK):
    """`count` key ids holding the signer's keys, each vouched for by `voucher` (a key of the
    stranger's), written straight into the table as copies of the voucher's own row: signing that
    many would take minutes."""
    given = {"key_id": "?", "pubkey_ed25519_base64": "?", "pubkey_ml_dsa_65_base64": "?"}
    if unreadable:
        given["valid_from"] = "?" if db.kind == "sqlite" else "CAST(? AS timestamptz)"
    copies_of_rows(db, given, [(f"signer-ids-flood-{i}", signer.ed_pub, signer.ml_pub,
                                *((UNREADABLE_TIME[db.kind],) if unreadable else ()), voucher.key_id)
                               for i in range(first, first + count)])


def under(key, key_id):
    """The key's keys under another key id."""
    other = copy.copy(key)
    other.key_id = key_id
    return other


def with_co_signature(rec, co_signer):
    """The key record carrying `co_signer`'s signature over its registration under the row's own
    key id."""
    body = canonical(rec["registration_envelope"])
    ed = co_signer.ed.sign(body)
    return dict(rec, additional_scrubs=[{"scrub_key_id": rec["key_id"], "scrub_signature_classical": b64(ed),
                                         "scrub_signature_pqc": b64(co_signer.ml.sign(body + ed))}])


def co_signed(key_id, scrubber, signer=USER):
    """A row holding the signer's keys that `scrubber` vouched for, carrying the signer's own
    signature beside: the signer's word."""
    return with_co_signature(record(under(signer, key_id), scrubber=scrubber, identity_type="user",
                                    identity_ref="signers-co-signed"), signer)


FORGED = "signers-0-forged"


def named_rows(engine, signer=USER):
    """The key id the stranger vouched for holding the signer's keys, the one the signer's statement
    is sent under, and another beside it carrying a co-signature under its own key id that the
    stranger made: no word of the signer's."""
    for key_id, rec in ((VOUCHED, record(under(signer, VOUCHED), scrubber=STRANGER, identity_type="user")),
                        (FORGED, with_co_signature(record(under(signer, FORGED), scrubber=STRANGER), STRANGER))):
        assert engine.put_public_key(text(rec)) is None


def no_row_of_its_own(engine):
    register_the_others(engine)
    named_rows(engine)
    return USER, []


def self_signed_under_its_own_id(engine):
    register_the_others(engine)
    named_rows(engine)
    register_user(engine)
    return USER, [USER.key_id]


def anchored_by_a_key_id_holding_its_keys(engine):
    """A further row scrubbed by the vouched key id itself, which holds the user's keys: the user
    signed it."""
    register_the_others(engine)
    named_rows(engine)
    second = record(under(USER, "signers-s-second"), scrubber=under(USER, VOUCHED), identity_type="user")
    assert engine.put_public_key(text(second)) is None
    return USER, ["signers-s-second"]


def co_signed_when_filed(key_id, self_signed=False):
    def setup(engine):
        register_the_others(engine)
        named_rows(engine)
        assert engine.put_public_key(text(co_signed(key_id, JUNK))) is None
        if self_signed:
            register_user(engine)
        return USER, sorted([key_id] + ([USER.key_id] if self_signed else []))
    return setup


def co_signed_by_a_later_copy(engine):
    """The row is filed on the other key's word alone; the user's co-signature comes with a copy of
    the same registration."""
    register_the_others(engine)
    named_rows(engine)
    rec = co_signed("signers-co-signed", JUNK)
    assert engine.put_public_key(text(dict(rec, additional_scrubs=[]))) is None
    assert engine.put_public_key(text(rec)) is None
    assert [s["scrub_key_id"] for s in stored(engine, "signers-co-signed")["additional_scrubs"]] == \
        ["signers-co-signed"]
    return USER, ["signers-co-signed"]


def anchor_the_node(engine):
    """The node bound by its owner, the user, and its row anchored by the user's signature: the
    node's own signature kept beside it."""
    register_user(engine)
    register_the_others(engine)
    assert put(engine, owner_binding()) is None
    row = stored(engine, NODE.key_id)
    assert engine.adopt_scrub_upgrade(text(signed_over(row, row["registration_envelope"], USER))) == "upgraded"


def owner_anchored_node(engine):
    anchor_the_node(engine)
    named_rows(engine, NODE)
    return NODE, [NODE.key_id]


# How the signer's rows stand, beside the key id the stranger vouched for holding its keys (the
# one named): the signer and the key ids of its rows that it stands behind, in key_id order.
OWN_ROWS = {
    "none": no_row_of_its_own,
    "self-signed": self_signed_under_its_own_id,
    "anchored-by-a-key-id-holding-its-keys": anchored_by_a_key_id_holding_its_keys,
    "co-signed-when-filed": co_signed_when_filed("signers-co-signed"),
    # A key id whose co-signature's stored text escapes it: a store's own search for the key id in
    # that text does not find it there.
    "co-signed-under-an-escaped-key-id": co_signed_when_filed("signers-co\\signed"),
    "co-signed-by-a-later-copy": co_signed_by_a_later_copy,
    "owner-anchored-node": owner_anchored_node,
    # Two rows it stands behind: the first in key_id order is the one.
    "co-signed-first-then-self-signed": co_signed_when_filed("signers-co-signed", self_signed=True),
    "self-signed-first-then-co-signed": co_signed_when_filed("signers-zz-co-signed", self_signed=True),
}


def refused_for(engine, capfd, rec, own):
    """`rec` refused as a statement of the signer's row `own`, which the log names."""
    capfd.readouterr()
    raises(ValueError, "federation_invalid_argument", put, engine, rec)
    logged = capfd.readouterr().err
    assert f"holds the key of {own} on " in logged and f"the statement is {own}'s" in logged, logged


# The signer's score sent under the key id the stranger vouched for, beside key ids the stranger
# filed holding its keys: some vouched for by another key of the stranger's, planted so that no
# read of them can succeed, and one carrying a co-signature the stranger forged. Where a row the
# signer stands behind holds its keys (whichever way it stands), the score is refused as that
# row's, the first in key_id order, and admitted under it; with none, admitted under the id named.
# None of the stranger's key ids is read, none taken for the signer's.
@pytest.mark.parametrize("own_rows", OWN_ROWS)
def test_a_vouched_signers_own_row_is_found_past_a_strangers_key_ids(store, capfd, own_rows):
    engine, db = store
    signer, own = OWN_ROWS[own_rows](engine)
    file_key_ids(db, signer, 20, unreadable=True)
    file_key_ids(db, signer, 5, first=20, unreadable=True, voucher=STRANGER)
    rec = score(signer)
    if own:
        refused_for(engine, capfd, relabel(rec, VOUCHED), own[0])
        refused_for(engine, capfd, relabel(rec, FORGED), own[0])
        assert score_edges(engine) == []
    filed_under = own[0] if own else VOUCHED
    assert put(engine, relabel(rec, filed_under)) is None
    assert score_edges(engine) == [(filed_under, 1.0)]


def scenario_a_row_the_roster_anchored_is_found_past_a_strangers_key_ids(dsn):
    """A canonical server's row, scrubbed by a pinned founder: the server's own, though no row of
    its is self-signed."""
    import dbaccess
    from deployment_genesis import CANON_1
    from test_accord_quorum import open_engine

    engine = open_engine(dsn)
    register_the_others(engine)
    named_rows(engine, CANON_1)
    db = dbaccess.connect(dsn)
    file_key_ids(db, CANON_1, 20, unreadable=True)
    statement = score(CANON_1)
    for key_id in (VOUCHED, FORGED):
        try:
            put(engine, relabel(statement, key_id))
            raise AssertionError(f"the server's score was filed under the stranger's key id {key_id}")
        except ValueError as exc:
            assert str(exc) == "federation_invalid_argument", exc
    assert score_edges(engine) == []
    assert put(engine, statement) is None
    assert score_edges(engine) == [(CANON_1.key_id, 1.0)]


def test_a_row_the_roster_anchored_is_found_past_a_strangers_key_ids(file_dsn, deployment_genesis, data_dir):
    from deployment_genesis import run_scenario

    run_scenario("test_signer_key_ids", "scenario_a_row_the_roster_anchored_is_found_past_a_strangers_key_ids",
                 file_dsn, deployment_genesis, data_dir)


def file_distinct_vouchers(db, signer, count, first=0, like=STRANGER.key_id):
    """`count` key ids holding the signer's keys, each vouched for by a key id of the stranger's of
    its own, written as copies of the stranger's own row (`like`) and of the row the stranger
    vouched for."""
    given = {"key_id": "?", "scrub_key_id": "?"}
    vouchers = [f"signers-v-{i:05}" for i in range(first, first + count)]
    copies_of_rows(db, given, [(v, v, like) for v in vouchers])
    copies_of_rows(db, given, [(f"signers-f-{i:05}", v, VOUCHED) for i, v in enumerate(vouchers, first)])


# The put of a signer whose only row the stranger vouched for, its statement sent again (answered
# as the stored row), costs what it did beside a few of the stranger's key ids holding its keys,
# however many the stranger files: twelve times the key ids, where it read each of them before,
# and on PostgreSQL no more rows of the key table read.
#
# Filed each under a key of the stranger's of its own, they cost no more: no scrub key of the
# stranger's is stepped over either.
@pytest.mark.parametrize("flood", [file_key_ids, file_distinct_vouchers], ids=["one-voucher", "a-voucher-each"])
def test_a_vouched_signers_put_costs_the_same_beside_however_many_key_ids_hold_its_key(store, flood):
    engine, db = store
    register_the_others(engine)
    named_rows(engine)
    rec = relabel(score(USER), VOUCHED)
    assert put(engine, rec) is None
    costs_the_same(engine, db, rec, lambda db, count, first: flood(db, USER, count, first=first))
    assert score_edges(engine) == [(VOUCHED, 1.0)]


def fastest_under(bound, window, windows=16):
    """The least of `window()`'s timings (each the fastest of a few runs) over windows a pause
    apart, until one comes under `bound`: a loaded machine only adds to a call's time, and a busy
    moment of a shared machine can cover one window whole, but not every window; a cost that grew
    stays over the bound in all of them. The windows span several seconds: a shared machine's busy
    spells have covered eight windows a quarter second apart."""
    best = float("inf")
    for _ in range(windows):
        best = min(best, window())
        if best < bound:
            break
        time.sleep(0.5)
    return best


def costs_the_same(engine, db, rec, flood):
    """The put of `rec` as fast beside 3,000 of the rows `flood(db, count, first)` files as beside
    250 (fastest of several windows of runs, under four times), and on PostgreSQL reading no more
    key rows."""
    if db.kind == "postgres":
        # The server's own analysis of the growing table would change the plans between the counts.
        db.execute("ALTER TABLE reruzuver.federation_keys SET (autovacuum_enabled = false)")
    again = lambda: put(engine, rec)
    flood(db, 250, 0)
    few = b.fastest(again, batch=3)
    few_rows = b.rows_read(db, again, "federation_keys") if db.kind == "postgres" else 0
    flood(db, 2750, 250)
    many = fastest_under(4 * few, lambda: b.fastest(again, batch=3))
    many_rows = b.rows_read(db, again, "federation_keys") if db.kind == "postgres" else 0
    assert many < 4 * few, (few, many)
    assert many_rows <= few_rows + 10, (few_rows, many_rows)


def scenario_a_vouched_signers_put_costs_the_same_beside_strangers_claiming_the_accords_powers(dsn):
    """Under a genesis, the stranger's vouching keys each claim the accord's powers, on their own
    word: no founder signed them, so none is a scrub key the roster may seat, and none is stepped
    over; the founders' own rows are the ones marked as such."""
    import dbaccess
    from test_accord_authority import MALLORY, self_made_holder
    from test_accord_quorum import open_engine

    engine = open_engine(dsn)
    register_the_others(engine)
    named_rows(engine)
    assert engine.put_public_key(text(self_made_holder())) is None
    db = dbaccess.connect(dsn)
    rec = relabel(score(USER), VOUCHED)
    assert put(engine, rec) is None
    costs_the_same(engine, db, rec,
                   lambda db, count, first: file_distinct_vouchers(db, USER, count, first, like=MALLORY.key_id))
    assert score_edges(engine) == [(VOUCHED, 1.0)]
    table = db.table("reruzuver", "federation_keys")
    assert sorted(k for (k,) in db.execute(f"SELECT key_id FROM {table} WHERE accord_conferral_candidate")) == \
        ["A1", "B1", "C1"]


def test_a_vouched_signers_put_costs_the_same_beside_strangers_claiming_the_accords_powers(
        file_dsn, deployment_genesis, data_dir):
    from deployment_genesis import run_scenario

    run_scenario("test_signer_key_ids",
                 "scenario_a_vouched_signers_put_costs_the_same_beside_strangers_claiming_the_accords_powers",
                 file_dsn, deployment_genesis, data_dir)


def scrubbed_by_its_key(db):
    """The key ids of the rows marked as scrubbed by a row holding their key, and of the rows that
    are: the mark is right where the two are the same."""
    table = db.table("reruzuver", "federation_keys")
    marked = sorted(k for (k,) in db.execute(f"SELECT key_id FROM {table} WHERE scrub_key_holds_its_key"))
    held = sorted(k for (k,) in db.execute(
        f"SELECT r.key_id FROM {table} r JOIN {table} s ON s.key_id = r.scrub_key_id "
        "AND s.pubkey_ed25519_base64 = r.pubkey_ed25519_base64"))
    return marked, held


def scrubbed_by_another_row_of_its_key(db):
    """As scrubbed_by_its_key, without the self-signed rows."""
    table = db.table("reruzuver", "federation_keys")
    own = {k for (k,) in db.execute(f"SELECT key_id FROM {table} WHERE scrub_key_id = key_id")}
    return tuple([k for k in rows if k not in own] for rows in scrubbed_by_its_key(db))


# A row holding the user's keys whose scrub key's row holds them too is the user's: a row the
# stranger vouched for, taken by the user's own registration under its key id (rewritten to be
# its own scrub key), and a further row the user's key ids scrub, each found as the user's once it
# stands and in key_id order, with the mark agreeing with the rows at every step, a re-pointed
# scrub key among them.
def test_a_row_whose_scrub_key_holds_its_keys_is_found_once_it_stands(store, capfd):
    engine, db = store
    register_the_others(engine)
    named_rows(engine)
    table = db.table("reruzuver", "federation_keys")
    taken, further = "signers-m-taken", "signers-f-further"
    rec = score(USER)

    def marked_as(expected):
        marked, held = scrubbed_by_its_key(db)
        assert marked == held and [k for k in (further, taken) if k in marked] == expected, (marked, held)

    assert engine.put_public_key(text(record(under(USER, taken), scrubber=STRANGER, identity_type="user"))) is None
    marked_as([])
    assert engine.put_public_key(text(record(under(USER, taken), identity_type="user"))) is None
    assert stored(engine, taken)["scrub_key_id"] == taken
    marked_as([taken])
    refused_for(engine, capfd, relabel(rec, VOUCHED), taken)
    assert engine.put_public_key(text(record(under(USER, further), scrubber=under(USER, taken),
                                             identity_type="user"))) is None
    marked_as([further, taken])
    refused_for(engine, capfd, relabel(rec, VOUCHED), further)
    db.execute(f"UPDATE {table} SET scrub_key_id = ? WHERE key_id = ?", (STRANGER.key_id, further))
    marked_as([taken])
    refused_for(engine, capfd, relabel(rec, VOUCHED), taken)
    db.execute(f"UPDATE {table} SET scrub_key_id = ? WHERE key_id = ?", (taken, further))
    marked_as([further, taken])
    assert put(engine, relabel(rec, further)) is None
    assert score_edges(engine) == [(further, 1.0)]


def row_scrubbed_by_a_vouched_key_id(engine, db, capfd):
    """A key id the stranger vouched for holding the user's keys, and a further row holding them
    that it scrubbed (the user's signature): the user's row, which the user's score under the key id
    the stranger vouched for is refused as. The two key ids and the score."""
    register_the_others(engine)
    named_rows(engine)
    scrubber, further = "signers-s-scrubber", "signers-f-further"
    assert engine.put_public_key(text(record(under(USER, scrubber), scrubber=STRANGER, identity_type="user"))) is None
    assert engine.put_public_key(text(record(under(USER, further), scrubber=under(USER, scrubber),
                                             identity_type="user"))) is None
    assert scrubbed_by_another_row_of_its_key(db) == ([further], [further])
    rec = score(USER)
    refused_for(engine, capfd, relabel(rec, VOUCHED), further)
    return scrubber, further, rec


def deleted_and_written_again(db, key_id, between):
    """The key row deleted and written again as it was, in one transaction of a plain client (the
    scrub keys' references are checked at its commit); `between` runs while it is gone."""
    table = db.table("reruzuver", "federation_keys")
    columns = ", ".join(FLOOD_COLUMNS)
    db.execute("BEGIN")
    db.execute(f"CREATE TEMP TABLE deleted_key AS SELECT {columns} FROM {table} WHERE key_id = ?", (key_id,))
    db.execute(f"DELETE FROM {table} WHERE key_id = ?", (key_id,))
    between()
    db.execute(f"INSERT INTO {table} ({columns}) SELECT {columns} FROM deleted_key")
    db.execute("DROP TABLE deleted_key")
    db.execute("COMMIT")


# The scrub key's row of a row the user stands behind by it, deleted, leaves that row no scrub key
# holding its keys; written again (a plain client's replacement of the row, in one transaction),
# it makes the row the user's once more, found by the vouched signer's lookup.
def test_a_scrub_keys_row_deleted_and_written_again_stands_behind_the_rows_it_scrubbed(store, capfd):
    engine, db = store
    scrubber, further, rec = row_scrubbed_by_a_vouched_key_id(engine, db, capfd)
    gone = []
    deleted_and_written_again(db, scrubber, lambda: gone.append(scrubbed_by_another_row_of_its_key(db)))
    assert gone == [([], [])]
    assert scrubbed_by_another_row_of_its_key(db) == ([further], [further])
    refused_for(engine, capfd, relabel(rec, VOUCHED), further)
    assert put(engine, relabel(rec, further)) is None
    assert score_edges(engine) == [(further, 1.0)]


# A plain client's rewrite of a row's Ed25519 key, of the scrub key's row or of the row it scrubbed,
# moves the marks as the rows then stand: the row is not the user's while one of the two holds
# another key, and is again once the key is put back.
@pytest.mark.parametrize("rewritten", ["the-scrub-keys-row", "the-scrubbed-row"])
def test_a_plain_clients_rewrite_of_a_rows_ed25519_key_moves_its_marks(store, capfd, rewritten):
    engine, db = store
    scrubber, further, rec = row_scrubbed_by_a_vouched_key_id(engine, db, capfd)
    key_id = scrubber if rewritten == "the-scrub-keys-row" else further
    rewrite = f"UPDATE {db.table('reruzuver', 'federation_keys')} SET pubkey_ed25519_base64 = ? WHERE key_id = ?"
    db.execute(rewrite, (OTHER_USER.ed_pub, key_id))
    assert scrubbed_by_another_row_of_its_key(db) == ([], [])
    db.execute(rewrite, (USER.ed_pub, key_id))
    assert scrubbed_by_another_row_of_its_key(db) == ([further], [further])
    refused_for(engine, capfd, relabel(rec, VOUCHED), further)
    assert put(engine, relabel(rec, further)) is None
    assert score_edges(engine) == [(further, 1.0)]


def co_signed_again(engine, db, key):
    """A call of the key's row written again with its own co-signature, each on the row as it was
    before (put back by a plain client, the columns that write changes): a second write of the same
    copy is the stored row again, which would time nothing. Only the write is timed."""
    table = db.table("reruzuver", "federation_keys")
    changed = ("additional_scrubs", "vazariv_row_hash", "holder_signed_candidate")
    [before] = db.execute(f"SELECT {', '.join(changed)} FROM {table} WHERE key_id = ?", (key.key_id,)).fetchall()
    copy = text(with_co_signature(record(key), key))

    def again():
        db.execute(f"UPDATE {table} SET {', '.join(c + ' = ?' for c in changed)} WHERE key_id = ?",
                   (*before, key.key_id))
        start = time.perf_counter()
        assert engine.put_public_key(copy) is None
        took = time.perf_counter() - start
        assert [s["scrub_key_id"] for s in stored(engine, key.key_id)["additional_scrubs"]] == [key.key_id]
        return took
    return again


# A key's row written again (a copy bringing its own co-signature) changes neither its key id nor
# its Ed25519 key, so nothing the store keeps of the rows it vouched for moves: the write costs the
# same beside however many rows it vouched for as the same rewrite of a key that vouched for none
# before them (the fastest of several of each), and on PostgreSQL reads no more key rows.
def test_a_rewrite_of_a_vouching_key_costs_the_same_beside_the_rows_it_vouched_for(store):
    engine, db = store
    register_the_others(engine)
    named_rows(engine)
    if db.kind == "postgres":
        db.execute("ALTER TABLE reruzuver.federation_keys SET (autovacuum_enabled = false)")
    control_once = co_signed_again(engine, db, JUNK)
    control = min(control_once() for _ in range(5))
    control_rows = b.rows_read(db, control_once, "federation_keys") if db.kind == "postgres" else 0
    file_key_ids(db, USER, 20000, voucher=STRANGER)
    cost_once = co_signed_again(engine, db, STRANGER)
    cost = fastest_under(4 * control, lambda: min(cost_once() for _ in range(5)))
    cost_rows = b.rows_read(db, cost_once, "federation_keys") if db.kind == "postgres" else 0
    assert cost < 4 * control, (control, cost)
    assert cost_rows <= control_rows + 10, (control_rows, cost_rows)
    assert scrubbed_by_its_key(db)[0] == scrubbed_by_its_key(db)[1]


def marked(db):
    """The key ids of the rows marked as maybe their holder's word by a signature of their own."""
    table = db.table("reruzuver", "federation_keys")
    return sorted(k for (k,) in db.execute(f"SELECT key_id FROM {table} WHERE holder_signed_candidate"))


def as_the_build_before_the_mark_left_it(db):
    """The store without the marks, their indexes, triggers or the index of scrub keys, and without
    the steps of its history that make them: as the build before them left it."""
    schema = "reruzuver." if db.kind == "postgres" else ""
    table = db.table("reruzuver", "federation_keys")
    if db.kind == "postgres":
        db.execute(f"DROP TRIGGER federation_keys_scrub_key_holds_its_key ON {table}")
        db.execute("DROP FUNCTION reruzuver.federation_keys_scrub_key_holds_its_key()")
    else:
        for trigger in ("ins", "upd", "key_upd", "del"):
            db.execute(f"DROP TRIGGER federation_keys_scrub_key_holds_its_key_{trigger}")
    for index in ("federation_keys_holder_signed_by_ed25519", "federation_keys_by_ed25519_and_scrub_key",
                  "federation_keys_scrubbed_by_its_key", "federation_keys_accord_conferral_candidates"):
        db.execute(f"DROP INDEX {schema}{index}")
    for column in ("holder_signed_candidate", "scrub_key_holds_its_key", "accord_conferral_candidate"):
        db.execute(f"ALTER TABLE {table} DROP COLUMN {column}")
    # The steps after the marks' go as well: that build had none of them, and its upgrade runs each.
    db.execute(f"ALTER TABLE {db.table('reruzuver', 'merkle_sth_log')} DROP COLUMN frontier_before_last")
    rollup = db.table('reruzuver', 'trace_events_factor_rollup_1h')
    db.execute(f"ALTER TABLE {rollup} DROP COLUMN spanning_trace_count")
    db.execute(f"DROP TRIGGER trace_events_factor_rollup_older_fold{f' ON {rollup}' if db.kind == 'postgres' else ''}")
    db.execute(f"ALTER TABLE {rollup} DROP COLUMN fold_version")
    dbaccess.undo_the_columns_added_since(db, 174)
    history = "schema_history" if db.kind == "sqlite" else "rodad_ovizara_schema_history"
    db.execute(f"DELETE FROM {history} WHERE version >= 174")


# A row the signer stands behind by its own co-signature, stored by the build before the mark: the
# upgrade marks it, and the stranger's row with the co-signature it forged beside (which a write
# of this build leaves unmarked, its Ed25519 half not the signer's), so that the read judges both;
# the signer's score under either of the stranger's key ids is refused as that row's, and admitted
# under it.
def upgraded(db):
    """An engine on the store as the build before the marks left it, which it upgrades."""
    rodad_ovizara.reset_engine()
    as_the_build_before_the_mark_left_it(db)
    return rodad_ovizara.Engine(db.dsn, "test-key")


def found_past_the_strangers_key_ids(engine, db, capfd, signer, own):
    """The signer's score under either of the stranger's key ids, beside more of them planted
    unreadable, refused as the signer's row `own[0]`, and admitted under it."""
    file_key_ids(db, signer, 20, unreadable=True)
    rec = score(signer)
    for key_id in (VOUCHED, FORGED):
        refused_for(engine, capfd, relabel(rec, key_id), own[0])
    assert put(engine, relabel(rec, own[0])) is None
    assert score_edges(engine) == [(own[0], 1.0)]


@pytest.mark.parametrize("own_rows", ["owner-anchored-node", "co-signed-when-filed", "co-signed-under-an-escaped-key-id"])
def test_a_row_co_signed_before_the_upgrade_is_found_after_it(store, capfd, own_rows):
    engine, db = store
    signer, own = OWN_ROWS[own_rows](engine)
    assert marked(db) == own
    engine = upgraded(db)
    assert marked(db) == sorted(own + [FORGED])
    found_past_the_strangers_key_ids(engine, db, capfd, signer, own)


# A row scrubbed by a key id holding its keys (the user's signature, under a key id the stranger
# vouched for), stored by the build before the marks: the upgrade marks it as its scrub key's, and
# the signer's score under either of the stranger's key ids is refused as that row's.
def test_a_row_scrubbed_by_a_row_of_its_key_before_the_upgrade_is_found_after_it(store, capfd):
    engine, db = store
    signer, own = anchored_by_a_key_id_holding_its_keys(engine)
    assert scrubbed_by_another_row_of_its_key(db) == (own, own)
    before = scrubbed_by_its_key(db)
    engine = upgraded(db)
    assert scrubbed_by_its_key(db) == before
    found_past_the_strangers_key_ids(engine, db, capfd, signer, own)


# --- The holder's own row as a listing of every row holding its key comes to it --------------------

def own_row(key_id, way):
    """A row holding the user's keys under `key_id` that the user stands behind: self-signed,
    co-signed beside another key's scrub, or scrubbed by a key id holding the user's keys (`by:<id>`,
    the key id the stranger vouched for by default)."""
    if way == "self-signed":
        return record(under(USER, key_id), identity_type="user", identity_ref="signers-own")
    if way == "co-signed":
        return co_signed(key_id, JUNK)
    scrubber = way.partition(":")[2] or VOUCHED
    return record(under(USER, key_id), scrubber=under(USER, scrubber), identity_type="user",
                  identity_ref="signers-own")


def first_listed(db, key_ids):
    """Of `key_ids`, the one the store's own listing in key_id order comes to first."""
    table = db.table("reruzuver", "federation_keys")
    marks = ", ".join("?" for _ in key_ids)
    [(first,)] = db.execute(f"SELECT key_id FROM {table} WHERE key_id IN ({marks}) ORDER BY key_id LIMIT 1",
                            tuple(key_ids)).fetchall()
    return first


# Own rows of each kind, filed one by one between the stranger's key ids holding the user's keys,
# with key ids that sort apart by byte and by language (case, accents, a prefix of another, the
# longest key id there is), and scrub keys that are prefixes of one another.
ORDERED_ROWS = {
    "case": (["ALPHA-s", "zed-s", "alpha-s", "Zed-s"],
             [("Zed-own", "co-signed"), ("alpha-own", "by:"), ("Alpha-own", "self-signed"), ("ZED", "by:Alpha-own")]),
    "accents": (["e-s", "\u00e9-s", "\u00ea-s", "E-z-s"],
                [("\u00e9-own", "self-signed"), ("e-own-z", "co-signed"), ("\u00ca-own", "by:\u00e9-own"),
                 ("\u00e8", "by:")]),
    "prefixes": (["p0", "pq-s", "p-s"],
                 [("pq", "self-signed"), ("p", "by:pq"), ("pqq", "by:p"), ("p-", "self-signed")]),
    "longest": (["k" * 511 + "s", "\u00e9" * 255],
                [("k" * 512, "self-signed"), ("k" * 511, "by:" + "k" * 512), ("\u00e9" * 256, "co-signed"),
                 ("k" * 510 + "\u00e9", "by:")]),
}


def utf8_canonical(value) -> bytes:
    """The canonical form of a value holding text beyond ASCII: its characters as they are."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


@pytest.mark.parametrize("case", ORDERED_ROWS)
def test_a_vouched_signers_own_row_is_the_first_a_listing_of_its_key_comes_to(store, capfd, monkeypatch, case):
    import test_federation_keys

    for module in (test_federation_keys, sys.modules[__name__]):
        monkeypatch.setattr(module, "canonical", utf8_canonical)
    engine, db = store
    strangers, own_rows = ORDERED_ROWS[case]
    register_the_others(engine)
    named_rows(engine)
    for key_id in strangers:
        assert engine.put_public_key(text(record(under(USER, key_id), scrubber=STRANGER,
                                                 identity_ref="signers-stranger"))) is None
    rec = relabel(score(USER), VOUCHED)
    own = []
    for key_id, way in own_rows:
        assert engine.put_public_key(text(own_row(key_id, way))) is None
        own.append(key_id)
        refused_for(engine, capfd, rec, first_listed(db, own))
    assert put(engine, relabel(rec, first_listed(db, own))) is None
    assert score_edges(engine) == [(first_listed(db, own), 1.0)]


def another_ml_dsa_key(key_id):
    """The user's Ed25519 key beside another ML-DSA-65 key under `key_id`: another signer."""
    other = under(USER, key_id)
    other.ml, other.ml_pub = OTHER_USER.ml, OTHER_USER.ml_pub
    return other


# Under one scrub key holding the user's keys, the rows read a page at a time: rows holding the
# user's Ed25519 key beside another ML-DSA-65 key fill the first pages exactly or one past, and
# the user's own row comes after them.
@pytest.mark.parametrize("passed_over", [15, 16, 17, 32, 33])
def test_a_vouched_signers_own_row_is_found_past_full_pages_of_another_signers_rows(store, capfd, passed_over):
    engine, db = store
    register_the_others(engine)
    named_rows(engine)
    for i in range(passed_over):
        other = record(another_ml_dsa_key(f"signers-p-{i:03}"), scrubber=under(USER, VOUCHED), identity_type="user")
        assert engine.put_public_key(text(other)) is None
    assert engine.put_public_key(text(own_row("signers-p-zzz", "by:"))) is None
    refused_for(engine, capfd, relabel(score(USER), VOUCHED), "signers-p-zzz")
    assert put(engine, relabel(score(USER), "signers-p-zzz")) is None
    assert score_edges(engine) == [("signers-p-zzz", 1.0)]


# The distinct scrub keys of the rows holding the key are read a page at a time: the stranger's
# vouching keys fill the pages exactly or one past, and the user's own row comes after them.
@pytest.mark.parametrize("vouchers", [253, 254, 255, 256, 257])
def test_a_vouched_signers_own_row_is_found_past_full_pages_of_vouching_keys(store, capfd, vouchers):
    engine, db = store
    register_the_others(engine)
    named_rows(engine)
    file_distinct_vouchers(db, USER, vouchers)
    assert engine.put_public_key(text(own_row("signers-zz-own", "self-signed"))) is None
    refused_for(engine, capfd, relabel(score(USER), VOUCHED), "signers-zz-own")


def file_forged_co_signatures(db, count, first=0, marked=False):
    """`count` key ids holding the user's keys beside the stranger's, each carrying, under its own
    key id, a co-signature the stranger made (copies of FORGED's row): as the build before the mark
    admitted them, or as its upgrade marked them (`marked`)."""
    copies_of_rows(db, {"key_id": "?", "additional_scrubs": "replace(t.additional_scrubs, ?, ?)"},
                   [(f"signers-m-{i:05}", FORGED, f"signers-m-{i:05}", FORGED) for i in range(first, first + count)],
                   marked)


# Rows the stranger filed under the build before the mark, each with a co-signature it forged
# under the row's own key id: the upgrade marks them all (it cannot verify), and once a read has
# judged them, they cost a vouched signer's put no more than a few did.
def test_rows_the_upgrade_marked_on_a_strangers_word_cost_a_put_once(store):
    engine, db = store
    register_the_others(engine)
    named_rows(engine)
    rec = relabel(score(USER), VOUCHED)
    assert put(engine, rec) is None
    rodad_ovizara.reset_engine()
    as_the_build_before_the_mark_left_it(db)
    file_forged_co_signatures(db, 250)
    engine = rodad_ovizara.Engine(db.dsn, "test-key")
    assert len(marked(db)) == 251
    if db.kind == "postgres":
        db.execute("ALTER TABLE reruzuver.federation_keys SET (autovacuum_enabled = false)")
    again = lambda: put(engine, rec)
    again()
    assert marked(db) == []
    few = b.fastest(again, batch=3)
    file_forged_co_signatures(db, 2750, first=250, marked=True)
    again()
    many = fastest_under(4 * few, lambda: b.fastest(again, batch=3))
    assert many < 4 * few, (few, many)
    assert score_edges(engine) == [(VOUCHED, 1.0)]
