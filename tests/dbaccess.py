"""Direct access to a migrated database of either back-end, beside the engine: for tests that look
at or prepare what the engine stores."""

import base64
import hashlib
import sqlite3

import psycopg

import rodad_ovizara
from schema_catalogue import sqlite_name

REFUSED = (sqlite3.IntegrityError, psycopg.IntegrityError)


def migrated_sqlite_file(path):
    rodad_ovizara.Engine(f"sqlite:///{path}", "k")
    rodad_ovizara.reset_engine()
    return sqlite_connection(path)


def signer_of(ed25519, ml_dsa_65):
    """The signer text the store records for a key row's keys: what the engine registers on its own
    SQLite connections for the triggers that write it, so that rows written here get it too."""
    if ed25519 is None or ml_dsa_65 is None:
        return ed25519
    return "+" + base64.b64encode(hashlib.sha256(f"{ed25519}+{ml_dsa_65}".encode()).digest()).decode()


def with_signer_function(conn):
    conn.create_function("federation_keys_signer", 2, signer_of, deterministic=True)
    return conn


def sqlite_connection(path):
    conn = with_signer_function(sqlite3.connect(path, isolation_level=None))
    conn.execute("PRAGMA foreign_keys = ON")
    return conn


class Db:
    """One connection to a migrated database, with the table names of its dialect."""

    def __init__(self, kind, conn, dsn):
        self.kind, self.conn, self.dsn = kind, conn, dsn

    def table(self, schema, name):
        if self.kind == "sqlite":
            return sqlite_name(schema, name)
        return name if schema == "public" else f"{schema}.{name}"

    def as_text(self, column):
        """The column's stored text, not a value the driver decodes from it."""
        return f"{column}::text" if self.kind == "postgres" else column

    def execute(self, sql, params=()):
        if self.kind == "postgres":
            sql = sql.replace("?", "%s")
        return self.conn.execute(sql, params)

    def insert_many(self, sql, rows):
        """One INSERT (marked with ?) for every row, in one transaction: a flood written straight in."""
        if self.kind == "sqlite":
            self.conn.execute("BEGIN")
            self.conn.executemany(sql, rows)
            self.conn.execute("COMMIT")
        else:
            with self.conn.cursor() as cur:
                cur.executemany(sql.replace("?", "%s"), rows)


# The later migrations that add a column (and its index) to a table an older build had: (version,
# table, column, index).
COLUMNS_ADDED_SINCE = [(200, "federation_statement_key_ids", "attested_key_id", "federation_statement_key_ids_by_subject"),
                       (217, "audit_grant_entries", "projected", "audit_grant_entries_projected")]
# The later migrations' triggers that name such a column: (version, table, the trigger on SQLite, on
# PostgreSQL). SQLite refuses to drop a column a trigger names.
TRIGGERS_ADDED_SINCE = [(290, "federation_statement_key_ids", "federation_statement_key_ids_subject_ins",
                         "federation_statement_key_ids_subject")]


def undo_the_columns_added_since(db, version):
    """Takes away the columns the migrations from `version` on add, and their indexes: a store whose
    history is taken back to before `version` runs each of those steps again as it upgrades."""
    schema = "reruzuver." if db.kind == "postgres" else ""
    for since, table, sqlite_trigger, postgres_trigger in TRIGGERS_ADDED_SINCE:
        if since >= version:
            if db.kind == "sqlite":
                db.execute(f"DROP TRIGGER IF EXISTS {sqlite_trigger}")
            else:
                db.execute(f"DROP TRIGGER IF EXISTS {postgres_trigger} ON {schema}{table}")
    for since, table, column, index in COLUMNS_ADDED_SINCE:
        if since >= version:
            db.execute(f"DROP INDEX {schema}{index}")
            db.execute(f"ALTER TABLE {db.table('reruzuver', table)} DROP COLUMN {column}")


def connect(dsn):
    """A `Db` on the database an engine in this interpreter opened (and so migrated) at `dsn`."""
    if dsn.startswith("sqlite:///"):
        return Db("sqlite", with_signer_function(sqlite3.connect(dsn[len("sqlite:///"):], isolation_level=None)), dsn)
    return Db("postgres", psycopg.connect(dsn, autocommit=True), dsn)
