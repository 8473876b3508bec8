"""What a write answers when its answer is lost. A relay in front of PostgreSQL (pg_relay.py) lets
one chosen statement reach the server and drops the server's answer with the connection: a cut at
the COMMIT, or at a write that commits by itself, or at a read-back after the commit, leaves the
write stored, and the failure says so by naming the commit; a cut before the commit leaves nothing
and says nothing of a commit. Each cut stands beside its control: the same call with nothing cut
stores one row, on both back-ends."""

import json
import uuid

import psycopg
import pytest

import rodad_ovizara as ro
from agent_records import task
from test_audit import identity  # noqa: F401 (a fixture)
from test_attestations import ATTESTER, OTHER, SUBJECT, attestation, issued, put
from test_federation_keys import record, text
from test_graph import edge
from test_outbound_queue import AUTHORITY, NODE, args as outbound_args
from test_trust_grants import GRANTEE

SUFFIX = "; the write may be stored"


def task_upsert(engine):
    engine.task_upsert(json.dumps(task("t1")))


def store_secret(engine):
    engine.secrets_store_secret("name", "value", "me")


def upsert_edge(engine):
    engine.nuvragraph_upsert_edge(edge("a", "b", edge_id="00000000-0000-4000-8000-000000000001"))


def enqueue(engine):
    engine.enqueue_outbound(**outbound_args())


def outbound_keys(engine):
    for key in (AUTHORITY, NODE):
        engine.put_public_key(text(record(key)))


def attestation_keys(engine):
    for key in (ATTESTER, SUBJECT, OTHER):
        engine.put_public_key(text(record(key)))


def put_attestation(engine):
    assert put(engine, attestation()) is None


def nothing(engine):
    pass


def master_key(engine):
    engine.secrets_rotate_master_key(None, "ops")


# method, what it needs first, the call, the rows it stores, and the answer's form: the record
# stores raise Transient with the commit's text; the token families raise RuntimeError with the
# token and the commit's text beside it.
METHODS = {
    "task_upsert": (nothing, task_upsert, "reruzuver.tasks", ro.Transient, None),
    "secrets_store_secret": (master_key, store_secret, "reruzuver_secrets.secrets", ro.Transient, None),
    "nuvragraph_upsert_edge": (nothing, upsert_edge, "nuvragraph.edges", ro.Transient, None),
    "enqueue_outbound": (outbound_keys, enqueue, "reruzuver.edge_outbound_queue", RuntimeError, "outbound_backend"),
    "put_attestation": (attestation_keys, put_attestation, "reruzuver.federation_attestations", RuntimeError,
                        "federation_backend"),
}

# Where the answer is lost: (method, statement text, counted after a statement holding this).
AFTER_COMMIT = [
    ("task_upsert", "INSERT INTO reruzuver.tasks", None),
    ("task_upsert", "FROM reruzuver.tasks WHERE task_id = $1", "INSERT INTO reruzuver.tasks"),
    ("secrets_store_secret", "INSERT INTO reruzuver_secrets.secrets", None),
    ("nuvragraph_upsert_edge", "INSERT INTO nuvragraph.edges", None),
    ("enqueue_outbound", "INSERT INTO reruzuver.edge_outbound_queue", None),
    ("put_attestation", "COMMIT", "INSERT INTO reruzuver.federation_attestations"),
]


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


@pytest.mark.parametrize("method", METHODS)
def test_each_write_stores_one_row_when_nothing_is_cut(store, method):
    engine, db = store
    setup, call, table, _, _ = METHODS[method]
    setup(engine)
    call(engine)
    schema, name = table.split(".")
    assert db.execute(f"SELECT COUNT(*) FROM {db.table(schema, name)}").fetchone()[0] == 1


@pytest.mark.parametrize("method, statement, after", AFTER_COMMIT,
                         ids=[f"{m}-{s.split()[0].lower()}" for m, s, _ in AFTER_COMMIT])
def test_a_lost_answer_after_the_commit_says_the_write_may_be_stored(pg_relay, pg_database, method, statement,
                                                                     after):
    setup, call, table, cls, token = METHODS[method]
    engine = ro.Engine(pg_relay.dsn, "test-key")
    setup(engine)
    pg_relay.arm(statement, after=after)
    with pytest.raises(Exception) as exc:
        call(engine)
    assert pg_relay.cut.is_set()
    assert_says_commit(exc.value, cls, token)
    assert rows(pg_database, table) == 1


@pytest.mark.parametrize("method", ["task_upsert", "nuvragraph_upsert_edge", "put_attestation"])
def test_the_same_write_sent_again_after_a_lost_commit_is_answered_as_stored(pg_relay, pg_database, method):
    # These writes name their row: the resend finds it and answers as the first call would have.
    setup, call, table, _, _ = METHODS[method]
    engine = ro.Engine(pg_relay.dsn, "test-key")
    setup(engine)
    statement, after = next((s, a) for m, s, a in AFTER_COMMIT if m == method)
    pg_relay.arm(statement, after=after)
    with pytest.raises(Exception):
        call(engine)
    assert pg_relay.cut.is_set()
    call(engine)
    assert rows(pg_database, table) == 1


def test_a_lost_answer_before_the_commit_stored_nothing(pg_relay, pg_database):
    # The insert ran inside the attestation's transaction, which the lost session rolled back: the
    # failure is the plain back-end one, retried as it stands.
    engine = ro.Engine(pg_relay.dsn, "test-key")
    attestation_keys(engine)
    pg_relay.arm("INSERT INTO reruzuver.federation_attestations")
    with pytest.raises(RuntimeError) as exc:
        put_attestation(engine)
    assert pg_relay.cut.is_set()
    assert exc.value.args == ("federation_backend",)
    assert rows(pg_database, "reruzuver.federation_attestations") == 0
    put_attestation(engine)
    assert len(issued(engine)) == 1


@pytest.mark.parametrize("method, look", [
    ("secrets_store_secret", lambda e: [r["description"] for r in json.loads(e.secrets_list_stored(10, "{}"))]),
    ("enqueue_outbound", lambda e: [r["message_type"] for r in e.list_outbound(
        sender_key_id=AUTHORITY.key_id, destination_key_id=NODE.key_id, message_type="edge.msg")]),
])
def test_a_write_with_no_name_of_its_own_is_found_before_sending_again(pg_relay, method, look):
    # Each call makes a new row, so the caller looks with the read its resend row names.
    setup, call, _, _, _ = METHODS[method]
    engine = ro.Engine(pg_relay.dsn, "test-key")
    setup(engine)
    assert look(engine) == []
    pg_relay.arm(next(s for m, s, _ in AFTER_COMMIT if m == method))
    with pytest.raises(Exception):
        call(engine)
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
            put_attestation(engine)
        assert pg_relay.cut.is_set(), nth
        assert exc.value.args == ("federation_backend",), (nth, exc.value.args)
        assert rows(pg_database, "reruzuver.federation_attestations") == 1
    pg_relay.disarm()
    put_attestation(engine)
    assert len(issued(engine)) == 2


GRANT_CUTS = [
    ("COMMIT", "INSERT INTO reruzuver.audit_log", "audit_backend"),
    ("reruzuver.merkle_sth_log", "COMMIT", "audit_merkle"),
    ("grant_id::text AS grant_id FROM reruzuver.federation_trust_grants", "COMMIT", "audit_backend"),
]


def granted(engine, me):
    """The engine's grants to GRANTEE for "technical", by the chain event that made each."""
    found = json.loads(engine.list_trust_grants(json.dumps(
        {"grantee_key": GRANTEE.key_id, "granter_key": me, "purpose": "technical"})))
    return [(r["tenant_id"], r["chain_event_id"]) for r in found]


@pytest.mark.parametrize("statement, after, token", GRANT_CUTS, ids=["commit", "tree-head", "grant-id"])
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


def test_a_grant_answered_names_the_chain_event_the_read_finds(db, identity):
    engine = ro.Engine(db.dsn, "test-key", **identity)
    me = engine.register_self_federation_key("node", "node-1")
    engine.put_public_key(text(record(GRANTEE)))
    position = json.loads(engine.audit_next_chain_position("t1"))["next_sequence_number"]
    assert granted(engine, me) == []
    receipt = json.loads(engine.grant_trust("t1", GRANTEE.key_id, "technical", "*", None, ""))
    assert receipt["chain_event_id"] == position
    assert granted(engine, me) == [("t1", position)]
