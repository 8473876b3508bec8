"""The reads and the start that grow with the data, on a SQLite file and on PostgreSQL:

- the engine's open on a table of trace rows stored before the dedup shard existed (10^6 by
  default), against the open of the same database once every row has its shard; and the time the
  background batches then take to shard the rest, so the open shows as a count of batches;
- `lookup_keys_for_identity` at 10^3, 10^4 and 10^5 keys, with its growth from the smallest
  directory to the largest (goal: flat, within 2x), against the same SELECT through
  `sqlite3`/psycopg;
- a signature checked through the directory (`verify_hybrid_via_directory`) with 1, 10^3 and 10^4
  rows holding the signer's key, with its growth (goal: flat, within 1.2x);
- at the same counts, `put_attestation` and an ingest batch of 100 traces (`receive_and_vazariv`)
  by a hybrid signer whose key that many rows hold, with their growth (goal: within 1.2x);
- `get_blob_json` and `has_blob_json` on an inline blob, against the bare SELECT of the row through
  `sqlite3`/psycopg (goal on PostgreSQL: at most 0.5 ms a read).

Rows are written straight into the tables, so the data builds in seconds rather than through
signed writes; the keys are copies of one key registered through the engine under other ids.

Usage:
    PYTHONPATH=build/ci/src/ffi python3 bench/reads_and_starts.py [--events N] [--sizes 1000,10000,100000]
        [--reads N] [--holders 1,1000,10000] [--writes N] [--pg-admin DSN | --no-pg]
"""

import argparse
import base64
import hashlib
import json
import os
import sys
import time
import uuid

import rodad_ovizara as ro
from bench_db import BenchDb, add_backend_arguments, on_each_backend

BATCH = 5000  # rows a backfill batch fills
COPIED_KEY_ID = "bench-key-0"
SIGNER_KEY_ID = "bench-signer-0"


class Db(BenchDb):
    def mark(self):
        return "?" if self.kind == "sqlite" else "%s"

    def scalar(self, conn, sql, params=()):
        return conn.execute(sql.replace("?", self.mark()), params).fetchone()[0]


def timed(call, rounds):
    call()
    start = time.perf_counter()
    for _ in range(rounds):
        call()
    return (time.perf_counter() - start) / rounds


# The open on unsharded trace rows

def fill_unsharded_events(db, conn, count):
    rows = ((f"agent-{i % 50}", f"t{i // 10:08d}", f"th{i // 10:08d}", "LLM_CALL", i % 10,
             "2026-01-01T00:00:00Z" if db.kind == "sqlite" else "2026-01-01 00:00:00+00") for i in range(count))
    cols = "agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts, trace_level, payload"
    if db.kind == "sqlite":
        conn.execute("BEGIN")
        conn.executemany(f"INSERT INTO trace_events ({cols}) VALUES (?, ?, ?, ?, ?, ?, 'generic', '{{}}')", rows)
        conn.execute("COMMIT")
    else:
        with conn.cursor().copy(f"COPY reruzuver.trace_events ({cols}) FROM STDIN") as copy:
            for r in rows:
                copy.write_row((*r, "generic", "{}"))
        conn.execute("VACUUM ANALYZE reruzuver.trace_events")


def unsharded(db, conn):
    return db.scalar(conn, f"SELECT count(*) FROM {db.table('trace_events')} WHERE shard_key IS NULL")


def open_seconds(db):
    start = time.perf_counter()
    ro.Engine(db.dsn, "bench-key")
    return time.perf_counter() - start


def bench_open(db, conn, events):
    fill_unsharded_events(db, conn, events)
    opened = open_seconds(db)
    start = time.perf_counter()
    while unsharded(db, conn):
        time.sleep(0.01)
    rest = time.perf_counter() - start
    ro.reset_engine()
    per_batch = rest / max(1, (events - BATCH) / BATCH)
    plain = []
    for _ in range(3):
        plain.append(open_seconds(db))
        ro.reset_engine()
    plain = min(plain)
    print(f"{db.kind:8} open on {events} unsharded rows {opened * 1e3:9.1f} ms = {opened / per_batch:5.1f} batches "
          f"of {per_batch * 1e3:.1f} ms (background shards the rest in {rest:.1f} s); the same open once "
          f"sharded {plain * 1e3:.1f} ms, ratio {opened / plain:.2f}")


# The key directory

def record(key_id, seed=7):
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
    key = Ed25519PrivateKey.from_private_bytes(bytes([seed]) * 32)
    envelope = {"purpose": "bench", "key_id": key_id}
    body = json.dumps(envelope, sort_keys=True, separators=(",", ":")).encode()
    signature = key.sign(body)
    public = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    return {"key_id": key_id, "pubkey_ed25519_base64": base64.b64encode(public).decode(), "algorithm": "hybrid",
            "identity_type": "agent", "identity_ref": "ref-0", "valid_from": "2026-01-01T00:00:00Z",
            "registration_envelope": envelope, "original_content_hash": hashlib.sha256(body).hexdigest(),
            "scrub_signature_classical": base64.b64encode(signature).decode(), "scrub_key_id": key_id,
            "scrub_timestamp": "2026-01-01T00:00:01Z", "vazariv_row_hash": ""}


def key_columns(db, conn):
    if db.kind == "sqlite":
        return [r[1] for r in conn.execute("PRAGMA table_info(federation_keys)").fetchall()]
    return [r[0] for r in conn.execute(
        "SELECT column_name FROM information_schema.columns WHERE table_schema = 'reruzuver' "
        "AND table_name = 'federation_keys' ORDER BY ordinal_position").fetchall()]


def grow_keys(db, conn, start, stop, source=COPIED_KEY_ID, prefix="bench-key-"):
    """Copies of the registered key `source` as keys start..stop-1, each its own identity_ref."""
    if start >= stop:  # the recursive numbering below would still yield `start`
        return
    cols = key_columns(db, conn)
    ref = "'ref-' || n" if prefix == "bench-key-" else f"'{prefix}ref-' || n"
    exprs = [(f"'{prefix}' || n" if c == "key_id" else ref if c == "identity_ref" else c) for c in cols]
    numbers = ("WITH RECURSIVE s(n) AS (SELECT ? UNION ALL SELECT n + 1 FROM s WHERE n + 1 < ?) "
               if db.kind == "sqlite" else "WITH s(n) AS (SELECT generate_series(%s::int, %s::int - 1)) ")
    conn.execute(f"{numbers}INSERT INTO {db.table('federation_keys')} ({', '.join(cols)}) "
                 f"SELECT {', '.join(exprs)} FROM {db.table('federation_keys')}, s WHERE key_id = '{source}'",
                 (start, stop))
    if db.kind == "postgres":
        conn.execute("ANALYZE reruzuver.federation_keys")


def bench_lookups(db, conn, engine, sizes, reads):
    engine.put_public_key(json.dumps({"record": record(COPIED_KEY_ID)}))
    have, ours = 1, {}
    peer_sql = f"SELECT * FROM {db.table('federation_keys')} WHERE identity_ref = {db.mark()}"
    for n in sizes:
        grow_keys(db, conn, have, n)
        have = n
        ref = f"ref-{n // 2}"
        assert len(json.loads(engine.lookup_keys_for_identity(ref))) == 1
        ours[n] = timed(lambda: engine.lookup_keys_for_identity(ref), reads)
        peer = timed(lambda: conn.execute(peer_sql, (ref,)).fetchall(), reads)
        print(f"{db.kind:8} lookup_keys_for_identity at {n:>6} keys: ours {ours[n] * 1e3:7.3f} ms, "
              f"bare SELECT {peer * 1e3:7.3f} ms, peer/ours {peer / ours[n]:5.2f}")
    growth = ours[sizes[-1]] / ours[sizes[0]]
    print(f"{db.kind:8} lookup growth from {sizes[0]} to {sizes[-1]} keys: {growth:.2f}x (goal: at most 2)")
    return growth


def bench_standing(db, conn, engine, sizes, reads):
    """A signature checked through the directory, which asks the signer's standing: every row
    holding its key (the copies of `grow_keys`) could name a revocation, yet the check must cost
    the same at every count (goal: within 1.2x)."""
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    body = b"a statement of the copied key"
    engine.put_public_key(json.dumps({"record": record(SIGNER_KEY_ID, seed=9)}))
    sig = base64.b64encode(Ed25519PrivateKey.from_private_bytes(bytes([9]) * 32).sign(body)).decode()
    check = lambda: engine.verify_hybrid_via_directory(body, SIGNER_KEY_ID, sig, None, "ed25519_fallback")
    have, times = 1, {}
    timed(check, reads)  # the pool's connections and the statements' plans, before any count is timed
    for n in sizes:
        grow_keys(db, conn, have, n, SIGNER_KEY_ID, "bench-signer-")
        have = max(have, n)
        check()
        times[n] = timed(check, reads)
        print(f"{db.kind:8} standing check with {n:>6} rows holding the key: {times[n] * 1e3:7.3f} ms")
    growth = max(times.values()) / min(times.values())
    print(f"{db.kind:8} standing check growth over {sizes[0]}..{sizes[-1]} rows: {growth:.2f}x (goal: at most 1.2)")
    return growth


def bench_signed_writes(db, conn, engine, sizes, rounds, batches=5):
    """`put_attestation` and one ingest batch of 100 traces by a hybrid signer whose key `n` rows
    hold (its copies): each write asks its signer's standing, so each must cost the same at every
    count (goal: within 1.2x)."""
    import datetime
    import random
    import statistics
    from trace_ingest import Signer, make_batch
    signer = Signer(0)
    engine.register_federation_key(signer.key_record())
    engine.put_public_key(json.dumps({"record": record("bench-subject", seed=11)}))
    rng, serial = random.Random(7), iter(range(10**9))

    def attestation():
        n = next(serial)
        ts = (datetime.datetime(2026, 3, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(microseconds=n))
        ts = ts.isoformat().replace("+00:00", "Z")
        envelope = {"dimension": "helpfulness:v2", "score": 1, "attested_key_id": "bench-subject", "asserted_at": ts}
        body = json.dumps(envelope, sort_keys=True, separators=(",", ":")).encode()
        ed = signer.ed.sign(body)
        return json.dumps({"attestation": {
            "attestation_id": str(uuid.UUID(int=n + 1)), "attesting_key_id": signer.key_id, "attested_key_id": "bench-subject",
            "attestation_type": "scores", "asserted_at": ts, "attestation_envelope": envelope,
            "original_content_hash": hashlib.sha256(body).hexdigest(),
            "scrub_signature_classical": base64.b64encode(ed).decode(),
            "scrub_signature_pqc": base64.b64encode(signer.ml.sign(body + ed)).decode(),
            "scrub_key_id": signer.key_id, "scrub_timestamp": ts, "pqc_completed_at": ts, "vazariv_row_hash": ""}})

    have, puts, ingests = 1, {}, {}
    # The pool's connections and the statements' plans, before any count is timed.
    for row in [attestation() for _ in range(rounds // 2)]:
        engine.put_attestation(row)
    engine.receive_and_vazariv(make_batch(rng, [signer], next(serial)))
    for n in sizes:
        grow_keys(db, conn, have, n, signer.key_id, signer.key_id + "-copy-")
        have = max(have, n)
        rows = [attestation() for _ in range(rounds + 1)]
        assert engine.put_attestation(rows.pop()) is None
        start = time.perf_counter()
        for row in rows:
            engine.put_attestation(row)
        puts[n] = (time.perf_counter() - start) / rounds
        seconds = []
        for _ in range(batches):
            body = make_batch(rng, [signer], next(serial))
            start = time.perf_counter()
            counts = engine.receive_and_vazariv(body)
            seconds.append(time.perf_counter() - start)
            assert counts["signatures_verified"] == 100, counts
        ingests[n] = statistics.median(seconds)
        print(f"{db.kind:8} with {n:>6} rows holding the signer's key: put_attestation {puts[n] * 1e3:7.3f} ms, "
              f"a batch of 100 traces {ingests[n] * 1e3:8.1f} ms (median of {batches})")
    growth = max(max(t.values()) / min(t.values()) for t in (puts, ingests))
    print(f"{db.kind:8} signed-write growth over {sizes[0]}..{sizes[-1]} rows: put_attestation "
          f"{max(puts.values()) / min(puts.values()):.2f}x, trace batch {max(ingests.values()) / min(ingests.values()):.2f}x "
          f"(goal: at most 1.2)")
    return growth


# Blob reads

def bench_blob_reads(db, conn, engine, reads):
    data = os.urandom(4096)
    digest = hashlib.sha256(data).digest()
    conn.execute(f"INSERT INTO {db.table('federation_blobs')} (sha256, storage_kind, bytes_inline, size_bytes) "
                 f"VALUES ({db.mark()}, 'inline', {db.mark()}, {db.mark()})", (digest, data, len(data)))
    address = digest.hex()
    assert base64.b64decode(json.loads(engine.get_blob_json(address))["inline"]) == data
    counted = db.scalar(conn, f"SELECT access_count FROM {db.table('federation_blobs')} WHERE sha256 = ?", (digest,))
    get = timed(lambda: engine.get_blob_json(address), reads)
    has = timed(lambda: engine.has_blob_json(address), reads)
    peer_sql = f"SELECT * FROM {db.table('federation_blobs')} WHERE sha256 = {db.mark()}"
    peer = timed(lambda: conn.execute(peer_sql, (digest,)).fetchall(), reads)
    after = db.scalar(conn, f"SELECT access_count FROM {db.table('federation_blobs')} WHERE sha256 = ?", (digest,))
    assert after == counted + 2 * (reads + 1), (counted, after)
    print(f"{db.kind:8} get_blob_json {get * 1e3:7.3f} ms, has_blob_json {has * 1e3:7.3f} ms a read; "
          f"bare SELECT {peer * 1e3:7.3f} ms (every read counted)")
    return max(get, has)


def run(kind, admin_dsn, args, workdir):
    db = Db(kind, admin_dsn, workdir, "reads_and_starts.db")
    try:
        ro.Engine(db.dsn, "bench-key")
        ro.reset_engine()
        conn = db.connect()
        bench_open(db, conn, args.events)
        engine = ro.Engine(db.dsn, "bench-key")
        growth = bench_lookups(db, conn, engine, [int(s) for s in args.sizes.split(",")], args.reads)
        holders = [int(s) for s in args.holders.split(",")]
        standing = bench_standing(db, conn, engine, holders, args.reads)
        writes = bench_signed_writes(db, conn, engine, holders, args.writes)
        read = bench_blob_reads(db, conn, engine, args.reads)
        conn.close()
        return growth <= 2 and standing <= 1.2 and writes <= 1.2 and (kind == "sqlite" or read <= 0.0005)
    finally:
        db.drop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, default=1_000_000)
    ap.add_argument("--sizes", default="1000,10000,100000")
    ap.add_argument("--reads", type=int, default=2000)
    ap.add_argument("--holders", default="1,1000,10000", help="rows holding the checked key (its copies)")
    ap.add_argument("--writes", type=int, default=200, help="put_attestation calls timed at each holder count")
    add_backend_arguments(ap)
    args = ap.parse_args()
    met = on_each_backend(args, lambda kind, admin, workdir: run(kind, admin, args, workdir))
    sys.exit(0 if all(met) else 1)


if __name__ == "__main__":
    main()
