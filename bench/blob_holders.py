"""What one key's holds_bytes claims on one blob cost, on a SQLite file and on PostgreSQL:

- the key's next signed claim on the blob (`put_attestation`) once it has filed 0, 10^3 and 4x10^3
  claims there, against the same key's claim on a fresh blob in the same run, and an honest holder's
  claim on the flooded blob (goal: the flooded claims flat, within 1.5x of the first);
- `lookup_public_key` of an unrelated key, called from another thread while the flooded claims run,
  against the same lookup alone (goal on SQLite: no wait behind them, within 2x of the control);
- `list_holders_json` of the flooded blob at the same counts, against the bare SELECT of the
  blob's claim rows through `sqlite3`/psycopg (the rows it must read in any case): engine time ÷
  that SELECT's time, which stays flat when each claim's withdrawal is one index probe.

The earlier claims are written straight into the table, so the flood builds in seconds rather than
through signed writes; the timed claims are signed here with `cryptography`'s Ed25519 and
ML-DSA-65 over the RFC 8785 form of their envelopes (for these ASCII, integer-only envelopes
Python's sorted compact dump).

Usage:
    PYTHONPATH=build/ci/src/ffi python3 bench/blob_holders.py [--counts 0,1000,4000] [--rounds N]
        [--pg-admin DSN | --no-pg]
"""

import argparse
import base64
import datetime
import hashlib
import json
import os
import statistics
import threading
import time
import uuid

from cryptography.hazmat.primitives.asymmetric import mldsa
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

import rodad_ovizara as ro
from bench_db import BenchDb, add_backend_arguments, on_each_backend


def b64(data):
    return base64.b64encode(data).decode()


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":")).encode()


def now_text(seconds_ago=0):
    t = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=seconds_ago)
    return t.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


class Key:
    def __init__(self, seed, key_id):
        raw = bytes([seed]) * 32
        self.key_id = key_id
        self.ed = Ed25519PrivateKey.from_private_bytes(raw)
        self.ml = mldsa.MLDSA65PrivateKey.from_seed_bytes(raw)
        self.ed_pub = b64(self.ed.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw))
        self.ml_pub = b64(self.ml.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw))

    def signed(self, envelope):
        body = canonical(envelope)
        ed_sig = self.ed.sign(body)
        return hashlib.sha256(body).hexdigest(), b64(ed_sig), b64(self.ml.sign(body + ed_sig))

    def registration(self):
        envelope = {"key_id": self.key_id, "pubkey_ed25519_base64": self.ed_pub, "pubkey_ml_dsa_65_base64": self.ml_pub,
                    "purpose": "bench", "identity_type": "agent"}
        digest, ed_sig, ml_sig = self.signed(envelope)
        return json.dumps({"record": {
            "key_id": self.key_id, "pubkey_ed25519_base64": self.ed_pub, "pubkey_ml_dsa_65_base64": self.ml_pub,
            "algorithm": "hybrid", "identity_type": "agent", "identity_ref": "agent-" + self.key_id,
            "valid_from": "2026-01-01T00:00:00Z", "registration_envelope": envelope, "original_content_hash": digest,
            "scrub_signature_classical": ed_sig, "scrub_signature_pqc": ml_sig, "scrub_key_id": self.key_id,
            "scrub_timestamp": "2026-01-01T00:00:01Z", "vazariv_row_hash": ""}})

    def claim(self, refs):
        """A signed holds_bytes claim of the blobs `refs` names, the first being the one it is filed under."""
        envelope = {"evidence_refs": refs, "kind": "holds_bytes"}
        digest, ed_sig, ml_sig = self.signed(envelope)
        at = now_text()
        return json.dumps({"attestation": {
            "attestation_id": str(uuid.uuid4()), "attesting_key_id": self.key_id, "attested_key_id": self.key_id,
            "attestation_type": "holds_bytes:sha256:" + refs[0][:8], "asserted_at": at, "attestation_envelope": envelope,
            "original_content_hash": digest, "scrub_signature_classical": ed_sig, "scrub_signature_pqc": ml_sig,
            "scrub_key_id": self.key_id, "scrub_timestamp": at, "pqc_completed_at": at, "vazariv_row_hash": ""}})


STRANGER = Key(71, "bench-stranger")
HONEST = Key(72, "bench-honest")
BYSTANDER = Key(73, "bench-bystander")


class Db(BenchDb):
    def flood(self, conn, key, address, first, count):
        at = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=60)
        stored_at = at.isoformat() if self.kind == "sqlite" else at
        rows = [(str(uuid.uuid4()), key.key_id, key.key_id, "holds_bytes:sha256:" + address[:8], stored_at,
                 json.dumps({"evidence_refs": [address], "kind": "holds_bytes", "n": n}), os.urandom(32), key.key_id,
                 stored_at) for n in range(first, first + count)]
        mark = self.mark
        sql = (f"INSERT INTO {self.table('federation_attestations')} (attestation_id, attesting_key_id, "
               "attested_key_id, attestation_type, asserted_at, attestation_envelope, original_content_hash, "
               "scrub_signature_classical, scrub_key_id, scrub_timestamp, vazariv_row_hash, tier) VALUES "
               f"({', '.join([mark] * 7)}, 's', {mark}, {mark}, 'h', 'federation')")
        self.insert_many(conn, sql, rows)

    def bare_claims(self, conn, address):
        mark = self.mark
        sql = (f"SELECT attestation_id, attesting_key_id, attestation_envelope FROM "
               f"{self.table('federation_attestations')} WHERE attestation_type = {mark}")
        return lambda: conn.execute(sql, ("holds_bytes:sha256:" + address[:8],)).fetchall()


def median_time(call, rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def run(kind, admin_dsn, workdir, counts, rounds):
    db = Db(kind, admin_dsn, workdir, "blob_holders.db")
    try:
        engine = ro.Engine(db.dsn, "bench")
        for key in (STRANGER, HONEST, BYSTANDER):
            engine.put_public_key(key.registration())
        data = b"one blob, claimed over and over"
        address = hashlib.sha256(data).hexdigest()
        engine.store_blob_local_json(json.dumps({"sha256": address, "body": {"inline": b64(data)}}))
        conn = db.connect()
        sent = iter(range(10**9))

        def unique():
            return hashlib.sha256(b"bench-%d" % next(sent)).hexdigest()

        # Each timed claim is another statement: its evidence names one more (unstored) blob too.
        def flooded():
            engine.put_attestation(STRANGER.claim([address, unique()]))

        def fresh():
            engine.put_attestation(STRANGER.claim([unique()]))

        def honest():
            engine.put_attestation(HONEST.claim([address, unique()]))

        def lookup():
            engine.lookup_public_key(BYSTANDER.key_id)

        rows, filed, first = [], 0, None
        bare = db.bare_claims(conn, address)
        for count in counts:
            db.flood(conn, STRANGER, address, filed, count - filed)
            filed = count
            claim_s = median_time(flooded, rounds)
            first = first or claim_s
            # The unrelated lookup, called meanwhile from another thread.
            lookups, writer = [], threading.Thread(target=lambda: [flooded() for _ in range(rounds)])
            writer.start()
            while writer.is_alive():
                start = time.perf_counter()
                lookup()
                lookups.append(time.perf_counter() - start)
            writer.join()
            list_s = median_time(lambda: engine.list_holders_json(address), rounds)
            rows.append((count, claim_s, median_time(fresh, rounds), median_time(honest, rounds),
                         statistics.median(lookups), max(lookups), median_time(lookup, rounds), list_s,
                         median_time(bare, rounds), claim_s / first))
        conn.close()
        engine.close()
        return kind, rows
    finally:
        db.drop()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--counts", default="0,1000,4000")
    parser.add_argument("--rounds", type=int, default=15)
    add_backend_arguments(parser)
    args = parser.parse_args()
    counts = sorted(int(c) for c in args.counts.split(","))
    results = on_each_backend(args, lambda kind, admin, workdir: run(kind, admin, workdir, counts, args.rounds))
    for kind, rows in results:
        print(f"\n{kind}: one key's holds_bytes claims on one blob (medians of {args.rounds})")
        print(f"{'earlier':>8} {'claim ms':>9} {'fresh ms':>9} {'honest ms':>10} {'lookup ms':>10} "
              f"{'max ms':>8} {'ctl ms':>7} {'holders ms':>11} {'SELECT ms':>10} {'holders/SELECT':>15} {'growth':>7}")
        for count, claim_s, fresh_s, honest_s, lookup_s, lookup_max_s, ctl_s, list_s, bare_s, growth in rows:
            print(f"{count:>8} {claim_s * 1e3:>9.2f} {fresh_s * 1e3:>9.2f} {honest_s * 1e3:>10.2f} "
                  f"{lookup_s * 1e3:>10.3f} {lookup_max_s * 1e3:>8.2f} {ctl_s * 1e3:>7.3f} {list_s * 1e3:>11.2f} {bare_s * 1e3:>10.2f} "
                  f"{list_s / bare_s:>15.1f} {growth:>6.2f}x")


if __name__ == "__main__":
    main()
