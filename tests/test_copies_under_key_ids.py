"""One signed statement of an operator's agent sent under two key ids holding the agent's keys (the
operator's row for its agent and a stranger's alias, tests/key_rows_apart.py), on both back-ends:
the row stays where the first copy filed it, and every key id a copy came under holds it, so the
erasure of one id takes that id's copy and the statement goes once no id it was sent under is left,
whichever row, copy and erasure came first."""

import json
import uuid

import pytest

from key_rows_apart import (AGENT, ALIAS, DIMENSION, HONEST, ORDERS, STRANGERS, file_rows, register_filers, score,
                            scores)
from test_attestations import put as put_attestation
from test_blob_holders import make_node, node  # noqa: F401 (fixtures)

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")

ERASED = {"the operator's agent": (HONEST, AGENT.key_id), "the stranger's alias": (STRANGERS, ALIAS.key_id)}


def copy_under(key):
    """A's score as signed, sent under `key`'s id: the key ids beside the signature are unsigned."""
    return dict(score(), attesting_key_id=key.key_id, scrub_key_id=key.key_id)


def erase(engine, named):
    result = engine.delete_traces_for_agent(*ERASED[named], include_federation_key=True)
    return result["federation_keys_deleted"], result["federation_attestations_deleted"]


# (the key ids the score was sent under, in order), then each erasure in turn with its answer
# (key rows, statements taken) and the key ids the operator's topology lists A's score under after
# it. A's copy alone is the control: the operator's erasure takes it, the stranger's nothing.
CASES = {
    "the agent's copy alone, the stranger's erasure first": (
        [AGENT], [("the stranger's alias", (1, 0), [AGENT.key_id]), ("the operator's agent", (1, 1), [])]),
    "the agent's copy alone, the operator's erasure first": (
        [AGENT], [("the operator's agent", (1, 1), []), ("the stranger's alias", (1, 0), [])]),
    "the stranger's copy first, the stranger's erasure first": (
        [ALIAS, AGENT], [("the stranger's alias", (1, 0), [AGENT.key_id]), ("the operator's agent", (1, 1), [])]),
    "the stranger's copy first, the operator's erasure first": (
        [ALIAS, AGENT], [("the operator's agent", (1, 0), [ALIAS.key_id]), ("the stranger's alias", (1, 1), [])]),
    "the agent's copy first, the stranger's erasure first": (
        [AGENT, ALIAS], [("the stranger's alias", (1, 0), [AGENT.key_id]), ("the operator's agent", (1, 1), [])]),
    "the agent's copy first, the operator's erasure first": (
        [AGENT, ALIAS], [("the operator's agent", (1, 0), [ALIAS.key_id]), ("the stranger's alias", (1, 1), [])]),
}


@pytest.mark.parametrize("order", ORDERS, ids=["operator first", "stranger first"])
@pytest.mark.parametrize("case", CASES)
def test_a_statement_goes_once_no_key_id_it_was_sent_under_is_left(store, order, case, capfd):
    engine, _ = store
    register_filers(engine)
    file_rows(engine, order)
    copies, erasures = CASES[case]
    for key in copies:
        assert put_attestation(engine, copy_under(key)) is None
    assert scores(engine) == [copies[0].key_id]
    for named, answer, left in erasures:
        capfd.readouterr()
        assert erase(engine, named) == answer
        assert scores(engine) == left
        # Where the erasure left the statement another id holds, it says so, naming that id.
        warned = [line for line in capfd.readouterr().err.splitlines() if "left a statement" in line]
        assert bool(warned) == (len(copies) > 1 and answer[1] == 0)
        assert all(left[0] in w for w in warned)


# A key id whose row the archive removed holds nothing: the operator's erasure of its agent, after
# the stranger's alias expired and was archived, takes the statement its copy under the alias held
# too, as it takes one the agent's copy held alone (the control: the alias still registered).
@pytest.mark.parametrize("archived", [True, False], ids=["alias archived", "alias registered"])
def test_an_archived_key_id_holds_no_statement(store, archived):
    import json
    import time

    from test_key_rows_apart import later

    engine, _ = store
    register_filers(engine)
    file_rows(engine, ["operator's", "stranger's"], {"stranger's": {"valid_until": later(2)} if archived else {}})
    for key in (AGENT, ALIAS):
        assert put_attestation(engine, copy_under(key)) is None
    if archived:
        time.sleep(3)
        report = json.loads(engine.maintenance_archive_expired(1))
        assert report["per_module"]["federation_keys_expired"] == 1
    assert erase(engine, "the operator's agent") == (1, 1 if archived else 0)
    assert scores(engine) == ([] if archived else [ALIAS.key_id])


def withdrawal_under(key):
    """A's withdrawal of its score, sent under `key`'s id, in the three-member reference."""
    from test_attestations import IDS, attestation

    return attestation(1, signer=AGENT, attestation_type="withdraws", attesting_key_id=key.key_id,
                       scrub_key_id=key.key_id, attested_key_id=score()["attested_key_id"],
                       envelope={"kind": "withdraws", "references_attestation_id": IDS[0],
                                 "references_attestation_type": "scores"})


# A's score, copied under the stranger's alias too, and A's withdrawal of it under the operator's
# id alone: the operator's erasure of its agent leaves the score the alias's copy holds, and the
# withdrawal with it, so the score stays withdrawn, whichever copy came first; the stranger's erasure
# of its alias then takes both.
@pytest.mark.parametrize("copies", [[ALIAS, AGENT], [AGENT, ALIAS]], ids=["stranger's copy first", "agent's first"])
def test_a_statement_the_erasure_leaves_stays_withdrawn(store, copies):
    engine, _ = store
    register_filers(engine)
    file_rows(engine, ORDERS[0])
    for key in copies:
        assert put_attestation(engine, copy_under(key)) is None
    assert put_attestation(engine, withdrawal_under(AGENT)) is None
    assert scores(engine) == []
    assert erase(engine, "the operator's agent") == (1, 0)
    assert scores(engine) == []
    assert erase(engine, "the stranger's alias") == (1, 2)
    assert scores(engine) == []


# --- The bytes A claims to hold, its claim copied under the stranger's alias --------------------------

HELD = "a9" * 32


def claims_under(keys):
    """A's one holds_bytes claim as signed, sent under each of `keys`' ids in turn (its subject, which
    its bytes do not name, is the id it came under)."""
    from test_blob_holders import claim_record

    signed = claim_record(AGENT, HELD)
    return [dict(signed, attesting_key_id=key.key_id, attested_key_id=key.key_id, scrub_key_id=key.key_id)
            for key in keys]


def held(engine):
    """What A's id and the alias each claim to hold."""
    return [json.loads(engine.list_held_by_json(key.key_id)) for key in (AGENT, ALIAS)]


# (the key ids A's claim was sent under, in order), then each eviction in turn with the blobs it
# answers evicted and what A's id and the alias claim after it. A's copy alone is the control: the
# stranger's eviction of its alias takes nothing, the operator's of its agent the bytes.
BOTH, AGENTS, ALIASES, NONE = [[HELD], [HELD]], [[HELD], []], [[], [HELD]], [[], []]
EVICTIONS = {
    "the agent's copy alone, the stranger's eviction first": (
        [AGENT], AGENTS, [(ALIAS, 0, AGENTS), (AGENT, 1, NONE)]),
    "the agent's copy alone, the operator's eviction first": (
        [AGENT], AGENTS, [(AGENT, 1, NONE), (ALIAS, 0, NONE)]),
    "the stranger's copy first, the stranger's eviction first": (
        [ALIAS, AGENT], BOTH, [(ALIAS, 0, AGENTS), (AGENT, 1, NONE)]),
    "the stranger's copy first, the operator's eviction first": (
        [ALIAS, AGENT], BOTH, [(AGENT, 0, ALIASES), (ALIAS, 1, NONE)]),
    "the agent's copy first, the stranger's eviction first": (
        [AGENT, ALIAS], BOTH, [(ALIAS, 0, AGENTS), (AGENT, 1, NONE)]),
    "the agent's copy first, the operator's eviction first": (
        [AGENT, ALIAS], BOTH, [(AGENT, 0, ALIASES), (ALIAS, 1, NONE)]),
}


@pytest.mark.parametrize("order", ORDERS, ids=["operator first", "stranger first"])
@pytest.mark.parametrize("case", EVICTIONS)
def test_the_bytes_go_once_no_key_id_the_claim_was_sent_under_is_evicted(node, order, case):
    from test_blob_holders import iso, store_external, stored_hashes

    engine, db, _ = node
    register_filers(engine)
    file_rows(engine, order)
    store_external(engine, HELD)
    copies, claimed, evictions = EVICTIONS[case]
    for copy in claims_under(copies):
        assert put_attestation(engine, copy) is None
    assert held(engine) == claimed
    stored = True
    for key, evicted, left in evictions:
        report = json.loads(engine.evict_actor_json(key.key_id, iso(0)))
        assert (report["blobs_evicted"], report["withdraws_failed"]) == (evicted, 0)
        stored = stored and not evicted
        assert held(engine) == left
        assert (HELD in stored_hashes(db)) == stored
    assert not stored


# --- A's withdrawal of its claim, sent before the claim and kept, copied under the stranger's alias ---

def withdrawals_ahead(keys, claim_id):
    """A's one withdrawal of its claim `claim_id`, not stored yet, sent under each of `keys`' ids in
    turn (about the id it came under, as the claim it names is)."""
    from test_attestations import attestation
    from test_blob_holders import tag_of

    env = {"kind": "withdraws", "references_attestation_id": claim_id, "references_attestation_type": tag_of(HELD)}
    signed = attestation(signer=AGENT, envelope=env, attestation_id=str(uuid.uuid4()), attestation_type="withdraws",
                         attesting_key_id=AGENT.key_id, attested_key_id=AGENT.key_id, scrub_key_id=AGENT.key_id)
    return [dict(signed, attesting_key_id=key.key_id, attested_key_id=key.key_id, scrub_key_id=key.key_id)
            for key in keys]


# (the key ids the withdrawal was sent under, in order), the erasure, then the id A's claim arrives
# under afterwards: it stays withdrawn while an id the withdrawal was sent under is left. A's copy
# alone is the control: the stranger's erasure leaves it, the operator's takes it.
KEPT = {
    "the agent's copy alone, the stranger's erasure": ([AGENT], "the stranger's alias", AGENT, []),
    "the stranger's copy first, the stranger's erasure": ([ALIAS, AGENT], "the stranger's alias", AGENT, []),
    "the agent's copy first, the stranger's erasure": ([AGENT, ALIAS], "the stranger's alias", AGENT, []),
    "the agent's copy alone, the operator's erasure": ([AGENT], "the operator's agent", ALIAS, [HELD]),
    "the stranger's copy first, the operator's erasure": ([ALIAS, AGENT], "the operator's agent", ALIAS, []),
    "the agent's copy first, the operator's erasure": ([AGENT, ALIAS], "the operator's agent", ALIAS, []),
}


@pytest.mark.parametrize("order", ORDERS, ids=["operator first", "stranger first"])
@pytest.mark.parametrize("case", KEPT)
def test_a_kept_withdrawal_stays_while_a_key_id_it_was_sent_under_is_left(store, order, case):
    from test_blob_holders import claim_record

    engine, _ = store
    register_filers(engine)
    file_rows(engine, order)
    copies, erased, claimed_under, listed = KEPT[case]
    claim_id = str(uuid.uuid4())
    for copy in withdrawals_ahead(copies, claim_id):
        assert put_attestation(engine, copy) is None
    assert erase(engine, erased) == (1, 0)
    signed = claim_record(AGENT, HELD, att_id=claim_id)
    key = claimed_under.key_id
    assert put_attestation(engine, dict(signed, attesting_key_id=key, attested_key_id=key, scrub_key_id=key)) is None
    assert json.loads(engine.list_held_by_json(key)) == listed


def listed_by(engine):
    """The ids of the statements listed by A's id and by the alias."""
    return [[a["attestation_id"] for a in json.loads(engine.list_attestations_by(key.key_id))] for key in (AGENT, ALIAS)]


def granted_by(engine):
    """The purposes of the edges the topology around A's id and around the alias, as granters, holds."""
    return [[e["purpose"] for e in json.loads(engine.federation_directory_query(json.dumps({"granter_key": key.key_id})))
             ["edges"]] for key in (AGENT, ALIAS)]


# The list and the topology by a key id answer the statements sent under it, each once, whichever
# copy came first (the control: A's copy alone, which the alias does not list); the stranger's
# erasure of its alias leaves A's id listing it.
@pytest.mark.parametrize("copies", [[AGENT], [ALIAS, AGENT], [AGENT, ALIAS]],
                         ids=["agent's copy alone", "stranger's copy first", "agent's first"])
def test_the_list_by_a_key_id_answers_what_was_sent_under_it(store, copies):
    engine, _ = store
    register_filers(engine)
    file_rows(engine, ORDERS[0])
    for key in copies:
        assert put_attestation(engine, copy_under(key)) is None
    sent = [score()["attestation_id"]]
    assert listed_by(engine) == [sent, sent if ALIAS in copies else []]
    assert granted_by(engine) == [[DIMENSION], [DIMENSION] if ALIAS in copies else []]
    assert erase(engine, "the stranger's alias") == (1, 0)
    assert listed_by(engine) == [sent, []]
    assert granted_by(engine) == [[DIMENSION], []]
