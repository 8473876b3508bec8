"""The statements of the stores in stores/withdrawn_through_sent_ids.*.sql (written by the release
that kept the ids copies arrived under, stores/withdrawn_through_sent_ids.py), for the test that
opens them: the user's owner binding of a node, its grant and its holder claim, each first filed by
a relay under an id of the relay's own and then withdrawn by the user under the id it sent the
statement under; and another user's binding of the node after that."""

import json

from test_federation_keys import Key, record, text
from test_statement_signers import (ADDRESS, NODE, OWNER, STRANGER, SUBJECT, TAG, USER, attestation,  # noqa: F401
                                    blob_with_claim, register_the_others, ts)

OTHER_USER = Key(126, "withdrawn-store-other-user")
# The ids the user sent each statement under (its bytes do not state them), and its withdrawals'.
BINDING, GRANT, CLAIM = ("5b3c0a47-0000-4000-8000-00000000000%d" % n for n in (1, 2, 3))
WITHDRAWALS = {BINDING: "5b3c0a47-0000-4000-8000-000000000011", GRANT: "5b3c0a47-0000-4000-8000-000000000012",
               CLAIM: "5b3c0a47-0000-4000-8000-000000000013"}


def register(engine):
    engine.put_public_key(text(record(USER, identity_type="user")))
    engine.put_public_key(text(record(OTHER_USER, identity_type="user")))
    register_the_others(engine)


def stage_blob(engine):
    """The bytes at ADDRESS, with SUBJECT's claim to hold them."""
    assert engine.put_blob_json(blob_with_claim(SUBJECT)) is None


def owner_binding():
    envelope = {"kind": "delegates_to", "dimension": OWNER, "delegation_purpose": "responsible_for",
                "delegate_key_id": NODE.key_id, "scope": ["infra:relay"], "sub_delegation": False,
                "asserted_at": ts(1)}
    return attestation(USER, NODE, "delegates_to", envelope, n=1, attestation_id=BINDING)


def grant(attestation_id=GRANT, scope="s", states_id=False):
    envelope = {"kind": "delegates_to", "dimension": "self:delegates_to:v1", "delegate_key_id": SUBJECT.key_id,
                "scope": [scope], "sub_delegation": False, "asserted_at": ts(2)}
    return attestation(USER, SUBJECT, "delegates_to", envelope, n=2, attestation_id=attestation_id, states_id=states_id)


def claim():
    return attestation(USER, USER, TAG, {"evidence_refs": [ADDRESS], "kind": "holds_bytes"}, n=3,
                       attestation_id=CLAIM)


def withdrawal(statement):
    envelope = {"kind": "withdraws", "references_attestation_id": statement["attestation_id"],
                "references_attestation_type": statement["attestation_type"], "asserted_at": ts(7)}
    return attestation(USER, USER if statement["attested_key_id"] == USER.key_id else
                       NODE if statement["attested_key_id"] == NODE.key_id else SUBJECT, "withdraws", envelope, n=7,
                       attestation_id=WITHDRAWALS[statement["attestation_id"]])


def other_owner_binding():
    envelope = {"kind": "delegates_to", "dimension": OWNER, "delegation_purpose": "responsible_for",
                "delegate_key_id": NODE.key_id, "scope": ["infra:relay"], "sub_delegation": False,
                "asserted_at": ts(8)}
    return attestation(OTHER_USER, NODE, "delegates_to", envelope, n=8)


# --- The stores of stores/sent_ids_dropped.*.sql ---------------------------------------------------
# Written by the release whose upgrade dropped the ids copies arrived under without keeping what the
# withdrawals sent by them had ended (stores/sent_ids_dropped.py): the same relayed statements and
# withdrawals as above, which that release left live, beside a score withdrawn by its own id.

SCORE = "5b3c0a47-0000-4000-8000-000000000004"
SCORE_WITHDRAWAL = "5b3c0a47-0000-4000-8000-000000000014"
# What the user states after the upgrade: a grant and its withdrawal, each under its own id.
LATER_GRANT, LATER_WITHDRAWAL = "5b3c0a47-0000-4000-8000-000000000005", "5b3c0a47-0000-4000-8000-000000000015"


def score(attestation_id=SCORE, dimension="withdrawn-store:v1"):
    envelope = {"dimension": dimension, "score": 1, "attested_key_id": SUBJECT.key_id, "asserted_at": ts(4)}
    return attestation(USER, SUBJECT, "scores", envelope, n=4, attestation_id=attestation_id)


def withdrawal_by_own_id(statement, attestation_id):
    envelope = {"kind": "withdraws", "references_attestation_id": statement["attestation_id"],
                "references_attestation_type": statement["attestation_type"], "asserted_at": ts(9)}
    return attestation(USER, SUBJECT, "withdraws", envelope, n=9, attestation_id=attestation_id)


def scores_about_the_subject(engine):
    topology = json.loads(engine.federation_directory_query(json.dumps({"grantee_key": SUBJECT.key_id})))
    return sorted([e["to_key"], e["purpose"], e["weight"]] for e in topology["edges"]
                  if e["from_key"] == SUBJECT.key_id)


def reads(engine):
    """What the store answers about the user's statements, in a form that compares across builds."""
    return {
        "owner": json.loads(engine.owner_of_json(NODE.key_id)),
        "steward_bound": engine.is_steward_bound_json(NODE.key_id),
        "stewards": json.loads(engine.steward_bindings_of_json(NODE.key_id)),
        "holders": sorted(json.loads(engine.list_holders_json(ADDRESS))),
        "delegations": sorted([r["attestation_id"], r["attesting_key_id"]]
                              for r in json.loads(engine.delegations_to_json(SUBJECT.key_id))),
        "walk": sorted([e["from_key"], e["to_key"], e.get("withdrawn_by") is not None]
                       for e in json.loads(engine.delegates_to_graph(USER.key_id, 1))["edges"]),
        "statements": sorted([a["attestation_id"], a["attestation_type"]]
                             for a in json.loads(engine.list_attestations_by(USER.key_id))),
        "scores": scores_about_the_subject(engine),
    }


# --- The stores of stores/sent_ids_held_or_several.*.sql -------------------------------------------
# Written by the release that kept the ids copies arrived under (stores/sent_ids_held_or_several.py):
# grants of the user's to the subject, each filed first by a relay under an id of the relay's own
# (RELAYED), its copies sent by the user under other ids (SENT), and the user's withdrawals by those
# ids (WITHDRAWN_BY). Told apart by their scope:
#   "taken"   its sent id is then the id of the user's grant "holder", whose bytes state that id;
#   "aside"   likewise, but another key's row held the id first, so "aside holder" is kept aside
#             under an id of the store's own;
#   "several" sent under two ids, the greater first, each withdrawn;
#   "own"     withdrawn by its sent id and by the relay's id it is stored under;
#   "garbled" withdrawn by its sent id through a row whose envelope was then overwritten with a
#             JSON string holding the withdrawal's text (it names the id, but is no JSON object),
#             and its row made about the user itself.

def _id(n):
    return "5b3c0a47-0000-4000-8000-%012d" % n


RELAYED = {"taken": _id(101), "aside": _id(102), "several": _id(103), "own": _id(104), "garbled": _id(105)}
SENT = {"taken": [_id(111)], "aside": [_id(112)], "several": [_id(123), _id(113)], "own": [_id(114)],
        "garbled": [_id(115)]}
WITHDRAWN_BY = {"taken": [_id(111)], "aside": [_id(112)], "several": [_id(123), _id(113)],
                "own": [_id(114), _id(104)], "garbled": [_id(115)]}
# The user's grants stored under (or aside under) the ids "taken" and "aside" were sent under.
HOLDER, ASIDE_HOLDER = ("holder", SENT["taken"][0]), ("aside holder", SENT["aside"][0])
# The other key's statement that holds the id "aside" was sent under.
STRANGERS_ROW = SENT["aside"][0]


def withdrawal_by_id(attestation_id):
    """The user's withdrawal of its grant sent under `attestation_id` (one of the ids above), under
    an id of its own."""
    envelope = {"kind": "withdraws", "references_attestation_id": attestation_id,
                "references_attestation_type": "delegates_to", "asserted_at": ts(9)}
    return attestation(USER, SUBJECT, "withdraws", envelope, n=9,
                       attestation_id=_id(100 + int(attestation_id[-3:])))


def strangers_score():
    envelope = {"dimension": "sent-ids:v1", "score": 1, "attested_key_id": STRANGER.key_id, "asserted_at": ts(5)}
    return attestation(STRANGER, STRANGER, "scores", envelope, n=5, attestation_id=STRANGERS_ROW)


def grants_by_scope(engine):
    """Each grant to the subject by its scope: the id it is listed under and whether the walk from
    the user shows it withdrawn."""
    listed = {r["attestation_envelope"]["scope"][0]: r["attestation_id"]
              for r in json.loads(engine.delegations_to_json(SUBJECT.key_id))}
    walked = {e["scope"]: e.get("withdrawn_by") is not None
              for e in json.loads(engine.delegates_to_graph(USER.key_id, 1))["edges"] if e["to_key"] == SUBJECT.key_id}
    return {scope: (listed.get(scope), walked.get(scope)) for scope in sorted(set(listed) | set(walked))}
