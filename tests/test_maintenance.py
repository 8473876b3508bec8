"""Storage maintenance: named locks, retention policies and sweeps, vacuum, the archive of expired
rows, the audit-chain prune and `maintain`, each on SQLite and PostgreSQL."""

import datetime as dt
import json
import os
import re
import subprocess
import sys
import textwrap
import threading
import time

import psycopg
import pytest

import rodad_ovizara as ro
from conftest import pg_admin, raises
from dbaccess import migrated_sqlite_file

IDENT_HINT = "(expected snake_case `table` or `schema.table`)"
LOCK_KEYS = ["lock_key", "locked_by", "locked_at", "lock_timeout_seconds", "metadata"]


def utc(text):
    return dt.datetime.fromisoformat(text.replace("Z", "+00:00"))


def ago(seconds):
    """An instant `seconds` before now, as RFC 3339 text both back-ends read."""
    return (dt.datetime.now(dt.timezone.utc) - dt.timedelta(seconds=seconds)).isoformat()


def count(db, table, where="1 = 1"):
    return db.execute(f"SELECT count(*) FROM {table} WHERE {where}").fetchone()[0]


# ---------------------------------------------------------------------------------------------
# Named locks

def test_acquire_returns_the_row_and_a_rival_gets_none(engine):
    text = engine.lock_try_acquire("k", "w1", 60, '{"b":1,"a":2}')
    lock = json.loads(text)
    assert list(lock) == LOCK_KEYS
    assert lock["lock_key"] == "k" and lock["locked_by"] == "w1" and lock["lock_timeout_seconds"] == 60
    assert '"metadata":{"a":2,"b":1}}' in text and " " not in text
    held_for = dt.datetime.now(dt.timezone.utc) - utc(lock["locked_at"])
    assert abs(held_for.total_seconds()) < 5

    assert engine.lock_try_acquire("k", "w2", 600, '{"x":1}') is None
    assert engine.lock_get("k") == text
    # Without metadata the key is left out rather than written as null.
    assert list(json.loads(engine.lock_try_acquire("other", "w1", 5))) == LOCK_KEYS[:4]


def test_refresh_by_the_holder_replaces_timeout_and_metadata(engine):
    first = json.loads(engine.lock_try_acquire("k", "w1", 60, '{"a":1}'))
    again = json.loads(engine.lock_try_acquire("k", "w1", 120))
    assert again["lock_timeout_seconds"] == 120
    assert "metadata" not in again and "metadata" not in json.loads(engine.lock_get("k"))
    assert utc(again["locked_at"]) >= utc(first["locked_at"])
    # Holders and keys are compared byte for byte.
    assert engine.lock_try_acquire("k", "W1", 60) is None
    assert engine.lock_try_acquire("K", "W1", 60) is not None


def test_stale_claims_are_judged_by_the_stored_timeout(engine):
    engine.lock_try_acquire("short", "w1", 1)
    engine.lock_try_acquire("long", "w1", 600, '"keep"')
    time.sleep(1.2)
    taken = json.loads(engine.lock_try_acquire("short", "w2", 30))
    assert taken["locked_by"] == "w2" and taken["lock_timeout_seconds"] == 30
    assert engine.lock_release("short", "w1") is False
    assert engine.lock_try_acquire("short", "w1", 30) is None
    assert json.loads(engine.lock_get("short"))["locked_by"] == "w2"
    # The rival's own timeout of 1 does not make the 600-second claim stale.
    assert engine.lock_try_acquire("long", "w2", 1) is None


def test_release_and_lookup_through_the_lock_states(engine):
    assert engine.lock_get("k") is None
    assert engine.lock_release("k", "w1") is False
    assert engine.lock_get("k") is None  # a release creates no row
    engine.lock_try_acquire("k", "w1", 60, '{"why":"sweep"}')
    assert engine.lock_release("k", "w2") is False
    assert json.loads(engine.lock_get("k"))["locked_by"] == "w1"
    assert engine.lock_release("k", "w1") is True
    assert engine.lock_release("k", "w1") is False
    assert json.loads(engine.lock_get("k")) == {"lock_key": "k", "lock_timeout_seconds": 60,
                                                "metadata": {"why": "sweep"}}
    assert json.loads(engine.lock_try_acquire("k", "w3", 5))["locked_by"] == "w3"
    # Keys of blanks are keys like any other.
    assert engine.lock_get("   ") is None and engine.lock_release("   ", "w") is False


PERMANENT_LOCK_CASES = [
    ("empty key", lambda e: e.lock_try_acquire("", "w", 1), "invalid argument: lock_key required"),
    ("empty key and holder", lambda e: e.lock_try_acquire("", "", 0), "invalid argument: lock_key required"),
    ("empty holder", lambda e: e.lock_try_acquire("k", "", 1), "invalid argument: locked_by required"),
    ("timeout 0", lambda e: e.lock_try_acquire("k", "w", 0),
     "invalid argument: timeout_seconds must be > 0, got 0"),
    ("timeout -5", lambda e: e.lock_try_acquire("k", "w", -5),
     "invalid argument: timeout_seconds must be > 0, got -5"),
    ("NUL in key", lambda e: e.lock_try_acquire("a\0b", "w", 1), "invalid argument: lock_key holds a NUL byte"),
    ("NUL in holder", lambda e: e.lock_release("k", "w\0"), "invalid argument: locked_by holds a NUL byte"),
    ("release, empty key", lambda e: e.lock_release("", ""), "invalid argument: lock_key required"),
    ("release, empty holder", lambda e: e.lock_release("k", ""), "invalid argument: locked_by required"),
    ("get, empty key", lambda e: e.lock_get(""), "invalid argument: lock_key required"),
]


@pytest.mark.parametrize("call,message", [c[1:] for c in PERMANENT_LOCK_CASES],
                         ids=[c[0] for c in PERMANENT_LOCK_CASES])
def test_lock_argument_refusals(engine, call, message):
    raises(ro.Permanent, message, call, engine)
    assert engine.lock_get("k") is None


def test_lock_argument_conversion_and_metadata_refusals(engine):
    with pytest.raises(OverflowError):
        engine.lock_try_acquire("k", "w", 2**31)
    with pytest.raises(TypeError):
        engine.lock_try_acquire("k", "w", "60")
    with pytest.raises(TypeError):
        engine.lock_try_acquire(None, "w", 60)
    with pytest.raises(TypeError):
        engine.lock_try_acquire("k", "w")
    with pytest.raises(TypeError):
        engine.lock_release("k", b"w")
    for bad in ["{bad", "", "[1,]", "1e400"]:
        with pytest.raises(ValueError, match=r"^metadata_json decode: "):
            engine.lock_try_acquire("k", "w", 60, bad)
    # A NUL is refused as in every other argument, naming where it is.
    for bad, field in [('"a\\u0000b"', "metadata"), ('{"a\\u0000":1}', '"a\\0"'), ('{"m":["a\\u0000"]}', "m")]:
        raises(ro.Permanent, f"invalid argument: {field} holds a NUL byte", engine.lock_try_acquire, "k", "w", 60, bad)
    # The JSON is read before the argument rules.
    with pytest.raises(ValueError, match=r"^metadata_json decode: "):
        engine.lock_try_acquire("", "w", 60, "{bad")
    with pytest.raises(ValueError, match=r"^metadata_json decode: recursion limit exceeded"):
        engine.lock_try_acquire("k", "w", 60, "[" * 128 + "]" * 128)
    assert engine.lock_get("k") is None
    deep = "[" * 127 + "]" * 127
    assert json.loads(engine.lock_try_acquire("k", "w", 60, deep))["metadata"] == json.loads(deep)


@pytest.mark.parametrize("given,returned", [
    ("null", "null"),
    ('"text é"', '"text é"'),
    ("-12", "-12"),
    ("18446744073709551615", "18446744073709551615"),
    ("1E+2", "100.0"),
    ("0.5", "0.5"),
    ("[3,1,2]", "[3,1,2]"),
    ("[1.50,-0,1e-7,-0.0,123456789012345678901234567890]", "[1.5,0,1e-7,0.0,1.2345678901234568e+29]"),
    ('{"b":{"d":1,"c":2},"a":[{"z":0,"y":1}]}', '{"a":[{"y":1,"z":0}],"b":{"c":2,"d":1}}'),
    ('{"a":1,"a":2}', '{"a":2}'),
    ('"tab\\tquote\\"nl\\n\\u0001"', '"tab\\tquote\\"nl\\n\\u0001"'),
])
def test_metadata_comes_back_in_one_normal_form(engine, given, returned):
    text = engine.lock_try_acquire("k", "w", 60, given)
    assert text.endswith(f',"metadata":{returned}}}')
    assert engine.lock_get("k") == text


def test_lock_rows_left_by_other_writers(store):
    engine, db = store
    locks = db.table("reruzuver", "maintenance_locks")
    db.execute(f"INSERT INTO {locks} (lock_key, locked_by, locked_at, lock_timeout_seconds) "
               "VALUES ('dangling', 'old', NULL, 600)")
    db.execute(f"INSERT INTO {locks} (lock_key, locked_by, lock_timeout_seconds) VALUES ('plain', 'old', 600)")
    db.execute(f"UPDATE {locks} SET locked_at = ? WHERE lock_key = 'plain'", (ago(0),))
    # A holder without a time is free for anyone; a timed claim by another holder is not.
    assert json.loads(engine.lock_try_acquire("dangling", "new", 5))["locked_by"] == "new"
    assert engine.lock_try_acquire("plain", "new", 5) is None


def test_sqlite_lock_times_in_other_forms(tmp_path):
    path = tmp_path / "locks.db"
    conn = migrated_sqlite_file(path)
    conn.executemany("INSERT INTO reruzuver_maintenance_locks (lock_key, locked_by, locked_at) VALUES (?, 'w', ?)",
                     [("rfc", "2024-03-01T10:00:00.25+02:00"), ("plain", "2024-03-01 10:00:00"),
                      ("junk", "last tuesday")])
    engine = ro.Engine(f"sqlite:///{path}", "k")
    assert json.loads(engine.lock_get("rfc"))["locked_at"] == "2024-03-01T08:00:00.250Z"
    assert json.loads(engine.lock_get("plain"))["locked_at"] == "2024-03-01T10:00:00Z"
    raises(ro.Transient, "backend: datetime parse: input contains invalid characters (raw=last tuesday)",
           engine.lock_get, "junk")
    conn.execute("UPDATE reruzuver_maintenance_locks SET metadata = '{oops' WHERE lock_key = 'rfc'")
    with pytest.raises(ro.Transient, match=r"^backend: json decode: .* \(raw=\{oops\)$"):
        engine.lock_get("rfc")
    conn.close()


def test_threads_racing_for_one_lock(engine):
    results = [None] * 8
    barrier = threading.Barrier(len(results))

    def worker(i):
        barrier.wait()
        results[i] = engine.lock_try_acquire("race", f"w{i}", 60)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(len(results))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    winners = [r for r in results if r is not None]
    assert len(winners) == 1
    assert engine.lock_get("race") == winners[0]


RACER = textwrap.dedent("""
    import json, sys, time
    import rodad_ovizara as ro
    dsn, holder, start, keys = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
    engine = ro.Engine(dsn, "racer-key")
    time.sleep(max(0.0, start - time.time()))
    won = [k for k in range(keys) if engine.lock_try_acquire(f"race-{k}", holder, 60) is not None]
    print(json.dumps(won))
""")


def test_engines_in_two_processes_race_for_the_same_locks(db, tmp_path):
    keys = 40
    start = time.time() + 4
    env = dict(os.environ, NUVRA_DATA_DIR=str(tmp_path / "racers"))
    procs = [subprocess.Popen([sys.executable, "-c", RACER, db.dsn, holder, str(start), str(keys)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
             for holder in ("p1", "p2")]
    won = []
    for p in procs:
        out, err = p.communicate(timeout=120)
        assert p.returncode == 0, err
        won.append(set(json.loads(out)))
    assert won[0].isdisjoint(won[1])
    assert won[0] | won[1] == set(range(keys))


# ---------------------------------------------------------------------------------------------
# Retention policies

def test_policies_round_trip(store):
    engine, db = store
    ts_type = "TEXT" if db.kind == "sqlite" else "TIMESTAMPTZ"
    for table, column in [("a_t1", "at"), ("_t1", "_at")] + ([("trace_events", "ts")] if db.kind == "postgres" else []):
        db.execute(f"CREATE TABLE {table} ({column} {ts_type})")
    # The engine's own trace table, named with its schema.
    qualified = "reruzuver.trace_events" if db.kind == "postgres" else "main.trace_events"
    assert engine.set_retention("trace_events", 3600, "ts") is None
    assert engine.get_retention("trace_events") == \
        '{"min_keep_secs":3600,"time_column":"ts","interval_secs":86400}'
    engine.set_retention(qualified, 0, "events.ts", 10, 5, 0)
    assert engine.get_retention(qualified) == (
        '{"min_keep_secs":0,"time_column":"events.ts","pressure_trigger_bytes":10,'
        '"pressure_target_bytes":5,"interval_secs":0}')
    engine.set_retention(qualified, 7, "ts", pressure_trigger_bytes=2**63 - 1)
    assert json.loads(engine.get_retention(qualified)) == {
        "min_keep_secs": 7, "time_column": "ts", "pressure_trigger_bytes": 2**63 - 1, "interval_secs": 86400}
    engine.set_retention(table_name="a_t1", min_keep_secs=1, time_column="at", pressure_target_bytes=3,
                         interval_secs=60)
    assert json.loads(engine.list_retention()) == [
        {"table_name": "a_t1", "policy": {"min_keep_secs": 1, "time_column": "at", "pressure_target_bytes": 3,
                                         "interval_secs": 60}},
        {"table_name": qualified,
         "policy": {"min_keep_secs": 7, "time_column": "ts", "pressure_trigger_bytes": 2**63 - 1,
                    "interval_secs": 86400}},
        {"table_name": "trace_events", "policy": {"min_keep_secs": 3600, "time_column": "ts",
                                                  "interval_secs": 86400}},
    ]
    engine.set_retention("_t1", 1, "_at")
    assert json.loads(engine.get_retention("_t1"))["time_column"] == "_at"
    assert engine.get_retention("missing") is None
    assert engine.get_retention("Not An Identifier") is None


@pytest.mark.parametrize("name", ["Trace", "a.b.c", ".a", "a.", "a..b", "1a", "a-b", "é", "", "a b", 'a"b', "t\0"])
def test_identifier_rule_refuses(engine, name):
    shown = name.replace('"', '\\"')
    message = f'invalid argument: invalid SQL identifier "{shown}" {IDENT_HINT}'
    # A NUL is refused as in every other name, naming the field, before the identifier rule.
    as_table = "invalid argument: table_name holds a NUL byte" if "\0" in name else message
    as_column = "invalid argument: time_column holds a NUL byte" if "\0" in name else message
    raises(ro.Permanent, as_table, engine.set_retention, name, 1, "ts")
    raises(ro.Permanent, as_column, engine.set_retention, "ok_table", 1, name)
    # With both refused, the table name is the one reported.
    raises(ro.Permanent, as_table, engine.set_retention, name, 1, "Bad Column")
    assert engine.list_retention() == "[]"


@pytest.mark.parametrize("name", [
    "reruzuver_audit_log", "reruzuver.audit_log", "main.reruzuver_audit_log", "reruzuver_audit_archives",
    "merkle_leaves", "reruzuver.merkle_sth_log", "federation_keys", "reruzuver.federation_revocations",
    "federation_community_membership_revocations", "reruzuver_revoked_service_tokens",
    "federation_trust_grants", "schema_history", "rodad_ovizara_schema_history",
    # The record of secret reads and the vault's master keys, in either dialect's spelling.
    "reruzuver_secrets_access_log", "reruzuver_secrets.access_log",
    "reruzuver_secrets_master_key_meta", "reruzuver_secrets.master_key_meta",
    # Content, community and signing keys, and the rows whose loss puts a revoked key back.
    "federation_content_master", "reruzuver.federation_content_kem_identity", "federation_blob_key_grants",
    "federation_community_dek", "federation_community_dek_epoch", "federation_community_dek_member_grants",
    "accord_public_keys", "reruzuver_wa_cert", "reruzuver.wa_cert", "canonical_role_withdrawal",
    "federation_pending_withdrawals", "federation_stream_delivery_receipts",
    "accord_issued_nonce", "accord_proposal", "accord_participation", "reruzuver.accord_decision",
    # Signed statements that bind or end others: a lost row lets an ended binding be admitted again.
    "federation_attestations", "reruzuver.federation_attestations", "identity_canonical_binding",
    "reruzuver.federation_identity_occurrences", "federation_organizations", "reruzuver.federation_org_memberships",
    "federation_partner_records", "nuvranode_slashing_attestations", "nuvranode.slashing_attestations",
    "nuvranode_reconsideration_attestations", "nuvranode.reconsideration_attestations",
    # The database's own catalogue, under any schema.
    "sqlite_master", "main.sqlite_schema", "sqlite_sequence", "temp.sqlite_temp_master", "pg_catalog.pg_class",
    "pg_toast.pg_toast_1255", "information_schema.sql_features",
    # That an erased key was revoked.
    "federation_erased_key_revocations", "reruzuver.federation_erased_key_revocations",
])
def test_retention_never_targets_evidence_tables(engine, name):
    raises(ro.Permanent, f'invalid argument: table "{name}" holds records that retention never deletes',
           engine.set_retention, name, 3600, "ts")
    assert engine.get_retention(name) is None


# A column that holds a signature over its row or a signed record's row hash: its table's rows are
# signed statements.
SIGNED_COLUMN = re.compile(r"signature|signature_.*|.*_signatures?|.*_signature_.*|.*_sig|vazariv_row_hash|"
                           r"original_content_hash")
# Tables whose rows carry no signature but that a signed act set (a quorum's halt) or that signed
# statements bind by their hashes (a stream's chunks, the fountain's symbols).
SIGNED_STATE = [("reruzuver", "accord_active_halt"), ("reruzuver", "federation_stream_chunks"),
                ("reruzuver", "federation_stream_merkle_nodes"), ("reruzuver", "content_symbols"),
                ("nuvranode", "credits_ledger"), ("reruzuver", "storage_budget_installed")]


def engine_tables(db):
    """Every table of the migrated schema with its columns, named as a policy names it."""
    if db.kind == "sqlite":
        rows = db.execute("SELECT m.name, p.name FROM sqlite_master m, pragma_table_info(m.name) p "
                          "WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%'").fetchall()
    else:
        rows = db.execute("SELECT c.table_schema || '.' || c.table_name, c.column_name FROM information_schema.columns c "
                          "JOIN information_schema.tables t USING (table_schema, table_name) WHERE t.table_type = "
                          "'BASE TABLE' AND c.table_schema NOT IN ('pg_catalog', 'information_schema', 'public')"
                          ).fetchall()
    tables = {}
    for table, column in rows:
        tables.setdefault(table, []).append(column)
    return tables


def test_retention_reaches_no_signed_statement_nor_what_one_binds(store, capfd):
    engine, db = store
    tables = engine_tables(db)
    signed = {t for t, columns in tables.items() if any(SIGNED_COLUMN.fullmatch(c) for c in columns)}
    # The callers' own records that may carry a signature or a row hash stay within retention's
    # reach: the traces it ages, the agent records, the graph memory's nodes, goals and rules.
    callers = {db.table("reruzuver", t) for t in ("trace_events", "tasks", "incident_records", "wa_cert", "goals",
                                                  "blackhole_rules")} | {db.table("nuvragraph", "nodes")}
    assert callers <= signed
    aged = db.table("reruzuver", "trace_events")
    protected = (signed - callers) | {db.table(*t) for t in SIGNED_STATE}
    for named in [("reruzuver", "accord_active_halt"), ("reruzuver", "federation_stream_chunks"),
                  ("reruzuver", "content_manifest"), ("nuvranode", "votes"), ("reruzuver", "federation_group_versions")]:
        assert db.table(*named) in protected
    assert protected <= set(tables)
    for table in sorted(protected):
        raises(ro.Permanent, f'invalid argument: table "{table}" holds records that retention never deletes',
               engine.set_retention, table, 60, "ts")
    assert engine.list_retention() == "[]"
    assert engine.set_retention(aged, 3600, "ts") is None
    for table, column in [(db.table("reruzuver", "tasks"), "updated_at"), (db.table("nuvragraph", "nodes"), "updated_at")]:
        assert engine.set_retention(table, 3600, column) is None
    # Stored by other means, none of them is swept, and the pass still answers what the others did.
    scratch_table(db, "a_first")
    db.execute("INSERT INTO a_first (id, ts) VALUES (1, ?)", ("2000-01-01T00:00:00Z",))
    engine.set_retention("a_first", 60, "ts")
    stored = {db.table("reruzuver", "accord_active_halt"): "set_at",
              db.table("reruzuver", "federation_group_versions"): "superseded_at"}
    for table, column in stored.items():
        store_policy(db, table, column)
    capfd.readouterr()
    reports = json.loads(engine.run_retention())
    assert [r["rows_deleted"] for r in reports if r["table_name"] == "a_first"] == [1]
    err = capfd.readouterr().err
    for table in stored:
        not_swept(reports, table)
        logged_not_swept(err, table, "holds records that retention never deletes")


def test_retention_numbers_out_of_range(engine):
    for kwargs, field in [({"min_keep_secs": 2**63}, "min_keep_secs"),
                          ({"pressure_trigger_bytes": 2**64 - 1}, "pressure_trigger_bytes"),
                          ({"pressure_target_bytes": 2**63}, "pressure_target_bytes"),
                          ({"interval_secs": 2**63}, "interval_secs")]:
        args = {"table_name": "t", "min_keep_secs": 1, "time_column": "ts", **kwargs}
        value = next(iter(kwargs.values()))
        raises(ro.Permanent, f"invalid argument: {field} must be at most {2**63 - 1}, got {value}",
               engine.set_retention, **args)
    for bad in (-1, 2**64):
        with pytest.raises(OverflowError):
            engine.set_retention("t", bad, "ts")
    with pytest.raises(TypeError):
        engine.set_retention("t", 1, "ts", interval_secs=None)
    with pytest.raises(TypeError):
        engine.set_retention("t", "1", "ts")
    raises(ro.Permanent, "invalid argument: table_name holds a NUL byte", engine.get_retention, "t\0")
    assert engine.list_retention() == "[]"


def test_stored_policy_values_as_read_back(store):
    engine, db = store
    scratch_table(db, "swept_table")
    engine.set_retention("swept_table", 5, "ts", 10, 20)
    policies = "retention_policies" if db.kind == "sqlite" else "reruzuver.retention_policies"
    stamp = db.execute(f"SELECT updated_at FROM {policies}").fetchone()[0]
    if db.kind == "sqlite":
        assert stamp.endswith("+00:00") and "T" in stamp
    else:
        assert abs((dt.datetime.now(dt.timezone.utc) - stamp).total_seconds()) < 60
    db.execute(f"UPDATE {policies} SET min_keep_secs = -5, pressure_trigger_bytes = -1, interval_secs = -9")
    assert engine.get_retention("swept_table") == (
        '{"min_keep_secs":0,"time_column":"ts","pressure_trigger_bytes":0,"pressure_target_bytes":20,'
        '"interval_secs":0}')
    assert json.loads(engine.list_retention())[0]["policy"] == json.loads(engine.get_retention("swept_table"))
    # A later set without pressure values clears them.
    engine.set_retention("swept_table", 5, "ts")
    assert list(json.loads(engine.get_retention("swept_table"))) == ["min_keep_secs", "time_column", "interval_secs"]


TIME_COLUMNS = {"sqlite": "(retention ages rows by a column declared TEXT or as a date or time)",
                "postgres": "(retention ages rows by a timestamp with time zone, a timestamp or a date column)"}


def not_a_time(db, table, column, shown):
    return f'invalid argument: time column "{column}" of table "{table}" is {shown}, not a time column ' \
        + TIME_COLUMNS[db.kind]


def test_a_column_of_counts_is_refused_when_the_policy_is_set(store):
    engine, db = store
    secrets = db.table("reruzuver_secrets", "secrets")
    engine.secrets_rotate_master_key(None, "ops")
    engine.secrets_store_secret("api", "s3cret", "me")
    shown = "INTEGER" if db.kind == "sqlite" else "bigint"
    raises(ro.Permanent, not_a_time(db, secrets, "access_count", shown),
           engine.set_retention, secrets, 10**9, "access_count")
    # Qualified by its table, the column is the same column.
    qualified = secrets.rsplit(".", 1)[-1] + ".access_count"
    raises(ro.Permanent, not_a_time(db, secrets, qualified, shown), engine.set_retention, secrets, 10**9, qualified)
    assert engine.list_retention() == "[]"
    assert engine.run_retention() == "[]" and count(db, secrets) == 1
    # The vault's own time column ages its rows, and a young secret stays.
    engine.set_retention(secrets, 3600, "created_at")
    assert json.loads(engine.run_retention())[0]["rows_deleted"] == 0
    assert count(db, secrets) == 1


# Each back-end's column types: as declared, and as the refusal names them (None: accepted).
COLUMN_KINDS = {
    "sqlite": [("INTEGER", "INTEGER"), ("REAL", "REAL"), ("BLOB", "BLOB"), ("NUMERIC", "NUMERIC"),
               ("", "of no declared type"), ("TEXT", None), ("VARCHAR(40)", None), ("DATETIME", None),
               ("TIMESTAMP", None)],
    "postgres": [("BIGINT", "bigint"), ("TEXT", "text"), ("JSONB", "jsonb"), ("INTERVAL", "interval"),
                 ("counter", "bigint"), ("TIMESTAMPTZ", None), ("TIMESTAMP", None), ("DATE", None),
                 ("stamp", None)],
}


def test_only_time_columns_are_accepted(store):
    engine, db = store
    if db.kind == "postgres":
        db.execute("CREATE DOMAIN stamp AS timestamptz")
        db.execute("CREATE DOMAIN counter AS bigint")
    kinds = COLUMN_KINDS[db.kind]
    db.execute("CREATE TABLE kinds (" + ", ".join(f"c{i} {t}" for i, (t, _) in enumerate(kinds)) + ")")
    db.execute("INSERT INTO kinds (c0) VALUES (1)")
    for i, (declared, refused_as) in enumerate(kinds):
        if refused_as is None:
            assert engine.set_retention("kinds", 60, f"c{i}") is None, declared
        else:
            raises(ro.Permanent, not_a_time(db, "kinds", f"c{i}", refused_as),
                   engine.set_retention, "kinds", 60, f"c{i}")
    # A refusal leaves the policy set before it; that one sweeps, and a row without a time stays.
    assert json.loads(engine.get_retention("kinds"))["time_column"] == f"c{len(kinds) - 1}"
    assert json.loads(engine.run_retention())[0]["swept"] is True
    assert count(db, "kinds") == 1


# ---------------------------------------------------------------------------------------------
# Retention runs

def scratch_table(db, name="scratch_events", default=None):
    ts_type = "TEXT" if db.kind == "sqlite" else "TIMESTAMPTZ"
    default_clause = f" DEFAULT {default[db.kind]}" if default else ""
    db.execute(f"CREATE TABLE {name} (id INTEGER, ts {ts_type}{default_clause})")
    return name


def ids(db, table):
    return sorted(r[0] for r in db.execute(f"SELECT id FROM {table}").fetchall())


def test_run_deletes_rows_before_now_minus_the_floor(store):
    engine, db = store
    table = scratch_table(db)
    rows = [(1, "2024-01-31T10:00:00Z"), (2, "2024-01-31 10:59:59.999"), (3, "2024-01-31T11:00:00+00:00"),
            (4, "2024-01-31T13:30:00+02:00"), (5, "2024-01-31T11:30:00Z")]
    if db.kind == "postgres":
        rows[1] = (2, "2024-01-31 10:59:59.999+00")
    for row in rows:
        db.execute(f"INSERT INTO {table} (id, ts) VALUES (?, ?)", row)
    engine.set_retention(table, 3600, "ts")
    reports = json.loads(engine.run_retention(now="2024-01-31T14:00:00+02:00"))
    assert len(reports) == 1
    report = reports[0]
    assert list(report) == ["table_name", "swept", "rows_deleted", "db_size_bytes", "exhausted"]
    assert report["table_name"] == table and report["swept"] is True and report["exhausted"] is False
    assert report["rows_deleted"] == 2 and report["db_size_bytes"] > 0
    # 11:00:00Z is exactly the cutoff and stays; 13:30+02:00 is 11:30Z.
    assert ids(db, table) == [3, 4, 5]
    raises(ValueError, "run_retention: `now` must be RFC 3339: input contains invalid characters",
           engine.run_retention, now="yesterday")
    raises(ValueError, "run_retention: `now` must be RFC 3339: premature end of input",
           engine.run_retention, "2024-01-31")
    with pytest.raises(TypeError):
        engine.run_retention(now=5)
    assert ids(db, table) == [3, 4, 5]


def test_run_honours_fractions_of_now(store):
    engine, db = store
    table = scratch_table(db)
    for row in [(1, "2024-01-31T11:00:00.4Z"), (2, "2024-01-31T11:00:00.5Z"), (3, "2024-01-31T11:00:00.6Z")]:
        db.execute(f"INSERT INTO {table} (id, ts) VALUES (?, ?)", row)
    engine.set_retention(table, 3600, "ts")
    assert json.loads(engine.run_retention("2024-01-31T12:00:00.5Z"))[0]["rows_deleted"] == 1
    assert ids(db, table) == [2, 3]
    engine.set_retention(table, 0, "ts")
    engine.run_retention("2024-01-31T11:00:00.6Z")
    assert ids(db, table) == [3]


def test_rows_stamped_by_a_column_default_are_aged_correctly(store):
    engine, db = store
    default = {"sqlite": "(datetime('now', '-1 minute'))", "postgres": "(now() - interval '1 minute')"}
    table = scratch_table(db, default=default)
    db.execute(f"INSERT INTO {table} (id) VALUES (1)")
    old = "datetime('now', '-2 hours')" if db.kind == "sqlite" else "now() - interval '2 hours'"
    db.execute(f"INSERT INTO {table} (id, ts) VALUES (2, {old})")
    engine.set_retention(table, 3600, "ts")
    assert json.loads(engine.run_retention())[0]["rows_deleted"] == 1
    assert ids(db, table) == [1]


def test_pressure_gate(store):
    engine, db = store
    tables = {name: scratch_table(db, name) for name in
              ("a_held", "b_exhausted", "c_room", "d_trigger_only", "e_target_only")}
    for table in tables:
        db.execute(f"INSERT INTO {table} (id, ts) VALUES (1, ?)", ("2000-01-01T00:00:00Z",))
    engine.set_retention("a_held", 60, "ts", 2**62, 0)
    engine.set_retention("b_exhausted", 60, "ts", 0, 0)
    engine.set_retention("c_room", 60, "ts", 1, 2**62)
    engine.set_retention("d_trigger_only", 60, "ts", pressure_trigger_bytes=2**62)
    engine.set_retention("e_target_only", 60, "ts", pressure_target_bytes=0)
    reports = {r["table_name"]: r for r in json.loads(engine.run_retention())}
    assert list(reports) == sorted(tables)
    size = reports["a_held"]["db_size_bytes"]
    assert size > 0
    assert reports["a_held"] == {"table_name": "a_held", "swept": False, "rows_deleted": 0,
                                 "db_size_bytes": size, "exhausted": False}
    expected = {"b_exhausted": True, "c_room": False, "d_trigger_only": False, "e_target_only": False}
    for name, exhausted in expected.items():
        assert reports[name]["swept"] is True and reports[name]["rows_deleted"] == 1
        assert reports[name]["exhausted"] is exhausted, name
    assert ids(db, "a_held") == [1]


def store_policy(db, table, column, min_keep_secs=0):
    """A policy row as an earlier build, or another writer, left it: no check ran on it."""
    policies = "retention_policies" if db.kind == "sqlite" else "reruzuver.retention_policies"
    db.execute(f"INSERT INTO {policies} (table_name, time_column, min_keep_secs, interval_secs, updated_at) "
               "VALUES (?, ?, ?, 0, ?)", (table, column, min_keep_secs, ago(0)))


def refuse_deletes(db, table):
    """Makes every DELETE on `table` fail in the database, as a lock or a server fault would."""
    if db.kind == "sqlite":
        db.execute(f"CREATE TRIGGER {table}_busy BEFORE DELETE ON {table} BEGIN SELECT RAISE(ABORT, 'busy'); END")
    else:
        db.execute("CREATE FUNCTION busy() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'busy'; END $$")
        db.execute(f"CREATE TRIGGER {table}_busy BEFORE DELETE ON {table} FOR EACH ROW EXECUTE FUNCTION busy()")


# Policies an earlier build stored, each of which no DELETE can serve, with what the pass says of it.
UNRUNNABLE = {
    "missing table": (lambda db: store_policy(db, "b_missing", "ts"), 'policy "b_missing": table "b_missing" does not exist'),
    "dropped column": (lambda db: (scratch_table(db, "b_dropped"), db.execute("ALTER TABLE b_dropped DROP COLUMN ts"),
                                   store_policy(db, "b_dropped", "ts")),
                       'policy "b_dropped": time column "ts" of table "b_dropped" does not exist'),
    # SQLite's own table by its reserved name; PostgreSQL's found through the search path.
    "catalogue": (lambda db: store_policy(db, "sqlite_master" if db.kind == "sqlite" else "pg_class",
                                          "sql" if db.kind == "sqlite" else "relname"), None),
}


def not_swept(reports, name):
    """The report of `name`, which must say that its policy did not run."""
    (report,) = [r for r in reports if r["table_name"] == name]
    assert report["swept"] is False and report["rows_deleted"] == 0 and report["exhausted"] is False, report
    assert report["db_size_bytes"] > 0
    return report


def logged_not_swept(err, name, detail):
    """The warning in `err` (or read from a capfd) that names a policy that did not run and why."""
    err = err if isinstance(err, str) else err.readouterr().err
    lines = [line for line in err.splitlines() if "retention policy not swept" in line]
    assert any(f"policy={name}" in line and detail in line for line in lines), lines


@pytest.mark.parametrize("case", UNRUNNABLE)
def test_a_policy_that_cannot_run_leaves_the_others_to_run(store, capfd, case):
    engine, db = store
    for name in ("a_first", "c_third"):
        scratch_table(db, name)
        db.execute(f"INSERT INTO {name} (id, ts) VALUES (1, ?)", ("2000-01-01T00:00:00Z",))
        engine.set_retention(name, 60, "ts")
    setup, detail = UNRUNNABLE[case]
    setup(db)
    if detail is None:
        catalogue = "sqlite_master" if db.kind == "sqlite" else "pg_class"
        detail = f'policy "{catalogue}": table "{catalogue}" holds records that retention never deletes'
    name, detail = detail[len('policy "'):].split('": ', 1)
    # Every other policy runs, on every pass, and the answer says what each deleted; the one that
    # cannot run reports as not swept and is logged with why.
    for again in range(2):
        db.execute("INSERT INTO c_third (id, ts) VALUES (?, ?)", (2 + again, "2000-01-01T00:00:00Z"))
        reports = json.loads(engine.run_retention())
        assert {r["table_name"]: r["rows_deleted"] for r in reports} == {
            "a_first": 1 - again, name: 0, "c_third": 2 - again}
        not_swept(reports, name)
        logged_not_swept(capfd, name, detail)
        assert ids(db, "a_first") == [] and ids(db, "c_third") == []
    # Alone, nothing could run: the pass raises, in the class that says a retry cannot mend it.
    policies = "retention_policies" if db.kind == "sqlite" else "reruzuver.retention_policies"
    db.execute(f"DELETE FROM {policies} WHERE table_name <> ?", (name,))
    raises(ro.Permanent, f'invalid argument: policy "{name}": {detail}', engine.run_retention)


def test_a_back_end_failure_is_named_and_retryable(store, capfd):
    engine, db = store
    scratch_table(db, "b_busy")
    db.execute("INSERT INTO b_busy (id, ts) VALUES (1, ?)", ("2000-01-01T00:00:00Z",))
    engine.set_retention("b_busy", 60, "ts")
    refuse_deletes(db, "b_busy")
    busy = "run_retention: busy" if db.kind == "sqlite" else "run_retention DELETE: busy"
    raises(ro.Transient, f'backend: policy "b_busy": {busy}', engine.run_retention)
    # Beside one that a retry cannot mend, the pass answers the class of the one a retry mends and
    # names both.
    store_policy(db, "d_missing", "ts")
    raises(ro.Transient, f'backend: policy "b_busy": {busy}; '
           'policy "d_missing": invalid argument: table "d_missing" does not exist', engine.run_retention)
    assert ids(db, "b_busy") == [1]
    # Beside policies that delete, it reports as not swept and the others' deletions are answered.
    for name in ("a_first", "c_third"):
        scratch_table(db, name)
        db.execute(f"INSERT INTO {name} (id, ts) VALUES (1, ?)", ("2000-01-01T00:00:00Z",))
        engine.set_retention(name, 60, "ts")
    capfd.readouterr()
    reports = json.loads(engine.run_retention())
    assert [(r["table_name"], r["swept"], r["rows_deleted"]) for r in reports] == [
        ("a_first", True, 1), ("b_busy", False, 0), ("c_third", True, 1), ("d_missing", False, 0)]
    logged_not_swept(capfd, "b_busy", busy)
    assert ids(db, "a_first") == [] and ids(db, "b_busy") == [1] and ids(db, "c_third") == []
    # Once the fault is gone, the retry passes.
    db.execute("DROP TRIGGER b_busy_busy" + ("" if db.kind == "sqlite" else " ON b_busy"))
    db.execute(f"DELETE FROM {'retention_policies' if db.kind == 'sqlite' else 'reruzuver.retention_policies'} "
               "WHERE table_name = 'd_missing'")
    assert [r["rows_deleted"] for r in json.loads(engine.run_retention())] == [0, 1, 0]


def test_a_dropped_table_hides_nothing_the_other_policies_deleted(store, capfd):
    engine, db = store
    for name in ("a_first", "tg"):
        scratch_table(db, name)
        db.execute(f"INSERT INTO {name} (id, ts) VALUES (1, ?)", ("2000-01-01T00:00:00Z",))
        engine.set_retention(name, 60, "ts")
    # Not due, its table gone: not run, so it cannot fail the pass.
    engine.set_retention("tg", 60, "ts", 2**62, 0)
    db.execute("DROP TABLE tg")
    reports = json.loads(engine.run_retention())
    assert reports[0]["rows_deleted"] == 1
    assert reports[1] == {"table_name": "tg", "swept": False, "rows_deleted": 0,
                          "db_size_bytes": reports[1]["db_size_bytes"], "exhausted": False}
    assert "retention policy not swept" not in capfd.readouterr().err
    # Due, it cannot run: reported as not swept beside what the other policy deleted.
    policies = "retention_policies" if db.kind == "sqlite" else "reruzuver.retention_policies"
    db.execute(f"UPDATE {policies} SET pressure_trigger_bytes = 0 WHERE table_name = 'tg'")
    db.execute("INSERT INTO a_first (id, ts) VALUES (2, ?)", ("2000-01-01T00:00:00Z",))
    reports = json.loads(engine.run_retention())
    assert reports[0]["rows_deleted"] == 1
    not_swept(reports, "tg")
    logged_not_swept(capfd, "tg", 'table "tg" does not exist')


@pytest.mark.parametrize("name,column,setup,message", [
    ("no_such_table", "ts", None, 'table "no_such_table" does not exist'),
    ("nowhere.scratch_events", "ts", None, 'table "nowhere.scratch_events" does not exist'),
    ("scratch_events", "nope", None, 'time column "nope" of table "scratch_events" does not exist'),
    ("scratch_events", "scratch_events.nope", None,
     'time column "scratch_events.nope" of table "scratch_events" does not exist'),
    ("recent_events", "ts", "CREATE VIEW recent_events AS SELECT * FROM scratch_events",
     '"recent_events" is a view, not a table'),
])
def test_set_time_refuses_a_policy_no_delete_can_serve(store, name, column, setup, message):
    engine, db = store
    scratch_table(db)
    if setup:
        db.execute(setup)
    raises(ro.Permanent, "invalid argument: " + message, engine.set_retention, name, 60, column)
    assert engine.list_retention() == "[]"
    # The table itself, by its column, is accepted.
    assert engine.set_retention("scratch_events", 60, "ts") is None


def test_catalogue_tables_found_by_a_plain_name_are_refused(store):
    engine, db = store
    # On PostgreSQL a plain name reaches the catalogue before the search path; on SQLite no such
    # table exists.
    never = "holds records that retention never deletes"
    answers = {"postgres": {"pg_class": never, "pg_stat_activity": never, "tables": "does not exist"},
               "sqlite": {"pg_class": "does not exist", "pg_stat_activity": "does not exist",
                          "tables": "does not exist"}}
    for name, column in [("pg_class", "relname"), ("pg_stat_activity", "backend_start"), ("tables", "table_name")]:
        raises(ro.Permanent, f'invalid argument: table "{name}" {answers[db.kind][name]}',
               engine.set_retention, name, 60, column)
    assert engine.list_retention() == "[]"


@pytest.mark.parametrize("bad_row,message", [
    (("z-Bad", "ts"), f'invalid argument: policy "z-Bad": invalid SQL identifier "z-Bad" {IDENT_HINT}'),
    (("b_ok", "ts; DROP TABLE a_first"),
     f'invalid argument: policy "b_ok": invalid SQL identifier "ts; DROP TABLE a_first" {IDENT_HINT}'),
    (("reruzuver_audit_log", "ts"),
     'invalid argument: policy "reruzuver_audit_log": table "reruzuver_audit_log" holds records that retention '
     'never deletes'),
    (("reruzuver_secrets.access_log", "created_at"),
     'invalid argument: policy "reruzuver_secrets.access_log": table "reruzuver_secrets.access_log" holds records '
     'that retention never deletes'),
    (("federation_attestations", "asserted_at"),
     'invalid argument: policy "federation_attestations": table "federation_attestations" holds records that '
     'retention never deletes'),
    (("b_counts", "n"), None),
])
def test_policies_stored_by_other_writers_are_checked_again(store, capfd, bad_row, message):
    engine, db = store
    # A table of counts: a sweep that read them as times would see every row as old.
    db.execute("CREATE TABLE b_counts (id INTEGER, n BIGINT)")
    db.execute("INSERT INTO b_counts (id, n) VALUES (1, 5)")
    if message is None:
        message = 'invalid argument: policy "b_counts": ' + \
            not_a_time(db, "b_counts", "n", "BIGINT" if db.kind == "sqlite" else "bigint")[len("invalid argument: "):]
    store_policy(db, *bad_row)
    # Alone, nothing could run.
    raises(ro.Permanent, message, engine.run_retention)
    # Beside a policy that deletes, the refused one reports as not swept.
    scratch_table(db, "a_first")
    db.execute("INSERT INTO a_first (id, ts) VALUES (1, ?)", ("2000-01-01T00:00:00Z",))
    engine.set_retention("a_first", 60, "ts")
    capfd.readouterr()
    reports = json.loads(engine.run_retention())
    assert reports[0]["table_name"] == "a_first" and reports[0]["rows_deleted"] == 1
    not_swept(reports, bad_row[0])
    logged_not_swept(capfd, bad_row[0], message.split('": ', 1)[1])
    assert ids(db, "a_first") == [] and ids(db, "b_counts") == [1]


# Zones east of UTC, where a time without an offset read in the session's zone is older than it is.
@pytest.mark.parametrize("zone", ["Asia/Tokyo", "Pacific/Kiritimati"])
def test_times_without_an_offset_are_read_as_utc_in_every_session_zone(db, zone):
    if db.kind == "postgres":
        name = db.execute("SELECT current_database()").fetchone()[0]
        db.execute(f"ALTER DATABASE {name} SET TimeZone = '{zone}'")
    engine = ro.Engine(db.dsn, "test-key")
    if db.kind == "postgres":
        with psycopg.connect(db.dsn) as session:
            assert session.execute("SHOW TimeZone").fetchone()[0] == zone
    naive, day, zoned = {"sqlite": ("DATETIME", "DATE", "TEXT"),
                         "postgres": ("TIMESTAMP", "DATE", "TIMESTAMPTZ")}[db.kind]
    db.execute(f"CREATE TABLE naive_events (id INTEGER, ts {naive})")
    db.execute(f"CREATE TABLE daily_events (id INTEGER, ts {day})")
    db.execute(f"CREATE TABLE zoned_events (id INTEGER, ts {zoned})")
    # At 06:00Z under a two-hour floor the cutoff is 04:00Z: a row of 05:00 UTC stays, one of
    # 03:00 goes; the day that begins at the cutoff itself stays, the day before goes.
    for table, rows in [("naive_events", ["2024-06-01 05:00:00", "2024-06-01 03:00:00"]),
                        ("zoned_events", ["2024-06-01T05:00:00Z", "2024-06-01T03:00:00Z"])]:
        for i, ts in enumerate(rows, 1):
            db.execute(f"INSERT INTO {table} (id, ts) VALUES (?, ?)", (i, ts))
    for i, ts in enumerate(["2024-06-01", "2024-05-31"], 1):
        db.execute("INSERT INTO daily_events (id, ts) VALUES (?, ?)", (i, ts))
    engine.set_retention("naive_events", 7200, "ts")
    engine.set_retention("zoned_events", 7200, "ts")
    # One stored before its column was checked ages its rows the same way.
    store_policy(db, "daily_events", "ts", 6 * 3600)
    reports = json.loads(engine.run_retention("2024-06-01T06:00:00Z"))
    assert [(r["table_name"], r["rows_deleted"]) for r in reports] == \
        [("daily_events", 1), ("naive_events", 1), ("zoned_events", 1)]
    for table in ("naive_events", "daily_events", "zoned_events"):
        assert ids(db, table) == [1], table


def test_cutoffs_beyond_the_date_range_are_refused_and_never_end_the_pass(store, capfd):
    engine, db = store
    scratch_table(db, "a_first")
    scratch_table(db, "b_forever")
    db.execute("INSERT INTO a_first (id, ts) VALUES (1, ?)", ("2000-01-01T00:00:00Z",))
    engine.set_retention("a_first", 60, "ts")
    # No pass could ever place these cutoffs: refused when set.
    out_of_bounds = "invalid argument: min_keep_secs 9223372036854776 is out of bounds for a duration"
    raises(ro.Permanent, out_of_bounds, engine.set_retention, "b_forever", 9_223_372_036_854_776, "ts", 2**62, 2**62)
    with pytest.raises(ro.Permanent, match="^invalid argument: subtracting .* overflowed the date range$"):
        engine.set_retention("b_forever", 2030 * 366 * 86400, "ts")
    assert [p["table_name"] for p in json.loads(engine.list_retention())] == ["a_first"]
    # Stored by other means, such a policy is one more that cannot run: not swept, logged, and the
    # others still run and are answered.
    store_policy(db, "b_forever", "ts", 9_223_372_036_854_776)
    reports = json.loads(engine.run_retention())
    assert reports[0]["rows_deleted"] == 1
    not_swept(reports, "b_forever")
    logged_not_swept(capfd, "b_forever", "out of bounds")
    policies = "retention_policies" if db.kind == "sqlite" else "reruzuver.retention_policies"
    db.execute(f"UPDATE {policies} SET min_keep_secs = ? WHERE table_name = 'b_forever'", (2024 * 366 * 86400,))
    reports = json.loads(engine.run_retention("2024-01-01T00:00:00Z"))
    not_swept(reports, "b_forever")
    logged_not_swept(capfd, "b_forever", "overflowed the date range")
    # Not due, it is not run at all.
    db.execute(f"UPDATE {policies} SET pressure_trigger_bytes = ?, pressure_target_bytes = 0 "
               "WHERE table_name = 'b_forever'", (2**62,))
    assert json.loads(engine.run_retention("2024-01-01T00:00:00Z"))[1]["swept"] is False
    assert "retention policy not swept" not in capfd.readouterr().err
    # Just inside the range the policy sweeps nothing, on both back-ends alike.
    engine.set_retention("b_forever", 2023 * 365 * 86400, "ts")
    db.execute("INSERT INTO b_forever (id, ts) VALUES (1, ?)", ("1999-01-01T00:00:00Z",))
    assert json.loads(engine.run_retention("2024-01-01T00:00:00Z"))[1]["rows_deleted"] == 0


def test_empty_runs(engine):
    assert engine.list_retention() == "[]"
    assert engine.run_retention() == "[]"


# ---------------------------------------------------------------------------------------------
# Vacuum, archive, prune, maintain

def test_vacuum_reports_its_dialect(engine, backend):
    report = engine.maintenance_vacuum()
    parsed = json.loads(report)
    assert list(parsed) == ["dialect", "elapsed_ms"]
    assert parsed["dialect"] == ("sqlite" if backend == "sqlite" else "postgres")
    assert isinstance(parsed["elapsed_ms"], int) and parsed["elapsed_ms"] >= 0


ZERO_ARCHIVE = {"telemetry": 0, "secrets_access_log": 0, "incidents": 0, "federation_keys_expired": 0}


def seed_expiring_rows(db):
    """Rows of the four families at known ages; returns the tables by family."""
    t = {"telemetry": db.table("nuvragraph", "telemetry_metrics"),
         "access": db.table("reruzuver_secrets", "access_log"),
         "incidents": db.table("reruzuver", "incident_records"),
         "keys": db.table("reruzuver", "federation_keys")}
    day = 86400
    for n, (observed, expires) in enumerate([(40 * day, -day), (1, 10), (40 * day, None)]):
        expires_at = ago(expires) if expires is not None else ago(-day)
        db.execute(f"INSERT INTO {t['telemetry']} (metric_id, metric_name, tenant_id, value, observed_at, expires_at) "
                   "VALUES (?, 'm', 't', 1.0, ?, ?)",
                   (f"00000000-0000-4000-8000-00000000000{n}", ago(observed), expires_at))
    for age in (31 * day, 29 * day):
        db.execute(f"INSERT INTO {t['access']} (accessor, operation, success, created_at) VALUES ('a', 'store', ?, ?)",
                   (True if db.kind == "postgres" else 1, ago(age)))
    for n, (state, age) in enumerate([("closed", 91 * day), ("open", 400 * day), ("closed", 10 * day)]):
        db.execute(f"INSERT INTO {t['incidents']} (incident_id, tenant_id, severity, category, title, state, "
                   "first_seen_at, last_seen_at, vazariv_row_hash) VALUES (?, 't', 'info', 'c', 'x', ?, ?, ?, 'h')",
                   (f"00000000-0000-4000-8000-00000000001{n}", state, ago(age), ago(age)))
    for key, until in [("k-old", ago(200 * day)), ("k-recent", ago(100 * day)), ("k-open", None)]:
        key_row(db, key, until)
    return t


def key_row(db, key, until, scrub_key=None):
    """A directory row valid until `until` (None: open), vouched for by `scrub_key` (itself by default)."""
    db.execute(f"INSERT INTO {db.table('reruzuver', 'federation_keys')} (key_id, pubkey_ed25519_base64, algorithm, "
               "identity_type, identity_ref, valid_from, valid_until, registration_envelope, original_content_hash, "
               "scrub_signature_classical, scrub_key_id, scrub_timestamp, vazariv_row_hash) "
               "VALUES (?, 'pk', 'hybrid', 'agent', 'r', ?, ?, '{}', ?, 's', ?, ?, 'h')",
               (key, ago(400 * 86400), until, b"\x00", scrub_key or key, ago(0)))


def test_archive_removes_each_family_by_its_own_age(store):
    engine, db = store
    t = seed_expiring_rows(db)
    text = engine.maintenance_archive_expired()
    report = json.loads(text)
    assert list(report) == ["per_module", "total_removed"]
    assert report == {"per_module": {"telemetry": 1, "secrets_access_log": 1, "incidents": 1,
                                     "federation_keys_expired": 1}, "total_removed": 4}
    assert count(db, t["access"]) == 1  # the 29-day-old row
    assert count(db, t["incidents"]) == 2
    assert sorted(r[0] for r in db.execute(f"SELECT key_id FROM {t['keys']}").fetchall()) == ["k-open", "k-recent"]
    assert json.loads(engine.maintenance_archive_expired(None)) == {"per_module": ZERO_ARCHIVE, "total_removed": 0}
    # A window of 0 takes everything stamped before the statement, expiry or not.
    report = json.loads(engine.maintenance_archive_expired(window_seconds=0))
    assert report == {"per_module": {"telemetry": 2, "secrets_access_log": 1, "incidents": 1,
                                     "federation_keys_expired": 1}, "total_removed": 5}
    assert count(db, t["incidents"], "state = 'open'") == 1
    assert [r[0] for r in db.execute(f"SELECT key_id FROM {t['keys']}").fetchall()] == ["k-open"]


# An expired key that still vouches for another key's row is left and named, and every other
# expired key goes, a key that only another expired key held in place too; the control has no
# vouched row. The same through maintain() and a caller's window.
@pytest.mark.parametrize("vouched", [False, True])
@pytest.mark.parametrize("call", ["archive", "window", "maintain"])
def test_an_expired_key_that_still_vouches_for_a_row_keeps_no_other_from_the_archive(store, vouched, call):
    engine, db = store
    keys = db.table("reruzuver", "federation_keys")
    day = 86400
    key_row(db, "k-old", ago(200 * day))
    key_row(db, "k-stranger", ago(200 * day))
    if vouched:
        key_row(db, "k-vouched", None, scrub_key="k-stranger")
    key_row(db, "k-a", ago(200 * day))
    key_row(db, "k-b", ago(200 * day), scrub_key="k-a")
    run = {"archive": lambda: json.loads(engine.maintenance_archive_expired()),
           "window": lambda: json.loads(engine.maintenance_archive_expired(day)),
           "maintain": lambda: json.loads(engine.maintain())["archive"]}[call]
    report = run()
    assert report["per_module"]["federation_keys_expired"] == (3 if vouched else 4)
    assert report["total_removed"] == report["per_module"]["federation_keys_expired"]
    left = sorted(r[0] for r in db.execute(f"SELECT key_id FROM {keys}").fetchall())
    if vouched:
        assert list(report) == ["per_module", "total_removed", "federation_keys_left"]
        assert report["federation_keys_left"] == ["k-stranger"]
        assert left == ["k-stranger", "k-vouched"]
    else:
        assert list(report) == ["per_module", "total_removed"]
        assert left == []
    # once the row it vouched for is gone, the key goes too
    if vouched:
        db.execute(f"DELETE FROM {keys} WHERE key_id = 'k-vouched'")
        assert run()["per_module"]["federation_keys_expired"] == 1
        assert count(db, keys) == 0


# Beside an expired key that still vouches for a row (the archive's one statement then fails), a
# stranger's chain of expired keys, each held in place by the next one's row, whose ids sort so that
# each key is tried before the row holding it: the archive removes the whole chain, in time that
# grows with its length, not its square (each count timed once; four times the keys at most about
# eight times the cost). The control has no such key, so its one statement removes the chain.
@pytest.mark.parametrize("vouched", [False, True])
def test_a_chain_of_expired_keys_beside_one_left_costs_its_length(store, vouched):
    engine, db = store
    keys = db.table("reruzuver", "federation_keys")
    day = 86400
    if vouched:
        key_row(db, "k-stranger", ago(200 * day))
        key_row(db, "k-vouched", None, scrub_key="k-stranger")
    costs = []
    for n in (100, 400):
        for i in range(n):
            key_row(db, f"c-{n}-{i:04d}", ago(200 * day), scrub_key=f"c-{n}-{i - 1:04d}" if i else None)
        started = time.perf_counter()
        report = json.loads(engine.maintenance_archive_expired())
        costs.append(time.perf_counter() - started)
        assert report["per_module"]["federation_keys_expired"] == n
        assert report.get("federation_keys_left") == (["k-stranger"] if vouched else None)
    left = sorted(r[0] for r in db.execute(f"SELECT key_id FROM {keys}").fetchall())
    assert left == (["k-stranger", "k-vouched"] if vouched else [])
    assert costs[1] < 8 * costs[0] + 0.05, costs


def test_archive_window_limits(engine):
    with pytest.raises(OverflowError):
        engine.maintenance_archive_expired(-1)
    with pytest.raises(TypeError):
        engine.maintenance_archive_expired("60")
    for window in (62_135_596_801, 2**63, 2**64 - 1):
        raises(ro.Permanent, f"invalid argument: window_seconds must be at most 62135596800, got {window}",
               engine.maintenance_archive_expired, window)
    assert json.loads(engine.maintenance_archive_expired(62_135_596_800))["total_removed"] == 0


def test_a_failing_archive_step_keeps_the_steps_before_it(store):
    engine, db = store
    t = seed_expiring_rows(db)
    if db.kind == "sqlite":
        db.execute("ALTER TABLE reruzuver_incident_records RENAME TO incidents_elsewhere")
        expected = "backend: DELETE incidents: no such table: reruzuver_incident_records"
    else:
        db.execute("ALTER TABLE reruzuver.incident_records RENAME TO incidents_elsewhere")
        expected = 'backend: DELETE incidents: relation "reruzuver.incident_records" does not exist'
    raises(ro.Transient, expected, engine.maintain)
    assert count(db, t["telemetry"]) == 2 and count(db, t["access"]) == 1
    assert count(db, t["keys"]) == 3


def test_prune_reports_nothing_removed(store):
    engine, db = store
    audit = db.table("reruzuver", "audit_log")
    before_rows = count(db, audit)
    for tenant, before in [("t", "2024-01-01T00:00:00Z"), ("", "2024-01-01T00:00:00+02:00"),
                           ("t", "2024-01-01T00:00:00.123456789Z")]:
        assert engine.maintenance_prune_audit_chain(tenant, before) == '{"entries_removed":0,"new_anchor_id":null}'
    assert count(db, audit) == before_rows
    for bad in ("2024-01-01", "yesterday"):
        with pytest.raises(ValueError, match=r"^maintenance_prune_audit_chain: `before` must be RFC 3339: "):
            engine.maintenance_prune_audit_chain("t", bad)
    with pytest.raises(TypeError):
        engine.maintenance_prune_audit_chain("t", None)


def test_maintain_vacuums_then_archives_with_the_default_ages(store, backend):
    engine, db = store
    t = seed_expiring_rows(db)
    before = dt.datetime.now(dt.timezone.utc)
    text = engine.maintain()
    report = json.loads(text)
    assert list(report) == ["vacuum", "archive", "started_at", "elapsed_ms"]
    assert report["vacuum"]["dialect"] == ("sqlite" if backend == "sqlite" else "postgres")
    assert report["archive"]["total_removed"] == 4
    assert report["elapsed_ms"] >= report["vacuum"]["elapsed_ms"]
    assert report["started_at"].endswith("Z")
    assert abs((utc(report["started_at"]) - before).total_seconds()) < 5
    assert count(db, t["access"]) == 1
    report = json.loads(engine.maintain())
    assert report["archive"] == {"per_module": ZERO_ARCHIVE, "total_removed": 0}


CLOSED_CALLS = [
    lambda e: e.maintain(),
    lambda e: e.maintenance_vacuum(),
    lambda e: e.maintenance_archive_expired(),
    lambda e: e.maintenance_prune_audit_chain("t", "not a date"),
    lambda e: e.run_retention("not a date"),
    lambda e: e.list_retention(),
    lambda e: e.set_retention("Not Valid", 1, "ts"),
    lambda e: e.get_retention("t"),
    lambda e: e.lock_try_acquire("", "w", 1, "{bad"),
    lambda e: e.lock_release("k", "w"),
    lambda e: e.lock_get("k"),
]


def test_closed_engine(engine):
    engine.close()
    for call in CLOSED_CALLS:
        with pytest.raises(ro.EngineClosed):
            call(engine)
    # Argument types are checked before the engine.
    with pytest.raises(TypeError):
        engine.run_retention(now=5)
    with pytest.raises(OverflowError):
        engine.lock_try_acquire("k", "w", 2**31)


def test_postgres_pool_failures_are_reported_once(pg_database):
    engine = ro.Engine(pg_database, "k")
    with pg_admin() as admin:
        admin.execute(f'DROP DATABASE "{pg_database.rsplit("/", 1)[1]}" WITH (FORCE)')
    cases = [
        (lambda: engine.lock_try_acquire("k", "w", 1), "backend: pool: "),
        (lambda: engine.lock_release("k", "w"), "backend: pool: "),
        (lambda: engine.lock_get("k"), "backend: pool: "),
        (lambda: engine.set_retention("t", 1, "ts"), "backend: retention pool: "),
        (lambda: engine.get_retention("t"), "backend: retention pool: "),
        (lambda: engine.list_retention(), "backend: retention pool: "),
        (lambda: engine.run_retention(), "backend: retention pool: "),
        (lambda: engine.maintenance_vacuum(), "backend: vacuum pool: "),
        (lambda: engine.maintenance_archive_expired(), "backend: archive pool: "),
        (lambda: engine.maintain(), "backend: vacuum pool: "),
    ]
    for call, prefix in cases:
        with pytest.raises(ro.Transient) as exc:
            call()
        assert str(exc.value).startswith(prefix), str(exc.value)
        assert "does not exist" in str(exc.value)


@pytest.mark.parametrize("method,signature", [
    ("lock_try_acquire", "($self, lock_key, locked_by, timeout_seconds, metadata_json=None)"),
    ("lock_release", "($self, lock_key, locked_by)"),
    ("lock_get", "($self, lock_key)"),
    ("set_retention", "($self, table_name, min_keep_secs, time_column, pressure_trigger_bytes=None, "
                      "pressure_target_bytes=None, interval_secs=86400)"),
    ("get_retention", "($self, table_name)"),
    ("list_retention", "($self)"),
    ("run_retention", "($self, now=None)"),
    ("maintenance_vacuum", "($self)"),
    ("maintenance_archive_expired", "($self, window_seconds=None)"),
    ("maintenance_prune_audit_chain", "($self, tenant, before)"),
    ("maintain", "($self)"),
])
def test_text_signatures(method, signature):
    assert getattr(ro.Engine, method).__text_signature__ == signature
