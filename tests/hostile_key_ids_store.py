"""The statements of the stores in stores/hostile_key_ids.*.sql (written by the module of 47b625c,
stores/hostile_key_ids.py), for the test that opens them. Honest: the user's score and grant, the
grant withdrawn by the user. Hostile, as a peer that module admitted them from:
  - a stranger's row `peer-v` holding the victim's keys, vouched for before the victim registered;
    the victim's claims to the bytes it holds alone and to those it shares with holder B;
  - a row the stranger vouched for holding the second user's keys, with that user's score relayed
    under it, then taken by a self-signed registration holding the second user's Ed25519 key
    beside an ML-DSA-65 key of its own, whose withdrawal of the score that module admitted;
  - a stranger that self-registered the deployment signer's alias and withdrew holder A's claim."""

import base64
import hashlib
import json

from test_federation_keys import Key, record, stored, text
from test_statement_signers import STRANGER, SUBJECT, attestation, register_the_others, ts

USER = Key(171, "hostile-ids-user")
SECOND = Key(172, "hostile-ids-second-user")
VICTIM = Key(173, "hostile-ids-victim")
HOLDER_A, HOLDER_B = Key(174, "hostile-ids-holder-a"), Key(175, "hostile-ids-holder-b")
ALIAS_TAKER = Key(176, "test-key")  # the deployment signer's alias, which the stores' engines sign with
TAKEN = "hostile-ids-taken"
FORGER = Key(177, TAKEN)
FORGER.ed, FORGER.ed_pub = SECOND.ed, SECOND.ed_pub
BLOBS = {name: f"hostile ids: {name}".encode() for name in ("alone", "shared", "a-only")}
ADDRESSES = {name: hashlib.sha256(data).hexdigest() for name, data in BLOBS.items()}


def uuid_of(n):
    return "7c1d0b58-0000-4000-8000-%012d" % n


def score(signer, n, key_id=None):
    envelope = {"dimension": "hostile-ids:v1", "score": 1, "attested_key_id": SUBJECT.key_id, "asserted_at": ts(n)}
    rec = attestation(signer, SUBJECT, "scores", envelope, n=n, attestation_id=uuid_of(n))
    if key_id:
        rec.update(attesting_key_id=key_id, scrub_key_id=key_id)
    return rec


def grant():
    envelope = {"kind": "delegates_to", "dimension": "self:delegates_to:v1", "delegate_key_id": SUBJECT.key_id,
                "scope": ["s"], "sub_delegation": False, "asserted_at": ts(3)}
    return attestation(USER, SUBJECT, "delegates_to", envelope, n=3, attestation_id=uuid_of(3))


def claim(signer, name, n):
    return attestation(signer, signer, "holds_bytes:sha256:" + ADDRESSES[name][:8],
                       {"evidence_refs": [ADDRESSES[name]], "kind": "holds_bytes"}, n=n, attestation_id=uuid_of(n))


def withdrawal(signer, statement, n, about):
    envelope = {"kind": "withdraws", "references_attestation_id": statement["attestation_id"],
                "references_attestation_type": statement["attestation_type"], "asserted_at": ts(n)}
    return dict(attestation(signer, about, "withdraws", envelope, n=n, attestation_id=uuid_of(n)),
                attesting_key_id=signer.key_id, scrub_key_id=signer.key_id)


def put(engine, rec):
    return engine.put_attestation(json.dumps({"attestation": rec}))


def write(engine):
    register_the_others(engine)
    for key in (STRANGER, HOLDER_A, HOLDER_B):
        assert engine.put_public_key(text(record(key))) is None
    assert engine.put_public_key(text(record(Key(173, "peer-v"), scrubber=STRANGER))) is None
    for key in (USER, VICTIM):
        assert engine.put_public_key(text(record(key, identity_type="user"))) is None
    assert put(engine, score(USER, 2)) is None
    assert put(engine, grant()) is None
    assert put(engine, withdrawal(USER, grant(), 4, SUBJECT)) is None
    for name, data in BLOBS.items():
        engine.store_blob_local_json(json.dumps({"sha256": ADDRESSES[name],
                                                 "body": {"inline": base64.b64encode(data).decode()}}))
    assert put(engine, claim(VICTIM, "alone", 10)) is None
    assert put(engine, claim(VICTIM, "shared", 11)) is None
    assert put(engine, claim(HOLDER_B, "shared", 12)) is None
    assert engine.put_public_key(text(record(Key(172, TAKEN), scrubber=STRANGER, identity_type="user"))) is None
    assert put(engine, score(SECOND, 20, key_id=TAKEN)) is None
    assert engine.put_public_key(text(record(FORGER, identity_type="user"))) is None
    assert put(engine, withdrawal(FORGER, score(SECOND, 20), 21, SUBJECT)) is None
    assert engine.put_public_key(text(record(ALIAS_TAKER))) is None
    assert put(engine, claim(HOLDER_A, "a-only", 30)) is None
    assert put(engine, withdrawal(ALIAS_TAKER, claim(HOLDER_A, "a-only", 30), 31, HOLDER_A)) is None


def reads(engine):
    """What the reads answer of every statement above."""
    topology = json.loads(engine.federation_directory_query(json.dumps({"grantee_key": SUBJECT.key_id})))
    walk = json.loads(engine.delegates_to_graph(USER.key_id, 1))["edges"]
    return {
        "scores": sorted([e["to_key"], e["weight"]] for e in topology["edges"]
                         if e["from_key"] == SUBJECT.key_id and e["purpose"] == "hostile-ids:v1"),
        "grant_live": [e.get("withdrawn_by") is None for e in walk if e["to_key"] == SUBJECT.key_id],
        "holders": {name: sorted(json.loads(engine.list_holders_json(address)))
                    for name, address in sorted(ADDRESSES.items())},
        "taken_row_holds": "the second user's keys" if stored(engine, TAKEN)["pubkey_ml_dsa_65_base64"] == SECOND.ml_pub
        else "another ML-DSA-65 key",
    }
