"""What a stranger's rows cost the honest fleet and single-agent calls, on a SQLite file and on
PostgreSQL, at three sizes of the stranger's rows (1,000, 10,000 and 100,000 by default), on rows the
planner has no statistics for, after ANALYZE and after the engine's own `maintenance_vacuum()`,
with the growth from the first size to the last (goal: flat, within 2x, everywhere):

- a stranger's one trace with that many steps under another agent hash, second by second up to
  10:00, and a further step of it under an honest agent's hash in 10:00: the fleet call over the
  two honest agents folds that hour;
- that many traces of the stranger's own crowding one hour, a further one landing there and an
  honest write, then the honest fleet call;
- that many traces of the stranger's own at the edge of a window off the hour, and an honest write
  before a single-agent call, a fleet call over the day and one over the window off the hour.

Each figure is the best of `--rounds` calls, each after that round's writes, so that none is
served from the cache. The stranger's rows are written straight into the table, one statement per
size.

Usage:
    PYTHONPATH=build/ci/src/ffi python3 bench/fleet_strangers.py [--sizes 1000,10000,100000]
        [--rounds N] [--pg-admin DSN | --no-pg]
"""

import argparse
import json
import time

import rodad_ovizara as ro
from bench_db import BenchDb, add_backend_arguments, on_each_backend
from rollup_folds import DAY, HONEST, OFF_HOUR, one_step_sql, rows_sql

HOUR = 3600


def honest_step(db, i):
    return one_step_sql(db, f"honest-{i}", "alice", f"th-h-{i}", HOUR - i)


def batch(window):
    return lambda engine: engine.aggregate_scoring_factors_batch(json.dumps(HONEST), window)


# name: (the statement writing `count` more of the stranger's rows beside `written` ones, the
# statements of round `i`, the timed call)
SCENARIOS = {
    "fleet, trace under another hash": (
        lambda db, count, written: rows_sql(db, "'long'", "'other'", count, 1, 2 * HOUR + written + count),
        lambda db, i: [one_step_sql(db, "long", "alice", f"th-long-{i}", 2 * HOUR - 10 - i)],
        batch(DAY)),
    "fleet, crowded hour": (
        lambda db, count, written: rows_sql(db, f"'crowd-{written}-' || n", "'stranger'", count, 0, 3 * HOUR - 1),
        lambda db, i: [one_step_sql(db, f"crowd-x-{i}", "stranger", f"th-x-{i}", 3 * HOUR - 2000 - i),
                       honest_step(db, i)],
        batch(DAY)),
    **{f"{name}, rows at the edge": (
        lambda db, count, written: rows_sql(db, f"'edge-{written}-' || n", "'stranger'", count, 0, 24 * HOUR - 1200),
        lambda db, i: [honest_step(db, i)],
        call) for name, call in [
            ("single", lambda engine: engine.aggregate_scoring_factors("alice", DAY)),
            ("fleet", batch(DAY)),
            ("fleet off the hour", batch(OFF_HOUR))]},
}
STATES = ("fresh", "analysed", "vacuumed")


def run(kind, admin_dsn, workdir, args):
    results = {}
    for name, (grow, round_sql, call) in SCENARIOS.items():
        for state in STATES:
            db = BenchDb(kind, admin_dsn, workdir, f"strangers-{len(results)}.db")
            try:
                engine = ro.Engine(db.dsn, "bench-key")
                conn = db.connect()
                for i, agent in enumerate(HONEST):
                    conn.execute(rows_sql(db, f"'{agent}-' || n", f"'{agent}'", 200, 170, 86400 - i))
                written, rounds = 0, 0
                for size in args.sizes:
                    conn.execute(grow(db, size - written, written))
                    written = size
                    if state == "analysed":
                        conn.execute("ANALYZE")
                    elif state == "vacuumed":
                        engine.maintenance_vacuum()
                    # the stranger's own call folds the hours its rows were written in
                    engine.aggregate_scoring_factors_batch(json.dumps([*HONEST, "stranger", "other"]), DAY)
                    costs = []
                    for _ in range(args.rounds):
                        for sql in round_sql(db, rounds):
                            conn.execute(sql)
                        rounds += 1
                        started = time.perf_counter()
                        call(engine)
                        costs.append((time.perf_counter() - started) * 1000)
                    results[(name, state, size)] = min(costs)
                conn.close()
            finally:
                db.drop()
    return kind, results


def report(kind, results, sizes):
    print(f"{kind}: ms at {' / '.join(map(str, sizes))} of the stranger's rows, growth from the first")
    for name in SCENARIOS:
        for state in STATES:
            row = [results[(name, state, size)] for size in sizes]
            print(f"  {name:36} {state:9} {' '.join(f'{ms:8.2f}' for ms in row)}   growth {row[-1] / row[0]:5.2f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=lambda s: [int(c) for c in s.split(",")], default=[1000, 10000, 100000])
    parser.add_argument("--rounds", type=int, default=5)
    add_backend_arguments(parser)
    args = parser.parse_args()
    for kind, results in on_each_backend(args, lambda k, a, w: run(k, a, w, args)):
        report(kind, results, args.sizes)


if __name__ == "__main__":
    main()
