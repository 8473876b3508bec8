"""The federation key directory on both back-ends: publication, lookups, the registration gate,
adoption, the replicated apply, consent roles, PQC completion and self-registration. Records are
signed here with `cryptography`'s Ed25519 and ML-DSA-65 keys over the RFC 8785 form of the
registration envelope (for these ASCII, integer-only envelopes Python's sorted compact dump)."""

import base64
import copy
import hashlib
import json

import pytest

from conftest import raises

mldsa = pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat  # noqa: E402


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def canonical(value) -> bytes:
    return json.dumps(value, sort_keys=True, separators=(",", ":")).encode()


class Key:
    def __init__(self, seed: int, key_id: str):
        raw = bytes([seed]) * 32
        self.key_id = key_id
        self.ed = Ed25519PrivateKey.from_private_bytes(raw)
        self.ml = mldsa.MLDSA65PrivateKey.from_seed_bytes(raw)
        self.ed_pub = b64(self.ed.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw))
        self.ml_pub = b64(self.ml.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw))


AUTHORITY = Key(1, "authority-key")
NODE = Key(2, "node-key")
OTHER = Key(3, "other-key")


def record(key, scrubber=None, envelope=None, pqc=True, **changes):
    """A signed {"record": KeyRecord} for `key`, scrubbed by `scrubber` (itself by default). The
    envelope names the key it registers, as a signature counts only as the registration of the key
    its envelope names; one that another key scrubs names its public key as well, and the default
    envelope states the identity type, which carries power only where the registration states it.
    With its ML-DSA-65 half (`pqc`) the envelope states the ML-DSA-65 key, the one binding of that
    key to the row."""
    scrubber = scrubber or key
    names = {"key_id": key.key_id, "pubkey_ed25519_base64": key.ed_pub}
    stated_pqc = {"pubkey_ml_dsa_65_base64": key.ml_pub} if pqc else {}
    if envelope is None:
        envelope = dict({"purpose": "test", "identity_type": changes.get("identity_type", "agent")}, **names,
                        **stated_pqc)
    elif scrubber is not key:
        envelope = {**names, **stated_pqc, **envelope}
    elif isinstance(envelope, dict):
        # a registration names the key it registers, and the ML-DSA-65 key it carries
        envelope = {"key_id": key.key_id, **stated_pqc, **envelope}
    body = canonical(envelope)
    ed_sig = scrubber.ed.sign(body)
    rec = {
        "key_id": key.key_id,
        "pubkey_ed25519_base64": key.ed_pub,
        "algorithm": "hybrid",
        "identity_type": "agent",
        "identity_ref": "agent-" + key.key_id,
        "valid_from": "2026-01-01T00:00:00Z",
        "registration_envelope": envelope,
        "original_content_hash": hashlib.sha256(body).hexdigest(),
        "scrub_signature_classical": b64(ed_sig),
        "scrub_key_id": scrubber.key_id,
        "scrub_timestamp": "2026-01-01T00:00:01Z",
        "vazariv_row_hash": "",
    }
    if pqc:
        rec["pubkey_ml_dsa_65_base64"] = key.ml_pub
        rec["scrub_signature_pqc"] = b64(scrubber.ml.sign(body + ed_sig))
    rec.update(changes)
    return rec


def text(rec):
    return json.dumps({"record": rec})


def stored(engine, key_id):
    found = engine.lookup_public_key(key_id)
    return None if found is None else json.loads(found)


def expected_row_hash(rec):
    body = {k: v for k, v in rec.items() if k not in ("vazariv_row_hash", "consent_role")}
    return hashlib.sha256(json.dumps(body, sort_keys=True, separators=(",", ":")).encode()).hexdigest()


def test_publication_then_lookup(engine):
    rec = record(NODE)
    assert engine.put_public_key(text(rec)) is None
    got = stored(engine, NODE.key_id)
    assert got["roles"] == [] and "consent_role" not in got
    assert got["vazariv_row_hash"] == expected_row_hash(got)
    assert got["registration_envelope"] == rec["registration_envelope"]
    # The same record again, and a copy differing only in its consent role, change nothing.
    assert engine.put_public_key(text(rec)) is None
    assert engine.put_public_key(text(dict(rec, consent_role="peer"))) is None
    assert stored(engine, NODE.key_id) == got
    # A copy differing only where its envelope is silent is the same registration: the row stands.
    assert engine.put_public_key(text(dict(rec, identity_ref="changed"))) is None
    assert stored(engine, NODE.key_id) == got
    raises(ValueError, "federation_conflict", engine.put_public_key, text(record(NODE, envelope={"purpose": "other"})))
    assert engine.lookup_public_key("") is None and engine.lookup_public_key(NODE.key_id.upper()) is None


def test_lookup_by_identity_returns_every_role(engine):
    engine.put_public_key(text(record(NODE, identity_ref="shared")))
    engine.put_public_key(text(record(OTHER, identity_type="steward", identity_ref="shared")))
    found = json.loads(engine.lookup_keys_for_identity("shared"))
    assert sorted(r["key_id"] for r in found) == [NODE.key_id, OTHER.key_id]
    assert engine.lookup_keys_for_identity("SHARED") == "[]"


def test_an_ed25519_only_record_is_published_pending(engine):
    engine.put_public_key(text(record(NODE, pqc=False)))
    got = stored(engine, NODE.key_id)
    assert "scrub_signature_pqc" not in got and "pqc_completed_at" not in got


@pytest.mark.parametrize(
    "method",
    ["put_public_key", "register_federation_key", "apply_replicated_key_record"],
)
@pytest.mark.parametrize(
    "change, kind",
    [
        (lambda r: r.update(scrub_signature_classical=b64(OTHER.ed.sign(b"forged"))), "federation_signature_invalid"),
        (lambda r: r.update(original_content_hash=r["original_content_hash"].upper()), "federation_signature_invalid"),
        (lambda r: r.update(scrub_key_id="nobody"), "federation_signature_invalid"),
        (lambda r: r.update(algorithm="Hybrid"), "federation_invalid_argument"),
        (lambda r: r.update(pubkey_ed25519_base64=b64(b"\x04" * 65)), "federation_invalid_argument"),
    ],
)
def test_every_entry_route_verifies_what_enters(engine, method, change, kind):
    rec = record(NODE)
    change(rec)
    call = getattr(engine, method)
    if method == "apply_replicated_key_record" and kind == "federation_signature_invalid":
        assert call(text(rec)) == "refused"
    else:
        raises(ValueError, kind, call, text(rec))
    assert engine.lookup_public_key(NODE.key_id) is None


def test_registration_gate(engine):
    # Strict: the Ed25519 half alone is not enough to register.
    raises(ValueError, "federation_signature_invalid", engine.register_federation_key, text(record(NODE, pqc=False)))
    assert engine.lookup_public_key(NODE.key_id) is None
    assert engine.register_federation_key(text(record(AUTHORITY))) is None
    # A record anchored by a registered signer verifies against the signer's keys.
    assert engine.register_federation_key(text(record(NODE, scrubber=AUTHORITY))) is None
    assert stored(engine, NODE.key_id)["scrub_key_id"] == AUTHORITY.key_id
    # Members reordered and whitespace added canonicalise to the same bytes.
    env = {"b": 1, "a": [1, 2], "z": {"y": "x"}}
    rec = record(OTHER, envelope=env)
    reordered = json.dumps({"record": rec}).replace('"b": 1, "a": [1, 2]', '"a": [1, 2],   "b": 1')
    assert reordered != text(rec)
    assert engine.register_federation_key(reordered) is None


def test_an_expired_signer_no_longer_vouches(engine):
    engine.register_federation_key(text(record(AUTHORITY, valid_until="2026-01-02T00:00:00Z")))
    raises(ValueError, "federation_signature_invalid", engine.register_federation_key,
           text(record(NODE, scrubber=AUTHORITY)))
    assert engine.lookup_public_key(NODE.key_id) is None


# --- What a vouching signature binds --------------------------------------------------------------
# The authority's envelope for NODE states every typed field; each case re-sends that signed envelope
# with the row changed after signing, as a peer holding the published record could.

def stated_envelope(key):
    return {"purpose": "test", "key_id": key.key_id, "pubkey_ed25519_base64": key.ed_pub,
            "pubkey_ml_dsa_65_base64": key.ml_pub, "algorithm": "hybrid", "identity_type": "agent",
            "identity_ref": "agent-" + key.key_id, "roles": ["relay"], "valid_from": "2026-01-01T00:00:00Z",
            "valid_until": "2031-01-01T00:00:00Z"}


def signed_over(rec, envelope, scrubber):
    """`rec` with `envelope` taken as given and scrubbed by `scrubber`."""
    body = canonical(envelope)
    ed_sig = scrubber.ed.sign(body)
    return dict(rec, registration_envelope=envelope, original_content_hash=hashlib.sha256(body).hexdigest(),
                scrub_signature_classical=b64(ed_sig), scrub_signature_pqc=b64(scrubber.ml.sign(body + ed_sig)),
                scrub_key_id=scrubber.key_id)


def anchored(envelope=None, **changes):
    """NODE's row as AUTHORITY signed it, then changed by `changes`."""
    rec = record(NODE, roles=["relay"], valid_until="2031-01-01T00:00:00Z")
    rec = signed_over(rec, stated_envelope(NODE) if envelope is None else envelope, AUTHORITY)
    return dict(rec, **changes)


REPLAYS = {
    "intruder-keys": dict(pubkey_ed25519_base64=OTHER.ed_pub, pubkey_ml_dsa_65_base64=OTHER.ml_pub),
    "intruder-pqc-key": dict(pubkey_ml_dsa_65_base64=OTHER.ml_pub),
    "new-key-id": dict(key_id="evil-key"),
    "identity-type": dict(identity_type="steward,node"),
    "identity-ref": dict(identity_ref="someone-else"),
    "roles": dict(roles=["relay", "steward"]),
    "valid-from": dict(valid_from="2025-01-01T00:00:00Z"),
    "valid-until-later": dict(valid_until="2099-01-01T00:00:00Z"),
    "valid-until-dropped": dict(valid_until=None),
}


def raised_refusal(method):
    def refused(engine, rec, kind):
        raises(ValueError, kind, getattr(engine, method), text(rec))
    return refused


def answered_refusal(engine, rec, kind):
    assert engine.apply_replicated_key_record(text(rec)) == "refused"


# Each write of a key record and how it refuses one: replication answers "refused" whatever the
# cause, the others raise the federation kind.
KEY_RECORD_WRITES = {
    "put_public_key": raised_refusal("put_public_key"),
    "register_federation_key": raised_refusal("register_federation_key"),
    "apply_replicated_key_record": answered_refusal,
}


@pytest.mark.parametrize("method", list(KEY_RECORD_WRITES))
@pytest.mark.parametrize("replay", list(REPLAYS))
def test_a_vouched_row_is_what_its_envelope_states(engine, method, replay):
    engine.register_federation_key(text(record(AUTHORITY)))
    rec = anchored(**REPLAYS[replay])
    if rec["valid_until"] is None:
        del rec["valid_until"]
    KEY_RECORD_WRITES[method](engine, rec, "federation_invalid_argument")
    assert stored(engine, rec["key_id"]) is None and stored(engine, NODE.key_id) is None
    if replay == "intruder-keys":
        # Nothing speaks for the intruder as NODE.
        body = b"intruder's statement"
        ed_sig = OTHER.ed.sign(body)
        with pytest.raises(ValueError, match="verify_unknown_key"):
            engine.verify_hybrid_via_directory(body, NODE.key_id, b64(ed_sig), b64(OTHER.ml.sign(body + ed_sig)),
                                               "strict")


@pytest.mark.parametrize("method", list(KEY_RECORD_WRITES))
@pytest.mark.parametrize("envelope", [
    {"purpose": "test"},
    {"purpose": "test", "key_id": NODE.key_id},
    {"purpose": "test", "pubkey_ed25519_base64": NODE.ed_pub},
], ids=["names-nothing", "no-ed25519-key", "no-key-id"])
def test_a_vouching_envelope_must_name_the_key(engine, method, envelope):
    engine.register_federation_key(text(record(AUTHORITY)))
    rec = anchored(envelope=envelope)
    KEY_RECORD_WRITES[method](engine, rec, "federation_invalid_argument")
    assert stored(engine, NODE.key_id) is None


@pytest.mark.parametrize("method, outcome", [("put_public_key", None), ("register_federation_key", None),
                                             ("apply_replicated_key_record", "inserted")])
def test_an_honest_vouched_row_is_admitted(engine, method, outcome):
    engine.register_federation_key(text(record(AUTHORITY)))
    # Times compare as instants, whatever their text.
    rec = anchored(envelope=dict(stated_envelope(NODE), valid_from="2026-01-01T00:00:00.000+00:00"))
    assert getattr(engine, method)(text(rec)) == outcome
    got = stored(engine, NODE.key_id)
    assert (got["scrub_key_id"], got["roles"], got["identity_type"]) == (AUTHORITY.key_id, ["relay"], "agent")
    body = b"owner's statement"
    ed_sig = NODE.ed.sign(body)
    assert engine.verify_hybrid_via_directory(body, NODE.key_id, b64(ed_sig), b64(NODE.ml.sign(body + ed_sig)),
                                              "strict")["outcome"] == "hybrid_verified"


@pytest.mark.parametrize("changes, admitted", [
    ({}, True),
    ({"identity_type": "steward"}, False),
    ({"roles": ["steward"]}, False),
    ({"valid_until": "2099-01-01T00:00:00Z"}, False),
])
def test_a_self_scrubbed_row_is_bound_where_its_envelope_speaks(engine, changes, admitted):
    envelope = {"purpose": "test", "identity_type": "agent", "roles": [], "valid_until": "2031-01-01T00:00:00Z"}
    rec = record(NODE, envelope=envelope, **dict({"valid_until": "2031-01-01T00:00:00Z"}, **changes))
    if admitted:
        assert engine.put_public_key(text(rec)) is None
        # An envelope that states nothing of a field leaves it to the row.
        assert engine.put_public_key(text(record(OTHER, envelope={"purpose": "test"}))) is None
    else:
        raises(ValueError, "federation_invalid_argument", engine.put_public_key, text(rec))
        assert stored(engine, NODE.key_id) is None


def test_decode_failures(engine):
    raises(ValueError, "SignedKeyRecord JSON decode: missing field `record` at line 1 column 2",
           engine.put_public_key, "{}")
    with pytest.raises(ValueError) as exc:
        engine.put_public_key(text(record(NODE, valid_from="2026-01-01T00:00:00.123456789Z")))
    assert str(exc.value) == "SignedKeyRecord JSON decode: valid_from has digits below the microsecond"
    # A key record carries four times: a refusal of one says which.
    for member in ("valid_from", "valid_until", "scrub_timestamp", "pqc_completed_at"):
        with pytest.raises(ValueError) as exc:
            engine.put_public_key(text(record(NODE, **{member: "2026-01-01 soon"})))
        assert str(exc.value).startswith(f"SignedKeyRecord JSON decode: {member}: input contains invalid characters "
                                         "at line 1 column "), member
    assert stored(engine, NODE.key_id) is None


def owns(engine, db, key, node):
    """`key` becomes the one live owner of the node `node`, which gives it the authority to anchor
    `node`'s row (a row's own identity type gives none; the accord's holders come only from a
    deployment genesis, test_accord_authority.py)."""
    from test_revocations import hold_authority

    hold_authority(engine, db, key, node)


def test_adoption(store):
    engine, db = store
    engine.register_federation_key(text(record(AUTHORITY)))
    raises(ValueError, "federation_invalid_argument", engine.adopt_scrub_upgrade, text(record(NODE, scrubber=AUTHORITY)))
    engine.put_public_key(text(record(NODE, identity_type="node")))
    owns(engine, db, AUTHORITY, NODE)
    raises(ValueError, "federation_invalid_argument", engine.adopt_scrub_upgrade, text(record(NODE)))
    engine.set_consent_role(NODE.key_id, "peer")
    anchored = record(NODE, scrubber=AUTHORITY, roles=["relay"], identity_type="node")
    assert engine.adopt_scrub_upgrade(text(anchored)) == "upgraded"
    after = stored(engine, NODE.key_id)
    assert engine.adopt_scrub_upgrade(text(anchored)) == "already_adopted"
    assert stored(engine, NODE.key_id) == after
    # Roles the vouching envelope does not state are not the authority's word: the row keeps its own.
    assert after["scrub_key_id"] == AUTHORITY.key_id and after["roles"] == []
    assert after["consent_role"] == "peer" and after["vazariv_row_hash"] == expected_row_hash(after)
    other_env = record(NODE, scrubber=AUTHORITY, envelope={"v": 2})
    raises(ValueError, "federation_conflict", engine.adopt_scrub_upgrade, text(other_env))


# Another registered key (OTHER) re-anchors the owner's self-signed row; each case is one way of
# doing it, all refused with the row left as the owner made it.
TAKEOVERS = {
    "another-envelope": lambda own: signed_over(
        dict(own, pubkey_ml_dsa_65_base64=OTHER.ml_pub, valid_until="2026-01-02T00:00:00Z"),
        {"key_id": NODE.key_id, "pubkey_ed25519_base64": NODE.ed_pub, "pubkey_ml_dsa_65_base64": OTHER.ml_pub,
         "valid_until": "2026-01-02T00:00:00Z"}, OTHER),
    "own-envelope-intruder-pqc-key": lambda own: signed_over(
        dict(own, pubkey_ml_dsa_65_base64=OTHER.ml_pub), own["registration_envelope"], OTHER),
    "own-envelope-ended-validity": lambda own: signed_over(
        dict(own, valid_until="2026-01-02T00:00:00Z"), own["registration_envelope"], OTHER),
    "own-envelope-later-start": lambda own: signed_over(
        dict(own, valid_from="2026-06-01T00:00:00Z"), own["registration_envelope"], OTHER),
    "own-envelope-identity-type": lambda own: signed_over(
        dict(own, identity_type="steward"), own["registration_envelope"], OTHER),
}


@pytest.mark.parametrize("takeover", list(TAKEOVERS))
def test_an_upgrade_never_takes_over_the_owners_row(store, takeover):
    engine, db = store
    engine.register_federation_key(text(record(OTHER)))
    own = record(NODE, identity_type="node")
    engine.register_federation_key(text(own))
    before = stored(engine, NODE.key_id)
    # The owner's envelope states its identity type and its ML-DSA-65 key: a copy typed otherwise, or
    # holding another key, is no registration of it.
    stated = ("own-envelope-identity-type", "own-envelope-intruder-pqc-key")
    kind = "federation_invalid_argument" if takeover in stated else "federation_conflict"
    raises(ValueError, kind, engine.adopt_scrub_upgrade, text(TAKEOVERS[takeover](own)))
    assert stored(engine, NODE.key_id) == before
    body = b"owner's statement"
    ed_sig = NODE.ed.sign(body)
    assert engine.verify_hybrid_via_directory(body, NODE.key_id, b64(ed_sig), b64(NODE.ml.sign(body + ed_sig)),
                                              "strict")["outcome"] == "hybrid_verified"
    # The owner's own authority can still anchor it over its own registration.
    engine.register_federation_key(text(record(AUTHORITY)))
    owns(engine, db, AUTHORITY, NODE)
    assert engine.adopt_scrub_upgrade(text(signed_over(own, own["registration_envelope"], AUTHORITY))) == "upgraded"


def test_replicated_apply(store):
    engine, db = store
    authority = record(AUTHORITY)
    assert engine.apply_replicated_key_record(text(authority)) == "inserted"
    assert engine.apply_replicated_key_record(text(authority)) == "unchanged"
    assert engine.apply_replicated_key_record(text(dict(authority, vazariv_row_hash="x", consent_role="peer"))) == "unchanged"
    # ML-DSA-65 signing is randomised: a second signing of the same record, with another valid half,
    # is the stored registration again.
    assert engine.apply_replicated_key_record(text(record(AUTHORITY))) == "unchanged"
    # A key swap, and a self-signed record over the stored one, are refused.
    swapped = record(AUTHORITY, pubkey_ed25519_base64=OTHER.ed_pub)
    assert engine.apply_replicated_key_record(text(swapped)) == "refused"
    engine.apply_replicated_key_record(text(record(NODE, identity_type="node")))
    owns(engine, db, AUTHORITY, NODE)
    anchored = record(NODE, scrubber=AUTHORITY, identity_type="node")
    assert engine.adopt_scrub_upgrade(text(anchored)) == "upgraded"
    assert engine.apply_replicated_key_record(text(record(NODE, envelope={"again": 1}))) == "refused"
    # An anchored row is superseded only by a newer canonical record.
    assert engine.apply_replicated_key_record(text(record(NODE, scrubber=AUTHORITY, envelope={"v": 3}))) == "refused"
    assert stored(engine, NODE.key_id)["registration_envelope"] == anchored["registration_envelope"]
    # Without a live owner a self-signed row does not adopt a replicated anchor.
    engine.apply_replicated_key_record(text(record(OTHER)))
    assert engine.apply_replicated_key_record(text(record(OTHER, scrubber=AUTHORITY))) == "refused"


VICTIM = Key(4, "victim-key")


def victims_public_row(engine):
    """VICTIM's self-signed registration as anyone can read it from the directory."""
    engine.register_federation_key(text(record(VICTIM, identity_ref="victim-ref", identity_type="node")))
    return stored(engine, VICTIM.key_id)


def vouched(row, scrubber):
    """VICTIM's own registration envelope signed by `scrubber`, sent with roles and an identity
    reference that envelope does not state."""
    return dict(signed_over(row, row["registration_envelope"], scrubber), roles=["steward", "infra:relay"],
                identity_ref="attacker-ref")


def revoke_self(engine, key):
    from test_revocations import revocation

    engine.put_revocation(json.dumps({"revocation": revocation(30, signer=key)}))


# Who signs the victim's own registration, and how that key stands; the refusal, none when the row
# is anchored.
@pytest.mark.parametrize("setup, refusal", [
    (lambda engine, db: None, "federation_conflict"),                   # any registered key
    (lambda engine, db: owns(engine, db, AUTHORITY, VICTIM), None),    # the row's owner in force
    (lambda engine, db: (owns(engine, db, AUTHORITY, VICTIM), revoke_self(engine, AUTHORITY)),
     "federation_signature_invalid"),
], ids=["registered-key", "owner", "revoked-owner"])
def test_only_an_authority_anchors_another_keys_row(store, setup, refusal):
    engine, db = store
    engine.register_federation_key(text(record(AUTHORITY)))
    row = victims_public_row(engine)
    setup(engine, db)
    offered = vouched(row, AUTHORITY)
    if refusal:
        raises(ValueError, refusal, engine.adopt_scrub_upgrade, text(offered))
        assert stored(engine, VICTIM.key_id) == row
        return
    assert engine.adopt_scrub_upgrade(text(offered)) == "upgraded"
    after = stored(engine, VICTIM.key_id)
    # What the envelope does not state stays as the owner registered it.
    assert after["scrub_key_id"] == AUTHORITY.key_id
    assert after["roles"] == [] and after["identity_ref"] == "victim-ref"
    assert [r["key_id"] for r in json.loads(engine.lookup_keys_for_identity("victim-ref"))] == [VICTIM.key_id]
    assert after["vazariv_row_hash"] == expected_row_hash(after)
    assert engine.adopt_scrub_upgrade(text(offered)) == "already_adopted"


def test_a_refused_anchor_leaves_the_row_to_its_authority(store):
    engine, db = store
    for key in (AUTHORITY, OTHER):
        engine.register_federation_key(text(record(key)))
    row = victims_public_row(engine)
    owns(engine, db, AUTHORITY, VICTIM)
    raises(ValueError, "federation_conflict", engine.adopt_scrub_upgrade, text(vouched(row, OTHER)))
    honest = signed_over(row, row["registration_envelope"], AUTHORITY)
    assert engine.adopt_scrub_upgrade(text(honest)) == "upgraded"
    assert stored(engine, VICTIM.key_id)["scrub_key_id"] == AUTHORITY.key_id


def test_consent_roles(engine):
    engine.put_public_key(text(record(NODE)))
    before = stored(engine, NODE.key_id)
    assert engine.consent_role_json(NODE.key_id) == "null"
    engine.set_consent_role(NODE.key_id, "temporary")
    engine.set_consent_role(NODE.key_id, "peer")
    assert engine.consent_role_json(NODE.key_id) == '"peer"'
    assert stored(engine, NODE.key_id)["vazariv_row_hash"] == before["vazariv_row_hash"]
    for clear in (None, "unregistered"):
        engine.set_consent_role(NODE.key_id, "partnered")
        engine.set_consent_role(NODE.key_id, clear)
        assert engine.consent_role_json(NODE.key_id) == "null"
    for bad in ("Peer", " peer", "peers", ""):
        raises(ValueError, "federation_invalid_argument", engine.set_consent_role, NODE.key_id, bad)
    raises(ValueError, "federation_invalid_argument", engine.set_consent_role, "missing", "peer")
    assert engine.consent_role_json("missing") == "null"
    raises(ValueError, "federation_invalid_argument", engine.put_public_key,
           text(record(OTHER, consent_role="nobody")))
    # Also for a record already stored: the token is checked before the row is looked at.
    raises(ValueError, "federation_invalid_argument", engine.put_public_key,
           text(dict(stored(engine, NODE.key_id), consent_role="nobody")))


def test_pqc_attach(engine):
    # The owner's registration states its ML-DSA-65 key: what ties the late half to the owner.
    rec = record(NODE, pqc=False, envelope={"purpose": "test", "pubkey_ml_dsa_65_base64": NODE.ml_pub})
    engine.put_public_key(text(rec))
    body = canonical(rec["registration_envelope"])
    ed_sig = base64.b64decode(rec["scrub_signature_classical"])
    good = b64(NODE.ml.sign(body + ed_sig))
    raises(ValueError, "federation_invalid_argument", engine.attach_key_pqc_signature, NODE.key_id, NODE.ml_pub, "")
    raises(ValueError, "federation_signature_invalid", engine.attach_key_pqc_signature, NODE.key_id, NODE.ml_pub,
           b64(NODE.ml.sign(body)))
    raises(ValueError, "federation_signature_invalid", engine.attach_key_pqc_signature, NODE.key_id, OTHER.ml_pub, good)
    raises(ValueError, "federation_invalid_argument", engine.attach_key_pqc_signature, "missing", NODE.ml_pub, good)
    before = stored(engine, NODE.key_id)
    assert engine.attach_key_pqc_signature(NODE.key_id, NODE.ml_pub, good) is None
    after = stored(engine, NODE.key_id)
    assert after["pubkey_ml_dsa_65_base64"] == NODE.ml_pub and after["scrub_signature_pqc"] == good
    assert "pqc_completed_at" in after and after["vazariv_row_hash"] != before["vazariv_row_hash"]
    assert after["vazariv_row_hash"] == expected_row_hash(after)
    raises(ValueError, "federation_conflict", engine.attach_key_pqc_signature, NODE.key_id, NODE.ml_pub, good)


def late_half(signer, rec):
    """`signer`'s ML-DSA-65 half over the row's envelope and its Ed25519 scrub signature."""
    return b64(signer.ml.sign(canonical(rec["registration_envelope"]) + base64.b64decode(rec["scrub_signature_classical"])))


# Who scrubbed the pending row, which key its registration states, the key and the signer of the
# attached half, and the key the row then names (None: refused, the row stays pending).
@pytest.mark.parametrize("scrubber, states, key, signer, named", [
    # Self-scrubbed: only the key the registration states, signed by the owner.
    (NODE, NODE, NODE, NODE, NODE),
    (NODE, NODE, OTHER, OTHER, None),  # an intruder's key on another identity's row
    (NODE, None, OTHER, OTHER, None),  # nothing ties any key to the owner
    (NODE, None, NODE, NODE, None),
    # Scrubbed by a registered authority: only a half the authority's registered key verifies.
    (AUTHORITY, None, AUTHORITY, AUTHORITY, AUTHORITY),
    (AUTHORITY, None, OTHER, OTHER, None),
    (AUTHORITY, None, AUTHORITY, OTHER, None),
    (AUTHORITY, NODE, NODE, AUTHORITY, NODE),
    (AUTHORITY, NODE, AUTHORITY, AUTHORITY, None),
    (AUTHORITY, NODE, NODE, NODE, None),
], ids=["owner-stated", "intruder-key", "untied-intruder", "untied-owner", "scrubber", "scrub-intruder",
        "scrubber-key-intruder-half", "scrubber-half-stated-key", "scrubber-key-over-stated", "owner-half-scrubbed"])
def test_a_late_pqc_half_is_tied_to_the_key_that_scrubbed_the_row(engine, scrubber, states, key, signer, named):
    engine.put_public_key(text(record(AUTHORITY)))
    envelope = {"purpose": "test"} if states is None else {"purpose": "test", "pubkey_ml_dsa_65_base64": states.ml_pub}
    rec = record(NODE, scrubber=scrubber, envelope=envelope, pqc=False)
    engine.put_public_key(text(rec))
    before = stored(engine, NODE.key_id)
    half = late_half(signer, rec)
    if named is None:
        raises(ValueError, "federation_signature_invalid", engine.attach_key_pqc_signature, NODE.key_id, key.ml_pub, half)
        assert stored(engine, NODE.key_id) == before
        return
    assert engine.attach_key_pqc_signature(NODE.key_id, key.ml_pub, half) is None
    after = stored(engine, NODE.key_id)
    assert after["pubkey_ml_dsa_65_base64"] == named.ml_pub and after["scrub_signature_pqc"] == half
    assert engine.verify_signed_key_record(text(after), "strict")["outcome"] == "hybrid_verified"
    if named is NODE:  # the owner's own hybrid signatures verify under the key the row names
        body = b"owner's statement"
        ed_sig = NODE.ed.sign(body)
        assert engine.verify_hybrid_via_directory(body, NODE.key_id, b64(ed_sig), b64(NODE.ml.sign(body + ed_sig)),
                                                  "strict")["outcome"] == "hybrid_verified"


def test_a_scrubber_without_its_ml_dsa_key_completes_nothing(engine):
    engine.put_public_key(text(record(AUTHORITY, pqc=False)))
    rec = record(NODE, scrubber=AUTHORITY, pqc=False)
    engine.put_public_key(text(rec))
    raises(ValueError, "federation_signature_invalid", engine.attach_key_pqc_signature, NODE.key_id,
           AUTHORITY.ml_pub, late_half(AUTHORITY, rec))
    assert "pqc_completed_at" not in stored(engine, NODE.key_id)


@pytest.fixture(params=["ed25519", "hybrid"])
def own_engine(request, make_engine, tmp_path):
    """An engine with a local Ed25519 identity, and for "hybrid" its ML-DSA-65 half."""
    seed = tmp_path / "ed.seed"
    seed.write_bytes(bytes(range(32)))
    seed.chmod(0o600)
    kwargs = dict(local_key_id="lk", local_key_path=str(seed))
    if request.param == "hybrid":
        pqc = tmp_path / "pqc.seed"
        pqc.write_bytes(b"\x11" * 32)
        pqc.chmod(0o600)
        kwargs.update(local_pqc_key_id="pk", local_pqc_key_path=str(pqc))
    return make_engine(**kwargs), request.param


def test_self_registration(own_engine):
    engine, kind = own_engine
    key_id = engine.register_self_federation_key("node", "node-1", roles=["relay"])
    assert key_id == engine.local_derived_key_id()
    row = stored(engine, key_id)
    # What the engine signs names its kind and what the row says of its key.
    stated = {"kind": "key_registration", "key_id": key_id, "pubkey_ed25519_base64": row["pubkey_ed25519_base64"],
              "identity_type": "node", "identity_ref": "node-1", "roles": ["relay"]}
    if kind == "hybrid":
        stated["pubkey_ml_dsa_65_base64"] = row["pubkey_ml_dsa_65_base64"]
    assert row["scrub_key_id"] == key_id and row["registration_envelope"] == stated
    assert row["original_content_hash"] == hashlib.sha256(canonical(stated)).hexdigest()
    assert row["roles"] == ["relay"]
    assert row["valid_from"] == row["scrub_timestamp"]
    if kind == "hybrid":
        assert row["pqc_completed_at"] == row["valid_from"] and "scrub_signature_pqc" in row
    else:
        assert "scrub_signature_pqc" not in row and "pubkey_ml_dsa_65_base64" not in row
    # Idempotent for the same inputs; different inputs are a conflict.
    assert engine.register_self_federation_key("node", "node-1", roles=["relay"]) == key_id
    raises(ValueError, "federation_conflict", engine.register_self_federation_key, "node", "node-2")
    with pytest.raises(TypeError):
        engine.register_self_federation_key("node", "node-1", roles="relay")


@pytest.mark.parametrize("identity_type", ["ndoe", "", " , ", "node, ndoe", "node,,ndoe", "nodes", "Node",
                                           "node, Witness", "USER"])
def test_self_registration_refuses_a_type_the_directory_does_not_know(own_engine, capfd, identity_type):
    engine, _ = own_engine
    capfd.readouterr()
    exc = raises(ValueError, "federation_invalid_argument", engine.register_self_federation_key, identity_type, "n")
    assert exc.args == ("federation_invalid_argument",)
    # The refusal's detail, logged beside it, names the roles that are allowed.
    (line,) = [line for line in capfd.readouterr().err.splitlines() if "kind=federation_invalid_argument" in line]
    assert "which the directory does not know" in line and "node, partner" in line and "user, witness" in line
    # Nothing was stored: the intended type is then registered.
    assert stored(engine, engine.local_derived_key_id()) is None
    assert engine.register_self_federation_key("node", "n") == engine.local_derived_key_id()


# The type as its readers split it: empty pieces dropped, each trimmed of white space (a
# no-break space too), each role byte for byte.
@pytest.mark.parametrize("identity_type", ["user", "agent", "witness,node", " node , partner", "node,",
                                           "node,,witness", "node\u00a0,\u00a0witness"])
def test_self_registration_takes_the_known_roles(own_engine, identity_type):
    engine, _ = own_engine
    key_id = engine.register_self_federation_key(identity_type, "n")
    assert stored(engine, key_id)["identity_type"] == identity_type


@pytest.fixture
def earlier_store(db, tmp_path):
    """A store holding the engine's own registration as builds before this one wrote it: the
    caller's envelope signed as given (an empty object without one), nothing more stated, and the
    engine that reopens it with the same local key."""
    import rodad_ovizara

    seed = tmp_path / "ed.seed"
    seed.write_bytes(bytes(range(32)))
    seed.chmod(0o600)
    own = Ed25519PrivateKey.from_private_bytes(bytes(range(32)))
    options = dict(local_key_id="lk", local_key_path=str(seed))
    key_id = rodad_ovizara.Engine(db.dsn, "test-key", **options).local_derived_key_id()
    rodad_ovizara.reset_engine()

    def write(envelope, identity_ref="node-1", signer=own):
        body = canonical(envelope)
        rec = {"key_id": key_id, "pubkey_ed25519_base64": b64(own.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)),
               "algorithm": "hybrid", "identity_type": "node", "identity_ref": identity_ref,
               "valid_from": "2026-06-01T00:00:00Z", "registration_envelope": envelope,
               "original_content_hash": hashlib.sha256(body).hexdigest(),
               "scrub_signature_classical": b64(signer.sign(body)), "scrub_key_id": key_id,
               "scrub_timestamp": "2026-06-01T00:00:00Z", "roles": []}
        db.execute(
            f"INSERT INTO {db.table('reruzuver', 'federation_keys')} (key_id, pubkey_ed25519_base64, algorithm, "
            "identity_type, identity_ref, valid_from, registration_envelope, original_content_hash, "
            "scrub_signature_classical, scrub_key_id, scrub_timestamp, vazariv_row_hash) VALUES (?, ?, 'hybrid', "
            f"'node', ?, '2026-06-01T00:00:00+00:00', '{json.dumps(envelope)}', ?, ?, ?, '2026-06-01T00:00:00+00:00', ?)",
            (key_id, rec["pubkey_ed25519_base64"], identity_ref, bytes.fromhex(rec["original_content_hash"]),
             rec["scrub_signature_classical"], key_id, expected_row_hash(rec)))
        return rec, rodad_ovizara.Engine(db.dsn, "test-key", **options)

    return write


@pytest.mark.parametrize("envelope, sent", [({}, None), ({"purpose": "edge"}, '{"purpose": "edge"}')])
def test_the_engines_registration_from_an_earlier_build_is_its_own(earlier_store, envelope, sent):
    rec, engine = earlier_store(envelope)
    before = stored(engine, rec["key_id"])
    assert before["vazariv_row_hash"] == expected_row_hash(rec)  # the fixture is the row as it was written
    # Registered again at every start, as deployments do: the same registration, answered as stored.
    for _ in range(2):
        assert engine.register_self_federation_key("node", "node-1", registration_envelope_json=sent) == rec["key_id"]
    assert stored(engine, rec["key_id"]) == before
    # Other inputs are another registration, refused as before.
    raises(ValueError, "federation_conflict", engine.register_self_federation_key, "node", "node-2",
           registration_envelope_json=sent)
    raises(ValueError, "federation_conflict", engine.register_self_federation_key, "node", "node-1",
           registration_envelope_json='{"purpose": "other"}')


def test_an_earlier_row_the_engine_did_not_sign_is_no_registration_of_its_own(earlier_store):
    rec, engine = earlier_store({}, signer=OTHER.ed)
    raises(ValueError, "federation_conflict", engine.register_self_federation_key, "node", "node-1")
    assert stored(engine, rec["key_id"])["scrub_signature_classical"] == rec["scrub_signature_classical"]


def test_self_registration_arguments(own_engine):
    engine, _ = own_engine
    env = '{"b": "x",  "a": 1}'
    key_id = engine.register_self_federation_key("node", "n", "2030-01-01T00:00:00+02:00", env)
    row = stored(engine, key_id)
    assert row["valid_until"] == "2029-12-31T22:00:00Z"
    # The caller's envelope, completed with what the engine states of its key, is what it signed.
    assert (row["registration_envelope"]["a"], row["registration_envelope"]["b"]) == (1, "x")
    assert row["original_content_hash"] == hashlib.sha256(canonical(row["registration_envelope"])).hexdigest()
    with pytest.raises(ValueError) as exc:
        engine.register_self_federation_key("node", "n", "2030-01-01")
    assert str(exc.value).startswith('valid_until must be ISO-8601 (got "2030-01-01"): ')


def test_a_closed_engine_refuses_before_decoding(engine):
    engine.close()
    from rodad_ovizara import EngineClosed

    for call in (engine.put_public_key, engine.register_federation_key, engine.apply_replicated_key_record):
        with pytest.raises(EngineClosed):
            call("not json")


def insert_key_row(db, key_id, identity_type):
    """A key row written beside the engine, as the genesis seeding would."""
    db.execute(
        f"INSERT INTO {db.table('reruzuver', 'federation_keys')} (key_id, pubkey_ed25519_base64, algorithm, "
        "identity_type, identity_ref, valid_from, registration_envelope, original_content_hash, "
        "scrub_signature_classical, scrub_key_id, scrub_timestamp, vazariv_row_hash) "
        "VALUES (?, ?, 'hybrid', ?, 'ref', '2026-01-01T00:00:00+00:00', '{}', ?, 'sig', ?, "
        "'2026-01-01T00:00:00+00:00', 'h')",
        (key_id, NODE.ed_pub, identity_type, b"\x00" * 32, key_id))


def test_canonical_servers_and_role_claims(store):
    engine, db = store
    assert engine.list_canonical_servers() == "[]"
    for key_id, identity_type in [("k-b", "node, canonical"), ("k-a", "canonical"), ("K-c", "canonical"),
                                  ("k-d", "noncanonical"), ("k-e", "canonical-ish,node")]:
        insert_key_row(db, key_id, identity_type)
    assert [r["key_id"] for r in json.loads(engine.list_canonical_servers())] == ["K-c", "k-a", "k-b"]
    # A self-claimed role is refused; so is one the accord withdrew.
    raises(ValueError, "canonical_role_not_accord_conferred", engine.put_public_key,
           text(record(NODE, identity_type="node,canonical")))
    for roles in (["infra:attest"], ["node", "infra:attest"]):
        raises(ValueError, "infra_attest_role_not_accord_conferred", engine.put_public_key,
               text(record(NODE, identity_type="node", roles=roles)))
    db.execute(f"INSERT INTO {db.table('reruzuver', 'canonical_role_withdrawal')} (key_id, withdrawn_at, "
               "authority_decision_digest, vazariv_row_hash) VALUES (?, '2026-01-01T00:00:00+00:00', 'd', 'h')",
               (OTHER.key_id,))
    raises(ValueError, "canonical_role_withdrawn", engine.put_public_key,
           text(record(OTHER, identity_type="canonical")))
    assert engine.lookup_public_key(NODE.key_id) is None and engine.lookup_public_key(OTHER.key_id) is None
    # The build-signing role is read from `roles` alone: the word in identity_type claims nothing.
    for key, identity_type, roles in [(NODE, "infra:attest", []), (OTHER, "node", ["infra-attest", "Infra:attest"])]:
        assert engine.put_public_key(text(record(key, identity_type=identity_type, roles=roles))) is None
        assert json.loads(engine.lookup_public_key(key.key_id))["roles"] == roles


# The role "canonical" a sender puts beside a registration whose signed envelope states no type, on
# each door that writes a key row: refused, or left out of the row, so the key is no canonical
# server and its holder's own registration still stands. Only a majority of the accord's roster
# over an envelope stating the role confers it (test_canonical_servers.py).
HONEST_NODE = record(NODE, envelope={"purpose": "test", "pubkey_ed25519_base64": NODE.ed_pub}, identity_type="node")


def honest_node(**changes):
    """NODE's own registration, its type unstated; with `changes`, as a relay re-sends it."""
    return dict(HONEST_NODE, **changes)


def refused_as_unconferred(engine, method, rec):
    raises(ValueError, "canonical_role_not_accord_conferred", getattr(engine, method), text(rec))


def relayed_first(engine, db, method):
    refused_as_unconferred(engine, method, honest_node(identity_type="node,canonical"))
    assert stored(engine, NODE.key_id) is None
    assert getattr(engine, method)(text(honest_node())) == ("inserted" if method.startswith("apply") else None)


def relayed_later(engine, db, method):
    engine.put_public_key(text(honest_node()))
    relayed = honest_node(identity_type="node,canonical")
    if method.startswith("apply"):
        assert engine.apply_replicated_key_record(text(relayed)) == "unchanged"
    else:
        refused_as_unconferred(engine, method, relayed)


def vouched_by_a_stranger(engine, db, method):
    engine.register_federation_key(text(record(AUTHORITY)))
    vouched = record(NODE, scrubber=AUTHORITY, envelope={"identity_type": "node,canonical"}, identity_type="node,canonical")
    refused_as_unconferred(engine, method, vouched)
    assert stored(engine, NODE.key_id) is None


def anchored_by_another_key(engine, db, method):
    engine.register_federation_key(text(record(AUTHORITY)))
    engine.put_public_key(text(honest_node()))
    row = stored(engine, NODE.key_id)
    offered = dict(signed_over(row, row["registration_envelope"], AUTHORITY), identity_type="node,canonical")
    refused_as_unconferred(engine, method, offered)
    assert stored(engine, NODE.key_id) == row


@pytest.mark.parametrize("attack, method", [
    *[(attack, method) for attack in (relayed_first, relayed_later, vouched_by_a_stranger) for method in KEY_RECORD_WRITES],
    (anchored_by_another_key, "adopt_scrub_upgrade"),
], ids=lambda v: v if isinstance(v, str) else v.__name__)
def test_an_unsigned_canonical_role_makes_no_canonical_server(store, attack, method):
    engine, db = store
    attack(engine, db, method)
    row = stored(engine, NODE.key_id)
    assert row is None or row["identity_type"] == "node"
    assert engine.is_canonical(NODE.key_id) is False
    assert engine.list_canonical_servers() == "[]"


def test_agent_signing_key_registry(store):
    engine, db = store
    key = NODE.ed_pub
    assert engine.register_public_key("agent-key", key) == {"status": "registered", "key_id": "agent-key"}
    table = db.table("reruzuver", "accord_public_keys")
    row = db.execute(f"SELECT algorithm, description, expires_at, added_by FROM {table} WHERE key_id = ?",
                     ("agent-key",)).fetchone()
    assert tuple(row) == ("Ed25519", None, None, None)
    again = engine.register_public_key("agent-key", key, "Ed25519", "d", "2030-01-01T00:00:00+02:00", "me")
    assert again == {"status": "already_registered", "key_id": "agent-key"}
    assert tuple(db.execute(f"SELECT algorithm, description, expires_at, added_by FROM {table} WHERE key_id = ?",
                            ("agent-key",)).fetchone()) == ("Ed25519", None, None, None)
    unpadded = key.rstrip("=")
    assert engine.register_public_key("agent-key", unpadded) == {
        "status": "rotation_collision", "key_id": "agent-key",
        "existing_key_fingerprint": hashlib.sha256(key.encode()).hexdigest()}
    engine.register_public_key("expiring", key, None, None, "2030-01-01T00:00:00+02:00")
    row = db.execute(f"SELECT algorithm, {db.as_text('expires_at')} FROM {table} WHERE key_id = ?",
                     ("expiring",)).fetchone()
    assert row[0] == "Ed25519"
    assert row[1] in ("2029-12-31T22:00:00+00:00", "2029-12-31 22:00:00+00")
    with pytest.raises(ValueError) as exc:
        engine.register_public_key("x", key, expires_at="2030-01-01")
    assert str(exc.value).startswith('expires_at must be ISO-8601 (got "2030-01-01"): ')


def via_directory_refusal(capfd, call, *args):
    """The token of a refused directory verification and its one WARN event."""
    capfd.readouterr()
    with pytest.raises(ValueError) as exc:
        call(*args)
    events = [line for line in capfd.readouterr().err.splitlines() if "verify_hybrid_via_directory rejected" in line]
    assert len(events) == 1, events
    return str(exc.value), events[0]


def test_verification_through_the_directory(engine, capfd):
    rec = record(NODE)
    engine.register_federation_key(text(rec))
    body = canonical(rec["registration_envelope"])
    ok = engine.verify_hybrid_via_directory(body, NODE.key_id, rec["scrub_signature_classical"],
                                            rec["scrub_signature_pqc"], "strict")
    assert ok == {"outcome": "hybrid_verified", "row_age_seconds": None}
    token, event = via_directory_refusal(capfd, engine.verify_hybrid_via_directory, body, "nobody",
                                         rec["scrub_signature_classical"], None, "ed25519_fallback")
    assert token == "verify_unknown_key" and event.endswith("kind=verify_hybrid_crypto")
    token, _ = via_directory_refusal(capfd, engine.verify_hybrid_via_directory, body, NODE.key_id,
                                     rec["scrub_signature_classical"], None, "ed25519_fallback")
    assert token == "verify_hybrid_pqc_fields_mismatch"
    with pytest.raises(TypeError):
        engine.verify_hybrid_via_directory(bytearray(body), NODE.key_id, "x", None, "strict")

    assert engine.verify_signed_key_record(text(rec), "strict")["outcome"] == "hybrid_verified"
    reordered = dict(rec, registration_envelope=dict(reversed(list(rec["registration_envelope"].items()))))
    assert engine.verify_signed_key_record(text(reordered), "strict")["outcome"] == "hybrid_verified"
    added = dict(rec, registration_envelope=dict(rec["registration_envelope"], extra=1))
    token, _ = via_directory_refusal(capfd, engine.verify_signed_key_record, text(added), "strict")
    assert token == "verify_hybrid_crypto"
    with pytest.raises(ValueError) as exc:
        engine.verify_signed_attestation("not json", "strict")
    assert str(exc.value).startswith("SignedAttestation JSON decode: ")


def test_records_with_non_ascii_text_and_float_numbers_verify_where_they_entered(engine):
    # RFC 8785 writes 100.0 as 100 and keeps "é" as UTF-8; the record is signed over that form.
    envelope_text = '{"name": "caf\\u00e9", "n": 100.0, "key_id": "%s", "pubkey_ml_dsa_65_base64": "%s"}' % (
        NODE.key_id, NODE.ml_pub)
    jcs = ('{"key_id":"%s","n":100,"name":"café","pubkey_ml_dsa_65_base64":"%s"}' % (NODE.key_id, NODE.ml_pub)).encode()
    ed_sig = NODE.ed.sign(jcs)
    rec = record(NODE)
    rec.update(original_content_hash=hashlib.sha256(jcs).hexdigest(), scrub_signature_classical=b64(ed_sig),
               scrub_signature_pqc=b64(NODE.ml.sign(jcs + ed_sig)), registration_envelope="ENVELOPE")
    signed = json.dumps({"record": rec}).replace('"ENVELOPE"', envelope_text)
    assert engine.register_federation_key(signed) is None
    assert engine.verify_signed_key_record(signed, "strict")["outcome"] == "hybrid_verified"
    assert engine.apply_replicated_key_record(signed) == "unchanged"


class Own(Key):
    """The engine's own identity of the `own_engine` fixture, as a record signer."""

    def __init__(self, key_id):
        self.key_id = key_id
        self.ed = Ed25519PrivateKey.from_private_bytes(bytes(range(32)))
        self.ml = mldsa.MLDSA65PrivateKey.from_seed_bytes(b"\x11" * 32)
        self.ed_pub = b64(self.ed.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw))
        self.ml_pub = b64(self.ml.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw))


def wait_for(predicate, seconds=10):
    import time

    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return False


def test_the_cold_path_completes_only_the_engines_own_rows(own_engine):
    engine, kind = own_engine
    own = Own(engine.local_derived_key_id())
    engine.put_public_key(text(record(own, pqc=False)))
    engine.put_public_key(text(record(NODE, pqc=False)))
    if kind == "hybrid":
        assert engine.local_pqc_public_key_b64() == own.ml_pub
        assert wait_for(lambda: "pqc_completed_at" in stored(engine, own.key_id))
        row = stored(engine, own.key_id)
        assert row["pubkey_ml_dsa_65_base64"] == own.ml_pub
        assert row["vazariv_row_hash"] == expected_row_hash(row)
        assert engine.verify_signed_key_record(text(row), "strict")["outcome"] == "hybrid_verified"
    else:
        import time

        time.sleep(0.3)
        assert "pqc_completed_at" not in stored(engine, own.key_id)
    # A record the engine did not make is never co-signed by it.
    assert "pqc_completed_at" not in stored(engine, NODE.key_id)


def test_the_engines_own_rows_take_only_its_own_pqc_key(make_engine, tmp_path):
    seed = tmp_path / "ed.seed"
    seed.write_bytes(bytes(range(32)))
    seed.chmod(0o600)
    engine = make_engine(local_key_id="lk", local_key_path=str(seed))  # no ML-DSA-65 key: no cold path
    foreign = Own(engine.local_derived_key_id())
    rec = record(foreign, pqc=False)
    engine.put_public_key(text(rec))
    body = canonical(rec["registration_envelope"])
    ed_sig = base64.b64decode(rec["scrub_signature_classical"])
    raises(ValueError, "federation_signature_invalid", engine.attach_key_pqc_signature, foreign.key_id,
           OTHER.ml_pub, b64(OTHER.ml.sign(body + ed_sig)))
    assert "pqc_completed_at" not in stored(engine, foreign.key_id)
