"""A withdrawal reaches what its signer withdrew, on both back-ends, whatever a relay files after it
or before it: a copy of a live statement under an id its signer withdrew earlier ends nothing; a
relay's first row under an id never makes the signer's withdrawal of that id refused; the holder's
withdrawal in the form naming no type ends its claim on both back-ends. Each case stands beside its
control (no copy, or a copy under a fresh id)."""

import json
import uuid

import pytest

from test_ids_of_signers import age_of, declared, holders, scores_edges
from test_statement_signers import (ADDRESS, JUNK, NODE, SUBJECT, TAG, USER, attestation,  # noqa: F401
                                    blob_held_by_subject, directory, holder_claim, owned, owner_binding, put, ts)

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")


def grant_to(signer, delegate, n):
    envelope = {"kind": "delegates_to", "dimension": "self:delegates_to:v1", "delegate_key_id": delegate.key_id,
                "scope": ["s"], "sub_delegation": False, "asserted_at": ts(n)}
    return attestation(signer, delegate, "delegates_to", envelope, n=n)


def score_of(signer, about, n):
    envelope = {"dimension": "helpfulness:v2", "score": 1, "attested_key_id": about.key_id, "asserted_at": ts(n)}
    return attestation(signer, about, "scores", envelope, n=n)


def reaches(engine, delegate):
    return engine.reachable_under_scope(USER.key_id, delegate.key_id, "s", 1)


def scored(engine, about):
    return any(e["from_key"] == about.key_id for e in scores_edges(engine))


def withdrawal(signer, statement, typed, n=8):
    """The signer's withdrawal of `statement` by its id: the three-member reference, or the bare two."""
    envelope = {"kind": "withdraws", "references_attestation_id": statement["attestation_id"]}
    if typed:
        envelope["references_attestation_type"] = statement["attestation_type"]
    about = next(k for k in (USER, NODE, SUBJECT, JUNK) if k.key_id == statement["attested_key_id"])
    return attestation(signer, about, "withdraws", envelope, n=n)


# Each kind: (its signer, what sets the stage, the live statement S, another statement W names (of
# S's type, so that the three-member form names it as well), whether S is in force, whether the
# named one is). A holder claim's other statement is a score, named by the bare form alone.
KINDS = {
    "grant": (USER, None, lambda: grant_to(USER, JUNK, 7), lambda: grant_to(USER, SUBJECT, 5),
              lambda e: reaches(e, JUNK) is True, lambda e: reaches(e, SUBJECT) is True),
    "score": (USER, None, lambda: score_of(USER, SUBJECT, 2), lambda: score_of(USER, NODE, 4),
              lambda e: scored(e, SUBJECT), lambda e: scored(e, NODE)),
    "owner binding": (USER, None, owner_binding, lambda: grant_to(USER, SUBJECT, 5),
                      lambda e: owned(e) == (USER.key_id, "true", [USER.key_id]),
                      lambda e: reaches(e, SUBJECT) is True),
    "age declaration": (SUBJECT, None, lambda: declared("16_17", 2), lambda: declared("16_17", 4),
                        lambda e: age_of(e) == "16_17", None),
    "holder claim": (USER, blob_held_by_subject, holder_claim, lambda: score_of(USER, NODE, 4),
                     lambda e: USER.key_id in holders(e), lambda e: scored(e, NODE)),
}
FORMS = {"three members": True, "two members": False}


def staged(engine, kind):
    """The stage set for `kind`: its signer, S and the other statement, and their effects."""
    signer, stage, build, build_named, live, named_live = KINDS[kind]
    if stage:
        stage(engine)
    return signer, build(), build_named(), live, named_live
ITEM_ONE = [pytest.param(kind, form, id=f"{kind}-{form}") for kind in KINDS for form in FORMS
            if not (kind == "holder claim" and FORMS[form])]


# The signer withdrew its other statement N by N's id; a relay then sends the signer's live
# statement S under that id (under the signer's key id): S was stored before the withdrawal, so the
# id it gains extends nothing and S stays in force. The controls: no copy, a copy under a fresh id.
@pytest.mark.parametrize("copy", ["none", "under a fresh id", "under the withdrawn id"])
@pytest.mark.parametrize("kind, form", ITEM_ONE)
def test_a_copy_of_a_live_statement_under_an_id_its_signer_withdrew_ends_nothing(directory, kind, form, copy):
    signer, statement, named, live, named_live = staged(directory, kind)
    assert put(directory, named) is None
    assert put(directory, statement) is None
    assert live(directory)
    assert put(directory, withdrawal(signer, named, FORMS[form])) is None
    if named_live:
        assert not named_live(directory)
    assert live(directory)
    if copy != "none":
        under = named["attestation_id"] if copy == "under the withdrawn id" else str(uuid.uuid4())
        assert put(directory, dict(statement, attestation_id=under)) is None
    assert live(directory)
    if named_live:
        assert not named_live(directory)


# A relay files the signer's statement S first under the id of the signer's other statement N of
# S's type, before either arrives under its own id; S, N and the signer's three-member withdrawal of
# N then arrive in every order. The withdrawal is admitted and ends N; the control: no relay's row.
ORDERS = ["SNW", "SWN", "NSW", "NWS", "WSN", "WNS"]
ITEM_TWO = [kind for kind in KINDS if kind != "holder claim"]


@pytest.mark.parametrize("relayed", [False, True], ids=["control", "relay first"])
@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("kind", ITEM_TWO)
def test_a_relays_first_row_under_an_id_does_not_refuse_its_signers_withdrawal(directory, kind, order, relayed):
    signer, statement, named, live, named_live = staged(directory, kind)
    w = withdrawal(signer, named, typed=True)
    if relayed:
        assert put(directory, dict(statement, attestation_id=named["attestation_id"])) is None
    sends = {"S": statement, "N": named, "W": w}
    for step in order:
        assert put(directory, sends[step]) is None
    if named_live:
        assert not named_live(directory)
    if not relayed:
        assert live(directory)


# The holder's withdrawal of its claim by the claim's id, in the form that names no type (and, the
# control, in the three-member form), sent through put_attestation, ends the claim in every listing.
@pytest.mark.parametrize("form", FORMS)
def test_a_holders_withdrawal_naming_no_type_ends_its_claim(directory, form):
    blob_held_by_subject(directory)
    claim = holder_claim()
    assert put(directory, claim) is None
    assert USER.key_id in holders(directory)
    assert put(directory, withdrawal(USER, claim, FORMS[form])) is None
    assert USER.key_id not in holders(directory)
    assert USER.key_id not in json.loads(directory.list_local_holders_json(ADDRESS))
    assert json.loads(directory.list_held_by_json(USER.key_id)) == []
