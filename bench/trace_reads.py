"""Trace read latencies against corpus size: the same reads on a small corpus (10^4 events) and a
large one (by default 10^6 events in 10^5 traces; `--events 100000 --traces 10000 --calls 20000`
is a quicker run), on a SQLite file and (when a server is given) on PostgreSQL. Prints p50/p99 of
`get_trace_detail`, of the first and a deep `list_trace_summaries` page, of `count_traces` and
(when the engine has it) of `aggregate_llm_costs`, the rows/s of `fetch_trace_events_page`, and
the growth large/small of each; the goal is that a detail, a page of summaries and a raw page
cost the same at both sizes (growth within 2x).

Rows are written straight into the tables (10 events and 2 LLM calls per trace by default), so
the corpus builds in seconds rather than through signed ingest. Rows written that way have no
dedup shard yet, which the engine's open then backfills in the background: the reads are timed
once that backfill has finished (what a store meets in steady state), and the detail read and
the first summary page are also timed while it runs, on lines of their own.

Usage:
    PYTHONPATH=build/dev/src/ffi python3 bench/trace_reads.py [--events N] [--traces N] [--calls N]
        [--pg-dsn DSN]
(the PostgreSQL run also takes $RODAD_BENCH_PG_DSN; its trace tables are emptied first.)
"""

import argparse
import json
import os
import random
import sqlite3
import statistics
import tempfile
import time

import rodad_ovizara
from bench_db import shard_backfill_pending, wait_for_shard_backfill

TYPES = ["THOUGHT_START", "DMA_RESULTS", "IDMA_RESULT", "CONSCIENCE_RESULT", "ACTION_RESULT", "LLM_CALL"]
EVENT_COLUMNS = ("trace_id, thought_id, task_id, event_type, attempt_index, ts, agent_name, agent_id_hash, "
                 "trace_level, payload, signature, signing_key_id, signature_verified, schema_version, cost_usd")
CALL_COLUMNS = ("trace_id, thought_id, parent_event_type, parent_attempt_index, attempt_index, ts, duration_ms, "
                "handler_name, service_name, model, prompt_tokens, completion_tokens, cost_usd, status")


def stamp(i):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(1_700_000_000 + i)) + "+00:00"


def corpus(events, traces, calls):
    per = max(1, events // traces)
    rng = random.Random(7)
    ev, cl = [], []
    for t in range(traces):
        tid = f"t{t:08d}"
        for k in range(per):
            payload = json.dumps({"csdma_plausibility_score": rng.random(), "thought_depth": k % 3})
            ev.append((tid, "th" + tid, f"qa_{t // 10}", TYPES[k % len(TYPES)], k // len(TYPES), stamp(t * 10 + k),
                       "agent", f"agent-{t % 50}", "generic", payload, "sig", "key", True, "2.7.0", 0.01))
        for k in range(calls // traces):
            cl.append((tid, "th" + tid, "DMA_RESULTS", 0, k, stamp(t * 10 + k), 12.0, "h", "s", f"m{k % 3}", 10, 20,
                       0.001, "ok"))
    return ev, cl


def fill_sqlite(path, ev, cl):
    rodad_ovizara.Engine(f"sqlite:///{path}", "bench-key")
    rodad_ovizara.reset_engine()
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("BEGIN")
    conn.executemany(f"INSERT INTO trace_events ({EVENT_COLUMNS}) VALUES ({','.join('?' * 15)})", ev)
    conn.executemany(f"INSERT INTO trace_llm_calls ({CALL_COLUMNS}) VALUES ({','.join('?' * 14)})", cl)
    conn.execute("COMMIT")
    conn.execute("ANALYZE")
    conn.close()
    return f"sqlite:///{path}"


def fill_pg(dsn, ev, cl):
    import psycopg

    rodad_ovizara.Engine(dsn, "bench-key")
    rodad_ovizara.reset_engine()
    with psycopg.connect(dsn, autocommit=True) as conn:
        conn.execute("TRUNCATE reruzuver.trace_events, reruzuver.trace_llm_calls")
        with conn.cursor().copy(f"COPY reruzuver.trace_events ({EVENT_COLUMNS}) FROM STDIN") as copy:
            for row in ev:
                copy.write_row(row)
        with conn.cursor().copy(f"COPY reruzuver.trace_llm_calls ({CALL_COLUMNS}) FROM STDIN") as copy:
            for row in cl:
                copy.write_row(row)
        conn.execute("ANALYZE reruzuver.trace_events")
        conn.execute("ANALYZE reruzuver.trace_llm_calls")
    return dsn


def timed(call, n):
    out = []
    for _ in range(n):
        start = time.perf_counter()
        call()
        out.append(time.perf_counter() - start)
    out.sort()
    return statistics.median(out), out[min(len(out) - 1, int(len(out) * 0.99))]


def measure_during_backfill(engine, dsn, traces, reps):
    """Detail reads and first summary pages timed while the open's backfill runs (as many as it
    lasts for, up to `reps` each); none when it had finished before the first."""
    rng = random.Random(4)
    detail, first_page = [], []
    while len(detail) < reps and shard_backfill_pending(dsn):
        for out, call in ((detail, lambda: engine.get_trace_detail(f"t{rng.randrange(traces):08d}")),
                          (first_page, lambda: engine.list_trace_summaries("{}", None, 100))):
            start = time.perf_counter()
            call()
            out.append(time.perf_counter() - start)
    figures = {}
    for name, out in (("get_trace_detail", detail), ("list_trace_summaries first", first_page)):
        if out:
            out.sort()
            figures[name] = (statistics.median(out), out[min(len(out) - 1, int(len(out) * 0.99))], len(out))
    return figures


def measure(dsn, traces, reps):
    engine = rodad_ovizara.Engine(dsn, "bench-key")
    during = measure_during_backfill(engine, dsn, traces, reps)
    wait_for_shard_backfill(dsn)
    rng = random.Random(3)
    figures = {"during backfill": during}
    figures["get_trace_detail"] = timed(lambda: engine.get_trace_detail(f"t{rng.randrange(traces):08d}"), reps)
    figures["list_trace_summaries first"] = timed(lambda: engine.list_trace_summaries("{}", None, 100), reps)
    cursor = json.loads(engine.list_trace_summaries("{}", None, 100))["next_cursor"]
    for _ in range(min(20, traces // 200)):
        cursor = json.loads(engine.list_trace_summaries("{}", json.dumps(cursor), 100))["next_cursor"] or cursor
    deep = json.dumps(cursor)
    figures["list_trace_summaries deep"] = timed(lambda: engine.list_trace_summaries("{}", deep, 100), reps)
    figures["count_traces"] = timed(lambda: engine.count_traces('{"agent_id_hash": "agent-7"}'), max(3, reps // 10))
    if hasattr(engine, "aggregate_llm_costs"):
        figures["aggregate_llm_costs"] = timed(lambda: engine.aggregate_llm_costs('{"model": "m1"}'), max(3, reps // 10))
    start, rows, after = time.perf_counter(), 0, rng.randrange(traces)
    for _ in range(20):
        page = engine.fetch_trace_events_page(after, 1000)
        rows += len(page)
        after = page[-1]["event_id"] if page else 0
    rate = rows / (time.perf_counter() - start)
    rodad_ovizara.reset_engine()
    return figures, rate


def run(label, make_dsn, args):
    sizes = [(10_000, 1_000, 2_000), (args.events, args.traces, args.calls)]
    results = []
    for events, traces, calls in sizes:
        ev, cl = corpus(events, traces, calls)
        dsn = make_dsn(ev, cl)
        results.append(measure(dsn, traces, args.reps))
    (small, small_rate), (large, large_rate) = results
    during = large.pop("during backfill")
    small.pop("during backfill")
    print(f"{label}: {sizes[0][0]} -> {sizes[1][0]} events (after the open's backfill)")
    for name in large:
        (p50s, _), (p50l, p99l) = small[name], large[name]
        print(f"  {name:28s} p50 {p50l * 1e3:8.2f} ms  p99 {p99l * 1e3:8.2f} ms  growth {p50l / p50s:5.2f}x")
    print(f"  fetch_trace_events_page      {large_rate:10.0f} rows/s  growth {small_rate / large_rate:5.2f}x")
    for name, (p50, p99, n) in during.items():
        print(f"  during the backfill: {name:28s} p50 {p50 * 1e3:8.2f} ms  p99 {p99 * 1e3:8.2f} ms  ({n} reads; "
              f"after it: p50 {large[name][0] * 1e3:.2f} ms)")
    if not during:
        print("  during the backfill: it had finished before the first read")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--events", type=int, default=1_000_000)
    parser.add_argument("--traces", type=int, default=100_000)
    parser.add_argument("--calls", type=int, default=200_000)
    parser.add_argument("--reps", type=int, default=50)
    parser.add_argument("--pg-dsn", default=os.environ.get("RODAD_BENCH_PG_DSN"))
    args = parser.parse_args()
    os.environ.setdefault("RODAD_OVIZARA_KEYRING_PATH_OK", "1")
    with tempfile.TemporaryDirectory() as tmp:
        os.environ.setdefault("NUVRA_DATA_DIR", tmp)
        counter = iter(range(100))
        run("sqlite file", lambda ev, cl: fill_sqlite(os.path.join(tmp, f"reads{next(counter)}.db"), ev, cl), args)
        if args.pg_dsn:
            run("postgresql", lambda ev, cl: fill_pg(args.pg_dsn, ev, cl), args)


if __name__ == "__main__":
    main()
