"""The statements of the stores in stores/withdrawn_through_sent_ids.*.sql (written by the release
that kept the ids copies arrived under, stores/withdrawn_through_sent_ids.py), for the test that
opens them: the user's owner binding of a node, its grant and its holder claim, each first filed by
a relay under an id of the relay's own and then withdrawn by the user under the id it sent the
statement under; and another user's binding of the node after that."""

import json

from test_federation_keys import Key, record, text
from test_statement_signers import (ADDRESS, NODE, OWNER, SUBJECT, TAG, USER, attestation,  # noqa: F401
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


def grant(attestation_id=GRANT, scope="s"):
    envelope = {"kind": "delegates_to", "dimension": "self:delegates_to:v1", "delegate_key_id": SUBJECT.key_id,
                "scope": [scope], "sub_delegation": False, "asserted_at": ts(2)}
    return attestation(USER, SUBJECT, "delegates_to", envelope, n=2, attestation_id=attestation_id)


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
