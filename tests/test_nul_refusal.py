"""Text holding NUL (U+0000) on both back-ends: every method that would store or look it up refuses it
before any store work with the invalid-argument error of its own domain (Permanent, or ValueError
where the domain raises that for invalid input), the same on SQLite and PostgreSQL, and stores
nothing. PostgreSQL cannot hold the character; SQLite would, so without one rule a retry loop
would spin on PostgreSQL's back-end error while SQLite kept the text."""

import json

import pytest

import rodad_ovizara as ro

N = "a\0b"


def J(**members):
    return json.dumps(members)  # a NUL in a JSON argument travels as \u0000


# (method, call, class, message): the NUL is in the one text argument the row names. A message
# given as a tuple is the exception's arguments: the kind of a domain whose errors answer their
# kind, then the detail naming the field.
CASES = [
    ("audit_verify_chain", lambda e: e.audit_verify_chain(N, 0, 1),
     ro.Permanent, 'invalid argument: tenant_id holds a NUL byte'),
    ("audit_next_chain_position", lambda e: e.audit_next_chain_position(N),
     ValueError, ('audit_invalid_argument', 'tenant_id holds a NUL byte')),
    ("audit_chain_proof", lambda e: e.audit_chain_proof(N),
     ValueError, 'invalid argument: trace_id holds a NUL byte'),
    ("current_sth", lambda e: e.current_sth(N),
     ValueError, ('audit_invalid_argument', 'tenant_id holds a NUL byte')),
    ("audit_list_entries", lambda e: e.audit_list_entries(J(tenant_id=N), None, 10),
     ro.Permanent, 'invalid argument: tenant_id holds a NUL byte'),
    ("lookup_public_key", lambda e: e.lookup_public_key(N),
     ValueError, ('federation_invalid_argument', 'key_id holds a NUL byte')),
    ("lookup_keys_for_identity", lambda e: e.lookup_keys_for_identity(N),
     ValueError, ('federation_invalid_argument', 'identity_ref holds a NUL byte')),
    ("consent_role_json", lambda e: e.consent_role_json(N),
     ValueError, ('federation_invalid_argument', 'key_id holds a NUL byte')),
    ("get_blob_json", lambda e: e.get_blob_json(N),
     ValueError, ('blob_invalid_argument', 'sha256_hex holds a NUL byte')),
    ("has_blob_json", lambda e: e.has_blob_json(N),
     ValueError, ('blob_invalid_argument', 'sha256_hex holds a NUL byte')),
    ("put_blob_chunk", lambda e: e.put_blob_chunk(N, 0, "AAAA", 0),
     ValueError, ('blob_invalid_argument', 'stream_id holds a NUL byte')),
    ("latest_stream_sth", lambda e: e.latest_stream_sth(N),
     ValueError, ('blob_invalid_argument', 'stream_id holds a NUL byte')),
    ("list_delivery_receipts_for", lambda e: e.list_delivery_receipts_for(N, 10),
     ValueError, ('blob_invalid_argument', 'stream_id holds a NUL byte')),
    ("seal_stream", lambda e: e.seal_stream(N),
     ValueError, ('blob_invalid_argument', 'stream_id holds a NUL byte')),
    ("outbound_status", lambda e: e.outbound_status(N),
     ValueError, ('outbound_invalid_argument', 'queue_id holds a NUL byte')),
    ("cancel_outbound", lambda e: e.cancel_outbound(N),
     ValueError, ('outbound_invalid_argument', 'queue_id holds a NUL byte')),
    ("claim_pending_outbound", lambda e: e.claim_pending_outbound(1, 60, N),
     ValueError, ('outbound_invalid_argument', 'claimed_by holds a NUL byte')),
    ("ticket_get", lambda e: e.ticket_get(N),
     ro.Permanent, 'invalid argument: ticket_id holds a NUL byte'),
    ("ticket_upsert", lambda e: e.ticket_upsert(J(ticket_id=N)),
     ro.Permanent, 'invalid argument: ticket_id holds a NUL byte'),
    ("deferral_get", lambda e: e.deferral_get(N),
     ro.Permanent, 'invalid argument: message_id holds a NUL byte'),
    ("deferral_resolve", lambda e: e.deferral_resolve(N, "2026-01-01T00:00:00Z"),
     ro.Permanent, 'invalid argument: message_id holds a NUL byte'),
    ("incident_correlate", lambda e: e.incident_correlate("t", N),
     ro.Permanent, 'invalid argument: key holds a NUL byte'),
    ("incident_record", lambda e: e.incident_record(J(tenant_id=N)),
     ro.Permanent, 'invalid argument: tenant_id holds a NUL byte'),
    ("correlation_get", lambda e: e.correlation_get(N),
     ro.Permanent, 'invalid argument: correlation_id holds a NUL byte'),
    ("correlation_record", lambda e: e.correlation_record(J(correlation_id=N)),
     ro.Permanent, 'invalid argument: correlation_id holds a NUL byte'),
    ("telemetry_list_metrics", lambda e: e.telemetry_list_metrics(J(tenant_id=N), None, 10),
     ro.Permanent, 'invalid argument: tenant_id holds a NUL byte'),
    ("telemetry_list_metrics", lambda e: e.telemetry_list_metrics(J(tenant_id="t", labels_contains={N: 1}), None, 10),
     ro.Permanent, 'invalid argument: "labels_contains.a\\0b" holds a NUL byte'),
    ("nuvragraph_query_nodes", lambda e: e.nuvragraph_query_nodes(J(scope="LOCAL", attributes_contains={N: 1}), None, 10),
     ro.Permanent, 'invalid argument: "attributes_contains.a\\0b" holds a NUL byte'),
    ("tsdb_query_summaries", lambda e: e.tsdb_query_summaries("hourly", N, "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"),
     ValueError, 'invalid argument: tenant_id holds a NUL byte'),
    ("tsdb_consolidate_tasks", lambda e: e.tsdb_consolidate_tasks(J(tenant_id=N)),
     ValueError, 'invalid argument: tenant_id holds a NUL byte'),
    ("get_trust_grant", lambda e: e.get_trust_grant(N),
     ValueError, 'invalid argument: grant_id holds a NUL byte'),
    ("lookup_trust_grant", lambda e: e.lookup_trust_grant(N, "technical", "s"),
     ValueError, 'invalid argument: grantee_key holds a NUL byte'),
    ("federation_lookup_trust", lambda e: e.federation_lookup_trust(N),
     ValueError, ('federation_invalid_argument', 'key holds a NUL byte')),
    ("peer_metadata_for_json", lambda e: e.peer_metadata_for_json(N),
     ValueError, ('federation_invalid_argument', 'key_id holds a NUL byte')),
    ("task_get", lambda e: e.task_get(N),
     ro.Permanent, 'invalid argument: task_id holds a NUL byte'),
    ("thought_get", lambda e: e.thought_get(N),
     ro.Permanent, 'invalid argument: thought_id holds a NUL byte'),
    ("secrets_retrieve_secret", lambda e: e.secrets_retrieve_secret(N, "a"),
     ro.Permanent, 'invalid argument: key holds a NUL byte'),
    ("nuvragraph_get_node", lambda e: e.nuvragraph_get_node(N, "LOCAL"),
     ro.Permanent, 'invalid argument: node_id holds a NUL byte'),
    ("lock_get", lambda e: e.lock_get(N),
     ro.Permanent, 'invalid argument: lock_key holds a NUL byte'),
    ("lock_try_acquire (metadata)", lambda e: e.lock_try_acquire("k", "me", 60, J(k=["x", N])),
     ro.Permanent, 'invalid argument: k holds a NUL byte'),
    ("nuvranode_list_delivery_attestations", lambda e: e.nuvranode_list_delivery_attestations(N),
     ro.Permanent, 'invalid argument: announcement_id holds a NUL byte'),
    ("put_public_key", lambda e: e.put_public_key(J(key_id=N)),
     ValueError, ('federation_invalid_argument', 'key_id holds a NUL byte')),
    ("nuvragraph_upsert_node (attribute value)",
     lambda e: e.nuvragraph_upsert_node(J(node_id="n", attributes={"k": [N]}), 0),
     ro.Permanent, "invalid argument: attributes.k holds a NUL byte"),
    # A key is the caller's text: one holding the NUL is named with its escapes, never raw.
    ("ticket_upsert (key)", lambda e: e.ticket_upsert(json.dumps({N: 1})),
     ro.Permanent, 'invalid argument: "a\\0b" holds a NUL byte'),
    ("ticket_upsert (key under a key)", lambda e: e.ticket_upsert(json.dumps({"x\n": {N: 1}})),
     ro.Permanent, 'invalid argument: "x\\n.a\\0b" holds a NUL byte'),
    ("put_attestation (key)", lambda e: e.put_attestation(json.dumps({"attestation": {N: 1}})),
     ValueError, ('federation_invalid_argument', '"attestation.a\\0b" holds a NUL byte')),
]


def row_counts(db):
    if db.kind == "sqlite":
        names = [r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'").fetchall()]
        tables = [f'"{n}"' for n in names]
    else:
        rows = db.execute("SELECT table_schema, table_name FROM information_schema.tables WHERE table_type = "
                          "'BASE TABLE' AND table_schema NOT IN ('pg_catalog', 'information_schema')").fetchall()
        tables = [f'"{s}"."{t}"' for s, t in rows]
    return {t: db.execute(f"SELECT COUNT(*) FROM {t}").fetchone()[0] for t in tables}


@pytest.mark.parametrize("name, call, cls, message", CASES, ids=[c[0] for c in CASES])
def test_text_holding_nul_is_refused_alike_and_stores_nothing(store, name, call, cls, message):
    engine, db = store
    before = row_counts(db)
    with pytest.raises(Exception) as exc:
        call(engine)
    got = exc.value.args if isinstance(message, tuple) else str(exc.value)
    assert (type(exc.value), got) == (cls, message)
    assert row_counts(db) == before



# A trace batch arrives as bytes, so the texts of its traces are checked where the batch is read:
# a NUL in any of them refuses the whole batch, the same on both back-ends, before any row is
# written. The field is the text's path in the body.
from trace_signing import Key, batch, register, sign, unsigned_trace  # noqa: E402

AGENT = Key(11, "agent-key-11")


def data_of(t, i=1):
    return t["components"][i]["data"]


TRACE_TEXTS = [
    ("trace_id", lambda t: t.update(trace_id=N), "events.trace.trace_id"),
    ("task_id", lambda t: t.update(task_id=N), "events.trace.task_id"),
    ("data string", lambda t: data_of(t).update(note=N), "events.trace.components.data.note"),
    ("data key", lambda t: data_of(t).update({N: 1}), '"events.trace.components.data.a\\0b"'),
    ("string deep in data", lambda t: data_of(t, 0).update(texts=["x", {"deep": [N]}]),
     "events.trace.components.data.texts.deep"),
    ("profile", lambda t: t["deployment_profile"].update(agent_role=N), "events.trace.deployment_profile.agent_role"),
    # A NUL that also keeps the text from reading (a time it cuts short, a word of a closed list it
    # makes unknown or turns into the catch-all word) is refused as the NUL it is.
    ("time", lambda t: t.update(started_at=t["started_at"] + "\0"), "events.trace.started_at"),
    ("step time", lambda t: t["components"][1].update(timestamp="2026-03-01T10:00:01\0Z"),
     "events.trace.components.timestamp"),
    ("trace level", lambda t: t.update(trace_level="generic\0"), "events.trace.trace_level"),
    ("component type", lambda t: t["components"][2].update(component_type="observation\0"),
     "events.trace.components.component_type"),
    ("event type", lambda t: t["components"][0].update(event_type="\0THOUGHT_START"),
     "events.trace.components.event_type"),
]


@pytest.mark.parametrize("pre_verified", [False, True], ids=["verified", "pre_verified"])
@pytest.mark.parametrize("name, mutate, field", TRACE_TEXTS, ids=[c[0] for c in TRACE_TEXTS])
def test_a_trace_text_holding_nul_refuses_the_batch_alike(store, name, mutate, field, pre_verified):
    engine, db = store
    register(engine, AGENT)
    bad = unsigned_trace(trace_id="t-bad")
    mutate(bad)
    body = batch(sign(unsigned_trace(trace_id="t-good"), AGENT), sign(bad, AGENT))
    before = row_counts(db)
    with pytest.raises(Exception) as exc:
        engine.receive_and_vazariv(body, pre_verified=pre_verified)
    assert (type(exc.value), exc.value.args) == (ValueError, ("schema_malformed_json", f"{field} holds a NUL byte"))
    assert row_counts(db) == before


def test_a_nul_in_a_member_no_record_reads_is_stored_without_it(store):
    engine, db = store
    register(engine, AGENT)
    t = sign(unsigned_trace(trace_id="t-relayed", version="2.7.0"), AGENT)
    t["relay_note"] = N
    t["components"][0]["relay_note"] = N
    assert engine.receive_and_vazariv(batch(t, trace_schema_version="2.7.0"))["trace_events_inserted"] == 3


def test_a_trace_text_that_only_spells_the_escape_is_stored(store):
    engine, db = store
    register(engine, AGENT)
    t = unsigned_trace(trace_id="t-\\u0000", version="2.7.0")
    data_of(t).update(note="\\u0000", **{"\\\\u0000": "\\"})
    body = batch(sign(t, AGENT), trace_schema_version="2.7.0")
    assert engine.receive_and_vazariv(body)["trace_events_inserted"] == 3
    table = db.table("reruzuver", "trace_events")
    assert db.execute(f"SELECT DISTINCT trace_id FROM {table}").fetchall() == [("t-\\u0000",)]
