"""Fleet calls beside writers: a writer that commits a step at a time keeps its pace while
unauthenticated fleet callers read the roll-up over many agents, on both back-ends (on SQLite a
fleet call holds the database's write lock only while it folds the marks it takes, never while it
reads), and the fleet answer still equals the single-agent reads after it all."""

import json
import threading
import time

from dbaccess import connect
from test_fleet_scoring import CR, DAY, fleet, single, steps
from trace_rows import at, sqlite_ts, window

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
    alone, alone_refused, _ = writer_commits(db, 1.5, AGENTS)
    assert alone > 20 and alone_refused == 0

    stop = threading.Event()
    calls, failures = [0], []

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
        beside, refused, longest = writer_commits(db, 1.5, AGENTS)
        # A busy spell of a shared machine can cover one window whole (on 2 cores beside other
        # tests the pace once fell 17-fold), not each of a few; a cost the callers impose stays in
        # all of them. Every window's commits are held to the same refusal and wait bounds.
        for _ in range(4):
            if beside * 10 >= alone:
                break
            again, again_refused, again_longest = writer_commits(db, 1.5, AGENTS)
            beside, refused, longest = max(beside, again), refused + again_refused, max(longest, again_longest)
    finally:
        stop.set()
        for c in callers:
            c.join(30)
    assert not failures, failures
    assert calls[0] >= 3
    assert refused == 0 and longest < 2.5, (refused, longest)
    assert beside * 10 >= alone, (beside, alone)
    assert fleet(engine, AGENTS, DAY) == single(engine, AGENTS, DAY)
