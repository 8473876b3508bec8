"""What a stranger's flood of rows costs an honest call, on a SQLite file and on PostgreSQL, at a few
flood sizes (0, 1,000 and 4,000 by default), with the growth from the first flood to the last
(goal: flat, within 1.5x):

- `owner_of_json` and `is_steward_bound_json` of a node a user owns, beside that many `delegates_to`
  rows about it by an agent (half of them shaped as owner bindings), and beside that many keys of
  their own (self-registered users and agents, half each) that each file one plain `delegates_to`
  about it;
- `is_steward_bound_json`, `steward_bindings_of_json` and `steward_binding_chain_json` of a node nobody
  owns that a user's plain grant stewards, and `nodes_stewarded_by_json` of that user, beside that
  many agent keys of their own that each file one plain `delegates_to` about the node;
- `list_holders_json` of a blob with two holders, beside that many further claims of one of them;
- the honest `put_attestation` of a statement beside that many withdrawals of it that other keys
  keep waiting for it (only its signer's withdrawal can end it);
- `list_attestations_for(limit 10)` of a key with that many statements about it on a store never
  analysed (PostgreSQL's planner has no statistics for it yet);
- `latest_stream_sth`, the producer's own head put again, a delivery receipt and a stranger's head
  put, beside that many heads of other keys stored at the producer's size and root;
- beside them, the peer: an unrelated `lookup_public_key` in the same run.

The stranger's rows are written straight into the tables, so the data builds in seconds; the keys,
the owner binding and the honest statements are signed here and stored through the engine.

Usage:
    PYTHONPATH=build/ci/src/ffi python3 bench/stranger_floods.py [--counts 0,1000,4000] [--rounds N] [--puts N]
        [--pg-admin DSN | --no-pg]
"""

import argparse
import base64
import hashlib
import json
import struct
import time
import uuid

import rodad_ovizara as ro
from bench_db import BenchDb, add_backend_arguments, on_each_backend
from key_reads import NODE, OWNER, STRANGER, Key, canonical, now, timed

OTHER = Key(65, "bench-other", "agent")
NODE_OF_MANY = Key(67, "bench-node-of-many", "node")
UNOWNED = Key(68, "bench-unowned-node", "node")
HELD = hashlib.sha256(b"held by two").hexdigest()
USER_TEMPLATE = Key(66, "bench-user-template", "user")
STAMP = "2026-01-01T00:00:00+00:00"
HEAD_AT = 1772359200  # 2026-03-01T10:00:00Z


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


KEY_COLUMNS = ("key_id", "pubkey_ed25519_base64", "pubkey_ml_dsa_65_base64", "algorithm", "identity_type",
               "identity_ref", "valid_from", "valid_until", "registration_envelope", "original_content_hash",
               "scrub_signature_classical", "scrub_signature_pqc", "scrub_key_id", "scrub_timestamp",
               "pqc_completed_at", "vazariv_row_hash", "roles", "attestation_evidence", "consent_role",
               "additional_scrubs")


def file_keys_delegating(db, conn, first, count, about=NODE, kinds=("user", "agent")):
    """`count` keys registered as the templates of `kinds` are (by themselves; users and agents, half
    each, by default), each filing one plain delegation about `about`: keys cost a stranger nothing."""
    picked = ", ".join(db.mark if c in ("key_id", "scrub_key_id") else f"t.{c}" for c in KEY_COLUMNS)
    sql = (f"INSERT INTO {db.table('federation_keys')} ({', '.join(KEY_COLUMNS)}) SELECT {picked} FROM "
           f"{db.table('federation_keys')} t WHERE t.key_id = {db.mark}")
    ids = [(f"bench-{about.key_id}-{kind}-{i}", kind) for i in range(first, first + count) for kind in kinds][:count]
    templates = {"user": USER_TEMPLATE.key_id, "agent": STRANGER.key_id}
    db.insert_many(conn, sql, [(key_id, key_id, templates[kind]) for key_id, kind in ids])
    insert_attestations(db, conn, [(str(uuid.uuid4()), key_id, about.key_id, "delegates_to", STAMP,
                                    json.dumps({"dimension": "self:delegates_to:v1"}),
                                    hashlib.sha256(key_id.encode()).digest(), "sig", key_id, STAMP, "h")
                                   for key_id, _ in ids])


def plain_grant(signer, node):
    """A plain delegation `signer` signed over `node`, as its store sends it."""
    record = signer.owner_binding(node)
    envelope = {k: v for k, v in record["attestation"]["attestation_envelope"].items()
                if k not in ("dimension", "delegation_purpose")}
    body = canonical(envelope)
    classical, pqc = signer.halves(body)
    record["attestation"].update(attestation_envelope=envelope, original_content_hash=hashlib.sha256(body).hexdigest(),
                                 scrub_signature_classical=classical, scrub_signature_pqc=pqc)
    return record


def file_claims(db, conn, holder, first, count):
    """`count` claims of `holder` on the blob HELD, dated now (the blob is not stored, so the claims of
    the last days count)."""
    stamp = now()
    insert_attestations(db, conn, [(str(uuid.uuid4()), holder.key_id, holder.key_id, "holds_bytes:sha256:" + HELD[:8],
                                    stamp, json.dumps({"evidence_refs": [HELD], "kind": "holds_bytes", "n": i}),
                                    hashlib.sha256(b"c%d" % i).digest(), "sig", holder.key_id, stamp, "h")
                                   for i in range(first, first + count)])


def signature(key, data):
    ed = key.ed.sign(data)
    raw = lambda b64_text: list(base64.b64decode(b64_text))  # noqa: E731
    return {"crypto_kind": list(b"NUV1"), "mode": "HybridRequired",
            "classical": {"algorithm": "Ed25519", "signature": list(ed), "public_key": raw(key.ed_pub)},
            "pqc": {"algorithm": "MlDsa65", "signature": list(key.ml.sign(data + ed)), "public_key": raw(key.ml_pub)}}


def stream_head(key, stream, size, root):
    """`key`'s signed head of the stream at `size`."""
    log_id = ("stream:" + stream).encode()
    data = struct.pack("<I", len(log_id)) + log_id + struct.pack("<Q", size) + root + struct.pack("<qI", HEAD_AT, 0)
    return json.dumps({"log_id": log_id.decode(), "tree_size": size, "root_hash": list(root),
                       "timestamp": "2026-03-01T10:00:00Z", "signature": signature(key, data)})


def delivery_receipt(key, stream, root, k):
    s, t = key.key_id.encode(), stream.encode()
    data = (b"nuvra-delivery-receipt/v1" + struct.pack("<I", len(s)) + s + struct.pack("<I", len(t)) + t
            + struct.pack("<Q", 0) + root + struct.pack("<Q", k))
    return json.dumps({"stream_id": stream, "subscriber_key_id": key.key_id, "epoch": 0, "k": k,
                       "chunk_root": list(root), "signature": signature(key, data)})


def file_heads(db, conn, first, count, root):
    """Heads of `count` other keys at the stream's size 2 and its root, stored as a store that took
    them all would hold them."""
    rows = [("flood", 2, 0, root, "2026-03-01 10:00:00+00:00" if db.kind == "postgres" else
             "2026-03-01T10:00:00.000000+00:00", f"stranger-{i}", b"sig", "[]", f"stranger-key-{i}", 100 + i)
            for i in range(first, first + count)]
    sql = (f"INSERT INTO {db.table('federation_stream_sth')} (stream_id, tree_size, epoch, root_hash, signed_at, "
           "producer_key_id, signature_blob, witness_signatures, producer_key, arrival_rank) VALUES "
           f"({', '.join([db.mark] * 10)})")
    db.insert_many(conn, sql, rows)


def settle(db, conn):
    """Writes the flood into the database file, so that no call timed after it pays for that."""
    if db.kind == "sqlite":
        conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")


def run(kind, admin_dsn, workdir, args):
    db = BenchDb(kind, admin_dsn, workdir, "stranger_floods.db")
    try:
        engine = ro.Engine(db.dsn, "bench-key")
        for key in (NODE, OWNER, STRANGER, OTHER, USER_TEMPLATE, NODE_OF_MANY, UNOWNED):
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
        # The same reads of a second owned node, beside that many keys each delegating to it once.
        keyed = 0
        engine.put_attestation(json.dumps(OWNER.owner_binding(NODE_OF_MANY)))
        for count in args.counts:
            file_keys_delegating(db, conn, keyed, count - keyed)
            keyed = count
            settle(db, conn)
            row = results[count]
            row["owner_of_json, keys delegating"] = timed(lambda: engine.owner_of_json(NODE_OF_MANY.key_id),
                                                          args.rounds)
            row["is_steward_bound_json, keys delegating"] = timed(
                lambda: engine.is_steward_bound_json(NODE_OF_MANY.key_id), args.rounds)
            assert engine.owner_of_json(NODE_OF_MANY.key_id) == json.dumps(OWNER.key_id)
        # The steward reads of a node nobody owns that the owner's plain grant stewards, beside that
        # many agent keys each delegating to it once; and a blob's holders beside one's claims.
        engine.put_attestation(json.dumps(plain_grant(OWNER, UNOWNED)))
        file_claims(db, conn, OTHER, 0, 1)
        agents = 0
        for count in args.counts:
            file_keys_delegating(db, conn, agents, count - agents, UNOWNED, ("agent",))
            file_claims(db, conn, STRANGER, agents, count - agents + (0 if agents else 1))
            agents = count
            settle(db, conn)
            row = results[count]
            for method in ("is_steward_bound_json", "steward_bindings_of_json", "steward_binding_chain_json"):
                row[f"{method}, unowned"] = timed(lambda: getattr(engine, method)(UNOWNED.key_id), args.rounds)
            row["nodes_stewarded_by_json"] = timed(lambda: engine.nodes_stewarded_by_json(OWNER.key_id), args.rounds)
            row["list_holders_json, one holder's claims"] = timed(lambda: engine.list_holders_json(HELD), args.rounds)
            assert json.loads(engine.steward_bindings_of_json(UNOWNED.key_id)) == [OWNER.key_id]
            assert sorted(json.loads(engine.list_holders_json(HELD))) == sorted([OTHER.key_id, STRANGER.key_id])
        # A stream of two chunks, its producer's head and a subscriber's receipt, beside that many
        # heads of other keys at the head's size and root.
        chunks = [bytes.fromhex(engine.put_blob_chunk("flood", i, base64.b64encode(b"c%d" % i).decode(), 0))
                  for i in range(2)]
        leaves = [hashlib.sha256(b"\x00" + c).digest() for c in chunks]
        root = hashlib.sha256(b"\x01" + leaves[0] + leaves[1]).digest()
        own, theirs = stream_head(OWNER, "flood", 2, root), stream_head(OTHER, "flood", 2, root)
        receipt = delivery_receipt(OTHER, "flood", root, 1)
        assert engine.put_stream_sth(own, OWNER.key_id) is None
        headed = 0
        for count in args.counts:
            file_heads(db, conn, headed, count - headed, root)
            headed = count
            settle(db, conn)
            row = results[count]
            row["latest_stream_sth"] = timed(lambda: engine.latest_stream_sth("flood"), args.rounds)
            row["put_stream_sth, the producer's again"] = timed(lambda: engine.put_stream_sth(own, OWNER.key_id),
                                                                args.rounds)
            row["put_delivery_receipt"] = timed(lambda: engine.put_delivery_receipt(receipt), args.rounds)
            row["put_stream_sth, a stranger's"] = timed(lambda: engine.put_stream_sth(theirs, OTHER.key_id),
                                                        args.rounds)
            assert json.loads(engine.latest_stream_sth("flood"))["signature"] == json.loads(own)["signature"]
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
