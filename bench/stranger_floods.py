"""What a stranger's flood of rows costs an honest call, on a SQLite file and on PostgreSQL, at a few
flood sizes (0, 1,000 and 4,000 by default), with the growth from the first flood to the last
(goal: flat, within 1.5x):

- `owner_of_json` and `is_steward_bound_json` of a node a user owns, beside that many `delegates_to`
  rows about it by an agent (half of them shaped as owner bindings);
- the honest `put_attestation` of a statement beside that many withdrawals of it that other keys
  keep waiting for it (only its signer's withdrawal can end it);
- `list_attestations_for(limit 10)` of a key with that many statements about it on a store never
  analysed (PostgreSQL's planner has no statistics for it yet);
- beside them, the peer: an unrelated `lookup_public_key` in the same run.

The stranger's rows are written straight into the tables, so the data builds in seconds; the keys,
the owner binding and the honest statements are signed here and stored through the engine.

Usage:
    PYTHONPATH=build/ci/src/ffi python3 bench/stranger_floods.py [--counts 0,1000,4000] [--rounds N] [--puts N]
        [--pg-admin DSN | --no-pg]
"""

import argparse
import hashlib
import json
import time
import uuid

import rodad_ovizara as ro
from bench_db import BenchDb, add_backend_arguments, on_each_backend
from key_reads import NODE, OWNER, STRANGER, Key, canonical, now, timed

OTHER = Key(65, "bench-other", "agent")
STAMP = "2026-01-01T00:00:00+00:00"


def statement(signer, about):
    """A score `signer` signed about `about`, as its store sends it."""
    ts = now()
    envelope = {"dimension": "quality:v1", "attested_key_id": about.key_id, "asserted_at": ts}
    body = canonical(envelope)
    classical, pqc = signer.halves(body)
    return {"attestation": {
        "attestation_id": str(uuid.uuid4()), "attesting_key_id": signer.key_id, "attested_key_id": about.key_id,
        "attestation_type": "scores", "asserted_at": ts, "attestation_envelope": envelope,
        "original_content_hash": hashlib.sha256(body).hexdigest(), "scrub_signature_classical": classical,
        "scrub_signature_pqc": pqc, "scrub_key_id": signer.key_id, "scrub_timestamp": ts, "pqc_completed_at": ts,
        "vazariv_row_hash": ""}}


def file_delegations(db, conn, count):
    """The stranger's delegations about the node, half of them shaped as owner bindings."""
    shapes = [{"dimension": "ownership:responsible_party:node:v1"}, {"dimension": "self:delegates_to:v1"}]
    rows = [(str(uuid.uuid4()), STRANGER.key_id, NODE.key_id, "delegates_to", STAMP,
             json.dumps(dict(shapes[i % 2], n=i)), hashlib.sha256(b"d%d" % i).digest(), "sig", STRANGER.key_id,
             STAMP, "h") for i in range(count)]
    insert_attestations(db, conn, rows)


def file_scores(db, conn, count, about):
    rows = [(str(uuid.uuid4()), STRANGER.key_id, about.key_id, "scores", STAMP,
             json.dumps({"dimension": "quality:v1", "n": i}), hashlib.sha256(b"s%d" % i).digest(), "sig",
             STRANGER.key_id, STAMP, "h") for i in range(count)]
    insert_attestations(db, conn, rows)


def insert_attestations(db, conn, rows):
    sql = (f"INSERT INTO {db.table('federation_attestations')} (attestation_id, attesting_key_id, attested_key_id, "
           "attestation_type, asserted_at, attestation_envelope, original_content_hash, scrub_signature_classical, "
           f"scrub_key_id, scrub_timestamp, vazariv_row_hash) VALUES ({', '.join([db.mark] * 11)})")
    db.insert_many(conn, sql, rows)


def keep_withdrawals(db, conn, count, target_id):
    """Withdrawals that `count` other keys keep waiting for the statement `target_id`."""
    at = now()
    rows = [(str(uuid.uuid4()), target_id, "{}", at, f"stranger-{i}") for i in range(count)]
    sql = (f"INSERT INTO {db.table('federation_pending_withdrawals')} (attestation_id, references_attestation_id, "
           f"attestation_record, received_at, attesting_key_id) VALUES ({', '.join([db.mark] * 5)})")
    db.insert_many(conn, sql, rows)


def settle(db, conn):
    """Writes the flood into the database file, so that no call timed after it pays for that."""
    if db.kind == "sqlite":
        conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")


def run(kind, admin_dsn, workdir, args):
    db = BenchDb(kind, admin_dsn, workdir, "stranger_floods.db")
    try:
        engine = ro.Engine(db.dsn, "bench-key")
        for key in (NODE, OWNER, STRANGER, OTHER):
            engine.put_public_key(json.dumps(key.record()))
        engine.put_attestation(json.dumps(OWNER.owner_binding(NODE)))
        conn = db.connect()
        results = {}
        filed = 0
        for count in args.counts:
            file_delegations(db, conn, count - filed)
            file_scores(db, conn, count - filed, OTHER)
            filed = count
            settle(db, conn)
            row = results.setdefault(count, {})
            row["owner_of_json"] = timed(lambda: engine.owner_of_json(NODE.key_id), args.rounds)
            row["is_steward_bound_json"] = timed(lambda: engine.is_steward_bound_json(NODE.key_id), args.rounds)
            row["list_attestations_for limit 10"] = timed(
                lambda: engine.list_attestations_for(OTHER.key_id, None, 10), args.rounds)
            puts = []
            for _ in range(args.puts):
                honest = statement(OWNER, NODE)
                keep_withdrawals(db, conn, count, honest["attestation"]["attestation_id"])
                settle(db, conn)
                text = json.dumps(honest)
                start = time.perf_counter()
                engine.put_attestation(text)
                puts.append((time.perf_counter() - start) * 1000)
            row["put_attestation beside kept withdrawals"] = sorted(puts)[len(puts) // 2]
            row["peer: lookup_public_key"] = timed(lambda: engine.lookup_public_key(OTHER.key_id), args.rounds)
            assert engine.owner_of_json(NODE.key_id) == json.dumps(OWNER.key_id)
        conn.close()
        return kind, results
    finally:
        db.drop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--counts", type=lambda s: [int(c) for c in s.split(",")], default=[0, 1000, 4000])
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--puts", type=int, default=5)
    add_backend_arguments(parser)
    args = parser.parse_args()
    for kind, results in on_each_backend(args, lambda k, a, w: run(k, a, w, args)):
        counts = list(results)
        # Against the first flood: the first look at the stranger's key is paid once, at any size.
        base = next((c for c in counts if c), counts[0])
        print(f"{kind}: ms a call at {' / '.join(map(str, counts))} rows of the stranger's, growth from {base}")
        for name in results[counts[0]]:
            cells = " ".join(f"{results[c][name]:8.3f}" for c in counts)
            print(f"  {name:42} {cells}   growth {results[counts[-1]][name] / results[base][name]:5.2f}x")


if __name__ == "__main__":
    main()
