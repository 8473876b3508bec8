"""The legacy graph migration: an older agent's graph_nodes and graph_edges copied into the graph
memory through its own upserts, idempotently, with counts of what was read, written, skipped and
failed, on SQLite and PostgreSQL."""

import json
import uuid

import pytest

import rodad_ovizara as ro
from conftest import raises

COUNTS = ["nodes_read", "nodes_written", "nodes_skipped_already_present", "nodes_skipped_too_large", "edges_read",
          "edges_written", "edges_skipped_already_present", "edges_skipped_dangling_fk", "errors"]

DDL = {
    "sqlite": [
        "CREATE TABLE graph_nodes (node_id TEXT, scope TEXT, node_type TEXT, attributes_json TEXT, version INTEGER, "
        "updated_by TEXT, updated_at TEXT, created_at TEXT)",
        "CREATE TABLE graph_edges (edge_id TEXT, source_node_id TEXT, target_node_id TEXT, scope TEXT, "
        "relationship TEXT, weight REAL, attributes_json TEXT, created_at TEXT)",
    ],
    "postgres": [
        "CREATE TABLE graph_nodes (node_id TEXT, scope TEXT, node_type TEXT, attributes_json JSONB, version INTEGER, "
        "updated_by TEXT, updated_at TIMESTAMPTZ, created_at TIMESTAMPTZ)",
        "CREATE TABLE graph_edges (edge_id TEXT, source_node_id TEXT, target_node_id TEXT, scope TEXT, "
        "relationship TEXT, weight DOUBLE PRECISION, attributes_json JSONB, created_at TIMESTAMPTZ)",
    ],
}

T0 = "2026-01-05 08:00:00"
T1 = "2026-01-06 09:30:00.25"


class Legacy:
    """The older tables beside a migrated database, and the engine that migrates them."""

    def __init__(self, engine, db):
        self.engine, self.db = engine, db
        self.pg = db.kind == "postgres"

    def tables(self, nodes=True, edges=True):
        node_ddl, edge_ddl = DDL[self.db.kind]
        if nodes:
            self.db.execute(node_ddl)
        if edges:
            self.db.execute(edge_ddl)
        return self

    def time(self, text):
        """A legacy time as each dialect keeps it: SQLite text without a zone, a timestamptz here."""
        return None if text is None else (text + "+00" if self.pg else text)

    def cast(self, kind):
        return f"?::{kind}" if self.pg else "?"

    def node(self, node_id, scope="LOCAL", node_type="agent", attributes="{}", version=1, updated_by="w",
             updated_at=None, created_at=T0):
        self.db.execute(f"INSERT INTO graph_nodes VALUES (?, ?, ?, {self.cast('jsonb')}, ?, ?, ?, ?)",
                        (node_id, scope, node_type, attributes, version, updated_by, self.time(updated_at),
                         self.time(created_at)))

    def edge(self, edge_id, source, target, scope="LOCAL", relationship="R", weight=None, attributes="{}",
             created_at=T0):
        self.db.execute(f"INSERT INTO graph_edges VALUES (?, ?, ?, ?, ?, ?, {self.cast('jsonb')}, ?)",
                        (edge_id, source, target, scope, relationship, weight, attributes, self.time(created_at)))

    def run(self, **options):
        return json.loads(self.engine.run_legacy_graph_migration(json.dumps(options)))

    def get(self, node_id, scope="LOCAL"):
        text = self.engine.nuvragraph_get_node(node_id, scope)
        return None if text is None else json.loads(text)

    def edges(self, node_id, scope="LOCAL"):
        return json.loads(self.engine.nuvragraph_get_edges_for_node(node_id, scope, "outgoing", None))


@pytest.fixture
def legacy(store):
    return Legacy(*store)


def counts(stats):
    return {k: stats[k] for k in COUNTS if stats[k]}


def oid_uuid(name):
    return str(uuid.uuid5(uuid.NAMESPACE_OID, name))


# ---------------------------------------------------------------------------------------------
# Options and their errors


@pytest.mark.parametrize("options, fault", [
    ('{"dry_run": null}', "invalid type: null, expected a boolean"),
    ('{"legacy_schema": null}', "invalid type: null, expected a string"),
    ('{"attributes_cap_bytes": -1}', "invalid value: integer `-1`, expected u64"),
    ('{"stop_after_errors": 2.5}', "invalid type: floating point `2.5`, expected u64"),
    ('{"stop_after_errors": "3"}', 'invalid type: string "3", expected u64'),
    ('{"dry_run": true, "dry_run": false}', "duplicate field `dry_run`"),
    ('[true, null, "public", null, 1]', "trailing characters"),
    ('"public"', "invalid type: string \"public\", expected struct LegacyMigrationOptions"),
    ("{", "EOF while parsing an object"),
    ("{} x", "trailing characters"),
])
def test_options_that_do_not_decode_are_value_errors(legacy, options, fault):
    legacy.tables()
    with pytest.raises(ValueError) as exc:
        legacy.engine.run_legacy_graph_migration(options)
    assert type(exc.value) is ValueError
    assert str(exc.value).startswith("LegacyMigrationOptions decode: " + fault), str(exc.value)


@pytest.mark.parametrize("options", ["{}", '{"attributes_cap_bytes": null, "stop_after_errors": null}',
                                     '{"unknown": [1, {"x": 2}]}', "[]", '[false, null, "public"]'])
def test_empty_or_null_options_take_the_defaults(legacy, options):
    legacy.tables()
    legacy.node("n1", attributes=json.dumps({"x": "y" * 2000}))
    stats = json.loads(legacy.engine.run_legacy_graph_migration(options))
    assert counts(stats) == {"nodes_read": 1, "nodes_written": 1}


def test_an_array_holding_only_true_is_a_dry_run(legacy):
    legacy.tables()
    legacy.node("n1")
    stats = json.loads(legacy.engine.run_legacy_graph_migration("[true]"))
    assert counts(stats) == {"nodes_read": 1}
    assert legacy.get("n1") is None


def test_a_closed_engine_refuses_before_the_options_are_read(engine):
    engine.close()
    raises(ro.EngineClosed, "engine has been closed — construct a new Engine(...)",
           engine.run_legacy_graph_migration, "not json")
    with pytest.raises(TypeError):
        engine.run_legacy_graph_migration({"dry_run": True})


PG_SCHEMA_CASES = [
    ("", "legacy_schema length out of range: 0 (must be 1..=63)"),
    ("a" * 64, "legacy_schema length out of range: 64 (must be 1..=63)"),
    ("é" * 32, "legacy_schema length out of range: 64 (must be 1..=63)"),
    ("Public", "legacy_schema must start with lowercase letter or underscore (got 'P')"),
    ("1abc", "legacy_schema must start with lowercase letter or underscore (got '1')"),
    ("éa", "legacy_schema must start with lowercase letter or underscore (got 'é')"),
    ("\nx", "legacy_schema must start with lowercase letter or underscore (got '\\n')"),
    ("legacy-v1", "legacy_schema contains invalid character '-'"),
    ("a; DROP TABLE x", "legacy_schema contains invalid character ';'"),
    ('a"b', "legacy_schema contains invalid character '\"'"),
]


@pytest.mark.parametrize("schema, message", PG_SCHEMA_CASES)
def test_postgres_refuses_a_schema_name_that_is_not_a_plain_identifier(legacy, backend, schema, message):
    if backend != "postgres":
        pytest.skip("the identifier rule is PostgreSQL's")
    legacy.tables()
    legacy.node("n1")
    raises(ro.Permanent, "invalid argument: " + message, legacy.run, legacy_schema=schema)
    assert legacy.get("n1") is None


def test_postgres_reads_the_legacy_tables_of_the_schema_named(legacy, backend):
    if backend != "postgres":
        pytest.skip("SQLite has no schemas")
    legacy.db.execute("CREATE SCHEMA _old_agent2")
    legacy.db.execute("SET search_path TO _old_agent2")
    legacy.tables()
    legacy.node("n1")
    legacy.db.execute("SET search_path TO public")
    assert counts(legacy.run()) == {}  # public holds no legacy tables: nothing to convert
    assert counts(legacy.run(legacy_schema="_old_agent2")) == {"nodes_read": 1, "nodes_written": 1}


def test_a_schema_that_is_not_there_is_named_where_one_without_legacy_tables_converts_nothing(legacy, backend):
    # An operator's misspelling must not read as an empty migration; a schema that holds no old
    # tables has nothing to convert.
    if backend == "postgres":
        legacy.db.execute("CREATE SCHEMA _old_agent2")
        assert counts(legacy.run(legacy_schema="_old_agent2")) == {}
        raises(ro.Transient, 'backend: read legacy graph_nodes: relation "_old_agnt2.graph_nodes" does not exist',
               legacy.run, legacy_schema="_old_agnt2")
    else:  # one schema, "public", whose tables are looked up; any other name is refused
        assert counts(legacy.run(legacy_schema="public")) == {}
        raises(ro.Permanent, 'invalid argument: SQLite has no schema namespace; legacy_schema must be "public" '
                             '(got "_old_agnt2")', legacy.run, legacy_schema="_old_agnt2")


@pytest.mark.parametrize("schema", ["PUBLIC", "main", "", "pub\"lic"])
def test_sqlite_takes_only_public(legacy, backend, schema):
    if backend != "sqlite":
        pytest.skip("SQLite's rule")
    legacy.tables()
    legacy.node("n1")
    escaped = json.dumps(schema)
    raises(ro.Permanent, "invalid argument: SQLite has no schema namespace; legacy_schema must be \"public\" "
                         f"(got {escaped})", legacy.run, legacy_schema=schema)
    assert legacy.get("n1") is None


# ---------------------------------------------------------------------------------------------
# Missing tables


def test_without_legacy_tables(legacy, backend):
    # A store that never had the old tables has nothing to convert, on either back-end, on every run:
    # no failure a caller would retry.
    for _ in range(2):
        stats = legacy.run()
        assert stats == {"outcome": "ok", **{k: 0 for k in COUNTS}}
        assert list(stats) == ["outcome"] + COUNTS


def test_nodes_without_an_edge_table(legacy, backend):
    legacy.tables(edges=False)
    legacy.node("n1")
    assert counts(legacy.run()) == {"nodes_read": 1, "nodes_written": 1}
    assert legacy.get("n1")["node_type"] == "agent"


def test_edges_without_a_node_table_meet_the_nodes_already_stored(legacy, backend):
    legacy.tables(nodes=False)
    legacy.engine.nuvragraph_upsert_node(json.dumps({
        "node_id": "a", "scope": "LOCAL", "node_type": "t", "attributes": {}, "version": 1, "updated_by": "w",
        "updated_at": "2026-01-01T00:00:00Z", "created_at": "2026-01-01T00:00:00Z"}), 0)
    legacy.edge("e1", "a", "a")
    legacy.edge("e2", "a", "b")
    assert counts(legacy.run()) == {"edges_read": 2, "edges_written": 1, "edges_skipped_dangling_fk": 1}


# ---------------------------------------------------------------------------------------------
# The conversion


def test_rows_are_converted_and_a_second_run_finds_them_present(legacy):
    legacy.tables()
    legacy.node("a", scope="local", attributes='{"b": 1, "a": [1, 2]}', version=None, updated_by=None)
    legacy.node("b", scope="Local", version=7, updated_by="", updated_at=T1)
    legacy.node("c", scope="ıdentıty", version=0)
    legacy.node("d", scope="COMMUNITY", version=-5, attributes=None)
    upper = "6BA7B812-9DAD-11D1-80B4-00C04FD430C8"
    legacy.edge(upper, "a", "b", weight=2, attributes='{"k": "v"}')
    legacy.edge("{00000000-0000-0000-0000-000000000000}", "b", "a", scope="LOCAL", weight=0.5)
    legacy.edge("legacy-edge-7", "a", "a", relationship="SELF", created_at=T1)
    legacy.edge("e-dangling", "a", "c", scope="local")  # c is stored under IDENTITY only
    legacy.edge("e-other-scope", "c", "c", scope="IDENTITY", relationship="X")

    stats = legacy.run()
    assert stats == {"outcome": "ok", "nodes_read": 4, "nodes_written": 4, "nodes_skipped_already_present": 0,
                     "nodes_skipped_too_large": 0, "edges_read": 5, "edges_written": 4,
                     "edges_skipped_already_present": 0, "edges_skipped_dangling_fk": 1, "errors": 0}
    assert list(stats) == ["outcome"] + COUNTS

    a, b, c, d = legacy.get("a"), legacy.get("b"), legacy.get("c", "IDENTITY"), legacy.get("d", "COMMUNITY")
    assert (a["version"], a["updated_by"], a["attributes"]) == (1, "legacy_unattributed", {"a": [1, 2], "b": 1})
    assert (a["created_at"], a["updated_at"]) == ("2026-01-05T08:00:00Z", "2026-01-05T08:00:00Z")
    assert (b["version"], b["updated_by"], b["updated_at"]) == (7, "", "2026-01-06T09:30:00.250Z")
    assert (c["version"], d["version"], d["attributes"]) == (1, 1, {})
    assert a.get("signature") is None and a["signature_verified"] is False

    out_of_a = {e["edge_id"]: e for e in legacy.edges("a")}
    assert set(out_of_a) == {upper.lower(), oid_uuid("legacy-edge-7")}
    assert out_of_a[upper.lower()]["weight"] == 2.0
    assert out_of_a[upper.lower()]["attributes"] == {"k": "v"}
    assert out_of_a[oid_uuid("legacy-edge-7")]["created_at"] == "2026-01-06T09:30:00.250Z"
    [nil] = legacy.edges("b")
    assert (nil["edge_id"], nil["weight"]) == ("00000000-0000-0000-0000-000000000000", 0.5)
    assert [e["relationship"] for e in legacy.edges("c", "IDENTITY")] == ["X"]

    again = legacy.run()
    assert counts(again) == {"nodes_read": 4, "nodes_skipped_already_present": 4, "edges_read": 5,
                             "edges_skipped_already_present": 4, "edges_skipped_dangling_fk": 1}
    assert again["outcome"] == "ok"


def test_two_legacy_edges_with_one_id_both_count_as_written(legacy):
    legacy.tables()
    legacy.node("a")
    legacy.edge("6ba7b8129dad11d180b400c04fd430c8", "a", "a", relationship="FIRST")
    legacy.edge("urn:uuid:6BA7B812-9DAD-11D1-80B4-00C04FD430C8", "a", "a", relationship="SECOND")
    assert counts(legacy.run()) == {"nodes_read": 1, "nodes_written": 1, "edges_read": 2, "edges_written": 2}
    assert [e["relationship"] for e in legacy.edges("a")] == ["FIRST"]


@pytest.mark.parametrize("legacy_id", ["", " legacy-edge-7", "LEGACY-EDGE-7",
                                       "urn:UUID:6ba7b812-9dad-11d1-80b4-00c04fd430c8"])
def test_other_edge_ids_map_to_their_own_name_based_uuid(legacy, legacy_id):
    legacy.tables()
    legacy.node("a")
    legacy.edge(legacy_id, "a", "a")
    legacy.run()
    assert [e["edge_id"] for e in legacy.edges("a")] == [oid_uuid(legacy_id)]


def test_two_legacy_nodes_that_normalise_alike_keep_the_first(legacy):
    legacy.tables()
    legacy.node("a", scope="local", node_type="first")
    legacy.node("a", scope="LOCAL", node_type="second")
    assert counts(legacy.run()) == {"nodes_read": 2, "nodes_written": 1, "nodes_skipped_already_present": 1}
    assert legacy.get("a")["node_type"] == "first"


def test_the_attribute_cap_skips_larger_nodes_only(legacy, capfd):
    legacy.tables()
    legacy.node("fits", attributes='{"k": "abcd"}')  # {"k":"abcd"} is 12 bytes
    legacy.node("over", attributes='{"k": "abcde"}')
    legacy.edge("e", "fits", "fits", attributes=json.dumps({"big": "x" * 100}))
    capfd.readouterr()
    stats = legacy.run(attributes_cap_bytes=12)
    assert counts(stats) == {"nodes_read": 2, "nodes_written": 1, "nodes_skipped_too_large": 1, "edges_read": 1,
                             "edges_written": 1}
    assert stats["outcome"] == "ok" and "first_error_message" not in stats
    assert legacy.get("over") is None and legacy.edges("fits")[0]["attributes"] == {"big": "x" * 100}
    # Skips are told at INFO, which the default level leaves out; no WARN is written for them.
    assert "legacy node attributes exceed cap" not in capfd.readouterr().err
    assert counts(legacy.run(attributes_cap_bytes=12)) == {
        "nodes_read": 2, "nodes_skipped_already_present": 1, "nodes_skipped_too_large": 1, "edges_read": 1,
        "edges_skipped_already_present": 1}


def test_a_cap_of_zero_skips_every_node(legacy):
    legacy.tables()
    legacy.node("a", attributes=None)
    legacy.node("b", attributes="[]")
    assert counts(legacy.run(attributes_cap_bytes=0)) == {"nodes_read": 2, "nodes_skipped_too_large": 2}


# ---------------------------------------------------------------------------------------------
# Row failures, the stop rule and the outcome


def bad_scope_message(backend, scope):
    prefix = "scope normalize: " if backend == "sqlite" else ""
    return prefix + f"invalid argument: unknown legacy scope: {json.dumps(scope)}"


def test_a_bad_scope_is_counted_and_named(legacy, backend, capfd):
    legacy.tables()
    legacy.node("good")
    legacy.node("bad", scope=" LOCAL")
    legacy.node("worse", scope="nowhere")
    capfd.readouterr()
    stats = legacy.run()
    assert counts(stats) == {"nodes_read": 3, "nodes_written": 1, "errors": 2}
    assert stats["outcome"] == "partial"
    assert stats["first_error_at_node_id"] == "bad"
    err = capfd.readouterr().err
    if backend == "sqlite":
        assert stats["first_error_message"] == bad_scope_message(backend, " LOCAL")
        assert "[warning] rodad_ovizara::legacy_migration::sqlite: scope normalize failed node_id=bad" in err
    else:
        # On PostgreSQL a scope failure names the node and leaves the message to a later failure.
        assert "first_error_message" not in stats
        assert "[warning] rodad_ovizara::legacy_migration::postgres: legacy scope normalize failed node_id=bad" in err


@pytest.mark.parametrize("limit", [0, 1])
def test_the_stop_limit_ends_each_pass_at_its_next_failure(legacy, limit):
    legacy.tables()
    legacy.engine.nuvragraph_upsert_node(json.dumps({
        "node_id": "p", "scope": "LOCAL", "node_type": "t", "attributes": {}, "version": 1, "updated_by": "w",
        "updated_at": "2026-01-01T00:00:00Z", "created_at": "2026-01-01T00:00:00Z"}), 0)
    legacy.node("bad1", scope="x")
    legacy.node("never", scope="LOCAL")
    legacy.edge("e0", "x", "y")  # dangling: no failure
    legacy.edge("e1", "p", "p", relationship="CLEAN")
    legacy.edge("e2", "p", "p", scope="bad")
    legacy.edge("e3", "p", "p", relationship="AFTER")
    stats = legacy.run(stop_after_errors=limit)
    assert counts(stats) == {"nodes_read": 1, "edges_read": 3, "edges_written": 1, "edges_skipped_dangling_fk": 1,
                             "errors": 2}
    assert stats["outcome"] == "errors" and stats["first_error_at_node_id"] == "bad1"
    assert [e["relationship"] for e in legacy.edges("p")] == ["CLEAN"]
    assert legacy.get("never") is None


def test_edges_alone_written_with_errors_is_errors_not_partial(legacy):
    legacy.tables()
    legacy.node("a")
    legacy.run()
    legacy.node("bad", scope="x")
    legacy.edge("e1", "a", "a")
    stats = legacy.run()
    assert counts(stats) == {"nodes_read": 2, "nodes_skipped_already_present": 1, "edges_read": 1,
                             "edges_written": 1, "errors": 1}
    assert stats["outcome"] == "errors"


def test_a_null_created_at_is_one_row_failure_on_both_back_ends(legacy, backend):
    legacy.tables()
    legacy.node("n-null", created_at=None)
    legacy.node("n-ok")
    legacy.edge("e-null", "n-ok", "n-ok", created_at=None)
    legacy.edge("e-ok", "n-ok", "n-ok", relationship="OK")
    stats = legacy.run()
    assert counts(stats) == {"nodes_read": 2, "nodes_written": 1, "edges_read": 2, "edges_written": 1, "errors": 2}
    assert stats["outcome"] == "partial"
    assert (stats["first_error_at_node_id"], stats["first_error_message"]) == (
        "n-null", "created_at is NULL or undecodable")
    assert [e["relationship"] for e in legacy.edges("n-ok")] == ["OK"]


def test_a_first_edge_failure_alone_sets_only_the_message(legacy, backend):
    legacy.tables()
    legacy.node("a")
    legacy.edge("e1", "a", "a", created_at=None)
    stats = legacy.run()
    assert "first_error_at_node_id" not in stats
    assert stats["first_error_message"] == "edge created_at is NULL or undecodable"


def test_a_dry_run_counts_and_writes_nothing(legacy, backend):
    legacy.tables()
    legacy.node("a")
    legacy.node("big", attributes='{"k": "' + "x" * 50 + '"}')
    legacy.node("bad", scope="x")
    legacy.edge("e1", "a", "a")
    legacy.edge("e2", "a", "a", scope="bad")
    stats = legacy.run(dry_run=True, attributes_cap_bytes=20)
    assert counts(stats) == {"nodes_read": 3, "nodes_skipped_too_large": 1, "edges_read": 2, "errors": 1}
    assert stats["outcome"] == "errors"
    assert legacy.get("a") is None and legacy.engine.nuvragraph_count_edges("LOCAL") == 0


# ---------------------------------------------------------------------------------------------
# PostgreSQL: loosely typed columns


@pytest.fixture
def pg_legacy(db, backend):
    if backend != "postgres":
        pytest.skip("PostgreSQL's column types")
    return db


def test_postgres_carries_every_row_whatever_the_zone_and_column_types(pg_legacy):
    """A non-UTC session zone, a uuid edge id, a real weight and a bigint version lose no row."""
    db = pg_legacy
    db.execute("ALTER DATABASE " + db.conn.info.dbname + " SET timezone TO 'Etc/GMT-3'")
    db.execute("CREATE TABLE graph_nodes (node_id TEXT, scope TEXT, node_type TEXT, attributes_json JSON, "
               "version BIGINT, updated_by TEXT, updated_at TIMESTAMP, created_at TIMESTAMPTZ)")
    db.execute("CREATE TABLE graph_edges (edge_id UUID, source_node_id TEXT, target_node_id TEXT, scope TEXT, "
               "relationship TEXT, weight REAL, attributes_json JSON, created_at TIMESTAMPTZ)")
    db.execute("INSERT INTO graph_nodes VALUES ('a', 'LOCAL', 't', '{\"z\": 1, \"a\": 2}', 3000000000, 'w', "
               "'2026-01-05 10:00:00', '2026-01-05 08:00:00.5+00'), "
               "('b', 'LOCAL', 't', NULL, 9, NULL, NULL, '2026-01-05 11:00:00+03')")
    edge_id = "0191e7a4-1f2b-7c3d-8e4f-5a6b7c8d9e0f"
    db.execute("INSERT INTO graph_edges VALUES (%s, 'a', 'b', 'LOCAL', 'R', 0.5, NULL, '2026-01-05 08:00:00+00')",
               (edge_id,))
    engine = ro.Engine(db.dsn, "test-key")
    assert engine_session_zone_is_not_utc(db)
    legacy = Legacy(engine, db)
    stats = legacy.run()
    assert counts(stats) == {"nodes_read": 2, "nodes_written": 2, "edges_read": 1, "edges_written": 1}
    a, b = legacy.get("a"), legacy.get("b")
    assert (a["version"], a["created_at"], a["updated_at"]) == (2147483647, "2026-01-05T08:00:00.500Z",
                                                                 "2026-01-05T10:00:00Z")
    assert a["attributes"] == {"a": 2, "z": 1}
    assert (b["version"], b["created_at"], b["updated_by"]) == (9, "2026-01-05T08:00:00Z", "legacy_unattributed")
    [e] = legacy.edges("a")
    assert (e["edge_id"], e["weight"], e["created_at"]) == (edge_id, 0.5, "2026-01-05T08:00:00Z")
    assert counts(legacy.run()) == {"nodes_read": 2, "nodes_skipped_already_present": 2, "edges_read": 1,
                                    "edges_skipped_already_present": 1}


def engine_session_zone_is_not_utc(db):
    import psycopg

    with psycopg.connect(db.dsn) as fresh:
        return fresh.execute("SHOW timezone").fetchone()[0] == "Etc/GMT-3"


@pytest.mark.parametrize("text, expected", [
    (" 2026-01-05 08:00:00.5+00 \n", "2026-01-05T08:00:00.500Z"),
    ("2026-01-05T10:00:00+02:00", "2026-01-05T08:00:00Z"),
    ("2026-01-05 08:00:00", "2026-01-05T08:00:00Z"),
    ("2026-01-05T08:00:00.123456", "2026-01-05T08:00:00.123456Z"),
    ("\u20032026-01-05t08:00:00Z\u3000", "2026-01-05T08:00:00Z"),
    ("2026-01-05T08:00:00+02", None),
    ("2026-01-05", None),
    ("2026-01-05  08:00:00", None),
    ("yesterday", None),
])
def test_postgres_legacy_time_texts(pg_legacy, text, expected):
    db = pg_legacy
    db.execute("CREATE TABLE graph_nodes (node_id TEXT, scope TEXT, node_type TEXT, attributes_json JSONB, "
               "version INTEGER, updated_by TEXT, updated_at TEXT, created_at TEXT)")
    db.execute("CREATE TABLE graph_edges (edge_id TEXT, source_node_id TEXT, target_node_id TEXT, scope TEXT, "
               "relationship TEXT, weight DOUBLE PRECISION, attributes_json JSONB, created_at TEXT)")
    db.execute("INSERT INTO graph_nodes VALUES ('n', 'LOCAL', 't', NULL, 1, 'w', 'not a time', %s)", (text,))
    legacy = Legacy(ro.Engine(db.dsn, "test-key"), db)
    stats = legacy.run()
    if expected:
        node = legacy.get("n")
        assert (node["created_at"], node["updated_at"]) == (expected, expected)
    else:
        assert counts(stats) == {"nodes_read": 1, "errors": 1}
        error = f"invalid argument: unparseable legacy timestamp: {quoted(text)}"
        assert stats["first_error_message"] == f"created_at parse: {error} (raw={text})"


def quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def test_postgres_a_null_node_id_is_named_as_a_decode_failure(pg_legacy):
    db = pg_legacy
    legacy = Legacy(ro.Engine(db.dsn, "test-key"), db).tables()
    legacy.node(None)
    legacy.node("ok")
    stats = legacy.run()
    assert counts(stats) == {"nodes_read": 2, "nodes_written": 1, "errors": 1}
    assert stats["first_error_at_node_id"].startswith("<decode failure: ")
    assert "first_error_message" not in stats


def test_postgres_attributes_in_a_text_column_are_not_read(pg_legacy):
    db = pg_legacy
    db.execute("CREATE TABLE graph_nodes (node_id TEXT, scope TEXT, node_type TEXT, attributes_json TEXT, "
               "version INTEGER, updated_by TEXT, updated_at TIMESTAMPTZ, created_at TIMESTAMPTZ)")
    db.execute("CREATE TABLE graph_edges (edge_id TEXT, source_node_id TEXT, target_node_id TEXT, scope TEXT, "
               "relationship TEXT, weight DOUBLE PRECISION, attributes_json JSONB, created_at TIMESTAMPTZ)")
    db.execute("INSERT INTO graph_nodes VALUES ('n', 'LOCAL', 't', '{\"a\": 1}', 1, 'w', NULL, now())")
    legacy = Legacy(ro.Engine(db.dsn, "test-key"), db)
    legacy.run()
    assert legacy.get("n")["attributes"] == {}


# ---------------------------------------------------------------------------------------------
# SQLite: what fails a whole read


@pytest.fixture
def sqlite_legacy(legacy, backend):
    if backend != "sqlite":
        pytest.skip("SQLite's storage classes")
    return legacy.tables()


@pytest.mark.parametrize("column, value", [
    ("version", "3000000000"),
    ("version", "'seven'"),
    ("node_id", "NULL"),
    ("scope", "X'4C4F43414C'"),
    ("node_type", "CAST(X'FF' AS TEXT)"),
])
def test_sqlite_a_value_of_another_class_fails_the_read(sqlite_legacy, column, value):
    legacy = sqlite_legacy
    legacy.node("n")
    legacy.db.execute(f"UPDATE graph_nodes SET {column} = {value}")
    with pytest.raises(ro.Transient) as exc:
        legacy.run()
    assert str(exc.value).startswith("backend: graph_nodes row: ")
    assert legacy.get("n") is None


def test_sqlite_a_weight_stored_as_text_fails_the_edge_read_after_the_nodes(sqlite_legacy):
    legacy = sqlite_legacy
    legacy.node("n")
    legacy.edge("e", "n", "n", weight="heavy")
    with pytest.raises(ro.Transient) as exc:
        legacy.run()
    assert str(exc.value).startswith("backend: graph_edges row: ")
    assert legacy.get("n") is not None


def test_sqlite_a_table_missing_a_column_fails_at_prepare(legacy, backend):
    if backend != "sqlite":
        pytest.skip("SQLite's labels")
    legacy.db.execute("CREATE TABLE graph_nodes (node_id TEXT)")
    with pytest.raises(ro.Transient) as exc:
        legacy.run()
    assert str(exc.value).startswith("backend: prepare graph_nodes: no such column")


@pytest.mark.parametrize("attributes, expected", [(None, {}), ("", {}), ("[1, 2]", [1, 2]), ("7", 7),
                                                  (' {"a": null} ', {"a": None})])
def test_sqlite_attributes_text(sqlite_legacy, attributes, expected):
    legacy = sqlite_legacy
    legacy.node("n", attributes=attributes)
    assert counts(legacy.run()) == {"nodes_read": 1, "nodes_written": 1}
    assert legacy.get("n")["attributes"] == expected


def test_sqlite_attributes_that_are_not_json_are_a_row_failure(sqlite_legacy):
    legacy = sqlite_legacy
    legacy.node("blank", attributes="   ")
    legacy.node("ok")
    stats = legacy.run()
    assert counts(stats) == {"nodes_read": 2, "nodes_written": 1, "errors": 1}
    assert stats["first_error_at_node_id"] == "blank"
    assert stats["first_error_message"].startswith("attributes parse: backend: attributes JSON decode: ")


@pytest.mark.parametrize("created_at, ok", [("2026-01-05 08:00:00", True), ("2026-01-05T08:00:00+01:00", True),
                                            ("2026-01-05T08:00:00", False), ("2026-01-05 08:00:00+01:00", False)])
def test_sqlite_time_texts(sqlite_legacy, created_at, ok):
    legacy = sqlite_legacy
    legacy.node("n", created_at=created_at, updated_at="garbage")
    stats = legacy.run()
    if ok:
        node = legacy.get("n")
        assert node["updated_at"] == node["created_at"]
    else:
        assert counts(stats) == {"nodes_read": 1, "errors": 1}
        assert stats["first_error_message"].startswith("created_at parse: backend: datetime parse: ")
        assert stats["first_error_message"].endswith(f"(raw={created_at})")


def test_sqlite_a_legacy_view_or_other_case_is_not_a_table(legacy, backend):
    if backend != "sqlite":
        pytest.skip("SQLite's probe")
    legacy.db.execute("CREATE TABLE Graph_Nodes (node_id TEXT)")
    legacy.db.execute("CREATE VIEW graph_edges AS SELECT 1 AS x")
    assert counts(legacy.run()) == {}


def test_sqlite_rows_the_graph_store_refuses_are_counted_with_its_text(sqlite_legacy, capfd):
    legacy = sqlite_legacy
    legacy.node("a")
    legacy.node("nul", node_type="bad\0type")
    legacy.edge("e1", "a", "a", relationship="bad\0rel")
    legacy.edge("e2", "a", "a")
    capfd.readouterr()
    stats = legacy.run()
    assert counts(stats) == {"nodes_read": 2, "nodes_written": 1, "edges_read": 2, "edges_written": 1, "errors": 2}
    assert stats["first_error_at_node_id"] == "nul"
    assert stats["first_error_message"].startswith("node upsert: invalid argument: ")
    err = capfd.readouterr().err
    assert "rodad_ovizara::legacy_migration::sqlite: legacy node upsert failed node_id=nul" in err
    assert "rodad_ovizara::legacy_migration::sqlite: legacy edge upsert failed edge_id=e1 error=invalid argument" in err
