"""The fleet answer beside a writer that stores an instant in another spelling than the engine's:
a step's time written with a local offset, or with "Z", is marked, folded and read by its instant,
so the fleet answer, the single-agent answer and a count of the rows by their instants agree over
every window, on both back-ends."""

import pytest

import rodad_ovizara

from dbaccess import REFUSED
from test_fleet_scoring import CR, DAY, fleet, single
from trace_rows import at, event, window

HOUR = 3600

# 08:30:00.25 UTC on 2 January 2025, as a writer beside the engine may spell it.
SPELLINGS = [
    "2025-01-02T08:30:00.25+00:00",  # the control: the engine's own spelling
    "2025-01-02T10:30:00.25+02:00",
    "2025-01-02T03:00:00.25-05:30",
    "2025-01-02T08:30:00.25Z",
    "2025-01-01T22:30:00.25-10:00",  # a local date before the UTC one
]

# (since, until) in seconds from noon, and alice's traces in it counted by their instants: three
# at 07:10, 09:40 and 11:20 besides the one at 08:30:00.25.
WINDOWS = [
    ((-6 * HOUR, 0), 4),
    ((-4 * HOUR, -3 * HOUR), 1),  # the step's own UTC hour
    ((-2 * HOUR, -HOUR), 0),  # the hour its local text names under +02:00
    ((-3.5 * HOUR, -3.5 * HOUR + 1), 1),  # off the hour, by the fraction
    ((-3.5 * HOUR + 0.5, -3 * HOUR), 0),
    ((-3.5 * HOUR + 0.250001, -3 * HOUR), 0),  # from a microsecond past it
]


def alice_and_bob(db):
    for n, seconds in enumerate((-4 * HOUR - 50 * 60, -2 * HOUR - 20 * 60, -40 * 60)):
        event(db, f"a-{n}", at(seconds), event_type=CR, agent_id_hash="alice", thought_id=f"th-a{n}")
    event(db, "b-0", at(-3 * HOUR - 600), event_type=CR, agent_id_hash="bob", thought_id="th-b0",
          payload={"action_was_overridden": True})


# The step lands after a fleet call folded the day, as an insert or as a change of another step's
# time, and a fresh engine answers the same.
@pytest.mark.parametrize("spelling", SPELLINGS)
@pytest.mark.parametrize("how", ["insert", "update"])
def test_a_step_stored_in_any_spelling_of_its_instant_is_counted_by_it(store, spelling, how):
    engine, db = store
    hashes = ["alice", "bob"]
    alice_and_bob(db)
    moved = event(db, "a-x", at(-11 * HOUR), event_type=CR, agent_id_hash="alice", thought_id="th-ax")
    fleet(engine, hashes, DAY)
    table = db.table("reruzuver", "trace_events")
    if how == "insert":
        db.execute(f"DELETE FROM {table} WHERE event_id = ?", (moved,))
        event(db, "a-x", spelling, event_type=CR, agent_id_hash="alice", thought_id="th-ax")
    else:
        db.execute(f"UPDATE {table} SET ts = ? WHERE event_id = ?", (spelling, moved))
    for fresh in (False, True):
        if fresh:
            rodad_ovizara.reset_engine()
            engine = rodad_ovizara.Engine(db.dsn, "test-key")
        for (since, until), alice in WINDOWS:
            win = window(at(since), at(until))
            bob = 1 if since <= -3 * HOUR - 600 < until else 0
            want = {"alice": (alice, 0, 0, 0), "bob": (bob, bob, 0, 0)}
            assert single(engine, hashes, win) == want, (since, until)
            assert fleet(engine, hashes, win) == want, (since, until)
            assert fleet(engine, hashes, win, "stream") == want, (since, until)


# The same event again under another spelling of its time is the event already stored under its
# dedup key: a plain insert of it is refused, one that skips conflicts stores nothing (on SQLite,
# where the rewrite to UTC meets it, the writer's copy goes), and the answers count it once. The
# control: another instant is a step of its own.
@pytest.mark.parametrize("how, ts, stored", [
    ("plain", "2025-01-02T10:30:00+02:00", None),
    ("skipping", "2025-01-02T10:30:00+02:00", 1),
    ("skipping", "2025-01-02T10:31:00+02:00", 2),
])
def test_an_event_stored_again_in_another_spelling_of_its_time_is_the_same_event(store, how, ts, stored):
    engine, db = store
    hashes = ["alice", "bob"]
    first = event(db, "a-x", at(-3.5 * HOUR), event_type=CR, agent_id_hash="alice", thought_id="th-ax")
    table = db.table("reruzuver", "trace_events")
    shard = 7  # as the engine's backfill would give it, so that the dedup key holds
    db.execute(f"UPDATE {table} SET shard_key = ? WHERE event_id = ?", (shard, first))
    verb, tail = "INSERT", ""
    if how == "skipping":
        verb, tail = ("INSERT OR IGNORE", "") if db.kind == "sqlite" else ("INSERT", " ON CONFLICT DO NOTHING")
    payload = "'{}'::jsonb" if db.kind == "postgres" else "'{}'"
    sql = (f"{verb} INTO {table} (trace_id, thought_id, event_type, ts, agent_id_hash, trace_level, payload, "
           f"schema_version, cohort_scope, shard_key) VALUES ('a-x', 'th-ax', ?, ?, 'alice', 'generic', {payload}, "
           f"'2.7.9', 'federation', ?){tail}")
    if stored is None:
        with pytest.raises(REFUSED):
            db.execute(sql, (CR, ts, shard))
        stored = 1
    else:
        db.execute(sql, (CR, ts, shard))
    (n,) = db.execute(f"SELECT COUNT(*) FROM {table} WHERE trace_id = 'a-x'").fetchone()
    assert n == stored
    want = {"alice": (1, 0, 0, 0), "bob": (0, 0, 0, 0)}
    assert single(engine, hashes, DAY) == fleet(engine, hashes, DAY) == want
