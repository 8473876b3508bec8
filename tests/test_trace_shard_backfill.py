"""Trace rows stored before the dedup shard existed get their shard once the engine opens, in
batches that commit one by one: the open fills the first, the engine the rest in the background,
and ingest keeps deduplicating against the rows still waiting."""

import json
import time

import pytest

import rodad_ovizara as ro
from trace_signing import Key, batch, register, sign, unsigned_trace

BATCH = 5000
AGENT = Key(11, "agent-key-11")


def shard(agent, trace_id, thought_id, event_type, attempt):
    """FNV-1a 64 over the dedup fields, each followed by a zero byte; its low six bits."""
    data = b"".join(f.encode() + b"\0" for f in (agent or "", trace_id, thought_id, event_type))
    data += attempt.to_bytes(4, "little") + b"\0"
    h = 0xCBF29CE484222325
    for byte in data:
        h = ((h ^ byte) * 0x100000001B3) % 2**64
    return h % 64


def insert_events(db, rows):
    """Rows of (agent_id_hash, trace_id, thought_id, event_type, attempt_index), no shard key."""
    ts = "2026-01-01T00:00:00Z" if db.kind == "sqlite" else "2026-01-01 00:00:00+00"
    sql = (f"INSERT INTO {db.table('reruzuver', 'trace_events')} (agent_id_hash, trace_id, thought_id, event_type, "
           "attempt_index, ts, trace_level, payload) VALUES (?, ?, ?, ?, ?, ?, 'generic', '{}')")
    db.insert_many(sql, [(*row, ts) for row in rows])


def unsharded(db):
    return db.execute(f"SELECT count(*) FROM {db.table('reruzuver', 'trace_events')} "
                      "WHERE shard_key IS NULL").fetchone()[0]


def wait_until(condition, seconds=60):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.05)


def refuse_shard_updates_of(db, trace_id):
    events = db.table("reruzuver", "trace_events")
    if db.kind == "sqlite":
        db.execute(f"CREATE TRIGGER refuse_boom BEFORE UPDATE OF shard_key ON {events} "
                   f"WHEN NEW.trace_id = '{trace_id}' BEGIN SELECT RAISE(ABORT, 'boom refused'); END")
    else:
        db.execute("CREATE FUNCTION refuse_boom() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                   f"IF NEW.trace_id = '{trace_id}' THEN RAISE EXCEPTION 'boom refused'; END IF; RETURN NEW; END $$")
        db.execute(f"CREATE TRIGGER refuse_boom BEFORE UPDATE ON {events} FOR EACH ROW EXECUTE FUNCTION refuse_boom()")


def allow_shard_updates(db):
    db.execute(f"DROP TRIGGER refuse_boom{'' if db.kind == 'sqlite' else ' ON ' + db.table('reruzuver', 'trace_events')}")


def stored_shards(db):
    return {tuple(r[:5]): r[5] for r in db.execute(
        f"SELECT agent_id_hash, trace_id, thought_id, event_type, attempt_index, shard_key "
        f"FROM {db.table('reruzuver', 'trace_events')}").fetchall()}


def test_rows_without_a_shard_get_it_at_the_next_open(db):
    rows = [("agent", f"t{i}", "th", "LLM_CALL", i % 3) for i in range(2 * BATCH + 1)]
    special = [(None, "t1", "th1", "complete_trace", 0), ("x", "tm", "thm", "LLM_CALL", -1)]
    insert_events(db, rows + special)
    ro.Engine(db.dsn, "k")
    wait_until(lambda: unsharded(db) == 0)
    ro.reset_engine()
    shards = stored_shards(db)
    assert len(shards) == len(rows) + 2
    assert [row for row in rows if shards[row] != shard(*row)] == []
    assert shards[special[0]] == 4
    # A negative attempt index is taken as 0.
    assert shards[special[1]] == shard("x", "tm", "thm", "LLM_CALL", 0)


def test_a_failing_first_batch_fails_the_open(db):
    refuse_shard_updates_of(db, "zz-boom")
    insert_events(db, [("agent", "zz-boom", "th", "LLM_CALL", 0)] + [("agent", f"t{i}", "th", "LLM_CALL", 0)
                                                                      for i in range(10)])
    with pytest.raises(RuntimeError) as exc:
        ro.Engine(db.dsn, "k")
    prefix = ("migrations: backend: backfill trace shard_key: " if db.kind == "sqlite"
              else "migrations: backend: backfill update: ")
    assert str(exc.value).startswith(prefix) and "boom refused" in str(exc.value)
    assert unsharded(db) == 11


def test_a_failing_later_batch_keeps_the_batches_before_it_and_the_next_open_resumes(db, capfd):
    refuse_shard_updates_of(db, "zz-boom")
    # The refused row comes after the first batch whether rows are read in insertion or index order.
    rows = [("agent", f"t{i}", "th", "LLM_CALL", 0) for i in range(BATCH + 2000)]
    insert_events(db, rows[:BATCH + 1000] + [("agent", "zz-boom", "th", "LLM_CALL", 0)] + rows[BATCH + 1000:])
    capfd.readouterr()
    # The open fills one batch; the engine serves while the rest is filled, and a batch that
    # fails is rolled back whole and logged, not half-written.
    ro.Engine(db.dsn, "k")
    wait_until(lambda: "trace shard_key backfill stopped" in capfd.readouterr().err)
    events = db.table("reruzuver", "trace_events")
    if db.kind == "postgres":
        assert unsharded(db) == len(rows) + 1 - BATCH
    else:
        # A SQLite batch commits early once a call has waited behind one of its steps (the open's
        # own background reads are such calls), so the failing batch may have covered fewer rows:
        # the refused row stays unsharded, the open's batch stays written. That a failing batch is
        # rolled back whole is held by the store's own test of the batch, where no call comes.
        assert 1 <= unsharded(db) <= len(rows) + 1 - BATCH
        assert db.execute(f"SELECT shard_key FROM {events} WHERE trace_id = 'zz-boom'").fetchone() == (None,)
    ro.reset_engine()
    allow_shard_updates(db)
    ro.Engine(db.dsn, "k")
    wait_until(lambda: unsharded(db) == 0)
    shards = stored_shards(db)
    assert [row for row in rows if shards[row] != shard(*row)] == []


def test_ingest_meets_rows_the_backfill_has_not_reached(db, capfd):
    """A resent trace whose stored rows still lack their shard is stored once, and reads answer."""
    events = db.table("reruzuver", "trace_events")
    insert_events(db, [("agent", f"t{i}", "th", "LLM_CALL", 0) for i in range(BATCH)])
    engine = ro.Engine(db.dsn, "k")
    register(engine, AGENT)
    trace = unsigned_trace(trace_id="resent", n=3)
    for step in trace["components"]:
        step["data"]["attempt_index"] = 0
    body = batch(sign(trace, AGENT))
    assert engine.receive_and_vazariv(body)["trace_events_inserted"] == 3
    ro.reset_engine()
    stored = db.execute(f"SELECT event_id, shard_key, event_type FROM {events} WHERE trace_id = 'resent' "
                        "ORDER BY event_id").fetchall()
    # Every row becomes a row of an older version. The open fills the first BATCH of them; the
    # background batch after it fails on the refused row, so the trace's rows keep no shard.
    db.execute(f"UPDATE {events} SET shard_key = NULL")
    insert_events(db, [("agent", "zz-boom", "th", "LLM_CALL", 0)])
    refuse_shard_updates_of(db, "zz-boom")
    capfd.readouterr()
    engine = ro.Engine(db.dsn, "k")
    wait_until(lambda: "trace shard_key backfill stopped" in capfd.readouterr().err)
    assert unsharded(db) == 4
    assert engine.receive_and_vazariv(body)["trace_events_conflicted"] == 3
    assert db.execute(f"SELECT event_id, shard_key, event_type FROM {events} WHERE trace_id = 'resent' "
                      "ORDER BY event_id").fetchall() == stored
    detail = json.loads(engine.get_trace_detail("resent"))
    assert [c["event_type"] for c in detail["components"]] == [event_type for _, _, event_type in stored]
    ro.reset_engine()
    allow_shard_updates(db)
    ro.Engine(db.dsn, "k")
    wait_until(lambda: unsharded(db) == 0)


def test_each_batch_is_written_by_one_statement(pg_database):
    # PostgreSQL alone can count statements from inside the database; the SQLite backfill is one
    # UPDATE per batch by construction (the shard is a SQL function there).
    import psycopg

    from dbaccess import Db

    with psycopg.connect(pg_database, autocommit=True) as conn:
        db = Db("postgres", conn, pg_database)
        db.execute("CREATE TABLE update_statements (n int)")
        db.execute("CREATE FUNCTION count_update() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                   "INSERT INTO update_statements VALUES (1); RETURN NULL; END $$")
        db.execute("CREATE TRIGGER count_update AFTER UPDATE ON reruzuver.trace_events "
                   "FOR EACH STATEMENT EXECUTE FUNCTION count_update()")
        rows = [("agent", f"t{i}", "th", "LLM_CALL", 0) for i in range(2 * BATCH + 1)]
        insert_events(db, rows)
        ro.Engine(pg_database, "k")
        wait_until(lambda: unsharded(db) == 0)
        ro.reset_engine()
        assert db.execute("SELECT count(*) FROM update_statements").fetchone()[0] == 3
        shards = stored_shards(db)
        assert [row for row in rows if shards[row] != shard(*row)] == []
