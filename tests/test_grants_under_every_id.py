"""A grant stays its signer's under every id it was sent under, on both back-ends: a relay that sends
a signed delegation first under its own alias of the granter's keys, or under an attestation id of
its own choosing, takes nothing from the granter. The granter's walk, a user's steward binding and a
community's admission of the node it binds read the grant as the granter's, and the granter's
withdrawal naming the id it sent its grant under ends it, whichever copy came first. Each case
stands beside its control: the granter's copy alone."""

import hashlib
import json
import uuid

import pytest

from conftest import raises
from key_rows_apart import AGENT, ALIAS, HONEST, ORDERS, STRANGER, STRANGERS, file_rows, register_filers

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")
from test_federation_keys import Key, b64, canonical, record, text  # noqa: E402
from test_signer_key_ids import under  # noqa: E402

DELEGATE = Key(251, "every-id-delegate")
USER = Key(252, "every-id-user")
USER_ALIAS = under(USER, "every-id-strangers-user-alias")
NODE = Key(253, "every-id-node")
CONTROL = Key(254, "every-id-control-delegate")
STAMP = iter(())


@pytest.fixture(autouse=True)
def _stamps(monkeypatch):
    """Each test its own run of seconds: a worker that runs many of these would run out of one shared run."""
    monkeypatch.setitem(globals(), "STAMP", iter(range(10, 60)))


def signed_record(signer, attested, type_, envelope):
    """`signer`'s statement about `attested`, as signed; the ids beside it are the sender's word."""
    ts = f"2026-03-01T00:00:{next(STAMP):02d}Z"
    if "references_attestation_id" not in envelope:
        envelope = dict(envelope, asserted_at=ts)
    body = canonical(envelope)
    ed = signer.ed.sign(body)
    return {"attestation_id": str(uuid.uuid4()), "attesting_key_id": signer.key_id,
            "attested_key_id": attested.key_id, "attestation_type": type_, "asserted_at": ts,
            "attestation_envelope": envelope, "original_content_hash": hashlib.sha256(body).hexdigest(),
            "scrub_signature_classical": b64(ed), "scrub_signature_pqc": b64(signer.ml.sign(body + ed)),
            "scrub_key_id": signer.key_id, "scrub_timestamp": ts, "pqc_completed_at": ts, "vazariv_row_hash": ""}


def grant_of(granter, delegate, scope):
    return signed_record(granter, delegate, "delegates_to", {
        "kind": "delegates_to", "dimension": "self:delegates_to:v1", "delegate_key_id": delegate.key_id,
        "scope": [scope], "sub_delegation": False})


def sent(rec, key_id=None, attestation_id=None):
    """The record as a sender files it: under `key_id` and `attestation_id` where given."""
    out = dict(rec)
    if key_id:
        out.update(attesting_key_id=key_id, scrub_key_id=key_id)
    if attestation_id:
        out.update(attestation_id=attestation_id)
    return out


def put(engine, rec):
    return engine.put_attestation(json.dumps({"attestation": rec}))


def withdrawal_of(granter, grant, sent_under):
    """The granter's withdrawal of its grant, in the three-member reference naming the id the granter
    itself sent the grant under."""
    return signed_record(granter, DELEGATE, "withdraws", {
        "kind": "withdraws", "references_attestation_id": grant["attestation_id"],
        "references_attestation_type": "delegates_to"}) | {"attesting_key_id": sent_under, "scrub_key_id": sent_under}


def reaches(engine):
    return engine.reachable_under_scope(AGENT.key_id, DELEGATE.key_id, "s", 1)


# --- An operator's agent and a stranger's alias of its keys -------------------------------------------

def the_agent_and_its_delegate(engine, order=ORDERS[0]):
    """The operator's row of the agent and the stranger's alias, in `order`, and the delegate's row."""
    register_filers(engine)
    file_rows(engine, order)
    assert engine.put_public_key(text(record(DELEGATE))) is None


# The key ids the agent's grant was sent under, in order: the agent's copy alone is the control.
COPIES = {"the agent's copy alone": [AGENT], "the alias's copy first": [ALIAS, AGENT],
          "the agent's copy first": [AGENT, ALIAS]}


@pytest.mark.parametrize("order", ORDERS, ids=["operator first", "stranger first"])
@pytest.mark.parametrize("copies", COPIES)
def test_the_granters_walk_reads_its_grant_whatever_id_a_relay_sent_it_under_first(store, order, copies):
    engine, _ = store
    the_agent_and_its_delegate(engine, order)
    grant = grant_of(AGENT, DELEGATE, "s")
    for key in COPIES[copies]:
        assert put(engine, sent(grant, key.key_id)) is None
    assert reaches(engine) is True
    graph = json.loads(engine.delegates_to_graph(AGENT.key_id, 1))
    assert [(e["from_key"], e["to_key"]) for e in graph["edges"]] == [(AGENT.key_id, DELEGATE.key_id)]
    # The stranger's erasure of its alias leaves the agent its grant.
    engine.delete_traces_for_agent(STRANGERS, ALIAS.key_id, include_federation_key=True)
    assert reaches(engine) is True
    # The agent's withdrawal under its own id ends it.
    assert put(engine, withdrawal_of(AGENT, grant, AGENT.key_id)) is None
    assert reaches(engine) is False


# --- A relay's copy under an attestation id of its own choosing -----------------------------------------

def reaches_each(engine):
    return [engine.reachable_under_scope(AGENT.key_id, d.key_id, "s", 1) for d in (DELEGATE, CONTROL)]


SCORED = "every-id-score:v1"


def score_of(granter, states_id=None):
    """The granter's score of the delegate, its bytes stating the id `states_id` where given."""
    envelope = {"dimension": SCORED, "score": 1, "attested_key_id": DELEGATE.key_id}
    if states_id:
        envelope["attestation_id"] = states_id
    rec = signed_record(granter, DELEGATE, "scores", envelope)
    return dict(rec, attestation_id=states_id) if states_id else rec


def scored(engine):
    """Whether A's score of the delegate is weighed in the topology."""
    topology = json.loads(engine.federation_directory_query(json.dumps({"grantee_key": DELEGATE.key_id})))
    return any(e["purpose"] == SCORED for e in topology["edges"])


# Where the relay sent a statement of A's first, under an id the signed bytes do not state: A's
# grant under an id of the relay's, or A's score (sent by A under its own id after) under the id of
# A's grant before the grant arrives, or under the id of A's withdrawal of the grant before that
# arrives; under A's key id, or under the stranger's alias; none is the control. Either way the
# relay's id is only its word: A's grant is stored and answers as A's, and A's withdrawal naming
# the grant's id, stored or kept for the grant, ends the grant alone, A's score staying in force.
RELAYS = {"no relay": None, "under the agent's id": (AGENT, "grant"), "under the alias": (ALIAS, "grant"),
          "its score under the grant's id": (AGENT, "score"),
          "its score under the grant's id by the alias": (ALIAS, "score"),
          "its score under the withdrawal's id": (AGENT, "withdrawal"),
          "its score under the withdrawal's id by the alias": (ALIAS, "withdrawal")}


@pytest.mark.parametrize("withdrawn_first", [False, True], ids=["withdrawal last", "withdrawal before its copy"])
@pytest.mark.parametrize("relay", RELAYS)
def test_the_granters_withdrawal_naming_its_id_ends_a_grant_a_relay_sent_first_under_another(store, relay,
                                                                                             withdrawn_first):
    engine, _ = store
    the_agent_and_its_delegate(engine)
    grant, score = grant_of(AGENT, DELEGATE, "s"), score_of(AGENT)
    withdrawal = withdrawal_of(AGENT, grant, AGENT.key_id)
    if RELAYS[relay]:
        key, what = RELAYS[relay]
        relayed = {"grant": sent(grant, key.key_id, str(uuid.uuid4())),
                   "score": sent(score, key.key_id, grant["attestation_id"]),
                   "withdrawal": sent(score, key.key_id, withdrawal["attestation_id"])}[what]
        assert put(engine, relayed) is None
    assert put(engine, score) is None
    if withdrawn_first:
        assert put(engine, withdrawal) is None
    assert put(engine, grant) is None
    if not withdrawn_first:
        assert reaches(engine) is True
        graph = json.loads(engine.delegates_to_graph(AGENT.key_id, 1))
        assert [(e["from_key"], e["to_key"]) for e in graph["edges"]] == [(AGENT.key_id, DELEGATE.key_id)]
        filed = [r["attestation_id"] for r in json.loads(engine.list_attestations_by(AGENT.key_id))
                 if r["attestation_type"] == "delegates_to"]
        # Listed once, under the id it was first filed under.
        assert filed == [relayed["attestation_id"] if RELAYS[relay] and what == "grant" else grant["attestation_id"]]
        # Another key's reference to the id reaches nothing of the agent's grant.
        foreign = withdrawal_of(STRANGER, grant, STRANGER.key_id)
        try:
            put(engine, foreign)
        except ValueError:
            pass
        assert reaches(engine) is True
        assert put(engine, withdrawal) is None
    assert reaches(engine) is False
    assert scored(engine)


# A relay that copies A's grant to the delegate under the id of A's grant to the control delegate adds
# that id to the copied grant, but the id is the other grant's, first stored under it: A's withdrawal
# naming it ends that grant alone, as without the relay's copy.
@pytest.mark.parametrize("relayed", [False, True], ids=["no relay", "a relay's copy under the other grant's id"])
def test_a_withdrawal_naming_an_id_another_of_its_signers_grants_came_under_ends_the_ids_own(store, relayed):
    engine, _ = store
    register_filers(engine)
    file_rows(engine, ORDERS[0])
    for delegate in (DELEGATE, CONTROL):
        assert engine.put_public_key(text(record(delegate))) is None
    first, second = grant_of(AGENT, DELEGATE, "s"), grant_of(AGENT, CONTROL, "s")
    for grant in (first, second):
        assert put(engine, grant) is None
    if relayed:
        assert put(engine, sent(first, attestation_id=second["attestation_id"])) is None
    assert reaches_each(engine) == [True, True]
    withdrawal = signed_record(AGENT, CONTROL, "withdraws", {
        "kind": "withdraws", "references_attestation_id": second["attestation_id"],
        "references_attestation_type": "delegates_to"})
    assert put(engine, withdrawal) is None
    assert reaches_each(engine) == [True, False]


# A's withdrawal of its grant, filed under the stranger's alias of A's keys, names the grant's own id
# (the control) or an id a relay's copy of the grant came under, the copy after A's or first. The
# stranger's erasure of its alias takes what the alias alone holds, never A's withdrawal of the grant
# that stays: the grant stays ended, in both filing orders of the two key rows.
WITHDRAWN_BESIDE = {"by its own id": ("grant", ["grant"]),
                    "by the id of a relay's later copy": ("copy", ["grant", "copy"]),
                    "by its own id, a relay's copy first": ("grant", ["copy", "grant"])}


@pytest.mark.parametrize("case, order", [pytest.param(case, order, id=f"{case}-{first} first")
                                         for case in WITHDRAWN_BESIDE
                                         for order, first in zip(ORDERS, ["operator", "stranger"])])
def test_the_granters_withdrawal_filed_under_an_erased_alias_still_ends_its_grant(store, case, order):
    grant = grant_of(AGENT, DELEGATE, "s")
    recs = {"grant": grant, "copy": sent(grant, attestation_id=str(uuid.uuid4()))}
    engine, _ = store
    the_agent_and_its_delegate(engine, order)
    named, sends = WITHDRAWN_BESIDE[case]
    for rec in sends:
        assert put(engine, recs[rec]) is None
    assert put(engine, withdrawal_of(AGENT, recs[named], ALIAS.key_id)) is None
    assert reaches(engine) is False
    engine.delete_traces_for_agent(STRANGERS, ALIAS.key_id, include_federation_key=True)
    assert reaches(engine) is False
    assert [r["attestation_type"] for r in json.loads(engine.list_attestations_by(AGENT.key_id))].count(
        "withdraws") == 1


# Where A's own signed bytes state the id its score was filed under, its grant, or its withdrawal
# of the grant kept until the grant arrives, under that id is its second statement under an id it
# signed: refused, the score in force. The control: each under an id of its own.
@pytest.mark.parametrize("taken", [False, True], ids=["a fresh id", "the id the score's bytes state"])
@pytest.mark.parametrize("second", ["its grant", "its withdrawal kept for the grant"])
def test_a_statement_under_an_id_the_granters_score_signs_is_a_conflict(store, second, taken):
    engine, _ = store
    the_agent_and_its_delegate(engine)
    score = score_of(AGENT, states_id=str(uuid.uuid4()))
    assert put(engine, score) is None
    grant = grant_of(AGENT, DELEGATE, "s")
    rec = grant if second == "its grant" else withdrawal_of(AGENT, grant, AGENT.key_id)
    rec = sent(rec, attestation_id=score["attestation_id"] if taken else None)
    if taken:
        raises(ValueError, "federation_conflict", put, engine, rec)
    else:
        assert put(engine, rec) is None
    if second != "its grant":
        assert put(engine, grant) is None
    # The grant reaches where it was stored and no withdrawal of it was.
    assert reaches(engine) is ((second == "its grant") != taken)
    assert scored(engine)


# --- A user whose keys a stranger filed under an alias naming "user" before the user registered --------

def relayed_user(engine, relayed, *grants):
    """The stranger's alias of the user's keys (identity "user" by the stranger's word), each grant
    relayed under it where `relayed`; then the user's own row and its own copy of each grant."""
    assert engine.put_public_key(text(record(STRANGER))) is None
    assert engine.put_public_key(text(record(USER_ALIAS, scrubber=STRANGER, identity_type="user"))) is None
    for grant in grants if relayed else ():
        assert put(engine, sent(grant, USER_ALIAS.key_id)) is None
    assert engine.put_public_key(text(record(USER, identity_type="user"))) is None
    for grant in grants:
        assert put(engine, grant) is None


@pytest.mark.parametrize("relayed", [False, True], ids=["the user's copy alone", "the alias's copy first"])
def test_a_users_grant_relayed_first_under_a_strangers_alias_stewards_its_delegate(store, relayed):
    engine, _ = store
    assert engine.put_public_key(text(record(DELEGATE))) is None
    relayed_user(engine, relayed, grant_of(USER, DELEGATE, "s"))
    assert engine.is_steward_bound_json(DELEGATE.key_id) == "true"
    assert json.loads(engine.steward_bindings_of_json(DELEGATE.key_id)) == [USER.key_id]
    assert json.loads(engine.steward_binding_chain_json(DELEGATE.key_id)) == [USER.key_id, DELEGATE.key_id]
    assert json.loads(engine.nodes_stewarded_by_json(USER.key_id)) == [DELEGATE.key_id, USER.key_id]



# Beside the user's grant to the delegate, its score of the control key, each relayed first under
# the stranger's alias: the grant stewards the delegate alone, never the key the score is about.
@pytest.mark.parametrize("relayed", [False, True], ids=["the user's copy alone", "the alias's copy first"])
def test_a_users_relayed_grant_stewards_no_key_another_of_its_relayed_statements_is_about(store, relayed):
    engine, _ = store
    for key in (DELEGATE, CONTROL):
        assert engine.put_public_key(text(record(key))) is None
    relayed_user(engine, relayed, grant_of(USER, DELEGATE, "s"),
                 signed_record(USER, CONTROL, "scores", {"dimension": "helpfulness:v2", "score": 1,
                                                         "attested_key_id": CONTROL.key_id}))
    assert [engine.is_steward_bound_json(k.key_id) for k in (DELEGATE, CONTROL)] == ["true", "false"]
    assert json.loads(engine.steward_bindings_of_json(CONTROL.key_id)) == []

@pytest.mark.parametrize("relayed", [False, True], ids=["the user's copy alone", "the alias's copy first"])
def test_a_community_admits_the_node_a_relayed_grant_of_its_user_binds(store, relayed):
    from test_group_records import community, lookup, member, put as put_group

    engine, _ = store
    for node in (NODE, DELEGATE):
        assert engine.put_public_key(text(record(node, identity_type="node"))) is None
    relayed_user(engine, relayed, grant_of(USER, NODE, "infra:relay"))
    assert put_group(engine, "community", community("every-id", [member(USER.key_id), member(NODE.key_id)])) is None
    assert [m["key_id"] for m in lookup(engine, "community", "every-id")["members"]] == [USER.key_id, NODE.key_id]
    # Unbound, the node is refused as ever.
    raises(ValueError, "federation_unstewarded_community_member", put_group, engine, "community",
           community("every-id-unbound", [member(USER.key_id), member(DELEGATE.key_id)]))


# A store 0b9d4121 wrote (tests/stores/grants_copied_under_an_alias.py), where A's grant was sent
# first under the stranger's alias and then under A's id, and a user's grant first under the
# stranger's alias of its keys: opened by this build, the grant A sent under its id alone answers as
# it did, and each relayed one is its signer's too (A's walk and graph, the user's stewarding),
# after the stranger's erasure of its alias as well.
def test_a_store_an_earlier_release_wrote_answers_its_grants_as_their_signers(backend, request, tmp_path):
    from test_signer_key_ids import STORES, open_dump
    from stores.grants_copied_under_an_alias import reads

    engine, _ = open_dump("grants_copied_under_an_alias", backend, request, tmp_path)
    answered = json.loads((STORES / "grants_copied_under_an_alias.answers.json").read_text())[backend]
    assert answered == {"stewards": [], "relayed": False, "control": True, "graph": [CONTROL.key_id]}
    mended = {"stewards": [USER.key_id], "relayed": True, "control": True,
              "graph": sorted([CONTROL.key_id, DELEGATE.key_id])}
    assert reads(engine) == mended
    engine.delete_traces_for_agent(STRANGERS, ALIAS.key_id, include_federation_key=True)
    assert reads(engine) == mended


# A store 0b9d4121 wrote (tests/stores/grants_sent_under_a_relays_attestation_id.py), where a relay
# sent A's grant first under an attestation id of its own and A's withdrawal named the id A sent it
# under: that release kept no attestation id but the row's, so opened by this build the store
# answers as it did (the withdrawal kept, the grant in force), and the control grant, withdrawn by
# its own id, stays ended.
def test_a_store_an_earlier_release_wrote_answers_its_relayed_grants_as_before(backend, request, tmp_path):
    from test_signer_key_ids import STORES, open_dump
    from stores.grants_sent_under_a_relays_attestation_id import STEM, reads

    engine, _ = open_dump(STEM, backend, request, tmp_path)
    answered = json.loads((STORES / f"{STEM}.answers.json").read_text())[backend]
    assert answered == {"relayed": True, "control": False}
    assert reads(engine) == answered
