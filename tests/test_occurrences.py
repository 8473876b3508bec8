"""Identity sequences, the occurrence registry and the identity-occurrence bindings, on SQLite and
PostgreSQL."""

import base64
import datetime as dt
import hashlib
import json
import pathlib
import re
import subprocess
import sys
import time

import pytest

import rodad_ovizara as ro
from agent_records import race, raises
from test_federation_keys import AUTHORITY, NODE, OTHER, Key, record as key_record, text as key_text
from test_moderation import REFUSED, community, founder
from timetext import instant

UTC = dt.timezone.utc


# ---------------------------------------------------------------------------------------------
# Identity sequences

def test_a_fresh_pair_counts_from_one_and_peek_reads_without_bumping(engine):
    assert engine.peek_sequence("a", "s") == 0
    assert [engine.next_sequence("a", "s") for _ in range(3)] == [1, 2, 3]
    assert engine.peek_sequence("a", "s") == 3 and engine.peek_sequence(identity="a", stream="s") == 3
    assert engine.next_sequence(identity="a", stream="s") == 4


def test_pairs_count_independently(engine):
    engine.next_sequence("a", "s")
    engine.next_sequence("a", "s")
    assert engine.next_sequence("a", "t") == 1
    assert engine.next_sequence("b", "s") == 1
    assert engine.next_sequence(" ", " ") == 1
    assert (engine.peek_sequence("a", "s"), engine.peek_sequence("A", "s")) == (2, 0)


def test_peek_creates_no_row(store):
    engine, db = store
    engine.peek_sequence("a", "s")
    table = db.table("reruzuver", "identity_sequences")
    assert db.execute(f"SELECT COUNT(*) FROM {table}").fetchone()[0] == 0
    assert engine.next_sequence("a", "s") == 1
    stamp = db.execute(f"SELECT {db.as_text('updated_at')} FROM {table}").fetchone()[0]
    if db.kind == "sqlite":
        assert len(stamp) == 27 and stamp[19] == "." and stamp.endswith("Z")


@pytest.mark.parametrize("identity,stream,detail", [
    ("", "s", "identity required"), ("", "", "identity required"), ("a", "", "stream required"),
])
def test_empty_identity_or_stream_is_refused(engine, identity, stream, detail):
    for call in (engine.next_sequence, engine.peek_sequence):
        raises(ro.Permanent, f"invalid argument: {detail}", call, identity, stream)
    assert engine.peek_sequence("a", "s") == 0


def test_arguments_are_checked_by_type(engine):
    with pytest.raises(TypeError):
        engine.next_sequence("a", 1)
    with pytest.raises(TypeError):
        engine.peek_sequence("a")


def test_a_negative_counter_is_a_damaged_row(store):
    engine, db = store
    engine.next_sequence("a", "s")
    db.execute(f"UPDATE {db.table('reruzuver', 'identity_sequences')} SET next_value = -5")
    raises(ro.Permanent, "internal: sequence counter is negative (-5) — row corrupt or BIGINT-overflowed",
           engine.peek_sequence, "a", "s")
    raises(ro.Permanent, "internal: sequence counter is negative (-4) — row corrupt or BIGINT-overflowed",
           engine.next_sequence, "a", "s")


def test_eight_threads_draw_distinct_numbers_without_gaps(engine):
    drawn = race(8, lambda i: [engine.next_sequence("shared", "s") for _ in range(25)])
    flat = [n for batch in drawn for n in batch]
    assert sorted(flat) == list(range(1, 201))
    # Each thread sees its own numbers rise.
    assert all(batch == sorted(batch) for batch in drawn)


DRAW = """
import sys, rodad_ovizara as ro
e = ro.Engine(sys.argv[1], "test-key")
print(" ".join(str(e.next_sequence("shared", "s")) for _ in range(int(sys.argv[2]))))
"""


def test_two_processes_draw_distinct_numbers_without_gaps(backend, request, tmp_path):
    dsn = request.getfixturevalue("pg_database") if backend == "postgres" else f"sqlite:///{tmp_path / 'seq.db'}"
    # The schema exists before both processes start drawing.
    ro.Engine(dsn, "test-key")
    ro.reset_engine()
    procs = [subprocess.Popen([sys.executable, "-c", DRAW, dsn, "60"], stdout=subprocess.PIPE, text=True)
             for _ in range(2)]
    outputs = [p.communicate(timeout=120)[0] for p in procs]
    assert [p.returncode for p in procs] == [0, 0]
    numbers = [int(n) for out in outputs for n in out.split()]
    assert sorted(numbers) == list(range(1, 121))


# ---------------------------------------------------------------------------------------------
# Occurrence registry

def live(engine, identity="id"):
    return json.loads(engine.list_live_occurrences(identity))


def test_registration_is_listed_with_its_times(engine):
    before = dt.datetime.now(UTC)
    assert engine.register_occurrence("o1", "id", 60) is None
    (row,) = live(engine)
    assert list(row) == ["occurrence_id", "identity", "registered_at", "last_heartbeat", "expires_at"]
    assert row["registered_at"] == row["last_heartbeat"]
    registered = instant(row["registered_at"])
    assert before - dt.timedelta(seconds=1) <= registered <= dt.datetime.now(UTC)
    assert instant(row["expires_at"]) - registered == dt.timedelta(seconds=60)


@pytest.mark.parametrize("metadata,sqlite_text,listed", [
    (None, None, "absent"),
    ("null", "null", None),
    (' {"b": 1,\t"a": [1.50, {"d": 2, "c": 3}]}\n', '{"a":[1.50,{"c":3,"d":2}],"b":1}',
     {"a": [1.5, {"c": 3, "d": 2}], "b": 1}),
    ('"text"', '"text"', "text"),
    ('{"a": 1, "b": 0, "a": 2}', '{"a":2,"b":0}', {"a": 2, "b": 0}),
])
def test_metadata_forms(store, metadata, sqlite_text, listed):
    engine, db = store
    engine.register_occurrence("o1", "id", 60, metadata)
    (row,) = live(engine)
    if listed == "absent":
        assert "metadata" not in row
    else:
        assert row["metadata"] == listed
    stored = db.execute(f"SELECT {db.as_text('metadata')} FROM {db.table('reruzuver', 'occurrence_registry')}"
                        ).fetchone()[0]
    if db.kind == "sqlite":
        assert stored == sqlite_text
    else:
        assert (stored is None) == (sqlite_text is None)


def test_listed_metadata_has_sorted_keys_and_no_whitespace(engine):
    engine.register_occurrence("o1", "id", 60, '{"z": {"y": 1, "x": 2}, "a": true}')
    assert '"metadata":{"a":true,"z":{"x":2,"y":1}}' in engine.list_live_occurrences("id")


def test_reregistration_replaces_every_column(engine):
    engine.register_occurrence("o1", "id", 60, '{"v": 1}')
    first = live(engine)[0]
    time.sleep(0.01)
    engine.register_occurrence("o1", "id2", 120)
    assert live(engine) == []
    (row,) = live(engine, "id2")
    assert "metadata" not in row and instant(row["registered_at"]) > instant(first["registered_at"])
    assert instant(row["expires_at"]) - instant(row["registered_at"]) == dt.timedelta(seconds=120)


@pytest.mark.parametrize("payload", ["", "   ", '{"a": 1} x', "{", "[" * 128 + "]" * 128])
def test_metadata_that_is_not_one_json_value_is_refused(engine, payload):
    with pytest.raises(ro.Permanent) as exc:
        engine.register_occurrence("", "id", 60, payload)  # reported before the empty id
    assert type(exc.value) is ro.Permanent and str(exc.value).startswith("metadata_json: ")
    assert live(engine) == []


def test_metadata_nested_127_deep_is_accepted(engine):
    engine.register_occurrence("o1", "id", 60, "[" * 127 + "]" * 127)
    assert len(live(engine)) == 1


@pytest.mark.parametrize("call,detail", [
    (lambda e: e.register_occurrence("", "id", 60), "occurrence_id required"),
    (lambda e: e.register_occurrence("o", "", 60), "identity required"),
    (lambda e: e.register_occurrence("o", "id", 0), "ttl_seconds must be > 0"),
    (lambda e: e.register_occurrence("o", "id", -5), "ttl_seconds must be > 0"),
    (lambda e: e.register_occurrence("", "", -5), "occurrence_id required"),
    (lambda e: e.heartbeat_occurrence("", 60), "occurrence_id required"),
    (lambda e: e.heartbeat_occurrence("o", 0), "ttl_seconds must be > 0"),
    (lambda e: e.deregister_occurrence(""), "occurrence_id required"),
    (lambda e: e.list_live_occurrences(""), "identity required"),
])
def test_argument_rules(engine, call, detail):
    raises(ro.Permanent, f"invalid argument: {detail}", call, engine)


@pytest.mark.parametrize("ttl", [10**16, 2**63 - 1, 300_000 * 365 * 86400])
def test_an_expiry_beyond_what_the_engine_holds_is_refused_and_nothing_is_written(engine, ttl):
    with pytest.raises(ro.Permanent) as exc:
        engine.register_occurrence("o1", "id", ttl)
    assert str(exc.value) == (f"invalid argument: ttl_seconds {ttl} carries expires_at past "
                              "+294246-12-31T23:59:59.999999Z")
    engine.register_occurrence("o1", "id", 60)
    with pytest.raises(ro.Permanent):
        engine.heartbeat_occurrence("o1", ttl)
    assert len(live(engine)) == 1


def test_an_expiry_past_the_year_9999_is_stored_with_a_plus_sign(store):
    engine, db = store
    engine.register_occurrence("o1", "id", 8000 * 366 * 86400)  # some 8016 years on
    (text,) = db.execute(f"SELECT {db.as_text('expires_at')} FROM {db.table('reruzuver', 'occurrence_registry')}").fetchone()
    if db.kind == "sqlite":
        # The fixed 27-character form gains the sign and a fifth digit; the liveness test still
        # reads it as later than every four-digit year.
        assert re.fullmatch(r"\+100\d\d-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z", text), text
    else:
        assert re.match(r"100\d\d-", text), text
    (row,) = live(engine)
    assert re.fullmatch(r"\+100\d\d-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6})?Z", row["expires_at"])
    # A heartbeat brings the expiry back below the year 10000 on both.
    assert engine.heartbeat_occurrence("o1", 60) is True
    assert len(live(engine)) == 1


def test_the_longest_accepted_expiry_is_listed(engine):
    engine.register_occurrence("o1", "id", 200 * 365 * 86400)
    (row,) = live(engine)
    assert row["expires_at"].startswith("22")


def test_heartbeat_renews_expired_rows_and_may_shorten(store):
    engine, db = store
    table = db.table("reruzuver", "occurrence_registry")
    engine.register_occurrence("o1", "id", 3600, '{"k": 1}')
    first = live(engine)[0]
    # Expire the row by hand: it disappears from the list but stays in the table.
    past = "2020-01-01T00:00:00.000000Z" if db.kind == "sqlite" else "2020-01-01T00:00:00Z"
    db.execute(f"UPDATE {table} SET expires_at = ?", (past,))
    assert live(engine) == []
    assert db.execute(f"SELECT COUNT(*) FROM {table}").fetchone()[0] == 1
    assert engine.heartbeat_occurrence("o1", 30) is True
    (row,) = live(engine)
    assert row["registered_at"] == first["registered_at"] and row["metadata"] == {"k": 1}
    assert instant(row["expires_at"]) - instant(row["last_heartbeat"]) == dt.timedelta(seconds=30)
    assert instant(row["expires_at"]) < instant(first["expires_at"])
    assert engine.heartbeat_occurrence("nope", 30) is False
    assert db.execute(f"SELECT COUNT(*) FROM {table}").fetchone()[0] == 1


def test_deregister_removes_live_and_expired_rows(store):
    engine, db = store
    engine.register_occurrence("o1", "id", 60)
    engine.register_occurrence("o2", "id", 60)
    past = "2020-01-01T00:00:00.000000Z" if db.kind == "sqlite" else "2020-01-01T00:00:00Z"
    db.execute(f"UPDATE {db.table('reruzuver', 'occurrence_registry')} SET expires_at = ? "
               "WHERE occurrence_id = 'o2'", (past,))
    assert [engine.deregister_occurrence(o) for o in ("o1", "o1", "o2", "o2")] == [True, False, True, False]


def test_liveness_is_strictly_after_now(store):
    engine, db = store
    table = db.table("reruzuver", "occurrence_registry")
    engine.register_occurrence("soon", "id", 60)
    engine.register_occurrence("now", "id", 60)
    # One expires a second from now, the other a second ago.
    fmt = "%Y-%m-%dT%H:%M:%S.%fZ"
    now = dt.datetime.now(UTC)
    db.execute(f"UPDATE {table} SET expires_at = ? WHERE occurrence_id = 'soon'",
               ((now + dt.timedelta(seconds=1)).strftime(fmt),))
    db.execute(f"UPDATE {table} SET expires_at = ? WHERE occurrence_id = 'now'",
               ((now - dt.timedelta(seconds=1)).strftime(fmt),))
    assert [r["occurrence_id"] for r in live(engine)] == ["soon"]


def test_listing_is_by_id_and_per_identity(engine, backend):
    for o in ("b", "a", "C"):
        engine.register_occurrence(o, "id", 60)
    engine.register_occurrence("x", "other", 60)
    ids = [r["occurrence_id"] for r in live(engine)]
    if backend == "sqlite":
        assert ids == ["C", "a", "b"]
    else:
        assert sorted(ids) == ["C", "a", "b"]
    assert all(r["identity"] == "id" for r in live(engine))
    assert engine.list_live_occurrences("nobody") == "[]" and engine.list_live_occurrences(" ") == "[]"


def test_concurrent_registrations_of_one_id_leave_one_row(engine):
    race(8, lambda i: engine.register_occurrence("o1", f"id{i}", 60))
    found = [i for i in range(8) if live(engine, f"id{i}")]
    assert len(found) == 1


def test_sqlite_metadata_that_is_not_json_fails_the_listing(store, backend):
    if backend != "sqlite":
        pytest.skip("PostgreSQL's jsonb column holds only JSON")
    engine, db = store
    engine.register_occurrence("o1", "id", 60)
    db.execute(f"UPDATE {db.table('reruzuver', 'occurrence_registry')} SET metadata = 'nope'")
    with pytest.raises(ro.Transient) as exc:
        engine.list_live_occurrences("id")
    assert str(exc.value).startswith("backend: decode metadata: ")


# ---------------------------------------------------------------------------------------------
# Identity-occurrence bindings

X25519 = base64.b64encode(b"x" * 32).decode()
MLKEM = base64.b64encode(b"m" * 1184).decode()


def binding(occurrence=NODE, identity=AUTHORITY, **fields):
    record = {"identity_key_id": identity.key_id, "occurrence_key_id": occurrence.key_id, "device_class": "server",
              "asserted_at": "2026-03-01T12:00:00Z", "vazariv_row_hash": "given"}
    record.update(fields)
    return json.dumps({k: v for k, v in record.items() if v is not None})


def device_record(key, identity, identity_type="agent"):
    """`key`'s own registration naming `identity` as the one identity it speaks for."""
    return key_record(key, envelope={"purpose": "test", "identity_type": identity_type,
                                     "identity_key_id": identity.key_id, "pubkey_ed25519_base64": key.ed_pub},
                      identity_type=identity_type)


@pytest.fixture
def keyed_store(store):
    """An engine whose key directory holds the three test keys, and a direct connection beside it."""
    engine, db = store
    for key in (AUTHORITY, NODE, OTHER):
        engine.put_public_key(key_text(key_record(key)))
    return engine, db


@pytest.fixture
def keyed(keyed_store):
    return keyed_store[0]


def listed(engine, identity=AUTHORITY):
    return json.loads(engine.list_identity_occurrences_for_json(identity.key_id))


def test_a_local_binding_is_listed_and_looked_up_but_never_signed(keyed):
    assert keyed.put_identity_occurrence_json(binding(hardware_attestation="att")) is None
    (row,) = listed(keyed)
    assert list(row) == ["identity_key_id", "occurrence_key_id", "device_class", "hardware_attestation",
                         "asserted_at", "vazariv_row_hash"]
    assert row["vazariv_row_hash"] not in ("given", "") and len(row["vazariv_row_hash"]) == 64
    assert json.loads(keyed.lookup_identity_for_occurrence_json(NODE.key_id)) == row
    assert keyed.list_signed_identity_occurrences_for_json(AUTHORITY.key_id) == "[]"


def test_a_second_put_replaces_the_row_even_with_an_older_assertion(keyed):
    keyed.put_identity_occurrence_json(binding(encryption_pubkeys={"x25519_base64": X25519,
                                                                   "ml_kem_768_base64": MLKEM}))
    first = listed(keyed)[0]
    keyed.put_identity_occurrence_json(binding(device_class="laptop", asserted_at="2025-01-01T01:30:00+02:00"))
    (row,) = listed(keyed)
    assert row["device_class"] == "laptop" and row["asserted_at"] == "2024-12-31T23:30:00Z"
    assert "encryption_pubkeys" not in row and row["vazariv_row_hash"] != first["vazariv_row_hash"]


def test_lists_are_ordered_by_occurrence_key(keyed):
    keyed.put_identity_occurrence_json(binding(occurrence=OTHER))
    keyed.put_identity_occurrence_json(binding(occurrence=NODE))
    keyed.put_identity_occurrence_json(binding(occurrence=AUTHORITY))
    assert [r["occurrence_key_id"] for r in listed(keyed)] == sorted([OTHER.key_id, NODE.key_id, AUTHORITY.key_id])
    assert keyed.list_identity_occurrences_for_json(NODE.key_id) == "[]"
    assert keyed.lookup_identity_for_occurrence_json("unbound") is None


def test_a_local_put_over_a_signed_row_clears_its_signature(keyed_store):
    keyed, db = keyed_store
    keyed.put_identity_occurrence_json(binding())
    # Mark the stored binding as signed, as a signed put would have left it.
    db.execute(f"UPDATE {db.table('reruzuver', 'federation_identity_occurrences')} SET attesting_key_id = ?, "
               "signed_envelope = ?, signature = ?",
               (AUTHORITY.key_id, '{"b": 2, "a": 1.10}', '{"ed25519_signature_base64": "c2ln"}'))
    text = keyed.list_signed_identity_occurrences_for_json(AUTHORITY.key_id)
    signed = json.loads(text)
    assert [s["attesting_key_id"] for s in signed] == [AUTHORITY.key_id]
    assert list(signed[0]) == ["identity_occurrence", "attesting_key_id", "signed_envelope", "signature"]
    assert signed[0]["signature"] == {"ed25519_signature_base64": "c2ln"}
    assert '"signed_envelope":{"a":1.10,"b":2}' in text
    # A signed binding is looked up ahead of a newer local one of another identity.
    keyed.put_identity_occurrence_json(binding(identity=OTHER, asserted_at="2026-03-02T00:00:00Z"))
    assert json.loads(keyed.lookup_identity_for_occurrence_json(NODE.key_id))["identity_key_id"] == AUTHORITY.key_id
    keyed.put_identity_occurrence_json(binding(device_class="phone"))
    assert keyed.list_signed_identity_occurrences_for_json(AUTHORITY.key_id) == "[]"
    assert listed(keyed)[0]["device_class"] == "phone"
    assert json.loads(keyed.lookup_identity_for_occurrence_json(NODE.key_id))["identity_key_id"] == OTHER.key_id


def test_expired_bindings_are_listed_but_not_looked_up(keyed):
    keyed.put_identity_occurrence_json(binding(valid_until="2020-01-01T00:00:00Z"))
    assert len(listed(keyed)) == 1
    assert keyed.lookup_identity_for_occurrence_json(NODE.key_id) is None


@pytest.mark.parametrize("fields,cls,message", [
    ({"device_class": "tablet"}, ValueError, "federation_device_class_rejected"),
    ({"encryption_pubkeys": {"x25519_base64": base64.b64encode(b"x" * 31).decode(), "ml_kem_768_base64": MLKEM}},
     ValueError, "federation_invalid_argument"),
    ({"encryption_pubkeys": {"x25519_base64": X25519.rstrip("="), "ml_kem_768_base64": MLKEM}},
     ValueError, "federation_invalid_argument"),
    ({"occurrence_key_id": "unknown-key"}, RuntimeError, "federation_backend"),
    # Hashed over nine digits, a time would be stored with six (PostgreSQL) or kept whole (SQLite).
    ({"asserted_at": "2026-03-02T12:00:00.123456789Z"}, ValueError, "federation_invalid_argument"),
    ({"asserted_at": "2026-03-02T14:00:00.1234567+02:00"}, ValueError, "federation_invalid_argument"),
    ({"valid_until": "2030-01-01T00:00:00.000000001Z"}, ValueError, "federation_invalid_argument"),
])
def test_refused_puts_leave_the_stored_row(keyed, fields, cls, message):
    keyed.put_identity_occurrence_json(binding())
    before = listed(keyed)
    payload = json.loads(binding())
    payload.update(fields)
    raises(cls, message, keyed.put_identity_occurrence_json, json.dumps(payload))
    assert listed(keyed) == before


@pytest.mark.parametrize("payload,tail", [
    ("not json", None),
    (binding(vazariv_row_hash=None), "missing field `vazariv_row_hash`"),
    (binding(occurrence_key_id=None, asserted_at=None), "missing field `occurrence_key_id`"),
    ('{"hardware_attestation": null, "hardware_attestation": "x"}', "duplicate field `hardware_attestation`"),
])
def test_payloads_that_do_not_decode(keyed, payload, tail):
    with pytest.raises(ValueError) as exc:
        keyed.put_identity_occurrence_json(payload)
    assert str(exc.value).startswith("identity_occurrence decode: ")
    if tail:
        assert tail in str(exc.value)
    assert listed(keyed) == []


def signed_binding(envelope_times, identity=AUTHORITY, occurrence=NODE, signer=None, unnamed=(), **typed):
    """`signer`'s (the identity's by default) signed binding of `occurrence` to `identity` (a
    Reticulum destination of made-up transport keys), its envelope stating `envelope_times` and
    leaving out the members `unnamed`; the typed binding beside it changed by `typed`."""
    from test_federation_keys import canonical

    signer = signer or identity
    x, ed = b"\x07" * 32, b"\x08" * 32
    name_hash = hashlib.sha256(b"app.a").digest()[:10]
    destination = hashlib.sha256(name_hash + hashlib.sha256(x + ed).digest()[:16]).digest()[:16]
    b64 = lambda raw: base64.b64encode(raw).decode()  # noqa: E731
    envelope = {"identity_key_id": identity.key_id, "occurrence_key_id": occurrence.key_id, **envelope_times,
                "transport_destination": {"reticulum_x25519_pubkey": b64(x), "reticulum_ed25519_pubkey": b64(ed),
                                          "destination_hash": b64(destination), "app_name": "app", "aspects": ["a"]}}
    envelope = {k: v for k, v in envelope.items() if k not in unnamed}
    body = canonical(envelope)
    ed_sig = signer.ed.sign(body)
    typed_binding = json.loads(binding(occurrence=occurrence, identity=identity, vazariv_row_hash=""))
    typed_binding = dict(typed_binding, **envelope_times, transport_binding={
        "reticulum_x25519_pubkey_base64": b64(x), "reticulum_ed25519_pubkey_base64": b64(ed),
        "destination_hash_base64": b64(destination), "app_name": "app", "aspects": ["a"]})
    typed_binding = {k: v for k, v in dict(typed_binding, **typed).items() if v is not None}
    return {"identity_occurrence": typed_binding, "attesting_key_id": signer.key_id, "signed_envelope": envelope,
            "signature": {"ed25519_signature_base64": b64(ed_sig),
                          "mldsa65_signature_base64": b64(signer.ml.sign(body + ed_sig))}}


# The times AUTHORITY's signed binding states, what a sender puts beside them, and whether it is
# stored: the signed times are the row's, as instants.
@pytest.mark.parametrize("typed, stored", [
    ({}, True),
    ({"valid_until": "2020-01-01T00:00:00.000+00:00", "asserted_at": "2026-03-01T13:00:00+01:00"}, True),
    ({"valid_until": None}, False),
    ({"valid_until": "2099-01-01T00:00:00Z"}, False),
    ({"asserted_at": "2026-06-01T00:00:00Z"}, False),
], ids=["as-signed", "same-instants", "end-dropped", "end-put-off", "dated-ahead"])
def test_a_signed_binding_is_stored_with_the_times_it_signs(keyed, typed, stored):
    from test_directory_capsules import run

    expired = {"asserted_at": "2026-03-01T12:00:00Z", "valid_until": "2020-01-01T00:00:00Z"}
    answer = run(keyed, {"PutIdentityOccurrence": {"occurrence": signed_binding(expired, **typed)}})
    if stored:
        assert answer == "Unit"
        [row] = json.loads(keyed.list_signed_identity_occurrences_for_json(AUTHORITY.key_id))
        assert instant(row["identity_occurrence"]["valid_until"]) == instant("2020-01-01T00:00:00Z")
    else:
        assert answer["Err"].startswith("invalid argument: signed identity_occurrence: typed ")
        assert listed(keyed) == []
    # Its signed end has passed: NODE is bound to nobody, whatever was sent beside it.
    assert keyed.lookup_identity_for_occurrence_json(NODE.key_id) is None
    # A later binding that signs a later end is looked up.
    live = {"asserted_at": "2026-03-02T12:00:00Z", "valid_until": "2099-01-01T00:00:00Z"}
    assert run(keyed, {"PutIdentityOccurrence": {"occurrence": signed_binding(live)}}) == "Unit"
    assert json.loads(keyed.lookup_identity_for_occurrence_json(NODE.key_id))["identity_key_id"] == AUTHORITY.key_id


# AUTHORITY's binding whose envelope signs no time, sent first dated as a relay dated it (None:
# not sent), then AUTHORITY's next binding signing a time a minute ahead: the next one is looked up.
@pytest.mark.parametrize("relay_dated", [None, "2099-01-01T00:00:00Z"], ids=["signer-only", "relayed-dated-ahead"])
def test_an_unsigned_binding_time_holds_back_no_signed_one(keyed, relay_dated):
    from test_directory_capsules import run

    before = dt.datetime.now(UTC)
    if relay_dated is not None:
        assert run(keyed, {"PutIdentityOccurrence": {"occurrence": signed_binding({}, asserted_at=relay_dated)}}) == "Unit"
        # A time only its sender vouches for is no later than its arrival.
        held = json.loads(keyed.lookup_identity_for_occurrence_json(NODE.key_id))
        assert before - dt.timedelta(seconds=1) <= instant(held["asserted_at"]) <= dt.datetime.now(UTC)
    ahead = (dt.datetime.now(UTC) + dt.timedelta(minutes=1)).replace(microsecond=0).isoformat().replace("+00:00", "Z")
    assert run(keyed, {"PutIdentityOccurrence": {"occurrence": signed_binding({"asserted_at": ahead})}}) == "Unit"
    [row] = json.loads(keyed.list_signed_identity_occurrences_for_json(AUTHORITY.key_id))
    assert instant(row["identity_occurrence"]["asserted_at"]) == instant(ahead)
    assert row["signed_envelope"]["asserted_at"] == ahead


# AUTHORITY's binding whose envelope signs no time, in two copies: a relay's dated a minute ago
# with no end, and the signer's whose end passed an hour ago. Whichever comes first, the sooner end
# holds: NODE is bound to nobody, and a relay's copy without the end, sent again, revives nothing.
# A later binding of AUTHORITY's own still binds.
@pytest.mark.parametrize("relay_first", [True, False], ids=["relay-first", "signer-first"])
def test_a_copy_with_a_sooner_unsigned_end_ends_the_binding(keyed, relay_first):
    from test_directory_capsules import run

    def text_of(t):
        return t.replace(microsecond=0).isoformat().replace("+00:00", "Z")

    now = dt.datetime.now(UTC)
    hour_ago = text_of(now - dt.timedelta(hours=1))
    relay = {"asserted_at": text_of(now - dt.timedelta(minutes=1))}
    signer = {"valid_until": hour_ago}
    for typed in (relay, signer) if relay_first else (signer, relay):
        assert run(keyed, {"PutIdentityOccurrence": {"occurrence": signed_binding({}, **typed)}}) == "Unit"
    [row] = json.loads(keyed.list_signed_identity_occurrences_for_json(AUTHORITY.key_id))
    assert instant(row["identity_occurrence"]["valid_until"]) == instant(hour_ago)
    assert keyed.lookup_identity_for_occurrence_json(NODE.key_id) is None
    assert run(keyed, {"PutIdentityOccurrence": {"occurrence": signed_binding({}, asserted_at=text_of(now))}}) == "Unit"
    assert keyed.lookup_identity_for_occurrence_json(NODE.key_id) is None
    later = {"asserted_at": text_of(now + dt.timedelta(minutes=1)), "valid_until": "2099-01-01T00:00:00Z"}
    assert run(keyed, {"PutIdentityOccurrence": {"occurrence": signed_binding(later)}}) == "Unit"
    assert json.loads(keyed.lookup_identity_for_occurrence_json(NODE.key_id))["identity_key_id"] == AUTHORITY.key_id


def test_a_binding_of_a_key_to_itself_and_an_empty_row_hash_are_accepted(keyed):
    keyed.put_identity_occurrence_json(binding(occurrence=AUTHORITY, vazariv_row_hash=""))
    assert listed(keyed)[0]["occurrence_key_id"] == AUTHORITY.key_id


# A binding hands the identity the occurrence key's standing, so a key goes to the first identity
# that binds it: VICTIM, a node whose registration names no identity, is bound to HONEST (no user)
# as any peer sends it. A user key binding VICTIM later, by its own signature or its own device's,
# or by bytes that do not name VICTIM, is refused: VICTIM stays HONEST's, unstewarded, and a
# community it alone founds still may not federate. A fresh device is bound by the user as sent,
# and stewarded by it. NAMED's own registration names HONEST, so it is HONEST's only.
HONEST, VICTIM = Key(21, "honest-identity"), Key(22, "victim-node")
SQUATTER, SQUATTERS_DEVICE, DEVICE = Key(23, "squatter-user"), Key(24, "squatters-device"), Key(25, "users-device")
NAMED = Key(26, "named-node")
NOT_ITS_WORD = ("scrub-signature verification failed: signed identity_occurrence: occurrence victim-node has not "
                "signed that it speaks for identity squatter-user")


@pytest.fixture
def squat(store):
    engine, db = store
    engine.put_public_key(key_text(key_record(HONEST)))
    engine.put_public_key(key_text(key_record(SQUATTER, identity_type="user")))
    for key in (VICTIM, SQUATTERS_DEVICE, DEVICE):
        engine.put_public_key(key_text(key_record(key, identity_type="node")))
    engine.put_public_key(key_text(device_record(NAMED, HONEST, "node")))
    community(db, "c-victim", [founder(VICTIM)], "founder_only")
    return engine


def capsule_put(engine, signed):
    from test_directory_capsules import run

    return run(engine, {"PutIdentityOccurrence": {"occurrence": signed}})


def standing_of(engine, key):
    found = engine.lookup_identity_for_occurrence_json(key.key_id)
    return (None if found is None else json.loads(found)["identity_key_id"], engine.is_steward_bound_json(key.key_id),
            json.loads(engine.steward_binding_chain_json(key.key_id)))


@pytest.mark.parametrize("signer, unnamed, refusal", [
    (SQUATTER, (), NOT_ITS_WORD),
    (SQUATTERS_DEVICE, (), NOT_ITS_WORD),
    (SQUATTER, ("occurrence_key_id",),
     "invalid argument: signed identity_occurrence envelope missing string field `occurrence_key_id`"),
], ids=["by-the-user", "by-the-users-device", "bytes-not-naming-the-victim"])
def test_a_stranger_takes_over_no_bound_key(squat, signer, unnamed, refusal):
    assert capsule_put(squat, signed_binding({"asserted_at": "2026-03-01T12:00:00Z"}, HONEST, VICTIM)) == "Unit"
    assert capsule_put(squat, signed_binding({}, SQUATTER, SQUATTERS_DEVICE)) == "Unit"
    honest = (HONEST.key_id, "false", [])
    assert standing_of(squat, VICTIM) == honest
    assert squat.check_no_moderator_federate_json("c-victim") == REFUSED

    later = signed_binding({"asserted_at": "2026-06-01T12:00:00Z"}, SQUATTER, VICTIM, signer, unnamed)
    answer = capsule_put(squat, later)
    assert set(answer) == {"Err"} and answer["Err"].startswith(refusal), answer
    assert standing_of(squat, VICTIM) == honest
    assert squat.check_no_moderator_federate_json("c-victim") == REFUSED
    assert [b["occurrence_key_id"] for b in listed(squat, SQUATTER)] == [SQUATTERS_DEVICE.key_id]

    # A fresh key is the user's to bind, and is stewarded by it.
    assert capsule_put(squat, signed_binding({}, SQUATTER, DEVICE)) == "Unit"
    assert standing_of(squat, DEVICE) == (SQUATTER.key_id, "true", [SQUATTER.key_id, DEVICE.key_id])


@pytest.mark.parametrize("signer", [HONEST, VICTIM], ids=["by-the-identity", "by-the-occurrence"])
def test_a_bound_key_is_renewed_by_its_identity(squat, signer):
    assert capsule_put(squat, signed_binding({"asserted_at": "2026-03-01T12:00:00Z"}, HONEST, VICTIM)) == "Unit"
    renewal = signed_binding({"asserted_at": "2026-06-01T12:00:00Z"}, HONEST, VICTIM, signer, device_class="laptop")
    assert capsule_put(squat, renewal) == "Unit"
    [row] = json.loads(squat.list_signed_identity_occurrences_for_json(HONEST.key_id))
    assert row["attesting_key_id"] == signer.key_id
    assert instant(row["identity_occurrence"]["asserted_at"]) == instant("2026-06-01T12:00:00Z")
    assert json.loads(squat.lookup_identity_for_occurrence_json(VICTIM.key_id))["device_class"] == "laptop"


def test_a_key_whose_binding_ended_goes_to_the_next_binder(squat):
    ended = {"asserted_at": "2026-03-01T12:00:00Z", "valid_until": "2026-04-01T00:00:00Z"}
    assert capsule_put(squat, signed_binding(ended, HONEST, VICTIM)) == "Unit"
    assert capsule_put(squat, signed_binding({"asserted_at": "2026-06-01T12:00:00Z"}, SQUATTER, VICTIM)) == "Unit"
    assert standing_of(squat, VICTIM) == (SQUATTER.key_id, "true", [SQUATTER.key_id, VICTIM.key_id])


# HONEST's binding signs no end; a relay's copy puts one an hour ago beside it. The binding
# confers nothing any more, but the key stays HONEST's: no other identity binds it, and HONEST's
# next binding takes it up again.
def test_an_end_only_a_relay_wrote_hands_the_key_to_no_other(squat):
    assert capsule_put(squat, signed_binding({"asserted_at": "2026-03-01T12:00:00Z"}, HONEST, VICTIM)) == "Unit"
    hour_ago = (dt.datetime.now(UTC) - dt.timedelta(hours=1)).replace(microsecond=0).isoformat()
    relayed = signed_binding({"asserted_at": "2026-03-01T12:00:00Z"}, HONEST, VICTIM, valid_until=hour_ago)
    assert capsule_put(squat, relayed) == "Unit"
    assert standing_of(squat, VICTIM) == (None, "false", [])
    answer = capsule_put(squat, signed_binding({"asserted_at": "2026-06-01T12:00:00Z"}, SQUATTER, VICTIM))
    assert answer["Err"].startswith(NOT_ITS_WORD), answer
    assert listed(squat, SQUATTER) == []
    assert capsule_put(squat, signed_binding({"asserted_at": "2026-07-01T12:00:00Z"}, HONEST, VICTIM)) == "Unit"
    assert standing_of(squat, VICTIM) == (HONEST.key_id, "false", [])


def soon(seconds):
    t = dt.datetime.now(dt.timezone.utc).replace(microsecond=0) + dt.timedelta(seconds=seconds)
    return t.isoformat().replace("+00:00", "Z")


# An identity whose registration a relay delivered with an end beside the signature binds VICTIM;
# that end passes. The relay's word ends what the identity's signatures confer, but its binding
# still holds VICTIM against SQUATTER. An end the identity's own registration signs frees it.
@pytest.mark.parametrize("signed_end, squatter_admitted", [(False, False), (True, True)],
                         ids=["relay-wrote-the-end", "holder-signed-the-end"])
def test_only_an_end_its_holder_signed_frees_a_bound_key(squat, signed_end, squatter_admitted):
    identity, end = Key(27, "identity-with-an-end"), soon(2)
    envelope = {"purpose": "test", "identity_type": "agent", "valid_until": end} if signed_end else None
    rec = key_record(identity, envelope=envelope, valid_until=end)
    assert ("valid_until" in rec["registration_envelope"]) == signed_end
    squat.put_public_key(key_text(rec))
    assert capsule_put(squat, signed_binding({"asserted_at": "2026-03-01T12:00:00Z"}, identity, VICTIM)) == "Unit"
    time.sleep(2.5)
    answer = capsule_put(squat, signed_binding({"asserted_at": "2026-07-01T12:00:00Z"}, SQUATTER, VICTIM))
    assert (answer == "Unit") == squatter_admitted, answer


# SQUATTER bound VICTIM first, then its key was revoked: a revoked key binds nothing, and holds
# nothing against the next identity either.
def test_a_revoked_signer_holds_no_key(squat):
    from test_revocations import revocation

    assert capsule_put(squat, signed_binding({"asserted_at": "2026-03-01T12:00:00Z"}, SQUATTER, VICTIM)) == "Unit"
    answer = capsule_put(squat, signed_binding({"asserted_at": "2026-06-01T12:00:00Z"}, HONEST, VICTIM))
    assert answer["Err"].startswith(NOT_ITS_WORD.replace(SQUATTER.key_id, HONEST.key_id)), answer
    assert squat.put_revocation(json.dumps({"revocation": revocation(1, signer=SQUATTER)})) is None
    assert capsule_put(squat, signed_binding({"asserted_at": "2026-06-01T12:00:00Z"}, HONEST, VICTIM)) == "Unit"
    assert standing_of(squat, VICTIM)[0] == HONEST.key_id


# Two identities' bindings of VICTIM both stored, as two bindings at one moment can leave them (made
# here by an operator's revocation of SQUATTER's binding that is then taken out of the table): the
# identity the key answers still renews its binding, and the other still takes it over from nobody.
def test_the_identity_a_key_answers_renews_it_beside_another_stored_binding(squat, db):
    assert capsule_put(squat, signed_binding({"asserted_at": "2026-03-01T12:00:00Z"}, SQUATTER, VICTIM)) == "Unit"
    soon = (dt.datetime.now(dt.timezone.utc) + dt.timedelta(seconds=1)).isoformat()
    squat.cohort_revoke_member("self", SQUATTER.key_id, VICTIM.key_id, json.dumps({"effective_at": soon}))
    time.sleep(1.2)
    assert capsule_put(squat, signed_binding({"asserted_at": "2026-03-02T12:00:00Z"}, HONEST, VICTIM)) == "Unit"
    db.execute(f"DELETE FROM {db.table('reruzuver', 'federation_identity_occurrence_revocations')}")
    assert standing_of(squat, VICTIM)[0] == HONEST.key_id
    assert capsule_put(squat, signed_binding({"asserted_at": "2026-06-01T12:00:00Z"}, HONEST, VICTIM)) == "Unit"
    answer = capsule_put(squat, signed_binding({"asserted_at": "2026-07-01T12:00:00Z"}, SQUATTER, VICTIM))
    assert answer["Err"].startswith(NOT_ITS_WORD), answer
    assert standing_of(squat, VICTIM)[0] == HONEST.key_id


def test_a_key_naming_its_identity_is_bound_to_no_other(squat):
    assert capsule_put(squat, signed_binding({}, SQUATTER, SQUATTERS_DEVICE)) == "Unit"
    for signer in (SQUATTER, SQUATTERS_DEVICE):
        answer = capsule_put(squat, signed_binding({}, SQUATTER, NAMED, signer))
        assert answer["Err"].startswith(NOT_ITS_WORD.replace(VICTIM.key_id, NAMED.key_id)), answer
    assert standing_of(squat, NAMED) == (None, "false", [])
    assert capsule_put(squat, signed_binding({}, HONEST, NAMED)) == "Unit"
    assert standing_of(squat, NAMED) == (HONEST.key_id, "false", [])


# HONEST's two signed bindings of VICTIM: an older one that signs no time (`older`), then a newer
# one that signs its time (`newer`). A relay replays the older one dated now, which its signature
# does not forbid: it must not take the newer one's place, whether it would replace it or end it
# (a replay whose signed end passed, so the key would be free for a squatter). The newer one sent
# again changes nothing; a later binding that signs its time still renews.
UNORDERED = ("conflicts with existing row: signed identity_occurrence: binding of occurrence victim-node to identity honest-identity "
             "signs no asserted_at")


ENDED = ("conflicts with existing row: signed identity_occurrence: binding of occurrence victim-node to identity "
         "honest-identity signs an end that has passed")


@pytest.mark.parametrize("older, newer, live_after", [
    ({}, {"asserted_at": "2026-06-01T12:00:00Z", "valid_until": "2099-07-01T00:00:00Z"}, True),
    ({"valid_until": "2026-04-01T00:00:00Z"}, {"asserted_at": "2026-06-01T12:00:00Z"}, True),
], ids=["live-binding-replaced", "live-binding-ended"])
def test_an_undated_replay_takes_no_newer_bindings_place(squat, older, newer, live_after):
    assert capsule_put(squat, signed_binding(older, HONEST, VICTIM)) == "Unit"
    newer_binding = signed_binding(newer, HONEST, VICTIM, device_class="laptop")
    assert capsule_put(squat, newer_binding) == "Unit"
    [kept] = json.loads(squat.list_signed_identity_occurrences_for_json(HONEST.key_id))
    assert kept["signed_envelope"] == newer_binding["signed_envelope"]
    before = standing_of(squat, VICTIM)
    assert before[0] == (HONEST.key_id if live_after else None)

    for dated in (soon(0), "2099-01-01T00:00:00Z"):
        answer = capsule_put(squat, signed_binding(older, HONEST, VICTIM, asserted_at=dated))
        assert answer["Err"].startswith(UNORDERED), answer
    [row] = json.loads(squat.list_signed_identity_occurrences_for_json(HONEST.key_id))
    assert row == kept
    assert standing_of(squat, VICTIM) == before
    if live_after:
        squatter = capsule_put(squat, signed_binding({"asserted_at": "2026-08-01T12:00:00Z"}, SQUATTER, VICTIM))
        assert squatter["Err"].startswith(NOT_ITS_WORD), squatter
    assert capsule_put(squat, newer_binding) == "Unit"
    [row] = json.loads(squat.list_signed_identity_occurrences_for_json(HONEST.key_id))
    assert row == kept
    renewal = {"asserted_at": soon(60), "valid_until": "2099-01-01T00:00:00Z"}
    assert capsule_put(squat, signed_binding(renewal, HONEST, VICTIM)) == "Unit"
    assert standing_of(squat, VICTIM)[0] == HONEST.key_id


# Bindings that sign no time, their usual wire form, are ordered by arrival: an identity renews
# its binding so, over its own earlier signed binding or an unsigned (local) row. One whose signed
# end has already passed would only end the stored binding and free its key for whoever binds
# next: it is refused, and the stored binding stays.
@pytest.mark.parametrize("renewal, taken", [
    ({"valid_until": "2099-01-01T00:00:00Z"}, True),
    ({"valid_until": "2030-01-01T00:00:00Z"}, True),
    ({"valid_until": "2026-04-01T00:00:00Z"}, False),
], ids=["renewed-until-later", "renewed-until-sooner", "ended-by-a-passed-end"])
def test_undated_bindings_of_one_pair_follow_each_other(squat, renewal, taken):
    squat.put_identity_occurrence_json(binding(VICTIM, HONEST, asserted_at="2026-01-01T00:00:00Z"))
    first = signed_binding({}, HONEST, VICTIM)
    assert capsule_put(squat, first) == "Unit"
    [kept] = json.loads(squat.list_signed_identity_occurrences_for_json(HONEST.key_id))
    assert kept["signed_envelope"] == first["signed_envelope"]
    assert capsule_put(squat, first) == "Unit"
    other = signed_binding(renewal, HONEST, VICTIM, device_class="laptop", asserted_at=soon(0))
    answer = capsule_put(squat, other)
    [row] = json.loads(squat.list_signed_identity_occurrences_for_json(HONEST.key_id))
    if taken:
        assert answer == "Unit"
        assert row["signed_envelope"] == other["signed_envelope"]
        assert row["identity_occurrence"]["device_class"] == "laptop"
    else:
        assert answer["Err"].startswith(ENDED), answer
        assert row == kept
    assert standing_of(squat, VICTIM)[0] == HONEST.key_id


# A relay holds HONEST's old dated binding of VICTIM whose signed end has passed, and HONEST's
# current one, which signs no time. Sent before the current one, the ended binding holds no place
# the current one may not take; sent after it, with the current one's time set back by the relay,
# it is refused. Either way VICTIM stays HONEST's and SQUATTER cannot bind it.
@pytest.mark.parametrize("ended_first", [True, False], ids=["ended-first", "ended-after"])
def test_an_ended_binding_frees_no_key_whatever_order_it_comes_in(squat, ended_first):
    ended = signed_binding({"asserted_at": "2025-01-01T00:00:00Z", "valid_until": "2025-06-01T00:00:00Z"},
                           HONEST, VICTIM)
    current = signed_binding({}, HONEST, VICTIM, asserted_at=soon(0) if ended_first else "2020-01-01T00:00:00Z")
    if ended_first:
        assert capsule_put(squat, ended) == "Unit"
        assert capsule_put(squat, current) == "Unit"
    else:
        assert capsule_put(squat, current) == "Unit"
        answer = capsule_put(squat, ended)
        assert answer["Err"].startswith(ENDED), answer
    [row] = json.loads(squat.list_signed_identity_occurrences_for_json(HONEST.key_id))
    assert row["signed_envelope"] == current["signed_envelope"]
    assert standing_of(squat, VICTIM)[0] == HONEST.key_id
    squatter = capsule_put(squat, signed_binding({"asserted_at": "2026-08-01T12:00:00Z"}, SQUATTER, VICTIM))
    assert squatter["Err"].startswith(NOT_ITS_WORD), squatter


VOUCHED = Key(29, "vouched-node")  # its row first filed by SQUATTER with its real keys


# SQUATTER files VOUCHED's row with VOUCHED's real keys (its own word) and binds it first; then
# VOUCHED's holder registers it naming HONEST as its identity. SQUATTER's stored binding counts for
# nothing from then on, though the row stays: the lookup, the stewardship and the caller scope of
# VOUCHED answer nobody until HONEST binds it, and then HONEST.
def test_a_binding_to_another_identity_than_the_key_names_counts_for_nothing(squat):
    from test_federation_keys import signed_over

    envelope = {"purpose": "preempt", "key_id": VOUCHED.key_id, "pubkey_ed25519_base64": VOUCHED.ed_pub,
                "pubkey_ml_dsa_65_base64": VOUCHED.ml_pub, "identity_type": "node"}
    squat.put_public_key(key_text(signed_over(key_record(VOUCHED, identity_type="node"), envelope, SQUATTER)))
    assert capsule_put(squat, signed_binding({}, SQUATTER, VOUCHED)) == "Unit"
    assert standing_of(squat, VOUCHED) == (SQUATTER.key_id, "true", [SQUATTER.key_id, VOUCHED.key_id])

    assert squat.put_public_key(key_text(device_record(VOUCHED, HONEST, "node"))) is None
    assert json.loads(squat.lookup_public_key(VOUCHED.key_id))["scrub_key_id"] == VOUCHED.key_id
    assert standing_of(squat, VOUCHED) == (None, "false", [])
    assert [b["occurrence_key_id"] for b in listed(squat, SQUATTER)] == [VOUCHED.key_id]
    # SQUATTER's binding lends no signature to VOUCHED either: a binding VOUCHED signs for SQUATTER
    # is refused.
    answer = capsule_put(squat, signed_binding({}, SQUATTER, DEVICE, VOUCHED))
    assert answer["Err"].startswith("scrub-signature verification failed: signed identity_occurrence: signer "
                                    "vouched-node is neither identity squatter-user"), answer

    assert capsule_put(squat, signed_binding({}, HONEST, VOUCHED)) == "Unit"
    assert standing_of(squat, VOUCHED) == (HONEST.key_id, "false", [])


# The refusal says what frees a bound key, and no remedy the put cannot give.
def test_the_refusal_of_a_bound_key_names_what_frees_it(squat):
    assert capsule_put(squat, signed_binding({"asserted_at": "2026-03-01T12:00:00Z"}, HONEST, VICTIM)) == "Unit"
    answer = capsule_put(squat, signed_binding({"asserted_at": "2026-06-01T12:00:00Z"}, SQUATTER, VICTIM))
    assert answer == {"Err": NOT_ITS_WORD + " (its own registration names another identity, or its binding to "
                             "another identity holds it until that binding's signed end passes, the binding is "
                             "revoked, or the binding's signer is put out of force by its holder)"}


RACING_OCCURRENCE = """
import json, sys, time
sys.path.insert(0, sys.argv[3])
import rodad_ovizara
import test_occurrences as t
from test_federation_keys import Key
engine = rodad_ovizara.Engine(sys.argv[4], "racer-key")
identity = {"honest": t.HONEST, "squatter": t.SQUATTER}[sys.argv[5]]
node = Key(30, sys.argv[6])
signed = t.signed_binding({"asserted_at": "2026-03-01T12:00:00Z"}, identity, node)
start_together()
start = time.monotonic()
answer = t.capsule_put(engine, signed)
print(json.dumps([start, answer, time.monotonic()]))
"""


# Two identities bind one unbound key at the same instant, in threads of one engine or in two
# processes, each with its engine on the one database: one binding is stored, the other refused
# as a binding of a key another identity holds, and the key answers the one identity.
@pytest.mark.parametrize("racers", ["threads", "processes"])
def test_one_identity_binds_a_key_under_racing_bindings(file_dsn, tmp_path, racers):
    from racing import in_processes_held, in_threads_held, write_lock

    engine = ro.Engine(file_dsn, "test-deployment-key")
    engine.put_public_key(key_text(key_record(HONEST)))
    engine.put_public_key(key_text(key_record(SQUATTER, identity_type="user")))
    names = {"honest": HONEST, "squatter": SQUATTER}
    lock = write_lock(file_dsn, "reruzuver.federation_identity_occurrences")
    overlapped = 0
    for n in range(8):
        node = Key(30, f"racing-occurrence-{racers}-{n}")
        engine.put_public_key(key_text(key_record(node, identity_type="node")))
        if racers == "processes":
            argv = [[str(pathlib.Path(__file__).parent), file_dsn, who, node.key_id] for who in names]
            envs = [{"NUVRA_DATA_DIR": str(tmp_path / f"r{n}" / f"data{i}")} for i in range(2)]
            # Released together from the lock wait of their writes: they overlap by construction.
            out, at_once = in_processes_held(RACING_OCCURRENCE, argv, tmp_path / f"r{n}", lock, envs)
            assert [code for code, _, _ in out] == [0, 0], [err for _, _, err in out]
            runs = [json.loads(stdout) for _, stdout, _ in out]
        else:
            def timed(identity):
                signed = signed_binding({"asserted_at": "2026-03-01T12:00:00Z"}, identity, node)

                def run():
                    start = time.monotonic()
                    answer = capsule_put(engine, signed)
                    return start, answer, time.monotonic()
                return run
            runs, at_once = in_threads_held([timed(HONEST), timed(SQUATTER)], lock,
                                            reader=lambda: engine.lookup_identity_for_occurrence_json(node.key_id))
        assert at_once, "the racing bindings never ran at the same time"
        answers = dict(zip(names, (answer for _, answer, _ in runs)))
        assert sorted(a == "Unit" for a in answers.values()) == [False, True], answers
        (winner,) = [who for who, a in answers.items() if a == "Unit"]
        (loser,) = [who for who, a in answers.items() if a != "Unit"]
        assert answers[loser]["Err"].startswith(
            f"scrub-signature verification failed: signed identity_occurrence: occurrence {node.key_id} has not "
            f"signed that it speaks for identity {names[loser].key_id}"), answers
        holders = [who for who, key in names.items() if node.key_id in
                   [b["occurrence_key_id"] for b in listed(engine, key)]]
        assert holders == [winner]
        assert json.loads(engine.lookup_identity_for_occurrence_json(node.key_id))["identity_key_id"] == \
            names[winner].key_id
        overlapped += max(start for start, _, _ in runs) < min(end for _, _, end in runs)
        if overlapped and n >= 2:
            break
    assert overlapped, "the racing bindings never ran at the same time"
