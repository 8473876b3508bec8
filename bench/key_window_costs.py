"""What a stranger's rows holding an operator's agent's key cost the reads of the agent's standing
and the put of one more row holding the key, by the window of the stranger's rows, on a SQLite file
and on PostgreSQL, at 0, 3,000 and 12,000 rows (--counts). The agent's one row is its operator's
(from 2026-01-01, no end), so its standing is read among every row holding its key: a contribution
of the agent's (goal: flat in every window shape), and a new key id holding the key that the
operator signs, whose registered-elsewhere check seeks the signed bytes (goal: flat).

The stranger's rows are written straight into the table (copies of the stranger's own row, the key
and the window put in), so the data builds in seconds; the engine is opened anew after each count,
as a process of its own would read the store.

Usage:
    PYTHONPATH=build/dev/src/ffi python3 bench/key_window_costs.py [--counts 0,3000,12000] [--rounds N]
        [--pg-admin DSN | --no-pg]
"""

import argparse
import itertools
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import rodad_ovizara as ro  # noqa: E402
from bench_db import BenchDb, add_backend_arguments, on_each_backend  # noqa: E402
from key_reads import timed  # noqa: E402
from test_federation_keys import Key, record, text  # noqa: E402
from test_node_contributions import envelope  # noqa: E402
from test_signer_key_ids import FLOOD_COLUMNS, under  # noqa: E402

OPERATOR, STRANGER, AGENT = Key(91, "bench-operator"), Key(92, "bench-stranger"), Key(93, "bench-agent")

# The windows of the stranger's rows, beside the agent's row (in its window since 2026-01-01).
WINDOWS = {
    "ended, begun after the agent's row": ("2026-02-01T00:00:00Z", "2026-03-01T00:00:00Z"),
    "ended, begun before it": ("2025-02-01T00:00:00Z", "2025-03-01T00:00:00Z"),
    "not yet begun": ("2099-01-01T00:00:00Z", "2099-06-01T00:00:00Z"),
    "in its window, ending later": ("2026-02-01T00:00:00Z", "2098-01-01T00:00:00Z"),
    "open": ("2026-02-01T00:00:00Z", None),
    "inverted": ("2099-01-01T00:00:00Z", "2025-06-01T00:00:00Z"),
    "far years": ("9999-01-01T00:00:00Z", "9999-12-01T00:00:00Z"),
}


def file_windows(db, conn, first, count, window):
    instant = db.mark if db.kind == "sqlite" else f"CAST({db.mark} AS timestamptz)"
    given = {"key_id": db.mark, "pubkey_ed25519_base64": db.mark, "pubkey_ml_dsa_65_base64": db.mark,
             "valid_from": instant, "valid_until": instant}
    picked = ", ".join(given.get(c, f"t.{c}") for c in FLOOD_COLUMNS)
    table = db.table("federation_keys")
    db.insert_many(conn, f"INSERT INTO {table} ({', '.join(FLOOD_COLUMNS)}) SELECT {picked} FROM {table} t "
                         f"WHERE t.key_id = {db.mark}",
                   [(f"bench-window-{i}", AGENT.ed_pub, AGENT.ml_pub, *window, STRANGER.key_id)
                    for i in range(first, first + count)])
    if db.kind == "postgres":
        conn.execute(f"ANALYZE {table}")


def run_shape(kind, admin_dsn, workdir, args, n, window):
    db = BenchDb(kind, admin_dsn, workdir, f"windows-{n}.db")
    try:
        engine = ro.Engine(db.dsn, "bench-windows")
        for key in (OPERATOR, STRANGER):
            engine.put_public_key(text(record(key)))
        engine.put_public_key(text(record(AGENT, scrubber=OPERATOR)))
        envelopes = (json.dumps(envelope(author=AGENT)) for _ in itertools.count())
        rows = (text(record(under(AGENT, f"bench-more-{i}"), scrubber=OPERATOR)) for i in itertools.count())
        results, filed = {}, 0
        with db.connect() as conn:
            for count in args.counts:
                file_windows(db, conn, filed, count - filed, window)
                filed = count
                del engine
                ro.reset_engine()
                engine = ro.Engine(db.dsn, "bench-windows")
                results[count] = (timed(lambda: engine.nuvranode_put_contribution(next(envelopes)), args.rounds),
                                  timed(lambda: engine.put_public_key(next(rows)), args.rounds))
        return results
    finally:
        db.drop()


def run(kind, admin_dsn, workdir, args):
    return {name: run_shape(kind, admin_dsn, workdir, args, n, window)
            for n, (name, window) in enumerate(WINDOWS.items())}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--counts", type=lambda s: sorted(int(c) for c in s.split(",")), default=[0, 3000, 12000])
    parser.add_argument("--rounds", type=int, default=20)
    add_backend_arguments(parser)
    args = parser.parse_args()
    kinds = ["sqlite"] + ([] if args.no_pg else ["postgres"])
    for kind, shapes in zip(kinds, on_each_backend(args, lambda k, a, w: run(k, a, w, args))):
        print(f"{kind}: ms a contribution of the agent's / one more row holding its key, beside N of the "
              "stranger's rows holding the key")
        for name, results in shapes.items():
            cells = "  ".join(f"N={c}: {results[c][0]:7.3f} / {results[c][1]:7.3f}" for c in args.counts)
            first, last = args.counts[0], args.counts[-1]
            print(f"  {name:36} {cells}  growth {results[last][0] / results[first][0]:5.2f}x / "
                  f"{results[last][1] / results[first][1]:5.2f}x")


if __name__ == "__main__":
    main()
