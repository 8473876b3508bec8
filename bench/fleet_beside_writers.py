"""What unauthenticated fleet callers cost the writers beside them, on a SQLite file and (when a
server is given) on PostgreSQL: a writer that commits one step a transaction from a connection of
its own (5 s busy wait on SQLite), and the engine's ingest of signed batches of 100 traces, each
timed alone and then beside three fleet callers in a process of their own, whose every call asks
for a fresh window over all the agents (so none is a cached answer) and so has the writer's marks
to fold. Prints, per back-end and phase, the writer's commits a second, its refusals ("database is
locked"), its longest commit, the ingest's median and longest batch, and the fleet calls made.
Goal: beside the callers, the writer keeps its pace alone within a small factor, nothing is
refused, and no commit or batch waits for a whole fleet call's reads (on SQLite a fleet call holds
the write lock only while it folds the marks it takes).

The store: `--agents` agents (200) of `--rows` steps (500) over ten hours, written straight into
the table; the ingest's batches are those of bench/trace_ingest.py.

Usage:
    PYTHONPATH=build/dev/src/ffi python3 bench/fleet_beside_writers.py [--agents N] [--rows N]
        [--seconds S] [--pg-dsn DSN]
(the PostgreSQL run also takes $RODAD_BENCH_PG_DSN; the database is used as it is and the engine
migrates it.)
"""

import argparse
import json
import multiprocessing
import os
import random
import sqlite3
import statistics
import sys
import tempfile
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import trace_ingest  # noqa: E402  (the ingest's batches and signers)

DAY = {"since": "2025-01-01T12:00:00Z", "until": "2025-01-02T12:00:00Z"}
RUN = uuid.uuid4().hex[:8]


def fill(dsn, agents, rows):
    """`rows` steps of each agent, one a couple of minutes, written in one statement per agent."""
    columns = ("trace_id, thought_id, event_type, attempt_index, ts, agent_id_hash, deployment_domain, trace_level, "
               "payload, signature_verified, schema_version, cohort_scope")
    payload = json.dumps({"action_was_overridden": False, "note": "x" * 200})
    if dsn.startswith("sqlite"):
        db = sqlite3.connect(dsn.removeprefix("sqlite:///"), isolation_level=None)
        for a in agents:
            db.execute(f"INSERT INTO trace_events ({columns}) WITH RECURSIVE h(g) AS (SELECT 0 UNION ALL SELECT g + 1 "
                       f"FROM h WHERE g < {rows - 1}) SELECT '{a}-' || (g / 5), 'th-' || g, 'CONSCIENCE_RESULT', 0, "
                       f"strftime('%Y-%m-%dT%H:%M:%S+00:00', '2025-01-02 00:00:00', (g * 36000 / {rows}) || "
                       f"' seconds'), '{a}', 'dom', 'generic', '{payload}', 1, '2.7.9', 'federation' FROM h")
    else:
        import psycopg
        db = psycopg.connect(dsn, autocommit=True)
        for a in agents:
            db.execute(f"INSERT INTO reruzuver.trace_events ({columns}) SELECT '{a}-' || (g / 5), 'th-' || g, "
                       f"'CONSCIENCE_RESULT', 0, '2025-01-02T00:00:00Z'::timestamptz + (g * 36000 / {rows}) * "
                       f"interval '1 second', '{a}', 'dom', 'generic', '{payload}'::jsonb, true, '2.7.9', "
                       f"'federation' FROM generate_series(0, {rows - 1}) g")
    db.close()


def callers(dsn, agents, stop, calls):
    """A process of its own: three threads making fleet calls until `stop` is set."""
    import rodad_ovizara
    engine = rodad_ovizara.Engine(dsn, "bench-fleet-callers")
    hashes = json.dumps(agents)

    def one(k):
        n = 0
        while not stop.is_set():
            n += 1
            since = f"2025-01-01T12:00:{k:02d}.{n % 1000000:06d}Z"
            engine.aggregate_scoring_factors_batch(hashes, json.dumps({"since": since, "until": DAY["until"]}), None)
            with calls.get_lock():
                calls.value += 1

    threads = [threading.Thread(target=one, args=(k,)) for k in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def writer(dsn, agents, seconds, out):
    sqlite = dsn.startswith("sqlite")
    if sqlite:
        db = sqlite3.connect(dsn.removeprefix("sqlite:///"), isolation_level=None)
        db.execute("PRAGMA busy_timeout = 5000")
        sql = ("INSERT INTO trace_events (trace_id, thought_id, event_type, ts, agent_id_hash, trace_level, payload, "
               "schema_version, cohort_scope) VALUES (?, ?, 'CONSCIENCE_RESULT', ?, ?, 'generic', '{}', '2.7.9', "
               "'federation')")
    else:
        import psycopg
        db = psycopg.connect(dsn, autocommit=True)
        sql = ("INSERT INTO reruzuver.trace_events (trace_id, thought_id, event_type, ts, agent_id_hash, trace_level, "
               "payload, schema_version, cohort_scope) VALUES (%s, %s, 'CONSCIENCE_RESULT', %s, %s, 'generic', "
               "'{}'::jsonb, '2.7.9', 'federation')")
    commits, refused, longest, n = 0, 0, 0.0, 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        n += 1
        started = time.monotonic()
        try:
            db.execute("BEGIN IMMEDIATE" if sqlite else "BEGIN")
            db.execute(sql, (f"w-{RUN}-{out['phase']}-{n}", f"th-{n}",
                             f"2025-01-02T0{n % 10}:{n % 60:02d}:{n % 59:02d}+00:00", agents[n % len(agents)]))
            db.execute("COMMIT")
            commits += 1
        except Exception as e:  # noqa: BLE001 (sqlite3's and psycopg's lock errors, told by their text)
            if "lock" not in str(e):
                raise
            refused += 1
            try:
                db.execute("ROLLBACK")
            except Exception:  # noqa: BLE001
                pass
        longest = max(longest, time.monotonic() - started)
    db.close()
    out.update(rate=commits / seconds, refused=refused, longest=longest)


def phase(engine, dsn, agents, seconds, batches, label, beside):
    stop, calls, proc = None, None, None
    if beside:
        ctx = multiprocessing.get_context("spawn")
        stop, calls = ctx.Event(), ctx.Value("i", 0)
        proc = ctx.Process(target=callers, args=(dsn, agents, stop, calls))
        proc.start()
        time.sleep(2.0)  # the callers' engine opened and calling
        with calls.get_lock():
            calls.value = 0
    out = {"phase": label}
    w = threading.Thread(target=writer, args=(dsn, agents, seconds, out))
    w.start()
    ingest = []
    deadline = time.monotonic() + seconds
    for body in batches:
        if time.monotonic() >= deadline:
            break
        started = time.perf_counter()
        engine.receive_and_vazariv(body)
        ingest.append(time.perf_counter() - started)
    w.join()
    made = 0
    if beside:
        made = calls.value
        stop.set()
        proc.join(60)
    print(f"{dsn.split(':')[0]:<9} {label:<15} {out['rate']:>9.0f} {out['refused']:>8} {out['longest'] * 1000:>9.0f} "
          f"{statistics.median(ingest) * 1000 if ingest else 0:>10.0f} {max(ingest, default=0) * 1000:>9.0f} "
          f"{made:>7}")
    return out


def run(dsn, args):
    import rodad_ovizara
    rodad_ovizara.reset_engine()
    engine = rodad_ovizara.Engine(dsn, "bench-deployment")
    agents = [f"bench-{RUN}-{n}" for n in range(args.agents)]
    fill(dsn, agents, args.rows)
    engine.aggregate_scoring_factors_batch(json.dumps(agents), json.dumps(DAY), None)  # the first fold
    signers = [trace_ingest.Signer(n) for n in range(4)]
    for s in signers:
        try:
            engine.register_federation_key(s.key_record())
        except ValueError as e:  # registered by an earlier run on the same database
            if e.args != ("federation_conflict",):
                raise
    rng = random.Random(7)
    serial = [0]

    def batches(n):
        out = []
        for _ in range(n):
            serial[0] += 1
            out.append(trace_ingest.make_batch(rng, signers, int(RUN, 16) % 100000 * 1000 + serial[0]))
        return out

    alone = phase(engine, dsn, agents, args.seconds, batches(args.batches), "alone", False)
    beside = phase(engine, dsn, agents, args.seconds, batches(args.batches), "beside callers", True)
    print(f"{'':<9} {'pace kept':<15} {beside['rate'] / max(alone['rate'], 1e-9):>9.2f}")
    rodad_ovizara.reset_engine()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--agents", type=int, default=200)
    parser.add_argument("--rows", type=int, default=500)
    parser.add_argument("--seconds", type=float, default=5.0, help="each phase's length")
    parser.add_argument("--batches", type=int, default=10, help="ingest batches prepared per phase, at most")
    parser.add_argument("--pg-dsn", default=os.environ.get("RODAD_BENCH_PG_DSN"), help="PostgreSQL database to use")
    args = parser.parse_args()
    os.environ.setdefault("NUVRA_DATA_DIR", tempfile.mkdtemp(prefix="fleet-writers-bench-"))
    os.environ.setdefault("RODAD_OVIZARA_KEYRING_PATH_OK", "1")
    try:
        import rodad_ovizara  # noqa: F401
    except ImportError:
        sys.exit("rodad_ovizara not importable: set PYTHONPATH to the build's src/ffi folder")
    print(f"cores: {len(os.sched_getaffinity(0))} usable of {os.cpu_count()}; {args.agents} agents of {args.rows} steps")
    print(f"{'back-end':<9} {'phase':<15} {'commits/s':>9} {'refused':>8} {'max ms':>9} {'ingest ms':>10} "
          f"{'max ms':>9} {'calls':>7}")
    with tempfile.TemporaryDirectory(prefix="fleet-writers-bench-db-") as folder:
        run(f"sqlite:///{os.path.join(folder, 'store.db')}", args)
    if args.pg_dsn:
        run(args.pg_dsn, args)
    else:
        print("postgres  (skipped: pass --pg-dsn or set RODAD_BENCH_PG_DSN)")


if __name__ == "__main__":
    main()
