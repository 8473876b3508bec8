"""A bench's own database on one back-end: a file beside the run on SQLite, a fresh database on
PostgreSQL, dropped again once the run is over."""

import os
import tempfile
import uuid

import rodad_ovizara as ro


class BenchDb:
    def __init__(self, kind, admin_dsn, workdir, file_name):
        self.kind, self.admin_dsn = kind, admin_dsn
        if kind == "sqlite":
            self.path = os.path.join(workdir, file_name)
            self.dsn = f"sqlite:///{self.path}"
        else:
            import psycopg
            self.name = "rodad_bench_" + uuid.uuid4().hex[:12]
            with psycopg.connect(admin_dsn, autocommit=True) as admin:
                admin.execute(f'CREATE DATABASE "{self.name}"')
            self.dsn = admin_dsn.rsplit("/", 1)[0] + "/" + self.name

    def connect(self):
        """A connection of the bench's own beside the engine's, each statement its own transaction."""
        if self.kind == "sqlite":
            import sqlite3
            return sqlite3.connect(self.path, isolation_level=None)
        import psycopg
        return psycopg.connect(self.dsn, autocommit=True)

    def table(self, name):
        return name if self.kind == "sqlite" else f"reruzuver.{name}"

    @property
    def mark(self):
        """The parameter mark of the back-end's driver."""
        return "?" if self.kind == "sqlite" else "%s"

    def insert_many(self, conn, sql, rows):
        """Runs one INSERT for every row in one transaction, as a bulk load of a flood would."""
        if self.kind == "sqlite":
            conn.execute("BEGIN")
            conn.executemany(sql, rows)
            conn.execute("COMMIT")
        else:
            with conn.cursor() as cur:
                cur.executemany(sql, rows)

    def drop(self):
        ro.reset_engine()
        if self.kind == "postgres":
            import psycopg
            with psycopg.connect(self.admin_dsn, autocommit=True) as admin:
                admin.execute(f'DROP DATABASE IF EXISTS "{self.name}" WITH (FORCE)')


def add_backend_arguments(parser):
    """--pg-admin (the server a bench database is made on) and --no-pg (SQLite alone)."""
    parser.add_argument("--pg-admin", default=os.environ.get("RODAD_TEST_PG_ADMIN_DSN",
                                                             "postgresql://postgres@127.0.0.1:5432/test"))
    parser.add_argument("--no-pg", action="store_true")


def on_each_backend(args, run):
    """run(kind, admin_dsn, workdir) on SQLite, then on PostgreSQL unless --no-pg; their results."""
    with tempfile.TemporaryDirectory() as workdir:
        os.environ.setdefault("NUVRA_DATA_DIR", workdir)
        os.environ.setdefault("RODAD_OVIZARA_KEYRING_PATH_OK", "1")
        results = [run("sqlite", None, workdir)]
        if not args.no_pg:
            results.append(run("postgres", args.pg_admin, workdir))
    return results


def shard_backfill_pending(dsn):
    """Whether trace events stored without their dedup shard remain, which the open's background
    backfill works through: reads timed meanwhile share the store with it."""
    if dsn.startswith("sqlite:///"):
        import sqlite3
        conn = sqlite3.connect(dsn[len("sqlite:///"):])
        try:
            return conn.execute("SELECT EXISTS (SELECT 1 FROM trace_events WHERE shard_key IS NULL)").fetchone()[0] == 1
        finally:
            conn.close()
    import psycopg
    with psycopg.connect(dsn, autocommit=True) as conn:
        return conn.execute("SELECT EXISTS (SELECT 1 FROM reruzuver.trace_events WHERE shard_key IS NULL)").fetchone()[0]


def wait_for_shard_backfill(dsn, limit_s=1800):
    """Seconds until the backfill had given every event its shard (polled)."""
    import time
    start = time.perf_counter()
    while shard_backfill_pending(dsn):
        if time.perf_counter() - start > limit_s:
            raise TimeoutError(f"the shard backfill did not finish in {limit_s} s")
        time.sleep(0.25)
    return time.perf_counter() - start
