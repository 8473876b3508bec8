"""Fleet calls beside writers: a writer that commits a step at a time keeps its pace while
unauthenticated fleet callers read the roll-up over many agents, on both back-ends (on SQLite a
fleet call holds the database's write lock only while it folds the marks it takes, never while it
reads), and the fleet answer still equals the single-agent reads after it all."""

import json
import threading
import time

import pytest

from dbaccess import connect
from test_fleet_scoring import CR, DAY, fleet, single, steps
from trace_rows import at, event, sqlite_ts, window

AGENTS = [f"agent-{n:03d}" for n in range(120)]
ROWS = 250


def writer_commits(db, seconds, agents):
    """One step a transaction for `seconds` from a connection of its own with a 5 s busy wait;
    returns (commits, the refusals "database is locked" or another lock's, the longest commit)."""
    writer = connect(db.dsn)
    if db.kind == "sqlite":
        writer.execute("PRAGMA busy_timeout = 5000")
    table = db.table("reruzuver", "trace_events")
    payload = "?::jsonb" if db.kind == "postgres" else "?"
    commits, refused, longest = 0, 0, 0.0
    deadline = time.monotonic() + seconds
    n = 0
    while time.monotonic() < deadline:
        n += 1
        agent = agents[n % len(agents)]
        ts = at(-3 * 3600 + n % 3000)
        started = time.monotonic()
        try:
            writer.execute("BEGIN IMMEDIATE" if db.kind == "sqlite" else "BEGIN")
            writer.execute(
                f"INSERT INTO {table} (trace_id, thought_id, event_type, attempt_index, ts, agent_id_hash, "
                f"deployment_domain, trace_level, payload, signature_verified, schema_version, cohort_scope) "
                f"VALUES (?, ?, ?, 0, ?, ?, 'dom', 'generic', {payload}, ?, '2.7.9', 'federation')",
                (f"w-{writer_commits.serial}-{n}", f"th-w-{n}", CR, sqlite_ts(ts) if db.kind == "sqlite" else ts,
                 agent, json.dumps({"action_was_overridden": n % 2 == 0}), True if db.kind == "postgres" else 1))
            writer.execute("COMMIT")
            commits += 1
        except Exception as e:  # noqa: BLE001 (sqlite3's and psycopg's alike, told by their text)
            if "lock" not in str(e):
                raise
            refused += 1
            try:
                writer.execute("ROLLBACK")
            except Exception:
                pass
        longest = max(longest, time.monotonic() - started)
    writer_commits.serial += 1
    writer.conn.close()
    return commits, refused, longest


writer_commits.serial = 0


# A writer's pace alone, then beside three fleet callers over 120 agents of 250 steps, each call
# with a window of its own: no commit of the writer's is refused, none waits half its busy wait,
# it keeps a tenth of its pace at least (the bound is loose: the callers share the machine's cores
# with it), and the callers answered. Each write marks an hour of a listed agent, so the calls
# have a fold to make, as beside any writer.
def test_a_writers_commit_costs_the_same_beside_fleet_callers(store):
    engine, db = store
    for k, agent in enumerate(AGENTS):
        steps(db, agent, ROWS, -10 * 3600 + k, 131, f"'t-{k}-' || (g / 5)")
    assert fleet(engine, AGENTS, DAY) == single(engine, AGENTS, DAY)
    calls, failures = [0], []

    def beside_callers():
        stop = threading.Event()

        def caller(k):
            n = 0
            while not stop.is_set():
                n += 1
                try:
                    fleet(engine, AGENTS, window(at(-12 * 3600 - k * 1000 - n * 0.001), at(0)))
                    calls[0] += 1
                except Exception as e:  # noqa: BLE001 (reported below)
                    failures.append(e)
                    return

        callers = [threading.Thread(target=caller, args=(k,)) for k in range(3)]
        for c in callers:
            c.start()
        try:
            time.sleep(0.2)
            return writer_commits(db, 1.5, AGENTS)
        finally:
            stop.set()
            for c in callers:
                c.join(30)

    # A busy spell of a shared machine can cover one window whole (on 2 cores beside other tests
    # the pace once fell 17-fold), and a pace alone taken once, before a spell that covers every
    # window beside the callers, is no measure of theirs (on 2 cores once 2,168 commits alone
    # against at most 205 in each of five windows beside them): each window beside the callers is
    # held to the pace alone just before it, and a cost the callers impose stays in every pair.
    # Every window's commits are held to the same refusal and wait bounds.
    refused, longest = 0, 0.0
    for _ in range(5):
        alone, alone_refused, _ = writer_commits(db, 1.5, AGENTS)
        assert alone > 20 and alone_refused == 0
        beside, beside_refused, beside_longest = beside_callers()
        refused, longest = refused + beside_refused, max(longest, beside_longest)
        if beside * 10 >= alone:
            break
    assert not failures, failures
    assert calls[0] >= 3
    assert refused == 0 and longest < 2.5, (refused, longest)
    assert beside * 10 >= alone, (beside, alone)
    assert fleet(engine, AGENTS, DAY) == single(engine, AGENTS, DAY)


# A writer beside a fleet call commits, after the call's fold and before its reads, a step of agent
# a in an hour the fold has just summed and another at the window's edge, which is read from the
# events. A trigger of the test's own on the roll-up's watermark row, which the fold writes last,
# stands in for that writer, so the reads find the hour's mark beside a roll-up that does not hold
# its step. The call answers both steps or neither, never the edge's alone, as the single read does.
LATE_STEPS = {
    "sqlite": [
        "CREATE TRIGGER test_late_steps AFTER UPDATE OF last_refreshed_ts ON trace_events_factor_rollup_meta "
        "WHEN NOT EXISTS (SELECT 1 FROM trace_events WHERE trace_id = 'late-hour') BEGIN {insert}; END"],
    "postgres": [
        "CREATE FUNCTION reruzuver.test_late_steps() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NOT EXISTS "
        "(SELECT 1 FROM reruzuver.trace_events WHERE trace_id = 'late-hour') THEN {insert}; END IF; RETURN NULL; "
        "END $$",
        "CREATE TRIGGER test_late_steps AFTER UPDATE ON reruzuver.trace_events_factor_rollup_meta FOR EACH ROW "
        "EXECUTE FUNCTION reruzuver.test_late_steps()"],
}


def test_steps_committed_between_the_fold_and_the_reads_are_answered_together(store):
    engine, db = store
    a, b = "agent-a", "agent-b"
    event(db, "a-1", at(-5 * 3600 + 600), event_type=CR, agent_id_hash=a, payload={"action_was_overridden": True})
    event(db, "b-1", at(-5 * 3600 + 900), event_type=CR, agent_id_hash=b)
    table = db.table("reruzuver", "trace_events")
    columns = ("thought_id, event_type, attempt_index, agent_id_hash, deployment_domain, trace_level, payload, "
               "signature_verified, schema_version, cohort_scope")
    def ts(t):
        return f"'{sqlite_ts(t)}'" if db.kind == "sqlite" else f"CAST('{t.isoformat()}' AS timestamptz)"

    insert = (f"INSERT INTO {table} (trace_id, ts, {columns}) SELECT late.trace_id, late.ts, {columns} FROM {table}, "
              f"(SELECT 'late-hour' AS trace_id, {ts(at(-5 * 3600 + 1200))} AS ts UNION ALL "
              f"SELECT 'late-edge', {ts(at(-6 * 3600 - 600))}) late WHERE {table}.trace_id = 'a-1'")
    for sql in LATE_STEPS[db.kind]:
        db.execute(sql.replace("{insert}", insert))
    win = window(at(-6 * 3600 - 1800), at(-4 * 3600))
    answered = fleet(engine, [a, b], win)
    assert db.execute(f"SELECT COUNT(*) FROM {table} WHERE trace_id IN ('late-hour', 'late-edge')").fetchone()[0] == 2
    assert answered == single(engine, [a, b], win) == {a: (3, 3, 0, 0), b: (1, 0, 0, 0)}
