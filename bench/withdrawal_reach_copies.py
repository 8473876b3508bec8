"""What a relay's copies of one signed grant under fresh attestation ids cost the grant's reads, on a
SQLite file and on PostgreSQL: the granter's walk to the delegate (`reachable_under_scope`), its
graph (`delegates_to_graph`), and the steward reads of the delegate (`is_steward_bound_json`,
`steward_bindings_of_json`). Each copy is one honest put of the grant's signed bytes under an id of
the relay's, answered as the stored row. What a withdrawal reaches is settled when it is written,
so the reads walk nothing per copy. Prints the median ms of the reads beside 1 copy and beside
--copies of them, and their ratio (goal: about 1).

Usage:
    PYTHONPATH=build/dev/src/ffi python3 bench/withdrawal_reach_copies.py [--copies 4000] [--rounds 15]
        [--pg-admin DSN | --no-pg]
"""

import argparse
import json
import pathlib
import statistics
import sys
import time
import uuid

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

import rodad_ovizara as ro  # noqa: E402
from bench_db import BenchDb, add_backend_arguments, on_each_backend  # noqa: E402
from test_federation_keys import record, text  # noqa: E402
from test_statement_signers import SUBJECT, USER, register_the_others  # noqa: E402
from test_withdrawals_reach_what_was_withdrawn import grant_to  # noqa: E402


def reads_ms(engine, rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        assert engine.reachable_under_scope(USER.key_id, SUBJECT.key_id, "s", 1) is True
        engine.delegates_to_graph(USER.key_id, 1)
        engine.is_steward_bound_json(SUBJECT.key_id)
        engine.steward_bindings_of_json(SUBJECT.key_id)
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1000


def run(kind, admin_dsn, workdir, args):
    db = BenchDb(kind, admin_dsn, workdir, "withdrawal-reach.db")
    try:
        engine = ro.Engine(db.dsn, "bench-key")
        engine.put_public_key(text(record(USER, identity_type="user")))
        register_the_others(engine)
        grant = grant_to(USER, SUBJECT, 5)
        put = json.dumps({"attestation": grant})
        assert engine.put_attestation(put) is None
        alone = reads_ms(engine, args.rounds)
        for _ in range(args.copies):
            assert engine.put_attestation(put.replace(grant["attestation_id"], str(uuid.uuid4()), 1)) is None
        beside = reads_ms(engine, args.rounds)
        print(f"{kind}: {alone:.2f} ms beside 1 copy, {beside:.2f} ms beside {args.copies}: ratio {beside / alone:.2f}")
    finally:
        db.drop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--copies", type=int, default=4000)
    parser.add_argument("--rounds", type=int, default=15)
    add_backend_arguments(parser)
    args = parser.parse_args()
    on_each_backend(args, lambda kind, admin, workdir: run(kind, admin, workdir, args))


if __name__ == "__main__":
    main()
