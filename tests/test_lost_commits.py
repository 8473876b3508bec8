"""What a write answers when its answer is lost. A relay in front of PostgreSQL (pg_relay.py) lets
one chosen statement reach the server and drops the server's answer with the connection: a cut at
the COMMIT, or at a write that commits by itself, or at a read-back after the commit, leaves the
write stored, and the failure says so by naming the commit; a cut before the commit leaves nothing
and says nothing of a commit. Each cut stands beside its control: the same call with nothing cut
stores one row, on both back-ends."""

import base64
import hashlib
import json
import os
import re
import subprocess
import sys
import time

import psycopg
import pytest

import rodad_ovizara as ro
from agent_records import task, thought
from dbaccess import Db
from test_audit import identity  # noqa: F401 (a fixture)
from test_accord import FAMILY, proposal, put as put_proposal
from test_correlations import correlation
from test_attestations import ATTESTER, OTHER, SUBJECT, attestation, issued, put
from test_federation_keys import Key as FedKey, b64 as fed_b64, canonical as fed_canonical, record, text
from test_ceremonies import ceremony
from test_continuity import add_node, shutdown
from test_deferral_reports import report, seed as seed_deferrals
from test_delegations import A as DELEGATE
from test_detection import (SUBJECT as EDGE_SUBJECT, bundle, edge as edge_event, event as detection_event, put_bundle,
                            put_edge, register as detection_signer)
from test_feedback_mappings import mapping, seed as seed_feedback
from test_fountain import AGGREGATOR, PUBLISHER, manifest, symbols
from test_graph import edge, node
from test_incidents import incident
from test_node_votes import VOTER, envelope as vote
from test_organizations import KEYS as ORG_KEYS, ROOT, ROOTS, org
from test_outbound_queue import AUTHORITY, DUE, NODE, args as outbound_args
from test_peers import payload as peer_payload
from test_revocations import SUBJECT as REVOKED, put as put_revocation, revocation, revocations
from test_scheduled_tasks import scheduled
from test_secret_detection import API_KEY, configure, patterns, scan
from test_streams import PRODUCER, SUB_A, fill, head, leaf, mth, put_head, put_receipt, receipt
from test_telemetry import consolidate, obs, record as record_metrics
from test_tickets import ticket
from test_trace_ingest import AGENT, trace_with_call
from test_trust_grants import GRANTEE
from trace_signing import batch, register
from test_blobs import HOLDER, OTHER as BLOB_OTHER, inline_payload
from test_node_delivery_attestations import A1 as DELIVERY_ANNOUNCEMENT, PEER, attestation as delivery_attestation
from test_node_ledgers import add_contribution
from test_revocations import SUBJECT as REVOKED, put as put_revocation, revocation
from test_organizations import KEYS as ORG_KEYS, ROOT as ORG_ROOT, ROOTS as ORG_ROOTS, org

SUFFIX = "; the write may be stored"


def task_upsert(engine, _):
    engine.task_upsert(json.dumps(task("t1")))


def task_delete(engine, _):
    assert engine.task_delete("t1") is True


def a_task(engine):
    engine.task_upsert(json.dumps(task("t1")))


def record_incident(engine, _):
    engine.incident_record(json.dumps(incident("00000000-0000-4000-8000-000000000001")))


def store_secret(engine, _):
    engine.secrets_store_secret("name", "value", "me")


def upsert_edge(engine, _):
    engine.nuvragraph_upsert_edge(edge("a", "b", edge_id="00000000-0000-4000-8000-000000000001"))


def enqueue(engine, _):
    engine.enqueue_outbound(**outbound_args())


def put_attestation(engine, _):
    assert put(engine, attestation()) is None


def ingest(engine, _):
    engine.receive_and_vazariv(batch(trace_with_call("a", 2)))


def put_blob(engine, key_id):
    data = b"signed bytes"
    engine.put_blob_signing(hashlib.sha256(data).hexdigest(), base64.b64encode(data).decode(), None, None, key_id,
                            "2026-03-01T12:00:00Z", "00000000-0000-4000-8000-000000000001")


def nothing(engine):
    return None


def a_thought(engine):
    a_task(engine)
    engine.thought_upsert(json.dumps(thought("h1")))


def a_stored_secret(engine):
    a_secret(engine)
    [stored] = json.loads(engine.secrets_list_stored(1, "{}"))
    return stored["uuid"]


def a_pattern(engine):
    master_key(engine)
    patterns(engine, API_KEY)


def org_root(engine):
    """The root steward, and the signed organisation it asserts (signed once: ML-DSA-65 signs anew
    each time, and another signature is another statement)."""
    engine.put_public_key(text(record(ROOT)))
    return org("o-1", ROOT)


def a_voter(engine):
    engine.put_public_key(text(record(VOTER)))


def cast_vote(engine, _):
    assert engine.nuvranode_cast_vote(json.dumps(vote(contribution_id=None))) is None


def revoking_key(engine):
    engine.put_public_key(text(record(REVOKED)))


def revoke(engine, _):
    assert put_revocation(engine, revocation(0)) is None


def queued(engine):
    outbound_keys(engine)
    return engine.enqueue_outbound(**outbound_args(initial_next_attempt_after_rfc3339=DUE))


def claim(engine, _):
    assert len(engine.claim_pending_outbound(10, 3600, "w")) == 1


def upsert_node(engine, _):
    assert engine.nuvragraph_upsert_node(node(), 0) is None


def a_metric(engine):
    record_metrics(engine, obs())


def a_secret(engine):
    master_key(engine)
    store_secret(engine, None)


def a_stream(engine):
    engine.put_public_key(text(record(PRODUCER)))
    chunks = fill(engine, "s", 2)
    return head("s", 2, mth([leaf(c) for c in chunks]))


def a_head(engine):
    engine.put_public_key(text(record(SUB_A)))
    h = a_stream(engine)
    put_head(engine, h)
    return receipt("s", 1, bytes(h["root_hash"]))


def a_trace(engine):
    trace_signer(engine)
    ingest(engine, None)


def chunks(engine):
    fill(engine, "s", 2)


def a_nonce(engine):
    engine.issue_accord_nonce(FAMILY, "n1")


def a_staged_key(engine):
    a_secret(engine)
    return engine.secrets_rotate_master_key(None, "ops")


def fountain_keys(engine):
    for key in (PUBLISHER, AGGREGATOR):
        engine.put_public_key(text(record(key)))


def master_key(engine):
    engine.secrets_rotate_master_key(None, "ops")


def outbound_keys(engine):
    for key in (AUTHORITY, NODE):
        engine.put_public_key(text(record(key)))


def attestation_keys(engine):
    for key in (ATTESTER, SUBJECT, OTHER):
        engine.put_public_key(text(record(key)))


def trace_signer(engine):
    register(engine, AGENT)


def own_key(engine):
    return engine.register_self_federation_key("node", "node-1")


# method: what it needs first (its answer goes to the call), the call, the table it leaves one row
# in (none for a delete), and the answer's form: the record stores raise Transient with the
# commit's text; the token families raise RuntimeError with the token and the commit's text beside
# it.
METHODS = {
    "task_upsert": (nothing, task_upsert, "reruzuver.tasks", ro.Transient, None),
    "task_delete": (a_task, task_delete, "reruzuver.tasks", ro.Transient, None),
    "incident_record": (nothing, record_incident, "reruzuver.incident_records", ro.Transient, None),
    "deferral_record": (seed_deferrals, lambda e, _: e.deferral_record(json.dumps(report())),
                        "reruzuver.deferral_reports", ro.Transient, None),
    "feedback_record": (seed_feedback, lambda e, _: e.feedback_record(json.dumps(mapping())),
                        "reruzuver.feedback_mappings", ro.Transient, None),
    "ceremony_record": (nothing, lambda e, _: e.ceremony_record(json.dumps(ceremony())),
                        "reruzuver.creation_ceremonies", ro.Transient, None),
    "continuity_record": (add_node, lambda e, _: e.continuity_record(json.dumps(shutdown())),
                          "reruzuver.continuity_awareness", ro.Transient, None),
    "secrets_store_secret": (master_key, store_secret, "reruzuver_secrets.secrets", ro.Transient, None),
    "nuvragraph_upsert_edge": (nothing, upsert_edge, "nuvragraph.edges", ro.Transient, None),
    "enqueue_outbound": (outbound_keys, enqueue, "reruzuver.edge_outbound_queue", RuntimeError, "outbound_backend"),
    "put_attestation": (attestation_keys, put_attestation, "reruzuver.federation_attestations", RuntimeError,
                        "federation_backend"),
    "receive_and_vazariv": (trace_signer, ingest, "reruzuver.trace_llm_calls", RuntimeError, "store_backend"),
    "put_blob_signing": (own_key, put_blob, "reruzuver.federation_blobs", RuntimeError, "blob_backend"),
    "telemetry_consolidate_period": (a_metric, lambda e, _: consolidate(e), "nuvragraph.nodes", ro.Transient,
                                     None),
    "secrets_rotate_master_key": (nothing, lambda e, _: master_key(e), "reruzuver_secrets.master_key_meta",
                                  ro.Transient, None),
    "secrets_retrieve_secret": (a_secret, lambda e, _: e.secrets_retrieve_secret("name", "reader"),
                                "reruzuver_secrets.access_log", ro.Transient, None),
    "put_stream_sth": (a_stream, lambda e, h: put_head(e, h), "reruzuver.federation_stream_sth", RuntimeError,
                       "blob_backend"),
    "put_delivery_receipt": (a_head, put_receipt, "reruzuver.federation_stream_delivery_receipts", RuntimeError,
                             "blob_backend"),
    "secrets_reencrypt_all": (a_staged_key, lambda e, ref: e.secrets_reencrypt_all(ref, "ops"),
                              "reruzuver_secrets.master_key_meta", ro.Transient, None),
    "seal_stream": (chunks, lambda e, _: e.seal_stream("s"), "reruzuver.federation_blobs", RuntimeError,
                    "blob_backend"),
    # A proof's first read of a stream writes the stream's tree cache.
    "stream_inclusion_proof": (chunks, lambda e, _: e.stream_inclusion_proof("s", 0, 2),
                               "reruzuver.federation_stream_merkle_state", RuntimeError, "blob_backend"),
    "delete_traces_for_agent_id_hash": (a_trace, lambda e, _: e.delete_traces_for_agent_id_hash("ab12"),
                                        "reruzuver.hard_case_events", ro.Transient, None),
    "put_accord_proposal_json": (a_nonce, lambda e, _: put_proposal(e, proposal()), "reruzuver.accord_proposal",
                                 RuntimeError, "federation_backend"),
    "blackhole_upsert": (nothing, lambda e, _: e.blackhole_upsert(bytes(16), None, None), "reruzuver.blackhole_rules",
                         RuntimeError, "federation_backend"),
    "put_detection_event": (detection_signer, lambda e, _: e.put_detection_event(json.dumps(detection_event())),
                            "dudaravid_aradevu.detection_events", RuntimeError, "derived_backend"),
    "put_calibration_bundle": (detection_signer, lambda e, _: put_bundle(e, bundle(1)),
                               "dudaravid_aradevu.calibration_bundles", RuntimeError, "derived_backend"),
    "put_fountain_content": (fountain_keys, lambda e, _: e.put_fountain_content(
        json.dumps(manifest()), json.dumps(symbols(ids=[0]))), "reruzuver.content_manifest", RuntimeError, None),
    "add_peer_record_json": (nothing, lambda e, _: e.add_peer_record_json(peer_payload()),
                             "reruzuver.federation_peer_metadata", RuntimeError, "federation_backend"),
    "thought_upsert": (a_task, lambda e, _: e.thought_upsert(json.dumps(thought("h1"))), "reruzuver.thoughts",
                       ro.Transient, None),
    "thought_update_status": (a_thought, lambda e, _: e.thought_update_status("h1", "completed", None),
                              "reruzuver.thoughts", ro.Transient, None),
    "ticket_upsert": (nothing, lambda e, _: e.ticket_upsert(json.dumps(ticket())), "reruzuver.tickets",
                      ro.Transient, None),
    "correlation_record": (nothing, lambda e, _: e.correlation_record(json.dumps(correlation())),
                           "reruzuver.service_correlations", ro.Transient, None),
    "scheduled_task_upsert": (a_thought, lambda e, _: e.scheduled_task_upsert(json.dumps(scheduled())),
                              "reruzuver.scheduled_tasks", ro.Transient, None),
    "secrets_forget_secret": (a_stored_secret, lambda e, uuid: e.secrets_forget_secret(uuid, "me"),
                              "reruzuver_secrets.secrets", ro.Transient, None),
    "issue_accord_nonce": (nothing, lambda e, _: e.issue_accord_nonce(FAMILY, "n1"),
                           "reruzuver.accord_issued_nonce", RuntimeError, "federation_backend"),
    "cancel_outbound": (queued, lambda e, queue_id: e.cancel_outbound(queue_id), "reruzuver.edge_outbound_queue",
                        RuntimeError, "outbound_backend"),
    "claim_pending_outbound": (queued, claim, "reruzuver.edge_outbound_queue", RuntimeError, "outbound_backend"),
    "nuvranode_cast_vote": (a_voter, cast_vote, "nuvranode.votes", ro.Transient, None),
    "put_revocation": (revoking_key, revoke, "reruzuver.federation_revocations", RuntimeError,
                       "federation_backend"),
    "put_blob_chunk": (nothing, lambda e, _: fill(e, "s", 1), "reruzuver.federation_stream_chunks", RuntimeError,
                       "blob_backend"),
    "nuvragraph_upsert_node": (nothing, upsert_node, "nuvragraph.nodes", ro.Transient, None),
    "next_sequence": (nothing, lambda e, _: e.next_sequence("me", "s"), "reruzuver.identity_sequences", ro.Transient,
                      None),
    "lock_try_acquire": (nothing, lambda e, _: e.lock_try_acquire("k", "me", 60), "reruzuver.maintenance_locks",
                         ro.Transient, None),
    "set_active_halt": (nothing, lambda e, _: e.set_active_halt(FAMILY, "h1"), "reruzuver.accord_active_halt",
                        RuntimeError, "federation_backend"),
    "secrets_update_filter_config": (nothing, lambda e, _: configure(e, {"patterns": [API_KEY]}),
                                     "reruzuver_secrets.filter_config", ro.Transient, None),
    "secrets_process_incoming_text": (a_pattern, lambda e, _: scan(e, "key sk-Ab12Cd34"),
                                      "reruzuver_secrets.secrets", ro.Transient, None),
    "put_organization": (org_root, lambda e, signed: e.put_organization(signed, ORG_KEYS, ROOTS),
                         "reruzuver.federation_organizations", RuntimeError, "federation_backend"),
}

# Where the answer is lost: (method, statement text, counted after a statement holding this).
AFTER_COMMIT = [
    ("task_upsert", "INSERT INTO reruzuver.tasks", None),
    ("task_upsert", "FROM reruzuver.tasks WHERE task_id = $1", "INSERT INTO reruzuver.tasks"),
    ("task_delete", "DELETE FROM reruzuver.tasks", None),
    ("incident_record", "COMMIT", "INSERT INTO reruzuver.incident_records"),
    ("deferral_record", "COMMIT", "INSERT INTO reruzuver.deferral_reports"),
    ("feedback_record", "COMMIT", "INSERT INTO reruzuver.feedback_mappings"),
    ("ceremony_record", "COMMIT", "INSERT INTO reruzuver.creation_ceremonies"),
    ("continuity_record", "COMMIT", "INSERT INTO reruzuver.continuity_awareness"),
    ("secrets_store_secret", "INSERT INTO reruzuver_secrets.secrets", None),
    ("nuvragraph_upsert_edge", "INSERT INTO nuvragraph.edges", None),
    ("enqueue_outbound", "INSERT INTO reruzuver.edge_outbound_queue", None),
    ("put_attestation", "COMMIT", "INSERT INTO reruzuver.federation_attestations"),
    # The withdrawals kept for the new row, read once it is committed.
    ("put_attestation", "WHERE references_attestation_id = $1", "INSERT INTO reruzuver.federation_attestations"),
    ("receive_and_vazariv", "COMMIT", "INSERT INTO reruzuver.trace_events"),
    ("put_blob_signing", "COMMIT", "INSERT INTO reruzuver.federation_blobs"),
    ("telemetry_consolidate_period", "COMMIT", "INSERT INTO nuvragraph.nodes"),
    # The window's lock, released once the roll-up is committed.
    ("telemetry_consolidate_period", "DELETE FROM nuvragraph.consolidation_locks", None),
    ("secrets_rotate_master_key", "COMMIT", "INSERT INTO reruzuver_secrets.master_key_meta"),
    ("secrets_retrieve_secret", "INSERT INTO reruzuver_secrets.access_log", None),
    ("put_stream_sth", "COMMIT", "INSERT INTO reruzuver.federation_stream_sth"),
    ("put_delivery_receipt", "COMMIT", "INSERT INTO reruzuver.federation_stream_delivery_receipts"),
    # A chunk of secrets under the new key, then the switch to it.
    ("secrets_reencrypt_all", "COMMIT", "UPDATE reruzuver_secrets.secrets AS s"),
    ("secrets_reencrypt_all", "COMMIT", "UPDATE reruzuver_secrets.master_key_meta SET activated_at"),
    ("seal_stream", "COMMIT", "UPDATE reruzuver.federation_stream_chunks SET sealed_at"),
    ("stream_inclusion_proof", "COMMIT", "UPDATE reruzuver.federation_stream_merkle_state"),
    ("delete_traces_for_agent_id_hash", "COMMIT", "DELETE FROM reruzuver.trace_events"),
    ("put_accord_proposal_json", "COMMIT", "INSERT INTO reruzuver.accord_proposal"),
    ("blackhole_upsert", "COMMIT", "INSERT INTO reruzuver.blackhole_rules"),
    ("put_detection_event", "INSERT INTO dudaravid_aradevu.detection_events", None),
    ("put_calibration_bundle", "COMMIT", "INSERT INTO dudaravid_aradevu.calibration_bundles"),
    ("put_fountain_content", "COMMIT", "INSERT INTO reruzuver.content_manifest"),
    ("add_peer_record_json", "COMMIT", "INSERT INTO reruzuver.federation_peer_metadata"),
    ("thought_upsert", "INSERT INTO reruzuver.thoughts", None),
    ("thought_update_status", "UPDATE reruzuver.thoughts", None),
    ("ticket_upsert", "INSERT INTO reruzuver.tickets", None),
    ("correlation_record", "INSERT INTO reruzuver.service_correlations", None),
    ("scheduled_task_upsert", "INSERT INTO reruzuver.scheduled_tasks", None),
    ("secrets_forget_secret", "DELETE FROM reruzuver_secrets.secrets", None),
    ("issue_accord_nonce", "INSERT INTO reruzuver.accord_issued_nonce", None),
    ("cancel_outbound", "UPDATE reruzuver.edge_outbound_queue", None),
    ("claim_pending_outbound", "COMMIT", "WITH picked AS"),
    ("nuvranode_cast_vote", "INSERT INTO nuvranode.votes", None),
    ("put_revocation", "COMMIT", "INSERT INTO reruzuver.federation_revocations"),
    ("put_blob_chunk", "COMMIT", "INSERT INTO reruzuver.federation_stream_chunks"),
    ("nuvragraph_upsert_node", "INSERT INTO nuvragraph.nodes", None),
    ("next_sequence", "INSERT INTO reruzuver.identity_sequences", None),
    ("lock_try_acquire", "INSERT INTO reruzuver.maintenance_locks", None),
    ("set_active_halt", "INSERT INTO reruzuver.accord_active_halt", None),
    ("secrets_update_filter_config", "INSERT INTO reruzuver_secrets.filter_config", None),
    ("secrets_process_incoming_text", "INSERT INTO reruzuver_secrets.secrets", None),
    ("put_organization", "INSERT INTO reruzuver.federation_organizations", None),
]


# Rows the call leaves where it is not one: a delete's none; the retrieval's log row beside those of
# the rotation and the store before it; the two keys a re-encryption switches between; a sealed
# stream's manifest beside its two chunks.
LEFT = {"task_delete": 0, "secrets_retrieve_secret": 3, "secrets_reencrypt_all": 2, "seal_stream": 3,
        "secrets_forget_secret": 0}

# Where the call changes a row rather than adds one, the rows counted are those in the state it
# leaves.
STATE = {"thought_update_status": "status = 'completed'", "cancel_outbound": "status = 'abandoned'",
         "claim_pending_outbound": "status = 'sending'"}


def left(method):
    return LEFT.get(method, 1)


def counted(method, table):
    return f"{table} WHERE {STATE[method]}" if method in STATE else table


def ready(dsn, method, identity):
    """An engine on `dsn` (with the local identity the blob write signs with) and what the call
    needs."""
    setup, *_ = METHODS[method]
    engine = ro.Engine(dsn, "test-key", **identity)
    return engine, setup(engine)


def rows(dsn, table):
    with psycopg.connect(dsn, autocommit=True) as conn:
        return conn.execute(f"SELECT COUNT(*) FROM {table}").fetchone()[0]


def assert_says_commit(exc, cls, token):
    assert type(exc) is cls
    if token is None:
        (message,) = exc.args
        assert message.startswith("backend: commit: ") and message.endswith(SUFFIX), message
    else:
        assert exc.args[0] == token and len(exc.args) == 2, exc.args
        assert exc.args[1].startswith("commit: ") and exc.args[1].endswith(SUFFIX), exc.args
    # Said once, whether the step named the commit, the store marked it, or both.
    assert exc.args[-1].count(SUFFIX) == 1, exc.args


@pytest.mark.parametrize("method", METHODS)
def test_each_write_leaves_its_rows_when_nothing_is_cut(db, identity, method):
    _, call, table, _, _ = METHODS[method]
    engine, context = ready(db.dsn, method, identity)
    call(engine, context)
    schema, name = table.split(".")
    assert db.execute(f"SELECT COUNT(*) FROM {counted(method, db.table(schema, name))}").fetchone()[0] == left(method)


@pytest.mark.parametrize("method, statement, after", AFTER_COMMIT,
                         ids=[f"{m}-{s.split()[0].lower()}" for m, s, _ in AFTER_COMMIT])
def test_a_lost_answer_after_the_commit_says_the_write_may_be_stored(pg_relay, pg_database, identity, method,
                                                                     statement, after):
    _, call, table, cls, token = METHODS[method]
    engine, context = ready(pg_relay.dsn, method, identity)
    pg_relay.arm(statement, after=after)
    with pytest.raises(Exception) as exc:
        call(engine, context)
    assert pg_relay.cut.is_set()
    assert_says_commit(exc.value, cls, token)
    assert rows(pg_database, counted(method, table)) == left(method)


def lost_first(relay, method, identity):
    """An engine through `relay` whose first call of `method` lost its answer at the method's first
    cut of AFTER_COMMIT, and the call's context."""
    _, call, _, _, _ = METHODS[method]
    engine, context = ready(relay.dsn, method, identity)
    statement, after = next((s, a) for m, s, a in AFTER_COMMIT if m == method)
    relay.arm(statement, after=after)
    with pytest.raises(Exception):
        call(engine, context)
    assert relay.cut.is_set()
    return engine, context


@pytest.mark.parametrize("method", ["task_upsert", "nuvragraph_upsert_edge", "put_attestation",
                                    "receive_and_vazariv", "thought_upsert", "thought_update_status", "ticket_upsert",
                                    "correlation_record", "scheduled_task_upsert", "issue_accord_nonce",
                                    "cancel_outbound", "put_organization"])
def test_the_same_write_sent_again_after_a_lost_commit_is_answered_as_stored(pg_relay, pg_database, identity, method):
    # These writes name their row: the resend finds it and answers as the first call would have.
    _, call, table, _, _ = METHODS[method]
    engine, context = lost_first(pg_relay, method, identity)
    call(engine, context)
    assert rows(pg_database, counted(method, table)) == 1


@pytest.mark.parametrize("method, gone, resend", [
    ("task_delete", lambda e, _: e.task_get("t1") is None, lambda e, _: e.task_delete("t1")),
    ("secrets_forget_secret", lambda e, _: json.loads(e.secrets_list_stored(1, "{}")) == [],
     lambda e, uuid: e.secrets_forget_secret(uuid, "me")),
])
def test_a_delete_sent_again_after_a_lost_commit_finds_nothing(pg_relay, identity, method, gone, resend):
    engine, context = lost_first(pg_relay, method, identity)
    assert gone(engine, context)
    assert resend(engine, context) is False


def stored_vote(engine):
    return [v["vote_id"] for v in json.loads(engine.nuvranode_list_votes(json.dumps({"voter_id": VOTER.ed_pub}),
                                                                          None, 10))["items"]]


def stored_chunk(engine):
    return json.loads(engine.stream_inclusion_proof("s", 0, 1))["leaf_hash"]


# A resend whose answer the store keeps as a refusal, and the read that tells the first stored:
# (method, the resend's class, its args[0] or the start of its text, the read, what it gives once
# the first is stored).
REFUSED_RESENDS = [
    ("put_revocation", ValueError, "federation_revocation_rollback",
     lambda e: [r["revocation_id"] for r in revocations(e, REVOKED)], [revocation(0)["revocation_id"]]),
    ("put_blob_chunk", ValueError, "blob_invalid_argument", stored_chunk,
     list(hashlib.sha256(b"\x00" + hashlib.sha256(b"chunk-0-s").digest()).digest())),
    ("nuvranode_cast_vote", ro.Conflict, "conflict: cast_vote: ", stored_vote, [vote()["vote_id"]]),
    ("nuvragraph_upsert_node", ro.Conflict, "conflict: version mismatch: expected_version=0",
     lambda e: json.loads(e.nuvragraph_get_node("n1", "LOCAL"))["version"], 1),
    ("incident_record", ro.Conflict, "conflict: record_incident insert: ",
     lambda e: [i["incident_id"] for i in json.loads(e.incident_list('{"tenant_id": "t"}', None, 10))["items"]],
     ["00000000-0000-4000-8000-000000000001"]),
]


@pytest.mark.parametrize("method, cls, answer, read, found", REFUSED_RESENDS, ids=[r[0] for r in REFUSED_RESENDS])
def test_a_resend_refused_after_a_lost_commit_is_told_apart_by_its_read(pg_relay, pg_database, identity, method,
                                                                        cls, answer, read, found):
    # The resend meets its own stored row and keeps the answer that row gives any second copy; the
    # read shows the first call stored, and the resend stored nothing more.
    _, call, table, _, _ = METHODS[method]
    engine, context = lost_first(pg_relay, method, identity)
    with pytest.raises(cls) as exc:
        call(engine, context)
    assert type(exc.value) is cls
    assert exc.value.args[0].startswith(answer), exc.value.args
    assert read(engine) == found
    assert rows(pg_database, table) == 1


def test_a_claim_whose_answer_is_lost_is_found_by_its_claimer_and_comes_back_when_it_runs_out(pg_relay,
                                                                                             pg_database):
    # The lost claim holds its rows under the claimer's name: the claimer finds them by listing the
    # rows in 'sending'; no other claim takes them until the claim runs out and the sweep frees them.
    engine = ro.Engine(pg_relay.dsn, "test-key")
    queue_id = queued(engine)
    pg_relay.arm("COMMIT", after="WITH picked AS")
    with pytest.raises(RuntimeError) as exc:
        engine.claim_pending_outbound(10, 1, "w")
    assert pg_relay.cut.is_set()
    assert_says_commit(exc.value, RuntimeError, "outbound_backend")
    [row] = engine.list_outbound(status="sending")
    assert (row["queue_id"], row["claimed_by"], row["attempt_count"]) == (queue_id, "w", 1)
    assert engine.claim_pending_outbound(10, 1, "w") == []
    deadline = time.monotonic() + 10
    while engine.sweep_expired_claims() == 0:
        assert time.monotonic() < deadline
        time.sleep(0.2)
    [again] = engine.claim_pending_outbound(10, 60, "w")
    assert (again["queue_id"], again["attempt_count"]) == (queue_id, 2)


def test_a_lost_answer_before_the_commit_stored_nothing(pg_relay, pg_database):
    # The insert ran inside the attestation's transaction, which the lost session rolled back: the
    # failure is the plain back-end one, retried as it stands.
    engine = ro.Engine(pg_relay.dsn, "test-key")
    attestation_keys(engine)
    pg_relay.arm("INSERT INTO reruzuver.federation_attestations")
    with pytest.raises(RuntimeError) as exc:
        put_attestation(engine, None)
    assert pg_relay.cut.is_set()
    assert exc.value.args == ("federation_backend",)
    assert rows(pg_database, "reruzuver.federation_attestations") == 0
    put_attestation(engine, None)
    assert len(issued(engine)) == 1


@pytest.mark.parametrize("method, statement", [
    ("secrets_rotate_master_key", "INSERT INTO reruzuver_secrets.master_key_meta"),
    ("put_stream_sth", "INSERT INTO reruzuver.federation_stream_sth"),
    ("put_fountain_content", "INSERT INTO reruzuver.content_manifest"),
    ("add_peer_record_json", "INSERT INTO reruzuver.federation_peer_metadata"),
    ("delete_traces_for_agent_id_hash", "DELETE FROM reruzuver.trace_events"),
])
def test_a_lost_answer_inside_the_transaction_says_nothing_of_a_commit(pg_relay, pg_database, identity, method,
                                                                       statement):
    # The lost session rolled the transaction back: the plain back-end failure, and a resend stores.
    _, call, table, cls, token = METHODS[method]
    engine, context = ready(pg_relay.dsn, method, identity)
    pg_relay.arm(statement)
    with pytest.raises(Exception) as exc:
        call(engine, context)
    assert pg_relay.cut.is_set()
    assert type(exc.value) is cls
    if token is None:
        (message,) = exc.value.args
        assert message.startswith("backend: ") and "commit: " not in message, message
    else:
        assert exc.value.args == (token,)
    assert rows(pg_database, table) == 0
    call(engine, context)
    assert rows(pg_database, table) == 1


@pytest.mark.parametrize("method, look", [
    ("secrets_store_secret", lambda e: [r["description"] for r in json.loads(e.secrets_list_stored(10, "{}"))]),
    ("enqueue_outbound", lambda e: [r["message_type"] for r in e.list_outbound(
        sender_key_id=AUTHORITY.key_id, destination_key_id=NODE.key_id, message_type="edge.msg")]),
])
def test_a_write_with_no_name_of_its_own_is_found_before_sending_again(pg_relay, identity, method, look):
    # Each call makes a new row, so the caller looks with the read its resend row names.
    _, call, _, _, _ = METHODS[method]
    engine, context = ready(pg_relay.dsn, method, identity)
    assert look(engine) == []
    pg_relay.arm(next(s for m, s, _ in AFTER_COMMIT if m == method))
    with pytest.raises(Exception):
        call(engine, context)
    assert pg_relay.cut.is_set()
    assert len(look(engine)) == 1


def test_a_lost_key_lookup_is_the_back_ends_and_the_statement_is_stored_when_sent_again(pg_relay, pg_database):
    # However many times the write looks the signer up, losing any of those answers says nothing
    # of the signer: the caller may send the statement again, and it is stored.
    engine = ro.Engine(pg_relay.dsn, "test-key")
    attestation_keys(engine)
    lookup = "FROM reruzuver.federation_keys WHERE key_id = $1"
    pg_relay.count(lookup)
    probe = attestation(1, envelope={"dimension": "helpfulness:v2", "score": 2})
    assert put(engine, probe) is None
    lookups = pg_relay.seen
    assert lookups >= 2
    for nth in range(1, lookups + 1):
        pg_relay.arm(lookup, nth=nth)
        with pytest.raises(RuntimeError) as exc:
            put_attestation(engine, None)
        assert pg_relay.cut.is_set(), nth
        assert exc.value.args == ("federation_backend",), (nth, exc.value.args)
        assert rows(pg_database, "reruzuver.federation_attestations") == 1
    pg_relay.disarm()
    put_attestation(engine, None)
    assert len(issued(engine)) == 2


# The receipt carries the head its own append signed, so after the commit only the grant's id is
# read.
GRANT_CUTS = [
    ("COMMIT", "INSERT INTO reruzuver.audit_log", "audit_backend"),
    ("grant_id::text AS grant_id FROM reruzuver.federation_trust_grants", "COMMIT", "audit_backend"),
]


def granted(engine, me, **switches):
    """The engine's grants to GRANTEE for "technical", by the chain event that made each."""
    found = json.loads(engine.list_trust_grants(json.dumps(
        dict({"grantee_key": GRANTEE.key_id, "granter_key": me, "purpose": "technical"}, **switches))))
    return [(r["tenant_id"], r["chain_event_id"]) for r in found]


@pytest.mark.parametrize("statement, after, token", GRANT_CUTS, ids=["commit", "grant-id"])
def test_a_grant_whose_answer_is_lost_is_found_by_its_chain_event(pg_relay, identity, statement, after, token):
    # A resend would sign a second grant: the caller reads the chain position before granting, and
    # after a lost answer finds the grant made at that position.
    engine = ro.Engine(pg_relay.dsn, "test-key", **identity)
    me = engine.register_self_federation_key("node", "node-1")
    engine.put_public_key(text(record(GRANTEE)))
    engine.grant_trust("t1", GRANTEE.key_id, "technical", "*", None, "")
    position = json.loads(engine.audit_next_chain_position("t1"))["next_sequence_number"]
    assert granted(engine, me) == [("t1", position - 1)]
    pg_relay.arm(statement, after=after)
    with pytest.raises(RuntimeError) as exc:
        engine.grant_trust("t1", GRANTEE.key_id, "technical", "*", None, "")
    assert pg_relay.cut.is_set()
    assert_says_commit(exc.value, RuntimeError, token)
    assert granted(engine, me) == [("t1", position)]
    assert json.loads(engine.audit_next_chain_position("t1"))["next_sequence_number"] == position + 1


# The directory's keys for the engine, read before a grant (by the emitter, then by the append)
# to know its tree head can be signed with them; after its commit nothing reads them, as the
# receipt carries the head its append signed.
TREE_HEAD_KEYS = "scrub_key_id FROM reruzuver.federation_keys WHERE key_id = $1"


@pytest.mark.parametrize("nth, stored", [(1, False), (2, False)])
def test_a_grant_whose_tree_head_key_read_is_lost_says_whether_it_was_stored(pg_relay, identity, nth, stored):
    # The reads before anything is written say nothing of a commit, and the grant sent again is
    # stored once; the read after the commit names it.
    engine = ro.Engine(pg_relay.dsn, "test-key", **identity)
    me = engine.register_self_federation_key("node", "node-1")
    engine.put_public_key(text(record(GRANTEE)))
    pg_relay.count(TREE_HEAD_KEYS)
    engine.grant_trust("t1", GRANTEE.key_id, "technical", "*", None, "")
    assert pg_relay.seen == 2
    pg_relay.arm(TREE_HEAD_KEYS, nth=nth)
    with pytest.raises(RuntimeError) as exc:
        engine.grant_trust("t1", GRANTEE.key_id, "technical", "*", None, "")
    assert pg_relay.cut.is_set()
    if stored:
        assert_says_commit(exc.value, RuntimeError, "audit_backend")
        assert granted(engine, me) == [("t1", 2)]
        return
    assert exc.value.args == ("audit_backend",)
    assert granted(engine, me) == [("t1", 1)]
    pg_relay.disarm()
    engine.grant_trust("t1", GRANTEE.key_id, "technical", "*", None, "")
    assert granted(engine, me) == [("t1", 2)]


def test_a_grant_answered_names_the_chain_event_the_read_finds(db, identity):
    engine = ro.Engine(db.dsn, "test-key", **identity)
    me = engine.register_self_federation_key("node", "node-1")
    engine.put_public_key(text(record(GRANTEE)))
    position = json.loads(engine.audit_next_chain_position("t1"))["next_sequence_number"]
    assert granted(engine, me) == []
    receipt = json.loads(engine.grant_trust("t1", GRANTEE.key_id, "technical", "*", None, ""))
    assert receipt["chain_event_id"] == position
    assert granted(engine, me) == [("t1", position)]


def test_a_first_master_key_whose_commit_is_lost_still_opens_the_secrets_stored_under_it(pg_relay, pg_database,
                                                                                        identity):
    # The key row may be stored though the answer was lost: the key it names must stay readable.
    engine, _ = ready(pg_relay.dsn, "secrets_rotate_master_key", identity)
    pg_relay.arm("COMMIT", after="INSERT INTO reruzuver_secrets.master_key_meta")
    with pytest.raises(ro.Transient):
        master_key(engine)
    assert pg_relay.cut.is_set()
    assert rows(pg_database, "reruzuver_secrets.master_key_meta") == 1
    store_secret(engine, None)
    assert engine.secrets_retrieve_secret("name", "reader") == "value"
    engine.close()
    # A restart reads the key from its sealed copy.
    assert ro.Engine(pg_database, "test-key", **identity).secrets_retrieve_secret("name", "reader") == "value"


def my_grant(engine):
    me = own_key(engine)
    engine.put_public_key(text(record(GRANTEE)))
    engine.grant_trust("t1", GRANTEE.key_id, "technical", "*", None, "")
    return me


def a_delegate(engine):
    me = own_key(engine)
    engine.put_public_key(text(record(DELEGATE)))
    return me


# Writes that sign, stage or hand out anew on each call: (method, what it needs first, the call, where its
# commit's answer is lost, the answer's class and token, and the read that tells, which moves by
# one with each stored call).
SIGNED_ANEW = [
    ("emit_attestation", own_key,
     lambda e, _: e.emit_attestation(json.dumps({"attestation_type": "vouches", "attestation_envelope": {}})),
     ("COMMIT", "INSERT INTO reruzuver.federation_attestations"), RuntimeError, "federation_backend",
     lambda e, me: sum(r["attestation_type"] == "vouches" for r in json.loads(e.list_attestations_by(me)))),
    ("grant_delegation", a_delegate, lambda e, _: e.grant_delegation(DELEGATE.key_id, ["s1"], False),
     ("COMMIT", "INSERT INTO reruzuver.federation_attestations"), RuntimeError, "federation_backend",
     lambda e, _: len(json.loads(e.delegations_to_json(DELEGATE.key_id)))),
    ("next_sequence", nothing, lambda e, _: e.next_sequence("me", "s"),
     ("INSERT INTO reruzuver.identity_sequences", None), ro.Transient, None,
     lambda e, _: e.peek_sequence("me", "s")),
    ("revoke_trust_grant", my_grant, lambda e, _: e.revoke_trust_grant("t1", GRANTEE.key_id, "technical", "*"),
     ("COMMIT", "INSERT INTO reruzuver.audit_log"), RuntimeError, "audit_backend",
     lambda e, me: granted(e, me, include_expired=True, include_revoked=True)[0][1]),
]


@pytest.mark.parametrize("method, setup, call, cut, cls, token, read", SIGNED_ANEW, ids=[r[0] for r in SIGNED_ANEW])
def test_a_write_made_anew_on_each_call_is_found_by_its_read_before_sending_again(pg_relay, identity, method, setup, call,
                                                                          cut, cls, token, read):
    engine = ro.Engine(pg_relay.dsn, "test-key", **identity)
    context = setup(engine)
    before = read(engine, context)
    statement, after = cut
    pg_relay.arm(statement, after=after)
    with pytest.raises(Exception) as exc:
        call(engine, context)
    assert pg_relay.cut.is_set()
    assert_says_commit(exc.value, cls, token)
    assert read(engine, context) == before + 1
    # Sent again, it stores a second one: the read is what tells.
    call(engine, context)
    assert read(engine, context) == before + 2


def test_a_master_key_whose_commit_is_lost_is_told_by_the_vault_and_a_resend_stages_another(pg_relay, identity):
    # A first key stored under a lost answer is the active one; a key staged under a lost answer
    # is never moved to, as only its handle names it: the resend's handle is the one to move to.
    engine = ro.Engine(pg_relay.dsn, "test-key", **identity)
    stats = lambda: json.loads(engine.secrets_get_service_stats())  # noqa: E731
    assert stats()["encryption_enabled"] is False
    pg_relay.arm("COMMIT", after="INSERT INTO reruzuver_secrets.master_key_meta")
    with pytest.raises(ro.Transient):
        master_key(engine)
    assert pg_relay.cut.is_set()
    assert stats()["encryption_enabled"] is True
    store_secret(engine, None)
    pg_relay.arm("COMMIT", after="INSERT INTO reruzuver_secrets.master_key_meta")
    with pytest.raises(ro.Transient):
        master_key(engine)
    assert pg_relay.cut.is_set()
    assert stats()["rotation_count"] == 0
    handle = engine.secrets_rotate_master_key(None, "ops")
    engine.secrets_reencrypt_all(handle, "ops")
    # The move retires every other key, the one the lost answer staged among them.
    assert stats()["rotation_count"] == 2
    assert engine.secrets_retrieve_secret("name", "reader") == "value"


# --- A signer's look-up lost, the blob puts' reads after their commit, a trace batch's lost COMMIT ---

KEY_LOOKUP = "FROM reruzuver.federation_keys WHERE key_id = $1"


def engine_only(setup):
    return lambda engine, _: setup(engine)


def org_steward(engine, _):
    engine.put_public_key(text(record(ORG_ROOT)))


def a_contribution(engine, db):
    # The announcement a delivery receipt names, written straight into the table as its tests do.
    engine.put_public_key(text(record(PEER, pqc=False)))
    add_contribution(db, DELIVERY_ANNOUNCEMENT)


def revoked_key(engine):
    engine.put_public_key(text(record(REVOKED)))


def edge_keys(engine):
    detection_signer(engine)
    detection_signer(engine, EDGE_SUBJECT)


def blob_keys(engine):
    for key in (HOLDER, BLOB_OTHER):
        engine.put_public_key(text(record(key)))


BLOB = b"held bytes"
CO_SIGNER = FedKey(61, "co-signer-key")
CO_SIGNED = FedKey(62, "co-signed-key")


# door: what it needs first (given the engine and a connection of the test's own), the call, the
# table it stores its row in, and the back-end's answer when the signer cannot be looked up: the
# token families' RuntimeError with the token alone, the record stores' Transient "backend: …".
SIGNED_DOORS = {
    "put_attestation": (engine_only(attestation_keys), put_attestation, "reruzuver.federation_attestations",
                        RuntimeError, "federation_backend"),
    "put_stream_sth": (engine_only(a_stream), lambda e, h: put_head(e, h), "reruzuver.federation_stream_sth",
                       RuntimeError, "blob_backend"),
    "put_delivery_receipt": (engine_only(a_head), put_receipt, "reruzuver.federation_stream_delivery_receipts",
                             RuntimeError, "blob_backend"),
    "put_detection_event": (engine_only(detection_signer),
                            lambda e, _: e.put_detection_event(json.dumps(detection_event())),
                            "dudaravid_aradevu.detection_events", RuntimeError, "derived_backend"),
    "put_calibration_bundle": (engine_only(detection_signer), lambda e, _: put_bundle(e, bundle(1)),
                               "dudaravid_aradevu.calibration_bundles", RuntimeError, "derived_backend"),
    "put_organization": (org_steward, lambda e, _: e.put_organization(org("o-1", ORG_ROOT), ORG_KEYS, ORG_ROOTS),
                         "reruzuver.federation_organizations", RuntimeError, "federation_backend"),
    "nuvranode_put_delivery_attestation": (
        a_contribution, lambda e, _: e.nuvranode_put_delivery_attestation(json.dumps(delivery_attestation())),
        "nuvranode.federation_delivery_attestations", ro.Transient, None),
    "put_blob_json": (engine_only(blob_keys), lambda e, _: e.put_blob_json(inline_payload(BLOB)),
                      "reruzuver.federation_blobs", RuntimeError, "blob_backend"),
    "put_revocation": (engine_only(revoked_key), lambda e, _: put_revocation(e, revocation(0)),
                       "reruzuver.federation_revocations", RuntimeError, "federation_backend"),
    "put_edge_detection_event": (engine_only(edge_keys), lambda e, _: put_edge(e, edge_event()),
                                 "reruzuver.edge_detection_events", RuntimeError, "derived_backend"),
    "put_fountain_content": (engine_only(fountain_keys), lambda e, _: e.put_fountain_content(
        json.dumps(manifest()), json.dumps(symbols(ids=[0]))), "reruzuver.content_manifest", RuntimeError, None),
}


@pytest.mark.parametrize("door", SIGNED_DOORS)
def test_each_signed_door_stores_its_statement_when_nothing_is_cut(db, door):
    setup, call, table, _, _ = SIGNED_DOORS[door]
    engine = ro.Engine(db.dsn, "test-key")
    call(engine, setup(engine, db))
    schema, name = table.split(".")
    assert db.execute(f"SELECT COUNT(*) FROM {db.table(schema, name)}").fetchone()[0] == 1


@pytest.mark.parametrize("door", SIGNED_DOORS)
def test_a_lost_signer_lookup_is_the_back_ends_and_the_statement_sent_again_is_stored(pg_relay, pg_database, door):
    # However many times a door looks its signer up, losing any of those answers says nothing of
    # the signer: the failure is the back-end's, nothing is stored, and the statement sent again
    # is. The cut moves one look-up on at each round, until a round passes every look-up uncut.
    setup, call, table, cls, token = SIGNED_DOORS[door]
    engine = ro.Engine(pg_relay.dsn, "test-key")
    with psycopg.connect(pg_database, autocommit=True) as conn:
        context = setup(engine, Db("postgres", conn, pg_database))
    nth = 0
    while True:
        nth += 1
        pg_relay.arm(KEY_LOOKUP, nth=nth)
        try:
            call(engine, context)
        except Exception as exc:  # noqa: BLE001 (the class is what is asserted)
            failure = exc
        else:
            failure = None
        if not pg_relay.cut.is_set():
            break
        assert type(failure) is cls, (nth, failure)
        if token is None:
            (message,) = failure.args
            assert message.startswith("backend: ") and "commit: " not in message, (nth, message)
        else:
            assert failure.args == (token,), (nth, failure.args)
        assert rows(pg_database, table) == 0, nth
    assert failure is None and nth > 1
    assert rows(pg_database, table) == 1


def co_signed(rec, co_signer):
    """`rec` with `co_signer`'s hybrid signature over its registration beside the holder's own."""
    body = fed_canonical(rec["registration_envelope"])
    ed = co_signer.ed.sign(body)
    return dict(rec, additional_scrubs=[{"scrub_key_id": co_signer.key_id, "scrub_signature_classical": fed_b64(ed),
                                         "scrub_signature_pqc": fed_b64(co_signer.ml.sign(body + ed))}])


def co_signers(engine, key):
    return [s["scrub_key_id"] for s in json.loads(engine.lookup_public_key(key.key_id)).get("additional_scrubs", [])]


def test_a_key_copy_whose_co_signer_cannot_be_looked_up_keeps_the_co_signature_once_sent_again(pg_relay):
    # The copy brings a co-signature the stored row lacks: a co-signer the store could not look up
    # is not judged, so the copy fails as the back-end's rather than answer as stored without it.
    engine = ro.Engine(pg_relay.dsn, "test-key")
    engine.put_public_key(text(record(CO_SIGNER)))
    held = record(CO_SIGNED)
    engine.put_public_key(text(held))
    copy = co_signed(held, CO_SIGNER)
    passed_over = []
    nth = 0
    while True:
        nth += 1
        pg_relay.arm(KEY_LOOKUP, nth=nth)
        try:
            engine.put_public_key(text(copy))
        except RuntimeError as exc:
            assert pg_relay.cut.is_set() and exc.args == ("federation_backend",), (nth, exc.args)
            assert co_signers(engine, CO_SIGNED) == [], nth
            continue
        if not pg_relay.cut.is_set():
            break
        passed_over.append(nth)  # a lost look-up the copy answered as stored
    pg_relay.disarm()
    assert passed_over == [] and nth > 1
    assert co_signers(engine, CO_SIGNED) == [CO_SIGNER.key_id]


def put_signed_blob(engine, key_id):
    put_blob(engine, key_id)


def put_json_blob(engine, _):
    engine.put_blob_json(inline_payload(BLOB))


BLOB_PUTS = {
    "put_blob_signing": (own_key, put_signed_blob, lambda e, key_id: key_id),
    "put_blob_json": (blob_keys, put_json_blob, lambda e, _: HOLDER.key_id),
}

# The reads once the blob and its claim are committed: the claim read back, then the withdrawals
# kept for it.
AFTER_BLOB_COMMIT = [
    "WHERE attestation_id = $1",
    "FROM reruzuver.federation_pending_withdrawals WHERE references_attestation_id = $1",
]


@pytest.mark.parametrize("method", BLOB_PUTS)
@pytest.mark.parametrize("statement", AFTER_BLOB_COMMIT, ids=["claim", "kept-withdrawals"])
def test_a_blob_put_cut_after_its_commit_says_it_may_be_stored(pg_relay, pg_database, identity, method, statement):
    setup, call, holder = BLOB_PUTS[method]
    engine = ro.Engine(pg_relay.dsn, "test-key", **identity)
    context = setup(engine)
    pg_relay.arm(statement, after="INSERT INTO reruzuver.federation_attestations")
    with pytest.raises(RuntimeError) as exc:
        call(engine, context)
    assert pg_relay.cut.is_set()
    assert_says_commit(exc.value, RuntimeError, "blob_backend")
    assert "holds_bytes kept withdrawals" in exc.value.args[1]
    assert rows(pg_database, "reruzuver.federation_blobs") == 1
    assert rows(pg_database, "reruzuver.federation_attestations") == 1
    # The look the resend table gives finds the claim; the same put again under its id is the
    # taken id, and stores nothing more.
    claimed = [a["attestation_id"] for a in json.loads(engine.list_attestations_by(holder(engine, context)))]
    assert "00000000-0000-4000-8000-000000000001" in claimed
    with pytest.raises(ValueError) as again:
        call(engine, context)
    assert str(again.value).startswith("blob_attestation_emission_failed: attestation_id collision: ")
    assert rows(pg_database, "reruzuver.federation_attestations") == 1


# The lost COMMIT of a trace batch, in a process of its own whose allocator fills what it frees:
# an answer built from freed memory reads as that fill, not as the commit's text.
FREED_FILL = {"GLIBC_TUNABLES": "glibc.malloc.tcache_count=0", "MALLOC_PERTURB_": "165"}

INGEST_ROUND = r"""
import json, sys
sys.path.insert(0, sys.argv[2])
import rodad_ovizara as ro
from test_trace_ingest import AGENT, trace_with_call
from trace_signing import batch, register
engine = ro.Engine(sys.argv[1], "test-key")
register(engine, AGENT)
try:
    engine.receive_and_vazariv(batch(trace_with_call("a", 2)))
except Exception as exc:
    print(json.dumps([type(exc).__name__, [str(a) for a in exc.args]]))
else:
    print(json.dumps(None))
"""


def test_a_trace_batch_whose_commit_is_lost_names_the_commit_from_memory_still_its_own(pg_relay, pg_database,
                                                                                      tmp_path):
    pg_relay.arm("COMMIT", after="INSERT INTO reruzuver.trace_events")
    env = dict(os.environ, **FREED_FILL, NUVRA_DATA_DIR=str(tmp_path))
    done = subprocess.run([sys.executable, "-c", INGEST_ROUND, pg_relay.dsn, os.path.dirname(__file__)], env=env,
                          capture_output=True, text=True, errors="replace", timeout=120)
    assert done.returncode == 0, done.stderr
    assert pg_relay.cut.is_set()
    name, args = json.loads(done.stdout.strip().splitlines()[-1])
    assert name == "RuntimeError" and args[0] == "store_backend" and len(args) == 2, (name, args)
    assert args[1].startswith("commit: ") and args[1].endswith(SUFFIX), args
    assert rows(pg_database, "reruzuver.trace_llm_calls") == 1


# --- Metrics, deny-list updates, retention deletes, the consolidation lock and the group puts ---

METRIC_A = "00000000-0000-4000-8000-0000000000a1"
METRIC_B = "00000000-0000-4000-8000-0000000000b2"
DENIED = bytes(16)


def stored_metrics(engine, _):
    listed = json.loads(engine.telemetry_list_metrics('{"tenant_id": "t1"}', None, 10))["items"]
    return sorted(m["metric_id"] for m in listed)


def a_rule(engine, _):
    engine.blackhole_upsert(DENIED, None, None)


def rule_hits(engine, _):
    return [r["hits"] for r in json.loads(engine.blackhole_list_json())]


def aged_rows(engine, dsn):
    # A table of the caller's own, two rows past its policy's age.
    with psycopg.connect(dsn, autocommit=True) as conn:
        conn.execute("CREATE TABLE aged (id int, ts timestamptz)")
        conn.execute("INSERT INTO aged VALUES (1, '2000-01-01T00:00:00Z'), (2, '2000-01-02T00:00:00Z')")
    engine.set_retention("aged", 60, "ts")


def aged_count(_, dsn):
    return rows(dsn, "aged")


def lock_holders(_, dsn):
    with psycopg.connect(dsn, autocommit=True) as conn:
        return conn.execute("SELECT tenant_id, locked_by FROM nuvragraph.consolidation_locks").fetchall()


def metric_to_consolidate(engine, _):
    a_metric(engine)


def group_keys(engine, _):
    from test_group_records import M1
    engine.put_public_key(text(record(M1, identity_type="user")))


def a_group(kind):
    from test_group_records import M1, community, family, member
    return (family if kind == "family" else community)("g-1", [member(M1.key_id)])


def put_group(kind):
    return lambda e: getattr(e, f"put_{kind}_json")(json.dumps(a_group(kind)))


def group_found(kind):
    return lambda e, _: getattr(e, f"lookup_{kind}_json")("g-1") is not None


# method: what it needs first (given the engine and the database's own DSN), the call, where the
# answer is lost (the statement, counted after a statement holding the second text), the answer's
# class and token, the read that tells, what it gives once the lost call stored, and the resend's
# refusal (class and the start of its text; none where it answers) with what the read gives after it.
LOST_REPLIES = {
    "telemetry_record_metric": (
        lambda e, _: None, lambda e: e.telemetry_record_metric(json.dumps(obs(metric_id=METRIC_A))),
        ("INSERT INTO nuvragraph.telemetry_metrics", None), ro.Transient, None, stored_metrics, [METRIC_A],
        (ro.Permanent, "invalid argument: record_metric: metric_id already stored"), [METRIC_A]),
    "telemetry_record_metrics_batch": (
        lambda e, _: None, lambda e: record_metrics(e, obs(metric_id=METRIC_A), obs(metric_id=METRIC_B)),
        ("INSERT INTO nuvragraph.telemetry_metrics", None), ro.Transient, None, stored_metrics, [METRIC_A, METRIC_B],
        (ro.Permanent, "invalid argument: record_metrics_batch: metric_id already stored"), [METRIC_A, METRIC_B]),
    "blackhole_remove": (
        a_rule, lambda e: e.blackhole_remove(DENIED), ("DELETE FROM reruzuver.blackhole_rules", None), RuntimeError,
        "federation_backend", rule_hits, [], None, []),
    # A resend counts a second hit: the rule's hits tell.
    "blackhole_record_hit": (
        a_rule, lambda e: e.blackhole_record_hit(DENIED), ("UPDATE reruzuver.blackhole_rules SET hits", None),
        RuntimeError, "federation_backend", rule_hits, [1], None, [2]),
    "run_retention": (
        aged_rows, lambda e: e.run_retention(), ("DELETE FROM aged", None), ro.Transient, None, aged_count, 0, None,
        0),
    "thought_delete": (
        lambda e, _: a_thought(e), lambda e: e.thought_delete("h1"), ("DELETE FROM reruzuver.thoughts", None),
        ro.Transient, None, lambda e, _: e.thought_get("h1"), None, None, None),
    "lock_release": (
        lambda e, _: e.lock_try_acquire("k", "me", 60), lambda e: e.lock_release("k", "me"),
        ("UPDATE reruzuver.maintenance_locks SET locked_by = NULL", None), ro.Transient, None,
        lambda e, _: json.loads(e.lock_get("k")).get("locked_by"), None, None, None),
    # The lock is the worker's own: its next call runs under it and releases it.
    "telemetry_consolidate_period": (
        metric_to_consolidate, lambda e: consolidate(e), ("INSERT INTO nuvragraph.consolidation_locks", None),
        ro.Transient, None, lock_holders, [("t1", "w1")], None, []),
}


@pytest.mark.parametrize("method", LOST_REPLIES)
def test_a_lost_reply_says_the_write_may_be_stored_and_the_read_tells(pg_relay, pg_database, method):
    setup, call, (statement, after), cls, token, read, stored, refusal, resent = LOST_REPLIES[method]
    engine = ro.Engine(pg_relay.dsn, "test-key")
    setup(engine, pg_database)
    pg_relay.arm(statement, after=after)
    with pytest.raises(Exception) as exc:
        call(engine)
    assert pg_relay.cut.is_set()
    assert_says_commit(exc.value, cls, token)
    assert read(engine, pg_database) == stored
    if refusal is None:
        call(engine)
    else:
        with pytest.raises(refusal[0]) as again:
            call(engine)
        assert type(again.value) is refusal[0] and again.value.args[0].startswith(refusal[1]), again.value.args
    assert read(engine, pg_database) == resent


def test_a_retention_resend_after_a_lost_delete_reports_nothing_left(pg_relay, pg_database):
    engine = ro.Engine(pg_relay.dsn, "test-key")
    aged_rows(engine, pg_database)
    pg_relay.arm("DELETE FROM aged")
    with pytest.raises(ro.Transient) as exc:
        engine.run_retention()
    assert pg_relay.cut.is_set()
    assert exc.value.args[0].startswith('backend: commit: policy "aged": run_retention DELETE: ')
    [report] = json.loads(engine.run_retention())
    assert (report["table_name"], report["swept"], report["rows_deleted"]) == ("aged", True, 0)


def test_a_roll_up_cut_off_releases_its_lock_on_a_session_of_its_own(pg_relay, pg_database):
    # The cut ends the roll-up's session and rolls it back: nothing stored, and the lock released
    # by the release sent again, so another worker's call runs at once.
    engine = ro.Engine(pg_relay.dsn, "test-key")
    a_metric(engine)
    pg_relay.arm("INSERT INTO nuvragraph.nodes")
    with pytest.raises(ro.Transient) as exc:
        consolidate(engine)
    assert pg_relay.cut.is_set()
    (message,) = exc.value.args
    assert message.startswith("backend: ") and "commit: " not in message, message
    assert lock_holders(engine, pg_database) == []
    assert rows(pg_database, "nuvragraph.telemetry_metrics") == 1
    out = consolidate(engine, locked_by="w2")
    assert (out["ran"], out["broke_stale_lock"], out["raw_metrics_deleted"]) == (True, False, 1)


@pytest.mark.parametrize("kind", ["family", "community"])
def test_a_group_put_whose_answer_is_lost_answers_as_stored(pg_relay, pg_database, kind):
    # The put reads what its key holds: the same group is stored, so the put answers None, as does
    # the same put sent again.
    engine = ro.Engine(pg_relay.dsn, "test-key")
    group_keys(engine, None)
    pg_relay.arm(f"INSERT INTO reruzuver.federation_{'families' if kind == 'family' else 'communities'}")
    assert put_group(kind)(engine) is None
    assert pg_relay.cut.is_set()
    assert group_found(kind)(engine, None)
    assert put_group(kind)(engine) is None
    assert rows(pg_database, f"reruzuver.federation_{'families' if kind == 'family' else 'communities'}") == 1


@pytest.mark.parametrize("statement, step", [("BEGIN", "begin key-flip tx"),
                                             ("SET deactivated_at", "deactivate old key"),
                                             ("SET activated_at", "activate new key")])
def test_a_reencryption_cut_before_its_key_switch_says_its_chunks_are_stored(pg_relay, identity, statement, step):
    engine = ro.Engine(pg_relay.dsn, "test-key", **identity)
    handle = a_staged_key(engine)
    pg_relay.arm(statement, after="UPDATE reruzuver_secrets.secrets AS s")
    with pytest.raises(ro.Transient) as exc:
        engine.secrets_reencrypt_all(handle, "ops")
    assert pg_relay.cut.is_set()
    (message,) = exc.value.args
    assert message.startswith("backend: commit: reencrypt_all: ") and message.endswith(SUFFIX), message
    assert "sending again completes it" in message and f": {step}: " in message, message
    assert engine.secrets_retrieve_secret("name", "reader") == "value"
    assert json.loads(engine.secrets_reencrypt_all(handle, "ops"))["success"] is True
    assert engine.secrets_retrieve_secret("name", "reader") == "value"


def test_a_reencryption_whose_key_switch_commit_is_lost_says_the_key_may_have_switched(pg_relay, identity):
    engine = ro.Engine(pg_relay.dsn, "test-key", **identity)
    handle = a_staged_key(engine)
    pg_relay.arm("COMMIT", after="UPDATE reruzuver_secrets.master_key_meta SET activated_at")
    with pytest.raises(ro.Transient) as exc:
        engine.secrets_reencrypt_all(handle, "ops")
    assert pg_relay.cut.is_set()
    (message,) = exc.value.args
    assert message.startswith("backend: commit: reencrypt_all: ") and message.endswith(SUFFIX), message
    assert "not switched" not in message and "switched or not" in message and "commit key-flip" in message, message
    # Here the server did switch: the secrets read, and sending again completes as the text says.
    assert engine.secrets_retrieve_secret("name", "reader") == "value"
    assert json.loads(engine.secrets_reencrypt_all(handle, "ops"))["success"] is True
    assert engine.secrets_retrieve_secret("name", "reader") == "value"


def test_a_revocation_whose_read_after_its_commit_is_lost_names_the_revocation(pg_relay, identity):
    engine = ro.Engine(pg_relay.dsn, "test-key", **identity)
    my_grant(engine)
    pg_relay.arm("grant_id::text AS grant_id FROM reruzuver.federation_trust_grants", after="COMMIT")
    with pytest.raises(RuntimeError) as exc:
        engine.revoke_trust_grant("t1", GRANTEE.key_id, "technical", "*")
    assert pg_relay.cut.is_set()
    assert_says_commit(exc.value, RuntimeError, "audit_backend")
    assert exc.value.args[1].startswith("commit: revoke_trust_grant: "), exc.value.args


def documented_read(method):
    """The filter of the `list_trust_grants` call that the resend table gives `method` as the read
    that tells, from the README or the docs it points to."""
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    pages = [os.path.join(root, "README.md")] + sorted(
        os.path.join(root, "docs", name) for name in os.listdir(os.path.join(root, "docs")) if name.endswith(".md"))
    for page in pages:
        with open(page) as f:
            for line in f:
                if line.startswith(f"| `{method}` |"):
                    return re.search(r"list_trust_grants\('(\{.*?\})'\)", line).group(1)
    raise AssertionError(f"no resend row for {method}")


def filled_read(method, *values):
    """The documented read of `method` with its placeholders filled in order."""
    filter_text = documented_read(method)
    for value in values:
        filter_text = filter_text.replace("…", json.dumps(value), 1)
    return filter_text


def test_a_revocation_answered_is_found_by_the_documented_read(db, identity):
    engine = ro.Engine(db.dsn, "test-key", **identity)
    me = my_grant(engine)
    filter_text = filled_read("revoke_trust_grant", GRANTEE.key_id, me, "technical")
    [granted_row] = json.loads(engine.list_trust_grants(filter_text))
    assert granted_row.get("revoked_at") is None
    position = json.loads(engine.audit_next_chain_position("t1"))["next_sequence_number"]
    receipt = json.loads(engine.revoke_trust_grant("t1", GRANTEE.key_id, "technical", "*"))
    [row] = json.loads(engine.list_trust_grants(filter_text))
    assert row["chain_event_id"] == receipt["chain_event_id"] == position and row["revoked_at"] is not None


@pytest.mark.parametrize("stored", [True, False])
def test_a_revocation_whose_answer_is_lost_is_told_by_the_documented_read(pg_relay, identity, stored):
    # As the resend table says: the chain position read before revoking, then its read after the
    # lost answer, which tells a stored revocation from one that never was.
    engine = ro.Engine(pg_relay.dsn, "test-key", **identity)
    me = my_grant(engine)
    position = json.loads(engine.audit_next_chain_position("t1"))["next_sequence_number"]
    filter_text = filled_read("revoke_trust_grant", GRANTEE.key_id, me, "technical")
    read = lambda: json.loads(engine.list_trust_grants(filter_text))  # noqa: E731
    pg_relay.arm("COMMIT", after="INSERT INTO reruzuver.audit_log") if stored else pg_relay.arm(
        "INSERT INTO reruzuver.audit_log")
    with pytest.raises(RuntimeError):
        engine.revoke_trust_grant("t1", GRANTEE.key_id, "technical", "*")
    assert pg_relay.cut.is_set()
    [row] = read()
    if stored:
        assert (row["tenant_id"], row["chain_event_id"]) == ("t1", position) and row["revoked_at"] is not None
    else:
        assert (row["tenant_id"], row["chain_event_id"]) == ("t1", position - 1) and row.get("revoked_at") is None
        # Not stored: the revocation is sent again, and the same read then finds it.
        engine.revoke_trust_grant("t1", GRANTEE.key_id, "technical", "*")
        [row] = read()
        assert row["chain_event_id"] == position and row["revoked_at"] is not None


def commit_named(exc, cls, token):
    """The failure names the commit, whether its step said so or the store marked it."""
    assert type(exc) is cls
    text = exc.args[0] if token is None else exc.args[1]
    if token is not None:
        assert exc.args[0] == token and len(exc.args) == 2, exc.args
    assert "commit: " in text and text.endswith(SUFFIX), exc.args


def claimed(engine):
    queue_id = queued(engine)
    claim(engine, None)
    return queue_id


def a_goal(engine):
    engine.put_public_key(text(record(DECLARER)))
    engine.nuvranode_put_goal_json(json.dumps(goal()))


def a_peer(engine):
    engine.add_peer_record_json(peer_payload())


def an_incident(engine):
    record_incident(engine, None)
    return "00000000-0000-4000-8000-000000000001"


def to_investigating(engine, incident_id):
    engine.incident_transition(json.dumps({"incident_id": incident_id, "new_state": "investigating"}))


def incident_state(engine, _):
    [item] = json.loads(engine.incident_list('{"tenant_id": "t"}', None, 10))["items"]
    return item["state"]


# Writes whose resend meets what the lost call did and is refused: the method, what it needs first,
# the call, where its answer is lost, the answer's class and token, the resend's class and the start
# of its args[0], and the read that tells, with what it gives once the lost call stored.
REFUSED_AFTER_LOST = {
    "mark_transport_delivered": (
        claimed, lambda e, q: e.mark_transport_delivered(q, "quic"), ("SET status = CASE WHEN requires_ack", None),
        RuntimeError, "outbound_backend", ValueError, "outbound_invalid_transition",
        lambda e, q: e.outbound_status(q)["status"], "delivered"),
    "mark_transport_failed": (
        claimed, lambda e, q: e.mark_transport_failed(q, "c", "d", "t", DUE),
        ("COMMIT", "UPDATE reruzuver.edge_outbound_queue SET status = 'pending'"), RuntimeError, "outbound_backend",
        ValueError, "outbound_invalid_transition", lambda e, q: e.outbound_status(q)["status"], "pending"),
    "remove_peer_record": (
        a_peer, lambda e, _: e.remove_peer_record(peer_payload_key(), False),
        ("COMMIT", "UPDATE reruzuver.federation_peer_metadata SET removed_at"), RuntimeError, "federation_backend",
        ValueError, "federation_peer_not_found", lambda e, _: e.peer_metadata_for_json(peer_payload_key()), None),
    "incident_transition": (
        an_incident, to_investigating, ("COMMIT", "UPDATE reruzuver.incident_records SET state"), ro.Transient, None,
        ro.Permanent, "invalid transition", incident_state, "investigating"),
}


def peer_payload_key():
    from test_peers import PEER
    return PEER.key_id


@pytest.mark.parametrize("method", REFUSED_AFTER_LOST)
def test_a_resend_refused_after_a_lost_reply_is_told_apart_by_its_read(pg_relay, identity, method):
    setup, call, (statement, after), cls, token, again_cls, again, read, found = REFUSED_AFTER_LOST[method]
    engine = ro.Engine(pg_relay.dsn, "test-key", **identity)
    context = setup(engine)
    pg_relay.arm(statement, after=after)
    with pytest.raises(Exception) as exc:
        call(engine, context)
    assert pg_relay.cut.is_set()
    commit_named(exc.value, cls, token)
    assert read(engine, context) == found
    with pytest.raises(again_cls) as refused:
        call(engine, context)
    assert type(refused.value) is again_cls and refused.value.args[0].startswith(again), refused.value.args
    assert read(engine, context) == found


@pytest.mark.parametrize("kind", ["event", "slashing", "request", "reconsideration"])
def test_a_governance_record_whose_answer_is_lost_is_refused_as_its_own_key_when_sent_again(pg_relay, pg_database,
                                                                                           kind):
    # No method lists these records: the resend's refusal names the record's own key, and the
    # table holds the one row.
    import uuid

    from groups_sql import put_group
    import test_node_governance_records as gov
    engine = ro.Engine(pg_relay.dsn, "test-key")
    for k in (gov.MOD, gov.STRANGER):
        engine.put_public_key(text(record(k, identity_type="user")))
    with psycopg.connect(pg_database, autocommit=True) as conn:
        put_group(Db("postgres", conn, pg_database), "community", gov.COMMUNITY,
                  [(gov.MOD.key_id, "founder"), (gov.UNREG.key_id, "founder")])
    before = gov.ORDER[gov.ORDER.index(kind) - 1] if kind != "event" else None
    second = gov.chain(engine, upto=before)[before] if before else "contributor-7"
    rec = gov.governance(kind, str(uuid.uuid4()), second)
    table = gov.KINDS[kind][5]
    pg_relay.arm(f"INSERT INTO nuvranode.{table}")
    with pytest.raises(ro.Transient) as exc:
        gov.put(engine, kind, rec)
    assert pg_relay.cut.is_set()
    assert_says_commit(exc.value, ro.Transient, None)
    assert rows(pg_database, f"nuvranode.{table}") == 1
    with pytest.raises(ro.Conflict) as again:
        gov.put(engine, kind, rec)
    (message,) = again.value.args
    assert message.startswith("conflict: ") and "duplicate key" in message and "_pkey" in message, message
    assert rows(pg_database, f"nuvranode.{table}") == 1


def a_steward(engine):
    from test_delegations import NODE, register as register_delegates
    me = engine.register_self_federation_key("user", "self")
    register_delegates(engine, NODE)
    return me, NODE.key_id


def a_binding(engine):
    me, node = a_steward(engine)
    return me, node, engine.steward_bind(node, ["infra:relay"], "responsible_for")


def withdrawals(engine, ctx):
    return sum(a["attestation_type"] == "withdraws" for a in json.loads(engine.list_attestations_by(ctx[0])))


# Writes that sign anew on each call: the method, what it needs first, the call, the read that moves
# by one with the stored call, and by how much more the resend moves it. A binding sent again is a
# second statement, as grant_delegation's is; a withdrawal sent again is the same statement (the
# same signer and signed content) under another id, and adds no row.
SIGNED_AGAIN = {
    "steward_bind": (a_steward, lambda e, ctx: e.steward_bind(ctx[1], ["infra:relay"], "responsible_for"),
                     lambda e, ctx: len(json.loads(e.delegations_to_json(ctx[1]))), 1),
    "revoke_delegation": (a_binding, lambda e, ctx: e.revoke_delegation(ctx[2], ctx[1]), withdrawals, 0),
}


@pytest.mark.parametrize("method", SIGNED_AGAIN)
def test_a_binding_made_anew_on_each_call_is_found_by_its_read(pg_relay, identity, method):
    setup, call, read, resent = SIGNED_AGAIN[method]
    engine = ro.Engine(pg_relay.dsn, "test-key", **identity)
    context = setup(engine)
    before = read(engine, context)
    pg_relay.arm("COMMIT", after="INSERT INTO reruzuver.federation_attestations")
    with pytest.raises(RuntimeError) as exc:
        call(engine, context)
    assert pg_relay.cut.is_set()
    commit_named(exc.value, RuntimeError, "federation_backend")
    assert read(engine, context) == before + 1
    call(engine, context)
    assert read(engine, context) == before + 1 + resent



def test_a_sweep_whose_completion_is_cut_counts_the_row_failed_and_the_next_pass_finds_it_complete(
        pg_relay, pg_database, identity, capfd):
    # The sweep raises for no row: the row whose completion lost its answer is counted failed and
    # logged naming the commit. The server stored it, so the next pass finds nothing left.
    ed_only = {k: identity[k] for k in ("local_key_id", "local_key_path")}
    own = ro.Engine(pg_database, "test-key", **ed_only).register_self_federation_key("node", "node-1")
    ro.reset_engine()
    engine = ro.Engine(pg_relay.dsn, "test-key", pqc_sweep_on_init=False, **identity)
    pending = "reruzuver.federation_keys WHERE pqc_completed_at IS NULL"
    assert rows(pg_database, pending) == 1
    capfd.readouterr()
    pg_relay.arm("UPDATE reruzuver.federation_keys SET pubkey_ml_dsa_65_base64")
    swept = engine.run_pqc_sweep()
    assert pg_relay.cut.is_set()
    assert (swept["signed"], swept["failed"], swept["by_table"]["federation_keys"]["failed"]) == (0, 1, 1), swept
    [line] = [line for line in "".join(capfd.readouterr()).splitlines() if "attach_key_pqc_signature failed" in line]
    assert f"key_id={own}" in line and "error=backend: commit: " in line and line.endswith(SUFFIX), line
    assert rows(pg_database, pending) == 0
    assert engine.run_pqc_sweep()["scanned"] == 0

# --- Every method of the binding: a lost-reply row, or why none applies ---

# A read or a computation answers from what is stored or from its arguments: a lost answer left
# nothing of the caller's stored (a read that refreshes a cache of the engine's own, such as the
# scoring roll-up, leaves only what the next read would refresh), and the same call sent again
# answers alike.
READS = re.compile(
    r"^(get_(?!scope_blob$)|list_|lookup_|has_|count_|peek_|is_|fetch_|aggregate_|current_|latest_|verify_|validate_"
    r"|revocations_for"
    r"|provenance_chain|owner_of|substrate_owner|root_binding|moderators_of|nodes_stewarded_by|steward_binding"
    r"|duty_holders|active_|cohort_(active|group|lookup|groups_of|scope|verify)|delegates_to|delegations_to"
    r"|reachable_under|capacity_state|disk_pressure|cache_usage|cache_budget_bytes|corpus_shape|corpus_want_admits"
    r"|conscience_override|cross_agent|temporal_drift|hash_chain_gaps|accord_nonce_issued"
    r"|peer_metadata|outbound_status|trust_grant_.*_proof|stream_consistency_proof|consent_role_json"
    r"|check_no_moderator|canonical_bootstrap|federation_(list|lookup|directory_query)|storage_budget_supersedes"
    r"|keyring_storage_kind|audit_(next_chain_position|list_entries|verify|chain_proof)|secrets_get_"
    r"|secrets_(list_stored|is_healthy|test_encryption)|service_token_revocation_(check|list)|tsdb_(get|query|count)_"
    r"|telemetry_list|nuvragraph_(get|count|query|traverse)|nuvranode_(get|list|count|read|routable)"
    r"|wa_cert_(get|list)|scheduled_task_list|deferral_(get|list)|correlation_(get|query)|ceremony_(get|list)"
    r"|continuity_get|feedback_list|incident_list|task_(get|list)|thought_(get|list)|ticket_(get|list)|lock_get"
    r"|blackhole_list|incident_correlate$|match_ack_to_outbound$)")
COMPUTES = re.compile(
    r"(_capsule$|^engine_handle$|^close$|canonicaliz|^sign$|^local_|^public_key_b64$|_kex_b64$|dek|^body_sha256$"
    r"|^build_|^age_band|^locale_|^secrets_(encrypt|decrypt|decapsulate)$|^cohort_build_)")

# Writes with a cut of their own outside the tables above.
CUT_ELSEWHERE = {"grant_trust", "put_family_json", "put_community_json", "put_blob_json", "run_pqc_sweep",
                 "nuvranode_put_moderation_event", "nuvranode_put_slashing_attestation",
                 "nuvranode_put_reconsideration_request", "nuvranode_put_reconsideration_attestation"}

# Settings and registries the engine keeps in its own memory (the consumers, the subscriptions and
# the callbacks a change is published to), and the audit chain's prune, which removes nothing: the
# call sends nothing (the eviction sweeper that a budget restarts runs its passes on its own), so
# no answer of it can be lost.
SENDS_NOTHING = {"set_storage_budget_bytes", "set_trust_threshold", "set_multimedia_config_json",
                 "set_perceptual_hash_matcher", "register_consumer", "deregister_consumer", "subscribe",
                 "unsubscribe", "publish_change", "maintenance_prune_audit_chain"}

# A vacuum stores nothing of the caller's: its lost answer loses nothing, and sent again it answers
# alike.
STORES_NOTHING = {"maintenance_vacuum"}


def binding_methods():
    return {name for name in dir(ro.Engine) if not name.startswith("_") and callable(getattr(ro.Engine, name))}


def test_every_method_of_the_binding_has_a_lost_reply_row_or_a_reason_none_applies():
    cut = (set(METHODS) | set(LOST_REPLIES) | set(SIGNED_DOORS) | set(BLOB_PUTS) | set(REFUSED_AFTER_LOST)
           | set(SIGNED_AGAIN) | CUT_ELSEWHERE | {row[0] for row in SIGNED_ANEW} | set(MARKED))
    methods = binding_methods()
    assert len(methods) > 400
    unplaced = sorted(m for m in methods if m not in cut and m not in SENDS_NOTHING | STORES_NOTHING
                      and not READS.search(m) and not COMPUTES.search(m))
    assert unplaced == [], f"methods without a lost-reply row or a reason none applies: {unplaced}"
    # Every entry names a method of the binding, and a write is in one place only.
    lose_nothing = SENDS_NOTHING | STORES_NOTHING
    named = cut | lose_nothing
    assert named <= methods, sorted(named - methods)
    assert cut & lose_nothing == set(), sorted(cut & lose_nothing)
    assert sorted(m for m in named if READS.search(m) or COMPUTES.search(m)) == []


# --- The writes the store marks, each cut once after the server ran it ---

import datetime as dt  # noqa: E402

from dbaccess import Db  # noqa: E402
from test_audit import ZERO, Actor  # noqa: E402
from test_attestation_local import local as local_attestation  # noqa: E402
from test_blobs import CHUNKS, chunks_payload  # noqa: E402
from test_detection_columns import FEATURES, MATCH  # noqa: E402
from test_node_goals import DECLARER, GID, goal  # noqa: E402
from test_occurrences import binding as occurrence_binding  # noqa: E402
from trace_rows import at as event_at, event as trace_event  # noqa: E402
from test_outbound_queue import awaiting, claimed, sent, set_columns  # noqa: E402
from test_peers import PEER as PEER_KEY  # noqa: E402
from test_fountain import SOURCES as AGGREGATED, agg, put_agg, stored_sources  # noqa: E402
from test_secret_detection import detected  # noqa: E402
from test_service_token_revocation import revocation as token_revocation  # noqa: E402
from test_trust_grants import GRANTEE as TRUSTED  # noqa: E402
from test_wa_cert import cert as wa_cert  # noqa: E402
import test_blob_holders as held  # noqa: E402
import test_node_governance_records as governance_records  # noqa: E402
from conftest import tools_folder  # noqa: E402
from groups_sql import put_group as put_group_row  # noqa: E402
from test_federation_keys import AUTHORITY as ANCHOR, NODE as ANCHORED, Own  # noqa: E402
from test_graph_migration import Legacy  # noqa: E402
from test_node_contributions import ALICE as AUTHOR, envelope as contribution  # noqa: E402
from test_node_contribution_payloads import KEY_GRANT, grant as key_grant  # noqa: E402
from test_node_ledgers import C1 as SOURCE, credits, expertise  # noqa: E402
from test_revocations import hold_authority  # noqa: E402
from test_storage_budgets import OWNER as BUDGET_OWNER, install as install_budget, signed_budget  # noqa: E402


class Prefixed(str):
    """The answer's form of a family whose one text puts its own words before the commit's."""


def says_commit(exc, cls, token):
    if not isinstance(token, Prefixed):
        assert_says_commit(exc, cls, token)
        return
    assert type(exc) is cls
    (message,) = exc.args
    assert message.startswith(token + "commit: ") and message.endswith(SUFFIX), message
    assert message.count(SUFFIX) == 1, message


def outbound_row(engine, db, status=None, **over):
    """A queued row, due; in `status` when given (its columns set directly)."""
    outbound_keys(engine)
    queue_id = engine.enqueue_outbound(**outbound_args(initial_next_attempt_after_rfc3339=DUE, **over))
    if status:
        set_columns(db, queue_id, status=status, abandoned_at=dt.datetime(2020, 1, 1, tzinfo=dt.timezone.utc),
                    abandoned_reason="ttl_expired")
    return queue_id


def an_awaited_ack(engine, db):
    outbound_keys(engine)
    queue_id = awaiting(engine, db)
    set_columns(db, queue_id, transport_delivered_at=dt.datetime(2020, 1, 1, tzinfo=dt.timezone.utc))
    return queue_id


def a_lapsed_claim(engine, db):
    outbound_keys(engine)
    queue_id = outbound_row(engine, db)
    claimed(engine, queue_id, duration=-5)


def a_trust_grant(engine, db):
    engine.put_public_key(text(record(TRUSTED)))
    engine.federation_grant_trust(json.dumps({"key": TRUSTED.key_id, "trust_type": "partnered",
                                              "trust_relationship": "direct"}))


def fountain_content(engine, db):
    fountain_keys(engine)
    engine.put_fountain_content(json.dumps(manifest()), json.dumps(symbols(ids=[0, 1, 2, 3])))


def aggregated(engine, db):
    fountain_content(engine, db)
    stored_sources(engine)
    put_agg(engine, agg())


ROLL_UP = json.dumps({"tenant_id": "ten", "period_start": "2026-03-01T00:00:00Z",
                      "period_end": "2026-03-01T06:00:00Z", "locked_by": "me"})
SCOPE_BLOB = (bytes(range(32)), 0)
SCOPE_DEK = json.dumps({"community_key_id": "community", "epoch": 3})
LOCAL_BLOB = {"sha256": hashlib.sha256(b"local").hexdigest(), "body": {"inline": base64.b64encode(b"local").decode()}}
RECALLED = "00000000-0000-4000-8000-0000000000aa"


def a_goal(engine):
    engine.put_public_key(text(record(DECLARER)))
    engine.nuvranode_put_goal_json(json.dumps(goal()))


def a_peer(engine):
    engine.add_peer_record_json(peer_payload())


def an_aged_table(engine, db):
    # A table of the caller's own, that retention may reach.
    db.execute("CREATE TABLE aged (id int, ts timestamptz)")


def a_scope_blob(engine, db):
    engine.put_scope_blob(*SCOPE_BLOB, b"n" * 24, b"sealed", b"t" * 16, SCOPE_DEK)


def first(setup):
    """A setup of METHODS, which needs the engine alone."""
    return lambda engine, db: setup(engine)


# --- What the moderation, accord, organisation, fountain and takedown writes need first ---

import builtins  # noqa: E402
import pathlib  # noqa: E402
from types import SimpleNamespace  # noqa: E402

from deployment_genesis import A1 as ACCORD_HOLDER, FAMILY as ACCORD_FAMILY, genesis_file  # noqa: E402
from groups_sql import put_group as group_row  # noqa: E402
from test_accord import decision as accord_decision  # noqa: E402
from test_accord_quorum import propose, vote as accord_vote  # noqa: E402
from test_blob_holders import claim as holder_claim, store_inline  # noqa: E402
from test_delegations import grant as delegation  # noqa: E402
from test_fountain import backdate  # noqa: E402
from test_group_records import family as group_family, member as group_member  # noqa: E402
from test_moderation import M as MODERATOR, R2 as MODERATION_ROOT, SHA as MODERATED  # noqa: E402
from test_moderation import community as moderated_community, founder  # noqa: E402
from test_node_takedowns import A as TAKEDOWN_HOLDER, HOLDER as DUTY_HOLDER, NOW as TAKEDOWN_AT  # noqa: E402
from test_node_takedowns import notice as takedown_notice, store_notice  # noqa: E402
from test_organizations import ALICE, BOB, ROSTER as ORG_ROSTER, grant as org_grant, partner  # noqa: E402

CLOSED_WINDOW = "2026-01-01T00:00:00Z"


def a_moderated_community(engine, db):
    """The engine's own key, which a user's grant vouches for, as the founder of a founder-only
    community, and the key it appoints."""
    me = engine.register_self_federation_key("agent", "self")
    engine.put_public_key(text(record(MODERATION_ROOT, identity_type="user")))
    engine.put_public_key(text(record(MODERATOR)))
    delegation(engine, MODERATION_ROOT, SimpleNamespace(key_id=me), scope="s")
    moderated_community(db, "c-x", [founder(me)], "founder_only")
    return me


def an_appointment(engine, db):
    a_moderated_community(engine, db)
    return engine.add_moderator("c-x", MODERATOR.key_id, "moderate")


def a_seated_holder(engine):
    """A holder seated in the proposal's family with its keys registered, and the proposal's digest."""
    engine.put_public_key(text(record(ACCORD_HOLDER)))
    engine.put_family_json(json.dumps(group_family(ACCORD_FAMILY, [group_member(ACCORD_HOLDER.key_id)])))
    return propose(engine, "n1", "p" * 64)


def org_keys(*keys):
    return first(lambda e: [e.put_public_key(text(record(k))) for k in keys])


def decaying_content(engine, db):
    # Four days past its admission, temporary content keeps ten of its fifteen symbols.
    fountain_keys(engine)
    engine.put_fountain_content(json.dumps(manifest(n=10, k=5, m=6, envelope={"consent_decay_class": "temporary"})),
                                json.dumps(symbols(ids=range(15))))
    backdate(db, "c1", 4)


def a_noticed_blob(engine, db):
    """A blob one holder claims and a court order notices, stored; the notice and the engine's key id."""
    own = engine.register_self_federation_key("node", "node-1")
    engine.put_public_key(text(record(TAKEDOWN_HOLDER)))
    engine.put_public_key(text(record(DUTY_HOLDER, identity_type="user")))
    group_row(db, "community", "c-takedown", [(DUTY_HOLDER.key_id, "founder")])
    target = store_inline(engine, b"taken down")
    holder_claim(engine, TAKEDOWN_HOLDER, target, seconds_ago=120)
    payload = takedown_notice(target, legal_basis="court_order")
    store_notice(engine, payload)
    return json.dumps(payload), own


# The quorum's yes votes for an operation on canon-1, then the operation, in an interpreter of
# its own: the deployment genesis that seats the quorum is read once per process, and this one
# has none. It prints the answer, or the failure's class and arguments.
CANONICAL_ROUND = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
import rodad_ovizara as ro
from test_accord_quorum import A1, B1, CANON_3, canonical_record, commitment, propose, vote
dsn, op, digest = sys.argv[2:]
engine = ro.Engine(dsn, "test-key")
successor = {"withdraw_canonical_role": [], "supersede_canonical": [CANON_3]}[op]
try:
    if digest:
        answer = getattr(engine, op)("canon-1", *[json.dumps({"record": canonical_record(k)}) for k in successor],
                                     digest)
    else:
        answer = propose(engine, "n1", commitment(op.removesuffix("_role"), "canon-1", *[k.key_id for k in successor]))
        for holder in (A1, B1):
            vote(engine, holder, answer, "yes")
except Exception as exc:
    print(json.dumps({"raised": [type(exc).__name__, [str(a) for a in exc.args]]}))
else:
    print(json.dumps({"answer": answer}))
"""


def in_genesis(place, op, digest=""):
    """CANONICAL_ROUND's answer on the database the engine reaches; its failure raised here alike."""
    dsn, genesis_path, data = place
    env = dict(os.environ, NUVRA_DATA_DIR=str(data), RODAD_OVIZARA_ACCORD_GENESIS=str(genesis_path))
    done = subprocess.run([sys.executable, "-c", CANONICAL_ROUND, os.path.dirname(__file__), dsn, op, digest],
                          env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-4000:]
    out = json.loads(done.stdout.strip().splitlines()[-1])
    if "raised" in out:
        name, args = out["raised"]
        raise (getattr(ro, name, None) or getattr(builtins, name))(*args)
    return out["answer"]


def a_canonical_quorum(op):
    """A deployment genesis beside the test's data folder, and the quorum's votes for `op`: where
    the operation runs, the operation, and the proposal's digest."""
    def setup(engine, db):
        folder = pathlib.Path(os.environ["NUVRA_DATA_DIR"]).parent
        (folder / "genesis.json").write_text(json.dumps(genesis_file()))
        place = (getattr(db, "engine_dsn", db.dsn), folder / "genesis.json", folder / "genesis-data")
        return place, op, in_genesis(place, op)
    return setup


def an_anchorable_key(engine, db):
    """A node's self-signed row and its one live owner, who may anchor it; the owner's anchoring."""
    engine.register_federation_key(text(record(ANCHOR)))
    engine.put_public_key(text(record(ANCHORED, identity_type="node")))
    hold_authority(engine, db, ANCHOR, ANCHORED)
    return text(record(ANCHORED, scrubber=ANCHOR, identity_type="node"))


def a_claimed_blob(engine, db):
    # Another holder's claim on a blob no one else holds: its eviction withdraws the claim, then
    # deletes the blob.
    own_key(engine)
    engine.put_public_key(text(record(held.A)))
    held.claim(engine, held.A, held.store_inline(engine, b"held by a"))


def an_own_blob_over_budget(engine, db):
    put_blob(engine, own_key(engine))
    engine.set_storage_budget_bytes(0)


PROMOTED = "00000000-0000-4000-8000-0000000000c1"


def a_promotable_contribution(engine, db):
    """A stored contribution, and a moderator of the community the promotion's evidence names."""
    engine.put_public_key(text(record(governance_records.MOD, identity_type="user")))
    put_group_row(db, "community", governance_records.COMMUNITY, [(governance_records.MOD.key_id, "founder")])
    add_contribution(db, PROMOTED)


def an_own_key_grant(engine, db):
    """A key grant authored by the engine's own key, which its retirement signs a supersession with."""
    own_key(engine)
    author = Own("own")
    engine.nuvranode_put_contribution(json.dumps(contribution(author=author, subject=KEY_GRANT, payload=key_grant())))
    return author.ed_pub


def a_secret_and_the_fake_tpm(engine, db):
    """A secret under a software key, and the TPM plugin the tests build (its path)."""
    a_secret(engine)
    plugin = tools_folder() / "fake_tpm_plugin_full.so"
    if not plugin.is_file():
        pytest.skip(f"fake TPM plugin not built: {plugin}")
    return str(plugin)


def migrate_to_hardware(engine, plugin):
    with pytest.MonkeyPatch.context() as env:
        env.setenv("NUVRA_TPM_PLUGIN", plugin)
        return engine.secrets_migrate_to_hardware_key("ops")


# What the late halves and the group governance need first.
from groups_sql import utc  # noqa: E402
from test_cohort_governance import proposal as change_proposal, roster as founders, signature as cosigned  # noqa: E402
from test_federation_keys import late_half  # noqa: E402
from test_group_records import GROUP, M1, M2, M3, ROLES, USER, family, member, put as put_group_record  # noqa: E402


def half_pending(engine, db, put_row, rec, table, column):
    """`rec` stored through `put_row`, then read as a row stored before its ML-DSA-65 half came (the
    half and its time cleared): its id and that half."""
    put_row(engine, rec)
    db.execute(f"UPDATE {db.table('reruzuver', table)} SET scrub_signature_pqc = NULL, pqc_completed_at = NULL "
               f"WHERE {column} = ?", (rec[column],))
    return rec[column], rec["scrub_signature_pqc"]


def a_late_key(engine):
    """A key registered on its Ed25519 half, whose registration states its ML-DSA-65 key; the late half."""
    rec = record(TRUSTED, pqc=False, envelope={"purpose": "test", "pubkey_ml_dsa_65_base64": TRUSTED.ml_pub})
    engine.put_public_key(text(rec))
    return late_half(TRUSTED, rec)


def a_family(engine, members, **changes):
    """The group's family with `members` on its roster, the keys of the group tests registered."""
    for key, role in ROLES.items():
        engine.put_public_key(text(record(key, identity_type=role)))
    put_group_record(engine, "family", family(GROUP.key_id, members, **changes))


def a_quorum_change(engine):
    """An entrenched family of three, and a new roster two of them cosigned: the record, its
    envelope and the signatures."""
    a_family(engine, founders([M1, M2, M3]), protocol="quorum:2/3", consensus_protocol_entrenched=True)
    envelope, rec = change_proposal(engine, [M1, M2, USER])
    return rec, envelope, json.dumps([cosigned(M1, envelope), cosigned(M2, envelope)])


# method: what it needs first (given the engine and the database beside it; what it returns goes to
# the call), the call, the statement whose answer is lost and the one it is counted after (or
# None; and which of the statements holding its text, when not the first), the rows read back
# after the call (a table, the condition they meet or None, how many), and the answer's form as in
# METHODS.
MARKED = {
    "blackhole_prune_expired_iso": (
        lambda e, db: e.blackhole_upsert(bytes(16), "2020-01-01T00:00:00Z", None),
        lambda e, _: e.blackhole_prune_expired_iso("2030-01-01T00:00:00Z"),
        ("DELETE FROM reruzuver.blackhole_rules", None), ("reruzuver.blackhole_rules", None, 0),
        RuntimeError, "federation_backend"),
    "ceremony_update_status": (
        lambda e, db: e.ceremony_record(json.dumps(ceremony())),
        lambda e, _: e.ceremony_update_status("c1", "completed"),
        ("UPDATE reruzuver.creation_ceremonies", None),
        ("reruzuver.creation_ceremonies", "ceremony_status = 'completed'", 1), ro.Transient, None),
    "clear_active_halt": (
        lambda e, db: e.set_active_halt(FAMILY, "h1"), lambda e, _: e.clear_active_halt(FAMILY, "h1"),
        ("DELETE FROM reruzuver.accord_active_halt", None), ("reruzuver.accord_active_halt", None, 0),
        RuntimeError, "federation_backend"),
    "continuity_record_reactivation": (
        lambda e, db: (add_node(e), e.continuity_record(json.dumps(shutdown()))),
        lambda e, _: e.continuity_record_reactivation("agent"), ("UPDATE reruzuver.continuity_awareness", None),
        ("reruzuver.continuity_awareness", "reactivation_count = 1", 1), ro.Transient, None),
    "correlation_update_status": (
        lambda e, db: e.correlation_record(json.dumps(correlation())),
        lambda e, _: e.correlation_update_status("c1", "completed", None),
        ("UPDATE reruzuver.service_correlations", None),
        ("reruzuver.service_correlations", "status = 'completed'", 1), ro.Transient, None),
    "deferral_resolve": (
        lambda e, db: (seed_deferrals(e), e.deferral_record(json.dumps(report()))),
        lambda e, _: e.deferral_resolve("m1", "2026-03-01T12:00:00Z", "done"),
        ("UPDATE reruzuver.deferral_reports", None),
        ("reruzuver.deferral_reports", "resolution_notes = 'done'", 1), ro.Transient, None),
    "register_occurrence": (
        first(nothing), lambda e, _: e.register_occurrence("o1", "who", 60, None),
        ("INSERT INTO reruzuver.occurrence", None), ("reruzuver.occurrence_registry", None, 1), ro.Transient, None),
    "heartbeat_occurrence": (
        lambda e, db: e.register_occurrence("o1", "who", 60, None),
        lambda e, _: e.heartbeat_occurrence("o1", 10 * 366 * 86400), ("UPDATE reruzuver.occurrence", None),
        ("reruzuver.occurrence_registry", "expires_at > '2030-01-01'", 1), ro.Transient, None),
    "deregister_occurrence": (
        lambda e, db: e.register_occurrence("o1", "who", 60, None), lambda e, _: e.deregister_occurrence("o1"),
        ("DELETE FROM reruzuver.occurrence", None), ("reruzuver.occurrence_registry", None, 0), ro.Transient, None),
    "nuvragraph_delete_node": (
        lambda e, db: upsert_node(e, None), lambda e, _: e.nuvragraph_delete_node("n1", "LOCAL", True),
        ("COMMIT", "DELETE FROM nuvragraph.nodes"), ("nuvragraph.nodes", None, 0), ro.Transient, None),
    "scheduled_task_update_after_trigger": (
        lambda e, db: (a_thought(e), e.scheduled_task_upsert(json.dumps(scheduled()))),
        lambda e, _: e.scheduled_task_update_after_trigger("s1", "2026-03-01T12:00:00Z", None, 2, None, None),
        ("UPDATE reruzuver.scheduled_tasks", None), ("reruzuver.scheduled_tasks", "deferral_count = 2", 1),
        ro.Transient, None),
    "task_update_status": (
        first(a_task), lambda e, _: e.task_update_status("t1", "completed", None), ("UPDATE reruzuver.tasks", None),
        ("reruzuver.tasks", "status = 'completed'", 1), ro.Transient, None),
    "task_try_claim_shared": (
        first(nothing), lambda e, _: e.task_try_claim_shared(json.dumps(task("t1"))),
        ("COMMIT", "INSERT INTO reruzuver.tasks"), ("reruzuver.tasks", None, 1), ro.Transient, None),
    "ticket_assign": (
        lambda e, db: e.ticket_upsert(json.dumps(ticket())), lambda e, _: e.ticket_assign("k1", "ada", None),
        ("UPDATE reruzuver.tickets", None), ("reruzuver.tickets", "user_identifier = 'ada'", 1), ro.Transient, None),
    "ticket_update_status": (
        lambda e, db: e.ticket_upsert(json.dumps(ticket())),
        lambda e, _: e.ticket_update_status("k1", "completed", None, "done"),
        ("UPDATE reruzuver.tickets", None), ("reruzuver.tickets", "status = 'completed'", 1), ro.Transient, None),
    "wa_cert_upsert": (
        first(nothing), lambda e, _: e.wa_cert_upsert(json.dumps(wa_cert())), ("INSERT INTO reruzuver.wa_cert", None),
        ("reruzuver.wa_cert", None, 1), ro.Transient, None),
    "wa_cert_set_active": (
        lambda e, db: e.wa_cert_upsert(json.dumps(wa_cert())), lambda e, _: e.wa_cert_set_active("wa1", False),
        ("UPDATE reruzuver.wa_cert", None), ("reruzuver.wa_cert", "active = false", 1), ro.Transient, None),
    "wa_cert_update_last_login": (
        lambda e, db: e.wa_cert_upsert(json.dumps(wa_cert())),
        lambda e, _: e.wa_cert_update_last_login("wa1", "2026-03-01T12:00:00Z"),
        ("UPDATE reruzuver.wa_cert", None), ("reruzuver.wa_cert", "last_login IS NOT NULL", 1), ro.Transient, None),
    "service_token_revocation_record": (
        first(nothing), lambda e, _: e.service_token_revocation_record(json.dumps(token_revocation())),
        ("INSERT INTO reruzuver.revoked_service_tokens", None), ("reruzuver.revoked_service_tokens", None, 1),
        ro.Transient, None),
    "update_peer_alias": (
        first(a_peer),
        lambda e, _: e.update_peer_alias(PEER_KEY.key_id, '"friend"'),
        ("COMMIT", "UPDATE reruzuver.federation_peer_metadata"),
        ("reruzuver.federation_peer_metadata", "alias = 'friend'", 1), RuntimeError, "federation_backend"),
    "update_peer_trust": (
        first(a_peer), lambda e, _: e.update_peer_trust(PEER_KEY.key_id, "trusted"),
        ("COMMIT", "UPDATE reruzuver.federation_peer_metadata"),
        ("reruzuver.federation_peer_metadata", "trust = 'trusted'", 1), RuntimeError, "federation_backend"),
    "put_scope_blob": (
        first(nothing), a_scope_blob, ("INSERT INTO reruzuver.federation_scope_blobs", None),
        ("reruzuver.federation_scope_blobs", None, 1), RuntimeError, "blob_backend"),
    "get_scope_blob": (
        a_scope_blob, lambda e, _: e.get_scope_blob(*SCOPE_BLOB), ("UPDATE reruzuver.federation_scope_blobs", None),
        ("reruzuver.federation_scope_blobs", None, 1), RuntimeError, "blob_backend"),
    "store_blob_local_json": (
        first(nothing), lambda e, _: e.store_blob_local_json(json.dumps(LOCAL_BLOB)),
        ("INSERT INTO reruzuver.federation_blobs", None), ("reruzuver.federation_blobs", None, 1),
        RuntimeError, "blob_backend"),
    "set_consent_role": (
        first(revoking_key), lambda e, _: e.set_consent_role(REVOKED.key_id, "peer"),
        ("UPDATE reruzuver.federation_keys", None), ("reruzuver.federation_keys", "consent_role = 'peer'", 1),
        RuntimeError, "federation_backend"),
    "mark_ack_received": (
        lambda e, db: (outbound_keys(e), awaiting(e, db))[1], lambda e, queue_id: e.mark_ack_received(queue_id, b"ack"),
        ("UPDATE reruzuver.edge_outbound_queue", None), ("reruzuver.edge_outbound_queue", "status = 'delivered'", 1),
        RuntimeError, "outbound_backend"),
    "mark_replay_resolved": (
        lambda e, db: (outbound_keys(e), sent(e, db))[1], lambda e, queue_id: e.mark_replay_resolved(queue_id),
        ("UPDATE reruzuver.edge_outbound_queue", None), ("reruzuver.edge_outbound_queue", "status = 'delivered'", 1),
        RuntimeError, "outbound_backend"),
    "replay_abandoned": (
        lambda e, db: outbound_row(e, db, "abandoned"), lambda e, queue_id: e.replay_abandoned(queue_id),
        ("UPDATE reruzuver.edge_outbound_queue", None), ("reruzuver.edge_outbound_queue", "status = 'pending'", 1),
        RuntimeError, "outbound_backend"),
    "sweep_ack_timeouts": (
        an_awaited_ack, lambda e, _: e.sweep_ack_timeouts(), ("UPDATE reruzuver.edge_outbound_queue", None),
        ("reruzuver.edge_outbound_queue", "status <> 'awaiting_ack'", 1), RuntimeError, "outbound_backend"),
    "sweep_expired_claims": (
        a_lapsed_claim, lambda e, _: e.sweep_expired_claims(), ("UPDATE reruzuver.edge_outbound_queue", None),
        ("reruzuver.edge_outbound_queue", "status = 'pending'", 1), RuntimeError, "outbound_backend"),
    "sweep_ttl_expired": (
        lambda e, db: set_columns(db, outbound_row(e, db), enqueued_at=dt.datetime(2020, 1, 1, tzinfo=dt.timezone.utc)),
        lambda e, _: e.sweep_ttl_expired(), ("UPDATE reruzuver.edge_outbound_queue", None),
        ("reruzuver.edge_outbound_queue", "status = 'abandoned'", 1), RuntimeError, "outbound_backend"),
    "federation_grant_trust": (
        lambda e, db: e.put_public_key(text(record(TRUSTED))),
        lambda e, _: e.federation_grant_trust(json.dumps({"key": TRUSTED.key_id, "trust_type": "partnered",
                                                          "trust_relationship": "direct"})),
        ("UPDATE reruzuver.federation_keys SET trust_type", None),
        ("reruzuver.federation_keys", "trust_type = 'partnered'", 1),
        RuntimeError, "federation_backend"),
    "federation_revoke_trust": (
        a_trust_grant, lambda e, _: e.federation_revoke_trust(TRUSTED.key_id, "ops"),
        ("UPDATE reruzuver.federation_keys SET expires_at", None),
        ("reruzuver.federation_keys", "expires_at IS NOT NULL", 1),
        RuntimeError, "federation_backend"),
    "evict_fountain_content_hard_delete": (
        fountain_content, lambda e, _: e.evict_fountain_content_hard_delete("c1", "doc"),
        ("DELETE FROM reruzuver.content_symbols", None), ("reruzuver.content_symbols", None, 0), RuntimeError, None),
    "evict_fountain_content_to_tier": (
        fountain_content, lambda e, _: e.evict_fountain_content_to_tier("c1", "doc", "t3"),
        ("DELETE FROM reruzuver.content_symbols", None), ("reruzuver.content_symbols", None, 3), RuntimeError, None),
    "put_aggregated_tier": (
        first(fountain_keys), lambda e, _: put_agg(e, agg()), ("COMMIT", "INSERT INTO reruzuver.content_aggregation"),
        ("reruzuver.content_aggregation", None, 1), RuntimeError, None),
    "descend_aggregated_sources": (
        aggregated,
        lambda e, _: e.descend_aggregated_sources("agg1", json.dumps(AGGREGATED), "withdrawn", False, None),
        # Each source's symbols go by a statement of their own: the last one's answer is lost.
        ("DELETE FROM reruzuver.content_symbols", None, len(AGGREGATED)), ("reruzuver.content_symbols", None, 7),
        RuntimeError, None),
    "evict_aggregated_tier": (
        aggregated, lambda e, _: e.evict_aggregated_tier("agg1", 1),
        ("DELETE FROM reruzuver.content_symbols", None), ("reruzuver.content_symbols", None, 13), RuntimeError, None),
    "secrets_store_detected_secret": (
        first(master_key), lambda e, _: e.secrets_store_detected_secret(detected(RECALLED), "agent"),
        ("INSERT INTO reruzuver_secrets.secrets", None), ("reruzuver_secrets.secrets", None, 1), ro.Transient, None),
    "secrets_recall_secret": (
        lambda e, db: (master_key(e), e.secrets_store_detected_secret(detected(RECALLED), "agent")),
        lambda e, _: e.secrets_recall_secret(RECALLED, "use", "agent", True),
        ("INSERT INTO reruzuver_secrets.access_log", None), ("reruzuver_secrets.access_log", None, 3),
        ro.Transient, None),
    "register_public_key": (
        first(nothing), lambda e, _: e.register_public_key("agent-key", base64.b64encode(bytes(range(32))).decode()),
        ("INSERT INTO reruzuver.accord_public_keys", None), ("reruzuver.accord_public_keys", None, 1),
        RuntimeError, Prefixed("register: backend: ")),
    "put_public_key": (
        first(nothing), lambda e, _: e.put_public_key(text(record(TRUSTED))),
        ("COMMIT", "INSERT INTO reruzuver.federation_keys"), ("reruzuver.federation_keys", None, 1),
        RuntimeError, "federation_backend"),
    "update_peer_notes": (
        first(a_peer), lambda e, _: e.update_peer_notes(PEER_KEY.key_id, '"met"'),
        ("COMMIT", "UPDATE reruzuver.federation_peer_metadata"),
        ("reruzuver.federation_peer_metadata", "notes = 'met'", 1), RuntimeError, "federation_backend"),
    "update_peer_policy": (
        first(a_peer), lambda e, _: e.update_peer_policy(PEER_KEY.key_id, '{"relay": true}'),
        ("COMMIT", "UPDATE reruzuver.federation_peer_metadata"),
        ("reruzuver.federation_peer_metadata", "policy_blob IS NOT NULL", 1), RuntimeError, "federation_backend"),
    "set_retention": (
        an_aged_table, lambda e, _: e.set_retention("aged", 60, "ts"),
        ("INSERT INTO reruzuver.retention_policies", None),
        ("reruzuver.retention_policies", None, 1), ro.Transient, None),
    "register_self_federation_key": (
        first(nothing), lambda e, _: own_key(e), ("COMMIT", "INSERT INTO reruzuver.federation_keys"),
        ("reruzuver.federation_keys", None, 1), RuntimeError, "federation_backend"),
    # The access log of a stored secret's retrieval, past a window of no seconds (SQLite's clock
    # reads to the millisecond).
    "maintenance_archive_expired": (
        first(lambda e: (a_secret(e), e.secrets_retrieve_secret("name", "reader"), time.sleep(0.01))),
        lambda e, _: e.maintenance_archive_expired(0), ("DELETE FROM reruzuver_secrets.access_log", None),
        ("reruzuver_secrets.access_log", None, 0), ro.Transient, None),
    # The last of its statements; the default ages keep the fresh access log.
    "maintain": (
        first(lambda e: (a_secret(e), e.secrets_retrieve_secret("name", "reader"))), lambda e, _: e.maintain(),
        ("DELETE FROM reruzuver.federation_keys", None), ("reruzuver_secrets.access_log", None, 3),
        ro.Transient, None),
    "tsdb_prune_summaries": (
        first(nothing), lambda e, _: e.tsdb_prune_summaries("basic", "t1", "2030-01-01T00:00:00Z"),
        ("COMMIT", "node_type = 'tsdb_summary'"), ("nuvragraph.nodes", None, 0), ro.Transient, None),
    "audit_record_entry": (
        first(nothing), lambda e, _: e.audit_record_entry(json.dumps(Actor().entry("t", 1, ZERO))),
        ("COMMIT", "INSERT INTO reruzuver.audit_log"), ("reruzuver.audit_log", None, 1), ro.Transient, None),
    # Each roll-up writes its window's summary whatever it finds.
    **{f"tsdb_consolidate_{kind}": (
        first(a_task), lambda e, _, kind=kind: getattr(e, f"tsdb_consolidate_{kind}")(ROLL_UP),
        ("INSERT INTO nuvragraph.nodes", None), ("nuvragraph.nodes", "scope = 'ENVIRONMENT'", 1), ro.Transient, None)
       for kind in ("tasks", "audit", "conversations", "traces")},
    "deregister_federation_key": (
        first(revoking_key), lambda e, _: put_revocation(e, revocation(0), method="deregister_federation_key"),
        ("COMMIT", "INSERT INTO reruzuver.federation_revocations"), ("reruzuver.federation_revocations", None, 1),
        RuntimeError, "federation_backend"),
    "set_features": (
        lambda e, db: trace_event(db, "t-1", event_at(0), thought_id="th-1"),
        lambda e, _: e.set_features("t-1", "th-1", json.dumps(FEATURES)), ("UPDATE reruzuver.trace_events", None),
        ("reruzuver.trace_events", "extracted_features IS NOT NULL", 1),
        RuntimeError, Prefixed("write_features: backend: write_features: ")),
    "set_classifications": (
        lambda e, db: trace_event(db, "t-1", event_at(0), thought_id="th-1"),
        lambda e, _: e.set_classifications("t-1", "th-1", json.dumps([[MATCH]])),
        ("UPDATE reruzuver.trace_events", None), ("reruzuver.trace_events", "classifications IS NOT NULL", 1),
        RuntimeError, Prefixed("write_classifications: backend: write_classifications: ")),
    "delete_traces_for_agent": (
        first(a_trace), lambda e, _: e.delete_traces_for_agent("ab12", AGENT.key_id, False),
        ("COMMIT", "DELETE FROM reruzuver.trace_events"), ("reruzuver.trace_events", None, 0), ro.Transient, None),
    "put_blob_chunks_json": (
        first(nothing), lambda e, _: e.put_blob_chunks_json(chunks_payload(CHUNKS)),
        ("COMMIT", "INSERT INTO reruzuver.federation_blobs"), ("reruzuver.federation_blobs", None, 5),
        RuntimeError, "blob_backend"),
    "put_identity_occurrence_json": (
        first(outbound_keys), lambda e, _: e.put_identity_occurrence_json(occurrence_binding()),
        ("INSERT INTO reruzuver.federation_identity_occurrences", None),
        ("reruzuver.federation_identity_occurrences", None, 1), RuntimeError, "federation_backend"),
    "register_federation_key": (
        first(nothing), lambda e, _: e.register_federation_key(text(record(TRUSTED))),
        ("COMMIT", "INSERT INTO reruzuver.federation_keys"), ("reruzuver.federation_keys", None, 1),
        RuntimeError, "federation_backend"),
    "apply_replicated_key_record": (
        first(nothing), lambda e, _: e.apply_replicated_key_record(text(record(TRUSTED))),
        ("COMMIT", "INSERT INTO reruzuver.federation_keys"), ("reruzuver.federation_keys", None, 1),
        RuntimeError, "federation_backend"),
    "nuvranode_put_goal_json": (
        first(lambda e: e.put_public_key(text(record(DECLARER)))),
        lambda e, _: e.nuvranode_put_goal_json(json.dumps(goal())), ("INSERT INTO reruzuver.goals", None),
        ("reruzuver.goals", None, 1), RuntimeError, "federation_backend"),
    "nuvranode_retire_goal_json": (
        first(a_goal), lambda e, _: e.nuvranode_retire_goal_json(GID, "2026-04-01T00:00:00Z"),
        ("UPDATE reruzuver.goals", None), ("reruzuver.goals", "retired_at IS NOT NULL", 1),
        RuntimeError, "federation_backend"),
    "attestation_insert_local": (
        first(attestation_keys), lambda e, _: e.attestation_insert_local(json.dumps(local_attestation())),
        ("COMMIT", "INSERT INTO reruzuver.federation_attestations"), ("reruzuver.federation_attestations", None, 1),
        RuntimeError, "federation_backend"),
    "attestation_upsert_local": (
        first(attestation_keys), lambda e, _: e.attestation_upsert_local(json.dumps(local_attestation())),
        ("COMMIT", "INSERT INTO reruzuver.federation_attestations"), ("reruzuver.federation_attestations", None, 1),
        RuntimeError, "federation_backend"),
    "attestation_insert_local_many": (
        first(attestation_keys), lambda e, _: e.attestation_insert_local_many(json.dumps([local_attestation()])),
        ("COMMIT", "INSERT INTO reruzuver.federation_attestations"), ("reruzuver.federation_attestations", None, 1),
        RuntimeError, "federation_backend"),
    "attestation_upsert_local_many": (
        first(attestation_keys), lambda e, _: e.attestation_upsert_local_many(json.dumps([local_attestation()])),
        ("COMMIT", "INSERT INTO reruzuver.federation_attestations"), ("reruzuver.federation_attestations", None, 1),
        RuntimeError, "federation_backend"),
    "add_community_member": (
        first(lambda e: (group_keys(e, None), put_group("community")(e))),
        lambda e, _: e.add_community_member("g-1", json.dumps(group_member("k-b"))),
        ("UPDATE reruzuver.federation_communities", None),
        ("reruzuver.federation_communities", "REPLACE(CAST(members AS TEXT), 'k-b', '') <> CAST(members AS TEXT)", 1),
        RuntimeError, "federation_backend"),
    "add_moderator": (
        a_moderated_community, lambda e, _: e.add_moderator("c-x", MODERATOR.key_id, "moderate"),
        ("COMMIT", "INSERT INTO reruzuver.federation_attestations"),
        ("reruzuver.federation_attestations", f"attested_key_id = '{MODERATOR.key_id}'", 1),
        RuntimeError, "federation_backend"),
    "remove_moderator": (
        an_appointment, lambda e, appointed: e.remove_moderator("c-x", appointed, MODERATOR.key_id, "moderate"),
        ("COMMIT", "INSERT INTO reruzuver.federation_attestations"),
        ("reruzuver.federation_attestations", "attestation_type = 'withdraws'", 1), RuntimeError, "federation_backend"),
    "file_moderation": (
        a_moderated_community, lambda e, _: e.file_moderation(MODERATED, "c-x", "takedown", "spam"),
        ("COMMIT", "INSERT INTO reruzuver.federation_attestations"),
        ("reruzuver.federation_attestations", "attestation_type = 'scores'", 1), RuntimeError, "federation_backend"),
    "put_accord_decision_json": (
        first(lambda e: (a_nonce(e), put_proposal(e, proposal(window=CLOSED_WINDOW)))),
        lambda e, _: e.put_accord_decision_json(
            json.dumps({"decision": accord_decision(proposal(window=CLOSED_WINDOW))})),
        ("COMMIT", "INSERT INTO reruzuver.accord_decision"), ("reruzuver.accord_decision", None, 1),
        RuntimeError, "federation_backend"),
    "put_accord_participation_json": (
        first(a_seated_holder), lambda e, digest: accord_vote(e, ACCORD_HOLDER, digest, "yes"),
        ("COMMIT", "INSERT INTO reruzuver.accord_participation"), ("reruzuver.accord_participation", None, 1),
        RuntimeError, "federation_backend"),
    "put_org_membership": (
        org_keys(ORG_ROOT, ALICE),
        lambda e, _: e.put_org_membership(org_grant("m-1", ALICE, "org_admin", ORG_ROOT), ORG_KEYS, ORG_ROOTS),
        ("INSERT INTO reruzuver.federation_org_memberships", None), ("reruzuver.federation_org_memberships", None, 1),
        RuntimeError, "federation_backend"),
    "put_partner_record": (
        org_keys(ORG_ROOT, ALICE, BOB),
        lambda e, _: e.put_partner_record(partner("p-1", 1, [ORG_ROOT, ALICE]), ORG_ROSTER),
        ("COMMIT", "INSERT INTO reruzuver.federation_partner_records"),
        ("reruzuver.federation_partner_records", None, 1),
        RuntimeError, "federation_backend"),
    "sweep_consent_decay_once": (
        decaying_content, lambda e, _: e.sweep_consent_decay_once(), ("DELETE FROM reruzuver.content_symbols", None),
        ("reruzuver.content_symbols", None, 10), RuntimeError, None),
    # The eviction is the admission's last write (the lost withdrawal before it is cut below).
    "nuvranode_process_takedown_admission_json": (
        a_noticed_blob, lambda e, notice: e.nuvranode_process_takedown_admission_json(*notice, TAKEDOWN_AT),
        ("DELETE FROM reruzuver.federation_blobs", None), ("reruzuver.federation_blobs", None, 0), ro.Transient, None),
    # Run where the deployment genesis seats the quorum (CANONICAL_ROUND).
    "withdraw_canonical_role": (
        a_canonical_quorum("withdraw_canonical_role"), lambda e, quorum: in_genesis(*quorum),
        ("INSERT INTO reruzuver.canonical_role_withdrawal", None), ("reruzuver.canonical_role_withdrawal", None, 1),
        RuntimeError, "federation_backend"),
    "supersede_canonical": (
        a_canonical_quorum("supersede_canonical"), lambda e, quorum: in_genesis(*quorum),
        ("INSERT INTO reruzuver.canonical_role_withdrawal", None),
        ("reruzuver.canonical_role_withdrawal", "superseded_by = 'canon-3'", 1), RuntimeError, "federation_backend"),
    "adopt_scrub_upgrade": (
        an_anchorable_key, lambda e, anchored: e.adopt_scrub_upgrade(anchored),
        ("UPDATE reruzuver.federation_keys SET pubkey_ml_dsa_65_base64", None),
        ("reruzuver.federation_keys", f"key_id = '{ANCHORED.key_id}' AND scrub_key_id = '{ANCHOR.key_id}'", 1),
        RuntimeError, "federation_backend"),
    # The withdrawal of the claim, whose lost commit the eviction answers once it has gone on.
    "evict_actor_json": (
        a_claimed_blob, lambda e, _: e.evict_actor_json(held.A.key_id, "2026-03-01T00:00:00Z"),
        ("COMMIT", "INSERT INTO reruzuver.federation_attestations"),
        ("reruzuver.federation_attestations", "attestation_type = 'withdraws'", 1), RuntimeError, "blob_backend"),
    # The withdrawal of the engine's own claim on the blob it evicts.
    "sweep_evictions_once": (
        an_own_blob_over_budget, lambda e, _: e.sweep_evictions_once(),
        ("COMMIT", "INSERT INTO reruzuver.federation_attestations"),
        ("reruzuver.federation_attestations", "attestation_type = 'withdraws'", 1), RuntimeError, "blob_backend"),
    # A served blob counts the read.
    "serve_blob_to_peer_json": (
        first(lambda e: held.store_inline(e, b"served")), lambda e, address: e.serve_blob_to_peer_json(address, "peer"),
        ("UPDATE reruzuver.federation_blobs SET access_count", None),
        ("reruzuver.federation_blobs", "access_count = 1", 1), RuntimeError, "blob_backend"),
    "install_storage_budget_v1": (
        first(lambda e: e.put_public_key(text(record(BUDGET_OWNER)))),
        lambda e, _: install_budget(e, signed_budget()), ("INSERT INTO reruzuver.storage_budget_installed", None),
        ("reruzuver.storage_budget_installed", None, 1), RuntimeError, None),
    "nuvranode_put_contribution": (
        first(lambda e: e.put_public_key(text(record(AUTHOR)))),
        lambda e, _: e.nuvranode_put_contribution(json.dumps(contribution())),
        ("INSERT INTO nuvranode.contributions", None), ("nuvranode.contributions", None, 1), ro.Transient, None),
    "nuvranode_put_promotion_attestation": (
        a_promotable_contribution,
        lambda e, _: governance_records.promote(e, governance_records.promotion([PROMOTED])),
        ("COMMIT", "UPDATE nuvranode.contributions SET is_canonical"), ("nuvranode.contributions", "is_canonical", 1),
        ro.Transient, None),
    # The supersession of the one grant, beside it.
    "nuvranode_retire_key_grants_json": (
        an_own_key_grant, lambda e, actor: e.nuvranode_retire_key_grants_json(actor, "2026-03-01T12:00:00Z"),
        ("INSERT INTO nuvranode.contributions", None), ("nuvranode.contributions", None, 2), ro.Transient, None),
    "nuvranode_update_credits_ledger": (
        lambda e, db: add_contribution(db, SOURCE),
        lambda e, _: e.nuvranode_update_credits_ledger(json.dumps(credits())),
        ("INSERT INTO nuvranode.credits_ledger", None), ("nuvranode.credits_ledger", None, 1), ro.Transient, None),
    "nuvranode_update_expertise_ledger": (
        lambda e, db: add_contribution(db, SOURCE),
        lambda e, _: e.nuvranode_update_expertise_ledger(json.dumps(expertise())),
        ("INSERT INTO nuvranode.expertise_ledger", None), ("nuvranode.expertise_ledger", None, 1), ro.Transient, None),
    "run_legacy_graph_migration": (
        lambda e, db: Legacy(e, db).tables().node("n1"), lambda e, _: e.run_legacy_graph_migration("{}"),
        ("INSERT INTO nuvragraph.nodes", None), ("nuvragraph.nodes", None, 1), ro.Transient, None),
    # Its last commit is the switch to the new key, after the secret is stored under it.
    "secrets_migrate_to_hardware_key": (
        a_secret_and_the_fake_tpm, migrate_to_hardware,
        ("COMMIT", "UPDATE reruzuver_secrets.master_key_meta SET activated_at"),
        ("reruzuver_secrets.master_key_meta", "key_kind = 'hardware' AND activated_at IS NOT NULL", 1),
        ro.Transient, None),
    "attach_attestation_pqc_signature": (
        lambda e, db: (attestation_keys(e),
                       half_pending(e, db, put, attestation(), "federation_attestations", "attestation_id"))[1],
        lambda e, row: e.attach_attestation_pqc_signature(*row),
        ("UPDATE reruzuver.federation_attestations SET scrub_signature_pqc", None),
        ("reruzuver.federation_attestations", "pqc_completed_at IS NOT NULL", 1), RuntimeError, "federation_backend"),
    "attach_revocation_pqc_signature": (
        lambda e, db: (revoking_key(e), half_pending(e, db, put_revocation, revocation(0), "federation_revocations",
                                                     "revocation_id"))[1],
        lambda e, row: e.attach_revocation_pqc_signature(*row),
        ("UPDATE reruzuver.federation_revocations SET scrub_signature_pqc", None),
        ("reruzuver.federation_revocations", "pqc_completed_at IS NOT NULL", 1), RuntimeError, "federation_backend"),
    "attach_key_pqc_signature": (
        first(a_late_key), lambda e, half: e.attach_key_pqc_signature(TRUSTED.key_id, TRUSTED.ml_pub, half),
        ("UPDATE reruzuver.federation_keys SET pubkey_ml_dsa_65_base64", None),
        ("reruzuver.federation_keys", "pqc_completed_at IS NOT NULL", 1), RuntimeError, "federation_backend"),
    "attestation_promote": (
        first(lambda e: e.attestation_insert_local(json.dumps(dict(local_attestation(), attesting_key_id=own_key(e))))),
        lambda e, attestation_id: e.attestation_promote(attestation_id),
        ("UPDATE reruzuver.federation_attestations SET original_content_hash", None),
        ("reruzuver.federation_attestations", "tier = 'federation'", 1), RuntimeError, "federation_backend"),
    "emit_attestation_self": (
        first(own_key),
        lambda e, _: e.emit_attestation_self(json.dumps({"attestation_type": "vouches", "attestation_envelope": {}})),
        ("COMMIT", "INSERT INTO reruzuver.federation_attestations"),
        ("reruzuver.federation_attestations", "attestation_type = 'vouches'", 1), RuntimeError, "federation_backend"),
    # The engine's own per-key trust, carried over as a grant of the tenant's chain.
    "backfill_v020_trust_rows": (
        lambda e, db: (own_key(e), a_trust_grant(e, db)), lambda e, _: e.backfill_v020_trust_rows("t1"),
        ("COMMIT", "INSERT INTO reruzuver.audit_log"), ("reruzuver.federation_trust_grants", "purpose = 'deferral'", 1),
        RuntimeError, "audit_backend"),
    # The roster and the admission's hard case commit together: the member is never stored without
    # it (an admission sent again finds the member listed and writes nothing).
    "cohort_add_member": (
        first(lambda e: a_family(e, [member(M1.key_id, "founder")])),
        lambda e, _: e.cohort_add_member("family", GROUP.key_id, json.dumps(member(M2.key_id))),
        ("COMMIT", "UPDATE reruzuver.federation_families SET members"), ("reruzuver.hard_case_events", None, 1),
        RuntimeError, "federation_backend"),
    "cohort_revoke_member": (
        first(lambda e: a_family(e, [member(M1.key_id, "founder"), member(M2.key_id)])),
        lambda e, _: e.cohort_revoke_member("family", GROUP.key_id, M2.key_id, json.dumps({"effective_at": utc(-1)})),
        ("COMMIT", "INSERT INTO reruzuver.federation_family_membership_revocations"),
        ("reruzuver.federation_family_membership_revocations", None, 1), RuntimeError, "federation_backend"),
    # The swap's one transaction: the roster, the removal and the hard cases of both.
    "cohort_swap_member": (
        first(lambda e: a_family(e, [member(M1.key_id, "founder"), member(M2.key_id)])),
        lambda e, _: e.cohort_swap_member("family", GROUP.key_id, M2.key_id, json.dumps(member(M3.key_id)),
                                          json.dumps({"effective_at": utc(-1)})),
        ("COMMIT", "UPDATE reruzuver.federation_families SET members"), ("reruzuver.hard_case_events", None, 2),
        RuntimeError, "federation_backend"),
    "cohort_supersede_group": (
        first(lambda e: a_family(e, [member(M1.key_id, "founder")])),
        lambda e, _: e.cohort_supersede_group("family", json.dumps(family(GROUP.key_id, [member(M1.key_id, "founder")],
                                                                         family_name="Second"))),
        ("COMMIT", "INSERT INTO reruzuver.federation_group_versions"), ("reruzuver.federation_group_versions", None, 1),
        RuntimeError, "federation_backend"),
    "cohort_supersede_group_with_quorum": (
        first(a_quorum_change), lambda e, change: e.cohort_supersede_group_with_quorum("family", *change),
        ("COMMIT", "INSERT INTO reruzuver.federation_group_versions"), ("reruzuver.federation_group_versions", None, 1),
        RuntimeError, "federation_backend"),
}


def marked_db(dsn, engine_dsn=None):
    """A connection of the test's own; `engine_dsn` names where the engine reaches the database (the
    relay), for a setup that opens another engine there."""
    db = Db("postgres", psycopg.connect(dsn, autocommit=True), dsn)
    db.engine_dsn = engine_dsn or dsn
    return db


def rows_left(db, left):
    """The rows counted by `left` (table, condition, count)."""
    table, condition, _ = left
    schema, name = table.split(".")
    where = f" WHERE {condition}" if condition else ""
    return db.execute(f"SELECT COUNT(*) FROM {db.table(schema, name)}{where}").fetchone()[0]


def marked_rows(db, method):
    return rows_left(db, MARKED[method][3])


def lose_one_answer(pg_relay, pg_database, identity, setup, call, cut, cls, token):
    """Runs the call through the relay, losing the answer at `cut` (statement, counted after,
    nth), and checks that the failure names the commit; the test's connection to the database."""
    engine = ro.Engine(pg_relay.dsn, "test-key", **identity)
    db = marked_db(pg_database, pg_relay.dsn)
    context = setup(engine, db)
    pg_relay.arm(*cut[:1], *cut[2:], after=cut[1])
    with pytest.raises(Exception) as exc:
        call(engine, context)
    assert pg_relay.cut.is_set()
    says_commit(exc.value, cls, token)
    return db


@pytest.mark.parametrize("method", MARKED)
def test_each_marked_write_leaves_its_rows_when_nothing_is_cut(db, identity, method):
    setup, call, _, (_, _, count), _, _ = MARKED[method]
    engine = ro.Engine(db.dsn, "test-key", **identity)
    call(engine, setup(engine, db))
    assert marked_rows(db, method) == count


@pytest.mark.parametrize("method", MARKED)
def test_a_marked_write_whose_answer_is_lost_says_it_may_be_stored(pg_relay, pg_database, identity, method):
    setup, call, cut, (_, _, count), cls, token = MARKED[method]
    db = lose_one_answer(pg_relay, pg_database, identity, setup, call, cut, cls, token)
    assert marked_rows(db, method) == count


def test_a_takedown_whose_withdrawal_lost_its_answer_still_evicts_and_says_it_may_be_stored(pg_relay, pg_database,
                                                                                          identity):
    # A withdrawn claim names no holder to the admission sent again, so the eviction is not left for it.
    setup, call, _, _, cls, token = MARKED["nuvranode_process_takedown_admission_json"]
    engine = ro.Engine(pg_relay.dsn, "test-key", **identity)
    notice = setup(engine, marked_db(pg_database, pg_relay.dsn))
    pg_relay.arm("COMMIT", after="INSERT INTO reruzuver.federation_attestations")
    with pytest.raises(cls) as exc:
        call(engine, notice)
    assert pg_relay.cut.is_set()
    says_commit(exc.value, cls, token)
    assert exc.value.args[0].startswith("backend: commit: takedown withdraws of holder "), exc.value.args
    assert rows(pg_database, "reruzuver.federation_attestations WHERE attestation_type = 'withdraws'") == 1
    assert rows(pg_database, "reruzuver.federation_blobs") == 0
    assert json.loads(call(engine, notice))["holders_seen"] == 0


def a_withdrawal_ahead_of_its_statement(engine, db):
    """A withdrawal by reference of a statement not stored yet: kept until it comes."""
    attestation_keys(engine)
    envelope = {"kind": "withdraws", "references_attestation_id": "00000000-0000-4000-8000-0000000000f1",
                "references_attestation_type": "scores"}
    return attestation(envelope=envelope, attestation_type="withdraws")


# Reads once one of the call's writes is committed (the withdrawal of the evicted claim, the
# deletion of the swept blob, the kept withdrawal): the answer lost there leaves the write stored,
# and the failure says so. method: (the statement cut and the one it is counted after, the rows
# left: table, condition, count), with what the call needs first, the call, class and token of
# its row in MARKED where it has one.
def after_writes(method, cut, left, row=None):
    setup, call, _, _, cls, token = row or MARKED[method]
    return setup, call, cut, left, cls, token


AFTER_WRITES = {
    "evict_actor_json": after_writes(
        "evict_actor_json",
        ("SELECT 1 FROM reruzuver.federation_blobs WHERE sha256 = $1", "INSERT INTO reruzuver.federation_attestations"),
        ("reruzuver.federation_attestations", "attestation_type = 'withdraws'", 1)),
    "sweep_evictions_once": after_writes(
        "sweep_evictions_once",
        ("SELECT COALESCE(SUM(size_bytes), 0)::BIGINT AS total FROM reruzuver.federation_blobs",
         "DELETE FROM reruzuver.federation_blobs"), ("reruzuver.federation_blobs", None, 0)),
    "put_attestation": after_writes(
        "put_attestation",
        ("OFFSET 0) stored WHERE signer_key = ", "INSERT INTO reruzuver.federation_pending_withdrawals"),
        ("reruzuver.federation_pending_withdrawals", None, 1),
        (a_withdrawal_ahead_of_its_statement, lambda e, rec: put(e, rec), None, None, RuntimeError,
         "federation_backend")),
}


@pytest.mark.parametrize("method", AFTER_WRITES)
def test_each_call_leaves_its_rows_when_no_read_after_its_writes_is_cut(db, identity, method):
    setup, call, _, left, _, _ = AFTER_WRITES[method]
    engine = ro.Engine(db.dsn, "test-key", **identity)
    call(engine, setup(engine, db))
    assert rows_left(db, left) == left[2]


@pytest.mark.parametrize("method", AFTER_WRITES)
def test_a_read_cut_after_a_write_of_the_call_says_the_write_may_be_stored(pg_relay, pg_database, identity, method):
    setup, call, cut, left, cls, token = AFTER_WRITES[method]
    db = lose_one_answer(pg_relay, pg_database, identity, setup, call, cut, cls, token)
    assert rows_left(db, left) == left[2]
