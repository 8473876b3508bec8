"""What the engine stores as verified or row-hashed re-verifies from the row as read back, on both
back-ends: records in awkward but valid forms (offset times, fractions of 0, 3 or 6 digits,
non-ASCII text, number text such as 1E+2, -0 and 1.50) are stored, and their signature and row
hash recompute from what is read back; the forms the store could not give back unchanged are
refused alike; and a caller's double reads back as given, -0.0 with its sign."""

import base64
import hashlib
import json
import math
import pathlib
import uuid
from datetime import datetime, timezone

import pytest

import rodad_ovizara as ro
import test_attestations as attestations
import test_correlations as correlations
import test_graph as graph
import test_node_ledgers as node_ledgers
from conftest import raises
from test_node_delivery_attestations import PEER, attestation, delivery, signed_bytes  # noqa: F401 (a fixture)
from test_node_governance_records import CONTENT, COMMUNITY, MOD, SIGNED_AT, gov, rows  # noqa: F401 (a fixture)
from test_occurrences import binding, keyed, keyed_store, listed  # noqa: F401 (fixtures)

TIMES = [
    ("2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z"),
    ("2026-03-01T12:00:00.250+02:00", "2026-03-01T10:00:00.250Z"),
    ("2026-03-01T05:30:00.123456-04:30", "2026-03-01T10:00:00.123456Z"),
    ("2026-03-01T10:00:00.100000Z", "2026-03-01T10:00:00.100Z"),
]
NUMBERS = ["1E+2", "-0", "1.50", "1e400", "0.000001", "-1.0e-3"]


def engine_time(text):
    """The engine's text of a stored time: UTC, "Z", the fewest of 0, 3 or 6 fraction digits."""
    t = datetime.fromisoformat(text.replace("Z", "+00:00")).astimezone(timezone.utc)
    base = t.strftime("%Y-%m-%dT%H:%M:%S")
    if t.microsecond == 0:
        return base + "Z"
    if t.microsecond % 1000 == 0:
        return f"{base}.{t.microsecond // 1000:03d}Z"
    return f"{base}.{t.microsecond:06d}Z"


def canonical_text(members, raw=None):
    """Sorted, compact JSON with non-ASCII escaped; `raw` maps a member to JSON text placed as it is."""
    raw = raw or {}
    body = dict(members, **{k: f"__{k}__" for k in raw})
    text = json.dumps(body, sort_keys=True, separators=(",", ":"))
    for k, v in raw.items():
        escaped = "".join(c if ord(c) < 128 else f"\\u{ord(c):04x}" for c in v)  # BMP text only
        text = text.replace(json.dumps(f"__{k}__"), escaped)
    return text.encode()


@pytest.mark.parametrize("at, utc", TIMES)
@pytest.mark.parametrize("number", NUMBERS)
def test_a_moderation_event_re_verifies_from_its_row(gov, at, utc, number):
    engine, db = gov
    mid = str(uuid.uuid4())
    payload = f'{{"community_id":"{COMMUNITY}","content_sha256":"{CONTENT}","n":{number},"note":"zäh – ✓"}}'
    members = {"moderation_id": mid, "target_contributor": "Ünal", "accuser_id": MOD.ed_pub, "filed_at": utc}
    sig = MOD.ed.sign(canonical_text(members, {"payload": payload}))
    record = json.dumps(dict(members, filed_at=at, payload="__P__",
                             signature={"ed25519": base64.b64encode(sig).decode(), "signed_at": SIGNED_AT}),
                        ensure_ascii=False).replace('"__P__"', payload)
    assert engine.nuvranode_put_moderation_event(record) is None
    [row] = rows(db, "event")
    stored_id, second, signer, _, signature, row_hash, stored_payload, stored_at, verified = row[:9]
    assert verified in (1, "1", "true", True) and signature == row_hash
    read_back = {"moderation_id": stored_id, "target_contributor": second, "accuser_id": signer,
                 "filed_at": engine_time(stored_at)}
    MOD.ed.public_key().verify(base64.b64decode(signature), canonical_text(read_back, {"payload": stored_payload}))
    assert f'"n":{number}' in stored_payload


@pytest.mark.parametrize("at, utc", TIMES)
def test_a_delivery_attestation_re_verifies_from_its_row(delivery, at, utc):
    engine, db = delivery
    assert engine.nuvranode_put_delivery_attestation(json.dumps(attestation(at=at))) is None
    [item] = json.loads(engine.nuvranode_list_delivery_attestations(attestation()["announcement_id"]))
    assert item["received_at"] == utc
    PEER.ed.public_key().verify(base64.b64decode(item["signature_classical_base64"]), signed_bytes(item))
    stored_hash = db.execute(f"SELECT vazariv_row_hash FROM "
                             f"{db.table('nuvranode', 'federation_delivery_attestations')}").fetchone()[0]
    assert stored_hash == hashlib.sha256(canonical_text(item)).hexdigest()


@pytest.mark.parametrize("at, utc", TIMES)
def test_an_identity_occurrence_row_hash_recomputes_from_its_row(keyed, at, utc):
    keyed.put_identity_occurrence_json(binding(asserted_at=at, hardware_attestation="tpm – ✓"))
    [row] = listed(keyed)
    assert row["asserted_at"] == utc
    rest = {k: v for k, v in row.items() if k != "vazariv_row_hash"}
    assert row["vazariv_row_hash"] == hashlib.sha256(canonical_text(rest)).hexdigest()


REFUSED_TIMES = ["2026-03-01T10:00:00.123456789Z", "2026-03-01T12:00:00.0000001+02:00"]


@pytest.mark.parametrize("at", REFUSED_TIMES)
def test_hashed_times_below_the_microsecond_are_refused_alike(gov, delivery, at):
    engine, _ = gov
    rec = {"moderation_id": str(uuid.uuid4()), "target_contributor": "c", "accuser_id": MOD.ed_pub,
           "filed_at": at, "payload": {}, "signature": {"ed25519": "AA==", "signed_at": SIGNED_AT}}
    raises(ValueError, "filed_at has digits below the microsecond",
           engine.nuvranode_put_moderation_event, json.dumps(rec))
    raises(ValueError, "received_at has digits below the microsecond",
           delivery[0].nuvranode_put_delivery_attestation, json.dumps(attestation(at=at)))


# Signed JSON read back as it was signed: a trace step's data (its content hash recomputes from the
# payload as read), a detection event's cells, a calibration bundle's metadata, an edge event's
# evidence and a certificate's JSON members keep number text that a JSONB column would re-render
# (-0 as 0, 1E+2 as 100, 1e400 in full).
from test_detection import SIGNER, SUBJECT, bundle, canonical, edge, event  # noqa: E402
from test_detection import register as register_key  # noqa: E402
from trace_signing import Key, batch, sign, unsigned_trace  # noqa: E402
from trace_signing import register as register_agent  # noqa: E402

N = "__N__"
AGENT = Key(11, "agent-key-11")


def member_text(text, key):
    """The JSON text of the first member `key` of `text`, cut from the text itself."""
    start = text.index(f'"{key}":') + len(key) + 3
    return text[start:json.JSONDecoder().raw_decode(text, start)[1]]


def with_number(text, number):
    return text.replace(f'"{N}"', number)


def signed_raw(content, key, number):
    """`content` signed as a detection record, over canonical bytes holding `number` for N."""
    body = with_number(canonical(content).decode(), number).encode()
    ed = key.ed.sign(body)
    return dict(content, canonical_bytes=list(body), ed25519_sig=list(ed), ml_dsa_65_sig=list(key.ml.sign(body + ed)))


def unsigned(record):
    return {k: v for k, v in record.items() if k not in ("canonical_bytes", "ed25519_sig", "ml_dsa_65_sig")}


def trace_step(engine, number):
    register_agent(engine, AGENT)
    t = unsigned_trace(trace_id="num", n=1)
    t["components"][0]["data"] = {"attempt_index": 0, "n": N}
    raw = {N: number}
    engine.receive_and_vazariv(batch(sign(t, AGENT, raw=raw), raw=raw))
    detail = engine.get_trace_detail("num")
    payload = member_text(detail, "payload")
    content_hash = json.loads(detail)["envelope"]["original_content_hash"]
    assert content_hash == "sha256:" + hashlib.sha256(payload.encode()).hexdigest()
    return [payload]


def detection_event(engine, number):
    register_key(engine)
    content = dict(unsigned(event()), cohort_cell={"agent_role": "a", "n": N}, conformity_payload={"n": N})
    assert engine.put_detection_event(with_number(json.dumps(signed_raw(content, SIGNER, number)), number)) is None
    text = engine.get_detection_events(None)
    return [member_text(text, "cohort_cell"), member_text(text, "conformity_payload")]


def calibration_bundle(engine, number):
    register_key(engine)
    rec = bundle(1)
    content = dict(unsigned(rec), projection_metadata={"n": N}, cohort_centroids={"n": N})
    content.pop("is_current"), content.pop("inserted_at")
    signed_rec = dict(signed_raw(content, SIGNER, number), is_current=True, inserted_at=rec["inserted_at"])
    assert engine.put_calibration_bundle(with_number(json.dumps(signed_rec), number)) is None
    text = engine.get_current_calibration_bundle()
    return [member_text(text, "projection_metadata"), member_text(text, "cohort_centroids")]


def edge_event(engine, number):
    register_key(engine)
    register_key(engine, SUBJECT)
    e = {k: v for k, v in edge().items() if k not in ("signature", "signature_verified", "vazariv_row_hash")}
    e["evidence"] = {"n": N}
    signature = SIGNER.ed.sign(with_number(canonical(e).decode(), number).encode())
    e.update(signature=base64.b64encode(signature).decode(), signature_verified=False, vazariv_row_hash="hash-1")
    engine.put_edge_detection_event(with_number(json.dumps(e), number))
    text = engine.get_edge_detection_events(None)
    assert json.loads(text)[0]["signature_verified"] is True
    return [member_text(text, "evidence")]


def certificate(engine, number):
    cert = {"wa_id": "wa1", "name": "A", "role": "authority", "pubkey": "pk", "jwt_kid": "kid", "scopes": [N],
            "created": "2026-03-01T12:00:00Z", "oauth_links": {"n": N}, "custom_permissions": {"n": N},
            "adapter_metadata": {"n": N}}
    assert engine.wa_cert_upsert(with_number(json.dumps(cert), number)) is None
    text = engine.wa_cert_get("wa1")
    return [member_text(text, k) for k in ("oauth_links", "scopes", "custom_permissions", "adapter_metadata")]


SIGNED_JSON = [("get_trace_detail", trace_step), ("get_detection_events", detection_event),
               ("get_current_calibration_bundle", calibration_bundle), ("get_edge_detection_events", edge_event),
               ("wa_cert_get", certificate)]


@pytest.mark.parametrize("number", ["-0", "-0.0", "1E+2", "1e400"])
@pytest.mark.parametrize("name, write_and_read", SIGNED_JSON, ids=[c[0] for c in SIGNED_JSON])
def test_signed_json_reads_back_with_its_number_text(store, name, write_and_read, number):
    engine, _ = store
    for text in write_and_read(engine, number):
        assert text.endswith(f'"n":{number}}}') or text == f"[{number}]", text


# ---------------------------------------------------------------------------------------------
# Doubles a caller gives, read back as given: -0.0 keeps its sign, whole and subnormal doubles their value.


def attestation_weight(engine, db, value):
    for key in (attestations.ATTESTER, attestations.SUBJECT):
        engine.put_public_key(attestations.text(attestations.record(key)))
    assert attestations.put(engine, attestations.attestation(weight=value)) is None
    [row] = attestations.issued(engine)
    return row["weight"]


def edge_weight(engine, db, value):
    engine.nuvragraph_upsert_edge(graph.edge("a", "t", weight=value))
    [e] = graph.edges_of(engine, "a")
    return e["weight"]


def correlation_metric_value(engine, db, value):
    correlations.put(engine, metric_value=value, correlation_type="metric", metric_name="m")
    return correlations.get(engine)["metric_value"]


def credit_balance(engine, db, value):
    node_ledgers.add_contribution(db, node_ledgers.C1)
    assert engine.nuvranode_update_credits_ledger(json.dumps(node_ledgers.credits(balance=value))) is None
    return node_ledgers.get_credits(engine)["balance"]


def expertise(engine, db, value):
    node_ledgers.add_contribution(db, node_ledgers.C1)
    assert engine.nuvranode_update_expertise_ledger(json.dumps(node_ledgers.expertise(value=value))) is None
    return node_ledgers.get_expertise(engine)["expertise"]


DOUBLES = [attestation_weight, edge_weight, correlation_metric_value, credit_balance, expertise]


@pytest.mark.parametrize("value", [-0.0, 0.0, 5e-324, 0.1, 1.0])  # in every column's range, expertise's too
@pytest.mark.parametrize("write_and_read", DOUBLES, ids=[f.__name__ for f in DOUBLES])
def test_a_callers_double_reads_back_as_given(store, write_and_read, value):
    engine, db = store
    got = write_and_read(engine, db, value)
    assert got == value and math.copysign(1.0, got) == math.copysign(1.0, value), got


DOUBLES_MIGRATION = (pathlib.Path(__file__).resolve().parent.parent / "src" / "store" / "migrations" / "sqlite" /
                     "V147__doubles_keep_their_sign.sql")
GRANTERS_MIGRATION = DOUBLES_MIGRATION.with_name("V163__delegations_from_keys_named_user.sql")
SIGNERS_MIGRATION = DOUBLES_MIGRATION.with_name("V168__attestations_by_signer.sql")
BOTH_KEYS_MIGRATION = DOUBLES_MIGRATION.with_name("V170__signers_known_by_both_keys.sql")


def test_the_tables_built_again_keep_their_rows_and_what_names_them(store, backend):
    """Run over a store holding rows, the SQLite migration that moves the doubles keeps every row, its
    values and the canonical binding that names an attestation."""
    engine, db = store
    attestation_weight(engine, db, -0.0)
    edge_weight(engine, db, 2.5)
    [row] = attestations.issued(engine)
    bindings = db.table("reruzuver", "identity_canonical_binding")
    db.execute(f"INSERT INTO {bindings} (federation_key_id, canonical_identity_hash, binding_attestation_id) "
               "VALUES (?, 'h', ?)", (attestations.ATTESTER.key_id, row["attestation_id"]))
    if backend == "sqlite":
        # The table it builds again is the one of its day: a column a later migration added comes
        # back as that migration adds it, and the triggers of another table that name it are made
        # again after it (a table renamed while a trigger names a table that is gone fails).
        granter_triggers = [f"federation_keys_granter_named_user_{w}" for w in ("ins", "upd", "del")]
        granter_triggers += ["federation_keys_signer_moves", "federation_statement_key_ids_subject_ins"]
        db.conn.executescript("BEGIN;\n" + "".join(f"DROP TRIGGER {t};\n" for t in granter_triggers) +
                              f"{DOUBLES_MIGRATION.read_text()}\n"
                              "ALTER TABLE federation_attestations ADD COLUMN sent_attestation_id TEXT;\n"
                              f"{GRANTERS_MIGRATION.read_text()}\n{SIGNERS_MIGRATION.read_text()}\n"
                              f"{BOTH_KEYS_MIGRATION.read_text()}\nCOMMIT;")
    assert [tuple(r) for r in db.execute(f"SELECT {db.as_text('binding_attestation_id')} FROM {bindings}")] == [
        (row["attestation_id"],)]
    assert attestations.issued(engine) == [row] and math.copysign(1.0, row["weight"]) == -1.0
    assert [e["weight"] for e in graph.edges_of(engine, "a")] == [2.5]
