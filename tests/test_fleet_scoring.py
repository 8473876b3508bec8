"""The unauthenticated fleet answer (`aggregate_scoring_factors_batch` and `_stream` of two or more
agents, served from the hourly roll-up) beside the single-agent answer over the same rows, window
and caller: the counts the roll-up serves (traces, overrides, audited and signed traces) are the
same whatever the events' times, the order and lateness of their arrival and the window's edges,
on both back-ends. Rows are written straight into the database (trace_rows.py), as a writer that
bypasses ingest would, and as ingest stores them."""

import json
import threading
import time
from datetime import datetime, timedelta, timezone

import pytest

import rodad_ovizara

from dbaccess import connect
from trace_rows import T0, at, event, window

CR = "CONSCIENCE_RESULT"
FIELDS = ("trace_count", "conscience_overrides", "audit_chain_total", "audit_signed_total")
DAY = window(at(-12 * 3600), at(12 * 3600))


def light(agg):
    return tuple(agg[f] for f in FIELDS)


def single(engine, hashes, win, baseline=None):
    return {h: light(json.loads(engine.aggregate_scoring_factors(h, win, baseline))) for h in hashes}


def fleet(engine, hashes, win, how="batch", baseline=None):
    """Each agent's counts as one fleet call answers them; the stream leaves out an agent without
    traces, which reads here as zeros."""
    text = json.dumps(hashes)
    if how == "stream":
        got = [json.loads(t) for t in engine.aggregate_scoring_factors_stream(text, win, baseline)]
    else:
        got = json.loads(engine.aggregate_scoring_factors_batch(text, win, baseline))
    by_agent = {g["agent_id_hash"]: light(g) for g in got}
    return {h: by_agent.get(h, (0, 0, 0, 0)) for h in hashes}


def agrees(engine, hashes, win):
    """The fleet's answers, batch, its cached repeat and stream, each equal to the single reads;
    returns the single reads."""
    want = single(engine, hashes, win)
    for how in ("batch", "batch", "stream"):
        assert fleet(engine, hashes, win, how) == want, (how, win)
    return want


def traces(db, agent, count, start, step=60, **changes):
    """`count` traces of `agent`, one event each, `step` seconds apart from `start`: every other
    one overridden, every third audited and signed."""
    for i in range(count):
        extra = dict(audit_sequence_number=i + 1, audit_signature=f"sig-{i}") if i % 3 == 0 else {}
        extra.update(changes)
        event(db, f"{agent}-{start}-{i}", at(start + step * i), event_type=CR, agent_id_hash=agent,
              payload={"action_was_overridden": i % 2 == 0}, thought_id=f"th-{agent}-{start}-{i}", **extra)


# A stranger's trace dated ahead of every honest one (in 2099, 17 h ahead, or in scope `self`
# that no other caller reads), once a fleet call has folded it, leaves the honest traces ingested
# later counted, in the same engine and in a fresh one, and its erasure changes nothing of them.
# The control: no stranger.
@pytest.mark.parametrize("stranger", [
    None,
    dict(ts=datetime(2099, 1, 1, tzinfo=timezone.utc)),
    dict(ts=at(17 * 3600 - 600)),
    dict(ts=datetime(2099, 1, 1, tzinfo=timezone.utc), cohort_scope="self", cohort_target_id="stranger-key"),
], ids=["control", "2099", "17h-ahead", "self-2099"])
def test_a_trace_dated_ahead_leaves_later_traces_counted(store, stranger):
    engine, db = store
    hashes = ["alice", "bob"]
    traces(db, "alice", 5, -5 * 3600)
    traces(db, "bob", 3, -5 * 3600)
    assert agrees(engine, hashes, DAY) == {"alice": (5, 3, 2, 2), "bob": (3, 2, 1, 1)}
    if stranger:
        row = dict(stranger)
        event(db, "x-1", row.pop("ts"), event_type=CR, agent_id_hash="stranger",
              payload={"action_was_overridden": True}, thought_id="th-x", **row)
        agrees(engine, hashes + ["stranger"], DAY)
    traces(db, "alice", 4, -3 * 3600)
    traces(db, "bob", 2, -3 * 3600)
    assert agrees(engine, hashes, DAY) == {"alice": (9, 5, 4, 4), "bob": (5, 3, 2, 2)}
    if stranger:
        engine.delete_traces_for_agent_id_hash("stranger")
    traces(db, "alice", 1, -3600)
    want = {"alice": (10, 6, 5, 5), "bob": (5, 3, 2, 2)}
    assert agrees(engine, hashes, DAY) == want
    assert fleet(rodad_ovizara.Engine(db.dsn, "test-key"), hashes, DAY) == want


# An honest upload that arrives late, its events dated hours (or days) before what a fleet call
# has already folded, is counted by the next fleet call. The control: it arrives in time.
@pytest.mark.parametrize("late_by_hours", [0, 3, 30 * 24])
def test_a_late_upload_is_counted(store, late_by_hours):
    engine, db = store
    hashes = ["alice", "bob"]
    wide = window(at(-40 * 24 * 3600), at(12 * 3600))
    traces(db, "alice", 4, 3600)
    traces(db, "bob", 2, 3600)
    agrees(engine, hashes, wide)
    traces(db, "alice", 5, 3600 - late_by_hours * 3600 + 600)
    traces(db, "bob", 3, 3600 - late_by_hours * 3600 + 600)
    assert agrees(engine, hashes, wide) == {"alice": (9, 5, 4, 4), "bob": (5, 3, 2, 2)}


# Traces whose every event is scoped to a community (or to a family, or to its writer) are read by
# no unauthenticated caller: the fleet answer leaves them out as the single-agent read does. The
# control: scoped to the federation, every caller reads them.
@pytest.mark.parametrize("scope, target, counted", [
    ("federation", None, True),
    ("community", "com-1", False),
    ("family", "fam-1", False),
    ("self", "alice-key", False),
])
def test_a_fleet_answer_counts_only_rows_its_caller_reads(store, scope, target, counted):
    engine, db = store
    hashes = ["alice", "bob"]
    traces(db, "alice", 2, -3 * 3600)
    traces(db, "alice", 4, -2 * 3600, cohort_scope=scope, cohort_target_id=target)
    traces(db, "bob", 1, -3 * 3600)
    got = agrees(engine, hashes, DAY)
    assert got["alice"] == ((6, 3, 3, 3) if counted else (2, 1, 1, 1))
    stats = json.loads(engine.get_repository_statistics(json.dumps({"window": json.loads(DAY)})))
    assert stats["totals"]["traces"] == (7 if counted else 3)


# Events of one agent at hour edges, off the hour, in fractions of a second, of traces that span an
# hour boundary, two hours apart or two domains, some arriving after the roll-up folded the day;
# beside the other agent's. Times are seconds from T0 (12:00 UTC).
EVENTS = [
    ("alice", "on-hour", -7200, {}),
    ("alice", "mid", -5100, dict(payload={"action_was_overridden": True})),
    ("alice", "across", -3630, dict(audit_sequence_number=1)),
    ("alice", "across", -3570, dict(audit_signature="s-1", payload={"action_was_overridden": True})),
    ("alice", "two-hours-apart", -6000, {}),
    ("alice", "two-hours-apart", 1200, dict(audit_sequence_number=2)),
    ("alice", "two-domains", -2700, {}),
    ("alice", "two-domains", -2690, dict(deployment_domain="dom-2", audit_signature="s-2")),
    ("alice", "fraction", -0.5, dict(payload={"action_was_overridden": True})),
    ("alice", "after-noon", 4200, {}),
    ("bob", "b-1", -2400, {}),
    ("bob", "b-on-hour", 0, dict(audit_sequence_number=7)),
    ("bob", "b-across-ms", 3599.999, {}),
    ("bob", "b-across-ms", 3600.001, dict(payload={"action_was_overridden": True})),
]
LATE = [
    ("alice", "late-in-folded-hour", -6500, dict(payload={"action_was_overridden": True})),
    ("alice", "across", 100, dict(audit_signature="s-3")),  # the folded trace reaches a third hour
    ("bob", "b-late", -3000, dict(audit_signature="s-4")),
]


def write(db, rows):
    for n, (agent, tid, seconds, changes) in enumerate(rows):
        changes = dict(changes)
        payload = changes.pop("payload", {"action_was_overridden": False})
        event(db, tid, at(seconds), event_type=CR, agent_id_hash=agent, payload=payload,
              thought_id=f"th-{tid}-{seconds}", **changes)


HOUR = 3600
WINDOWS = [
    (-5400, -4500),  # 10:30 to 10:45
    (-3601, -3599),  # 10:59:59 to 11:00:01
    (-7200, -3600),  # one whole hour
    (-7200, 0),  # two whole hours
    (-7200, 2 * HOUR),  # across noon
    (-10 * HOUR, 10 * HOUR),
    (-7199.5, -0.5),  # off the hour by half a second at both ends
    (-6000, 1200),  # from one event exactly to another exactly
    (-3630, -3570),  # the two events of the trace across 11:00, the later one outside
    (-2700, -2690),
    (0, 0),  # empty
    (0, -7200),  # inverted
    (-HOUR, 3600.001),
    (-3600.5, 7200.5),
]


@pytest.mark.parametrize("since, until", WINDOWS)
def test_the_fleet_answers_every_window_as_the_rows_do(store, since, until):
    engine, db = store
    hashes = ["alice", "bob"]
    write(db, EVENTS)
    fleet(engine, hashes, DAY)  # the roll-up folds the day
    write(db, LATE)
    agrees(engine, hashes, window(at(since), at(until)))


# The hour not yet over, and hours past the clock, are counted as their events say, also after a
# fleet call folded what was there; a window that reaches into them is read so.
def test_the_hour_not_yet_over_and_later_ones_are_read_from_their_events(store):
    engine, db = store
    hashes = ["alice", "bob"]
    now = datetime.now(timezone.utc).replace(microsecond=0)
    hour = now.replace(minute=0, second=0)
    wins = [window(hour - timedelta(hours=3), hour + timedelta(hours=3)), window(hour, now + timedelta(days=1)),
            window(hour - timedelta(hours=2), datetime(2100, 1, 1, tzinfo=timezone.utc))]
    seconds = lambda t: (t - T0).total_seconds()
    traces(db, "alice", 2, seconds(hour - timedelta(hours=2)))
    traces(db, "alice", 2, seconds(hour), step=1)
    traces(db, "bob", 1, seconds(now + timedelta(hours=2)))
    for w in wins:
        agrees(engine, hashes, w)
    traces(db, "alice", 2, seconds(hour) + 3, step=1)
    traces(db, "bob", 2, seconds(now + timedelta(hours=1)))
    # one trace from the hour before into this one
    event(db, "spans-now", hour - timedelta(seconds=1), event_type=CR, agent_id_hash="bob",
          payload={"action_was_overridden": True}, thought_id="th-s1")
    event(db, "spans-now", hour + timedelta(seconds=1), event_type=CR, agent_id_hash="bob", thought_id="th-s2")
    for w in wins:
        agrees(engine, hashes, w)


# With a baseline the fleet is answered from the events in full, and its counts agree as well.
def test_a_fleet_answer_with_a_baseline_agrees(store):
    engine, db = store
    hashes = ["alice", "bob"]
    write(db, EVENTS)
    base = window(at(-30 * HOUR), at(-20 * HOUR))
    for since, until in WINDOWS[:4]:
        win = window(at(since), at(until))
        assert fleet(engine, hashes, win, baseline=base) == single(engine, hashes, win, base)


# On both back-ends a fleet call beside another connection's hold on the roll-up (its write lock
# on SQLite) waits 5 s at most, then answers from the events; the hold over, the next call folds.
def test_a_fleet_call_held_out_of_the_rollup_answers_within_the_wait(store):
    from test_scoring import rollup_agents, rollup_held

    engine, db = store
    hashes = ["alice", "bob"]
    traces(db, "alice", 3, -3 * 3600)
    traces(db, "bob", 1, -3 * 3600)
    with rollup_held(db):
        started = time.monotonic()
        got = json.loads(engine.aggregate_scoring_factors_batch(json.dumps(hashes), DAY))
        waited = time.monotonic() - started
    assert 4.5 <= waited < 20
    assert [(light(g), g["cache_hit"]) for g in got] == [((3, 2, 1, 1), False), ((1, 1, 1, 1), False)]
    assert rollup_agents(db) == []
    assert fleet(engine, hashes, DAY) == {"alice": (3, 2, 1, 1), "bob": (1, 1, 1, 1)}
    assert rollup_agents(db) == ["alice", "bob"]


def rollup_marker(db, agent):
    table = db.table("reruzuver", "trace_events_factor_rollup_1h")
    return sorted(int(v) for (v,) in db.execute(
        f"SELECT fragility_trace_count FROM {table} WHERE agent_id_hash = ?", (agent,)).fetchall())


# A stranger's writes in the hours of another agent's traces fold again only the stranger's rows of
# the roll-up, so scattering events over many hours costs the fleet call the stranger's own rows;
# the other agent's rows are folded again when its own events change (the control).
@pytest.mark.parametrize("writer", ["stranger", "alice"])
def test_a_write_folds_again_only_its_agents_rows(store, writer):
    engine, db = store
    traces(db, "alice", 3, -3 * 3600, step=1200)
    fleet(engine, ["alice", "bob"], DAY)
    table = db.table("reruzuver", "trace_events_factor_rollup_1h")
    db.execute(f"UPDATE {table} SET fragility_trace_count = 99 WHERE agent_id_hash = 'alice'")
    traces(db, writer, 1, -3 * 3600 + 30)
    agrees(engine, ["alice", "bob", "stranger"], DAY)
    assert rollup_marker(db, "alice") == ([0] if writer == "alice" else [99])


# A trace that reaches a summed hour from the part of the window read from the events after the
# hour was folded (a write committing between the fold and the reads, which a roll-up row whose
# count of such traces reads zero stands for here) is counted once; the control leaves the count.
@pytest.mark.parametrize("stale", [False, True])
def test_a_trace_reaching_a_summed_hour_from_the_edge_is_counted_once(store, stale):
    engine, db = store
    hashes = ["alice", "bob"]
    win = window(at(-7200), at(-3600 + 1800))
    event(db, "reach", at(-3600 - 600), event_type=CR, agent_id_hash="alice", thought_id="th-r1",
          payload={"action_was_overridden": True})
    event(db, "reach", at(-3600 + 600), event_type=CR, agent_id_hash="alice", thought_id="th-r2",
          audit_signature="s-1")
    traces(db, "bob", 2, -7000)
    fleet(engine, hashes, DAY)
    if stale:
        db.execute(f"UPDATE {db.table('reruzuver', 'trace_events_factor_rollup_1h')} SET spanning_trace_count = 0")
    assert agrees(engine, hashes, win) == {"alice": (1, 1, 0, 1), "bob": (2, 1, 1, 1)}


# A payload of the size steps carry, which no score reads.
BULK = json.dumps({"note": "x" * 400})


def steps(db, agent, count, first, step, trace, payload=BULK):
    """`count` steps of `agent`, `step` seconds apart from `first` seconds after T0, written in one
    statement; `trace` is their trace id, an SQL text expression of the step's number `g`."""
    columns = ("trace_id, thought_id, event_type, attempt_index, ts, agent_id_hash, deployment_domain, trace_level, "
               "payload, signature_verified, schema_version, cohort_scope")
    if db.kind == "postgres":
        db.execute(f"INSERT INTO reruzuver.trace_events ({columns}) SELECT {trace}, 'th-s-' || g, '{CR}', 0, "
                   f"'{T0.isoformat()}'::timestamptz + ({first} + g * {step}) * interval '1 second', '{agent}', "
                   f"'dom', 'generic', '{payload}'::jsonb, true, '2.7.9', 'federation' FROM "
                   f"generate_series(0, {count - 1}) g")
    else:
        db.execute(f"INSERT INTO trace_events ({columns}) WITH RECURSIVE h(g) AS (SELECT 0 UNION ALL SELECT g + 1 FROM "
                   f"h WHERE g < {count - 1}) SELECT {trace}, 'th-s-' || g, '{CR}', 0, strftime("
                   f"'%Y-%m-%dT%H:%M:%S+00:00', '{T0.strftime('%Y-%m-%d %H:%M:%S')}', ({first} + g * {step}) || "
                   f"' seconds'), '{agent}', 'dom', 'generic', '{payload}', 1, '2.7.9', 'federation' FROM h")


def long_trace(db, agent, hours, trace="'long'"):
    """One trace of `agent` with a step in each of `hours` hours, the last two hours before T0,
    written in one statement; `trace` is its id, an SQL text expression of the step's number `g`
    (one trace per hour when it names `g`)."""
    steps(db, agent, hours, -(hours + 1) * HOUR, HOUR, trace, payload="{}")


def fold_costs(engine, db, tag, rounds, give_up):
    """Each round, one more step of the long trace in its latest hour and one honest write, then
    the fleet call that folds them: the seconds each call took, until one takes over `give_up`."""
    took = []
    for i in range(rounds):
        event(db, "long", at(-2 * HOUR + 10 + i), event_type=CR, agent_id_hash="stranger",
              thought_id=f"th-long-{tag}-{i}")
        event(db, f"honest-{tag}-{i}", at(-HOUR + i), event_type=CR, agent_id_hash="alice", thought_id=f"th-{tag}-{i}")
        started = time.perf_counter()
        fleet(engine, ["alice", "bob"], DAY)
        took.append(time.perf_counter() - started)
        if took[-1] > give_up:
            break
    return took


# A stranger's one trace with a step in each of many hours: a further step of it folds again the
# hour it lands in, not every hour of the trace, so the next fleet call costs about what it costs
# beside a trace of one hour (the control), on rows the planner has statistics for or not.
@pytest.mark.parametrize("analysed", [False, True], ids=["fresh", "analysed"])
def test_a_step_of_a_long_trace_folds_only_the_hour_it_lands_in(store, analysed):
    engine, db = store
    hours = 5000 if db.kind == "sqlite" else 2000
    traces(db, "alice", 3, -3 * HOUR)
    traces(db, "bob", 2, -3 * HOUR)
    long_trace(db, "stranger", 1)
    fleet(engine, ["alice", "bob", "stranger"], DAY)
    short = min(fold_costs(engine, db, "short", 7, give_up=60))
    # the same trace reaching back `hours` hours
    db.execute(f"DELETE FROM {db.table('reruzuver', 'trace_events')} WHERE trace_id = 'long'")
    long_trace(db, "stranger", hours)
    if analysed:
        db.execute("ANALYZE")
    # the stranger's own call folds the hours its trace was written in
    fleet(engine, ["alice", "bob", "stranger"], DAY)
    bound = 2 * short + 0.010
    costs = fold_costs(engine, db, "long", 7, give_up=10 * bound)
    long = min(costs)
    assert long <= bound, (short, long)
    agrees(engine, ["alice", "bob", "stranger"], window(at(-(hours + 2) * HOUR), at(HOUR)))


# A write that marks many hours (a stranger's trace with a step in each, written again) is folded
# by the next fleet call at a cost that grows with the hours, not with their square: each bucket's
# look for its traces' other hours is one seek, however long the trace, on rows the planner has
# statistics for or not.
@pytest.mark.parametrize("analysed", [False, True], ids=["fresh", "analysed"])
def test_a_fold_of_many_marked_hours_grows_with_the_hours(store, analysed):
    engine, db = store
    traces(db, "alice", 3, -3 * HOUR)
    traces(db, "bob", 2, -3 * HOUR)
    # a store of some thousands of rows, as any in use holds, beside the stranger's
    long_trace(db, "carol", 4000, trace="'carol-' || g")
    fleet(engine, ["alice", "bob"], DAY)
    took = {}
    for n, hours in enumerate((1000, 5000)):
        costs = []
        for i in range(3):
            db.execute(f"DELETE FROM {db.table('reruzuver', 'trace_events')} WHERE trace_id = 'long'")
            long_trace(db, "stranger", hours)
            if analysed:
                db.execute("ANALYZE")
            event(db, f"honest-{hours}-{i}", at(-HOUR + 3 * n + i), event_type=CR, agent_id_hash="alice",
                  thought_id=f"th-{hours}-{i}")
            started = time.perf_counter()
            fleet(engine, ["alice", "bob"], DAY)
            costs.append(time.perf_counter() - started)
        took[hours] = min(costs)
    # 5x the hours: about 5x the cost where it is linear, 25x where it is quadratic (a loaded
    # machine on 2 cores has given a linear fold 11x)
    assert took[5000] <= 15 * took[1000], took
    agrees(engine, ["alice", "bob", "stranger"], window(at(-5002 * HOUR), at(HOUR)))


# A trace with steps of two groupings (deployment domains, scopes) in one hour is one trace, in the
# first fold and in a refold of that hour; the control: the same steps in one grouping.
@pytest.mark.parametrize("changes", [{}, dict(deployment_domain="other"), dict(cohort_scope="species")])
def test_a_trace_of_two_groupings_in_one_hour_is_counted_once(store, changes):
    engine, db = store
    hashes = ["alice", "bob"]
    event(db, "two", at(-5400), event_type=CR, agent_id_hash="alice", thought_id="th-2a",
          payload={"action_was_overridden": True})
    event(db, "two", at(-5000), event_type=CR, agent_id_hash="alice", thought_id="th-2b", **changes)
    traces(db, "bob", 1, -5400)
    hour = window(at(-7200), at(-3600))
    assert agrees(engine, hashes, hour) == {"alice": (1, 1, 0, 0), "bob": (1, 1, 1, 1)}
    event(db, "two", at(-4000), event_type=CR, agent_id_hash="alice", thought_id="th-2c", **changes)
    assert agrees(engine, hashes, hour) == {"alice": (1, 1, 0, 0), "bob": (1, 1, 1, 1)}


# Steps stored through ingest mark their hours as a writer beside the engine does: a trace ingested
# into an hour a fleet call has folded is counted by the next call, and so is the writer's own row.
def test_an_ingested_step_in_a_folded_hour_is_counted(store):
    from test_trace_signers import HONEST, honest_trace
    from trace_signing import batch, register

    engine, db = store
    register(engine, HONEST)
    hashes = ["alice", "bob"]
    day = window(datetime(2026, 3, 1, tzinfo=timezone.utc), datetime(2026, 3, 2, tzinfo=timezone.utc))
    engine.receive_and_vazariv(batch(honest_trace("t-1")))
    assert agrees(engine, hashes, day)["alice"][0] == 1
    engine.receive_and_vazariv(batch(honest_trace("t-2", thought="th-2", second=10)))
    assert agrees(engine, hashes, day)["alice"][0] == 2
    event(db, "beside", datetime(2026, 3, 1, 10, 30, tzinfo=timezone.utc), event_type=CR, agent_id_hash="alice")
    assert agrees(engine, hashes, day)["alice"][0] == 3


# A fold takes an hour's marks in its own transaction, reads the hour's events and commits. A step
# ingested into that hour meanwhile, whose mark the fold's taking already holds, must leave a mark
# of its own once the fold commits: the fold never read the step, and without the mark no later call
# would fold it. Here another connection takes the marks as a fold does and commits without folding.
def test_a_step_ingested_while_a_fold_takes_its_hours_mark_is_folded_by_the_next_call(store):
    from test_trace_signers import HONEST, honest_trace
    from trace_signing import batch, register

    engine, db = store
    register(engine, HONEST)
    hashes = ["alice", "bob"]
    day = window(datetime(2026, 3, 1, tzinfo=timezone.utc), datetime(2026, 3, 2, tzinfo=timezone.utc))
    engine.receive_and_vazariv(batch(honest_trace("t-1")))
    assert agrees(engine, hashes, day)["alice"][0] == 1
    engine.receive_and_vazariv(batch(honest_trace("t-2", thought="th-2", second=10)))  # marks the hour again
    stale = db.table("reruzuver", "trace_events_factor_rollup_stale")
    fold = connect(db.dsn)
    fold.execute("BEGIN IMMEDIATE" if fold.kind == "sqlite" else "BEGIN")
    assert fold.execute(f"DELETE FROM {stale} RETURNING agent_id_hash").fetchall() == [("alice",)]
    ingest = threading.Thread(target=engine.receive_and_vazariv,
                              args=(batch(honest_trace("t-3", thought="th-3", second=20)),))
    ingest.start()
    time.sleep(0.5)  # the step is on its way while the fold holds the marks it took
    fold.execute("COMMIT")
    ingest.join(60)
    assert not ingest.is_alive()
    assert agrees(engine, hashes, day)["alice"][0] == 3


# The same from the writer's side: a writer beside the engine whose row lands in an hour already
# marked, its transaction still open while a fleet call folds that hour. The fold reads the row once
# it is committed (or the row leaves a mark the next call folds): the fleet answer follows it.
def test_a_row_a_writer_commits_while_a_fold_takes_its_hours_mark_is_counted(store):
    engine, db = store
    hashes = ["alice", "bob"]
    event(db, "w-1", at(-600), event_type=CR, agent_id_hash="alice")
    assert agrees(engine, hashes, DAY)["alice"][0] == 1
    event(db, "w-2", at(-500), event_type=CR, agent_id_hash="alice")  # marks the hour again
    writer = connect(db.dsn)
    writer.execute("BEGIN IMMEDIATE" if writer.kind == "sqlite" else "BEGIN")
    event(writer, "w-3", at(-400), event_type=CR, agent_id_hash="alice")
    answers = []
    call = threading.Thread(target=lambda: answers.append(fleet(engine, hashes, DAY)))
    call.start()
    time.sleep(0.5)  # the fold is on its way while the writer's row is not committed
    writer.execute("COMMIT")
    call.join(60)
    assert not call.is_alive()
    assert answers[0]["alice"][0] in (2, 3)  # read before or after the writer's commit
    assert agrees(engine, hashes, DAY)["alice"][0] == 3


OFF_THE_HOUR = window(at(-12 * HOUR + 17 * 60), at(-17 * 60))

# What a stranger writes at each size (`count` more rows, `written` there already), the writes of
# each round before the timed call, the call, and the larger size:
# - one trace of its with steps under another agent hash, second by second up to 10:00, and a
#   further step of that trace under alice's hash in 10:00, which the honest call folds;
# - traces of its own crowding 09:00, a further one landing there, and an honest write;
# - traces of its own at 00:20, at the edge of a window off the hour, and an honest write before a
#   single-agent call, a fleet call over the day and one over the window off the hour.
STRANGERS = {
    "trace under another hash": (
        lambda db, count, written: steps(db, "other", count, -2 * HOUR - written - count, 1, "'long'"),
        lambda db, i: event(db, "long", at(-2 * HOUR + 10 + i), event_type=CR, agent_id_hash="alice",
                            thought_id=f"th-long-{i}"),
        lambda engine: fleet(engine, ["alice", "bob"], DAY), 200000),
    "crowded hour": (
        lambda db, count, written: steps(db, "stranger", count, -3 * HOUR + 1, 0, f"'crowd-{written}-' || g"),
        lambda db, i: (event(db, f"crowd-x-{i}", at(-3 * HOUR + 2000 + i), event_type=CR, agent_id_hash="stranger",
                             thought_id=f"th-x-{i}"),
                       event(db, f"honest-{i}", at(-HOUR + i), event_type=CR, agent_id_hash="alice",
                             thought_id=f"th-h-{i}")),
        lambda engine: fleet(engine, ["alice", "bob"], DAY), 60000),
    **{f"rows beside, {name}": (
        lambda db, count, written: steps(db, "stranger", count, -12 * HOUR + 1200, 0, f"'beside-{written}-' || g"),
        lambda db, i: event(db, f"honest-{i}", at(-HOUR + i), event_type=CR, agent_id_hash="alice",
                            thought_id=f"th-h-{i}"),
        call, 60000) for name, call in [
            ("single", lambda engine: single(engine, ["alice"], DAY)),
            ("fleet", lambda engine: fleet(engine, ["alice", "bob"], DAY)),
            ("off the hour", lambda engine: fleet(engine, ["alice", "bob"], OFF_THE_HOUR))]},
}


# A stranger's rows cost an honest call what the honest agents' own rows and hours hold: at 200x
# the stranger's rows or more the call costs about what it did (the best of a few rounds each, at
# the larger size over windows a pause apart, as a busy spell of a shared machine can cover one
# window's rounds whole), on rows the planner has no statistics for, after ANALYZE and after the
# engine's own maintenance_vacuum. The server's own vacuum and analysis of the grown table are off
# while it is timed: they would change the statistics between the counts, and on a small machine
# their pass over the stranger's rows ran beside the timed rounds.
@pytest.mark.parametrize("stats", ["fresh", "analysed", "vacuumed"])
@pytest.mark.parametrize("stranger", list(STRANGERS))
def test_a_strangers_rows_cost_an_honest_call_nothing(store, stranger, stats):
    from test_signer_key_ids import fastest_under

    engine, db = store
    grow, round_writes, call, large = STRANGERS[stranger]
    if db.kind == "postgres":
        db.execute("ALTER TABLE reruzuver.trace_events SET (autovacuum_enabled = false)")
    traces(db, "alice", 3, -3 * HOUR)
    traces(db, "bob", 2, -3 * HOUR)
    took, written, rounds = {}, 0, 0

    def window():
        nonlocal rounds
        costs = []
        for _ in range(5):
            round_writes(db, rounds)
            rounds += 1
            started = time.perf_counter()
            call(engine)
            costs.append(time.perf_counter() - started)
        return min(costs)

    for size in (300, large):
        grow(db, size - written, written)
        written = size
        if stats == "analysed":
            db.execute("ANALYZE")
        elif stats == "vacuumed":
            engine.maintenance_vacuum()
        fleet(engine, ["alice", "bob", "stranger", "other"], DAY)  # the stranger's own call folds its hours
        took[size] = window() if size == 300 else fastest_under(4 * took[300] + 0.004, window)
    assert took[large] <= 4 * took[300] + 0.004, took
    agrees(engine, ["alice", "bob"], DAY)
    agrees(engine, ["alice", "bob"], OFF_THE_HOUR)
