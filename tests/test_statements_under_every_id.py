"""A statement stays its signer's under every attestation id it was sent under, on both back-ends,
in the reads beyond the delegation walks: a relay that files the signer's statement under an id of
its own choosing, before the signer's copy or after it, adds an id to the statement and takes
nothing from its signer. A holder claim, through either door (put_attestation, or put_blob_json with
the bytes), and an age declaration: the signer's withdrawal naming any id the statement came under,
in its three-member wire form, ends it in every read that weighs it (the holder lists and the
blobs the holder holds; the key's age band), whichever came first; another key's withdrawal naming
such an id ends nothing of it. Each case stands beside its control: the signer's copy alone."""

import datetime
import json
import uuid

import pytest

from conftest import raises
from test_statement_signers import (ADDRESS, JUNK, SUBJECT, TAG, USER, attestation, blob_held_by_subject,  # noqa: F401
                                    blob_with_claim, directory, put, ts)

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")

# Asserted a moment ago, so that the claim stands inside the holder window of every read.
JUST_NOW = (datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=1)).strftime(
    "%Y-%m-%dT%H:%M:%SZ")


def claim_through(door, engine, attestation_id):
    """The holder's claim of the bytes at ADDRESS (one signed statement on either door) under the id."""
    if door == "put_attestation":
        rec = attestation(USER, USER, TAG, {"evidence_refs": [ADDRESS], "kind": "holds_bytes"},
                          attestation_id=attestation_id)
        rec.update(asserted_at=JUST_NOW, scrub_timestamp=JUST_NOW, pqc_completed_at=JUST_NOW)
        return put(engine, rec)
    payload = json.loads(blob_with_claim(USER, attestation_id=attestation_id))
    payload["attestation"]["scrub_timestamp"] = JUST_NOW
    return engine.put_blob_json(json.dumps(payload))


def withdrawal(signer, attestation_id, n):
    """`signer`'s withdrawal of the holder's claim under the id, in its three-member wire form."""
    envelope = {"kind": "withdraws", "references_attestation_id": attestation_id, "references_attestation_type": TAG}
    return attestation(signer, USER, "withdraws", envelope, n=n)


def held(engine):
    """Whether the holder is listed for the bytes, in the holder lists and its own listing."""
    listed = [USER.key_id in json.loads(engine.list_holders_json(ADDRESS)),
              USER.key_id in json.loads(engine.list_local_holders_json(ADDRESS)),
              json.loads(engine.list_held_by_json(USER.key_id)) == [ADDRESS]]
    assert len(set(listed)) == 1, listed
    return listed[0]


# The steps in order (C the holder's claim under its own id c, R a relay's copy under its id r, W the
# withdrawal), whose the withdrawal is, and whether it ends the claim. W names c where the relay's
# copy came first (the holder's copy then adds c to the row filed under r), else r (the relay's copy
# adding r to the holder's row under c).
CASES = {
    "control": ("CW", "the holder's", True),
    "control, withdrawal first": ("WC", "the holder's", True),
    "relayed first": ("RCW", "the holder's", True),
    "relayed first, withdrawal between": ("RWC", "the holder's", True),
    "relayed first, withdrawal first": ("WRC", "the holder's", True),
    "copied after": ("CRW", "the holder's", True),
    "copied after, withdrawal between": ("CWR", "the holder's", True),
    "relayed first, another key's withdrawal": ("RCW", "another key's", False),
    "copied after, another key's withdrawal": ("CRW", "another key's", False),
}
DOORS = ["put_attestation", "put_blob_json"]


@pytest.mark.parametrize("holders_door", DOORS)
@pytest.mark.parametrize("relays_door", DOORS)
@pytest.mark.parametrize("case", CASES)
def test_a_holders_withdrawal_naming_any_id_its_claim_came_under_ends_it(directory, case, relays_door, holders_door):
    steps, whose, ends = CASES[case]
    blob_held_by_subject(directory)
    own_id, relays_id = str(uuid.uuid4()), str(uuid.uuid4())
    named = own_id if "R" not in steps or steps.index("R") < steps.index("C") else relays_id
    signer = USER if whose == "the holder's" else JUNK
    sends = {"C": lambda: claim_through(holders_door, directory, own_id),
             "R": lambda: claim_through(relays_door, directory, relays_id)}
    for step in steps:
        if step != "W":
            assert sends[step]() is None
        elif step == steps[-1]:
            assert held(directory)
            try:
                put(directory, withdrawal(signer, named, 6))
            except ValueError:
                assert signer is JUNK
        else:
            # Sent ahead of the copy under the id it names, it is kept for that copy.
            assert put(directory, withdrawal(signer, named, 6)) is None
    assert held(directory) is not ends
    assert json.loads(directory.list_holders_json(ADDRESS))[0] == SUBJECT.key_id


# Once the holder withdrew its claim by an id it came under, a relay lists it again neither by
# another signed claim of the same bytes that does not sign a later time (refused) nor by the claim
# itself under a fresh id with its bytes (stored as that withdrawn claim), as after a withdrawal by
# the claim's row's own id (the controls).
HOLDERS_OWN = {name: steps for name, (steps, whose, _) in CASES.items() if whose == "the holder's"}
AGAIN = ["another claim", "the claim under a fresh id"]


@pytest.mark.parametrize("again", AGAIN)
@pytest.mark.parametrize("case", HOLDERS_OWN)
def test_a_claim_its_holder_withdrew_by_any_id_is_not_listed_again(directory, case, again):
    steps = HOLDERS_OWN[case]
    blob_held_by_subject(directory)
    own_id, relays_id = str(uuid.uuid4()), str(uuid.uuid4())
    named = own_id if "R" not in steps or steps.index("R") < steps.index("C") else relays_id
    sends = {"C": lambda: claim_through("put_attestation", directory, own_id),
             "R": lambda: claim_through("put_attestation", directory, relays_id),
             "W": lambda: put(directory, withdrawal(USER, named, 6))}
    for step in steps:
        assert sends[step]() is None
    assert not held(directory)
    if again == "another claim":
        older = attestation(USER, USER, TAG, {"evidence_refs": [ADDRESS], "kind": "holds_bytes", "n": 2})
        older.update(asserted_at=JUST_NOW, scrub_timestamp=JUST_NOW, pqc_completed_at=JUST_NOW)
        raises(ValueError, "federation_conflict", put, directory, older)
    else:
        assert claim_through("put_blob_json", directory, str(uuid.uuid4())) is None
    assert not held(directory)


# --- An age declaration ------------------------------------------------------------------------------

def declaration():
    """The subject's own declaration of its age band, its bytes stating no id."""
    envelope = {"attestation_type": "age_self_declared:16_17", "attested_key_id": SUBJECT.key_id, "asserted_at": ts(2)}
    return attestation(SUBJECT, SUBJECT, "age_self_declared:16_17", envelope, n=2)


def age_of(engine):
    return json.loads(engine.age_band_fine_json(SUBJECT.key_id))


# The steps as above (C the subject's declaration under its own id, R a relay's copy of it under
# another): the subject's withdrawal naming the id the declaration came under ends it, so the key
# declares no band; the control is the declaration alone.
AGES = {name: steps for name, (steps, whose, _) in CASES.items() if whose == "the holder's"}


@pytest.mark.parametrize("case", AGES)
def test_a_withdrawal_naming_any_id_an_age_declaration_came_under_ends_it(directory, case):
    steps = AGES[case]
    declared = declaration()
    relays_id = str(uuid.uuid4())
    named = declared["attestation_id"] if "R" not in steps or steps.index("R") < steps.index("C") else relays_id
    envelope = {"kind": "withdraws", "references_attestation_id": named,
                "references_attestation_type": declared["attestation_type"]}
    sends = {"C": declared, "R": dict(declared, attestation_id=relays_id),
             "W": attestation(SUBJECT, SUBJECT, "withdraws", envelope, n=6)}
    for step in steps:
        if step == "W" and step == steps[-1]:
            assert age_of(directory) == "16_17"
        assert put(directory, sends[step]) is None
    assert age_of(directory) != "16_17"
