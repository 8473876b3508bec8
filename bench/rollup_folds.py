"""What a stranger's one long trace costs the fleet answers, on a SQLite file and on PostgreSQL, at a
few lengths of the trace (1, 1,000 and 5,000 hours by default), on rows the planner has no
statistics for and after ANALYZE, with the growth from one hour to the longest:

- the fold a fleet call makes after one more step of the stranger's trace and one honest write
  (`aggregate_scoring_factors_batch` of two honest agents over a day, which folds the marked hours
  of the hourly roll-up before it reads it); goal: flat, within 2x;
- the first fleet call over a window off the hour (its edges are read from the events, and the
  traces that reach from them into the whole hours), on a fresh engine; goal: flat;
- the fold of every hour of the trace, all of which a second trace of the stranger in the same
  hours marked (the first fleet call after it); goal: growing as the hours do, not as their square;
- beside them, the full rebuild of the roll-up (the first fleet call of an engine on the store),
  which also grows as the hours do.

The honest agents hold 2,000 traces over two days; the stranger's traces have one step in each
hour, each written straight into the table with one statement, so the data builds in seconds.

Measured at 1 / 2,500 / 5,000 / 10,000 hours (`--hours 1,2500,5000,10000`, load average 7 to 10),
on PostgreSQL without statistics / after ANALYZE, in ms: the fold of the marked hours 11 / 141 /
273 / 544 and 11 / 137 / 263 / 520 (it was 8 / 445 / 2,141 / 7,090 and 9 / 140 / 554 / 2,117
when each bucket's look for its trace's other hours read the trace's index entries on that side
into a bitmap); the full rebuild 49 / 119 / 193 / 345 and 39 / 107 / 180 / 347 (was 36 / 124 /
775 / 4,498 and 37 / 122 / 470 / 494); the fold after one step 7.4 to 9.8 at every length, the
first call off the hour 13 to 19. On SQLite the fold of the marked hours 3 / 89 / 205 / 342, the
fold after one step 2 to 6, the first call off the hour 2 to 10.

Usage:
    PYTHONPATH=build/ci/src/ffi python3 bench/rollup_folds.py [--hours 1,1000,5000] [--rounds N]
        [--pg-admin DSN | --no-pg]
"""

import argparse
import json
import statistics
import time

import rodad_ovizara as ro
from bench_db import BenchDb, add_backend_arguments, on_each_backend

T0 = "2025-01-02 12:00:00"
DAY = json.dumps({"since": "2025-01-01T12:00:00Z", "until": "2025-01-02T13:00:00Z"})
OFF_HOUR = json.dumps({"since": "2025-01-01T12:17:00Z", "until": "2025-01-02T11:43:00Z"})
HONEST = ["alice", "bob"]
COLUMNS = ("trace_id, thought_id, event_type, attempt_index, ts, agent_id_hash, deployment_domain, trace_level, "
           "payload, signature_verified, schema_version, cohort_scope")


def rows_sql(db, trace, agent, count, step_s, start_s):
    """One statement writing `count` CONSCIENCE_RESULT steps `step_s` seconds apart, the first
    `start_s` seconds before T0; `trace` is an SQL text expression of the row number `n`."""
    if db.kind == "postgres":
        return (f"INSERT INTO reruzuver.trace_events ({COLUMNS}) SELECT {trace}, 'th-' || n, 'CONSCIENCE_RESULT', 0, "
                f"'{T0}+00'::timestamptz - ({start_s} - n * {step_s}) * interval '1 second', {agent}, 'dom', "
                f"'generic', jsonb_build_object('action_was_overridden', n % 2 = 0), true, '2.7.9', 'federation' "
                f"FROM generate_series(0, {count - 1}) n")
    return (f"INSERT INTO trace_events ({COLUMNS}) WITH RECURSIVE g(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM g "
            f"WHERE n < {count - 1}) SELECT {trace}, 'th-' || n, 'CONSCIENCE_RESULT', 0, strftime("
            f"'%Y-%m-%dT%H:%M:%S+00:00', '{T0}', '-' || ({start_s} - n * {step_s}) || ' seconds'), {agent}, 'dom', "
            f"'generic', json_object('action_was_overridden', json(CASE WHEN n % 2 = 0 THEN 'true' ELSE 'false' "
            f"END)), 1, '2.7.9', 'federation' FROM g")


def one_step_sql(db, trace, agent, thought, seconds_before):
    return rows_sql(db, f"'{trace}'", f"'{agent}'", 1, 0, seconds_before).replace("'th-' || n", f"'{thought}'")


def timed(call):
    started = time.perf_counter()
    call()
    return (time.perf_counter() - started) * 1000


def run(kind, admin_dsn, workdir, args):
    results = {}
    for hours in args.hours:
        for analysed in (False, True):
            db = BenchDb(kind, admin_dsn, workdir, f"folds-{hours}-{int(analysed)}.db")
            try:
                engine = ro.Engine(db.dsn, "bench-key")
                conn = db.connect()
                for i, agent in enumerate(HONEST):
                    conn.execute(rows_sql(db, f"'{agent}-' || n", f"'{agent}'", 1000, 170, 2 * 86400 - i))
                conn.execute(rows_sql(db, "'long'", "'stranger'", hours, 3600, (hours + 1) * 3600))
                if analysed:
                    conn.execute("ANALYZE")
                rebuild = timed(lambda: engine.aggregate_scoring_factors_batch(json.dumps(HONEST), DAY))
                # a second trace of the stranger half an hour into each hour of the first: its
                # ingest marks every one of those hours, and the next fleet call (after an honest
                # write, so that it answers afresh) folds them all
                conn.execute(rows_sql(db, "'long-2'", "'stranger'", hours, 3600, (hours + 1) * 3600 - 1800))
                conn.execute(one_step_sql(db, "honest-marked", "alice", "th-h-marked", 2400))
                if analysed:
                    conn.execute("ANALYZE")
                marked = timed(lambda: engine.aggregate_scoring_factors_batch(json.dumps(HONEST), DAY))
                folds = []
                for r in range(args.rounds):
                    conn.execute(one_step_sql(db, "long", "stranger", f"th-next-{r}", 3 * 3600 - r))
                    conn.execute(one_step_sql(db, f"honest-{r}", "alice", f"th-h-{r}", 1800 - r))
                    folds.append(timed(lambda: engine.aggregate_scoring_factors_batch(json.dumps(HONEST), DAY)))
                ro.reset_engine()
                fresh = ro.Engine(db.dsn, "bench-key")
                off_hour = timed(lambda: fresh.aggregate_scoring_factors_batch(json.dumps(HONEST), OFF_HOUR))
                results[(hours, analysed)] = {"fold after one step": statistics.median(folds),
                                              "first call off the hour": off_hour, "full rebuild": rebuild,
                                              "fold of the marked hours": marked}
                conn.close()
            finally:
                db.drop()
    return kind, results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--hours", type=lambda s: [int(c) for c in s.split(",")], default=[1, 1000, 5000])
    parser.add_argument("--rounds", type=int, default=9)
    add_backend_arguments(parser)
    args = parser.parse_args()
    for kind, results in on_each_backend(args, lambda k, a, w: run(k, a, w, args)):
        for analysed in (False, True):
            print(f"{kind} ({'analysed' if analysed else 'no statistics'}): ms at "
                  f"{' / '.join(map(str, args.hours))} hours of the stranger's trace, growth from the first")
            for name in results[(args.hours[0], analysed)]:
                cells = " ".join(f"{results[(h, analysed)][name]:9.2f}" for h in args.hours)
                growth = results[(args.hours[-1], analysed)][name] / results[(args.hours[0], analysed)][name]
                print(f"  {name:26} {cells}   growth {growth:5.2f}x")


if __name__ == "__main__":
    main()
