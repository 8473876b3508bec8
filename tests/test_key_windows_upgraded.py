"""A store written before the rows' binary spans were indexed, opened by this build: the upgrade
builds the spans' indexes over every row the older build kept, however long its key id and however
far back its window, and the key's standing reads as the rule says."""

import uuid

import pytest
import rodad_ovizara

from dbaccess import connect, undo_the_columns_added_since

from key_rows_apart import AGENT, ENDED, ROWS, STRANGER, STRANGERS, agent_row, register_filers
from test_federation_keys import text
from test_key_window_verdicts import in_force_at
from test_signer_key_ids import copies_of_rows, under

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")

SPAN_INDEXES = ["federation_keys_ends_by_keys", "federation_keys_starts_by_keys",
                "federation_keys_covering_starts_by_ed25519", "federation_keys_covering_ends_by_ed25519",
                "federation_keys_covering_starts_by_keys", "federation_keys_covering_ends_by_keys"]


def as_before_the_spans(db):
    """The store as the build before the spans left it: their indexes, functions, table and history
    gone."""
    schema = "reruzuver." if db.kind == "postgres" else ""
    for name in SPAN_INDEXES:
        db.execute(f"DROP INDEX IF EXISTS {schema}{name}")
    # The later steps that add a column go too: the upgrade runs each of them again.
    undo_the_columns_added_since(db, 199)
    if db.kind == "postgres":
        db.execute("DROP FUNCTION reruzuver.key_window_span_node(timestamptz, timestamptz)")
        db.execute("DROP FUNCTION reruzuver.key_window_span_level(timestamptz, timestamptz)")
        db.execute("DELETE FROM rodad_ovizara_schema_history WHERE version >= 199")
    else:
        for name in ("federation_keys_window_ins", "federation_keys_window_upd", "federation_keys_window_del"):
            db.execute(f"DROP TRIGGER {name}")
        db.execute("DROP VIEW federation_key_window_texts")
        db.execute("DROP TABLE federation_key_windows")
        db.execute("DELETE FROM schema_history WHERE version >= 199")


# Thousands of ended rows, rows from the year 1 and across 1970, and one row in its window from
# before 1970 on; the row keeping the key in force is the last the older build filed.
ENDED_ROWS = [("0001-01-01T00:00:00Z", "0001-06-01T00:00:00Z"), ("1969-06-01T00:00:00Z", "1970-06-01T00:00:00Z"),
              ("2026-02-01T00:00:00Z", "2026-03-01T00:00:00Z"), ("2099-01-01T00:00:00Z", "2025-06-01T00:00:00Z")]


def test_an_upgraded_store_of_thousands_of_rows_reads_the_keys_standing_as_the_rule_says(db):
    engine = rodad_ovizara.Engine(db.dsn, "test-key")
    register_filers(engine)
    assert engine.put_public_key(text(ROWS["operator's"](**ENDED))) is None
    as_before_the_spans(db)
    instant = "?" if db.kind == "sqlite" else "CAST(? AS timestamptz)"
    given = {"key_id": "?", "pubkey_ed25519_base64": "?", "pubkey_ml_dsa_65_base64": "?", "valid_from": instant,
             "valid_until": instant}
    copies_of_rows(db, given, [(f"upgraded-{i}-" + "k" * 200, AGENT.ed_pub, AGENT.ml_pub, *ENDED_ROWS[i % 4],
                                STRANGER.key_id) for i in range(4000)])
    assert engine.put_public_key(text(agent_row(under(AGENT, "upgraded-in-window"), STRANGER, STRANGERS,
                                                valid_from="1960-01-01T00:00:00Z",
                                                valid_until="2090-01-01T00:00:00Z"))) is None
    engine.close()
    upgraded = rodad_ovizara.Engine(db.dsn, "test-key")
    got = {t: in_force_at(upgraded, t) for t in ["1965-01-01T00:00:00Z", "1959-12-31T23:59:59.999Z",
                                                 "2026-09-01T12:00:00Z",
                                                 "2095-01-01T00:00:00Z"]}
    assert got == {"1965-01-01T00:00:00Z": True, "1959-12-31T23:59:59.999Z": False, "2026-09-01T12:00:00Z": True, "2095-01-01T00:00:00Z": False}


# A store an older build wrote (stores/key_rows_filed_apart.py: the stranger's row holding A's keys
# has ended) whose operator's row of A ends in a year past 9999, as that build kept a signed year
# ("+10000-…" on SQLite): the upgrade reads that end as later than any instant, so A's statement
# and its contribution are admitted.
FAR_END = {"sqlite": "+10000-01-01T00:00:00+00:00", "postgres": "10000-01-01T00:00:00Z"}


def test_a_row_an_older_build_kept_ending_past_9999_keeps_its_key_in_force_once_upgraded(backend, request, tmp_path):
    from key_rows_apart import contribute
    from test_signer_key_ids import open_dump

    def ending_past_9999(dsn):
        db = connect(dsn)
        db.execute(f"UPDATE {db.table('reruzuver', 'federation_keys')} SET valid_until = ? WHERE key_id = ?",
                   (FAR_END[backend], AGENT.key_id))

    engine, _ = open_dump("key_rows_filed_apart", backend, request, tmp_path, before_open=ending_past_9999)
    assert in_force_at(engine, "2026-09-01T12:00:00Z")
    assert contribute(engine) is None


# A row an older build filed under a key id as long as its indexes of the key's window ends held:
# the upgrade indexes it beside the ML-DSA-65 key's digest, and the store opens.
@pytest.mark.parametrize("length", [64, 512])
def test_an_upgraded_store_opens_beside_a_row_of_a_long_key_id(db, length):
    engine = rodad_ovizara.Engine(db.dsn, "test-key")
    register_filers(engine)
    assert engine.put_public_key(text(ROWS["operator's"](**ENDED))) is None
    as_before_the_spans(db)
    long_id = "upgraded-long-" + uuid.uuid4().hex * (length // 32)
    long_id = long_id[:length]
    filed = engine.put_public_key(text(agent_row(under(AGENT, long_id), STRANGER, STRANGERS,
                                                 valid_until="2090-01-01T00:00:00Z")))
    if filed is not None:
        pytest.skip(f"refused by the older indexes: {filed}")
    engine.close()
    engine.close()
    upgraded = rodad_ovizara.Engine(db.dsn, "test-key")
    assert upgraded.lookup_public_key(long_id) is not None
    assert in_force_at(upgraded, "2026-09-01T12:00:00Z")


# The spans' indexes rebuilt by a session of another time zone (a writer's, or the server's after
# its TimeZone changed) answer as those the migration built: a window across 1970, written
# in that session, holds the instants it holds in UTC.
@pytest.mark.parametrize("zone", ["Pacific/Kiritimati", "America/St_Johns", "Asia/Kathmandu"])
def test_the_spans_indexes_rebuilt_under_another_time_zone_answer_alike(db, zone):
    if db.kind != "postgres":
        pytest.skip("a PostgreSQL session's time zone")
    engine = rodad_ovizara.Engine(db.dsn, "test-key")
    register_filers(engine)
    assert engine.put_public_key(text(ROWS["operator's"](**ENDED))) is None
    db.execute(f"SET TimeZone = '{zone}'")
    copies_of_rows(db, {"key_id": "?", "pubkey_ed25519_base64": "?", "pubkey_ml_dsa_65_base64": "?",
                        "valid_from": "CAST(? AS timestamptz)",
                        "valid_until": "CAST(? AS timestamptz)"},
                   [("rv2-zoned-across-1970", AGENT.ed_pub, AGENT.ml_pub, "1969-12-31T23:00:00Z",
                     "1970-01-01T01:00:00Z", STRANGER.key_id)])
    db.execute("REINDEX TABLE reruzuver.federation_keys")
    got = {t: in_force_at(engine, t) for t in ["1969-12-31T23:30:00Z", "1970-01-01T00:59:59.999Z",
                                               "1970-01-01T01:00:00Z", "1969-12-31T22:59:59.999999Z"]}
    assert got == {"1969-12-31T23:30:00Z": True, "1970-01-01T00:59:59.999Z": True, "1970-01-01T01:00:00Z": False,
                   "1969-12-31T22:59:59.999999Z": False}


# A PostgreSQL store at migration 198 whose key table holds rows holding the agent's keys from an
# infinite start, or one past the year 292,000 (stores/key_rows_of_infinite_starts.py), which the
# release before could not upgrade ("cannot convert infinity to bigint"): this build upgrades it,
# every row it holds is placed (such a row in no span), and more such rows are filed beside them.
# A row from an infinite start is in force at no instant (no instant the engine reads names its
# start): the agent's statement is judged by the other rows holding its keys, and refused, the
# operator's row having ended.
def test_a_store_holding_rows_from_infinite_starts_upgrades_and_takes_more(request, tmp_path):
    from schema_catalogue import PG_VERSIONS
    from stores.key_rows_of_infinite_starts import INFINITE_STARTS
    from test_signer_key_ids import open_dump

    engine, dsn = open_dump("key_rows_of_infinite_starts", "postgres", request, tmp_path)
    db = connect(dsn)
    assert db.execute("SELECT max(version) FROM rodad_ovizara_schema_history").fetchone()[0] == PG_VERSIONS[-1]
    spans = "SELECT key_id, reruzuver.key_window_span_level(valid_from, valid_until), " \
            "reruzuver.key_window_span_node(valid_from, valid_until) FROM reruzuver.federation_keys WHERE key_id = ?"
    assert [db.execute(spans, (key_id,)).fetchone() for key_id, _, _ in INFINITE_STARTS] == [
        (key_id, None, None) for key_id, _, _ in INFINITE_STARTS]
    assert db.execute(spans, (AGENT.key_id,)).fetchone()[1] is not None
    copies_of_rows(db, {"key_id": "?", "valid_from": "CAST(? AS timestamptz)"},
                   [(f"{key_id}-again", start, key_id) for key_id, start, _ in INFINITE_STARTS])
    assert db.execute("SELECT count(*) FROM reruzuver.federation_keys WHERE key_id LIKE ?", ("%-again",)).fetchone()[0] == 3
    assert not in_force_at(engine, "2026-09-01T12:00:00Z")


# A row of A's keys from a start of a sign and a word ("-infinity"), ending after the operator's
# row ended, that the release before placed as from the earliest instant: once upgraded, the store
# answers A's contribution as a store that took the row after the upgrade does, naming the row
# whose window does not parse. SQLite's alone: PostgreSQL's seeks read such an end where they run.
@pytest.mark.parametrize("backend", ["sqlite"])
@pytest.mark.parametrize("filed", ["before the upgrade", "after it"])
def test_a_row_from_a_sign_alone_an_older_build_placed_answers_as_one_filed_after_the_upgrade(store, filed):
    from key_rows_apart import contribute

    engine, db = store
    register_filers(engine)
    assert engine.put_public_key(text(ROWS["operator's"](**ENDED))) is None
    assert engine.put_public_key(text(agent_row(under(AGENT, "rv2-from-a-sign"), STRANGER, STRANGERS,
                                                valid_from="2026-01-01T00:00:00Z",
                                                valid_until="2026-07-01T00:00:00Z"))) is None
    db.execute("UPDATE federation_keys SET valid_from = '-infinity' WHERE key_id = 'rv2-from-a-sign'")
    if filed == "before the upgrade":
        # The release before read the sign as the earliest of all.
        db.execute("UPDATE federation_key_windows SET valid_from_us = 0 WHERE key_id = 'rv2-from-a-sign'")
        db.execute("DELETE FROM schema_history WHERE version >= 261")
        engine.close()
        engine = rodad_ovizara.Engine(db.dsn, "test-key")
    assert not in_force_at(engine, "2026-09-01T12:00:00Z")
    refusal = contribute(engine)
    assert refusal.startswith("signature: author key is out of force: key's window does not parse ("), refusal
