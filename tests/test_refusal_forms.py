"""Wrong calls a new user makes from the README and the docstrings, on both back-ends: each is
refused in the one form the README states for its method (the class and every argument of the
exception) before anything is stored, and the right call beside it is still served."""

import base64
import json

import pytest

import rodad_ovizara as ro
from test_audit import identity  # noqa: F401 (a fixture)
from test_federation_keys import Key, record, text
from test_nul_refusal import row_counts
from test_outbound_queue import args as outbound_args

GRANTEE = Key(21, "grantee-key")
HEX = "ab" * 32
UUID = "00000000-0000-4000-8000-000000000001"
KEY = base64.b64encode(bytes(range(32))).decode()
LONG = "t" * 513


@pytest.fixture
def node(db, identity):  # noqa: F811 (the fixture imported above)
    """An engine with a local identity, a registered grantee, and a direct connection to its store."""
    engine = ro.Engine(db.dsn, "test-key", **identity)
    engine.register_self_federation_key("node", "node-1")
    engine.put_public_key(text(record(GRANTEE)))
    return engine, db


def signing(engine, inline="aGk=", external=None, now="2026-01-01T00:00:00Z", attestation=UUID):
    return engine.put_blob_signing(HEX, inline, external, None, engine.local_public_key_b64(), now, attestation)


def grant(engine, tenant="t1", grantee=GRANTEE.key_id, expires_at=None):
    return engine.grant_trust(tenant, grantee, "technical", "*", expires_at, "")


EXTERNAL = '{"uri": "https://example.org/b", "size_bytes": 2}'

# (wrong call, class, the exception's args)
WRONG_CALLS = {
    # Argument checks whose texts stand alone, the method named in the README beside the tokens.
    "blob put with both bodies": (
        lambda e: signing(e, external=EXTERNAL), ValueError,
        ("put_blob_signing: pass either body_inline_b64 or external_ref_json, not both",)),
    "blob put with neither body": (
        lambda e: signing(e, inline=None), ValueError,
        ("put_blob_signing: one of body_inline_b64 / external_ref_json required",)),
    "blob put with bad base64": (
        lambda e: signing(e, inline="!!"), ValueError,
        ("put_blob_signing inline base64 decode: Invalid symbol 33, offset 0.",)),
    "blob put with a bad time": (
        lambda e: signing(e, now="yesterday"), ValueError,
        ("put_blob_signing now_iso parse: input contains invalid characters",)),
    "blob put with a bad attestation id": (
        lambda e: signing(e, attestation="nope"), ValueError,
        ("put_blob_signing attestation_id_uuid parse: invalid length: expected 32, 36, 38 or 45 characters, "
         "found 4",)),
    "blob read of a bad address": (
        lambda e: e.get_blob_json("zz"), ValueError, ("sha256 hex decode: Invalid character 'z' at position 0",)),
    "blob range of a short address": (
        lambda e: e.get_blob_range("ab" * 31, 0, 1), ValueError,
        ("sha256 must be 32 bytes (64 hex chars), got 31 bytes",)),
    "message with a 31-byte body hash": (
        lambda e: e.enqueue_outbound(**outbound_args(body_sha256=b"x" * 31)), ValueError,
        ("body_sha256 must be 32 bytes, got 31",)),
    "message with a bad time": (
        lambda e: e.enqueue_outbound(**outbound_args(initial_next_attempt_after_rfc3339="soon")), ValueError,
        ("initial_next_attempt_after_rfc3339 parse: input contains invalid characters",)),
    "goal retired under a bad id": (
        lambda e: e.nuvranode_retire_goal_json("g-1", "2026-01-01T00:00:00Z"), ValueError,
        ("goal_id is not a valid UUID: invalid length: expected 32, 36, 38 or 45 characters, found 3",)),
    # Trust grants: the caller's refusals are ValueError "invalid argument: …".
    "grant to a key the directory does not hold": (
        lambda e: grant(e, grantee="nobody"), ValueError,
        ("invalid argument: grantee nobody is not a key of the federation directory",)),
    "grant to itself": (
        lambda e: grant(e, grantee=e.local_public_key_b64()), ValueError,
        ("invalid argument: self-grant rejected (granter == grantee)",)),
    "grant under a NUL tenant": (
        lambda e: grant(e, tenant="t\0"), ValueError, ("invalid argument: tenant_id holds a NUL byte",)),
    "grant under a 513-byte tenant": (
        lambda e: grant(e, tenant=LONG), ValueError, ("invalid argument: tenant_id is longer than 512 bytes",)),
    "grant with a bad expiry": (
        lambda e: grant(e, expires_at="tomorrow"), ValueError,
        ('expires_at must be ISO-8601 (got "tomorrow"): input contains invalid characters',)),
    "revocation of a key the directory does not hold": (
        lambda e: e.revoke_trust_grant("t1", "nobody", "technical", "*"), ValueError,
        ("invalid argument: grantee nobody is not a key of the federation directory",)),
    "consistency proof from size 0": (
        lambda e: e.trust_grant_consistency_proof("t1", 0, 1), RuntimeError, ("audit_merkle",)),
    "consistency proof of a shrinking log": (
        lambda e: e.trust_grant_consistency_proof("t1", 1, 0), RuntimeError, ("audit_merkle",)),
    "consistency proof beyond the log": (
        lambda e: e.trust_grant_consistency_proof("t1", 1, 99), RuntimeError, ("audit_merkle",)),
    # The older key registry keeps its first row for good: only a key of its algorithm gets one.
    "registry key that is not base64": (
        lambda e: e.register_public_key("agent", "not base64!"), ValueError,
        ("public_key_b64 base64 decode: Invalid symbol 32, offset 3.",)),
    "registry key of 5 bytes": (
        lambda e: e.register_public_key("agent", "c2hvcnQ="), ValueError,
        ("public_key_b64 must decode to 32 bytes for Ed25519, got 5",)),
    "registry key of 33 bytes": (
        lambda e: e.register_public_key("agent", base64.b64encode(bytes(33)).decode()), ValueError,
        ("public_key_b64 must decode to 32 bytes for Ed25519, got 33",)),
    "registry key of an unknown algorithm": (
        lambda e: e.register_public_key("agent", KEY, "rot13"), ValueError,
        ('unknown algorithm "rot13" (expected Ed25519)',)),
    "registry key of an empty algorithm": (
        lambda e: e.register_public_key("agent", KEY, ""), ValueError, ('unknown algorithm "" (expected Ed25519)',)),
    # Smaller texts.
    "next chain position of a 513-byte tenant": (
        lambda e: e.audit_next_chain_position(LONG), ValueError,
        ("audit_invalid_argument", "tenant_id is longer than 512 bytes")),
    "task status outside the list": (
        lambda e: e.task_update_status("t", "done", None), ValueError, ("unknown TaskStatus: done",)),
    "thought status outside the list": (
        lambda e: e.thought_update_status("t", "done", None), ValueError, ("unknown ThoughtStatus: done",)),
    "graph read of an unknown scope": (
        lambda e: e.nuvragraph_get_node("n", "local"), ValueError, ("unknown GraphScope: local",)),
    "retention of a table name holding NUL": (
        lambda e: e.set_retention("ta\0b", 1, "ts"), ro.Permanent, ("invalid argument: table_name holds a NUL byte",)),
    "retention of a time column holding NUL": (
        lambda e: e.set_retention("ta_b", 1, "t\0s"), ro.Permanent, ("invalid argument: time_column holds a NUL byte",)),
    "metric under an id that is not a UUID": (
        lambda e: e.telemetry_record_metric(json.dumps(
            {"metric_id": "m-1", "metric_name": "m", "tenant_id": "t", "value": 1.0,
             "observed_at": "2026-01-01T00:00:00Z"})), ro.Permanent,
        ("invalid argument: metric_id parse: invalid length: expected 32, 36, 38 or 45 characters, found 3",)),
    "contributions under an empty positional filter": (
        lambda e: e.nuvranode_list_contributions("[]", None, 10), ValueError,
        ("ContributionsFilter decode: invalid length 0, expected struct ContributionsFilter with 9 elements at line 1 "
         "column 2",)),
    "contributions under a positional filter of five": (
        lambda e: e.nuvranode_list_contributions("[null, null, null, null, null]", None, 10), ValueError,
        ("ContributionsFilter decode: invalid length 5, expected struct ContributionsFilter with 9 elements at line 1 "
         "column 30",)),
}


@pytest.mark.parametrize("case", list(WRONG_CALLS))
def test_a_wrong_call_is_refused_in_its_documented_form_and_stores_nothing(node, case):
    engine, db = node
    call, cls, exc_args = WRONG_CALLS[case]
    before = row_counts(db)
    with pytest.raises(Exception) as exc:
        call(engine)
    assert (type(exc.value), exc.value.args) == (cls, exc_args)
    assert row_counts(db) == before


def test_the_registry_takes_its_algorithms_key_padded_or_not(node):
    engine, db = node
    assert engine.register_public_key("agent", KEY) == {"status": "registered", "key_id": "agent"}
    assert engine.register_public_key("named", KEY, "Ed25519") == {"status": "registered", "key_id": "named"}
    # The unpadded text is the same key in another text: a collision, as before, not a refusal.
    other = base64.b64encode(bytes(range(1, 33))).decode().rstrip("=")
    assert engine.register_public_key("bare", other) == {"status": "registered", "key_id": "bare"}
    assert engine.register_public_key("agent", KEY.rstrip("="))["status"] == "rotation_collision"
    # A refused key left nothing behind, so the real key still registers under the id.
    with pytest.raises(ValueError):
        engine.register_public_key("late", "c2hvcnQ=")
    assert engine.register_public_key("late", KEY) == {"status": "registered", "key_id": "late"}


def test_the_calls_beside_the_refused_ones_are_served(node):
    engine, db = node
    position = json.loads(engine.audit_next_chain_position("t" * 512))
    assert position["next_sequence_number"] == 1
    page = json.loads(engine.nuvranode_list_contributions("[null, null, null, null, null, null]", None, 10))
    assert page["items"] == []
    assert json.loads(engine.nuvranode_list_contributions("{}", None, 10))["items"] == []
    table = "reruzuver.tasks" if db.kind == "postgres" else "reruzuver_tasks"
    assert engine.set_retention(table, 60, "created_at") is None
    assert json.loads(engine.get_retention(table))["time_column"] == "created_at"
    receipt = json.loads(grant(engine))
    assert receipt["tree_size_at_emit"] == 1
    assert json.loads(engine.trust_grant_consistency_proof("t1", 1, 1))["proof_hashes"] == []


@pytest.mark.parametrize("dsn, message", [
    ("sqlite://", "sqlite open: the DSN names no database file; give its path (sqlite:///app.db for ./app.db, "
                  "sqlite:////var/lib/app.db for an absolute one), or sqlite::memory: for a database in memory"),
    ("sqlite:///app.db?mode=ro", 'sqlite open: the DSN carries a query string, which the engine does not read '
                                 '(parameters: "mode"); give the database file\'s path alone'),
    ("sqlite:///app.db#x", 'sqlite open: the DSN carries a fragment ("#x"), which the engine does not read; give '
                           "the database file's path alone"),
    ("sqlite:///app\0.db", "sqlite open: path contains a NUL byte"),
    ("postgresql://u@127.0.0.1/d\0x", "dsn parse: the DSN contains a NUL byte"),
    ("postgresql://u@127.0.0.1/d?mode=ro", 'dsn parse: invalid URI query parameter: "mode"'),
    ("postgresql://u@127.0.0.1/", "dsn parse: the DSN names no database: give its name "
                                  "(postgresql://user@host/dbname, or postgresql://user@host/?dbname=…)"),
    ("postgresql://u@127.0.0.1/?dbname=", "dsn parse: the DSN names no database: give its name "
                                          "(postgresql://user@host/dbname, or postgresql://user@host/?dbname=…)"),
    ("postgresql://u@127.0.0.1:5432x/d", 'dsn parse: the port "5432x" is not a number from 1 to 65535'),
    ("postgresql://u@127.0.0.1:0/d", 'dsn parse: the port "0" is not a number from 1 to 65535'),
    ("postgresql://u@127.0.0.1/d?port=65536", 'dsn parse: the port "65536" is not a number from 1 to 65535'),
    ("postgresql://u@127.0.0.1:5432,127.0.0.1:five/d", 'dsn parse: the port "five" is not a number from 1 to 65535'),
    # libpq's key=value form is no DSN the engine takes; its refusal offers the URI forms only.
    ("host=127.0.0.1 port=5432 user=postgres dbname=x",
     'unrecognized dsn scheme: "host=127.0.0.1 port=5432 user=postgres dbname=x" (expected `postgresql://…`, '
     "`postgres://…`, `sqlite:///…`, or `sqlite::memory:`)"),
])
def test_a_dsn_the_engine_cannot_read_is_the_callers_value_error(tmp_path, monkeypatch, dsn, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as exc:
        ro.Engine(dsn, "test-deployment-key")
    assert (type(exc.value), exc.value.args) == (ValueError, (message,))
    assert list(tmp_path.iterdir()) == []
    # The file named rightly opens.
    ro.Engine("sqlite:///app.db", "test-deployment-key").task_list("{}", None, 1)
    assert (tmp_path / "app.db").is_file()
