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


# (method, field, call(engine, id), make(n) -> id text of n bytes, class, message prefix, or the kind
# of a domain answering its kind (None for the federation kind))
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
     incompressible, ValueError, "blob_invalid_argument"),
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
    if name == "set_retention":  # a policy names a table that exists (PostgreSQL cuts the name at 63 bytes)
        db.execute(f"CREATE TABLE {snake(LIMIT)} (ts {'TEXT' if db.kind == 'sqlite' else 'TIMESTAMPTZ'})")
    return engine, db, row_counts(db)


@pytest.mark.parametrize("name, field, call, make, cls, prefix", CASES, ids=IDS)
def test_an_id_beyond_the_bound_is_refused_alike_and_stores_nothing(store, name, field, call, make, cls, prefix):
    engine, db, before = prepared(store, name)
    for n in (LIMIT + 1, 3000):
        with pytest.raises(Exception) as exc:
            call(engine, make(n))
        detail = f"{field} is longer than {LIMIT} bytes"
        if prefix is None or prefix.endswith("_invalid_argument"):  # a domain answering its kind, the detail beside it
            assert (type(exc.value), exc.value.args) == (cls, (prefix or "federation_invalid_argument", detail))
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
                        ["tenant_id", "source_component", "filename"]),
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
    # A revocation is a row of its own, kept under the quad it names.
    ("tenant_id", lambda e, i: e.revoke_trust_grant(i, "grantee", "technical", "s")),
    ("grantee_key", lambda e, i: e.revoke_trust_grant("t", i, "technical", "s")),
    ("scope", lambda e, i: e.revoke_trust_grant("t", "grantee", "technical", i)),
    ("tenant_id", lambda e, i: e.backfill_v020_trust_rows(i)),
])
def test_a_trust_grant_key_beyond_the_bound_is_refused(store, field, call):
    engine, db = store
    before = row_counts(db)
    with pytest.raises(ValueError) as exc:
        call(engine, incompressible(LIMIT + 1))
    assert (type(exc.value), str(exc.value)) == (ValueError, f"invalid argument: {field} is longer than {LIMIT} bytes")
    assert row_counts(db) == before


def test_a_revoked_quad_at_the_bound_is_kept_as_given(g):
    from test_trust_grants import GRANTEE
    scope = incompressible(LIMIT)
    g.engine.revoke_trust_grant("t", GRANTEE.key_id, "technical", scope)
    assert [r["scope"] for r in g.rows()] == [scope]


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


# Write methods of the federation, detection, fountain, node and secrets domains whose record or
# arguments carry a text that an index of the store covers (found from the migrations). Each is
# refused beyond the bound alike on both back-ends, before anything is written. A domain whose
# errors answer their kind alone names the field in the WARN line of the refusal.
from test_audit import identity  # noqa: E402,F401 (a fixture)
from test_trust_grants import g  # noqa: E402,F401 (a fixture)
import test_accord as accord  # noqa: E402
import test_cohort_governance as cohort_governance  # noqa: E402
import test_detection as detection  # noqa: E402
import test_fountain as fountain  # noqa: E402
import test_group_records as group_records  # noqa: E402
import test_node_contribution_payloads as payloads  # noqa: E402
import test_node_contributions as contributions  # noqa: E402
import test_node_goals as goals  # noqa: E402
import test_node_governance_records as governance  # noqa: E402
import test_node_votes as votes  # noqa: E402
import test_occurrences as occurrences  # noqa: E402
import test_organizations as organizations  # noqa: E402
import test_outbound_queue as outbound  # noqa: E402
import test_peers as peers  # noqa: E402
import test_secret_detection as secret_detection  # noqa: E402


def register_keys(engine, *keys, **changes):
    for key in keys:
        engine.put_public_key(text(record(key, **changes)))


def add_peer(engine, db):
    engine.add_peer_record_json(peers.payload())


def group_keys(engine, db):
    for key, role in group_records.ROLES.items():
        register_keys(engine, key, identity_type=role)


def goal(engine, declarer=None, **changes):
    """A goal declared by the registered key `declarer` (a fresh one when it is within the bound: an
    unregistered declarer is refused on its own)."""
    g = goals.goal(**changes)
    if declarer is not None:
        if len(declarer) <= LIMIT:
            register_keys(engine, Key(64, declarer), identity_ref="r")
        g["declared_by_key_id"] = declarer
    engine.nuvranode_put_goal_json(json.dumps(g))


def known(engine, key_id):
    """`key_id`, registered when it is within the bound: a removed member is a registered key, and an
    unregistered one is refused on its own."""
    if len(key_id) <= LIMIT:
        register_keys(engine, Key(66, key_id), identity_ref="r")
    return key_id


def seed_group(engine, cohort, two=False):
    group_keys(engine, None)
    m = group_records.member
    members = [m(group_records.M1.key_id, "founder")] + ([m(group_records.M2.key_id)] if two else [])
    cohort_governance.seeded(engine, cohort, members)


def org_keys(engine, db):
    register_keys(engine, organizations.ROOT, organizations.ALICE, organizations.BOB, organizations.CAROL)


def membership(**fields):
    o = organizations
    return o.grant("g-1", o.ALICE, "org_admin", o.ROOT, **fields)


def partner(att="p-1", **more):
    o = organizations
    return o.partner(att, 1, [o.ROOT, o.ALICE], **more)


def proposal(engine, digest):
    p = dict(accord.proposal(), prior_family_digest=digest)
    accord.put(engine, p)


def accord_nonce(engine, db):
    engine.issue_accord_nonce(accord.FAMILY, "n1")


def detector_keys(engine, db):
    detection.register(engine)
    detection.register(engine, detection.SUBJECT)


def occurrence_keys(engine, db):
    register_keys(engine, occurrences.AUTHORITY, occurrences.NODE, occurrences.OTHER)


def outbound_keys(engine, db):
    register_keys(engine, outbound.AUTHORITY, outbound.NODE)


def fountain_keys(engine, db):
    register_keys(engine, fountain.PUBLISHER, fountain.AGGREGATOR)


def contributors(engine, db):
    register_keys(engine, contributions.ALICE, contributions.BOB)


def contribute(engine, subject=None, payload=None):
    cell = {"domain": "health", "language": "en", "subject": "triage"}
    cell.update(subject or {})
    kind = payloads.KEY_GRANT if payload is not None else cell
    contributions.put(engine, contributions.envelope(subject=kind, payload=payload))


def voter(engine, db):
    register_keys(engine, votes.VOTER)
    votes.add_contribution(db, votes.C1)


def vote(engine, **cell):
    engine.nuvranode_cast_vote(json.dumps(votes.envelope(cell={"domain": "med", "language": "en", "subject": "triage",
                                                               **cell})))


def moderator(engine, db):
    from groups_sql import put_group
    g = governance
    register_keys(engine, g.MOD, g.STRANGER, identity_type="user")
    put_group(db, "community", g.COMMUNITY, [(g.MOD.key_id, "founder"), (g.UNREG.key_id, "founder")])


def master_key(engine, db):
    engine.secrets_rotate_master_key(None, "ops")


def summary_node(**attributes):
    node = RECORDS["nuvragraph_upsert_node"][1]()
    node.update(node_type="tsdb_summary", attributes={"metric_name": "cpu", "period_start": T0, **attributes})
    return json.dumps(node)


FED, DERIVED = "federation_invalid_argument", "derived_invalid_argument"
O = organizations
# (method, field, setup(engine, db) or None, call(engine, text), class, the refusal's message or the
# kind of a domain whose errors answer their kind alone)
DOMAIN_CASES = [
    ("add_peer_record_json", "key_id", None, lambda e, i: e.add_peer_record_json(peers.payload(key_id=i)),
     ValueError, FED),
    ("add_peer_record_json", "identity_type", None,
     lambda e, i: e.add_peer_record_json(peers.payload(identity_type=i)), ValueError, FED),
    ("update_peer_alias", "alias", add_peer, lambda e, i: e.update_peer_alias(peers.PEER.key_id, json.dumps(i)),
     ValueError, FED),
    ("update_peer_policy", "cohort_scope", add_peer,
     lambda e, i: e.update_peer_policy(peers.PEER.key_id, json.dumps({"cohort_scope": i, "n": 1})), ValueError, FED),
    ("put_family_json", "family_key_id", group_keys,
     lambda e, i: group_records.put(e, "family", group_records.family(i, [group_records.member(group_records.M1.key_id)])),
     ValueError, FED),
    ("put_community_json", "community_key_id", group_keys,
     lambda e, i: group_records.put(e, "community", group_records.community(i, [group_records.member("m")])),
     ValueError, FED),
    ("nuvranode_put_goal_json", "declared_by_key_id", None, lambda e, i: goal(e, declarer=i), ValueError, FED),
    ("nuvranode_put_goal_json", "scope.cohort_id", lambda e, db: register_keys(e, goals.DECLARER),
     lambda e, i: goal(e, scope={"kind": "cohort", "cohort_id": i}), ValueError, FED),
    ("put_organization", "attestation_id", org_keys, lambda e, i: e.put_organization(O.org(i, O.ROOT), O.KEYS, O.ROOTS),
     ValueError, FED),
    ("put_organization", "org_id", org_keys,
     lambda e, i: e.put_organization(O.org("o-1", O.ROOT, org_id=i), O.KEYS, O.ROOTS), ValueError, FED),
    ("put_org_membership", "attestation_id", org_keys,
     lambda e, i: e.put_org_membership(O.grant(i, O.ALICE, "org_admin", O.ROOT), O.KEYS, O.ROOTS), ValueError, FED),
    ("put_org_membership", "org_id", org_keys,
     lambda e, i: e.put_org_membership(membership(org_id=i), O.KEYS, O.ROOTS), ValueError, FED),
    ("put_org_membership", "user_id", org_keys,
     lambda e, i: e.put_org_membership(membership(user_id=i), O.KEYS, O.ROOTS), ValueError, FED),
    ("put_partner_record", "attestation_id", org_keys, lambda e, i: e.put_partner_record(partner(i), O.ROSTER),
     ValueError, FED),
    ("put_partner_record", "license_id", org_keys,
     lambda e, i: e.put_partner_record(partner(license_id=i), O.ROSTER), ValueError, FED),
    ("put_accord_proposal_json", "proposal.prior_family_digest", accord_nonce, proposal, ValueError, FED),
    ("cohort_add_member", "key_id", lambda e, db: seed_group(e, "community"),
     lambda e, i: e.cohort_add_member("community", group_records.GROUP.key_id, json.dumps(group_records.member(i))),
     ValueError, FED),
    ("cohort_add_member (affiliations)", "key_id", lambda e, db: seed_group(e, "affiliations"),
     lambda e, i: e.cohort_add_member("affiliations", group_records.GROUP.key_id, json.dumps(group_records.member(i))),
     ValueError, FED),
    ("cohort_revoke_member", "removed_key_id", lambda e, db: seed_group(e, "family"),
     lambda e, i: e.cohort_revoke_member("family", group_records.GROUP.key_id, known(e, i),
                                         cohort_governance.revoke_terms()),
     ValueError, FED),
    ("cohort_revoke_member (community)", "removed_key_id", lambda e, db: seed_group(e, "community"),
     lambda e, i: e.cohort_revoke_member("community", group_records.GROUP.key_id, known(e, i),
                                         cohort_governance.revoke_terms()),
     ValueError, FED),
    ("cohort_swap_member", "key_id", lambda e, db: seed_group(e, "community", two=True),
     lambda e, i: e.cohort_swap_member("community", group_records.GROUP.key_id, group_records.M2.key_id,
                                       json.dumps(group_records.member(i)), cohort_governance.revoke_terms()),
     ValueError, FED),
    ("cohort_swap_member", "out_key_id", lambda e, db: seed_group(e, "community", two=True),
     lambda e, i: e.cohort_swap_member("community", group_records.GROUP.key_id, known(e, i),
                                       json.dumps(group_records.member("k-in")), cohort_governance.revoke_terms()),
     ValueError, FED),
    ("put_detection_event", "trace_id", detector_keys,
     lambda e, i: detection.put(e, detection.event(trace_id=i)), ValueError, DERIVED),
    ("put_detection_event", "detector", detector_keys,
     lambda e, i: detection.put(e, detection.event(detector=i)), ValueError, DERIVED),
    ("put_calibration_bundle", "projection_version", detector_keys,
     lambda e, i: detection.put_bundle(e, detection.bundle(1, projection_version=i)), ValueError, DERIVED),
    ("put_edge_detection_event", "tenant_id", detector_keys,
     lambda e, i: detection.put_edge(e, detection.edge(1, tenant_id=i)), ValueError, DERIVED),
    # A subject, an identity or an occurrence, and a destination are registered keys (refused on their
    # own when they are not).
    ("put_edge_detection_event", "subject_key_id", detector_keys,
     lambda e, i: detection.put_edge(e, detection.edge(1, subject_key_id=known(e, i))), ValueError, DERIVED),
    ("put_identity_occurrence_json", "identity_key_id", occurrence_keys,
     lambda e, i: e.put_identity_occurrence_json(occurrences.binding(identity_key_id=known(e, i))), ValueError, FED),
    ("put_identity_occurrence_json", "occurrence_key_id", occurrence_keys,
     lambda e, i: e.put_identity_occurrence_json(occurrences.binding(occurrence_key_id=known(e, i))), ValueError, FED),
    ("enqueue_outbound", "destination_key_id", outbound_keys,
     lambda e, i: outbound.enqueue(e, destination_key_id=known(e, i)), ValueError,
     ("outbound_invalid_argument", "destination_key_id is longer than 512 bytes")),
    ("put_fountain_content", "content_id", fountain_keys,
     lambda e, i: fountain.put(e, fountain.manifest(cid=i), fountain.symbols(i, ids=(0,))), ValueError,
     "decode manifest_json: content_id is longer than 512 bytes"),
    ("put_fountain_content", "corpus_kind", fountain_keys,
     lambda e, i: fountain.put(e, fountain.manifest(kind=i), fountain.symbols(ids=(0,))), ValueError,
     "decode manifest_json: corpus_kind is longer than 512 bytes"),
    # An aggregate's id is its manifest's content id.
    ("put_aggregated_tier", "content_id", fountain_keys,
     lambda e, i: fountain.put_agg(e, fountain.agg(aid=i), aid=i), ValueError,
     "decode manifest_json: content_id is longer than 512 bytes"),
    ("nuvranode_put_contribution", "subject.domain", contributors, lambda e, i: contribute(e, {"domain": i}),
     ro.Permanent, "invalid argument: subject.domain is longer than 512 bytes"),
    ("nuvranode_put_contribution", "subject.language", contributors, lambda e, i: contribute(e, {"language": i}),
     ro.Permanent, "invalid argument: subject.language is longer than 512 bytes"),
    ("nuvranode_put_contribution", "recipient_key_id", contributors,
     lambda e, i: contribute(e, payload=payloads.grant(recipient_key_id=i)),
     ro.Permanent, "invalid argument: recipient_key_id is longer than 512 bytes"),
    ("nuvranode_put_contribution", "stream_id", contributors,
     lambda e, i: contribute(e, payload=payloads.stream_grant(stream_id=i)),
     ro.Permanent, "invalid argument: stream_id is longer than 512 bytes"),
    ("nuvranode_cast_vote", "cell.domain", voter, lambda e, i: vote(e, domain=i),
     ro.Permanent, "invalid argument: cell.domain is longer than 512 bytes"),
    ("nuvranode_cast_vote", "cell.language", voter, lambda e, i: vote(e, language=i),
     ro.Permanent, "invalid argument: cell.language is longer than 512 bytes"),
    ("nuvranode_put_moderation_event", "target_contributor", moderator,
     lambda e, i: governance.put(e, "event", governance.governance("event", UUID, i)),
     ro.Permanent, "invalid argument: target_contributor is longer than 512 bytes"),
    # A summary node's metric and period are indexed as texts of its attributes.
    ("nuvragraph_upsert_node", "attributes.metric_name", master_key,
     lambda e, i: e.nuvragraph_upsert_node(summary_node(metric_name=i), 0),
     ro.Permanent, "invalid argument: attributes.metric_name is longer than 512 bytes"),
    ("nuvragraph_upsert_node", "attributes.period_start", master_key,
     lambda e, i: e.nuvragraph_upsert_node(summary_node(period_start=i), 0),
     ro.Permanent, "invalid argument: attributes.period_start is longer than 512 bytes"),
    ("secrets_store_detected_secret", "detected_pattern", master_key,
     lambda e, i: e.secrets_store_detected_secret(secret_detection.detected(detected_pattern=i), "agent"),
     ro.Permanent, "invalid argument: detected_pattern is longer than 512 bytes"),
    ("secrets_store_detected_secret", "source_message_id", master_key,
     lambda e, i: e.secrets_store_detected_secret(secret_detection.detected(source_message_id=i), "agent"),
     ro.Permanent, "invalid argument: source_message_id is longer than 512 bytes"),
]
DOMAIN_IDS = [f"{c[0]}.{c[1]}" for c in DOMAIN_CASES]


def set_up(store, setup):
    engine, db = store
    if setup is not None:
        setup(engine, db)
    return engine, db


@pytest.mark.parametrize("name, field, setup, call, cls, message", DOMAIN_CASES, ids=DOMAIN_IDS)
def test_a_domain_refuses_an_indexed_text_beyond_the_bound_alike(store, capfd, name, field, setup, call, cls,
                                                                  message):
    engine, db = set_up(store, setup)
    before = row_counts(db)
    detail = f"{field} is longer than {LIMIT} bytes"
    for n in (LIMIT + 1, 3000):
        capfd.readouterr()
        with pytest.raises(Exception) as exc:
            call(engine, incompressible(n))
        if message in (FED, DERIVED):
            assert (type(exc.value), exc.value.args) == (cls, (message,))
            assert f"error=invalid argument: {detail} kind={message}" in capfd.readouterr().err
        elif isinstance(message, tuple):  # the binding's refusal: the detail beside the kind
            assert (type(exc.value), exc.value.args) == (cls, message)
        else:
            assert (type(exc.value), str(exc.value)) == (cls, message)
    assert row_counts(db) == before


@pytest.mark.parametrize("name, field, setup, call, cls, message", DOMAIN_CASES, ids=DOMAIN_IDS)
def test_a_domain_stores_an_indexed_text_at_the_bound_as_given(store, name, field, setup, call, cls, message):
    engine, db = set_up(store, setup)
    value = incompressible(LIMIT)
    call(engine, value)
    assert any(value in str(row) for t in row_counts(db) for row in db.execute(f"SELECT * FROM {t}").fetchall())


# A JSON member that an expression index reads as text is bounded by its JSON text when it is not a
# string: each string in it is short, the whole is not.
@pytest.mark.parametrize("name, field, setup, call, cls, message", [
    ("update_peer_policy", "cohort_scope", add_peer,
     lambda e, v: e.update_peer_policy(peers.PEER.key_id, json.dumps({"cohort_scope": v})), ValueError, FED),
    ("nuvragraph_upsert_node", "attributes.metric_name", master_key,
     lambda e, v: e.nuvragraph_upsert_node(summary_node(metric_name=v), 0),
     ro.Permanent, "invalid argument: attributes.metric_name is longer than 512 bytes"),
], ids=["update_peer_policy.cohort_scope", "nuvragraph_upsert_node.attributes.metric_name"])
def test_an_indexed_member_that_is_no_string_is_bounded_by_its_text(store, capfd, name, field, setup, call, cls,
                                                                     message):
    engine, db = set_up(store, setup)
    before = row_counts(db)
    capfd.readouterr()
    with pytest.raises(Exception) as exc:
        call(engine, {"parts": [incompressible(500) for _ in range(6)]})
    if message == FED:
        assert (type(exc.value), exc.value.args) == (cls, (message,))
        assert f"error=invalid argument: {field} is longer than {LIMIT} bytes kind={message}" in capfd.readouterr().err
    else:
        assert (type(exc.value), str(exc.value)) == (cls, message)
    assert row_counts(db) == before
    call(engine, {"parts": ["a", "b"]})


# Operations that come in through the directory capsule: the texts make the table's key.
def destination_op(field, value):
    from test_directory_ops_peers import destination
    return {"PutTransportDestination": {"destination": destination("occ-a", "wss://a", **{field: value})}}


def lease_op(field, value):
    return {"AcquireSharedInstanceLease": {"instance_name": value, "owner_pid": 1, "owner_hostname": "host"}}


def proof_op(field, value):
    proof = {"subject_key_id": value, "cell_id": "872830828ffffff", "cell_resolution": 7,
             "asserted_at": "2026-03-01T12:00:00Z", "vazariv_row_hash": ""}
    return {"PutLocationProof": {"proof": {"location_proof": proof}}}


def registered(engine, value):
    """A location proof's subject is a registered key."""
    register_keys(engine, Key(65, value), identity_ref="r")


# (operation, field, op(field, text), table, what the operation answers at the bound, setup at the bound)
CAPSULE_CASES = [
    ("PutTransportDestination", "occurrence_key_id", destination_op, "transport_destinations", "Unit", None),
    ("PutTransportDestination", "transport_kind", destination_op, "transport_destinations", "Unit", None),
    ("PutTransportDestination", "destination", destination_op, "transport_destinations", "Unit", None),
    ("AcquireSharedInstanceLease", "instance_name", lease_op, "shared_instance_leases", "SharedLease", None),
    ("PutLocationProof", "subject_key_id", proof_op, "federation_location_proofs", "Unit", registered),
]


@pytest.mark.parametrize("op, field, make, table, answer, setup", CAPSULE_CASES,
                         ids=[f"{c[0]}.{c[1]}" for c in CAPSULE_CASES])
def test_a_capsule_operation_refuses_a_text_beyond_the_bound_alike(store, op, field, make, table, answer, setup):
    from test_directory_ops_peers import run
    engine, db = store
    before = row_counts(db)
    for n in (LIMIT + 1, 3000):
        assert run(engine, make(field, incompressible(n))) == {"Err": f"invalid argument: {field} is longer than {LIMIT} bytes"}
    assert row_counts(db) == before
    value = incompressible(LIMIT)
    if setup is not None:
        setup(engine, value)
    got = run(engine, make(field, value))
    assert got == answer or list(got) == [answer]
    assert any(value in row for row in db.execute(f"SELECT {field} FROM {db.table('reruzuver', table)}"))


def test_a_task_stored_beyond_the_bound_is_read_changed_and_moved(store):
    """A row stored before the bound under a longer id: it is read, its status changed and it is
    deleted under that id; a whole record under it is a new id's write, refused, so the row moves
    to an id within the bound as the README says (written under the new id, the old deleted)."""
    engine, db = store
    long_id = incompressible(LIMIT + 88)
    engine.task_upsert(json.dumps(task(task_id="placeholder")))
    db.execute(f"UPDATE {db.table('reruzuver', 'tasks')} SET task_id = ? WHERE task_id = 'placeholder'", (long_id,))
    stored = json.loads(engine.task_get(long_id))
    assert stored["task_id"] == long_id
    assert engine.task_update_status(long_id, "active", None) is True
    with pytest.raises(ValueError) as exc:
        engine.task_upsert(json.dumps(dict(stored, description="changed")))
    assert "task_id is longer than 512 bytes" in str(exc.value)
    moved = dict(json.loads(engine.task_get(long_id)), task_id="moved-task", description="changed")
    engine.task_upsert(json.dumps(moved))
    assert engine.task_delete(long_id) is True
    assert engine.task_get(long_id) is None
    got = json.loads(engine.task_get("moved-task"))
    assert (got["status"], got["description"]) == ("active", "changed")
