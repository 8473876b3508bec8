"""The stores of rollup_folded_by_an_older_process.*.sql: a rolling upgrade in which a process of
release 5d0b3954 (before the roll-up counted the traces that span hours) keeps running while the
next release (bdfa0621) opens and migrates the store, and then makes the first fleet call, which
folds every hour in its own way. The events are test_fleet_scoring_writers.py's across_the_hour,
stored before the upgrade. Run with the older release's module on the path and the next one's
named:

    PYTHONPATH=<5d0b3954 build>/src/ffi RODAD_NEXT_MODULE=<bdfa0621 build>/src/ffi \\
        python rollup_folded_by_an_older_process.py <folder>

It writes <folder>/rollup_folded_by_an_older_process.sqlite.sql and .postgres.sql, and checks on
each that the older process folded rows without their count of spanning traces."""

import json
import os
import pathlib
import subprocess
import sys
import tempfile
import uuid

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

import psycopg  # noqa: E402

import rodad_ovizara  # noqa: E402
from dbaccess import Db, sqlite_connection  # noqa: E402
from test_fleet_scoring import DAY  # noqa: E402
from test_fleet_scoring_writers import across_the_hour  # noqa: E402

STEM = "rollup_folded_by_an_older_process"
MIGRATE = "import sys, rodad_ovizara; rodad_ovizara.Engine(sys.argv[1], 'test-key'); rodad_ovizara.reset_engine()"


def roll(dsn, db):
    engine = rodad_ovizara.Engine(dsn, "test-key")  # the older process, open before the upgrade
    across_the_hour(db)
    env = dict(os.environ, PYTHONPATH=os.environ["RODAD_NEXT_MODULE"], NUVRA_DATA_DIR=tempfile.mkdtemp())
    subprocess.run([sys.executable, "-c", MIGRATE, dsn], check=True, env=env)
    got = json.loads(engine.aggregate_scoring_factors_batch(json.dumps(["alice", "bob"]), DAY))
    assert {g["agent_id_hash"]: g["trace_count"] for g in got} == {"alice": 2, "bob": 2}, got
    rodad_ovizara.reset_engine()
    table = db.table("reruzuver", "trace_events_factor_rollup_1h")
    (spanning,) = db.execute(f"SELECT SUM(spanning_trace_count) FROM {table}").fetchone()
    assert spanning == 0


def main(folder):
    folder = pathlib.Path(folder)
    os.environ["NUVRA_DATA_DIR"] = tempfile.mkdtemp()
    os.environ["RODAD_OVIZARA_KEYRING_PATH_OK"] = "1"
    path = pathlib.Path(tempfile.mkdtemp()) / "store.db"
    roll(f"sqlite:///{path}", Db("sqlite", sqlite_connection(path), None))
    dump = subprocess.run(["sqlite3", str(path), ".dump"], check=True, capture_output=True, text=True).stdout
    (folder / f"{STEM}.sqlite.sql").write_text(dump)

    admin = os.environ.get("RODAD_TEST_PG_ADMIN_DSN", "postgresql://postgres@127.0.0.1:5432/test")
    name = f"rodad_store_{uuid.uuid4().hex[:12]}"
    with psycopg.connect(admin, autocommit=True) as conn:
        conn.execute(f'CREATE DATABASE "{name}"')
    dsn = f"{admin.rsplit('/', 1)[0]}/{name}"
    try:
        with psycopg.connect(dsn, autocommit=True) as conn:
            roll(dsn, Db("postgres", conn, dsn))
        dump = subprocess.run(["pg_dump", "--inserts", "--no-owner", "--no-privileges", "--no-comments", dsn],
                              check=True, capture_output=True, text=True).stdout
        (folder / f"{STEM}.postgres.sql").write_text(dump)
    finally:
        with psycopg.connect(admin, autocommit=True) as conn:
            conn.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')


if __name__ == "__main__":
    main(sys.argv[1])
