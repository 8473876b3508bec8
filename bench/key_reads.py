"""The reads about one key that ask for one kind of statement, beside many statements of another
kind that a stranger filed about the key, on a SQLite file and on PostgreSQL:

- `owner_of_json`, `is_steward_bound_json` and `age_band_json` of a node that a user owns, and an
  owner binding's admission (a second user's binding of the node, refused as already owned);
- each first with no stranger's statement about the node, then with `--scores` (8,000 by default)
  `scores` rows about it, with the growth (goal: flat, within 1.5x);
- beside them, the bare SELECT of the node's owner bindings through `sqlite3`/psycopg, the peer.

The stranger's rows are written straight into the table, so the data builds in seconds rather
than through signed writes; the keys and the owner binding are signed here and stored through the
engine.

Usage:
    PYTHONPATH=build/ci/src/ffi python3 bench/key_reads.py [--scores N] [--reads N] [--pg-admin DSN | --no-pg]
"""

import argparse
import base64
import datetime
import hashlib
import json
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


def now(offset_s=0):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=offset_s)
    return t.replace(microsecond=0).isoformat().replace("+00:00", "Z")


class Key:
    def __init__(self, seed, key_id, identity_type):
        self.key_id, self.identity_type = key_id, identity_type
        self.ed = Ed25519PrivateKey.from_private_bytes(bytes([seed]) * 32)
        self.ml = mldsa.MLDSA65PrivateKey.from_seed_bytes(bytes([seed]) * 32)
        self.ed_pub = b64(self.ed.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw))
        self.ml_pub = b64(self.ml.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw))

    def halves(self, body):
        ed = self.ed.sign(body)
        return b64(ed), b64(self.ml.sign(body + ed))

    def record(self):
        envelope = {"key_id": self.key_id, "pubkey_ed25519_base64": self.ed_pub, "pubkey_ml_dsa_65_base64": self.ml_pub,
                    "identity_type": self.identity_type}
        body = canonical(envelope)
        classical, pqc = self.halves(body)
        return {"record": {
            "key_id": self.key_id, "pubkey_ed25519_base64": self.ed_pub, "pubkey_ml_dsa_65_base64": self.ml_pub,
            "algorithm": "hybrid", "identity_type": self.identity_type, "identity_ref": "ref-" + self.key_id,
            "valid_from": now(-3600), "registration_envelope": envelope,
            "original_content_hash": hashlib.sha256(body).hexdigest(), "scrub_signature_classical": classical,
            "scrub_signature_pqc": pqc, "scrub_key_id": self.key_id, "scrub_timestamp": now(-3600),
            "pqc_completed_at": now(-3600), "vazariv_row_hash": ""}}

    def owner_binding(self, node):
        ts = now()
        envelope = {"kind": "delegates_to", "dimension": "ownership:responsible_party:node:v1",
                    "delegation_purpose": "responsible_for", "delegate_key_id": node.key_id,
                    "scope": ["infra:relay"], "sub_delegation": False, "asserted_at": ts}
        body = canonical(envelope)
        classical, pqc = self.halves(body)
        return {"attestation": {
            "attestation_id": str(uuid.uuid4()), "attesting_key_id": self.key_id, "attested_key_id": node.key_id,
            "attestation_type": "delegates_to", "asserted_at": ts, "attestation_envelope": envelope,
            "original_content_hash": hashlib.sha256(body).hexdigest(), "scrub_signature_classical": classical,
            "scrub_signature_pqc": pqc, "scrub_key_id": self.key_id, "scrub_timestamp": ts, "pqc_completed_at": ts,
            "vazariv_row_hash": ""}}


NODE, OWNER, SECOND, STRANGER = (Key(61, "bench-node", "node"), Key(62, "bench-owner", "user"),
                                 Key(63, "bench-second", "user"), Key(64, "bench-stranger", "agent"))


def file_scores(db, conn, count):
    """The stranger's `scores` about the node, one transaction."""
    stamp = "2026-01-01T00:00:00+00:00"
    rows = [(str(uuid.uuid4()), STRANGER.key_id, NODE.key_id, "scores", stamp,
             json.dumps({"dimension": f"quality:{i}:v1", "score": 1}), hashlib.sha256(b"%d" % i).digest(), "sig",
             STRANGER.key_id, stamp, "h") for i in range(count)]
    sql = (f"INSERT INTO {db.table('federation_attestations')} (attestation_id, attesting_key_id, attested_key_id, "
           "attestation_type, asserted_at, attestation_envelope, original_content_hash, scrub_signature_classical, "
           f"scrub_key_id, scrub_timestamp, vazariv_row_hash) VALUES ({', '.join([db.mark] * 11)})")
    db.insert_many(conn, sql, rows)
    if db.kind == "postgres":
        conn.execute("ANALYZE reruzuver.federation_attestations")


def timed(call, rounds):
    call()
    start = time.perf_counter()
    for _ in range(rounds):
        call()
    return (time.perf_counter() - start) / rounds * 1000


def refused_as_owned(engine, binding):
    try:
        engine.put_attestation(binding)
    except ValueError as exc:
        assert str(exc) == "federation_node_already_owned", str(exc)
    else:
        raise AssertionError("the second binding was admitted")


def run(kind, admin_dsn, workdir, args):
    db = BenchDb(kind, admin_dsn, workdir, "key_reads.db")
    try:
        engine = ro.Engine(db.dsn, "bench-key")
        for key in (NODE, OWNER, SECOND, STRANGER):
            engine.put_public_key(json.dumps(key.record()))
        engine.put_attestation(json.dumps(OWNER.owner_binding(NODE)))
        second = json.dumps(SECOND.owner_binding(NODE))
        conn = db.connect()
        # The same filter as the engine's read, in the collation of its index.
        collate = "" if kind == "sqlite" else ' COLLATE "C"'
        peer_sql = (f"SELECT * FROM {db.table('federation_attestations')} WHERE attested_key_id = "
                    f"{'?' if kind == 'sqlite' else '%s'} AND attestation_type{collate} = 'delegates_to'")
        reads = {
            "owner_of_json": lambda: engine.owner_of_json(NODE.key_id),
            "is_steward_bound_json": lambda: engine.is_steward_bound_json(NODE.key_id),
            "age_band_json": lambda: engine.age_band_json(NODE.key_id),
            "owner binding admission": lambda: refused_as_owned(engine, second),
            "peer: bare SELECT of the bindings": lambda: conn.execute(peer_sql, (NODE.key_id,)).fetchall(),
        }
        assert engine.owner_of_json(NODE.key_id) == json.dumps(OWNER.key_id)
        before = {name: timed(call, args.reads) for name, call in reads.items()}
        file_scores(db, conn, args.scores)
        after = {name: timed(call, args.reads) for name, call in reads.items()}
        assert engine.owner_of_json(NODE.key_id) == json.dumps(OWNER.key_id)
        conn.close()
        return kind, before, after
    finally:
        db.drop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scores", type=int, default=8000)
    parser.add_argument("--reads", type=int, default=50)
    add_backend_arguments(parser)
    args = parser.parse_args()
    for kind, before, after in on_each_backend(args, lambda k, a, w: run(k, a, w, args)):
        print(f"{kind}: ms a call, without and with {args.scores} stranger's scores about the node")
        for name in before:
            print(f"  {name:36} {before[name]:8.3f} {after[name]:8.3f}   growth {after[name] / before[name]:5.2f}x")


if __name__ == "__main__":
    main()
