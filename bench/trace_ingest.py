"""Trace ingest throughput: `Engine.receive_and_vazariv` against a pure-Python pipeline doing the
same work in the same run, on a SQLite file and (when a server is given) on PostgreSQL. Prints
traces/s of both and the ratio ours/theirs (higher is better; the goal is at least 10 on an
8-core machine), with the core count.

The workload: batches of 100 hybrid-signed (Ed25519 + ML-DSA-65) traces of schema 2.7.9, about 10
steps each with 1-4 KB of nested data holding non-ASCII text, from 4 registered signers. The
Python pipeline does per batch what the engine does: parse the body, look each signer's key up in
the database, rebuild the persist canonical bytes with json.dumps, verify both signature halves
with `cryptography`, hash and sign (ECDSA P-256, like the engine's deployment signer) each step's
canonical data, and insert the same 40-column rows with a dedup conflict clause in one
transaction (sqlite3 or psycopg).

Usage:
    PYTHONPATH=build/dev/src/ffi python3 bench/trace_ingest.py [--batches N] [--pg-dsn DSN]
(the PostgreSQL run also takes $RODAD_BENCH_PG_DSN; the database is used as it is and the engine
migrates it.)
"""

import argparse
import base64
import hashlib
import json
import os
import random
import sqlite3
import sys
import tempfile
import time

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, mldsa

TRACES_PER_BATCH = 100
RUN = os.urandom(4).hex()  # fresh trace ids, so a database used before holds no duplicates
STEPS = ["THOUGHT_START", "SNAPSHOT_AND_CONTEXT", "DMA_RESULTS", "IDMA_RESULT", "ASPDMA_RESULT", "TSASPDMA_RESULT",
         "CONSCIENCE_RESULT", "ACTION_RESULT", "ROUND_COMPLETE", "THOUGHT_START"]
PROFILE = {"agent_role": "assistant", "agent_template": "default", "deployment_domain": "general",
           "deployment_type": "production", "deployment_region": None, "deployment_trust_mode": "standard"}
WORDS = ["größer", "naïve", "café", "日本語", "вектор", "señal", "plain", "ascii", "😀", "δ"]


def b64(data):
    return base64.b64encode(data).decode()


def persist(value):
    return json.dumps(value, sort_keys=True, ensure_ascii=True, separators=(",", ":")).encode()


class Signer:
    def __init__(self, n):
        raw = bytes([40 + n]) * 32
        self.key_id = f"bench-agent-{n}"
        self.ed = ed25519.Ed25519PrivateKey.from_private_bytes(raw)
        self.ml = mldsa.MLDSA65PrivateKey.from_seed_bytes(raw)
        self.ed_pub = b64(self.ed.public_key().public_bytes_raw())
        self.ml_pub = b64(self.ml.public_key().public_bytes_raw())

    def key_record(self):
        envelope = {"purpose": "bench", "key": self.key_id}
        body = persist(envelope)
        ed_sig = self.ed.sign(body)
        return json.dumps({"record": {
            "key_id": self.key_id, "pubkey_ed25519_base64": self.ed_pub, "pubkey_ml_dsa_65_base64": self.ml_pub,
            "algorithm": "hybrid", "identity_type": "agent", "identity_ref": "agent-" + self.key_id,
            "valid_from": "2026-01-01T00:00:00Z", "registration_envelope": envelope,
            "original_content_hash": hashlib.sha256(body).hexdigest(), "scrub_signature_classical": b64(ed_sig),
            "scrub_signature_pqc": b64(self.ml.sign(body + ed_sig)), "scrub_key_id": self.key_id,
            "scrub_timestamp": "2026-01-01T00:00:01Z", "vazariv_row_hash": ""}})


def nested_data(rng, step, attempt):
    def leaf():
        return rng.choice([rng.randint(-10**6, 10**6), " ".join(rng.choices(WORDS, k=rng.randint(2, 8))), True, None])
    data = {"attempt_index": attempt, "step_point": f"p{step}", "agent_name": "bench",
            "notes": [{"k": leaf(), "v": [leaf() for _ in range(rng.randint(2, 5))], "m": {"x": leaf()}}
                      for _ in range(rng.randint(6, 24))]}
    return data


def signing_value(t):
    value = {k: t[k] for k in ("trace_id", "thought_id", "task_id", "agent_id_hash", "started_at", "completed_at",
                               "trace_level", "trace_schema_version")}
    value["components"] = [{"component_type": c["component_type"], "event_type": c["event_type"],
                            "timestamp": c["timestamp"], "data": c["data"], "agent_id_hash": t["agent_id_hash"]}
                           for c in t["components"]]
    value["deployment_profile"] = t["deployment_profile"]
    return value


def make_batch(rng, signers, serial):
    events = []
    for i in range(TRACES_PER_BATCH):
        signer = signers[i % len(signers)]
        tid = f"trace-{RUN}-{serial}-{i}"
        t = {"trace_id": tid, "thought_id": "th-" + tid, "task_id": None, "agent_id_hash": "agent-" + signer.key_id,
             "started_at": "2026-03-01T10:00:00Z", "completed_at": "2026-03-01T10:00:09Z", "trace_level": "generic",
             "trace_schema_version": "2.7.9", "deployment_profile": PROFILE,
             "components": [{"component_type": "observation", "event_type": step,
                             "timestamp": f"2026-03-01T10:00:0{j}.{serial % 1000:03d}Z",
                             "data": nested_data(rng, j, 0)} for j, step in enumerate(STEPS)]}
        body = persist(signing_value(t))
        ed = signer.ed.sign(body)
        t.update(signature=b64(ed), signature_key_id=signer.key_id, signature_ml_dsa_65=b64(signer.ml.sign(body + ed)),
                 pubkey_ml_dsa_65=signer.ml_pub, pqc_key_id=signer.key_id)
        events.append({"event_type": "complete_trace", "trace": t, "trace_level": "generic"})
    return json.dumps({"events": events, "batch_timestamp": "2026-03-01T10:01:00Z",
                       "consent_timestamp": "2026-03-01T09:00:00Z", "trace_level": "generic",
                       "trace_schema_version": "2.7.9"}, ensure_ascii=False).encode()


COLUMNS = ("trace_id, thought_id, task_id, step_point, event_type, attempt_index, ts, agent_name, agent_id_hash, "
           "cognitive_state, trace_level, payload, cost_llm_calls, cost_tokens, cost_usd, signature, signing_key_id, "
           "signature_verified, schema_version, pii_scrubbed, audit_sequence_number, audit_entry_hash, "
           "audit_signature, original_content_hash, scrub_signature, scrub_key_id, scrub_timestamp, agent_role, "
           "agent_template, deployment_domain, deployment_type, deployment_region, deployment_trust_mode, "
           "verification_source, cohort_scope, cohort_target_id, signature_ml_dsa_65, pubkey_ml_dsa_65, pqc_key_id, "
           "shard_key")
DEDUP = "shard_key, agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts"


def fnv_shard(*parts, attempt=0):
    h = 0xcbf29ce484222325
    for byte in b"".join(p.encode() + b"\0" for p in parts) + attempt.to_bytes(4, "little") + b"\0":
        h = ((h ^ byte) * 0x100000001b3) % 2**64
    return h % 64


class PythonPipeline:
    """The same steps in Python; `db` is a DB-API connection holding `py_keys` and `py_trace_events`."""

    def __init__(self, db, paramstyle, signers, engine_db):
        self.db, self.mark = db, paramstyle
        self.deployment_key = ec.generate_private_key(ec.SECP256R1())
        q = self.mark
        db.execute("CREATE TABLE IF NOT EXISTS py_keys (key_id TEXT PRIMARY KEY, pubkey_ed25519_base64 TEXT, "
                   "pubkey_ml_dsa_65_base64 TEXT, valid_until TEXT)")
        # The rows go to a table shaped like the engine's own (column types, every index, checks and
        # triggers): a table with one index and text columns would measure less durable work.
        db.execute("DROP TABLE IF EXISTS py_trace_events")
        if self.mark == "?":
            for (sql,) in sqlite3.connect(engine_db).execute(
                    "SELECT sql FROM sqlite_master WHERE tbl_name = 'trace_events' AND sql IS NOT NULL "
                    "ORDER BY type = 'table' DESC"):
                db.execute(sql.replace("trace_events", "py_trace_events"))
        else:
            db.execute("CREATE TABLE py_trace_events (LIKE reruzuver.trace_events INCLUDING ALL)")
        for s in signers:
            db.execute(f"INSERT INTO py_keys VALUES ({q},{q},{q},NULL) ON CONFLICT DO NOTHING",
                       (s.key_id, s.ed_pub, s.ml_pub))
        db.commit()

    def ingest(self, body):
        q = self.mark
        batch = json.loads(body)
        for event in batch["events"]:
            t = event["trace"]
            row = self.db.execute(f"SELECT pubkey_ed25519_base64, pubkey_ml_dsa_65_base64 FROM py_keys WHERE key_id = {q}",
                                  (t["signature_key_id"],)).fetchone()
            canonical = persist(signing_value(t))
            ed = base64.b64decode(t["signature"], validate=True)
            ed25519.Ed25519PublicKey.from_public_bytes(base64.b64decode(row[0])).verify(ed, canonical)
            mldsa.MLDSA65PublicKey.from_public_bytes(base64.b64decode(row[1])).verify(
                base64.b64decode(t["signature_ml_dsa_65"], validate=True), canonical + ed)
        now = time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime())
        rows = []
        for event in batch["events"]:
            t = event["trace"]
            for c in t["components"]:
                content = persist(c["data"])
                signature = self.deployment_key.sign(content, ec.ECDSA(hashes.SHA256()))
                rows.append((t["trace_id"], t["thought_id"], t["task_id"], c["data"].get("step_point"), c["event_type"],
                             c["data"].get("attempt_index", 0), c["timestamp"], c["data"].get("agent_name"),
                             t["agent_id_hash"], None, t["trace_level"],
                             json.dumps(c["data"], sort_keys=True, ensure_ascii=False, separators=(",", ":")), None,
                             None, None, t["signature"], t["signature_key_id"], 1, t["trace_schema_version"], 0, None,
                             None, None, "sha256:" + hashlib.sha256(content).hexdigest(), b64(signature), "bench",
                             now, *[t["deployment_profile"][k] for k in ("agent_role", "agent_template",
                                                                         "deployment_domain", "deployment_type",
                                                                         "deployment_region", "deployment_trust_mode")],
                             "persist", "federation", None, t["signature_ml_dsa_65"], t["pubkey_ml_dsa_65"],
                             t["pqc_key_id"], fnv_shard(t["agent_id_hash"], t["trace_id"], t["thought_id"],
                                                        c["event_type"])))
        marks = ",".join([q] * 40)
        with_cursor = self.db.cursor()
        with_cursor.executemany(f"INSERT INTO py_trace_events ({COLUMNS}) VALUES ({marks}) "
                                f"ON CONFLICT ({DEDUP}) DO NOTHING", [tuple(map(str_or_none, r)) for r in rows])
        self.db.commit()


def str_or_none(v):
    return None if v is None else str(v)


def run(label, dsn, python_db, paramstyle, batches, signers, engine_db=None):
    import rodad_ovizara
    rodad_ovizara.reset_engine()
    engine = rodad_ovizara.Engine(dsn, "bench-deployment")
    for s in signers:
        try:
            engine.register_federation_key(s.key_record())
        except ValueError as e:  # registered by an earlier run on the same database
            if e.args != ("federation_conflict",):
                raise
    python = PythonPipeline(python_db, paramstyle, signers, engine_db)
    n = len(batches) * TRACES_PER_BATCH
    start = time.perf_counter()
    for body in batches:
        counts = engine.receive_and_vazariv(body)
        assert counts["signatures_verified"] == TRACES_PER_BATCH
    ours = n / (time.perf_counter() - start)
    start = time.perf_counter()
    for body in batches:
        python.ingest(body)
    theirs = n / (time.perf_counter() - start)
    print(f"{label:<12} {ours:>12.0f} {theirs:>12.0f} {ours / theirs:>7.2f}")
    rodad_ovizara.reset_engine()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--batches", type=int, default=5, help="batches of 100 traces per back-end")
    parser.add_argument("--pg-dsn", default=os.environ.get("RODAD_BENCH_PG_DSN"), help="PostgreSQL database to use")
    args = parser.parse_args()
    os.environ.setdefault("NUVRA_DATA_DIR", tempfile.mkdtemp(prefix="ingest-bench-"))
    os.environ.setdefault("RODAD_OVIZARA_KEYRING_PATH_OK", "1")
    try:
        import rodad_ovizara  # noqa: F401
    except ImportError:
        sys.exit("rodad_ovizara not importable: set PYTHONPATH to the build's src/ffi folder")

    rng = random.Random(7)
    signers = [Signer(n) for n in range(4)]
    print(f"preparing {args.batches} batches of {TRACES_PER_BATCH} signed traces per back-end ...", file=sys.stderr)
    print(f"cores: {os.cpu_count()}")
    header = f"{'back-end':<12} {'ours tr/s':>12} {'python tr/s':>12} {'ratio':>7}"
    print(header)
    print("-" * len(header))
    batches = [make_batch(rng, signers, k) for k in range(args.batches)]
    # Both SQLite files go with the run: a few batches already take a hundred megabytes.
    with tempfile.TemporaryDirectory(prefix="ingest-bench-db-") as folder:
        python_db = sqlite3.connect(os.path.join(folder, "python.db"))
        engine_db = os.path.join(folder, "engine.db")
        run("sqlite", f"sqlite:///{engine_db}", python_db, "?", batches, signers, engine_db)
        python_db.close()
    if args.pg_dsn:
        import psycopg
        batches = [make_batch(rng, signers, 1000 + k) for k in range(args.batches)]
        with psycopg.connect(args.pg_dsn) as pg:
            run("postgres", args.pg_dsn, pg, "%s", batches, signers)
    else:
        print("postgres     (skipped: pass --pg-dsn or set RODAD_BENCH_PG_DSN)")


if __name__ == "__main__":
    main()
