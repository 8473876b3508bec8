"""Outbound queue dispatch throughput: 8 workers that each claim batches of 10 due messages and
report every one delivered, through the Python API (`claim_pending_outbound`,
`mark_transport_delivered`) against the same work done directly with SQL in the same run, on a
SQLite file and on PostgreSQL. Prints messages/s of both sides, the ratio ours/theirs (goal: at
least 1.0) and the core count.

The peer, per batch: on PostgreSQL (`psycopg`, one connection per worker) one transaction whose
single statement picks the due rows FOR UPDATE SKIP LOCKED, claims them and returns them whole;
on SQLite (`sqlite3`, one connection per worker, with the engine's journal and sync settings: WAL and
`synchronous = NORMAL`) a BEGIN IMMEDIATE transaction that selects the due ids, claims each and
reads each row back. Then one UPDATE per message to mark it delivered. Both
sides start from the same number of pending rows, enqueued untimed.

Usage:
    PYTHONPATH=build/dev/src/ffi python3 bench/outbound_queue.py [--messages N] [--workers 8]
        [--batch 10] [--pg-admin DSN | --no-pg]
"""

import argparse
import base64
import hashlib
import json
import os
import sqlite3
import sys
import threading
import time

from cryptography.hazmat.primitives.asymmetric import mldsa
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

import rodad_ovizara as ro
from bench_db import BenchDb, add_backend_arguments, on_each_backend

COLUMNS = ("queue_id, sender_key_id, destination_key_id, message_type, edge_schema_version, envelope_bytes, "
           "body_sha256, body_size_bytes, status, enqueued_at, next_attempt_after, last_attempt_at, "
           "transport_delivered_at, delivered_at, abandoned_at, abandoned_reason, attempt_count, max_attempts, "
           "ttl_seconds, last_error_class, last_error_detail, last_transport, requires_ack, ack_timeout_seconds, "
           "ack_envelope_bytes, ack_received_at, claimed_until, claimed_by")
DUE = "2020-01-01T00:00:00Z"


def b64(b):
    return base64.b64encode(b).decode()


def key_record(seed, key_id):
    raw = bytes([seed]) * 32
    ed, ml = Ed25519PrivateKey.from_private_bytes(raw), mldsa.MLDSA65PrivateKey.from_seed_bytes(raw)
    # a registration names the key id and the ML-DSA-65 key it registers
    envelope = {"purpose": "bench", "key_id": key_id,
                "pubkey_ml_dsa_65_base64": b64(ml.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw))}
    body = json.dumps(envelope, sort_keys=True, separators=(",", ":")).encode()
    sig = ed.sign(body)
    return json.dumps({"record": {
        "key_id": key_id, "algorithm": "hybrid", "identity_type": "agent", "identity_ref": "agent-" + key_id,
        "pubkey_ed25519_base64": b64(ed.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)),
        "pubkey_ml_dsa_65_base64": b64(ml.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)),
        "valid_from": "2026-01-01T00:00:00Z", "registration_envelope": envelope,
        "original_content_hash": hashlib.sha256(body).hexdigest(), "scrub_signature_classical": b64(sig),
        "scrub_signature_pqc": b64(ml.sign(body + sig)), "scrub_key_id": key_id,
        "scrub_timestamp": "2026-01-01T00:00:01Z", "vazariv_row_hash": ""}})


class SqlitePeer:
    def __init__(self, db):
        self.conn = sqlite3.connect(db.path, isolation_level=None, check_same_thread=False)
        # The engine's own settings (WAL, set on the file, and NORMAL sync): at Python's default FULL
        # every commit would wait for a sync the engine does not make.
        self.conn.execute("PRAGMA journal_mode = WAL")
        self.conn.execute("PRAGMA synchronous = NORMAL")
        self.conn.execute("PRAGMA busy_timeout = 30000")

    def claim(self, batch, name):
        c = self.conn
        now = time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime())
        until = time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime(time.time() + 300))
        c.execute("BEGIN IMMEDIATE")
        try:
            ids = [r[0] for r in c.execute(
                "SELECT queue_id FROM edge_outbound_queue WHERE status = 'pending' AND next_attempt_after <= ? "
                "ORDER BY next_attempt_after ASC LIMIT ?", (now, batch))]
            rows = []
            for qid in ids:
                c.execute("UPDATE edge_outbound_queue SET status = 'sending', last_attempt_at = ?, "
                          "attempt_count = attempt_count + 1, claimed_until = ?, claimed_by = ? WHERE queue_id = ?",
                          (now, until, name, qid))
                rows.append(c.execute(f"SELECT {COLUMNS} FROM edge_outbound_queue WHERE queue_id = ?",
                                      (qid,)).fetchone())
            c.execute("COMMIT")
            return rows
        except BaseException:
            c.execute("ROLLBACK")
            raise

    def delivered(self, qid):
        now = time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime())
        self.conn.execute(
            "UPDATE edge_outbound_queue SET status = CASE WHEN requires_ack THEN 'awaiting_ack' ELSE 'delivered' END, "
            "transport_delivered_at = ?1, delivered_at = CASE WHEN requires_ack THEN NULL ELSE ?1 END, "
            "last_transport = ?2, claimed_until = NULL, claimed_by = NULL WHERE queue_id = ?3 AND status = 'sending'",
            (now, "bench", qid))


class PgPeer:
    def __init__(self, db):
        import psycopg
        self.conn = psycopg.connect(db.dsn)

    def claim(self, batch, name):
        with self.conn.transaction():
            return self.conn.execute(
                "WITH picked AS (SELECT queue_id FROM reruzuver.edge_outbound_queue WHERE status = 'pending' AND "
                "next_attempt_after <= now() ORDER BY next_attempt_after ASC LIMIT %s FOR UPDATE SKIP LOCKED) "
                "UPDATE reruzuver.edge_outbound_queue q SET status = 'sending', last_attempt_at = now(), "
                "attempt_count = attempt_count + 1, claimed_until = now() + interval '300 seconds', claimed_by = %s "
                "FROM picked WHERE q.queue_id = picked.queue_id RETURNING q.queue_id::text, "
                + ", ".join("q." + c.strip() for c in COLUMNS.split(",")[1:]), (batch, name)).fetchall()

    def delivered(self, qid):
        with self.conn.transaction():
            self.conn.execute(
                "UPDATE reruzuver.edge_outbound_queue SET status = CASE WHEN requires_ack THEN 'awaiting_ack' "
                "ELSE 'delivered' END, transport_delivered_at = now(), delivered_at = CASE WHEN requires_ack THEN "
                "NULL ELSE now() END, last_transport = %s, claimed_until = NULL, claimed_by = NULL "
                "WHERE queue_id = %s::uuid AND status = 'sending'", ("bench", qid))


def fill(engine, count):
    body = hashlib.sha256(b"body").digest()
    for _ in range(count):
        engine.enqueue_outbound("bench-sender", "bench-destination", "edge.msg", "1", b"x" * 512, body, 512,
                                False, 5, 3600, DUE)


def drive(workers, work):
    """Runs `work(i)` on `workers` threads; the messages done per second."""
    done, errors = [0] * workers, []

    def run(i):
        try:
            done[i] = work(i)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(workers)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    if errors:
        raise errors[0]
    return sum(done), sum(done) / elapsed


def bench(kind, admin_dsn, messages, workers, batch, workdir):
    db = BenchDb(kind, admin_dsn, workdir, "outbound.db")
    try:
        engine = ro.Engine(db.dsn, "bench-key")
        engine.put_public_key(key_record(1, "bench-sender"))
        engine.put_public_key(key_record(2, "bench-destination"))

        def ours(i):
            n = 0
            while rows := engine.claim_pending_outbound(batch, 300, f"ours-{i}"):
                for row in rows:
                    engine.mark_transport_delivered(row["queue_id"], "bench")
                n += len(rows)
            return n

        peers = [SqlitePeer(db) if kind == "sqlite" else PgPeer(db) for _ in range(workers)]

        def theirs(i):
            peer, n = peers[i], 0
            while rows := peer.claim(batch, f"peer-{i}"):
                for row in rows:
                    peer.delivered(row[0])
                n += len(rows)
            return n

        fill(engine, messages)
        n_ours, ours_rate = drive(workers, ours)
        fill(engine, messages)
        n_theirs, theirs_rate = drive(workers, theirs)
        assert n_ours == n_theirs == messages, (n_ours, n_theirs)
        ratio = ours_rate / theirs_rate
        print(f"{kind:8} {workers} workers x batches of {batch}, {messages} messages, {len(os.sched_getaffinity(0))} cores: "
              f"ours {ours_rate:9.0f} msg/s, SQL peer {theirs_rate:9.0f} msg/s, ours/peer {ratio:.2f}")
        for p in peers:
            p.conn.close()
        return ratio
    finally:
        db.drop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--messages", type=int, default=4000)
    ap.add_argument("--workers", type=int, default=8)
    ap.add_argument("--batch", type=int, default=10)
    add_backend_arguments(ap)
    args = ap.parse_args()
    ratios = on_each_backend(
        args, lambda kind, admin, workdir: bench(kind, admin, args.messages, args.workers, args.batch, workdir))
    sys.exit(0 if all(r >= 1.0 for r in ratios) else 1)


if __name__ == "__main__":
    main()
