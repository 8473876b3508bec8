"""The statements of the stores in stores/withdrawn_through_sent_ids.*.sql (written by the release
that kept the ids copies arrived under, stores/withdrawn_through_sent_ids.py), for the test that
opens them: the user's owner binding of a node, its grant and its holder claim, each first filed by
a relay under an id of the relay's own and then withdrawn by the user under the id it sent the
statement under; and another user's binding of the node after that."""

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


def grant():
    envelope = {"kind": "delegates_to", "dimension": "self:delegates_to:v1", "delegate_key_id": SUBJECT.key_id,
                "scope": ["s"], "sub_delegation": False, "asserted_at": ts(2)}
    return attestation(USER, SUBJECT, "delegates_to", envelope, n=2, attestation_id=GRANT)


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
