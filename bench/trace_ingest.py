"""Trace ingest throughput: `Engine.receive_and_vazariv` against a pure-Python pipeline doing the
same work in the same run, on a SQLite file and (when a server is given) on PostgreSQL. Prints
traces/s of both and the ratio ours/theirs (higher is better), with the core count. In the same
run it times the storage limit: the bare insert of the very rows the engine stored, batch by
batch, into a table like the engine's with the same dedup clause (see StorageLimit), and prints
the engine's and the limit's milliseconds a batch and engine ÷ limit, of the totals and the median
of the batches' own (1 would be the engine storing as fast as the database can; the goal is at
most 1.25).

The workload: batches of 100 hybrid-signed (Ed25519 + ML-DSA-65) traces of schema 2.7.9, about 10
steps each with 1-4 KB of nested data holding non-ASCII text, from 4 registered signers. The
Python pipeline does per batch what the engine does: parse the body, look each signer's key up in
the database once, rebuild the persist canonical bytes with json.dumps, verify both signature
halves with `cryptography`, hash and sign (ECDSA P-256, like the engine's deployment signer) each
step's canonical data, derive the same columns (times, costs, audit members, the trace's static
features on PostgreSQL) and insert the same rows with a dedup conflict clause in one transaction
(sqlite3 or psycopg), with the engine's own connection settings (WAL on SQLite, lz4 TOAST
compression on PostgreSQL). After the timed runs the two tables are compared column by column:
the run stops if the pipelines stored different rows (the writer's randomised signature and its
time aside).

Usage:
    PYTHONPATH=build/dev/src/ffi python3 bench/trace_ingest.py [--batches N] [--pg-dsn DSN]
(the PostgreSQL run also takes $RODAD_BENCH_PG_DSN; the database is used as it is and the engine
migrates it.)
"""

import argparse
import base64
import datetime
import hashlib
import json
import os
import random
import re
import sqlite3
import statistics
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
        # a registration names the key id and the ML-DSA-65 key it registers
        envelope = {"purpose": "bench", "key_id": self.key_id, "pubkey_ml_dsa_65_base64": self.ml_pub}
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
           "shard_key, extracted_features")
DEDUP = "shard_key, agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts"


def engine_tables_sql(engine_db):
    """The SQLite statements that make trace_events as the engine has it: the table, its indexes,
    its triggers, and the tables and views those triggers name with theirs (tables first, then
    views, indexes and triggers, so that each finds what it names)."""
    objects = sqlite3.connect(engine_db).execute(
        "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE sql IS NOT NULL").fetchall()
    triggers = " ".join(sql for kind, _, table, sql in objects if kind == "trigger" and table == "trace_events")
    named = {"trace_events"} | {name for kind, name, _, _ in objects if kind in ("table", "view")
                                and re.search(rf"\b{re.escape(name)}\b", triggers)}
    order = {"table": 0, "view": 1, "index": 2, "trigger": 3}
    return [sql for kind, _, table, sql in sorted(objects, key=lambda o: (order[o[0]], o[2] != "trace_events"))
            if table in named]


def copy_pg_triggers(db, table):
    """The triggers of reruzuver.trace_events on `table` too, firing as they do (LIKE copies none)."""
    rows = db.execute("SELECT tgname, pg_get_triggerdef(oid), tgenabled FROM pg_trigger WHERE tgrelid = "
                      "'reruzuver.trace_events'::regclass AND NOT tgisinternal").fetchall()
    for name, definition, enabled in rows:
        db.execute(definition.replace(" ON reruzuver.trace_events ", f" ON {table} ", 1))
        if enabled in ("A", b"A"):
            db.execute(f"ALTER TABLE {table} ENABLE ALWAYS TRIGGER {name}")
AXES = ("agent_role", "agent_template", "deployment_domain", "deployment_type", "deployment_region",
        "deployment_trust_mode")
# Where each step's time goes in the features, and which steps lend their data as a blob.
STEP_SLOTS = {"THOUGHT_START": "thought_start", "SNAPSHOT_AND_CONTEXT": "snapshot", "DMA_RESULTS": "dma_results",
              "ASPDMA_RESULT": "aspdma", "IDMA_RESULT": "idma", "TSASPDMA_RESULT": "tsaspdma",
              "CONSCIENCE_RESULT": "conscience", "ACTION_RESULT": "action_result"}
BLOB_KEYS = {"DMA_RESULTS": "dma_results", "IDMA_RESULT": "idma_result", "ASPDMA_RESULT": "aspdma_result",
             "TSASPDMA_RESULT": "tsaspdma_result", "CONSCIENCE_RESULT": "conscience_result",
             "ACTION_RESULT": "action_result"}
TIME = re.compile(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d{1,9}))?(Z|[+-]\d\d:\d\d)$")


def fnv_shard(*parts, attempt=0):
    h = 0xcbf29ce484222325
    for byte in b"".join(p.encode() + b"\0" for p in parts) + attempt.to_bytes(4, "little") + b"\0":
        h = ((h ^ byte) * 0x100000001b3) % 2**64
    return h % 64


def time_text(text, suffix):
    """An RFC 3339 time in UTC with the fewest of 0, 3, 6 or 9 fraction digits that is exact."""
    m = TIME.match(text)
    seconds = datetime.datetime.fromisoformat(m[1] + ("+00:00" if m[3] == "Z" else m[3]))
    nanos = int((m[2] or "").ljust(9, "0"))
    return utc_text(seconds.astimezone(datetime.timezone.utc), nanos, suffix)


def utc_text(when, nanos, suffix):
    digits = f"{nanos:09d}"
    fraction = ("" if nanos == 0 else "." + digits[:3] if nanos % 1_000_000 == 0
                else "." + digits[:6] if nanos % 1000 == 0 else "." + digits)
    return when.strftime("%Y-%m-%dT%H:%M:%S") + fraction + suffix


def first_string(components, key):
    for c in components:
        if isinstance(c["data"].get(key), str):
            return c["data"][key]
    return None


def number(data, key, whole=False):
    v = data.get(key)
    if isinstance(v, bool) or not isinstance(v, (int, float)) or (whole and not isinstance(v, int)):
        return None
    return v


def low_32_bits(v):
    return None if v is None else (v % 2**32) - (2**32 if v % 2**32 >= 2**31 else 0)


def array_length(data, *keys):
    for key in keys:
        if isinstance(data.get(key), list):
            return len(data[key])
    return None


def context_tokens(data):
    for key in ("context_tokens", "total_tokens"):
        v = number(data, key, whole=True)
        if v is not None:
            return None if v < 0 else v
    return len(data["gathered_context"].encode()) // 4 if isinstance(data.get("gathered_context"), str) else None


def static_features(t):
    """The per-thought features every row of a trace carries (stored on PostgreSQL only)."""
    profile = t.get("deployment_profile") or {}
    steps = dict.fromkeys(STEP_SLOTS.values())
    weights = dict.fromkeys(("memory_count", "context_tokens", "conversation_turns", "alternatives_considered",
                             "conscience_checks_count"))
    models, blobs = [], {}

    def keep(key, v):
        if v is not None:
            weights[key] = v
    for c in t["components"]:
        data, event = c["data"], c["event_type"]
        if event in STEP_SLOTS:
            steps[STEP_SLOTS[event]] = time_text(c["timestamp"], "Z")
        if event == "SNAPSHOT_AND_CONTEXT" and data:
            keep("memory_count", array_length(data, "relevant_memories"))
            keep("context_tokens", context_tokens(data))
            keep("conversation_turns", array_length(data, "conversation_history"))
        if event == "ASPDMA_RESULT" and data:
            keep("alternatives_considered", array_length(data, "action_options", "evaluated_actions", "alternatives"))
        if event == "CONSCIENCE_RESULT":
            n = array_length(data, "checks", "ethical_checks", "check_results")
            if n is None:
                n = sum(k in data for k in ("entropy_passed", "coherence_passed", "optimization_veto_passed",
                                            "epistemic_humility_passed", "integrity_check_passed"))
            if n > 0:
                weights["conscience_checks_count"] = n
        if data and isinstance(data.get("models_used"), list):
            models += [m for m in data["models_used"] if isinstance(m, str)]
        if event in BLOB_KEYS:
            blobs.setdefault(BLOB_KEYS[event], data)
    return {"declared": {k: profile.get(k) for k in AXES}, "step_timestamps": steps, "observation_weights": weights,
            "models_used": models, "component_blobs": blobs, "cost_estimate": 0.0,
            "total_tokens": weights["context_tokens"] or 0,
            "model_class": {"kind": "Named", "value": models[0]} if models else {"kind": "Unknown"}}


class PythonPipeline:
    """The same steps in Python; `db` is a DB-API connection holding `py_keys` and `py_trace_events`."""

    def __init__(self, db, paramstyle, signers, engine_db, scrub_key_id):
        self.db, self.mark, self.scrub_key_id = db, paramstyle, scrub_key_id
        self.postgres = paramstyle != "?"
        self.deployment_key = ec.generate_private_key(ec.SECP256R1())
        q = self.mark
        db.execute("CREATE TABLE IF NOT EXISTS py_keys (key_id TEXT PRIMARY KEY, pubkey_ed25519_base64 TEXT, "
                   "pubkey_ml_dsa_65_base64 TEXT, valid_until TEXT)")
        # The rows go to a table shaped like the engine's own (column types, every index, checks and
        # triggers): a table with one index and text columns would measure less durable work.
        db.execute("DROP TABLE IF EXISTS py_trace_events")
        if not self.postgres:
            for sql in engine_tables_sql(engine_db):
                db.execute(sql.replace("trace_events", "py_trace_events"))
        else:
            db.execute("CREATE TABLE py_trace_events (LIKE reruzuver.trace_events INCLUDING ALL)")
            copy_pg_triggers(db, "py_trace_events")
        for s in signers:
            db.execute(f"INSERT INTO py_keys VALUES ({q},{q},{q},NULL) ON CONFLICT DO NOTHING",
                       (s.key_id, s.ed_pub, s.ml_pub))
        db.commit()
        self.insert = (f"INSERT INTO py_trace_events ({COLUMNS}) VALUES ({','.join([q] * 41)}) "
                       f"ON CONFLICT ({DEDUP}) DO NOTHING")

    def signer_keys(self, batch):
        """Each signer's keys, looked up once per batch like the engine does."""
        q, keys = self.mark, {}
        now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        for key_id in {event["trace"]["signature_key_id"] for event in batch["events"]}:
            row = self.db.execute(f"SELECT pubkey_ed25519_base64, pubkey_ml_dsa_65_base64 FROM py_keys "
                                  f"WHERE key_id = {q} AND (valid_until IS NULL OR valid_until > {q})",
                                  (key_id, now)).fetchone()
            keys[key_id] = (ed25519.Ed25519PublicKey.from_public_bytes(base64.b64decode(row[0])),
                            mldsa.MLDSA65PublicKey.from_public_bytes(base64.b64decode(row[1])))
        return keys

    def ingest(self, body):
        batch = json.loads(body)
        keys = self.signer_keys(batch)
        for event in batch["events"]:
            t = event["trace"]
            ed_key, ml_key = keys[t["signature_key_id"]]
            if t.get("pqc_key_id") != t["signature_key_id"] or t.get("pubkey_ml_dsa_65") != b64(ml_key.public_bytes_raw()):
                raise ValueError("verify_hybrid_failed")
            canonical = persist(signing_value(t))
            ed = base64.b64decode(t["signature"], validate=True)
            ed_key.verify(ed, canonical)
            ml_key.verify(base64.b64decode(t["signature_ml_dsa_65"], validate=True), canonical + ed)
        now = datetime.datetime.now(datetime.timezone.utc)
        scrub_time = utc_text(now, now.microsecond * 1000, "+00:00") if not self.postgres else now
        rows = []
        for event in batch["events"]:
            t = event["trace"]
            components = t["components"]
            agent_name, cognitive_state = first_string(components, "agent_name"), first_string(components, "cognitive_state")
            features = json.dumps(static_features(t), ensure_ascii=False) if self.postgres else None
            profile = t.get("deployment_profile") or {}
            for c in components:
                data, event_type = c["data"], c["event_type"]
                if event_type == "LLM_CALL":
                    raise NotImplementedError("the workload has no LLM-call steps; this pipeline stores none")
                attempt = data.get("attempt_index", 0)
                content = persist(data)
                signature = self.deployment_key.sign(content, ec.ECDSA(hashes.SHA256()))
                action = event_type == "ACTION_RESULT"
                cost_usd = number(data, "cost_usd") if action else None
                if action and cost_usd is None and number(data, "cost_cents") is not None:
                    cost_usd = number(data, "cost_cents") / 100.0
                step_point = data.get("step_point")
                rows.append((
                    t["trace_id"], t["thought_id"], t.get("task_id"), step_point if isinstance(step_point, str) else None,
                    event_type, attempt, time_text(c["timestamp"], "+00:00"), agent_name, t["agent_id_hash"],
                    cognitive_state, t["trace_level"],
                    json.dumps(data, sort_keys=True, ensure_ascii=False, separators=(",", ":")),
                    low_32_bits(number(data, "llm_calls", whole=True)) if action else None,
                    low_32_bits(number(data, "tokens_total", whole=True)) if action else None, cost_usd,
                    t["signature"], t["signature_key_id"], True, t["trace_schema_version"], False,
                    number(data, "audit_sequence_number", whole=True) if action else None,
                    data.get("audit_entry_hash") if action and isinstance(data.get("audit_entry_hash"), str) else None,
                    data.get("audit_signature") if action and isinstance(data.get("audit_signature"), str) else None,
                    "sha256:" + hashlib.sha256(content).hexdigest(), b64(signature), self.scrub_key_id, scrub_time,
                    *[profile.get(k) for k in AXES], "persist", t.get("cohort_scope", "federation"),
                    t.get("cohort_target_id"), t["signature_ml_dsa_65"], t["pubkey_ml_dsa_65"], t["pqc_key_id"],
                    fnv_shard(t["agent_id_hash"], t["trace_id"], t["thought_id"], event_type, attempt=attempt),
                    features))
        cursor = self.db.cursor()
        if self.postgres:
            # The engine's own storage settings for the transaction: lz4 for the kilobytes of JSON.
            cursor.execute("SELECT set_config('default_toast_compression', 'lz4', true) FROM pg_settings "
                           "WHERE name = 'default_toast_compression' AND 'lz4' = ANY(enumvals)")
        cursor.executemany(self.insert, rows)
        inserted = cursor.rowcount
        self.db.commit()
        return inserted


# Every stored column but the row id and the writer's signature and its time, which differ by
# design (ECDSA signatures are randomised; the two runs happen at different instants).
COMPARED = [c for c in COLUMNS.split(", ") if c not in ("scrub_signature", "scrub_timestamp")]


def check_same_rows(db, engine_db):
    """Both pipelines stored the same rows: the comparison is what makes the ratio fair."""
    postgres = engine_db is None
    cols = ", ".join(f"{c}::text" if postgres else c for c in COMPARED)
    engine_table = "reruzuver.trace_events" if postgres else "engine.trace_events"
    if not postgres:
        db.execute("ATTACH DATABASE ? AS engine", (engine_db,))
    theirs = db.execute(f"SELECT {cols} FROM py_trace_events ORDER BY {DEDUP}").fetchall()
    ours = db.execute(f"SELECT {cols} FROM {engine_table} WHERE trace_id LIKE 'trace-{RUN}-%' "
                      f"ORDER BY {DEDUP}").fetchall()
    if ours != theirs:
        diff = next((i, c, a, b) for i, (x, y) in enumerate(zip(ours, theirs))
                    for c, a, b in zip(COMPARED, x, y) if a != b) if len(ours) == len(theirs) else (len(ours), len(theirs))
        raise SystemExit(f"the two pipelines stored different rows: {diff}")
    return len(ours)


class StorageLimit:
    """The bare insert of the rows the engine stored, batch by batch: the same table (columns,
    every index, checks and triggers), the same dedup clause and storage settings, nothing else.
    The engine cannot store its rows faster than this, so engine time / limit time says how much of
    the engine's store is its own work. On SQLite each batch's rows wait in a staging table and one
    `INSERT ... SELECT` per batch stores them; on PostgreSQL they travel by binary COPY into a
    staging table (timed: the engine has to send its rows too) and one `INSERT ... SELECT` stores
    them. Both carry the engine's row order, which decides the kept row of two equal ones."""

    def __init__(self, engine_dsn, engine_db, folder):
        self.postgres = engine_db is None
        cols = COLUMNS
        if not self.postgres:
            self.db = sqlite3.connect(os.path.join(folder, "limit.db"), isolation_level=None)
            self.db.executescript("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;")
            for sql in engine_tables_sql(engine_db):
                self.db.execute(sql)
            self.db.execute("ATTACH DATABASE ? AS engine", (engine_db,))
            self.db.execute(f"CREATE TEMP TABLE staging AS SELECT event_id, {cols} FROM engine.trace_events WHERE 0")
            self.fill = (f"INSERT INTO temp.staging SELECT event_id, {cols} FROM engine.trace_events "
                         f"WHERE trace_id LIKE ? ORDER BY event_id")
            self.store = (f"INSERT INTO main.trace_events ({cols}) SELECT {cols} FROM temp.staging WHERE true "
                          f"ORDER BY event_id ON CONFLICT ({DEDUP}) DO NOTHING")
        else:
            import psycopg
            self.db = psycopg.connect(engine_dsn, autocommit=True)
            self.db.execute("DROP TABLE IF EXISTS limit_trace_events")
            self.db.execute("CREATE TABLE limit_trace_events (LIKE reruzuver.trace_events INCLUDING ALL)")
            copy_pg_triggers(self.db, "limit_trace_events")
            self.db.execute("CREATE TEMP TABLE staging (LIKE reruzuver.trace_events) ON COMMIT DELETE ROWS")
            self.unload = (f"COPY (SELECT event_id, {cols} FROM reruzuver.trace_events WHERE trace_id LIKE %s "
                           f"ORDER BY event_id) TO STDOUT (FORMAT binary)")
            self.load = f"COPY staging (event_id, {cols}) FROM STDIN (FORMAT binary)"
            self.store = (f"INSERT INTO limit_trace_events ({cols}) SELECT {cols} FROM staging ORDER BY event_id "
                          f"ON CONFLICT ({DEDUP}) DO NOTHING")
        self.seconds, self.rows, self.batch_seconds = 0.0, 0, []

    def add_batch(self, serial):
        """Stages the engine's rows of one batch (not timed), then stores them (timed)."""
        pattern = f"trace-{RUN}-{serial}-%"
        if not self.postgres:
            self.db.execute("DELETE FROM temp.staging")
            self.db.execute(self.fill, (pattern,))
            start = time.perf_counter()
            self.db.execute("BEGIN")
            stored = self.db.execute(self.store).rowcount
            self.db.execute("COMMIT")
        else:
            data = bytearray()
            with self.db.cursor().copy(self.unload, (pattern,)) as copy:
                for chunk in copy:
                    data += chunk
            start = time.perf_counter()
            with self.db.transaction():
                cursor = self.db.cursor()
                cursor.execute("SELECT set_config('default_toast_compression', 'lz4', true) FROM pg_settings "
                               "WHERE name = 'default_toast_compression' AND 'lz4' = ANY(enumvals)")
                with cursor.copy(self.load) as copy:
                    copy.write(data)
                stored = cursor.execute(self.store).rowcount
        self.batch_seconds.append(time.perf_counter() - start)
        self.seconds += self.batch_seconds[-1]
        self.rows += stored

    def close(self):
        if self.postgres:
            self.db.execute("DROP TABLE IF EXISTS limit_trace_events")
        self.db.close()


def run(label, dsn, python_db, paramstyle, batches, signers, engine_db=None, folder=None):
    import rodad_ovizara
    rodad_ovizara.reset_engine()
    engine = rodad_ovizara.Engine(dsn, "bench-deployment")
    for s in signers:
        try:
            engine.register_federation_key(s.key_record())
        except ValueError as e:  # registered by an earlier run on the same database
            if e.args != ("federation_conflict",):
                raise
    python = PythonPipeline(python_db, paramstyle, signers, engine_db, "bench-deployment")
    limit = StorageLimit(dsn, engine_db, folder)
    n = len(batches) * TRACES_PER_BATCH
    # Each engine batch is followed by the bare insert of the rows it stored, so both see the same
    # load on a shared machine; the engine's time alone is what is compared.
    engine_batches = []
    for serial, body in batches:
        start = time.perf_counter()
        counts = engine.receive_and_vazariv(body)
        engine_batches.append(time.perf_counter() - start)
        assert counts["signatures_verified"] == TRACES_PER_BATCH
        limit.add_batch(serial)
    engine_seconds = sum(engine_batches)
    # On a loaded machine one slow batch moves the totals: the median of the batches' own ratios
    # says the same with less noise.
    median = statistics.median(e / l for e, l in zip(engine_batches, limit.batch_seconds))
    ours = n / engine_seconds
    start = time.perf_counter()
    stored = sum(python.ingest(body) for _, body in batches)
    theirs = n / (time.perf_counter() - start)
    rodad_ovizara.reset_engine()
    limit.close()
    same = check_same_rows(python_db, engine_db)
    assert same == stored == limit.rows, (same, stored, limit.rows)
    ms = 1000 / len(batches)
    print(f"{label:<12} {ours:>12.0f} {theirs:>12.0f} {ours / theirs:>7.2f} {engine_seconds * ms:>10.0f} "
          f"{limit.seconds * ms:>10.0f} {engine_seconds / limit.seconds:>8.2f} {median:>8.2f}   ({same} rows, identical)")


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
    print(f"cores: {len(os.sched_getaffinity(0))} usable of {os.cpu_count()}")
    header = (f"{'back-end':<12} {'ours tr/s':>12} {'python tr/s':>12} {'ratio':>7} {'ours ms/b':>10} "
              f"{'limit ms/b':>10} {'÷ limit':>8} {'median':>8}")
    print(header)
    print("-" * len(header))
    batches = [(k, make_batch(rng, signers, k)) for k in range(args.batches)]
    # Both SQLite files go with the run: a few batches already take a hundred megabytes.
    with tempfile.TemporaryDirectory(prefix="ingest-bench-db-") as folder:
        python_db = sqlite3.connect(os.path.join(folder, "python.db"))
        # The engine's own connection settings: the same journal and the same syncing at commit.
        python_db.executescript("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;")
        engine_db = os.path.join(folder, "engine.db")
        run("sqlite", f"sqlite:///{engine_db}", python_db, "?", batches, signers, engine_db, folder)
        python_db.close()
    if args.pg_dsn:
        import psycopg
        batches = [(1000 + k, make_batch(rng, signers, 1000 + k)) for k in range(args.batches)]
        with psycopg.connect(args.pg_dsn) as pg:
            run("postgres", args.pg_dsn, pg, "%s", batches, signers)
    else:
        print("postgres     (skipped: pass --pg-dsn or set RODAD_BENCH_PG_DSN)")


if __name__ == "__main__":
    main()
