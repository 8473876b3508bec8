"""The migrated schema on both back-ends: the same tables and columns in both dialects, and the
rules the catalogue builds into the database itself (checks, triggers, defaults, verbatim JSON)."""

import hashlib
import json
import pathlib
import re
import sqlite3
import time
import uuid

import psycopg
import pytest

import rodad_ovizara as ro
from dbaccess import REFUSED, Db, migrated_sqlite_file
from schema_catalogue import PG_ONLY_TABLES, PG_TABLES, SQLITE_ONLY_TABLES, SQLITE_TRIGGERS, sqlite_name


def pg_columns(conn, schema, table):
    return [r[0] for r in conn.execute(
        "SELECT column_name FROM information_schema.columns WHERE table_schema = %s AND table_name = %s "
        "ORDER BY ordinal_position", (schema, table))]


def sqlite_columns(conn, table):
    return [r[1] for r in conn.execute(f'PRAGMA table_info("{table}")')]


def test_both_dialects_hold_the_same_tables_with_the_same_columns(pg_database, tmp_path):
    lite = migrated_sqlite_file(tmp_path / "schema.db")
    with psycopg.connect(pg_database) as pg:
        pg_tables = set(pg.execute(
            "SELECT table_schema, table_name FROM information_schema.tables "
            "WHERE table_schema IN ('reruzuver', 'dudaravid_aradevu', 'reruzuver_secrets', 'nuvranode', 'nuvragraph') "
            "OR (table_schema = 'public' AND table_name <> 'rodad_ovizara_schema_history')").fetchall())
        assert pg_tables == set(PG_TABLES) | PG_ONLY_TABLES
        lite_tables = {r[0] for r in lite.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
            "AND name <> 'schema_history'")}
        assert lite_tables == {sqlite_name(s, t) for s, t in PG_TABLES} | SQLITE_ONLY_TABLES
        mismatched = {f"{s}.{t}": (pg_columns(pg, s, t), sqlite_columns(lite, sqlite_name(s, t)))
                      for s, t in PG_TABLES if pg_columns(pg, s, t) != sqlite_columns(lite, sqlite_name(s, t))}
        assert mismatched == {}
        assert all(pg_columns(pg, s, t) for s, t in PG_TABLES)


def test_sqlite_rebuilds_leave_a_consistent_database(tmp_path):
    lite = migrated_sqlite_file(tmp_path / "schema.db")
    assert lite.execute("PRAGMA foreign_key_check").fetchall() == []
    names = [r[0] for r in lite.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
    assert [n for n in names if n.endswith("_new") or n.endswith("_v22")] == []
    triggers = {r[0] for r in lite.execute("SELECT name FROM sqlite_master WHERE type = 'trigger'")}
    assert triggers == SQLITE_TRIGGERS


def test_reader_role_may_read_every_trace_table(pg_database):
    with psycopg.connect(pg_database) as c:
        assert c.execute("SELECT rolcanlogin FROM pg_roles WHERE rolname = 'reruzuver_reader'").fetchone() == (False,)
        rights = c.execute(
            "SELECT table_name, has_table_privilege('reruzuver_reader', format('reruzuver.%I', table_name), 'SELECT'), "
            "has_table_privilege('reruzuver_reader', format('reruzuver.%I', table_name), 'INSERT') "
            "FROM information_schema.tables WHERE table_schema = 'reruzuver'").fetchall()
    assert len(rights) == sum(1 for s, _ in [*PG_TABLES, *PG_ONLY_TABLES] if s == "reruzuver")
    assert [r for r in rights if r[1:] != (True, False)] == []


def insert_key(db, key_id, identity_type="agent", evidence=None, envelope='{"k":1}', pubkey="pk"):
    db.execute(
        f"INSERT INTO {db.table('reruzuver', 'federation_keys')} (key_id, pubkey_ed25519_base64, algorithm, "
        "identity_type, identity_ref, valid_from, registration_envelope, original_content_hash, "
        "scrub_signature_classical, scrub_key_id, scrub_timestamp, vazariv_row_hash, attestation_evidence) "
        "VALUES (?, ?, 'hybrid', ?, 'ref', '2026-01-01T00:00:00Z', ?, ?, 'sig', ?, '2026-01-01T00:00:00Z', 'h', ?)",
        (key_id, pubkey, identity_type, envelope, b"\x01" * 32, key_id, evidence))


def test_an_accord_holder_key_needs_attestation_evidence(db):
    keys = db.table("reruzuver", "federation_keys")
    insert_key(db, "held", "accord_holder", evidence='{"platform_attestation":"tpm"}')
    insert_key(db, "plain", "agent")
    with pytest.raises(REFUSED):
        insert_key(db, "bare", "accord_holder")
    with pytest.raises(REFUSED):
        db.execute(f"UPDATE {keys} SET attestation_evidence = NULL WHERE key_id = 'held'")
    with pytest.raises(REFUSED):
        db.execute(f"UPDATE {keys} SET identity_type = 'accord_holder' WHERE key_id = 'plain'")
    db.execute(f"UPDATE {keys} SET identity_type = 'steward' WHERE key_id = 'plain'")
    assert sorted(r[0] for r in db.execute(f"SELECT key_id FROM {keys}").fetchall()) == ["held", "plain"]


C1, C2 = "00000000-0000-4000-8000-0000000000c1", "00000000-0000-4000-8000-0000000000c2"


@pytest.mark.parametrize("subject_kind, priority, authority, admitted", [
    ("federation_announcement", "accord_carrier", "diriziva_ruvuru", True),
    ("federation_announcement", "advisory", "root_wa", True),
    ("other", None, None, True),
    ("federation_announcement", "accord_carrier", "root_wa", False),
    ("federation_announcement", "urgent", "diriziva_ruvuru", False),
    ("federation_announcement", "advisory", None, False),
    ("federation_announcement", None, None, False),
    ("other", "advisory", "root_wa", False),
    ("federation_announcement", "shouting", "root_wa", False),
])
def test_announcement_columns_follow_the_subject_kind(db, subject_kind, priority, authority, admitted):
    contributions = db.table("nuvranode", "contributions")

    def insert(contribution_id, kind, p, a):
        db.execute(
            f"INSERT INTO {contributions} (contribution_id, contribution_type, domain, language, subject_kind, "
            "author_id, payload, submitted_at, signature, signing_key_id, vazariv_row_hash, "
            "announcement_priority, announcement_authority_class) "
            "VALUES (?, 'proposal', 'd', 'en', ?, 'a', '{}', '2026-01-01T00:00:00Z', 's', 'k', 'h', ?, ?)",
            (contribution_id, kind, p, a))

    if admitted:
        insert(C1, subject_kind, priority, authority)
    else:
        with pytest.raises(REFUSED):
            insert(C1, subject_kind, priority, authority)
        # The same combination reached by an update is refused too.
        insert(C2, "other", None, None)
        with pytest.raises(REFUSED):
            db.execute(f"UPDATE {contributions} SET subject_kind = ?, announcement_priority = ?, "
                       "announcement_authority_class = ? WHERE contribution_id = ?",
                       (subject_kind, priority, authority, C2))


SIGNED_TEXT = '{"n":1E+2,"m":1.50,"z":-0,"n":2}'


def test_signed_json_reads_back_byte_for_byte(db):
    insert_key(db, "k1", "accord_holder", evidence=SIGNED_TEXT, envelope=SIGNED_TEXT)
    row = db.execute(f"SELECT {db.as_text('registration_envelope')}, {db.as_text('attestation_evidence')} FROM "
                     f"{db.table('reruzuver', 'federation_keys')}").fetchone()
    assert tuple(row) == (SIGNED_TEXT, SIGNED_TEXT)
    row_id = "00000000-0000-4000-8000-0000000000e1"
    signed_row = "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, vazariv_row_hash"
    for table, column, columns, values in [
        ("federation_attestations", "attestation_envelope",
         "attestation_id, attesting_key_id, attested_key_id, attestation_type, asserted_at", "?, 'k1', 'k1', 'vouch', ?"),
        ("federation_revocations", "revocation_envelope",
         "revocation_id, revoked_key_id, revoking_key_id, revoked_at, effective_at", "?, 'k1', 'k1', ?, ?"),
    ]:
        times = values.count("?") - 1
        db.execute(f"INSERT INTO {db.table('reruzuver', table)} ({columns}, {column}, {signed_row}) "
                   f"VALUES ({values}, ?, ?, 'sig', 'k1', '2026-01-01T00:00:00Z', 'h')",
                   (row_id, *["2026-01-01T00:00:00Z"] * times, SIGNED_TEXT, b"\x02" * 32))
        assert db.execute(f"SELECT {db.as_text(column)} FROM {db.table('reruzuver', table)}").fetchone()[0] == SIGNED_TEXT
    db.execute(
        f"INSERT INTO {db.table('reruzuver', 'audit_log')} (entry_id, sequence_number, tenant_id, actor_id, "
        "action_type, subject_kind, subject_id, payload, prev_hash, entry_hash, recorded_at, signature, "
        "signing_key_id, vazariv_row_hash) VALUES ('00000000-0000-4000-8000-000000000001', 1, 't', 'a', "
        "'system_event', 's', 'i', ?, ?, ?, '2026-01-01T00:00:00Z', 'sig', 'k', 'h')",
        (SIGNED_TEXT, b"\x00" * 32, b"\x03" * 32))
    assert db.execute(f"SELECT {db.as_text('payload')} FROM {db.table('reruzuver', 'audit_log')}").fetchone()[0] == SIGNED_TEXT


def test_time_defaults_fill_in_a_time(db):
    log = db.table("reruzuver_secrets", "access_log")
    db.execute(f"INSERT INTO {log} (accessor, operation, success) VALUES ('a', 'store', TRUE)")
    created = db.execute(f"SELECT created_at FROM {log}").fetchone()[0]
    assert created is not None
    if db.kind == "sqlite":  # date, a blank, time with milliseconds
        assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}", created), created


def test_a_score_that_is_not_a_number_does_not_stop_an_event(db):
    events = db.table("reruzuver", "trace_events")
    for i, score in enumerate(['"high"', "0.75", "true"]):
        db.execute(f"INSERT INTO {events} (trace_id, thought_id, event_type, ts, trace_level, payload, "
                   "deployment_domain) VALUES (?, 'th', 'DMA_RESULTS', '2026-01-01T00:00:00Z', 'generic', ?, 'd')",
                   (f"t{i}", '{"csdma_plausibility_score": %s, "idma_k_eff": %s}' % (score, score)))
    assert db.execute(f"SELECT count(*) FROM {events}").fetchone()[0] == 3
    assert db.execute(f"SELECT verification_source FROM {events} LIMIT 1").fetchone()[0] == "persist"


MIGRATIONS = pathlib.Path(__file__).resolve().parent.parent / "src" / "store" / "migrations"


def migration_texts(dialect, first, last):
    for path in sorted(MIGRATIONS.joinpath(dialect).glob("V*.sql")):
        if first <= int(path.name[1:4]) <= last:
            yield path.read_text()


@pytest.fixture
def bare_db(backend, request, tmp_path):
    """An empty database the test migrates itself, text by text, as the runner would."""
    if backend == "sqlite":
        conn = sqlite3.connect(tmp_path / "bare.db", isolation_level=None)
        conn.execute("PRAGMA foreign_keys = ON")

        def migrate(first, last):
            for text in migration_texts("sqlite", first, last):
                conn.executescript(f"BEGIN;\n{text}\nCOMMIT;")
    else:
        conn = psycopg.connect(request.getfixturevalue("pg_empty_database"), autocommit=True)

        def migrate(first, last):
            for text in migration_texts("postgres", first, last):
                with conn.transaction():
                    conn.execute(text)
    yield Db(backend, conn, None), migrate
    conn.close()


def test_blobs_stored_before_access_tracking_count_as_accessed_when_first_seen(bare_db):
    db, migrate = bare_db
    migrate(1, 52)
    blobs = db.table("reruzuver", "federation_blobs")
    columns = [r[1] for r in db.execute(f"PRAGMA table_info({blobs})")] if db.kind == "sqlite" else [
        r[0] for r in db.execute("SELECT column_name FROM information_schema.columns WHERE table_schema = 'reruzuver' "
                                 "AND table_name = 'federation_blobs' ORDER BY ordinal_position")]
    assert "last_accessed_at" not in columns
    first_seen = "2025-03-04T05:06:07.000008+00:00" if db.kind == "sqlite" else "2025-03-04 05:06:07.000008+00"
    db.execute(f"INSERT INTO {blobs} (sha256, storage_kind, bytes_inline, size_bytes, first_seen_at) "
               "VALUES (?, 'inline', ?, 3, ?)", (b"\x07" * 32, b"abc", first_seen))
    migrate(53, 53)
    accessed, seen, count = db.execute(
        f"SELECT {db.as_text('last_accessed_at')}, {db.as_text('first_seen_at')}, access_count FROM {blobs}").fetchone()
    assert (accessed, count) == (seen, 0)


# A store that kept the ids copies of its statements arrived under opens with them gone: no read
# answers through them any more, and each held only an id a sender chose beside its statement's
# signer and content hash, which the statement's row keeps.
def test_the_ids_copies_arrived_under_go_with_their_table(bare_db):
    db, migrate = bare_db
    migrate(1, 166)
    sent_ids = db.table("reruzuver", "federation_attestation_sent_ids")
    db.execute(f"INSERT INTO {sent_ids} (attesting_key_id, sent_attestation_id, original_content_hash) "
               "VALUES (?, ?, ?)", ("signer", "3f0e8a44-5d0c-4c1e-9d7a-4f8f2b6f1a10", b"\x01" * 32))
    migrate(167, 167)
    if db.kind == "sqlite":
        tables = [r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
    else:
        tables = [r[0] for r in db.execute("SELECT tablename FROM pg_tables WHERE schemaname = 'reruzuver'")]
    assert "federation_attestation_sent_ids" not in tables and "federation_attestations" in tables


def store_before_the_ids_went(backend, request, tmp_path, copies):
    """A store as the release before 167 left it, never analysed (as one restored from a dump is):
    `copies` statements of one signer, each first filed by a relay under an id of the relay's own and
    sent again by the signer under the id it then withdrew. A connection and the connection's dialect
    as the migration runner would use it: its migrate(first, last) and its execute."""
    if backend == "sqlite":
        conn = sqlite3.connect(tmp_path / f"copies-{copies}.db", isolation_level=None)
        conn.execute("PRAGMA foreign_keys = ON")
        for text in migration_texts("sqlite", 1, 166):
            conn.executescript(f"BEGIN;\n{text}\nCOMMIT;")
        db = Db("sqlite", conn, None)
    else:
        from conftest import create_pg_database, pg_dsn
        name = create_pg_database()
        drops = request.getfixturevalue("later_drops")
        request.addfinalizer(lambda: drops.drop(name))
        conn = psycopg.connect(pg_dsn(name), autocommit=True)
        request.addfinalizer(conn.close)
        for text in migration_texts("postgres", 1, 166):
            with conn.transaction():
                conn.execute(text)
        db = Db("postgres", conn, None)
    keys, attestations = db.table("reruzuver", "federation_keys"), db.table("reruzuver", "federation_attestations")
    sent_ids = db.table("reruzuver", "federation_attestation_sent_ids")
    if db.kind == "postgres":
        # No analysis runs behind the test's back either.
        for table in (attestations, sent_ids):
            db.execute(f"ALTER TABLE {table} SET (autovacuum_enabled = off)")
    now = "2026-01-02T03:04:05.000000Z"
    for key in ("signer", "subject"):
        db.execute(f"INSERT INTO {keys} (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
                   "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
                   "scrub_timestamp, vazariv_row_hash) VALUES (?, ?, 'hybrid', 'user', ?, ?, '{}', 'h', 's', ?, ?, 'r')",
                   (key, f"pub-{key}", key, now, key, now))
    ids = [str(uuid.UUID(int=(7 << 64) + i)) for i in range(copies)]
    rows = []
    for i, sent in enumerate(ids):
        rows.append((str(uuid.uuid4()), "trust", "{}", hashlib.sha256(b"grant %d" % i).digest()))
        rows.append((str(uuid.uuid4()), "withdraws", json.dumps({"references_attestation_id": sent}),
                     hashlib.sha256(b"withdrawal %d" % i).digest()))
    insert = (f"INSERT INTO {attestations} (attestation_id, attesting_key_id, attested_key_id, attestation_type, "
              "asserted_at, attestation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
              f"scrub_timestamp, vazariv_row_hash) VALUES (?, 'signer', 'subject', ?, '{now}', ?, ?, 's', 'signer', "
              f"'{now}', 'r')")
    sent_rows = [(sent, hashlib.sha256(b"grant %d" % i).digest()) for i, sent in enumerate(ids)]
    sent_insert = f"INSERT INTO {sent_ids} (attesting_key_id, sent_attestation_id, original_content_hash) VALUES ('signer', ?, ?)"
    db.insert_many(insert, rows)
    db.insert_many(sent_insert, sent_rows)
    if db.kind == "postgres":
        assert db.execute("SELECT count(*) FROM pg_stats WHERE schemaname = 'reruzuver' AND tablename IN "
                          "('federation_attestations', 'federation_attestation_sent_ids')").fetchone()[0] == 0
    return db


def migrate_167(db):
    """Runs 167's text as the runner does, in one transaction; its duration in seconds."""
    [text] = migration_texts(db.kind, 167, 167)
    started = time.perf_counter()
    if db.kind == "sqlite":
        db.conn.executescript(f"BEGIN;\n{text}\nCOMMIT;")
    else:
        with db.conn.transaction():
            db.conn.execute(text)
    return time.perf_counter() - started


# The first open of a store a relay filled costs as many rows as it reads, however fresh the
# planner's statistics: at twice the copies, about twice the time (the square of their number cost
# minutes on a store restored from a dump). Each withdrawal still ends its statement through the id.
def test_the_ids_copies_arrived_under_go_in_time_linear_in_the_copies(backend, request, tmp_path):
    took = {}

    def timed(copies):
        folder = tmp_path / f"timing-{len(took)}"  # a fresh store each timing
        folder.mkdir()
        db = store_before_the_ids_went(backend, request, folder, copies)
        spent = migrate_167(db)
        attestations = db.table("reruzuver", "federation_attestations")
        assert db.execute(f"SELECT count(*) FROM {attestations} WHERE attestation_type = 'trust' AND "
                          "sent_attestation_id IS NOT NULL").fetchone()[0] == copies
        return spent

    for copies in (4000, 8000):
        took[copies] = timed(copies)
    # A margin for a loaded machine; the square of the copies gave 4 times the time. A busy moment
    # of a loaded machine can cover one timing whole (a 2-core run once took 12 times as long), so
    # the larger store is timed once more where it went over; the square goes over both times.
    if took[8000] >= 3 * took[4000] + 0.25:
        took[8000] = min(took[8000], timed(8000))
    assert took[8000] < 3 * took[4000] + 0.25, took


# Lookups that run per request on tables that grow without bound: each must be served by an
# index, or its cost grows with every row stored.
INDEXED_LOOKUPS = [
    pytest.param("reruzuver", "federation_keys", "identity_ref = ?", "federation_keys_identity_ref",
                 id="keys-of-an-identity"),
    pytest.param("reruzuver", "federation_attestations", "attesting_key_id = ? AND original_content_hash = ?",
                 "federation_attestations_statement", id="rows-of-a-signed-statement"),
    # The same statement under every key id holding its signer's key: sought from those key ids, so
    # that however many other keys signed the same bytes, their rows are never read.
    pytest.param("reruzuver", "federation_attestations",
                 "attesting_key_id IN (SELECT key_id FROM reruzuver.federation_keys WHERE pubkey_ed25519_base64 = ?) "
                 "AND original_content_hash = ?",
                 "federation_attestations_statement", id="rows-of-a-signed-statement-under-any-key-id"),
    pytest.param("reruzuver", "federation_attestations", "attestation_type = ? AND attesting_key_id = ?",
                 "federation_attestations_kind_of_attester", id="rows-of-one-type-by-one-key"),
    pytest.param("reruzuver", "federation_attestations", "attestation_type = ?",
                 "federation_attestations_kind_of_attester", id="claims-of-a-holder-tag"),
    # Either index led by the key serves it.
    pytest.param("reruzuver", "federation_keys", "pubkey_ed25519_base64 = ?",
                 "federation_keys_pubkey_ed25519|federation_keys_by_ed25519_and_scrub_key", id="rows-of-a-public-key"),
    # A put under a new key id is a replay where another row holding the key was registered with the
    # same signed bytes: one seek, however many other rows a stranger files holding the key.
    pytest.param("reruzuver", "federation_keys", "original_content_hash = ? AND pubkey_ed25519_base64 = ?",
                 "federation_keys_by_registered_bytes", id="rows-of-a-key-registered-with-these-bytes"),
    # The row holding a key whose window ends first, and the one whose window starts last: a signer
    # known by its key alone is bounded by them, however many rows hold its key.
    pytest.param("reruzuver", "federation_keys",
                 "pubkey_ed25519_base64 = ? AND valid_until IS NOT NULL ORDER BY valid_until LIMIT 1",
                 "federation_keys_ends_by_ed25519|federation_keys_covering_ends_by_ed25519",
                 id="first-end-of-the-rows-holding-a-key"),
    pytest.param("reruzuver", "federation_keys",
                 "pubkey_ed25519_base64 = ? AND valid_from IS NOT NULL ORDER BY valid_from DESC LIMIT 1",
                 "federation_keys_starts_by_ed25519|federation_keys_covering_starts_by_ed25519",
                 id="last-start-of-the-rows-holding-a-key"),
    # The row holding a key whose window ended last, and the one whose window begins first (or a
    # row in its window): a signer whose holder stands behind no row stands on every row holding
    # its key, read so, however many rows hold it.
    pytest.param("reruzuver", "federation_keys",
                 "pubkey_ed25519_base64 = ? AND valid_until IS NOT NULL ORDER BY valid_until DESC LIMIT 1",
                 "federation_keys_ends_by_ed25519|federation_keys_covering_ends_by_ed25519",
                 id="last-end-of-the-rows-holding-a-key"),
    pytest.param("reruzuver", "federation_keys",
                 "pubkey_ed25519_base64 = ? AND valid_from IS NOT NULL ORDER BY valid_from LIMIT 1",
                 "federation_keys_starts_by_ed25519|federation_keys_covering_starts_by_ed25519",
                 id="first-start-of-the-rows-holding-a-key"),
    # The rows holding a key that one scrub key filed, and the next scrub key of those rows: a key's
    # holder's own row is sought one seek a scrub key, however many rows one key vouched for.
    pytest.param("reruzuver", "federation_keys", 'pubkey_ed25519_base64 = ? AND scrub_key_id COLLATE "C" = ?',
                 "federation_keys_by_ed25519_and_scrub_key", id="rows-one-scrub-key-filed-holding-a-key"),
    pytest.param("reruzuver", "federation_keys", 'pubkey_ed25519_base64 = ? AND scrub_key_id COLLATE "C" > ?',
                 "federation_keys_by_ed25519_and_scrub_key", id="next-scrub-key-of-the-rows-holding-a-key"),
    pytest.param("reruzuver", "trace_events",
                 "schema_version = '2.7.legacy' AND signing_key_id = ? AND signature = ?",
                 "trace_events_legacy_statement", id="rows-of-a-legacy-trace-statement"),
    # The reads about one kind of statement: a stranger's statements of other kinds about the key
    # must not lengthen them.
    pytest.param("reruzuver", "federation_attestations", 'attested_key_id = ? AND attestation_type COLLATE "C" = ?',
                 "federation_attestations_about_by_type", id="statements-of-one-type-about-a-key"),
    pytest.param("reruzuver", "federation_attestations",
                 'attested_key_id = ? AND attestation_type COLLATE "C" >= ? AND attestation_type COLLATE "C" < ?',
                 "federation_attestations_about_by_type", id="statements-of-one-type-prefix-about-a-key"),
    # A statement's signer's retractions about its subject: neither a stranger's retractions about
    # the key nor the signer's about other keys may lengthen the read.
    pytest.param("reruzuver", "federation_attestations",
                 "attested_key_id = ? AND attesting_key_id = ? AND attestation_type IN ('withdraws', 'recants')",
                 "federation_attestations_retractions_about_by", id="retractions-of-one-signer-about-a-key"),
    # The delegations one granter filed about a key, and the next granter after one: the rows of
    # granters without power over the key are passed over, never read.
    pytest.param("reruzuver", "federation_attestations",
                 "attested_key_id = ? AND tier = 'federation' AND attesting_key_id COLLATE \"C\" = ? AND "
                 "attestation_type = 'delegates_to'",
                 "federation_attestations_delegations_about_by", id="delegations-of-one-granter-about-a-key"),
    pytest.param("reruzuver", "federation_attestations",
                 "attested_key_id = ? AND tier = 'federation' AND attesting_key_id COLLATE \"C\" > ? AND "
                 "attestation_type = 'delegates_to'",
                 "federation_attestations_delegations_about_by", id="next-granter-of-delegations-about-a-key"),
    # A signer's rows whichever of its key ids each was filed under: its statement (one seek however
    # many key ids hold the key or other keys signed the bytes), and its retractions about a key.
    pytest.param("reruzuver", "federation_attestations", "signer_key = ? AND original_content_hash = ?",
                 "federation_attestations_signer_statement", id="rows-of-a-signed-statement-by-its-signer"),
    pytest.param("reruzuver", "federation_attestations",
                 "attested_key_id = ? AND signer_key = ? AND attestation_type IN ('withdraws', 'recants')",
                 "federation_attestations_retractions_about_by_signer", id="retractions-of-one-signer-about-a-key-by-its-key"),
    # The grant entries one granter signed in a tenant after a grant's row: what others append to the
    # tenant must not lengthen the read that holds the row to its chain.
    pytest.param("reruzuver", "audit_log",
                 "tenant_id = ? AND subject_kind = 'trust_grant' AND actor_id = ? AND sequence_number >= 5",
                 "audit_log_grants_by_signer", id="grant-entries-of-one-signer-in-a-tenant"),
    # The entries of one grantee, purpose and scope, sought by what the stored entries themselves
    # say (in one signer's entries of a tenant, and in every tenant): a stranger's grants of other
    # scopes to the grantee must not lengthen the read, and no row beside the log can hide one.
    pytest.param("reruzuver", "audit_log", {
        "sqlite": "subject_kind = 'trust_grant' AND json_valid(payload) AND json_extract(payload, '$.grantee_key') = ? "
                  "AND json_extract(payload, '$.purpose') = ? AND json_extract(payload, '$.scope') = ? AND "
                  "tenant_id = ? AND actor_id = ? AND sequence_number >= 1 AND sequence_number < 9",
        "postgres": "subject_kind = 'trust_grant' AND md5(payload->>'grantee_key') = md5(?) AND md5(payload->>'purpose') "
                    "= md5(?) AND md5(payload->>'scope') = md5(?) AND tenant_id COLLATE \"C\" = ? AND actor_id "
                    "COLLATE \"C\" = ? AND sequence_number >= 1 AND sequence_number < 9"},
                 "audit_log_grant_entries_by_grant", id="entries-of-one-signers-grant-by-their-payload"),
    pytest.param("reruzuver", "audit_log", {
        "sqlite": "subject_kind = 'trust_grant' AND json_valid(payload) AND json_extract(payload, '$.grantee_key') = ? "
                  "AND json_extract(payload, '$.purpose') = ? AND json_extract(payload, '$.scope') IN (?, '*')",
        "postgres": "subject_kind = 'trust_grant' AND md5(payload->>'grantee_key') = md5(?) AND md5(payload->>'purpose') "
                    "= md5(?) AND md5(payload->>'scope') = md5(?)"},
                 "audit_log_grant_entries_by_grant", id="entries-of-a-grant-in-every-tenant-by-their-payload"),
    # The withdrawals one signer keeps waiting for a statement: other keys' must not lengthen it.
    pytest.param("reruzuver", "federation_pending_withdrawals", "references_attestation_id = ? AND attesting_key_id = ?",
                 "federation_pending_withdrawals_target_by_signer", id="kept-withdrawals-of-one-signer-for-a-statement"),
]


@pytest.mark.parametrize("schema,table,where,index", INDEXED_LOOKUPS)
def test_growing_lookups_are_served_by_an_index(db, schema, table, where, index):
    if isinstance(where, dict):  # a filter each dialect writes its own way
        where = where[db.kind]
    if db.kind == "sqlite":  # its binary order is the byte order PostgreSQL's "C" collation gives
        where = where.replace(' COLLATE "C"', "").replace("reruzuver.", "")
    sql = f"SELECT * FROM {db.table(schema, table)} WHERE {where}"
    params = ("x",) * where.count("?")
    if db.kind == "sqlite":
        plan = " ".join(row[3] for row in db.execute("EXPLAIN QUERY PLAN " + sql, params))
    else:
        # On a table this small PostgreSQL would rightly scan; with scans priced out the plan
        # shows whether an index can serve the filter at all.
        db.execute("SET enable_seqscan = off")
        plan = " ".join(row[0] for row in db.execute("EXPLAIN " + sql, params))
    assert any(name in plan for name in index.split("|")), plan
