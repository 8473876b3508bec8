"""Peer records on both back-ends: adding, reading, removing and reviving a peer, the refusals of a
new peer's key, and the four operator-field updates with their argument texts.

Peer keys are `cryptography` Ed25519 keys; the attestation that pins a peer is signed by a key
registered through the key directory first."""

import base64
import hashlib
import json
import re
import threading

import pytest

from conftest import raises

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")
import rodad_ovizara  # noqa: E402
from test_attestations import ATTESTER, attestation, put  # noqa: E402
from test_federation_keys import NODE, Key, record, text  # noqa: E402
from timetext import STORED_FORMS, instant

ROW_KEYS = ["key_id", "alias", "trust", "notes", "policy_blob", "transport_identity", "removed_at", "inserted_at",
            "updated_at", "vazariv_row_hash"]
TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?Z$")


def fingerprint(key):
    raw = base64.b64decode(key.ed_pub)
    return base64.b32encode(hashlib.sha256(raw).digest()).decode().lower()[:10]


def derived_id(label_slug, key):
    return f"{label_slug}-{fingerprint(key)}"


PEER = Key(41, "")
PEER.key_id = derived_id("peer-one", PEER)
STRANGER = Key(42, "stranger")


def payload(key_id=None, pubkey=None, identity_type="node", **more):
    body = {"key_id": PEER.key_id if key_id is None else key_id,
            "pubkey_ed25519_base64": PEER.ed_pub if pubkey is None else pubkey, "identity_type": identity_type}
    body.update(more)
    return json.dumps(body)


def read(engine, key_id=None):
    found = engine.peer_metadata_for_json(PEER.key_id if key_id is None else key_id)
    return None if found is None else json.loads(found)


def expected_hash(row):
    body = {k: v for k, v in row.items() if k != "vazariv_row_hash"}
    return hashlib.sha256(json.dumps(body, sort_keys=True, separators=(",", ":")).encode()).hexdigest()


def check_row(row, present):
    """The row's members are exactly `present`, in the row's order; its times and hash are sound."""
    assert list(row) == [k for k in ROW_KEYS if k in present]
    for k in ("inserted_at", "updated_at", "removed_at"):
        if k in row:
            assert TIME.match(row[k]), row[k]
    assert row["vazariv_row_hash"] == expected_hash(row)


def test_add_read_remove_and_revive(engine):
    assert engine.add_peer_record_json(payload(transport_identity="rns://a")) is None
    row = read(engine)
    check_row(row, {"key_id", "trust", "transport_identity", "inserted_at", "updated_at", "vazariv_row_hash"})
    assert (row["key_id"], row["trust"], row["transport_identity"]) == (PEER.key_id, "untrusted", "rns://a")
    assert row["inserted_at"] == row["updated_at"]
    key = json.loads(engine.lookup_public_key(PEER.key_id))
    assert (key["pubkey_ed25519_base64"], key["identity_type"], key["registration_envelope"]) == (
        PEER.ed_pub, "node", {"peer_added_by_operator": True})
    # The placeholder carries no signature, so it cannot pass for a signed key record anywhere.
    assert key["scrub_signature_classical"] == "" and key["scrub_key_id"] == PEER.key_id
    raises(ValueError, "federation_signature_invalid", engine.put_public_key, json.dumps({"record": key}))
    # The same add again (another identity type too) changes nothing, not even the text of a read.
    before = engine.peer_metadata_for_json(PEER.key_id)
    assert engine.add_peer_record_json(payload(identity_type="agent", transport_identity="rns://a")) is None
    assert engine.peer_metadata_for_json(PEER.key_id) == before
    assert json.loads(engine.lookup_public_key(PEER.key_id))["identity_type"] == "node"

    engine.update_peer_alias(PEER.key_id, '"alpha"')
    engine.update_peer_notes(PEER.key_id, '"met at the meetup"')
    engine.update_peer_trust(PEER.key_id, "trusted")
    engine.update_peer_policy(PEER.key_id, '{"cohort_scope": "family", "n": 2}')
    changed = read(engine)
    check_row(changed, set(ROW_KEYS) - {"removed_at"})
    assert (changed["alias"], changed["notes"], changed["trust"], changed["policy_blob"]) == (
        "alpha", "met at the meetup", "trusted", {"cohort_scope": "family", "n": 2})
    assert changed["inserted_at"] == row["inserted_at"] and instant(changed["updated_at"]) >= instant(row["updated_at"])

    # A soft removal hides the peer and keeps its key; it can then be neither removed nor changed.
    assert engine.remove_peer_record(PEER.key_id, False) is None
    assert read(engine) is None
    for call, args in [(engine.remove_peer_record, (False,)), (engine.remove_peer_record, (True,)),
                       (engine.update_peer_alias, ('"x"',)), (engine.update_peer_trust, ("blocked",))]:
        raises(ValueError, "federation_peer_not_found", call, PEER.key_id, *args)
    assert engine.lookup_public_key(PEER.key_id) is not None

    # Adding it again revives it with the defaults and a new transport identity.
    engine.add_peer_record_json(payload(transport_identity="rns://b"))
    revived = read(engine)
    check_row(revived, {"key_id", "trust", "transport_identity", "inserted_at", "updated_at", "vazariv_row_hash"})
    assert (revived["trust"], revived["transport_identity"]) == ("untrusted", "rns://b")
    assert instant(revived["inserted_at"]) >= instant(changed["updated_at"])

    # A hard removal takes the key row the add created; the key id is free again.
    assert engine.remove_peer_record(PEER.key_id, True) is None
    assert read(engine) is None and engine.lookup_public_key(PEER.key_id) is None
    engine.add_peer_record_json(payload(key_id="peer-two", pubkey=STRANGER.ed_pub))
    assert read(engine, "peer-two")["key_id"] == "peer-two"
    assert read(engine, "PEER-TWO") is None
    raises(ValueError, "federation_peer_not_found", engine.remove_peer_record, "never-added", True)


@pytest.mark.parametrize("stored, again", [
    ({"transport_identity": "rns://a"}, {"transport_identity": "rns://b"}),
    ({"transport_identity": "rns://a"}, {}),
    ({}, {"transport_identity": ""}),
    ({"transport_identity": None}, {"transport_identity": "rns://a"}),
    ({}, {"pubkey": STRANGER.ed_pub}),
])
def test_add_conflicts(engine, stored, again):
    # An id not of the derived form, so that another key under it is not refused before the store.
    engine.add_peer_record_json(payload(key_id="peer-plain", **stored))
    before = engine.peer_metadata_for_json("peer-plain")
    raises(ValueError, "federation_conflict", engine.add_peer_record_json, payload(key_id="peer-plain", **again))
    assert engine.peer_metadata_for_json("peer-plain") == before
    assert json.loads(engine.lookup_public_key("peer-plain"))["pubkey_ed25519_base64"] == PEER.ed_pub


def test_a_registered_key_outlives_its_peer(engine):
    rec = record(NODE)
    engine.put_public_key(text(rec))
    registered = engine.lookup_public_key(NODE.key_id)
    engine.add_peer_record_json(payload(key_id=NODE.key_id, pubkey=NODE.ed_pub, identity_type="other"))
    assert engine.lookup_public_key(NODE.key_id) == registered
    raises(ValueError, "federation_conflict", engine.add_peer_record_json,
           payload(key_id=NODE.key_id, pubkey=STRANGER.ed_pub))
    # The hard removal deletes only the peer row: the key was not the add's placeholder.
    assert engine.remove_peer_record(NODE.key_id, True) is None
    assert read(engine, NODE.key_id) is None
    assert engine.lookup_public_key(NODE.key_id) == registered


def test_hard_removal_is_refused_while_an_attestation_names_the_key(engine):
    engine.put_public_key(text(record(ATTESTER)))
    engine.add_peer_record_json(payload())
    put(engine, attestation(attested_key_id=PEER.key_id))
    raises(ValueError, "federation_hard_remove_with_active_attestations", engine.remove_peer_record,
           PEER.key_id, True)
    assert read(engine) is not None and engine.lookup_public_key(PEER.key_id) is not None
    # A soft removal is still open to it.
    assert engine.remove_peer_record(PEER.key_id, False) is None
    assert read(engine) is None


def short_key():
    return base64.b64encode(base64.b64decode(PEER.ed_pub)[:31]).decode()


@pytest.mark.parametrize("body, message", [
    (payload(key_id=""), "federation_invalid_argument"),
    (payload(pubkey=""), "federation_invalid_argument"),
    (payload(identity_type=""), "federation_invalid_argument"),
    (payload(pubkey=short_key()), "federation_invalid_argument"),
    (payload(pubkey="not base64!"), "federation_invalid_argument"),
    (payload(pubkey=PEER.ed_pub + "="), "federation_invalid_argument"),
    # Another key's derived id, and this key under a derived id of another key.
    (payload(pubkey=STRANGER.ed_pub), "federation_invalid_argument"),
    (payload(key_id=derived_id("peer-one", STRANGER)), "federation_invalid_argument"),
    # Roles are conferred by the accord, never by an operator's add.
    (payload(identity_type="canonical"), "canonical_role_not_accord_conferred"),
    (payload(identity_type="node, canonical"), "canonical_role_not_accord_conferred"),
    (payload(identity_type="accord_holder"), "federation_accord_holder_requires_attestation_evidence"),
])
def test_add_refusals(engine, body, message):
    raises(ValueError, message, engine.add_peer_record_json, body)
    key_id = json.loads(body)["key_id"]
    assert engine.lookup_public_key(key_id) is None and read(engine, key_id) is None


def test_the_build_signing_word_in_the_identity_type_claims_no_role(engine):
    # The role lives in a key record's `roles`, which a peer's add never sets.
    engine.add_peer_record_json(payload(identity_type="infra:attest"))
    assert json.loads(engine.lookup_public_key(PEER.key_id))["roles"] == []
    assert read(engine)["key_id"] == PEER.key_id


@pytest.mark.parametrize("key_id", [
    "peer-1", "Peer-One-" + fingerprint(STRANGER), "peer-one-abcdefghi1", "rns:3f9a", derived_id("id", PEER),
])
def test_ids_not_of_the_derived_form_are_taken_as_given(engine, key_id):
    engine.add_peer_record_json(payload(key_id=key_id))
    assert read(engine, key_id)["key_id"] == key_id


@pytest.mark.parametrize("body, fragment", [
    ("not json", "expected"),
    ('{"key_id": "k", "pubkey_ed25519_base64": "p"}', "missing field `identity_type`"),
    ('{"key_id": "k", "key_id": "k", "pubkey_ed25519_base64": "p", "identity_type": "t"}', "duplicate field `key_id`"),
    ('{"key_id": null, "pubkey_ed25519_base64": "p", "identity_type": "t"}', "invalid type: null"),
    ('{"key_id": 5, "pubkey_ed25519_base64": "p", "identity_type": "t"}', "invalid type: integer"),
    ('["k", "p"]', "struct AddPeerRecordPayload with 4 elements"),
    ('["k", "p", "t", null, "x"]', "trailing characters"),
    (payload() + " x", "trailing characters"),
    ("[]", "struct AddPeerRecordPayload with 4 elements"),
    ('"text"', "expected struct AddPeerRecordPayload"),
])
def test_payload_decoding(engine, body, fragment):
    with pytest.raises(ValueError) as exc:
        engine.add_peer_record_json(body)
    assert type(exc.value) is ValueError
    assert str(exc.value).startswith("add_peer_record_json decode: ") and fragment in str(exc.value)
    assert re.search(r"at line \d+ column \d+$", str(exc.value)), str(exc.value)


def test_the_array_form_and_unknown_keys(engine):
    engine.add_peer_record_json(json.dumps([PEER.key_id, PEER.ed_pub, "node"]))
    engine.add_peer_record_json(json.dumps([PEER.key_id, PEER.ed_pub, "node", None]))
    assert "transport_identity" not in read(engine)
    engine.remove_peer_record(PEER.key_id, False)
    engine.add_peer_record_json(json.dumps([PEER.key_id, PEER.ed_pub, "node", "rns://c"]))
    assert read(engine)["transport_identity"] == "rns://c"
    engine.add_peer_record_json(payload(transport_identity="rns://c", extra={"deep": [1]}))


@pytest.mark.parametrize("method, column", [("update_peer_alias", "alias"), ("update_peer_notes", "notes")])
def test_optional_text_updates(engine, method, column):
    engine.add_peer_record_json(payload())
    update = getattr(engine, method)
    for given, expected in [('"x"', "x"), (' \n"y"\t\r ', "y"), ('""', ""), ('"\\u00e9\\n"', "é\n"), ("null", None)]:
        before = read(engine)
        assert update(PEER.key_id, given) is None
        row = read(engine)
        assert row.get(column) == expected
        assert (column in row) == (expected is not None)
        assert instant(row["updated_at"]) >= instant(before["updated_at"])
        assert row["vazariv_row_hash"] == expected_hash(row)
    before = engine.peer_metadata_for_json(PEER.key_id)
    for bad in ["5", "true", "[]", "{}", '"x" y', "", "   ", '"x', "nul"]:
        with pytest.raises(ValueError) as exc:
            update(PEER.key_id, bad)
        assert type(exc.value) is ValueError and str(exc.value).startswith(f"{column}_json decode: "), bad
    assert engine.peer_metadata_for_json(PEER.key_id) == before
    raises(ValueError, "federation_peer_not_found", update, PEER.key_id.upper(), '"x"')


def test_trust_updates(engine):
    engine.add_peer_record_json(payload())
    for word in ["trusted", "restricted", "blocked", "untrusted", "untrusted"]:
        before = read(engine)
        assert engine.update_peer_trust(PEER.key_id, word) is None
        row = read(engine)
        assert row["trust"] == word and instant(row["updated_at"]) >= instant(before["updated_at"])
        assert row["vazariv_row_hash"] == expected_hash(row)
    before = engine.peer_metadata_for_json(PEER.key_id)
    for bad, shown in [("Trusted", '"Trusted"'), (" trusted", '" trusted"'), ('"trusted"', '"\\"trusted\\""'),
                       ("", '""'), ("tab\there", '"tab\\there"'), ("back\\slash", '"back\\\\slash"')]:
        raises(ValueError, "trust_wire must be one of 'untrusted' | 'trusted' | 'restricted' | 'blocked' "
               f"(got {shown})", engine.update_peer_trust, PEER.key_id, bad)
    assert engine.peer_metadata_for_json(PEER.key_id) == before


def test_policy_updates(engine):
    engine.add_peer_record_json(payload())
    for given, written in [
        ("null", "null"),
        ('{"b": 1, "a": {"d": [1E+2, -0.50], "c": true}, "b": 2}', '{"a":{"c":true,"d":[1E+2,-0.50]},"b":2}'),
        ('[3, "x", null]', '[3,"x",null]'),
        ('"text"', '"text"'),
        ("12345678901234567890123", "12345678901234567890123"),
    ]:
        engine.update_peer_policy(PEER.key_id, given)
        text_read = engine.peer_metadata_for_json(PEER.key_id)
        assert f'"policy_blob":{written},' in text_read, text_read
        assert engine.peer_metadata_for_json(PEER.key_id) == text_read
    before = engine.peer_metadata_for_json(PEER.key_id)
    for bad in ["", "{", '{"a": 1} 2', "[1,]", "01"]:
        with pytest.raises(ValueError) as exc:
            engine.update_peer_policy(PEER.key_id, bad)
        assert str(exc.value).startswith("policy_json decode: "), bad
    assert engine.peer_metadata_for_json(PEER.key_id) == before
    # The hash covers the policy as the row holds it.
    engine.update_peer_policy(PEER.key_id, '{"z": "last", "a": "first"}')
    assert read(engine)["vazariv_row_hash"] == expected_hash(read(engine))


def test_argument_types_and_the_closed_engine(engine):
    engine.add_peer_record_json(payload())
    with pytest.raises(TypeError):
        engine.remove_peer_record(PEER.key_id, 1)
    with pytest.raises(TypeError):
        engine.update_peer_trust(PEER.key_id, None)
    with pytest.raises(TypeError):
        engine.peer_metadata_for_json(None)
    engine.close()
    # The guard runs before any argument is decoded.
    for call, args in [(engine.add_peer_record_json, ("not json",)), (engine.update_peer_alias, (PEER.key_id, "5")),
                       (engine.update_peer_trust, (PEER.key_id, "Bad")), (engine.peer_metadata_for_json, ("k",)),
                       (engine.update_peer_policy, (PEER.key_id, "{")), (engine.remove_peer_record, ("k", True))]:
        with pytest.raises(rodad_ovizara.EngineClosed):
            call(*args)


@pytest.mark.parametrize("sqlite_text, pg_text, engine_text", STORED_FORMS)
def test_a_peer_time_in_every_stored_form_reads_back(store, sqlite_text, pg_text, engine_text):
    """A row's times as a stored file may hold them are read, and the row stays updatable."""
    engine, db = store
    engine.add_peer_record_json(payload())
    stored = sqlite_text if db.kind == "sqlite" else pg_text
    db.execute(f"UPDATE {db.table('reruzuver', 'federation_peer_metadata')} SET inserted_at = ?, updated_at = ? "
               "WHERE key_id = ?", (stored, stored, PEER.key_id))
    row = read(engine)
    assert (row["inserted_at"], row["updated_at"]) == (engine_text, engine_text)
    assert engine.update_peer_alias(PEER.key_id, '"kept"') is None
    row = read(engine)
    assert (row["alias"], row["inserted_at"]) == ("kept", engine_text) and row["updated_at"] != engine_text


def held_while(db, hold, call):
    """Runs `call` on a thread while another connection holds `hold`; True when it waited for the
    holder's commit, and the call's result."""
    out, done = {}, threading.Event()

    def run():
        out["result"] = call()
        done.set()

    db.conn.execute("BEGIN IMMEDIATE" if db.kind == "sqlite" else "BEGIN")
    if hold:
        db.execute(hold)
    worker = threading.Thread(target=run)
    worker.start()
    waited = not done.wait(0.7)
    db.conn.execute("COMMIT")
    worker.join(20)
    assert done.is_set()
    return waited, out["result"]


def test_reads_and_updates_wait_for_another_writer(store):
    engine, db = store
    engine.add_peer_record_json(payload())
    peers = db.table("reruzuver", "federation_peer_metadata")
    lock_row = None if db.kind == "sqlite" else f"SELECT 1 FROM {peers} WHERE key_id = '{PEER.key_id}' FOR UPDATE"
    # An update never lands between another writer's read and write of the row.
    waited, _ = held_while(db, lock_row, lambda: engine.update_peer_alias(PEER.key_id, '"late"'))
    assert waited
    row = read(engine)
    assert row["alias"] == "late" and row["vazariv_row_hash"] == expected_hash(row)
    if db.kind == "sqlite":
        # The read takes the write lock too, so it never runs inside a deferred transaction.
        waited, text_read = held_while(db, None, lambda: engine.peer_metadata_for_json(PEER.key_id))
        assert waited and json.loads(text_read)["alias"] == "late"
