"""Audit appends per second with publication (entry, transparency leaf and hybrid-signed tree head
in one transaction), ours through `Engine.audit_record_entry` against a Python peer doing the same
work in the same run, at 10^3, 10^4 and 10^5 leaves already in the tenant's log, on a SQLite file
and on PostgreSQL. Prints appends/s of both sides, the ratio ours/theirs (goal: at least 3) and
the growth of our time per append from the smallest to the largest log (goal: flat).

The peer, per append: parses the entry's JSON, rebuilds its hash form, checks its SHA-256 and its
Ed25519 signature (`cryptography`), reads the tenant's tail under the write lock (BEGIN IMMEDIATE
on SQLite through `sqlite3`, SELECT ... FOR UPDATE on PostgreSQL through `psycopg`), inserts the
entry and its leaf, takes the root from an RFC 6962 frontier kept in memory (`hashlib`), signs the
tree head with Ed25519 and ML-DSA-65 (`cryptography`) and stores it, then commits. ML-DSA-65
signing dominates both sides.

The sides take turns, one append each, and each side's time is the sum of its own appends, so a
change of the machine's load during the run weighs on all alike.

Besides the stock peer (what a Python user would write), two peers that differ in one thing each
tell how much of the ratio is the storage path's own:
- "peer, our ML-DSA": the same peer, signing the head's ML-DSA-65 half with the engine's own
  signer (`Engine.local_pqc_sign`, through Python) instead of `cryptography`'s;
- "peer, pipelined" (PostgreSQL only): the same peer in psycopg's pipeline mode, the tail read in
  one round trip and the three inserts with the COMMIT in the next, as the engine does.

Every side starts from a log filled in bulk (random chain hashes and leaf hashes, written straight
into the tables) and pays its first append, which loads the log's frontier, before timing. After
the timed appends the engine is opened again and its first append timed on its own: that is the
append a user meets after every start, and it costs what the others do (the newest tree head
keeps the frontier), not a read of the whole log.

Usage:
    PYTHONPATH=build/dev/src/ffi python3 bench/audit.py [--appends N] [--sizes 1000,10000,100000]
        [--pg-admin DSN | --no-pg]

PostgreSQL databases are created and dropped through the admin DSN (default
$RODAD_TEST_PG_ADMIN_DSN, else postgresql://postgres@127.0.0.1:5432/test).
"""

import argparse
import base64
import hashlib
import json
import os
import sqlite3
import sys
import tempfile
import time
import uuid

from cryptography.hazmat.primitives.asymmetric import ed25519, mldsa

RECORDED_AT = "2026-01-02T03:04:05.123456Z"
LOG_COLUMNS = ("entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind, subject_id, payload, "
               "prev_hash, entry_hash, recorded_at, signature, signing_key_id, signature_verified, vazariv_row_hash")
LEAF_COLUMNS = "tenant_id, leaf_index, chain_event_id, leaf_hash, canonical_bytes, leaf_serialized"


def b64(b):
    return base64.b64encode(b).decode()


def canonical(obj):
    # The entries here hold ASCII text and integers only, where the sorted compact dump is the
    # canonical form.
    return json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode()


def hash_form(e):
    x = {k: v for k, v in e.items() if k != "signature"}
    x["entry_hash"] = ""
    return canonical(x)


def signing_form(e):
    return canonical({k: v for k, v in e.items() if k != "signature"})


def node(left, right):
    return hashlib.sha256(b"\x01" + left + right).digest()


class Frontier:
    """The roots of the complete subtrees along the right edge; the root costs O(log n)."""

    def __init__(self):
        self.subtrees, self.size = [], 0

    def append(self, leaf):
        h, level = leaf, 0
        while self.size >> level & 1:
            h = node(self.subtrees[level], h)
            level += 1
        if level == len(self.subtrees):
            self.subtrees.append(h)
        else:
            self.subtrees[level] = h
        self.size += 1

    def root(self):
        acc = None
        for level in range(len(self.subtrees)):
            if self.size >> level & 1:
                acc = self.subtrees[level] if acc is None else node(self.subtrees[level], acc)
        return acc or bytes(32)


def sth_bytes(log_id, size, root, secs, micros):
    lid = log_id.encode()
    return (len(lid).to_bytes(4, "little") + lid + size.to_bytes(8, "little") + root
            + secs.to_bytes(8, "little", signed=True) + (micros * 1000).to_bytes(4, "little"))


class Actor:
    def __init__(self):
        self.key = ed25519.Ed25519PrivateKey.generate()
        self.public = b64(self.key.public_key().public_bytes_raw())

    def chain(self, tenant, start, prev, count):
        out = []
        for seq in range(start, start + count):
            e = {"entry_id": str(uuid.uuid4()), "sequence_number": seq, "tenant_id": tenant, "actor_id": self.public,
                 "action_type": "system_event", "subject_kind": "trace", "subject_id": f"trace-{seq}",
                 "payload": {"n": seq, "note": "bench"}, "prev_hash": b64(prev), "entry_hash": "",
                 "recorded_at": RECORDED_AT, "signature": ""}
            e["entry_hash"] = b64(hashlib.sha256(hash_form(e)).digest())
            e["signature"] = b64(self.key.sign(signing_form(e)))
            prev = base64.b64decode(e["entry_hash"])
            out.append(e)
        return out


class Db:
    """One back-end's database: bulk fill, the peer's statements, the engine's DSN."""

    def __init__(self, kind, admin_dsn, workdir):
        self.kind = kind
        if kind == "sqlite":
            path = os.path.join(workdir, f"audit-{uuid.uuid4().hex[:8]}.db")
            self.dsn = f"sqlite:///{path}"
            self.path = path
        else:
            import psycopg
            self.admin_dsn = admin_dsn
            self.name = f"rodad_bench_{uuid.uuid4().hex[:12]}"
            with psycopg.connect(admin_dsn, autocommit=True) as admin:
                admin.execute(f'CREATE DATABASE "{self.name}"')
            self.dsn = admin_dsn.rsplit("/", 1)[0] + "/" + self.name

    def connect(self):
        if self.kind == "sqlite":
            conn = sqlite3.connect(self.path, isolation_level=None, check_same_thread=False)
            conn.execute("PRAGMA journal_mode = WAL")
            conn.execute("PRAGMA synchronous = NORMAL")
            conn.execute("PRAGMA busy_timeout = 30000")
            return conn
        import psycopg
        return psycopg.connect(self.dsn, autocommit=True)

    def table(self, name):
        if self.kind == "sqlite":
            return "reruzuver_audit_log" if name == "audit_log" else name
        return f"reruzuver.{name}"

    def sql(self, text):
        return text if self.kind == "sqlite" else text.replace("?", "%s")

    def fill(self, conn, tenant, actor_public, count):
        """`count` chained rows and their leaves, with random hashes; the tail's entry hash."""
        prev = bytes(32)
        log_rows, leaf_rows = [], []
        for seq in range(1, count + 1):
            h = os.urandom(32)
            log_rows.append((str(uuid.uuid4()), seq, tenant, actor_public, "system_event", "trace", f"fill-{seq}",
                             '{"n":0}', prev, h, RECORDED_AT, "c2ln", actor_public, 1 if self.kind == "sqlite" else True,
                             "c2ln"))
            leaf_rows.append((tenant, seq - 1, seq, os.urandom(32), b"{}", b"{}"))
            prev = h
        if self.kind == "sqlite":
            conn.execute("BEGIN")
            conn.executemany(f"INSERT INTO {self.table('audit_log')} ({LOG_COLUMNS}) VALUES "
                             f"({','.join('?' * 15)})", log_rows)
            conn.executemany(f"INSERT INTO merkle_leaves ({LEAF_COLUMNS}) VALUES (?,?,?,?,?,?)", leaf_rows)
            conn.execute("COMMIT")
        else:
            with conn.cursor() as cur:
                with cur.copy(f"COPY {self.table('audit_log')} ({LOG_COLUMNS}) FROM STDIN") as copy:
                    for r in log_rows:
                        copy.write_row(r)
                with cur.copy(f"COPY {self.table('merkle_leaves')} ({LEAF_COLUMNS}) FROM STDIN") as copy:
                    for r in leaf_rows:
                        copy.write_row(r)
        return prev

    def drop(self):
        if self.kind == "sqlite":
            for suffix in ("", "-wal", "-shm"):
                try:
                    os.remove(self.path + suffix)
                except FileNotFoundError:
                    pass
        else:
            import psycopg
            with psycopg.connect(self.admin_dsn, autocommit=True) as admin:
                admin.execute(f'DROP DATABASE IF EXISTS "{self.name}" WITH (FORCE)')


class Peer:
    """The same append in Python: checks, one transaction, frontier root, hybrid-signed head."""

    def __init__(self, db, conn, tenant, ml_sign=None, ml_public=None, pipelined=False):
        self.db, self.conn, self.tenant = db, conn, tenant
        self.ed = ed25519.Ed25519PrivateKey.generate()
        self.ed_public = self.ed.public_key().public_bytes_raw()
        if ml_sign is None:
            ml = mldsa.MLDSA65PrivateKey.generate()
            ml_sign, ml_public = ml.sign, ml.public_key().public_bytes_raw()
        self.ml_sign, self.ml_public = ml_sign, ml_public
        self.pipelined = pipelined
        self.frontier = Frontier()
        rows = conn.execute(db.sql(f"SELECT leaf_hash FROM {db.table('merkle_leaves')} WHERE tenant_id = ? "
                                   "ORDER BY leaf_index"), (tenant,)).fetchall()
        for (h,) in rows:
            self.frontier.append(bytes(h))

    def append(self, text):
        db, conn = self.db, self.conn
        e = json.loads(text)
        if base64.b64decode(e["entry_hash"]) != hashlib.sha256(hash_form(e)).digest():
            raise ValueError("entry_hash mismatch")
        ed25519.Ed25519PublicKey.from_public_bytes(base64.b64decode(e["actor_id"])).verify(
            base64.b64decode(e["signature"]), signing_form(e))
        prev, entry_hash = base64.b64decode(e["prev_hash"]), base64.b64decode(e["entry_hash"])
        if self.pipelined:
            with conn.pipeline():
                self.transaction(e, prev, entry_hash)
        else:
            self.transaction(e, prev, entry_hash)

    def transaction(self, e, prev, entry_hash):
        db, conn = self.db, self.conn
        conn.execute("BEGIN IMMEDIATE" if db.kind == "sqlite" else "BEGIN")
        try:
            lock = "" if db.kind == "sqlite" else " FOR UPDATE"
            tail = conn.execute(db.sql(f"SELECT sequence_number, entry_hash FROM {db.table('audit_log')} WHERE "
                                       f"tenant_id = ? ORDER BY sequence_number DESC LIMIT 1{lock}"),
                                (self.tenant,)).fetchone()
            if tail[0] + 1 != e["sequence_number"] or bytes(tail[1]) != prev:
                raise ValueError("chain")
            payload = json.dumps(e["payload"], sort_keys=True, separators=(",", ":"))
            conn.execute(db.sql(f"INSERT INTO {db.table('audit_log')} ({LOG_COLUMNS}) VALUES "
                                f"(?,?,?,?,?,?,?,?,?,?,?,?,?,{'1' if db.kind == 'sqlite' else 'TRUE'},?)"),
                         (e["entry_id"], e["sequence_number"], e["tenant_id"], e["actor_id"], e["action_type"],
                          e["subject_kind"], e["subject_id"], payload, prev, entry_hash, e["recorded_at"],
                          e["signature"], e["actor_id"], e["signature"]))
            form = hash_form(e)
            leaf = hashlib.sha256(b"\x00" + form).digest()
            leaf_json = json.dumps({"entry": e, "chain_event_id": e["sequence_number"]},
                                   separators=(",", ":")).encode()
            index = self.frontier.size
            conn.execute(db.sql(f"INSERT INTO {db.table('merkle_leaves')} ({LEAF_COLUMNS}) VALUES (?,?,?,?,?,?)"),
                         (self.tenant, index, e["sequence_number"], leaf, form, leaf_json))
            self.frontier.append(leaf)
            root, size = self.frontier.root(), self.frontier.size
            now = time.time_ns() // 1000
            secs, micros = divmod(now, 1_000_000)
            message = sth_bytes(f"tenant:{self.tenant}", size, root, secs, micros)
            ed_sig = self.ed.sign(message)
            ml_sig = self.ml_sign(message + ed_sig)
            blob = json.dumps({"crypto_kind": list(b"NUV1"),
                               "classical": {"algorithm": "Ed25519", "signature": list(ed_sig),
                                             "public_key": list(self.ed_public)},
                               "pqc": {"algorithm": "MlDsa65", "signature": list(ml_sig),
                                       "public_key": list(self.ml_public)},
                               "mode": "HybridRequired"}, separators=(",", ":")).encode()
            signed_at = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(secs)) + f".{micros:06d}Z"
            conn.execute(db.sql(f"INSERT INTO {db.table('merkle_sth_log')} (tenant_id, tree_size, root_hash, "
                                "signed_at, signer_key_id, signature_blob, witness_signatures) VALUES "
                                "(?,?,?,?,?,?,'[]') ON CONFLICT (tenant_id, tree_size) DO NOTHING"),
                         (self.tenant, size, root, signed_at, self.ed_public.hex(), blob))
            conn.execute("COMMIT")
        except BaseException:
            conn.execute("ROLLBACK")
            self.frontier = None
            raise


def measure(sides):
    """Appends per second of each side (a list of calls per side), the sides taking turns append
    by append, so that a machine whose load changes during the run slows all alike."""
    spent = [0.0] * len(sides)
    for turn in zip(*sides):
        for side, call in enumerate(turn):
            start = time.perf_counter()
            call()
            spent[side] += time.perf_counter() - start
    return [len(calls) / t for calls, t in zip(sides, spent)]


def run_one(rodad_ovizara, kind, size, appends, admin_dsn, workdir, identity):
    """Appends/s of ours and of each peer, and our first append after a reopen in ms."""
    db = Db(kind, admin_dsn, workdir)
    try:
        rodad_ovizara.Engine(db.dsn, "audit-bench")  # migrates
        rodad_ovizara.reset_engine()
        conn = db.connect()
        actor = Actor()
        peers = ["theirs", "theirs_ml"] + (["theirs_pipe"] if kind == "postgres" else [])
        tails = {t: db.fill(conn, t, actor.public, size) for t in ["ours"] + peers}
        # One more of ours than timed: the one after the reopen.
        entries = {t: [json.dumps(e) for e in actor.chain(t, size + 1, tails[t], appends + (2 if t == "ours" else 1))]
                   for t in tails}

        engine = rodad_ovizara.Engine(db.dsn, "audit-bench", **identity)
        engine.audit_record_entry(entries["ours"][0])  # loads the log's frontier
        sides = [[lambda t=t: engine.audit_record_entry(t) for t in entries["ours"][1:-1]]]
        ml_public = base64.b64decode(engine.local_pqc_public_key_b64())
        for tenant in peers:
            options = {"theirs": {}, "theirs_ml": {"ml_sign": engine.local_pqc_sign, "ml_public": ml_public},
                       "theirs_pipe": {"pipelined": True}}[tenant]
            peer_conn = db.connect() if kind == "postgres" else conn
            peer = Peer(db, peer_conn, tenant, **options)
            peer.append(entries[tenant][0])
            sides.append([lambda t=t, p=peer: p.append(t) for t in entries[tenant][1:]])

        rates = measure(sides)
        rodad_ovizara.reset_engine()
        engine = rodad_ovizara.Engine(db.dsn, "audit-bench", **identity)
        start = time.perf_counter()
        engine.audit_record_entry(entries["ours"][-1])
        first_ms = (time.perf_counter() - start) * 1000
        head = json.loads(engine.current_sth("ours"))
        assert head["tree_size"] == size + appends + 2, head["tree_size"]
        conn.close()
        rodad_ovizara.reset_engine()
        return rates, first_ms
    finally:
        rodad_ovizara.reset_engine()
        db.drop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--appends", type=int, default=200, help="timed appends per side and size")
    parser.add_argument("--sizes", default="1000,10000,100000", help="leaves already in the log")
    parser.add_argument("--pg-admin", default=os.environ.get("RODAD_TEST_PG_ADMIN_DSN",
                                                             "postgresql://postgres@127.0.0.1:5432/test"))
    parser.add_argument("--no-pg", action="store_true", help="SQLite only")
    args = parser.parse_args()

    workdir = tempfile.mkdtemp(prefix="audit-bench-")
    os.environ.setdefault("NUVRA_DATA_DIR", os.path.join(workdir, "data"))
    os.environ.setdefault("RODAD_OVIZARA_KEYRING_PATH_OK", "1")
    # The boot self-check reports the bulk-filled rows, whose hashes are random, as breaks.
    os.environ.setdefault("RODAD_OVIZARA_LOG", "error")
    try:
        import rodad_ovizara
    except ImportError:
        sys.exit("rodad_ovizara not importable: set PYTHONPATH to the build's src/ffi folder")
    ed_seed, pqc_seed = os.path.join(workdir, "ed.seed"), os.path.join(workdir, "pqc.seed")
    with open(ed_seed, "wb") as f:
        f.write(os.urandom(32))
    with open(pqc_seed, "wb") as f:
        f.write(os.urandom(32))
    identity = dict(local_key_id="bench", local_key_path=ed_seed, local_pqc_key_id="bench-pqc",
                    local_pqc_key_path=pqc_seed)

    sizes = [int(s) for s in args.sizes.split(",")]
    kinds = ["sqlite"] + ([] if args.no_pg else ["postgres"])
    header = (f"{'back-end':<10} {'leaves':>8} {'ours/s':>9} {'peer/s':>9} {'ratio':>6} {'vs our ML-DSA':>14} "
              f"{'vs pipelined':>13} {'1st after open':>15}")
    print(header)
    print("-" * len(header))
    for kind in kinds:
        results = []
        for size in sizes:
            rates, first_ms = run_one(rodad_ovizara, kind, size, args.appends, args.pg_admin, workdir, identity)
            mine = rates[0]
            results.append(mine)
            piped = f"{mine / rates[3]:>13.2f}" if len(rates) > 3 else f"{'-':>13}"
            print(f"{kind:<10} {size:>8} {mine:>9.0f} {rates[1]:>9.0f} {mine / rates[1]:>6.2f} "
                  f"{mine / rates[2]:>14.2f} {piped} {first_ms:>12.1f} ms   (an append: {1000 / mine:.1f} ms)",
                  flush=True)
        print(f"{kind:<10} growth of the time per append from {sizes[0]} to {sizes[-1]} leaves: "
              f"{results[0] / results[-1]:.2f}x")


if __name__ == "__main__":
    main()
