"""What key ids holding a signer's key cost its put, on a SQLite file and on PostgreSQL, from 1,000
to 30,000 key ids (--counts). A stranger can file key ids holding an anchored node's keys (the
node's own row anchored by its owner, so no self-signed row of the node's stands), and a put reads
its own statement's rows first: that read must seek the signer, known by its key, and the content
hash, so no number of key ids lengthens it. The peer, measured in the same run on a store of its
own: as many key rows holding keys of their own. Prints ms a put beside key ids holding the
signer's key and beside other keys, their ratio (goal: about 1 at every count), and the growth of
the put from the first count to the last (goal: flat). A third column: a signer whose only row
another key vouched for (an agent its operator registered), whose put looks among the key ids
holding its key for a row its holder stands behind through the rows marked as such (goal: flat),
beside as many of the stranger's, all vouched for by one key of the stranger's, or each by a key
of its own (the stranger's own row copied under as many key ids). A fourth: an
operator's eviction of the anchored node, which reaches the node's claims under every key id
holding its key by one read led by its key (goal: flat), and of one of the stranger's key ids,
which reaches only the claims filed under that id.

The key rows are written straight into the table (cloned from the stranger's row, the signer's key
or keys of their own put in), so the data builds in seconds; the signer's key and its statement
are signed here and stored through the engine, and the put timed is its statement sent again
(answered as the stored row, nothing written).

Usage:
    PYTHONPATH=build/dev/src/ffi python3 bench/key_ids_of_one_signer.py [--counts 1000,10000,30000]
        [--rounds N] [--pg-admin DSN | --no-pg]
"""

import argparse
import base64
import hashlib
import json
import os

import rodad_ovizara as ro
from bench_db import BenchDb, add_backend_arguments, on_each_backend
from key_reads import Key, canonical, timed
from stranger_floods import KEY_COLUMNS, statement

SIGNER = Key(73, "bench-anchored-node", "node")
OWNER = Key(74, "bench-node-owner", "user")
STRANGER = Key(75, "bench-key-filer", "agent")  # the registered row each key id's row is cloned from
AGENT = Key(76, "bench-vouched-agent", "agent")  # its one row vouched for by its operator (OWNER)


def vouched_row(key, voucher):
    """The key's registration as `voucher` signed it: the row speaks for the key on the voucher's word."""
    rec = key.record()
    body = canonical(rec["record"]["registration_envelope"])
    classical, pqc = voucher.halves(body)
    rec["record"].update(scrub_signature_classical=classical, scrub_signature_pqc=pqc, scrub_key_id=voucher.key_id)
    return rec


def file_key_ids(db, conn, first, count, holding_signers_key, signer=SIGNER, voucher_each=False):
    """`count` key ids vouched for by the stranger, each holding the signer's Ed25519 key or one of
    its own; with `voucher_each`, each vouched for by a key id of the stranger's of its own."""
    given = ("key_id", "pubkey_ed25519_base64") + (("scrub_key_id",) if voucher_each else ())
    picked = ", ".join(db.mark if c in given else f"t.{c}" for c in KEY_COLUMNS)
    sql = (f"INSERT INTO {db.table('federation_keys')} ({', '.join(KEY_COLUMNS)}) SELECT {picked} FROM "
           f"{db.table('federation_keys')} t WHERE t.key_id = {db.mark}")
    if voucher_each:
        db.insert_many(conn, sql, [(f"voucher-{i}", STRANGER.ed_pub, f"voucher-{i}", STRANGER.key_id)
                                   for i in range(first, first + count)])
        db.insert_many(conn, sql, [(f"key-id-{i}", signer.ed_pub, f"voucher-{i}", STRANGER.key_id)
                                   for i in range(first, first + count)])
        if db.kind == "postgres":
            conn.execute("ANALYZE reruzuver.federation_keys")
        return

    def key_of(i):
        if holding_signers_key:
            return signer.ed_pub
        return base64.b64encode(hashlib.sha256(b"own key %d" % i).digest()).decode()

    db.insert_many(conn, sql, [(f"key-id-{i}", key_of(i), STRANGER.key_id) for i in range(first, first + count)])
    if db.kind == "postgres":
        conn.execute("ANALYZE reruzuver.federation_keys")


def anchor_the_node(engine):
    """The signer, its owner and the stranger registered, and the node's row anchored by its owner:
    bound, then its registration signed by the owner."""
    for key in (SIGNER, OWNER, STRANGER):
        engine.put_public_key(json.dumps(key.record()))
    engine.put_attestation(json.dumps(OWNER.owner_binding(SIGNER)))
    row = json.loads(engine.lookup_public_key(SIGNER.key_id))
    body = canonical(row["registration_envelope"])
    classical, pqc = OWNER.halves(body)
    anchored = dict(row, original_content_hash=hashlib.sha256(body).hexdigest(), scrub_signature_classical=classical,
                    scrub_signature_pqc=pqc, scrub_key_id=OWNER.key_id)
    assert engine.adopt_scrub_upgrade(json.dumps({"record": anchored})) == "upgraded"


def run_side(kind, admin_dsn, workdir, args, holding):
    db = BenchDb(kind, admin_dsn, workdir, f"key-ids-{'held' if holding else 'own'}.db")
    try:
        engine = ro.Engine(db.dsn, "bench-key")
        anchor_the_node(engine)
        put = json.dumps(statement(SIGNER, OWNER))
        engine.put_attestation(put)
        results, filed = {}, 0
        with db.connect() as conn:
            for count in args.counts:
                file_key_ids(db, conn, filed, count - filed, holding)
                filed = count
                results[count] = timed(lambda: engine.put_attestation(put), args.rounds)
        return results
    finally:
        db.drop()


def run_vouched(kind, admin_dsn, workdir, args, voucher_each=False):
    db = BenchDb(kind, admin_dsn, workdir, f"key-ids-vouched{'-each' if voucher_each else ''}.db")
    try:
        engine = ro.Engine(db.dsn, "bench-key")
        for key in (OWNER, STRANGER):
            engine.put_public_key(json.dumps(key.record()))
        engine.put_public_key(json.dumps(vouched_row(AGENT, OWNER)))
        put = json.dumps(statement(AGENT, OWNER))
        engine.put_attestation(put)
        results, filed = {}, 0
        with db.connect() as conn:
            for count in args.counts:
                file_key_ids(db, conn, filed, count - filed, True, AGENT, voucher_each)
                filed = count
                results[count] = timed(lambda: engine.put_attestation(put), args.rounds)
        return results
    finally:
        db.drop()


def local_identity(workdir):
    """The hybrid local identity an eviction signs its withdrawals with."""
    paths = {}
    for name, seed in (("ed", bytes(range(32))), ("pqc", b"\x33" * 32)):
        path = os.path.join(workdir, f"evict-{name}.seed")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "wb") as f:
            f.write(seed)
        paths[name] = path
    return {"local_key_id": "bench-lk", "local_key_path": paths["ed"], "local_pqc_key_id": "bench-pk",
            "local_pqc_key_path": paths["pqc"]}


def run_eviction(kind, admin_dsn, workdir, args):
    """ms an eviction of the anchored node, and of the first stranger's key id, beside N key ids
    holding the node's key (no claims: what is timed is finding the claims to act on)."""
    db = BenchDb(kind, admin_dsn, workdir, "key-ids-evicted.db")
    try:
        engine = ro.Engine(db.dsn, "bench-key", **local_identity(workdir))
        anchor_the_node(engine)
        results, filed = {}, 0
        with db.connect() as conn:
            for count in args.counts:
                file_key_ids(db, conn, filed, count - filed, True)
                filed = count
                results[count] = tuple(
                    timed(lambda: engine.evict_actor_json(actor, "2026-03-01T00:00:00Z"), args.rounds)
                    for actor in (SIGNER.key_id, "key-id-0"))
        return results
    finally:
        db.drop()


def run(kind, admin_dsn, workdir, args):
    return (run_side(kind, admin_dsn, workdir, args, True), run_side(kind, admin_dsn, workdir, args, False),
            run_vouched(kind, admin_dsn, workdir, args), run_vouched(kind, admin_dsn, workdir, args, True),
            run_eviction(kind, admin_dsn, workdir, args))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--counts", type=lambda s: sorted(int(c) for c in s.split(",")), default=[1000, 10000, 30000])
    parser.add_argument("--rounds", type=int, default=30)
    add_backend_arguments(parser)
    args = parser.parse_args()
    kinds = ["sqlite"] + ([] if args.no_pg else ["postgres"])
    for kind, (held, own, vouched, each, evicted) in zip(kinds, on_each_backend(args, lambda k, a, w: run(k, a, w, args))):
        print(f"{kind}: ms a put beside N key ids (holding the signer's key / keys of their own / "
              "holding a vouched signer's key, under one voucher / a voucher each), and an eviction of the signer / "
              "of a stranger's key id")
        for count in args.counts:
            print(f"  N={count:6}  signer's key {held[count]:8.3f}  own keys {own[count]:8.3f}  "
                  f"ratio {held[count] / own[count]:5.2f}  vouched signer {vouched[count]:8.3f} / {each[count]:8.3f}  "
                  f"evict signer {evicted[count][0]:8.3f}  evict stranger's id {evicted[count][1]:8.3f}")
        first, last = args.counts[0], args.counts[-1]
        print(f"  growth beside the signer's key ids {held[last] / held[first]:5.2f}x, "
              f"beside the vouched signer's {vouched[last] / vouched[first]:5.2f}x / {each[last] / each[first]:5.2f}x, "
              f"of the signer's eviction {evicted[last][0] / evicted[first][0]:5.2f}x")


if __name__ == "__main__":
    main()
