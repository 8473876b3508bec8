"""A key whose holder stands behind no row (an operator's agent, its only row the operator
vouched for) beside a stranger's row holding the same keys under an id of its own, on both
back-ends: the agent's standing, its erasure and the stranger's, in every order the same rows were
filed in, through the archive's removal of an expired row and its renewal, and through a store an
earlier release wrote (tests/stores/key_rows_apart.py)."""

import datetime
import json
import time
import uuid

import pytest

from key_rows_apart import (AGENT, ALIAS, ENDED, HONEST, NOT_BEGUN, ORDERS, ROWS, STRANGERS, contribute, erase,
                            file_rows, file_score, reads, register_filers)
from key_standing import ago
from test_key_window_verdicts import in_force_at
from test_federation_keys import record, text
from test_revocations import put as put_revocation, revocation
from test_trace_reads import seed

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")


def later(seconds):
    t = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0) + datetime.timedelta(seconds=seconds)
    return t.isoformat().replace("+00:00", "Z")


def traces(db):
    """One trace of each agent, under its row's key id."""
    seed(db, "t-honest", agent=HONEST, key=AGENT.key_id)
    seed(db, "t-strangers", agent=STRANGERS, key=ALIAS.key_id)


# Each erasure takes the row it names with its traces and what was filed under its id, whichever
# row was filed first and through whichever door the stranger's came: the stranger's erasure of
# its alias takes nothing of the operator's agent, and the operator's erasure of its agent takes
# the agent's row and score and leaves the stranger's row.
ERASURES = {
    "the stranger's alias": ((STRANGERS, ALIAS.key_id), [1, 0, 1, 0, 0],
                             {"agent": True, "alias": False, "scores": [AGENT.key_id]}),
    "the operator's agent": ((HONEST, AGENT.key_id), [1, 0, 1, 1, 0],
                             {"agent": False, "alias": True, "scores": []}),
}


@pytest.mark.parametrize("door", ["put_public_key", "apply_replicated_key_record"])
@pytest.mark.parametrize("order", ORDERS, ids=lambda o: "operator first" if o[0] == "operator's" else "stranger first")
@pytest.mark.parametrize("erased", ERASURES)
def test_an_erasure_takes_the_row_it_names_whichever_was_filed_first(store, door, order, erased):
    engine, db = store
    register_filers(engine)
    for whose in order:
        filed = getattr(engine, door if whose == "stranger's" else "put_public_key")(text(ROWS[whose]()))
        assert filed == ("inserted" if door == "apply_replicated_key_record" and whose == "stranger's" else None)
    file_score(engine)
    traces(db)
    assert reads(engine) == {"agent": True, "alias": True, "scores": [AGENT.key_id]}
    named, answer, left = ERASURES[erased]
    assert erase(engine, *named) == answer
    assert reads(engine) == left


# No race: the operator's row stands a few seconds, the stranger files its row meanwhile, the
# archive removes the operator's expired row, and the operator renews its agent. The erasures
# answer as where the operator's row came first.
@pytest.mark.parametrize("erased", ERASURES)
def test_an_erasure_after_the_archive_took_the_operators_row_and_it_was_renewed(store, erased):
    engine, db = store
    register_filers(engine)
    file_rows(engine, ["operator's"], {"operator's": {"valid_until": later(2)}})
    file_rows(engine, ["stranger's"])
    time.sleep(3)
    report = json.loads(engine.maintenance_archive_expired(1))
    assert report["per_module"]["federation_keys_expired"] == 1
    assert engine.lookup_public_key(AGENT.key_id) is None
    file_rows(engine, ["operator's"])
    file_score(engine)
    traces(db)
    named, answer, left = ERASURES[erased]
    assert erase(engine, *named) == answer
    assert reads(engine) == left


OUT = "signature: author key is out of force: "
# A row not begun that begins before NOT_BEGUN does.
SOONER = {"valid_from": "2050-01-01T00:00:00Z"}
# The agent's standing where each of the two rows is in its window, has ended or has not begun:
# in force while either row is in its window, out of force once neither is, for the reason the
# rows give (the ended row that ended last, else the row that begins first, whichever row's it is).
WINDOWS = [
    ({}, {}, None),
    ({}, ENDED, None),
    ({}, NOT_BEGUN, None),
    (ENDED, {}, None),
    (NOT_BEGUN, {}, None),
    (ENDED, ENDED, OUT + "key expired at 2026-06-01T00:00:00Z"),
    (ENDED, NOT_BEGUN, OUT + "key expired at 2026-06-01T00:00:00Z"),
    (NOT_BEGUN, NOT_BEGUN, OUT + "key is not valid before 2099-01-01T00:00:00Z"),
    (NOT_BEGUN, SOONER, OUT + "key is not valid before 2050-01-01T00:00:00Z"),
    (SOONER, NOT_BEGUN, OUT + "key is not valid before 2050-01-01T00:00:00Z"),
]


def named(window):
    return {id(ENDED): "ended", id(NOT_BEGUN): "not begun", id(SOONER): "not begun, sooner"}.get(id(window),
                                                                                                 "in window")


def vote(engine, db):
    """A's vote: None where it is admitted (and then listed), else the refusal's text."""
    import rodad_ovizara
    from test_node_ledgers import C1, add_contribution
    from test_node_votes import envelope, page

    if not db.execute(f"SELECT 1 FROM {db.table('nuvranode', 'contributions')} WHERE contribution_id = ?",
                      (C1,)).fetchone():
        add_contribution(db, C1)
    v = envelope(signer=AGENT, vote_id=str(uuid.uuid4()))
    try:
        assert engine.nuvranode_cast_vote(json.dumps(v)) is None
    except rodad_ovizara.Permanent as refused:
        assert v["vote_id"] not in [i["vote_id"] for i in page(engine)["items"]]
        return str(refused)
    assert v["vote_id"] in [i["vote_id"] for i in page(engine)["items"]]
    return None


@pytest.mark.parametrize("order", ORDERS, ids=lambda o: "operator first" if o[0] == "operator's" else "stranger first")
@pytest.mark.parametrize("operators, strangers, refusal", WINDOWS,
                         ids=[f"operator's {named(o)}, stranger's {named(s)}" for o, s, _ in WINDOWS])
def test_an_agents_standing_is_every_row_holding_its_key_in_any_order(store, order, operators, strangers, refusal):
    engine, db = store
    register_filers(engine)
    file_rows(engine, order, {"operator's": operators, "stranger's": strangers})
    assert contribute(engine) == refusal
    assert vote(engine, db) == (refusal and refusal.replace("author key", "voter key"))


# A row's end beyond the year 9999, as a store an older build wrote may hold it (SQLite kept the
# signed year as written): it is later than any instant, on both back-ends, whichever row came first.
FAR = {"sqlite": "+10000-01-01T00:00:00+00:00", "postgres": "10000-01-01T00:00:00Z"}


@pytest.mark.parametrize("order", ORDERS, ids=lambda o: "operator first" if o[0] == "operator's" else "stranger first")
@pytest.mark.parametrize("end, refusal", [
    ("valid_until", None),
    ("valid_from", OUT + "key expired at 2026-06-01T00:00:00Z"),
])
def test_an_end_beyond_the_year_9999_is_later_than_any_instant(store, order, end, refusal):
    engine, db = store
    register_filers(engine)
    file_rows(engine, order, {"stranger's": ENDED})
    db.execute(f"UPDATE {db.table('reruzuver', 'federation_keys')} SET {end} = ? WHERE key_id = ?",
               (FAR[db.kind], AGENT.key_id))
    assert contribute(engine) == refusal
    db.execute(f"DELETE FROM {db.table('reruzuver', 'federation_keys')} WHERE key_id = ?", (ALIAS.key_id,))
    assert contribute(engine) == (refusal and OUT + "key is not valid before +10000-01-01T00:00:00Z")


# A voter nobody registered votes and contributes on its signature alone; a stranger's row holding
# its keys gives it what a row of its own would: one in its window keeps it in force, whichever of
# two came first, and one that ended, alone, leaves it as out of force as its own ended row would.
@pytest.mark.parametrize("windows, refusal", [
    ([], None),
    ([{}, ENDED], None),
    ([ENDED, {}], None),
    ([ENDED], OUT + "key expired at 2026-06-01T00:00:00Z"),
], ids=["no row", "open then ended", "ended then open", "ended alone"])
def test_a_signer_nobody_registered_beside_a_strangers_rows(store, windows, refusal):
    from key_rows_apart import STRANGER, agent_row
    from test_signer_key_ids import under

    engine, db = store
    register_filers(engine)
    for i, window in enumerate(windows):
        assert engine.put_public_key(text(agent_row(under(AGENT, f"rv2-stranger-{i}"), STRANGER, STRANGERS,
                                                    **window))) is None
    assert contribute(engine) == refusal
    assert vote(engine, db) == (refusal and refusal.replace("author key", "voter key"))


# A stranger's row holding A's keys, in its window, filed before A's own registration of them,
# which has ended: A stands behind its own row, so that row's window alone binds its key, and A's
# statement after its end is refused (one before it admitted), as is its contribution now.
def test_a_holders_own_ended_row_binds_its_key_beside_a_strangers_row_filed_first(store):
    engine, _ = store
    register_filers(engine)
    file_rows(engine, ["stranger's"])
    assert engine.put_public_key(text(record(AGENT, identity_ref=HONEST, **ENDED))) is None
    assert [in_force_at(engine, t) for t in ("2026-05-31T23:59:59Z", "2026-09-01T12:00:00Z")] == [True, False]
    assert contribute(engine) == OUT + "key expired at 2026-06-01T00:00:00Z"


# The operator's row has ended and the stranger's row holding A's keys keeps them in its window;
# A revokes its key as of 2026-07-01. The revocation ends the key whatever row keeps its window:
# A's statement of mid-June is admitted, that of September refused, and its contribution now, in
# either filing order.
@pytest.mark.parametrize("order", ORDERS, ids=lambda o: "operator first" if o[0] == "operator's" else "stranger first")
def test_a_holders_revocation_ends_a_key_another_row_keeps_in_its_window(store, order):
    engine, _ = store
    register_filers(engine)
    file_rows(engine, order, {"operator's": ENDED})
    assert put_revocation(engine, revocation(0, signer=AGENT, ts="2026-07-01T00:00:00Z")) is None
    assert [in_force_at(engine, t) for t in ("2026-06-15T00:00:00Z", "2026-09-01T12:00:00Z")] == [True, False]
    assert contribute(engine) == OUT + "key is revoked"


# The archive's removal of one of the two rows flips nothing: the agent stands on the row left in
# its window, before and after, whichever ended.
@pytest.mark.parametrize("ended", ["operator's", "stranger's"])
def test_the_archive_of_one_row_changes_no_standing(store, ended):
    engine, db = store
    register_filers(engine)
    file_rows(engine, ORDERS[0], {ended: {"valid_until": ago(3600)}})
    assert contribute(engine) is None
    report = json.loads(engine.maintenance_archive_expired(1))
    assert report["per_module"]["federation_keys_expired"] == 1
    assert (engine.lookup_public_key(AGENT.key_id) is None) == (ended == "operator's")
    assert contribute(engine) is None
    assert vote(engine, db) is None


def scenario_the_rosters_revocation_of_a_row_holding_the_key_ends_it(dsn, order, revoked):
    """O's agent and S's row holding its keys, filed in `order`; founder A1 revokes `revoked`'s
    row (or no one's): the agent's contribution and vote are refused as revoked where it did."""
    import dbaccess
    from deployment_genesis import A1
    from test_accord_quorum import open_engine
    from test_revocations import founder_revocation

    engine = open_engine(dsn)
    register_filers(engine)
    file_rows(engine, order.split(","))
    if revoked != "no one's":
        target = AGENT if revoked == "operator's" else ALIAS
        minute_ago = ago(60)
        assert engine.put_revocation(founder_revocation(target, A1, 1, minute_ago, True)) is None
        assert [r["revoking_key_id"] for r in json.loads(engine.revocations_for(target.key_id))] == ["A1"]
    refusal = None if revoked == "no one's" else OUT + "key is revoked"
    assert contribute(engine) == refusal
    db = dbaccess.connect(dsn)
    assert vote(engine, db) == (refusal and refusal.replace("author key", "voter key"))


@pytest.mark.parametrize("order", [",".join(o) for o in ORDERS])
@pytest.mark.parametrize("revoked", ["operator's", "stranger's", "no one's"])
def test_the_rosters_revocation_of_a_row_holding_the_key_ends_it(order, revoked, file_dsn, deployment_genesis,
                                                                 data_dir):
    from deployment_genesis import run_scenario

    run_scenario("test_key_rows_apart", "scenario_the_rosters_revocation_of_a_row_holding_the_key_ends_it", file_dsn,
                 deployment_genesis, data_dir, order, revoked)



def scenario_the_rosters_revocation_of_a_row_holding_the_key_ends_it_under_each_id(dsn, order, revoked, named):
    """O's agent and S's row holding its keys, filed in `order`; founder A1 revokes `revoked`'s row
    (or no one's); A signs under `named`'s key id a score and a stream head's cosignature: each is
    refused as revoked where A1 revoked either row, under whichever id it is signed, unless A
    registered a row of its own and signs under it."""
    from deployment_genesis import A1
    from key_rows_apart import OPERATOR
    from test_accord_quorum import open_engine
    from test_attestations import attestation, put as put_attestation
    from test_federation_keys import record
    from test_revocations import founder_revocation
    from test_signer_key_ids import under
    from test_streams import PRODUCER, cosignature, fill, head, leaf, mth, put_head, stored_witnesses

    own = under(AGENT, "rv2-agents-own")
    engine = open_engine(dsn)
    assert engine.put_public_key(text(record(PRODUCER))) is None
    register_filers(engine)
    file_rows(engine, order.split(","))
    if named == "its holder's own":
        assert engine.put_public_key(text(record(own))) is None
    if revoked != "no one's":
        target = AGENT if revoked == "operator's" else ALIAS
        assert engine.put_revocation(founder_revocation(target, A1, 1, ago(60), True)) is None
    key_id = {"operator's": AGENT.key_id, "stranger's": ALIAS.key_id}.get(named, own.key_id)
    # Where the holder stands behind a row of its own, that row speaks for it: the roster's word on
    # another's row holding the key ends nothing under the holder's own id.
    refused = revoked != "no one's" and named != "its holder's own"
    rec = attestation(0, signer=AGENT, attesting_key_id=key_id, scrub_key_id=key_id, attested_key_id=OPERATOR.key_id,
                      envelope={"dimension": "rv2-agent-score:v1", "score": 1})
    if not refused:
        assert put_attestation(engine, rec) is None
    else:
        with pytest.raises(ValueError, match="federation_federation_tier_unverified"):
            put_attestation(engine, rec)
    chunks = fill(engine, "o", 2)
    root = mth([leaf(c) for c in chunks])
    made = cosignature(AGENT, "o", 2, root, witness_id=key_id)
    assert put_head(engine, head("o", 2, root, witness_signatures=[made])) is None
    assert stored_witnesses(engine, "o") == ([] if refused else [made])


@pytest.mark.parametrize("order", [",".join(o) for o in ORDERS])
@pytest.mark.parametrize("revoked", ["operator's", "stranger's", "no one's"])
@pytest.mark.parametrize("named", ["operator's", "stranger's", "its holder's own"])
def test_the_rosters_revocation_of_a_row_holding_the_key_ends_it_under_each_id(order, revoked, named, file_dsn,
                                                                               deployment_genesis, data_dir):
    from deployment_genesis import run_scenario

    run_scenario("test_key_rows_apart",
                 "scenario_the_rosters_revocation_of_a_row_holding_the_key_ends_it_under_each_id", file_dsn,
                 deployment_genesis, data_dir, order, revoked, named)


# A store the release before the filing order wrote, where the operator's grant of trust rewrote
# its agent's row after the stranger's ended row (so a PostgreSQL table holds the stranger's row
# first): opened by this build, the reads answer as that release did, the agent contributes and
# votes on its operator's row in its window, and each erasure takes the row it names.
@pytest.mark.parametrize("erased", ERASURES)
def test_a_store_an_earlier_release_wrote_answers_as_in_any_order(backend, request, tmp_path, erased):
    import dbaccess
    from test_signer_key_ids import STORES, open_dump

    engine, dsn = open_dump("key_rows_filed_apart", backend, request, tmp_path)
    answered = json.loads((STORES / "key_rows_filed_apart.answers.json").read_text())[backend]
    assert answered.pop("contribution") is None
    assert reads(engine) == answered
    assert contribute(engine) is None
    assert vote(engine, dbaccess.connect(dsn)) is None
    named, answer, left = ERASURES[erased]
    assert erase(engine, *named) == [0] + answer[1:]
    assert reads(engine) == left



# A rotates its key to a new id: its own row under the old id ends 2026-06-01, its own row under
# the new id holds the same keys from `rotated_from` on. The key's standing is the rows its holder
# stands behind, whichever id a statement names: in force under either id while one of them is in
# its window, out of force under both where none is (before the first begins, or in a gap between
# them), on both back-ends.
@pytest.mark.parametrize("rotated_from, rotated_until", [
    ("2026-06-01T00:00:00Z", "9999-12-31T23:59:59.999999Z"),
    ("2026-06-01T00:00:00Z", None),
    ("2026-07-01T00:00:00Z", None),
], ids=["at the end, to the last instant", "at the end, open", "after a gap"])
@pytest.mark.parametrize("upgraded", [False, True], ids=["", "upgraded"])
def test_a_key_its_holder_rotated_to_another_id_stands_on_its_own_rows_under_either_id(store, rotated_from,
                                                                                       rotated_until, upgraded):
    import rodad_ovizara
    from test_key_windows_upgraded import as_before_the_spans
    from test_signer_key_ids import under

    engine, db = store
    register_filers(engine)
    rotated = under(AGENT, "rv2-agent-rotated")
    window = {"valid_from": rotated_from, **({"valid_until": rotated_until} if rotated_until else {})}
    assert engine.put_public_key(text(record(AGENT, identity_ref=HONEST, **ENDED))) is None
    assert engine.put_public_key(text(record(rotated, identity_ref=HONEST, **window))) is None
    if upgraded:  # the rows an older build filed, read once this build has upgraded the store
        engine.close()
        as_before_the_spans(db)
        engine = rodad_ovizara.Engine(db.dsn, "test-key")
    gap = rotated_from != ENDED["valid_until"]
    for asserted, in_force in [("2025-12-01T00:00:00Z", False), ("2026-03-01T00:00:00Z", True),
                               ("2026-06-15T00:00:00Z", not gap), ("2026-09-01T00:00:00Z", True)]:
        for key_id in (AGENT.key_id, rotated.key_id):
            assert in_force_at(engine, asserted, key_id) == in_force, (key_id, asserted)
    assert contribute(engine) is None
    assert vote(engine, db) is None
