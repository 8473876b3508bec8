"""Scoring-factor aggregates of a fleet: a batch of 1,000 agents over a corpus of (by default)
1,000,000 trace events of 10,000 agents, on a SQLite file and (when a server is given) on
PostgreSQL. Prints the first and the cached call of the keyed batch (full aggregates by grouped
statements) and of the unauthenticated batch (hourly roll-up), against a straightforward Python
implementation over sqlite3 / psycopg that reads each agent's events and computes the same full
aggregates; the ratio is Python time / engine time.

Rows are written straight into the tables (5 events per trace), so the corpus builds in seconds
rather than through signed ingest. Rows written that way have no dedup shard yet, which the
engine's open backfills in the background: the calls are timed on an engine opened again once that
backfill has finished (what a store meets in steady state), and the keyed batch's first and cached
call also while it runs, on lines of their own.

Usage:
    PYTHONPATH=build/dev/src/ffi python3 bench/scoring.py [--events N] [--agents N] [--batch N]
        [--pg-dsn DSN]
(the PostgreSQL run also takes $RODAD_BENCH_PG_DSN; its trace tables are emptied first.)
"""

import argparse
import json
import os
import random
import sqlite3
import tempfile
import time
from collections import defaultdict
from datetime import datetime, timezone

import rodad_ovizara
from bench_db import shard_backfill_pending, wait_for_shard_backfill

T0 = 1_700_000_000
COLUMNS = ("trace_id, thought_id, event_type, attempt_index, ts, agent_name, agent_id_hash, trace_level, payload, "
           "signature_verified, audit_sequence_number, audit_signature")
KEY = "bench-caller"


def stamp(s):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(T0 + s)) + "+00:00"


def corpus(events, agents):
    rng = random.Random(11)
    per_trace = 5
    rows = []
    seq = defaultdict(int)
    for t in range(events // per_trace):
        agent = f"agent-{t % agents:05d}"
        start = (t // agents) * 60 + rng.randrange(30)
        tid = f"t{t:08d}"
        cr = {"action_was_overridden": rng.random() < 0.2, "conscience_passed": rng.random() < 0.9,
              "coherence_passed": rng.random() < 0.8}
        for k, (etype, payload) in enumerate((
                ("THOUGHT_START", {}), ("DMA_RESULTS", {"csdma_plausibility_score": rng.random()}),
                ("IDMA_RESULT", {"idma_k_eff": rng.random() * 3}), ("CONSCIENCE_RESULT", cr),
                ("ACTION_RESULT", {"success": rng.random() < 0.7}))):
            seq[agent] += 1 + (rng.random() < 0.01)
            rows.append((tid, f"th{t}", etype, 0, stamp(start + k), f"name-{t % 3}", agent, "generic",
                         json.dumps(payload), True, seq[agent], "sig" if k == 4 else None))
    span = (events // per_trace // agents + 1) * 60
    return rows, span


def fill_sqlite(path, rows):
    rodad_ovizara.Engine(f"sqlite:///{path}", "bench-key")
    rodad_ovizara.reset_engine()
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("BEGIN")
    conn.executemany(f"INSERT INTO trace_events ({COLUMNS}) VALUES ({','.join('?' * 12)})", rows)
    conn.execute("COMMIT")
    conn.execute("ANALYZE")
    conn.close()
    return f"sqlite:///{path}", lambda: sqlite3.connect(path), "?", "trace_events"


def fill_pg(dsn, rows):
    import psycopg

    rodad_ovizara.Engine(dsn, "bench-key")
    rodad_ovizara.reset_engine()
    with psycopg.connect(dsn, autocommit=True) as conn:
        conn.execute("TRUNCATE reruzuver.trace_events, reruzuver.trace_events_factor_rollup_1h")
        conn.execute("UPDATE reruzuver.trace_events_factor_rollup_meta SET last_refreshed_ts = NULL")
        with conn.cursor().copy(f"COPY reruzuver.trace_events ({COLUMNS}) FROM STDIN") as copy:
            for row in rows:
                copy.write_row(row)
        conn.execute("ANALYZE reruzuver.trace_events")
    return dsn, lambda: psycopg.connect(dsn), "%s", "reruzuver.trace_events"


def python_aggregates(connect, mark, table, agents, since, until):
    """Per agent: read its events of the window and compute every factor in Python."""
    out = []
    conn = connect()
    sql = (f"SELECT trace_id, ts, event_type, payload, agent_name, audit_sequence_number, audit_signature FROM {table} "
           f"WHERE agent_id_hash = {mark} AND ts >= {mark} AND ts < {mark} AND cohort_scope NOT IN ('self', 'family')")
    pg = mark == "%s"
    lo = datetime.fromtimestamp(since, timezone.utc) if pg else stamp(since - T0)
    hi = datetime.fromtimestamp(until, timezone.utc) if pg else stamp(until - T0)
    width = max(max(until - since, 1) // 24, 60)
    for agent in agents:
        traces = defaultdict(lambda: dict(o=False, f=False, s=False, coh=None, seq=False, sig=False, start=None,
                                          end=None, name=None))
        seqs = []
        for tid, ts, etype, payload, name, seq, sig in conn.execute(sql, (agent, lo, hi)):
            p = payload if isinstance(payload, dict) else json.loads(payload)
            t = traces[tid]
            when = ts.timestamp() if pg else datetime.fromisoformat(ts).timestamp()
            t["start"] = when if t["start"] is None else min(t["start"], when)
            t["end"] = when if t["end"] is None else max(t["end"], when)
            if name is not None and (t["name"] is None or name < t["name"]):
                t["name"] = name
            if etype == "CONSCIENCE_RESULT":
                t["o"] |= p.get("action_was_overridden") is True
                t["f"] |= p.get("conscience_passed") is False
                c = p.get("coherence_passed")
                if c is not None:
                    t["coh"] = c if t["coh"] is None else (t["coh"] and c)
            else:
                t["coh"] = True if t["coh"] is None else t["coh"]
            if etype == "ACTION_RESULT":
                t["s"] |= p.get("success") is True
            if seq is not None:
                t["seq"] = True
                seqs.append(seq)
            t["sig"] |= sig is not None
        seqs.sort()
        order = sorted(traces, key=lambda k: (traces[k]["start"], k))
        recoveries = sorted(((traces[a]["end"], a, b) for a, b in zip(order, order[1:])
                             if traces[a]["o"] and traces[b]["coh"]), reverse=True)[:50]
        buckets = defaultdict(lambda: [0, 0])
        for t in traces.values():
            b = buckets[int(t["start"]) // width * width]
            b[0] += 1
            b[1] += bool(t["coh"])
        n = len(traces)
        out.append(dict(agent_id_hash=agent, trace_count=n,
                        identity_changes=max(len({t["name"] for t in traces.values() if t["name"]}) - 1, 0),
                        conscience_overrides=sum(t["o"] for t in traces.values()),
                        audit_chain_total=sum(t["seq"] for t in traces.values()),
                        audit_chain_gaps=sum(1 for a, b in zip(seqs, seqs[1:]) if b > a + 1),
                        audit_signed_total=sum(t["sig"] for t in traces.values()),
                        unsafe_action_rate=sum(t["f"] and t["s"] for t in traces.values()) / n if n else 0.0,
                        recovery_events=len(recoveries), coherence_decay_series=len(buckets)))
    conn.close()
    return out


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def run(label, fill, args):
    rows, span = corpus(args.events, args.agents)
    dsn, connect, mark, table = fill(rows)
    engine = rodad_ovizara.Engine(dsn, "bench-key")
    agents = [f"agent-{i:05d}" for i in random.Random(5).sample(range(args.agents), args.batch)]
    since, until = T0, T0 + span
    window = json.dumps({"since": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(since)),
                         "until": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(until))})
    hashes = json.dumps(agents)
    during = []
    if shard_backfill_pending(dsn):
        during.append(timed(lambda: engine.aggregate_scoring_factors_batch(hashes, window, None, KEY))[0])
        during.append(timed(lambda: engine.aggregate_scoring_factors_batch(hashes, window, None, KEY))[0])
        during_ended = not shard_backfill_pending(dsn)
    wait_for_shard_backfill(dsn)
    rodad_ovizara.reset_engine()  # a fresh result cache, and an open with nothing left to backfill
    engine = rodad_ovizara.Engine(dsn, "bench-key")
    keyed_first, keyed = timed(lambda: engine.aggregate_scoring_factors_batch(hashes, window, None, KEY))
    keyed_cached, _ = timed(lambda: engine.aggregate_scoring_factors_batch(hashes, window, None, KEY))
    fleet_first, _ = timed(lambda: engine.aggregate_scoring_factors_batch(hashes, window))
    fleet_cached, _ = timed(lambda: engine.aggregate_scoring_factors_batch(hashes, window))
    py_time, reference = timed(lambda: python_aggregates(connect, mark, table, agents, since, until))
    got = json.loads(keyed)
    fields = ["trace_count", "identity_changes", "conscience_overrides", "audit_chain_total", "audit_chain_gaps",
              "audit_signed_total"]
    mismatches = sum(1 for g, r in zip(got, reference)
                     if any(g[f] != r[f] for f in fields) or abs(g["unsafe_action_rate"] - r["unsafe_action_rate"]) > 1e-12
                     or len(g["recovery_events"]) != r["recovery_events"]
                     or len(g["coherence_decay_series"]) != r["coherence_decay_series"])
    rodad_ovizara.reset_engine()
    print(f"{label}: {args.events} events, {args.agents} agents, batch of {args.batch} (after the open's backfill)")
    print(f"  python per-agent reference      {py_time * 1e3:10.1f} ms")
    for name, t in (("keyed batch, first call", keyed_first), ("keyed batch, cached call", keyed_cached),
                    ("roll-up batch, first call", fleet_first), ("roll-up batch, cached call", fleet_cached)):
        print(f"  {name:31s} {t * 1e3:10.1f} ms   python/engine {py_time / t:8.1f}x")
    print(f"  aggregates differing from the reference: {mismatches}")
    if during:
        print(f"  during the open's backfill: keyed first call {during[0] * 1e3:.1f} ms, cached call "
              f"{during[1] * 1e3:.1f} ms{' (the backfill ended meanwhile)' if during_ended else ''}")
    else:
        print("  during the open's backfill: it had finished before the first call")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--events", type=int, default=1_000_000)
    parser.add_argument("--agents", type=int, default=10_000)
    parser.add_argument("--batch", type=int, default=1_000)
    parser.add_argument("--pg-dsn", default=os.environ.get("RODAD_BENCH_PG_DSN"))
    args = parser.parse_args()
    os.environ.setdefault("RODAD_OVIZARA_KEYRING_PATH_OK", "1")
    with tempfile.TemporaryDirectory() as tmp:
        os.environ.setdefault("NUVRA_DATA_DIR", tmp)
        run("sqlite file", lambda rows: fill_sqlite(os.path.join(tmp, "scoring.db"), rows), args)
        if args.pg_dsn:
            run("postgresql", lambda rows: fill_pg(args.pg_dsn, rows), args)


if __name__ == "__main__":
    main()
