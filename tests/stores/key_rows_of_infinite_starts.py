"""The store of key_rows_of_infinite_starts.postgres.sql: a PostgreSQL store at migration 198 whose
key table holds rows whose windows begin at an infinite instant, as a writer other than the engine
may leave them, and which the module of 0b9d4121 cannot upgrade (its placing of the rows' spans
stops on them: "cannot convert infinity to bigint"). The operator O registers its agent A (its row
ended 2026-06-01, vouched for by O); the stranger S's rows hold A's keys, each from an infinite or a
far start (tests/key_rows_apart.py). Run with that release's module on the path:

    PYTHONPATH=<its build>/src/ffi python key_rows_of_infinite_starts.py <folder>

It opens a new database with that module, files O's and S's keys and A's row, takes the store back
to what migration 198 left (the spans' functions, indexes and history row dropped), writes S's rows
straight into the table, checks that the module's open stops on them, and writes
<folder>/key_rows_of_infinite_starts.postgres.sql (pg_dump, in INSERTs)."""

import os
import pathlib
import subprocess
import sys
import tempfile
import uuid

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

import psycopg  # noqa: E402

import rodad_ovizara  # noqa: E402
from key_rows_apart import AGENT, ENDED, ROWS, STRANGER, register_filers  # noqa: E402
from test_federation_keys import text  # noqa: E402

# (key id, valid_from, valid_until) of each of S's rows holding A's keys.
INFINITE_STARTS = [
    ("infinite-start-open", "-infinity", "2090-01-01T00:00:00Z"),
    ("infinite-start-inverted", "infinity", "2030-01-01T00:00:00Z"),
    ("far-start-inverted", "293000-01-01T00:00:00Z", "2030-01-01T00:00:00Z"),
]
SPAN_INDEXES = ["federation_keys_ends_by_keys", "federation_keys_starts_by_keys",
                "federation_keys_covering_starts_by_ed25519", "federation_keys_covering_ends_by_ed25519",
                "federation_keys_covering_starts_by_keys", "federation_keys_covering_ends_by_keys"]


def at_198(conn):
    for name in SPAN_INDEXES:
        conn.execute(f"DROP INDEX reruzuver.{name}")
    conn.execute("DROP FUNCTION reruzuver.key_window_span_node(timestamptz, timestamptz)")
    conn.execute("DROP FUNCTION reruzuver.key_window_span_level(timestamptz, timestamptz)")
    conn.execute("DELETE FROM rodad_ovizara_schema_history WHERE version > 198")


def file_rows(conn):
    columns = [r[0] for r in conn.execute(
        "SELECT column_name FROM information_schema.columns WHERE table_schema = 'reruzuver' AND table_name = "
        "'federation_keys' ORDER BY ordinal_position")]
    given = {"key_id": "%s", "pubkey_ed25519_base64": "%s", "pubkey_ml_dsa_65_base64": "%s",
             "valid_from": "CAST(%s AS timestamptz)", "valid_until": "CAST(%s AS timestamptz)"}
    picked = ", ".join(given.get(c, f"t.{c}") for c in columns)
    for key_id, start, end in INFINITE_STARTS:
        conn.execute(f"INSERT INTO reruzuver.federation_keys ({', '.join(columns)}) SELECT {picked} FROM "
                     "reruzuver.federation_keys t WHERE t.key_id = %s",
                     (key_id, AGENT.ed_pub, AGENT.ml_pub, start, end, STRANGER.key_id))


def main(folder):
    os.environ["NUVRA_DATA_DIR"] = tempfile.mkdtemp()
    os.environ["RODAD_OVIZARA_KEYRING_PATH_OK"] = "1"
    admin = os.environ.get("RODAD_TEST_PG_ADMIN_DSN", "postgresql://postgres@127.0.0.1:5432/test")
    name = f"rodad_store_{uuid.uuid4().hex[:12]}"
    with psycopg.connect(admin, autocommit=True) as conn:
        conn.execute(f'CREATE DATABASE "{name}"')
    dsn = f"{admin.rsplit('/', 1)[0]}/{name}"
    try:
        engine = rodad_ovizara.Engine(dsn, "test-key")
        register_filers(engine)
        assert engine.put_public_key(text(ROWS["operator's"](**ENDED))) is None
        rodad_ovizara.reset_engine()
        with psycopg.connect(dsn, autocommit=True) as conn:
            at_198(conn)
            file_rows(conn)
        try:
            rodad_ovizara.Engine(dsn, "test-key")
        except RuntimeError as stopped:
            assert "cannot convert infinity to bigint" in str(stopped), stopped
        else:
            raise AssertionError("the module's upgrade did not stop")
        rodad_ovizara.reset_engine()
        dump = subprocess.run(["pg_dump", "--inserts", "--no-owner", "--no-privileges", "--no-comments", dsn],
                              check=True, capture_output=True, text=True).stdout
        (pathlib.Path(folder) / "key_rows_of_infinite_starts.postgres.sql").write_text(dump)
    finally:
        with psycopg.connect(admin, autocommit=True) as conn:
            conn.execute(f'DROP DATABASE "{name}" WITH (FORCE)')


if __name__ == "__main__":
    main(sys.argv[1])
