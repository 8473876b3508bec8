"""What the upgrade to this build's key windows costs a store of N federation key rows (--rows,
default 100,000), each holding an ML-DSA-65 key, on a SQLite file and on PostgreSQL: the store is
written by an older build's module (--before, the folder holding it), from migration 199 (that
build's last) or, with --from-198, as a build before the rows' spans left it (their functions,
indexes and history dropped); then this build's module opens it, running what it lacks. Prints, per
back-end, the seconds the open took (it holds the write lock throughout) and the store's size before
and after (the SQLite file and its free pages; PostgreSQL's key table with its indexes), and the
bytes of the window seeks' indexes per key row after.

The rows are written straight into the key table (copies of one registered row, the key id and the
window put in), so the store builds in seconds.

Usage:
    PYTHONPATH=build/dev/src/ffi python3 bench/key_windows_upgrade.py --before <older build>/src/ffi
        [--rows N] [--from-198] [--pg-admin DSN | --no-pg]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, HERE)

SPAN_INDEXES = ["federation_keys_ends_by_keys", "federation_keys_starts_by_keys",
                "federation_keys_covering_starts_by_ed25519", "federation_keys_covering_ends_by_ed25519",
                "federation_keys_covering_starts_by_keys", "federation_keys_covering_ends_by_keys"]


def write(kind, dsn, rows, from_198):
    """Run under the older module: the store of `rows` key rows, at migration 199 or 198."""
    import rodad_ovizara as ro
    import dbaccess
    from key_rows_apart import AGENT, ENDED, ROWS, register_filers
    from test_federation_keys import text
    from test_signer_key_ids import copies_of_rows

    engine = ro.Engine(dsn, "bench-upgrade")
    register_filers(engine)
    assert engine.put_public_key(text(ROWS["operator's"](**ENDED))) is None
    ro.reset_engine()
    db = dbaccess.connect(dsn)
    instant = "?" if kind == "sqlite" else "CAST(? AS timestamptz)"
    for first in range(0, rows, 10000):
        copies_of_rows(db, {"key_id": "?", "valid_from": instant, "valid_until": instant},
                       [(f"bench-upgrade-{i:07d}", f"2026-01-01T00:{i % 60:02d}:00.{i % 1000000:06d}Z",
                         "2090-01-01T00:00:00Z", AGENT.key_id) for i in range(first, min(rows, first + 10000))])
    if from_198:
        schema = "reruzuver." if kind == "postgres" else ""
        for name in SPAN_INDEXES:
            db.execute(f"DROP INDEX IF EXISTS {schema}{name}")
        if kind == "postgres":
            db.execute("DROP FUNCTION reruzuver.key_window_span_node(timestamptz, timestamptz)")
            db.execute("DROP FUNCTION reruzuver.key_window_span_level(timestamptz, timestamptz)")
            db.execute("DELETE FROM rodad_ovizara_schema_history WHERE version >= 199")
        else:
            db.execute("DELETE FROM schema_history WHERE version >= 199")
    if kind == "sqlite":
        db.execute("VACUUM")
    else:
        db.execute("VACUUM ANALYZE reruzuver.federation_keys")


def size(kind, db):
    if kind == "sqlite":
        pages, free, page = (db.execute(f"PRAGMA {p}").fetchone()[0] for p in ("page_count", "freelist_count",
                                                                                 "page_size"))
        return {"file_mb": round(pages * page / 1e6, 1), "free_mb": round(free * page / 1e6, 1)}
    return {"key_table_with_indexes_mb": round(db.execute(
        "SELECT pg_total_relation_size('reruzuver.federation_keys')").fetchone()[0] / 1e6, 1)}


def window_bytes_per_row(kind, db, rows):
    from test_key_window_microseconds import window_index_bytes
    return round((window_index_bytes(db) or 0) / rows)


def run(kind, args, workdir):
    import rodad_ovizara as ro
    import dbaccess
    from bench_db import BenchDb

    db_ = BenchDb(kind, args.pg_admin, workdir, "upgrade.db")
    try:
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([args.before, os.path.join(HERE, "..", "tests"), HERE]))
        subprocess.run([sys.executable, __file__, "--write", kind, db_.dsn, str(args.rows)]
                       + (["--from-198"] if args.from_198 else []), check=True, env=env)
        before = size(kind, dbaccess.connect(db_.dsn))
        started = time.perf_counter()
        ro.Engine(db_.dsn, "bench-upgrade")
        took = time.perf_counter() - started
        ro.reset_engine()
        db = dbaccess.connect(db_.dsn)
        return {"backend": kind, "rows": args.rows, "from": 198 if args.from_198 else 199,
                "open_s": round(took, 2), "before": before, "after": size(kind, db),
                "window_index_bytes_per_row": window_bytes_per_row(kind, db, args.rows)}
    finally:
        db_.drop()


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--write":
        kind, dsn, rows = sys.argv[2], sys.argv[3], int(sys.argv[4])
        os.environ.setdefault("RODAD_OVIZARA_KEYRING_PATH_OK", "1")
        write(kind, dsn, rows, "--from-198" in sys.argv)
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", required=True)
    parser.add_argument("--rows", type=int, default=100000)
    parser.add_argument("--from-198", action="store_true")
    from bench_db import add_backend_arguments
    add_backend_arguments(parser)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as workdir:
        os.environ.setdefault("NUVRA_DATA_DIR", workdir)
        os.environ.setdefault("RODAD_OVIZARA_KEYRING_PATH_OK", "1")
        for kind in ["sqlite"] + ([] if args.no_pg else ["postgres"]):
            print(json.dumps(run(kind, args, workdir)), flush=True)


if __name__ == "__main__":
    main()
