"""The engine's main jobs, one short step each: an agent's tasks and thoughts, its audit trail, a
secret, its graph memory, its signed traces and a blob.

Run after `bash .ci/deps && .venv/bin/pip install .` (the README's quick start), with the checkout's
virtual environment:

    .venv/bin/python examples/quickstart.py                                  # in-memory SQLite
    .venv/bin/python examples/quickstart.py --dsn sqlite:////tmp/demo.db     # a SQLite file, /tmp/demo.db
    .venv/bin/python examples/quickstart.py --dsn postgresql://user@host/db  # PostgreSQL

A SQLite path after `sqlite:///` is relative to the working folder; an absolute one takes four slashes.

A file or PostgreSQL database keeps what the demo wrote. The engine keeps its own keys (the
deployment key, the secrets' master key, the node identity below) under NUVRA_DATA_DIR, a temporary
folder unless you set it: run again on the same database with the same NUVRA_DATA_DIR.

The demo also plays the agent: it makes the agent's Ed25519 and ML-DSA-65 keys with the
`cryptography` package (which `bash .ci/deps` installs), as an agent does with its own keys.
"""

import argparse
import base64
import hashlib
import json
import os
import pathlib
import shutil
import tempfile
import uuid
from datetime import datetime, timezone

from cryptography.hazmat.primitives.asymmetric import mldsa
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

import rodad_ovizara as ro


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def now() -> str:
    # Times that enter a hash or a signature carry at most microseconds, as the store keeps them.
    return datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def sorted_json(value) -> bytes:
    # Keys sorted, no spaces, non-ASCII escaped: the bytes an agent signs. For the texts and
    # integers signed here this is also the RFC 8785 form.
    return json.dumps(value, sort_keys=True, ensure_ascii=True, separators=(",", ":")).encode()


def expect(ok: bool, what: str):
    # The demo stops at the first result that is not what the engine promises, so CI notices.
    if not ok:
        raise SystemExit(f"quickstart: {what}")


parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
parser.add_argument("--dsn", default="sqlite::memory:",
                    help="sqlite::memory: (default), sqlite:///path/to.db or postgresql://user@host/db")
args = parser.parse_args()

# ---------------------------------------------------------------------------------------------
# The engine. Its deployment key and the secrets' master key live under NUVRA_DATA_DIR; the demo's
# folder is temporary on purpose, so it silences the engine's warning about that.
kept_keys = "NUVRA_DATA_DIR" in os.environ
if not kept_keys:
    os.environ["NUVRA_DATA_DIR"] = tempfile.mkdtemp(prefix="rodad-demo-")
data_dir = pathlib.Path(os.environ["NUVRA_DATA_DIR"])
os.environ.setdefault("RODAD_OVIZARA_KEYRING_PATH_OK", "1")
if not kept_keys and args.dsn != "sqlite::memory:":
    print(f"keys kept in {data_dir}: set NUVRA_DATA_DIR={data_dir} to run again on this database")

# The node's own identity, an Ed25519 and an ML-DSA-65 seed, signs the audit log's tree heads,
# trust grants and blob claims; without it audit entries are stored but no tree head is published.
# Its ML-DSA-65 half is a software key, which the engine says on stderr.
data_dir.mkdir(parents=True, exist_ok=True)
seeds = {kind: data_dir / f"quickstart-node-{kind}.seed" for kind in ("ed25519", "mldsa65")}
for seed in seeds.values():
    if not seed.exists():
        seed.write_bytes(os.urandom(32))
        seed.chmod(0o600)

engine = ro.Engine(args.dsn, "quickstart-deployment",
                   local_key_id="quickstart-node", local_key_path=str(seeds["ed25519"]),
                   local_pqc_key_id="quickstart-node-pqc", local_pqc_key_path=str(seeds["mldsa65"]))
TENANT = "quickstart"
# A kept store was signed by the node keys of the run that made it. Started with other keys (another
# NUVRA_DATA_DIR), the engine would sign nothing into it, so the demo stops here, before it writes.
earlier = json.loads(engine.audit_verify_chain(TENANT, 1, None))
expect(earlier["outcome"] == {"outcome": "ok"},
       f"this store's audit chain does not verify under this run's node keys ({earlier['outcome'].get('reason')} at "
       f"entry {earlier['outcome'].get('at_sequence')}); run again with the NUVRA_DATA_DIR of the run that made the "
       f"store (this run's keys are in {data_dir})")
node_key = engine.register_self_federation_key("node", "quickstart-node")
print(f"rodad_ovizara {ro.__version__} on {args.dsn}; node key {node_key}")

# Every id of this run carries a tag, so a second run on a kept database adds beside the first.
run = uuid.uuid4().hex[:8]

# ---------------------------------------------------------------------------------------------
# The agent. It signs its traces with its own keys, and the engine verifies them against its key
# directory, so the agent's key record goes there first, signed by the agent itself.
agent_ed = Ed25519PrivateKey.generate()
agent_ml = mldsa.MLDSA65PrivateKey.generate()
agent_ed_pub = b64(agent_ed.public_key().public_bytes_raw())
agent_ml_pub = b64(agent_ml.public_key().public_bytes_raw())
agent_key = "agent-" + hashlib.sha256(agent_ed_pub.encode()).hexdigest()[:16]
agent_hash = run  # the agent_id_hash its traces carry

# the keys it registers (its id and the ML-DSA-65 key its hybrid signatures carry) and whose key it
# is: the agent its traces name, stated in what it signs, so that the agent's erasure
# (delete_traces_for_agent(agent_hash, agent_key, True)) can take the key with its traces once no
# other row names the key (the trust grant below does)
envelope = {"purpose": "quickstart agent", "key_id": agent_key, "identity_type": "agent",
            "identity_ref": agent_hash, "pubkey_ml_dsa_65_base64": agent_ml_pub}
envelope_bytes = sorted_json(envelope)
envelope_ed = agent_ed.sign(envelope_bytes)
engine.register_federation_key(json.dumps({"record": {
    "key_id": agent_key, "algorithm": "hybrid", "identity_type": "agent", "identity_ref": agent_hash,
    "pubkey_ed25519_base64": agent_ed_pub, "pubkey_ml_dsa_65_base64": agent_ml_pub,
    "valid_from": now(), "registration_envelope": envelope,
    "original_content_hash": hashlib.sha256(envelope_bytes).hexdigest(),
    "scrub_key_id": agent_key, "scrub_timestamp": now(),
    "scrub_signature_classical": b64(envelope_ed),
    "scrub_signature_pqc": b64(agent_ml.sign(envelope_bytes + envelope_ed)),  # ML-DSA-65 also covers the Ed25519 one
    "vazariv_row_hash": "",  # the engine computes it
}}))
print("agent key registered:", agent_key)

# ---------------------------------------------------------------------------------------------
# 1. Tasks and thoughts: the agent's work and its reasoning about it, listed newest first.
task_id, thought_id = f"task-{run}", f"thought-{run}"
stamp = now()
engine.task_upsert(json.dumps({
    "task_id": task_id, "channel_id": "cli", "description": "Summarise today's weather", "status": "active",
    "created_at": stamp, "updated_at": stamp, "agent_occurrence_id": "default"}))
engine.thought_upsert(json.dumps({
    "thought_id": thought_id, "source_task_id": task_id, "status": "completed", "content": "Ask the weather API",
    "created_at": stamp, "updated_at": stamp, "agent_occurrence_id": "default"}))
engine.task_update_status(task_id, "completed", json.dumps({"summary": "sunny, 21 C"}))

tasks = json.loads(engine.task_list(json.dumps({"agent_occurrence_id": "default"}), None, 3))["items"]
thoughts = json.loads(engine.thought_list(json.dumps({"source_task_id": task_id}), None, 10))["items"]
expect(tasks[0]["task_id"] == task_id and [t["thought_id"] for t in thoughts] == [thought_id], "task or thought lost")
print("\n1. tasks:", [(t["task_id"], t["status"], t.get("outcome")) for t in tasks])
print(f"   thoughts of {task_id}:", [(t["thought_id"], t["content"]) for t in thoughts])

# ---------------------------------------------------------------------------------------------
# 2. The audit trail: each tenant's entries form a hash chain their authors sign, and the engine
# publishes every entry as a leaf of a Merkle tree whose signed head anyone can check proofs against.
position = json.loads(engine.audit_next_chain_position(TENANT))
entry = {
    "entry_id": str(uuid.uuid4()), "sequence_number": position["next_sequence_number"], "tenant_id": TENANT,
    "actor_id": agent_ed_pub, "action_type": "handler_action_speak", "subject_kind": "task",
    "subject_id": task_id, "payload": {"said": "sunny, 21 C"},
    "prev_hash": b64(bytes.fromhex(position["prev_hash"])), "entry_hash": "", "recorded_at": now(),
    "signature": "",
}
# The engine gives the exact bytes to hash and to sign; the agent signs them with its own key.
entry["entry_hash"] = b64(hashlib.sha256(engine.audit_canonicalize_for_hash(json.dumps(entry))).digest())
entry["signature"] = b64(agent_ed.sign(engine.audit_canonicalize_for_signing(json.dumps(entry))))
engine.audit_record_entry(json.dumps(entry))

# Trusting the agent is itself an entry of the chain, signed by the node.
grant = json.loads(engine.grant_trust(TENANT, agent_key, "technical", "*", None, "ran the quick start"))
chain = json.loads(engine.audit_verify_chain(TENANT, 1, None))  # recomputes every hash and signature
head = json.loads(engine.current_sth(TENANT))
expect(chain["outcome"] == {"outcome": "ok"}, f"audit chain broken: {chain['outcome']}")
print(f"\n2. audit entry {entry['sequence_number']} appended; the trust grant is entry {grant['chain_event_id']}")
print(f"   chain verified: {chain['outcome']['outcome']} over {chain['entries_walked']} entries; "
      f"signed tree head: size {head['tree_size']}, root {bytes(head['root_hash']).hex()[:16]}…")

# The grant's inclusion proof, checked with hashlib alone as an outside auditor would (RFC 6962):
# the leaf's bytes, folded with each sibling in turn, must give the root of the signed tree head.
proof = json.loads(engine.trust_grant_inclusion_proof(grant["grant_id"]))
node = hashlib.sha256(b"\x00" + base64.b64decode(proof["leaf_canonical_bytes"])).digest()
for sibling_on_right, sibling in proof["merkle_proof"]["siblings"]:
    node = hashlib.sha256(b"\x01" + (node + bytes(sibling) if sibling_on_right else bytes(sibling) + node)).digest()
expect(node == bytes(proof["sth"]["root_hash"]), "inclusion proof does not lead to the tree head")
print(f"   inclusion proof of leaf {proof['merkle_proof']['entry_index']} in the tree of "
      f"{proof['sth']['tree_size']}: verified")

# ---------------------------------------------------------------------------------------------
# 3. Secrets: encrypted at rest under a master key that never enters the database. The first
# rotation makes that key; every store and recall is written to the access log.
if not engine.secrets_is_healthy():
    engine.secrets_rotate_master_key(None, "quickstart")
secret_name, secret = f"weather-api-key-{run}", "wk-3f9a-demo"
engine.secrets_store_secret(secret_name, secret, "agent")
recalled = engine.secrets_retrieve_secret(secret_name, "agent")
# Listings show what a secret is, never its value; its uuid recalls it for a stated purpose.
[listed] = [s for s in json.loads(engine.secrets_list_stored(100, "{}")) if s["description"] == secret_name]
by_uuid = json.loads(engine.secrets_recall_secret(listed["uuid"], "call the weather API", "agent", True))
expect(recalled == by_uuid["value"] == secret, "secret not recalled")
print(f"\n3. secret {secret_name!r} recalled by name: {recalled!r}")
print(f"   listed as {listed['uuid']} ({listed['sensitivity']}, no value); recalled by uuid: {by_uuid['value']!r}")


# ---------------------------------------------------------------------------------------------
# 4. Graph memory: versioned nodes joined by typed edges, walked a bounded number of hops.
def graph_node(node_id, node_type, name):
    engine.nuvragraph_upsert_node(json.dumps({
        "node_id": node_id, "scope": "LOCAL", "node_type": node_type, "attributes": {"name": name}, "version": 1,
        "updated_by": agent_key, "updated_at": now(), "created_at": now()}), 0)  # 0: expected new


def graph_edge(source, relationship, target):
    engine.nuvragraph_upsert_edge(json.dumps({
        "edge_id": str(uuid.uuid4()), "source_node_id": source, "target_node_id": target, "scope": "LOCAL",
        "relationship": relationship, "created_at": now()}))


me, city, forecast = f"agent-{run}", f"lisbon-{run}", f"forecast-{run}"
graph_node(me, "agent", "quickstart agent")
graph_node(city, "concept", "Lisbon")
graph_node(forecast, "observation", "sunny, 21 C")
graph_edge(me, "KNOWS", city)
graph_edge(city, "HAS_FORECAST", forecast)
walk = json.loads(engine.nuvragraph_traverse_k_hop(me, "LOCAL", json.dumps(
    {"max_depth": 2, "edge_relationships": ["KNOWS", "HAS_FORECAST"], "direction": "outgoing"})))
reached = [(step["node"]["attributes"]["name"], step["depth"]) for step in walk]
expect(len(reached) == 3, f"graph walk reached {reached}")
print(f"\n4. graph walk from {me}, (name, hops):", reached)

# ---------------------------------------------------------------------------------------------
# 5. Signed traces: the agent signs each reasoning trace, with Ed25519 and then ML-DSA-65 over the
# same bytes followed by the Ed25519 signature; ingest verifies both against the key directory.
trace = {
    "trace_id": f"trace-{run}", "thought_id": thought_id, "task_id": task_id, "agent_id_hash": agent_hash,
    "started_at": "2026-03-01T10:00:00Z", "completed_at": "2026-03-01T10:00:02Z", "trace_level": "generic",
    "trace_schema_version": "2.7.0",
    "components": [
        {"component_type": "observation", "event_type": "THOUGHT_START", "timestamp": "2026-03-01T10:00:00Z",
         "data": {"thought": "Ask the weather API"}},
        {"component_type": "action", "event_type": "ACTION_RESULT", "timestamp": "2026-03-01T10:00:02Z",
         "data": {"action_executed": "speak", "success": True}},
    ],
}
# What schema 2.7.0 signs: the trace's ids, times, level and version, and each step's four members.
signed_part = {k: trace[k] for k in ("trace_id", "thought_id", "task_id", "agent_id_hash", "started_at",
                                     "completed_at", "trace_level", "trace_schema_version")}
signed_part["components"] = [{k: c[k] for k in ("component_type", "event_type", "timestamp", "data")}
                             for c in trace["components"]]
trace_bytes = sorted_json(signed_part)
trace_ed = agent_ed.sign(trace_bytes)
trace.update(signature=b64(trace_ed), signature_key_id=agent_key, pqc_key_id=agent_key,
             signature_ml_dsa_65=b64(agent_ml.sign(trace_bytes + trace_ed)), pubkey_ml_dsa_65=agent_ml_pub)
batch = {"events": [{"event_type": "complete_trace", "trace": trace, "trace_level": "generic"}],
         "batch_timestamp": now(), "consent_timestamp": now(), "trace_level": "generic",
         "trace_schema_version": "2.7.0"}
counts = engine.receive_and_vazariv(json.dumps(batch).encode())
summary = json.loads(engine.get_trace_summary(trace["trace_id"]))
expect(counts["signatures_verified"] == 1 and summary["signature_verified"], "trace not verified")
print("\n5. trace batch ingested:", {k: v for k, v in counts.items() if v})
print("   read back:", {k: summary[k] for k in ("trace_id", "task_id", "signature_verified", "selected_action",
                                                "action_success")})

# ---------------------------------------------------------------------------------------------
# 6. Blobs: content-addressed by SHA-256, stored with the node's signed claim that it holds the
# bytes, which is how peers learn where a blob lives.
data = f"Forecast for Lisbon: sunny, 21 C ({run})\n".encode()
address = hashlib.sha256(data).hexdigest()
engine.put_blob_signing(address, b64(data), None, "text/plain", node_key, now(), str(uuid.uuid4()))
body = json.loads(engine.get_blob_json(address))
expect(base64.b64decode(body["inline"]) == data, "blob bytes changed")
print(f"\n6. blob {address[:16]}… stored and read back whole; bytes 0..19: {engine.get_blob_range(address, 0, 19)!r}")

engine.close()
if not kept_keys and args.dsn == "sqlite::memory:":
    shutil.rmtree(data_dir)  # the database went with the process, so its keys may go too
