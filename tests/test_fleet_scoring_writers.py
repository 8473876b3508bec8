"""The fleet answer and the cached scores beside writers the engine does not run: a process of an
older build still running while the store is upgraded, which folds roll-up rows in its own way, and
a writer beside the engine that changes, moves and deletes event rows in place. After each such
write the fleet answer equals each agent's single-agent read, and no cached score outlives it, on
both back-ends."""

import json
import random
import threading
import time

import pytest

import rodad_ovizara

from dbaccess import connect
from test_fleet_scoring import CR, DAY, fleet, single
from test_signer_key_ids import open_dump
from trace_rows import EVENT_DEFAULTS, _value, at, event, insert, sqlite_ts, window

ROLLUP = ("reruzuver", "trace_events_factor_rollup_1h")
# What a build before the fold's version column writes of a row: no count of the traces that span
# hours, and no version.
OLDER_COLUMNS = ("bucket_start, agent_id_hash, deployment_domain, cohort_scope, cohort_target_id, trace_count, "
                 "csdma_sum, csdma_n, k_eff_sum, k_eff_n, correlation_risk_sum, correlation_risk_n, "
                 "override_trace_count, fragility_trace_count, conscience_fail_trace_count, entropy_fail_trace_count, "
                 "coherence_fail_trace_count, optimization_veto_fail_trace_count, "
                 "epistemic_humility_fail_trace_count, audit_seq_trace_count, audit_sig_trace_count")


def older_build_folds(db):
    """The roll-up as a process of the older build leaves it when it folds after this one: the same
    counts per row, written without the columns that build does not know."""
    table = db.table(*ROLLUP)
    rows = db.execute(f"SELECT {OLDER_COLUMNS} FROM {table}").fetchall()
    db.execute(f"DELETE FROM {table}")
    marks = ", ".join("?" for _ in OLDER_COLUMNS.split(", "))
    for row in rows:
        db.execute(f"INSERT INTO {table} ({OLDER_COLUMNS}) VALUES ({marks})", row)


def across_the_hour(db):
    """Alice's one trace with events on both sides of 11:00, and two traces of Bob's."""
    event(db, "across", at(-3600 - 600), event_type=CR, agent_id_hash="alice", thought_id="th-a1",
          payload={"action_was_overridden": True})
    event(db, "across", at(-3600 + 600), event_type=CR, agent_id_hash="alice", thought_id="th-a2",
          audit_signature="s-1")
    for i in range(2):
        event(db, f"b-{i}", at(-7000 + 600 * i), event_type=CR, agent_id_hash="bob", thought_id=f"th-b{i}",
              payload={"action_was_overridden": i == 0})


# An older process still running makes the first fleet call after the upgrade, or folds after this
# build did: its rows are folded again, and the trace across the hour is counted once, as in every
# process. Where its rows land after this build's fold took the marks they leave and before its
# read of the roll-up (on PostgreSQL, another process's fold committing in between; a mark taken
# stands for it here), the call still counts the trace once. The control: this build folds first
# and alone.
@pytest.mark.parametrize("older_folds", [None, "after", "before the read"])
def test_rows_an_older_build_folds_are_not_summed(store, older_folds):
    engine, db = store
    hashes = ["alice", "bob"]
    across_the_hour(db)
    want = {"alice": (1, 1, 0, 1), "bob": (2, 1, 0, 0)}
    assert fleet(engine, hashes, DAY) == want
    if older_folds:
        older_build_folds(db)
    if older_folds == "before the read":
        db.execute(f"DELETE FROM {db.table('reruzuver', 'trace_events_factor_rollup_stale')}")
    for how in ("batch", "stream"):
        assert fleet(engine, hashes, DAY, how) == want
    rodad_ovizara.reset_engine()
    engine = rodad_ovizara.Engine(db.dsn, "test-key")
    assert fleet(engine, hashes, DAY) == single(engine, hashes, DAY) == want
    if older_folds == "after":  # the rows the older process wrote were folded again, not only read around
        (older_rows,) = db.execute(f"SELECT COUNT(*) FROM {db.table(*ROLLUP)} WHERE fold_version < 1").fetchone()
        assert older_rows == 0


# The same on a store where that process of the older release made the first fleet call after the
# release before this build had migrated it (stores/rollup_folded_by_an_older_process.py): this
# build's upgrade folds the roll-up again, and the trace across the hour is counted once.
def test_a_store_an_older_process_folded_after_its_upgrade_counts_a_trace_once(backend, request, tmp_path):
    engine, dsn = open_dump("rollup_folded_by_an_older_process", backend, request, tmp_path)
    hashes = ["alice", "bob"]
    assert fleet(engine, hashes, DAY) == single(engine, hashes, DAY) == {"alice": (1, 1, 0, 1), "bob": (2, 1, 0, 0)}
    db = connect(dsn)
    (older_rows,) = db.execute(f"SELECT COUNT(*) FROM {db.table(*ROLLUP)} WHERE fold_version < 1").fetchone()
    assert older_rows == 0
    db.conn.close()


def set_sql(db, column):
    return f"{column} = ?::jsonb" if db.kind == "postgres" and column == "payload" else f"{column} = ?"


def change(db, event_id, **values):
    """A writer beside the engine changes the event in place."""
    sets = ", ".join(set_sql(db, c) for c in values)
    params = [sqlite_ts(v) if db.kind == "sqlite" and c == "ts" else json.dumps(v) if c == "payload" else v
              for c, v in values.items()]
    db.execute(f"UPDATE {db.table('reruzuver', 'trace_events')} SET {sets} WHERE event_id = ?", [*params, event_id])


HOUR = 3600
W = window(at(-6 * HOUR), at(-4 * HOUR))


# A cached score is not served after a writer beside the engine changes what it counts in place
# (the event's time, its payload, its agent or scope), deletes it or puts another row in its place
# under the same id, for a fleet call and for a single agent whose later event keeps the latest
# time and the count as they were. The control: a change of a column no score reads (the
# pipeline's classifications) leaves the cached answer served.
@pytest.mark.parametrize("how, values, want", [
    ("fleet", dict(ts=at(-10 * HOUR)), (0, 0, 0, 0)),
    ("single", dict(ts=at(-10 * HOUR)), (1, 0, 0, 0)),
    ("single", dict(payload={"action_was_overridden": False}), (2, 0, 0, 0)),
    ("fleet", dict(agent_id_hash="c"), (0, 0, 0, 0)),
    ("single", dict(cohort_scope="self", cohort_target_id="a-key"), (1, 0, 0, 0)),
    ("single", "deleted", (1, 0, 0, 0)),
    ("single", "replaced", (2, 0, 0, 0)),
    ("single", "uncounted", (1, 0, 0, 0)),
    ("single", "classified", (2, 1, 0, 0)),
])
def test_a_cached_score_follows_a_write_beside_the_engine(store, how, values, want):
    engine, db = store
    changed = event(db, "a-1", at(-5 * HOUR + 600), event_type=CR, agent_id_hash="a", thought_id="th-a1",
                    payload={"action_was_overridden": True})
    event(db, "b-1", at(-5 * HOUR + 900), event_type=CR, agent_id_hash="b", thought_id="th-b1")
    if how == "single":
        event(db, "a-2", at(-4 * HOUR - 60), event_type=CR, agent_id_hash="a", thought_id="th-a2")
    read = (lambda: fleet(engine, ["a", "b"], W)["a"]) if how == "fleet" else (lambda: single(engine, ["a"], W)["a"])
    before = (1, 1, 0, 0) if how == "fleet" else (2, 1, 0, 0)
    assert read() == read() == before  # the second from the cache
    if values == "uncounted":  # the store's count of such writes goes first, then the event's time
        db.execute(f"DELETE FROM {db.table('reruzuver', 'trace_events_changes')}")
        values = dict(ts=at(-10 * HOUR))
    if values in ("deleted", "replaced"):
        db.execute(f"DELETE FROM {db.table('reruzuver', 'trace_events')} WHERE event_id = ?", (changed,))
    if values == "replaced":  # under the same id, time and count, no longer overridden
        insert(db, "trace_events", dict(EVENT_DEFAULTS, event_id=changed, trace_id="a-1", ts=at(-5 * HOUR + 600),
                                        event_type=CR, agent_id_hash="a", thought_id="th-a1",
                                        payload={"action_was_overridden": False}))
    if values == "classified":
        column = "classifications = ?::jsonb" if db.kind == "postgres" else "classifications = ?"
        db.execute(f"UPDATE {db.table('reruzuver', 'trace_events')} SET {column} WHERE event_id = ?",
                   (json.dumps({"k": 1}), changed))
        # a column no score reads keeps the cached answer
        assert json.loads(engine.aggregate_scoring_factors("a", W))["cache_hit"] is True
    elif isinstance(values, dict):
        change(db, changed, **values)
    assert read() == want
    rodad_ovizara.reset_engine()
    engine = rodad_ovizara.Engine(db.dsn, "test-key")
    assert fleet(engine, ["a", "b"], W)["a"] == single(engine, ["a"], W)["a"] == want


AGENTS = ["alice", "bob", "carol"]
DAY_HOURS = window(at(-12 * HOUR), at(0))


def random_writes(db, rng, count, older=True):
    """`count` writes of a writer beside the engine: inserts, moves to another hour, scope flips
    and deletes, with now and then an older process folding the roll-up in its own way."""
    events = []
    table = db.table("reruzuver", "trace_events")
    for n in range(count):
        op = rng.choice(["insert", "insert", "move", "move", "scope", "delete", "older"] if older else
                        ["insert", "insert", "move", "move", "scope", "delete"])
        if op == "insert" or not events:
            agent = rng.choice(AGENTS)
            events.append(event(db, f"t-{n}", at(-rng.randrange(1, 12 * HOUR)), event_type=CR, agent_id_hash=agent,
                                thought_id=f"th-{n}", payload={"action_was_overridden": rng.random() < 0.5},
                                audit_signature="s" if rng.random() < 0.3 else None))
        elif op == "move":
            change(db, rng.choice(events), ts=at(-rng.randrange(1, 12 * HOUR)))
        elif op == "scope":
            eid = rng.choice(events)
            (scope,) = db.execute(f"SELECT cohort_scope FROM {table} WHERE event_id = ?", (eid,)).fetchone()
            change(db, eid, cohort_scope="self" if scope == "federation" else "federation",
                   cohort_target_id="k" if scope == "federation" else None)
        elif op == "delete":
            eid = events.pop(rng.randrange(len(events)))
            db.execute(f"DELETE FROM {table} WHERE event_id = ?", (eid,))
        else:
            older_build_folds(db)
        yield op


# A writer's random sequence of 40 writes beside the engine, with a fleet call after each: every
# fleet answer, and its cached repeat, is each agent's single-agent read, for a few seeds.
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_writes_beside_the_engine_keep_the_fleet_answer(store, seed):
    engine, db = store
    rng = random.Random(seed)
    for n, op in enumerate(random_writes(db, rng, 40)):
        want = single(engine, AGENTS, DAY_HOURS)
        assert fleet(engine, AGENTS, DAY_HOURS) == want, (n, op)
    assert fleet(engine, AGENTS, DAY_HOURS) == single(engine, AGENTS, DAY_HOURS)


def rewrite(db, how, event_id, row):
    """A writer beside the engine (a restore or sync tool) writes `row` over the event `event_id`:
    SQLite's INSERT OR REPLACE, PostgreSQL's MERGE ("rewrite"), the same without the id, meeting the
    row by its dedup key ("rewrite by key": SQLite's INSERT OR REPLACE, PostgreSQL's insert that
    updates the row it meets there), the same under the free id 0 ("rewrite by key under a free id"),
    an insert that updates the row it meets ("upsert", the same time on PostgreSQL, whose key holds
    it), or an UPDATE."""
    table = db.table("reruzuver", "trace_events")
    columns = list(row)
    marks = ", ".join("?::jsonb" if c == "payload" and db.kind == "postgres" else "?" for c in columns)
    values = [_value(db, c, row[c]) for c in columns]
    sets = ", ".join(set_sql(db, c) for c in columns)
    excluded = ", ".join(f"{c} = excluded.{c}" for c in columns)
    if how == "update":
        db.execute(f"UPDATE {table} SET {sets} WHERE event_id = ?", [*values, event_id])
    elif how.startswith("rewrite by key"):
        free = how.endswith("under a free id")
        named, given = ("event_id, ", "0, ") if free else ("", "")
        if db.kind == "sqlite":
            db.execute(f"INSERT OR REPLACE INTO {table} ({named}{', '.join(columns)}) VALUES ({given}{marks})", values)
        else:
            db.execute(f"INSERT INTO {table} ({named}{', '.join(columns)}) VALUES ({given}{marks}) ON CONFLICT "
                       f"(shard_key, agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts) DO UPDATE SET "
                       f"{excluded}", values)
    elif how == "rewrite" and db.kind == "sqlite":
        db.execute(f"INSERT OR REPLACE INTO {table} (event_id, {', '.join(columns)}) VALUES (?, {marks})",
                   [event_id, *values])
    elif how == "rewrite":
        db.execute(f"MERGE INTO {table} t USING (SELECT ?::bigint AS event_id) s ON t.event_id = s.event_id WHEN "
                   f"MATCHED THEN UPDATE SET {sets}", [event_id, *values])
    else:
        target = "event_id" if db.kind == "sqlite" else "event_id, ts"
        db.execute(f"INSERT INTO {table} (event_id, {', '.join(columns)}) VALUES (?, {marks}) ON CONFLICT ({target}) "
                   f"DO UPDATE SET {excluded}", [event_id, *values])


# A writer beside the engine writes alice's overridden trace a-1 over its row, under the same id,
# no longer overridden, moved from 09:10 to 11:10 or left at 09:10: on SQLite by INSERT OR REPLACE,
# which takes the old row away without its delete triggers, on PostgreSQL by MERGE, and on both by
# an insert that updates the row it meets. The fleet answers and the single-agent reads of the hour
# the row left and of the morning follow the rows, cached before or not, in a fresh engine too. The
# controls: the same change by UPDATE, and the row met by its dedup key instead, which takes a new
# id in the same hour, as the insert's own mark and the watermark follow. Met by its dedup key
# under an id below every other row's, the row's change moves neither the newest id nor the count.
@pytest.mark.parametrize("how, moved", [
    ("rewrite", True), ("rewrite", False), ("rewrite by key", False), ("rewrite by key under a free id", False),
    ("upsert", False), ("update", True), ("update", False),
])
def test_a_row_rewritten_under_its_id_is_counted_where_it_is(store, how, moved):
    engine, db = store
    a1 = dict(EVENT_DEFAULTS, trace_id="a-1", ts=at(-3 * HOUR + 600), event_type=CR, agent_id_hash="alice",
              thought_id="th-a1", payload={"action_was_overridden": True}, shard_key=3)
    eid = insert(db, "trace_events", a1)
    event(db, "a-2", at(-2 * HOUR + 1800), event_type=CR, agent_id_hash="alice", thought_id="th-a2")
    event(db, "b-1", at(-3 * HOUR + 1800), event_type=CR, agent_id_hash="bob", thought_id="th-b1")
    hour, morning = window(at(-3 * HOUR), at(-2 * HOUR)), window(at(-4 * HOUR), at(0))
    hashes = ["alice", "bob"]
    for win, alice in ((hour, (1, 1, 0, 0)), (morning, (2, 1, 0, 0))):
        for _ in range(2):  # the second from the cache
            assert fleet(engine, hashes, win) == single(engine, hashes, win) == {"alice": alice, "bob": (1, 0, 0, 0)}
    rewrite(db, how, eid, dict(a1, ts=at(-HOUR + 600) if moved else a1["ts"], payload={"action_was_overridden": False}))
    want = {hour: {"alice": (0, 0, 0, 0) if moved else (1, 0, 0, 0), "bob": (1, 0, 0, 0)},
            morning: {"alice": (2, 0, 0, 0), "bob": (1, 0, 0, 0)}}
    (rows,) = db.execute(f"SELECT COUNT(*) FROM {db.table('reruzuver', 'trace_events')}").fetchone()
    assert rows == 3
    for win in (hour, morning):
        assert fleet(engine, hashes, win) == single(engine, hashes, win) == want[win], win
    rodad_ovizara.reset_engine()
    engine = rodad_ovizara.Engine(db.dsn, "test-key")
    for win in (hour, morning):
        assert fleet(engine, hashes, win) == single(engine, hashes, win) == want[win], win



# A writer beside the engine changes alice's trace a-1 in place three times, each change a
# transaction of its own on the one connection, the answers read (and cached) between them: each
# change is counted as the first was, so the fleet answers and the single-agent reads follow every one.
@pytest.mark.parametrize("how", ["update", "upsert"])
def test_every_change_in_place_a_writers_connection_commits_is_counted(store, how):
    engine, db = store
    a1 = dict(EVENT_DEFAULTS, trace_id="a-1", ts=at(-3 * HOUR + 600), event_type=CR, agent_id_hash="alice",
              thought_id="th-a1", payload={"action_was_overridden": True}, shard_key=3)
    eid = insert(db, "trace_events", a1)
    hour, hashes = window(at(-3 * HOUR), at(-2 * HOUR)), ["alice"]
    for changes, overridden in enumerate((True, False, True, False)):
        if changes:
            rewrite(db, how, eid, dict(a1, payload={"action_was_overridden": overridden}))
        for _ in range(2):  # the second from the cache
            assert fleet(engine, hashes, hour) == single(engine, hashes, hour) == {
                "alice": (1, int(overridden), 0, 0)}, overridden

# A writer moves alice's trace a-2 under the id of her overridden trace a-1: by SQLite's UPDATE OR
# REPLACE, which takes a-1 away without its delete triggers, and, as the control on both back-ends
# (PostgreSQL has no such write), by a delete of a-1 and the same update. The fleet answers and the
# single-agent reads follow the rows, cached before or not.
@pytest.mark.parametrize("how", ["update or replace", "delete and update"])
def test_a_row_moved_onto_another_rows_id_takes_its_place(store, how):
    engine, db = store
    table = db.table("reruzuver", "trace_events")
    a1 = event(db, "a-1", at(-3 * HOUR + 600), event_type=CR, agent_id_hash="alice", thought_id="th-a1",
               payload={"action_was_overridden": True})
    a2 = event(db, "a-2", at(-2 * HOUR + 1800), event_type=CR, agent_id_hash="alice", thought_id="th-a2")
    event(db, "b-1", at(-3 * HOUR + 1800), event_type=CR, agent_id_hash="bob", thought_id="th-b1")
    hour, morning = window(at(-3 * HOUR), at(-2 * HOUR)), window(at(-4 * HOUR), at(0))
    hashes = ["alice", "bob"]
    for win in (hour, morning):
        assert fleet(engine, hashes, win) == single(engine, hashes, win)
    if how == "update or replace" and db.kind == "sqlite":
        db.execute(f"UPDATE OR REPLACE {table} SET event_id = ? WHERE event_id = ?", (a1, a2))
    else:
        db.execute(f"DELETE FROM {table} WHERE event_id = ?", (a1,))
        db.execute(f"UPDATE {table} SET event_id = ? WHERE event_id = ?", (a1, a2))
    want = {hour: {"alice": (0, 0, 0, 0), "bob": (1, 0, 0, 0)}, morning: {"alice": (1, 0, 0, 0), "bob": (1, 0, 0, 0)}}
    for win in (hour, morning):
        assert fleet(engine, hashes, win) == single(engine, hashes, win) == want[win], win


# A writer beside the engine inserts a step of alice's into an hour already marked (her step written
# after the hour was folded, the mark not yet taken) with a conflict clause of SQLite's own, which
# overrides the clause of every statement its triggers run: the write lands, and the fleet answers and
# the single-agent reads count it, cached before or not. The control on both back-ends (PostgreSQL has
# no such clause): a plain INSERT.
@pytest.mark.parametrize("clause", ["", "OR ABORT", "OR FAIL", "OR ROLLBACK"])
def test_a_writers_insert_into_a_marked_hour_lands_whatever_its_conflict_clause(store, clause):
    engine, db = store
    if clause and db.kind != "sqlite":
        pytest.skip("PostgreSQL has no conflict clause of the statement; the plain INSERT runs there")
    hour, hashes = window(at(-3 * HOUR), at(-2 * HOUR)), ["alice", "bob"]
    event(db, "a-1", at(-3 * HOUR + 600), event_type=CR, agent_id_hash="alice", thought_id="th-a1")
    event(db, "b-1", at(-3 * HOUR + 900), event_type=CR, agent_id_hash="bob", thought_id="th-b1")
    for _ in range(2):  # the second from the cache
        assert fleet(engine, hashes, hour) == single(engine, hashes, hour) == {
            "alice": (1, 0, 0, 0), "bob": (1, 0, 0, 0)}
    event(db, "a-2", at(-3 * HOUR + 1200), event_type=CR, agent_id_hash="alice", thought_id="th-a2")
    stale = db.table("reruzuver", "trace_events_factor_rollup_stale")
    assert db.execute(f"SELECT agent_id_hash FROM {stale}").fetchall() == [("alice",)]
    insert(db, "trace_events", dict(EVENT_DEFAULTS, trace_id="a-3", ts=at(-3 * HOUR + 1800), event_type=CR,
                                    agent_id_hash="alice", thought_id="th-a3",
                                    payload={"action_was_overridden": True}), verb=f"INSERT {clause}".rstrip())
    (rows,) = db.execute(f"SELECT COUNT(*) FROM {db.table('reruzuver', 'trace_events')} "
                         "WHERE agent_id_hash = 'alice'").fetchone()
    assert rows == 3
    want = {"alice": (3, 1, 0, 0), "bob": (1, 0, 0, 0)}
    assert fleet(engine, hashes, hour) == single(engine, hashes, hour) == want
    rodad_ovizara.reset_engine()
    engine = rodad_ovizara.Engine(db.dsn, "test-key")
    assert fleet(engine, hashes, hour) == single(engine, hashes, hour) == want


def alice_rows(hours, first):
    """Alice's steps, one in each of `hours` hours, in an order of the hours unlike theirs, so that
    the rows' order in the table and in their marks are not the hours' order."""
    order = list(range(hours))
    random.Random(first).shuffle(order)
    return [dict(EVENT_DEFAULTS, trace_id=f"r-{first}-{h}", ts=at(-(h + 1) * HOUR + 60), event_type=CR,
                 agent_id_hash="alice", thought_id=f"th-r-{first}-{h}", payload={"action_was_overridden": h % 2 == 0})
            for h in order]


# A writer beside the engine updates and deletes many of alice's rows, over many hours, with one
# statement each, while fleet calls fold those hours: neither side fails (on PostgreSQL the writer's
# triggers and the fold met over the hours' marks), and once the writer stops the fleet answer is
# the rows'. Each side stops after its rounds or a bounded time. The control: the writer inserts.
@pytest.mark.parametrize("writes", ["update and delete", "insert"])
def test_a_writers_many_rows_beside_fleet_calls_fail_neither(store, writes):
    engine, db = store
    hashes = ["alice", "bob"]
    day = window(at(-50 * HOUR), at(0))
    for row in alice_rows(48, 0):
        insert(db, "trace_events", row)
    event(db, "b-1", at(-5 * HOUR), event_type=CR, agent_id_hash="bob", thought_id="th-b1")
    fleet(engine, hashes, day)
    table = db.table("reruzuver", "trace_events")
    failures, stop = [], threading.Event()
    deadline = time.monotonic() + 60

    def write():
        writer = connect(db.dsn)  # a connection of the writer's thread
        if writer.kind == "sqlite":
            writer.conn.execute("PRAGMA busy_timeout = 30000")
        try:
            for n in range(1, 61):
                if stop.is_set() or time.monotonic() > deadline:
                    break
                if writes == "insert":
                    for row in alice_rows(48, n):
                        insert(writer, "trace_events", row)
                    continue
                flag = "true" if n % 2 else "false"
                payload = "?::jsonb" if writer.kind == "postgres" else "?"
                writer.execute(f"UPDATE {table} SET payload = {payload} WHERE agent_id_hash = 'alice'",
                               (f'{{"action_was_overridden": {flag}}}',))
                writer.execute(f"DELETE FROM {table} WHERE agent_id_hash = 'alice' AND trace_id LIKE ?",
                               (f"r-{n - 1}-%",))
                for row in alice_rows(48, n):
                    insert(writer, "trace_events", row)
        except Exception as e:  # noqa: BLE001 - the failure is the finding
            failures.append(("writer", repr(e)))
        finally:
            stop.set()
            writer.conn.close()

    def call():
        try:
            while not stop.is_set() and time.monotonic() < deadline:
                fleet(engine, hashes, day)
        except Exception as e:  # noqa: BLE001
            failures.append(("fleet", repr(e)))
            stop.set()

    threads = [threading.Thread(target=write), threading.Thread(target=call)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads)
    assert failures == []
    assert fleet(engine, hashes, day) == single(engine, hashes, day)


# Two writers beside the engine change rows in place: the first leaves its transaction open after
# changing alice's row, the second changes bob's, and the first then changes bob's row too. The
# second neither waits for the first to commit nor meets it in a deadlock (on PostgreSQL the count
# of such writes is taken at commit, not held from the first write on; SQLite's writers wait for
# its one write lock instead), a fleet call while the first is open answers the rows committed,
# and once it commits no cached answer outlives either write, nor a TRUNCATE after a change in
# the same transaction.
def test_a_writers_open_change_holds_back_no_other_writer(store):
    engine, db = store
    a1 = event(db, "a-1", at(-5 * HOUR + 600), event_type=CR, agent_id_hash="a", thought_id="th-a1",
               payload={"action_was_overridden": True})
    b1 = event(db, "b-1", at(-5 * HOUR + 900), event_type=CR, agent_id_hash="b", thought_id="th-b1",
               payload={"action_was_overridden": True})
    hashes = ["a", "b"]
    assert fleet(engine, hashes, W) == single(engine, hashes, W) == {"a": (1, 1, 0, 0), "b": (1, 1, 0, 0)}
    table = db.table("reruzuver", "trace_events")
    payload = "?::jsonb" if db.kind == "postgres" else "?"
    cleared = json.dumps({"action_was_overridden": False})
    first = connect(db.dsn)
    failures = []

    def change_b():
        second = connect(db.dsn)  # a connection of the second writer's thread
        second.execute("PRAGMA busy_timeout = 30000" if db.kind == "sqlite" else "SET lock_timeout = '10s'")
        try:
            second.execute(f"UPDATE {table} SET payload = {payload} WHERE event_id = ?", (cleared, b1))
        except Exception as e:  # noqa: BLE001 - the failure is the finding
            failures.append(("second", repr(e)))
        finally:
            second.conn.close()

    try:
        first.execute("BEGIN IMMEDIATE" if db.kind == "sqlite" else "BEGIN")
        first.execute(f"UPDATE {table} SET payload = {payload} WHERE event_id = ?", (cleared, a1))
        assert fleet(engine, hashes, W) == {"a": (1, 1, 0, 0), "b": (1, 1, 0, 0)}
        writer = threading.Thread(target=change_b)
        writer.start()
        writer.join(1 if db.kind == "postgres" else 0.3)
        assert not writer.is_alive() or db.kind == "sqlite", "the second writer waits for the first one's commit"
        try:
            first.execute(f"UPDATE {table} SET ts = ? WHERE event_id = ?",
                          (sqlite_ts(at(-5 * HOUR + 1200)) if db.kind == "sqlite" else at(-5 * HOUR + 1200), b1))
            first.execute("COMMIT")
        except Exception as e:  # noqa: BLE001
            failures.append(("first", repr(e)))
        writer.join(30)
    finally:
        first.conn.close()
    assert failures == []
    want = {"a": (1, 0, 0, 0), "b": (1, 0, 0, 0)}
    assert fleet(engine, hashes, W) == single(engine, hashes, W) == want
    rodad_ovizara.reset_engine()
    engine = rodad_ovizara.Engine(db.dsn, "test-key")
    assert fleet(engine, hashes, W) == single(engine, hashes, W) == want
    # a change in place and then a TRUNCATE in one transaction: what waits for its commit is not
    # on the table the TRUNCATE takes
    db.execute("BEGIN")
    db.execute(f"DELETE FROM {table} WHERE event_id = ?", (a1,))
    db.execute(f"TRUNCATE {table}" if db.kind == "postgres" else f"DELETE FROM {table}")
    db.execute("COMMIT")
    assert fleet(engine, hashes, W) == single(engine, hashes, W) == {"a": (0, 0, 0, 0), "b": (0, 0, 0, 0)}


# The engine's erasure of one agent's traces, beside a writer beside the engine whose transaction
# is left open after changing another agent's row in place, finishes without waiting for it (on
# SQLite it waits for the one write lock instead), and the fleet answer and the single-agent reads
# then follow both.
def test_an_erasure_is_not_held_back_by_a_writers_open_change(store):
    engine, db = store
    a1 = event(db, "a-1", at(-5 * HOUR + 600), event_type=CR, agent_id_hash="a", thought_id="th-a1",
               payload={"action_was_overridden": True})
    event(db, "c-1", at(-5 * HOUR + 900), event_type=CR, agent_id_hash="c", thought_id="th-c1")
    hashes = ["a", "c"]
    assert fleet(engine, hashes, W) == {"a": (1, 1, 0, 0), "c": (1, 0, 0, 0)}
    writer = connect(db.dsn)
    writer.execute("BEGIN IMMEDIATE" if db.kind == "sqlite" else "BEGIN")
    payload = "?::jsonb" if db.kind == "postgres" else "?"
    writer.execute(f"UPDATE {db.table('reruzuver', 'trace_events')} SET payload = {payload} WHERE event_id = ?",
                   (json.dumps({"action_was_overridden": False}), a1))
    erased = []
    erasure = threading.Thread(target=lambda: erased.append(engine.delete_traces_for_agent_id_hash("c")))
    erasure.start()
    erasure.join(8 if db.kind == "postgres" else 0.3)
    waited = erasure.is_alive()
    writer.execute("COMMIT")
    writer.conn.close()
    erasure.join(30)
    assert not waited or db.kind == "sqlite", "the erasure waited for the writer's commit"
    assert len(erased) == 1
    want = {"a": (1, 0, 0, 0), "c": (0, 0, 0, 0)}
    assert fleet(engine, hashes, W) == single(engine, hashes, W) == want
