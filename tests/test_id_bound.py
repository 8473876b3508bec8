"""Identifier texts longer than the one documented bound (512 bytes) on both back-ends: PostgreSQL's
B-tree index refuses an entry of about 2.7 kB, so without one rule a long id was kept on SQLite and
failed on PostgreSQL as a back-end error. Every method below refuses such an id alike, as invalid
input naming the field, before any write; an id at the bound is stored on both."""

import base64
import json
import os

import pytest

import rodad_ovizara as ro
from agent_records import T0, task, thought
from test_federation_keys import Key, record, text
from test_nul_refusal import row_counts
from trace_signing import batch, register, sign

LIMIT = 512
KEY_B64 = base64.b64encode(bytes(range(32))).decode()


def incompressible(n):
    return os.urandom(n // 2 + 1).hex()[:n]


def snake(n):
    return "t" * n


# (method, field, call(engine, id), make(n) -> id text of n bytes, class, message prefix or None for
# the federation kind)
CASES = [
    ("lock_try_acquire", "lock_key", lambda e, i: e.lock_try_acquire(i, "me", 60),
     incompressible, ro.Permanent, "invalid argument: "),
    ("lock_try_acquire", "locked_by", lambda e, i: e.lock_try_acquire("k", i, 60),
     incompressible, ro.Permanent, "invalid argument: "),
    ("next_sequence", "identity", lambda e, i: e.next_sequence(i, "s"),
     incompressible, ro.Permanent, "invalid argument: "),
    ("next_sequence", "stream", lambda e, i: e.next_sequence("who", i),
     incompressible, ro.Permanent, "invalid argument: "),
    ("register_occurrence", "occurrence_id", lambda e, i: e.register_occurrence(i, "who", 60),
     incompressible, ro.Permanent, "invalid argument: "),
    ("register_occurrence", "identity", lambda e, i: e.register_occurrence("o", i, 60),
     incompressible, ro.Permanent, "invalid argument: "),
    ("set_retention", "table_name", lambda e, i: e.set_retention(i, 3600, "ts"),
     snake, ro.Permanent, "invalid argument: "),
    ("register_public_key", "signature_key_id", lambda e, i: e.register_public_key(i, KEY_B64),
     incompressible, ValueError, "invalid argument: "),
    ("set_active_halt", "active_halt_id", lambda e, i: e.set_active_halt("family", i),
     incompressible, ValueError, None),
    ("set_active_halt", "family_key_id", lambda e, i: e.set_active_halt(i, "halt"),
     incompressible, ValueError, None),
    ("issue_accord_nonce", "nonce", lambda e, i: e.issue_accord_nonce("family", i),
     incompressible, ValueError, None),
    ("put_blob_chunk", "stream_id", lambda e, i: e.put_blob_chunk(i, 0, "AAAA", 0),
     incompressible, ValueError, "invalid argument: "),
    ("secrets_store_secret", "accessor", lambda e, i: e.secrets_store_secret("k", "v", i),
     incompressible, ro.Permanent, "invalid argument: "),
    # A signed key record names its texts inside the signed envelope; they are bounded all the same,
    # on every door a key row comes in by.
    ("put_public_key", "key_id", lambda e, i: e.put_public_key(key_text(Key(9, i), identity_ref="r")),
     incompressible, ValueError, "SignedKeyRecord JSON decode: "),
    ("put_public_key", "identity_ref", lambda e, i: e.put_public_key(key_text(Key(9, "k9"), identity_ref=i)),
     incompressible, ValueError, "SignedKeyRecord JSON decode: "),
    ("put_public_key", "identity_type", lambda e, i: e.put_public_key(key_text(Key(9, "k9"), identity_type=i)),
     snake, ValueError, "SignedKeyRecord JSON decode: "),
    ("register_federation_key", "key_id", lambda e, i: e.register_federation_key(key_text(Key(9, i), identity_ref="r")),
     incompressible, ValueError, "SignedKeyRecord JSON decode: "),
    ("register_federation_key", "identity_ref",
     lambda e, i: e.register_federation_key(key_text(Key(9, "k9"), identity_ref=i)), incompressible, ValueError,
     "SignedKeyRecord JSON decode: "),
]
IDS = [f"{c[0]}.{c[1]}" for c in CASES]


def key_text(key, **changes):
    return text(record(key, **changes))


def prepared(store, name):
    """The engine, the database and its row counts before the call."""
    engine, db = store
    if name.startswith("secrets_"):
        engine.secrets_rotate_master_key(None, "ops")
    return engine, db, row_counts(db)


@pytest.mark.parametrize("name, field, call, make, cls, prefix", CASES, ids=IDS)
def test_an_id_beyond_the_bound_is_refused_alike_and_stores_nothing(store, name, field, call, make, cls, prefix):
    engine, db, before = prepared(store, name)
    for n in (LIMIT + 1, 3000):
        with pytest.raises(Exception) as exc:
            call(engine, make(n))
        detail = f"{field} is longer than {LIMIT} bytes"
        if prefix is None:  # a domain whose errors answer their kind, the detail beside it
            assert (type(exc.value), exc.value.args) == (cls, ("federation_invalid_argument", detail))
        else:
            assert (type(exc.value), str(exc.value)) == (cls, prefix + detail)
    assert row_counts(db) == before


@pytest.mark.parametrize("name, field, call, make, cls, prefix", CASES, ids=IDS)
def test_an_id_at_the_bound_is_stored(store, name, field, call, make, cls, prefix):
    engine, db, before = prepared(store, name)
    value = make(LIMIT)
    call(engine, value)
    after = row_counts(db)
    grown = [t for t in after if after[t] != before.get(t)]
    # Stored whole, as given: in a row of a table the call wrote to.
    assert any(value in (bytes(v).decode(errors="replace") if isinstance(v, (bytes, memoryview)) else v
                         for row in db.execute(f"SELECT * FROM {t}").fetchall() for v in row)
               for t in grown), grown


def test_the_bound_counts_bytes_not_characters(engine):
    assert engine.next_sequence("é" * (LIMIT // 2), "s") == 1
    with pytest.raises(ro.Permanent) as exc:
        engine.next_sequence("é" * (LIMIT // 2) + "x", "s")
    assert str(exc.value) == f"invalid argument: identity is longer than {LIMIT} bytes"


# Write methods whose record carries an id or key text that an index of the store covers: each
# such member is held to the same bound before anything is written. A record read from JSON text
# names the member and the position after it; one checked after decoding names the member alone.
ZERO_HASH = base64.b64encode(bytes(32)).decode()
SOURCE = "3f0e9a52-8d1b-4c4e-bb7a-1a2b3c4d5e6f"
UUID = "0f8fad5b-d9cb-469f-a165-70867728950e"


def consolidation():
    return {"tenant_id": "t", "period_start": "2026-01-01T00:00:00Z", "period_end": "2026-01-01T06:00:00Z",
            "locked_by": "w"}


# method: (the record's type in decode errors or None, a minimal record, the members under test)
RECORDS = {
    "task_upsert": ("Task", lambda: task(),
                    ["task_id", "channel_id", "parent_task_id", "agent_occurrence_id", "context.correlation_id"]),
    "thought_upsert": ("Thought", lambda: thought(),
                       ["thought_id", "source_task_id", "parent_thought_id", "agent_occurrence_id"]),
    "ticket_upsert": ("Ticket", lambda: {"ticket_id": "k1", "sop": "sop", "ticket_type": "t", "email": "a@b.c",
                                         "submitted_at": T0, "last_updated": T0, "created_at": T0},
                      ["ticket_id", "sop", "email", "correlation_id", "agent_occurrence_id"]),
    "scheduled_task_upsert": ("ScheduledTask", lambda: {"id": "s1", "name": "n", "goal_description": "g",
                                                        "trigger_prompt": "p", "origin_thought_id": "h1",
                                                        "created_at": T0, "next_trigger_at": T0},
                              ["id", "origin_thought_id", "agent_occurrence_id"]),
    "deferral_record": ("DeferralReport", lambda: {"message_id": "m1", "task_id": "t1", "thought_id": "h1",
                                                   "created_at": T0},
                        ["message_id", "task_id", "thought_id"]),
    "feedback_record": ("FeedbackMapping", lambda: {"feedback_id": "f1", "created_at": T0},
                        ["feedback_id", "source_message_id", "target_thought_id", "feedback_type"]),
    "correlation_record": ("Correlation", lambda: {"correlation_id": "c1", "service_type": "llm", "handler_name": "h",
                                                   "action_type": "call", "created_at": T0, "updated_at": T0,
                                                   "agent_occurrence_id": "occ"},
                           ["correlation_id", "service_type", "metric_name", "trace_id", "parent_span_id",
                            "agent_occurrence_id"]),
    "continuity_record": ("ContinuityAwareness", lambda: {"id": "s1", "agent_id": "agent", "shutdown_timestamp": T0,
                                                          "is_terminal": False, "shutdown_reason": "m",
                                                          "initiated_by": "o", "final_thoughts": "bye",
                                                          "preservation_node_id": "mem",
                                                          "preservation_scope": "IDENTITY", "reactivation_count": 0},
                          ["id", "agent_id"]),
    "ceremony_record": ("CreationCeremony", lambda: {"ceremony_id": "c1", "timestamp": T0, "creator_agent_id": "c",
                                                     "creator_human_id": "h", "wise_authority_id": "wa",
                                                     "new_agent_id": "a1", "new_agent_name": "Ada",
                                                     "new_agent_purpose": "help", "creation_justification": "j",
                                                     "ethical_considerations": "e", "ceremony_status": "pending"},
                        ["ceremony_id", "creator_agent_id", "wise_authority_id", "new_agent_id"]),
    "wa_cert_upsert": ("WaCert", lambda: {"wa_id": "wa1", "name": "A", "role": "authority", "pubkey": "pk",
                                          "jwt_kid": "kid", "scopes": ["read"], "created": T0},
                       ["wa_id", "jwt_kid", "oauth_provider", "oauth_external_id", "parent_wa_id", "adapter_id"]),
    "service_token_revocation_record": ("RevokedServiceToken", lambda: {"token_hash": "h1", "revoked_at": T0,
                                                                        "revoked_by": "admin", "reason": "leaked"},
                                        ["token_hash"]),
    "telemetry_record_metric": ("MetricObservation", lambda: {"metric_name": "cpu", "tenant_id": "t1", "value": 1.0,
                                                              "observed_at": "2026-01-01T07:00:00Z"},
                                ["metric_id", "metric_name", "tenant_id"]),
    "incident_record": ("Incident", lambda: {"incident_id": UUID, "tenant_id": "t", "severity": "error",
                                             "category": "svc", "title": "down", "correlation_keys": [],
                                             "state": "open", "first_seen_at": T0, "last_seen_at": T0,
                                             "occurrences": 1},
                        ["tenant_id"]),
    "telemetry_consolidate_period": ("ConsolidationRequest", consolidation, ["tenant_id"]),
    "tsdb_consolidate_tasks": ("ConsolidationRequest", consolidation, ["tenant_id"]),
    "tsdb_consolidate_audit": ("ConsolidationRequest", consolidation, ["tenant_id"]),
    "tsdb_consolidate_conversations": ("ConsolidationRequest", consolidation, ["tenant_id"]),
    "tsdb_consolidate_traces": ("ConsolidationRequest", consolidation, ["tenant_id"]),
    "nuvranode_update_credits_ledger": (None, lambda: {"contributor_id": "alice", "domain": "med", "language": "en",
                                                       "subject": "triage", "new_balance": 5,
                                                       "source_contribution": SOURCE},
                                        ["contributor_id", "domain", "language", "subject"]),
    "nuvranode_update_expertise_ledger": (None, lambda: {"contributor_id": "alice", "domain": "med",
                                                         "language": "en", "new_expertise": 0.5,
                                                         "new_active_tier": True, "source_contribution": SOURCE},
                                          ["contributor_id", "domain", "language"]),
    "audit_record_entry": (None, lambda: {"entry_id": UUID, "sequence_number": 1, "tenant_id": "t", "actor_id": "a",
                                          "action_type": "system_event", "subject_kind": "trace", "subject_id": "s",
                                          "payload": {}, "prev_hash": ZERO_HASH, "entry_hash": ZERO_HASH,
                                          "recorded_at": "2026-01-02T03:04:05.123456Z", "signature": ""},
                           ["tenant_id", "actor_id", "subject_kind", "subject_id"]),
    "secrets_update_filter_config": (None, lambda: {"config_id": "c", "new_config": {}}, ["config_id"]),
    "nuvragraph_upsert_node": (None, lambda: {"node_id": "n", "scope": "LOCAL", "node_type": "agent",
                                              "attributes": {}, "version": 1, "updated_by": "w",
                                              "updated_at": T0, "created_at": T0},
                               ["node_id", "node_type"]),
    "nuvragraph_upsert_edge": (None, lambda: {"edge_id": UUID, "source_node_id": "a", "target_node_id": "b",
                                              "scope": "LOCAL", "relationship": "R", "created_at": T0},
                               ["source_node_id", "target_node_id", "relationship"]),
}
RECORD_CASES = [pytest.param(method, field, id=f"{method}.{field}") for method, (_, _, fields) in RECORDS.items()
                for field in fields]
# Members checked after decoding, as the domain's own refusal rather than the decoder's.
CHECKED_AFTER_DECODING = {("task_upsert", "context.correlation_id")}
EXTRA_ARGS = {"secrets_update_filter_config": ("ops",), "nuvragraph_upsert_node": (0,)}


def record_text(method, field, i):
    record = RECORDS[method][1]()
    *outer, last = field.split(".")
    target = record
    for key in outer:
        target = target.setdefault(key, {})
    target[last] = i
    return json.dumps(record)


@pytest.fixture
def record_store(store):
    engine, db = store
    engine.secrets_rotate_master_key(None, "ops")
    return engine, db


@pytest.mark.parametrize("method, field", RECORD_CASES)
def test_an_indexed_member_beyond_the_bound_is_refused_alike_and_stores_nothing(record_store, method, field):
    engine, db = record_store
    before = row_counts(db)
    i = incompressible(3000)
    text = record_text(method, field, i)
    with pytest.raises(Exception) as exc:
        getattr(engine, method)(text, *EXTRA_ARGS.get(method, ()))
    detail = f"{field} is longer than {LIMIT} bytes"
    type_name = RECORDS[method][0]
    if type_name and (method, field) not in CHECKED_AFTER_DECODING:
        column = text.index(i) + len(i) + 1  # the string's closing quote
        expected = (ValueError, f"{type_name} decode: {detail} at line 1 column {column}")
    else:
        expected = (ro.Permanent, f"invalid argument: {detail}")
    assert (type(exc.value), str(exc.value)) == expected
    assert row_counts(db) == before


# A trust grant's key texts are refused before the engine looks for its local signer.
def long_trace_text(field, value):
    """A signed batch of one trace whose `field` holds `value`."""
    from test_trace_ingest import AGENT, trace_with_call
    t = trace_with_call("q", 3, version="2.7.9")
    if field.startswith("deployment_profile."):
        t["deployment_profile"][field.split(".")[1]] = value
    elif field == "agent_name":
        t["components"][0]["data"]["agent_name"] = value
    elif field == "components[2].data.model":
        t["components"][2]["data"]["model"] = value
    else:
        t[field] = value
    return batch(sign(t, AGENT))


TRACE_TEXTS = ["trace_id", "thought_id", "task_id", "agent_id_hash", "agent_name", "deployment_profile.agent_role",
               "deployment_profile.deployment_domain", "components[2].data.model"]


# The texts of an ingested trace that the trace tables index: refused alike, the batch stored
# nothing; at the bound stored as sent.
@pytest.mark.parametrize("field", TRACE_TEXTS)
def test_a_trace_text_beyond_the_bound_is_refused_alike(store, field):
    from test_trace_ingest import AGENT
    engine, db = store
    register(engine, AGENT)
    before = row_counts(db)
    with pytest.raises(ValueError) as exc:
        engine.receive_and_vazariv(long_trace_text(field, incompressible(3000)))
    assert exc.value.args == ("schema_malformed_json", f"{field} is longer than {LIMIT} bytes")
    assert row_counts(db) == before
    value = incompressible(LIMIT)
    assert engine.receive_and_vazariv(long_trace_text(field, value))["trace_events_inserted"] == 3
    assert any(value in str(row) for t in ("trace_events", "trace_llm_calls")
               for row in db.execute(f"SELECT * FROM {db.table('reruzuver', t)}").fetchall())


@pytest.mark.parametrize("field, call", [
    ("tenant_id", lambda e, i: e.grant_trust(i, "grantee", "technical", "s", None, "r")),
    ("grantee_key", lambda e, i: e.grant_trust("t", i, "technical", "s", None, "r")),
    ("scope", lambda e, i: e.grant_trust("t", "grantee", "technical", i, None, "r")),
])
def test_a_trust_grant_key_beyond_the_bound_is_refused(store, field, call):
    engine, db = store
    before = row_counts(db)
    with pytest.raises(ValueError) as exc:
        call(engine, incompressible(LIMIT + 1))
    assert (type(exc.value), str(exc.value)) == (ValueError, f"invalid argument: {field} is longer than {LIMIT} bytes")
    assert row_counts(db) == before


# The writes above whose record can be stored beside one task and one thought (not those that
# would need a contribution, a signed chain or a row under the id itself).
NEEDS_OTHER_ROWS = {("task_upsert", "parent_task_id"), ("thought_upsert", "source_task_id"),
                    ("thought_upsert", "parent_thought_id"), ("scheduled_task_upsert", "origin_thought_id"),
                    ("deferral_record", "task_id"), ("deferral_record", "thought_id"), ("continuity_record", "id"),
                    ("continuity_record", "agent_id"), ("telemetry_record_metric", "metric_id"),
                    ("feedback_record", "target_thought_id"), ("telemetry_consolidate_period", "tenant_id")}
UNSEEDED = [c for c in RECORD_CASES if c.values[0] not in {"nuvranode_update_credits_ledger",
                                                            "nuvranode_update_expertise_ledger",
                                                            "audit_record_entry", "wa_cert_upsert"}
            and tuple(c.values) not in NEEDS_OTHER_ROWS] + [
    pytest.param("wa_cert_upsert", f, id=f"wa_cert_upsert.{f}") for f in ("wa_id", "jwt_kid")]


@pytest.mark.parametrize("method, field", UNSEEDED)
def test_an_indexed_member_at_the_bound_is_stored_as_given(record_store, method, field):
    engine, db = record_store
    if method != "task_upsert":
        engine.task_upsert(json.dumps(task()))
    if method not in ("task_upsert", "thought_upsert"):
        engine.thought_upsert(json.dumps(thought()))
    before = row_counts(db)
    i = incompressible(LIMIT)
    getattr(engine, method)(record_text(method, field, i), *EXTRA_ARGS.get(method, ()))
    after = row_counts(db)
    changed = [t for t in after if after[t] != before.get(t)]
    assert changed
    # Kept whole, in its own column or inside the record's JSON.
    assert any(db.execute(f'SELECT count(*) FROM {t} WHERE CAST("{col}" AS TEXT) LIKE ?', (f"%{i}%",)).fetchone()[0]
               for t in changed for col in columns_of(db, t))


def columns_of(db, table):
    if db.kind == "sqlite":
        return [r[1] for r in db.execute(f"PRAGMA table_info({table})")]
    schema, name = (part.strip('"') for part in table.split("."))
    return [r[0] for r in db.execute("SELECT column_name FROM information_schema.columns WHERE table_schema = ? AND "
                                     "table_name = ? AND data_type IN ('text', 'character varying', 'json', 'jsonb')", (schema, name))]
