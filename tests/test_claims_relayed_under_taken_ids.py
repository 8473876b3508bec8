"""A holder's claim and a subject's age declaration stay their signer's against a relay that holds
only its own key and files what it saw under ids of its choosing, on both back-ends: under an id
its own key took, under the id of another of the signer's statements, many times over, or racing
the signer's own copy. Each case stands beside its control (no relay's copy): the signer's
withdrawal naming an id the statement came under ends it, another key's ends nothing of it, and
each read lists the holder once."""

import json
import uuid

import pytest

from racing import in_threads
from test_blob_holders import make_node, node  # noqa: F401
from test_statement_signers import (ADDRESS, JUNK, SUBJECT, TAG, USER, attestation, blob_held_by_subject,  # noqa: F401
                                    directory, put)
from test_statements_under_every_id import JUST_NOW, claim_through, declaration, held, withdrawal

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")


def junks_claim(attestation_id):
    """The relay's own claim to hold the bytes, under the id."""
    rec = attestation(JUNK, JUNK, TAG, {"evidence_refs": [ADDRESS], "kind": "holds_bytes"},
                      attestation_id=attestation_id)
    rec.update(asserted_at=JUST_NOW, scrub_timestamp=JUST_NOW, pqc_completed_at=JUST_NOW)
    return rec


def junks_withdrawal(attestation_id, kind=TAG):
    envelope = {"kind": "withdraws", "references_attestation_id": attestation_id, "references_attestation_type": kind}
    return attestation(JUNK, JUNK, "withdraws", envelope, n=7)


def holders(engine):
    return sorted(json.loads(engine.list_holders_json(ADDRESS)))


def users_claims(engine):
    return [r["attestation_id"] for r in json.loads(engine.list_attestations_by(USER.key_id))
            if r["attestation_type"] == TAG]


# The relay takes an id X with a claim of its own key, before or after it files the holder's claim
# under X (the holder's own copy under its id c first or last); then the relay withdraws X. Its
# withdrawal ends its own claim and reaches nothing of the holder's; the holder's withdrawal naming X
# (an id its claim came under) ends the holder's. The control: the holder's claim under c alone.
ORDERS = {"control": "C", "relay's claim, copy, holder's": "JRC", "copy, relay's claim, holder's": "RJC",
          "holder's, relay's claim, copy": "CJR", "holder's, copy, relay's claim": "CRJ"}


@pytest.mark.parametrize("door", ["put_attestation", "put_blob_json"])
@pytest.mark.parametrize("order", ORDERS)
def test_a_relays_withdrawal_of_an_id_it_took_reaches_nothing_of_the_holders_claim_under_it(directory, order, door):
    blob_held_by_subject(directory)
    own_id, taken = str(uuid.uuid4()), str(uuid.uuid4())
    sends = {"C": lambda: claim_through(door, directory, own_id),
             "R": lambda: claim_through(door, directory, taken),
             "J": lambda: put(directory, junks_claim(taken))}
    for step in ORDERS[order]:
        assert sends[step]() is None
    relayed = "J" in ORDERS[order]
    assert holders(directory) == sorted([USER.key_id, SUBJECT.key_id] + ([JUNK.key_id] if relayed else []))
    assert len(users_claims(directory)) == 1
    if relayed:
        assert put(directory, junks_withdrawal(taken)) is None
        assert holders(directory) == sorted([USER.key_id, SUBJECT.key_id])
        assert held(directory)
        # The holder's own withdrawal by the id the relay took ends the holder's claim.
        assert put(directory, withdrawal(USER, taken, 6)) is None
    else:
        assert put(directory, withdrawal(USER, own_id, 6)) is None
    assert not held(directory)
    assert holders(directory) == [SUBJECT.key_id]


# The relay files the holder's claim under the id of another of the holder's statements (a score,
# its bytes stating no id), after that statement or before it. The holder's withdrawal of the
# score by that id, naming the score's type, ends the score and not the claim; one naming the
# claim's type ends the claim and not the score, whichever row the id was first filed under. The
# control: claim and score under ids of their own.
def users_score(attestation_id=None):
    envelope = {"dimension": "helpfulness:v2", "score": 1, "attested_key_id": SUBJECT.key_id}
    return attestation(USER, SUBJECT, "scores", envelope, n=2, attestation_id=attestation_id)


def scores_of_user(engine):
    return [r for r in json.loads(engine.list_attestations_by(USER.key_id)) if r["attestation_type"] == "scores"]


SHARED = {"control": ("SC", False), "score, claim, copy under the score's id": ("SCR", True),
          "claim, copy under the score's id, score": ("CRS", True),
          "copy under the score's id, score, claim": ("RSC", True),
          "copy under the score's id, claim, score": ("RCS", True)}
NAMES = {"the score's type": ("scores", False), "the claim's type": (TAG, True)}


@pytest.mark.parametrize("names", NAMES)
@pytest.mark.parametrize("shared", SHARED)
def test_a_withdrawal_by_an_id_a_claim_shares_with_a_score_ends_the_type_it_names(directory, shared, names):
    blob_held_by_subject(directory)
    score = users_score()
    own_id = str(uuid.uuid4())
    steps, relayed = SHARED[shared]
    sends = {"S": lambda: put(directory, score), "C": lambda: claim_through("put_attestation", directory, own_id),
             "R": lambda: claim_through("put_attestation", directory, score["attestation_id"])}
    for step in steps:
        assert sends[step]() is None
    assert held(directory) and len(scores_of_user(directory)) == 1
    kind, ends_claim = NAMES[names]
    named = score["attestation_id"] if relayed or kind == "scores" else own_id
    envelope = {"kind": "withdraws", "references_attestation_id": named, "references_attestation_type": kind}
    about = USER if kind == TAG else SUBJECT
    assert put(directory, attestation(USER, about, "withdraws", envelope, n=6)) is None
    assert held(directory) is not ends_claim
    assert len(scores_of_user(directory)) == 1
    assert users_claims(directory) == [score["attestation_id"] if steps[0] == "R" else own_id]
    assert json.loads(directory.list_held_by_json(USER.key_id)) == ([] if ends_claim else [ADDRESS])


# Copies under many ids, through either door, list the holder once in every read and its claim once,
# under the id it was first filed under; the holder's withdrawal by the last id ends it.
@pytest.mark.parametrize("copies", [0, 1, 3], ids=["control", "one copy", "three copies"])
def test_a_claim_copied_under_many_ids_is_listed_once(directory, copies):
    blob_held_by_subject(directory)
    ids = [str(uuid.uuid4()) for _ in range(copies + 1)]
    for i, attestation_id in enumerate(ids):
        assert claim_through(["put_attestation", "put_blob_json"][i % 2], directory, attestation_id) is None
    assert holders(directory) == sorted([USER.key_id, SUBJECT.key_id])
    assert json.loads(directory.list_local_holders_json(ADDRESS)).count(USER.key_id) == 1
    assert users_claims(directory) == [ids[0]]
    assert put(directory, withdrawal(USER, ids[-1], 6)) is None
    assert not held(directory)


# The holder's copy and a relay's under another id, put at once from two threads: one row, its
# holder's withdrawal by either id ends it (the control: the holder's copy alone, twice).
@pytest.mark.parametrize("named", ["the holder's id", "the relay's id"])
@pytest.mark.parametrize("doors", [("put_attestation", "put_attestation"), ("put_blob_json", "put_attestation"),
                                   ("put_blob_json", "put_blob_json")], ids=lambda d: "+".join(d))
def test_racing_copies_of_a_claim_under_two_ids_are_one_claim(directory, doors, named):
    blob_held_by_subject(directory)
    own_id, relays_id = str(uuid.uuid4()), str(uuid.uuid4())
    results = in_threads([lambda: claim_through(doors[0], directory, own_id),
                          lambda: claim_through(doors[1], directory, relays_id)])
    assert results == [None, None]
    assert len(users_claims(directory)) == 1
    assert holders(directory) == sorted([USER.key_id, SUBJECT.key_id])
    assert put(directory, withdrawal(USER, own_id if named == "the holder's id" else relays_id, 6)) is None
    assert not held(directory)


# --- The age read ----------------------------------------------------------------------------------

def age_of(engine):
    return json.loads(engine.age_band_fine_json(SUBJECT.key_id))


# The relay files the subject's declaration under an id its own key took with a score; the relay's
# withdrawal of that id ends nothing of the declaration, the subject's ends it. Control: none relayed.
@pytest.mark.parametrize("relay_first", [None, True, False], ids=["control", "relay's row first", "copy first"])
def test_a_relays_withdrawal_of_an_id_it_took_leaves_the_subjects_age(directory, relay_first):
    declared = declaration()
    taken = str(uuid.uuid4())
    envelope = {"dimension": "helpfulness:v2", "score": 1, "attested_key_id": SUBJECT.key_id}
    junks = attestation(JUNK, SUBJECT, "scores", envelope, n=3, attestation_id=taken)
    sends = [declared] if relay_first is None else (
        [junks, dict(declared, attestation_id=taken), declared] if relay_first
        else [dict(declared, attestation_id=taken), junks, declared])
    for rec in sends:
        assert put(directory, rec) is None
    assert age_of(directory) == "16_17"
    kind = declared["attestation_type"]
    if relay_first is not None:
        for signer_kind in (kind, "scores"):
            env = {"kind": "withdraws", "references_attestation_id": taken, "references_attestation_type": signer_kind}
            assert put(directory, attestation(JUNK, SUBJECT, "withdraws", env, n=7)) is None
        assert age_of(directory) == "16_17"
    named = declared["attestation_id"] if relay_first is None else taken
    env = {"kind": "withdraws", "references_attestation_id": named, "references_attestation_type": kind}
    assert put(directory, attestation(SUBJECT, SUBJECT, "withdraws", env, n=6)) is None
    assert age_of(directory) != "16_17"


# The subject's declaration copied by the relay under the id of the subject's score (its bytes
# stating no id), before the score or after it: the subject's withdrawal of the score by that id,
# naming the score's type, ends the score and not the declaration; one naming the declaration's type
# ends the declaration. The control: each under an id of its own.
@pytest.mark.parametrize("names", ["the score's type", "the declaration's type"])
@pytest.mark.parametrize("order", ["control", "score, declaration, copy", "copy, score, declaration",
                                   "copy, declaration, score"])
def test_a_withdrawal_by_an_id_a_declaration_shares_with_a_score_ends_the_type_it_names(directory, order, names):
    declared = declaration()
    envelope = {"dimension": "helpfulness:v3", "score": 1, "attested_key_id": SUBJECT.key_id}
    score = attestation(SUBJECT, SUBJECT, "scores", envelope, n=4)
    recs = {"score": score, "declaration": declared, "copy": dict(declared, attestation_id=score["attestation_id"])}
    for name in ("score, declaration" if order == "control" else order).split(", "):
        assert put(directory, recs[name]) is None
    assert age_of(directory) == "16_17"
    kind = "scores" if names == "the score's type" else declared["attestation_type"]
    named = declared["attestation_id"] if order == "control" and kind != "scores" else score["attestation_id"]
    env = {"kind": "withdraws", "references_attestation_id": named, "references_attestation_type": kind}
    assert put(directory, attestation(SUBJECT, SUBJECT, "withdraws", env, n=6)) is None
    assert (age_of(directory) == "16_17") is (kind == "scores")


# --- A grant beside a score under one id --------------------------------------------------------------

# The relay copies the agent's grant under the id of the agent's score (its bytes stating no id),
# before the score arrives or after it: the agent's withdrawal by that id ends the statement of the
# type it names, the other staying in force. The control: each under an id of its own.
GRANT_ORDERS = ["control", "score, grant, copy", "copy, score, grant", "grant, copy, score"]


@pytest.mark.parametrize("names", ["scores", "delegates_to"])
@pytest.mark.parametrize("order", GRANT_ORDERS)
def test_a_withdrawal_by_an_id_a_grant_shares_with_a_score_ends_the_type_it_names(store, order, names, monkeypatch):
    import test_grants_under_every_id
    from test_grants_under_every_id import (AGENT, DELEGATE, grant_of, reaches, score_of, scored, sent, signed_record,
                                            the_agent_and_its_delegate)
    from test_grants_under_every_id import put as put_grant

    monkeypatch.setattr(test_grants_under_every_id, "STAMP", iter(range(10, 60)))
    engine, _ = store
    the_agent_and_its_delegate(engine)
    grant, score = grant_of(AGENT, DELEGATE, "s"), score_of(AGENT)
    recs = {"grant": grant, "score": score, "copy": sent(grant, attestation_id=score["attestation_id"])}
    for name in ("score, grant" if order == "control" else order).split(", "):
        assert put_grant(engine, recs[name]) is None
    assert reaches(engine) is True and scored(engine)
    # Each listed once, under the id it was first filed under.
    listed = sorted((r["attestation_type"], r["attestation_id"]) for r in json.loads(engine.list_attestations_by(
        AGENT.key_id)))
    first_grant_id = score["attestation_id"] if order.startswith("copy") else grant["attestation_id"]
    assert listed == sorted([("delegates_to", first_grant_id), ("scores", score["attestation_id"])])
    named = grant["attestation_id"] if order == "control" and names == "delegates_to" else score["attestation_id"]
    withdrawal = signed_record(AGENT, DELEGATE, "withdraws", {
        "kind": "withdraws", "references_attestation_id": named, "references_attestation_type": names})
    assert put_grant(engine, withdrawal) is None
    assert [reaches(engine), scored(engine)] == [names == "scores", names == "delegates_to"]


# --- A claim relayed under a stranger's alias, then the alias erased -----------------------------------

# The agent's claim of the bytes, sent under the agent's key id and id c and by the relay under the
# stranger's alias of the agent's keys and id r (in the order given); the agent's withdrawal, where
# sent, filed under one of the two key ids and naming one of the two ids. The stranger's erasure of
# its alias takes nothing of the agent's: the claim stays ended where withdrawn, else listed once
# under the agent's key id. The control: the agent's copy alone.
ERASED = {"control": ("A", None), "control, withdrawn": ("A", ("agent", "c")),
          "withdrawn under the alias": ("A", ("alias", "c")),
          "alias's copy first": ("SA", None), "alias's copy first, withdrawn by c": ("SA", ("agent", "c")),
          "alias's copy first, withdrawn by r": ("SA", ("agent", "r")),
          "alias's copy after, withdrawn by r under the alias": ("AS", ("alias", "r")),
          "alias's copy after, withdrawn by c under the alias": ("AS", ("alias", "c"))}


@pytest.mark.parametrize("order", [0, 1], ids=["operator first", "stranger first"])
@pytest.mark.parametrize("case", ERASED)
def test_a_strangers_erasure_of_its_alias_leaves_the_agents_claim_as_it_stood(store, case, order):
    from key_rows_apart import AGENT, ALIAS, ORDERS as ROW_ORDERS, STRANGERS, file_rows, register_filers
    from test_federation_keys import record, text

    engine, _ = store
    register_filers(engine)
    file_rows(engine, ROW_ORDERS[order])
    assert engine.put_public_key(text(record(SUBJECT))) is None
    blob_held_by_subject(engine)
    ids = {"c": str(uuid.uuid4()), "r": str(uuid.uuid4())}
    claim = attestation(AGENT, AGENT, TAG, {"evidence_refs": [ADDRESS], "kind": "holds_bytes"})
    claim.update(asserted_at=JUST_NOW, scrub_timestamp=JUST_NOW, pqc_completed_at=JUST_NOW)
    sends, withdrawn = ERASED[case]
    for who in sends:
        key, attestation_id = (AGENT, ids["c"]) if who == "A" else (ALIAS, ids["r"])
        rec = dict(claim, attesting_key_id=key.key_id, attested_key_id=key.key_id, scrub_key_id=key.key_id,
                   attestation_id=attestation_id)
        assert put(engine, rec) is None
    if withdrawn:
        under_key, named = withdrawn
        env = {"kind": "withdraws", "references_attestation_id": ids[named], "references_attestation_type": TAG}
        rec = attestation(AGENT, AGENT, "withdraws", env, n=6)
        key_id = (AGENT if under_key == "agent" else ALIAS).key_id
        assert put(engine, dict(rec, attesting_key_id=key_id, attested_key_id=key_id, scrub_key_id=key_id)) is None
    expected = [SUBJECT.key_id] if withdrawn else sorted([AGENT.key_id, SUBJECT.key_id])
    engine.delete_traces_for_agent(STRANGERS, ALIAS.key_id, include_federation_key=True)
    assert holders(engine) == expected
    assert json.loads(engine.list_held_by_json(AGENT.key_id)) == ([] if withdrawn else [ADDRESS])


# --- The engine's eviction of another holder ----------------------------------------------------------

# Holder A's claim of the bytes under id X; the relay copies holder B's claim (B's own copy under an
# id of its own), or the engine's own claim, under X, before A's claim or after it. The engine's
# eviction of A names X: it ends A's claim and reaches nothing of the claim whose copy came under X.
# The control: no copy under X.
EVICTIONS = {"control, B": ("B", None), "B's copy after A's claim": ("B", "after"),
             "B's copy before A's claim": ("B", "before"), "control, the engine": ("own", None),
             "the engine's copy after A's claim": ("own", "after")}


@pytest.mark.parametrize("case", EVICTIONS)
def test_an_eviction_by_an_id_a_copy_came_under_ends_the_evicted_holders_claim_alone(node, case):
    from test_blob_holders import A, B, claim, claim_record, holders as holders_of, own_put, store_inline

    engine, _, own = node
    whose, copied = EVICTIONS[case]
    taken = str(uuid.uuid4())
    if whose == "own":
        address = own_put(engine, own, b"held by the engine and by a")
        [kept] = [r for r in json.loads(engine.list_attestations_by(own)) if r["attestation_type"].startswith(
            "holds_bytes")]
        kept.pop("signer_key", None)
        other = own
    else:
        address = store_inline(engine, b"held by b and by a")
        kept = claim_record(B, address)
        assert engine.put_attestation(json.dumps({"attestation": kept})) is None
        other = B.key_id
    copy = dict(kept, attestation_id=taken)
    if copied == "before":
        assert engine.put_attestation(json.dumps({"attestation": copy})) is None
    claim(engine, A, address, att_id=taken)
    if copied == "after":
        assert engine.put_attestation(json.dumps({"attestation": copy})) is None
    assert holders_of(engine, address) == (sorted([other, A.key_id]), sorted([other, A.key_id]))
    report = json.loads(engine.evict_actor_json(A.key_id, "2026-03-01T00:00:00Z"))
    assert report["withdraws_emitted"] == 1 and report["withdraws_failed"] == 0
    assert holders_of(engine, address) == ([other], [other])
    assert json.loads(engine.list_held_by_json(other)) == [address]


# The relay sends the holder's withdrawal first as a statement of another type (its signed bytes
# the same), under the withdrawal's id or under the claim's; then the holder sends it as it is. The
# withdrawal still ends the claim and is listed once. The control: the withdrawal alone.
@pytest.mark.parametrize("as_type", [None, "scores", "delegates_to", TAG])
@pytest.mark.parametrize("under", ["its own id", "the claim's id"])
def test_a_withdrawal_replayed_first_as_another_type_still_ends_the_claim(directory, as_type, under):
    blob_held_by_subject(directory)
    own_id = str(uuid.uuid4())
    assert claim_through("put_attestation", directory, own_id) is None
    honest = withdrawal(USER, own_id, 6)
    if as_type:
        replay = dict(honest, attestation_type=as_type)
        if under == "the claim's id":
            replay["attestation_id"] = own_id
        try:
            put(directory, replay)
        except ValueError:
            pass
    assert held(directory)
    assert put(directory, honest) is None
    assert not held(directory)
    assert users_claims(directory) == [own_id]
    assert [r["attestation_type"] for r in json.loads(directory.list_attestations_by(USER.key_id))].count(
        "withdraws") == 1


# The relay's copy under its id r and the holder's withdrawal naming r, put at once: whichever lands
# first, the claim ends (a withdrawal ahead of its copy is kept for it). The control: the withdrawal
# naming the claim's own id, racing a copy under r.
@pytest.mark.parametrize("named", ["the claim's id", "the relay's id"])
def test_a_withdrawal_racing_the_copy_under_the_id_it_names_ends_the_claim(directory, named):
    blob_held_by_subject(directory)
    own_id, relays_id = str(uuid.uuid4()), str(uuid.uuid4())
    assert claim_through("put_attestation", directory, own_id) is None
    w = withdrawal(USER, own_id if named == "the claim's id" else relays_id, 6)
    results = in_threads([lambda: claim_through("put_blob_json", directory, relays_id), lambda: put(directory, w)])
    assert results == [None, None]
    assert not held(directory)
    assert users_claims(directory) == [own_id]
