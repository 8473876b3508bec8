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

Every side starts from a log filled in bulk (a valid chain and its leaves, written straight into
the tables) and pays its first append, which folds the log's leaves, before timing.

Then the first calls after an open, at 10^3, 10^5 and 10^6 entries (--open-sizes): a store holding
one valid chain, its leaves and the engine's signed tree heads over its last two entries is
opened, and the first append and the first key lookup (`lookup_public_key`) are timed while the
open's audit self-check walks the chain; once the check has reported, ten more of each give the
later call's median. Goal: the first lookup at most 5x a later one, at every size (the check
yields the store between its pages). The first append of a tenant in a process folds the tenant's
leaf hashes once, which must give its newest head, so it grows with the log; later ones do not.

Then the first calls of a process at 10^4 and 10^5 entries (--first-sizes), on two stores: one the
engine wrote with its heads (the last two entries appended by the engine, each signing a head),
and one whose newest head stands alone (the chain filled behind the engine, one append signing a
head over all of it). Each is opened and left until its check has reported, then its first
`current_sth` and, in a second open, its first append are timed against the median of ten later
ones. The first call of a process folds every leaf hash once on either store (a head's kept
frontier says nothing of the leaves the store holds below it) and holds the newest head, and the
engine's head before it, to that one fold, so it grows with the log (at 10^5 leaves some 50 ms on
SQLite; on PostgreSQL some 0.15 s for an append, which reads the leaves in one query, and 0.7 s for
a serve, which pages them), and later calls read only what was added.

The first line names the module measured: its file, when it was built, the start of its SHA-256,
and, where a CMake build folder holds it, the build type and the source tree's revision (with a
warning where the tree has changed since), so that figures of two builds can be told apart.

Usage:
    PYTHONPATH=build/dev/src/ffi python3 bench/audit.py [--appends N] [--sizes 1000,10000,100000]
        [--open-sizes 1000,100000,1000000] [--first-sizes 10000,100000] [--pg-admin DSN | --no-pg]

PostgreSQL databases are created and dropped through the admin DSN (default
$RODAD_TEST_PG_ADMIN_DSN, else postgresql://postgres@127.0.0.1:5432/test).
"""

import argparse
import base64
import hashlib
import itertools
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
        return list(self.entries(tenant, start, prev, count))

    def entries(self, tenant, start, prev, count):
        for seq in range(start, start + count):
            e = {"entry_id": str(uuid.uuid4()), "sequence_number": seq, "tenant_id": tenant, "actor_id": self.public,
                 "action_type": "system_event", "subject_kind": "trace", "subject_id": f"trace-{seq}",
                 "payload": {"n": seq, "note": "bench"}, "prev_hash": b64(prev), "entry_hash": "",
                 "recorded_at": RECORDED_AT, "signature": ""}
            e["entry_hash"] = b64(hashlib.sha256(hash_form(e)).digest())
            e["signature"] = b64(self.key.sign(signing_form(e)))
            prev = base64.b64decode(e["entry_hash"])
            yield e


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

    @classmethod
    def migrated(cls, rodad_ovizara, kind, admin_dsn, workdir):
        db = cls(kind, admin_dsn, workdir)
        rodad_ovizara.Engine(db.dsn, "audit-bench")
        rodad_ovizara.reset_engine()
        return db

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

    def fill(self, conn, tenant, actor, count, batch=20_000):
        """`count` entries of a valid chain and their leaves; the tail's entry hash."""
        prev = bytes(32)
        entries = actor.entries(tenant, 1, prev, count)
        for start in range(0, count, batch):
            prev = self.fill_batch(conn, tenant, itertools.islice(entries, batch), prev)
        return prev

    def fill_batch(self, conn, tenant, entries, prev):
        log_rows, leaf_rows = [], []
        for e in entries:
            form = hash_form(e)
            entry_hash = base64.b64decode(e["entry_hash"])
            log_rows.append((e["entry_id"], e["sequence_number"], tenant, e["actor_id"], e["action_type"],
                             e["subject_kind"], e["subject_id"], json.dumps(e["payload"], sort_keys=True,
                                                                            separators=(",", ":")),
                             prev, entry_hash, RECORDED_AT, e["signature"], e["actor_id"], True, e["signature"]))
            leaf_rows.append((tenant, e["sequence_number"] - 1, e["sequence_number"],
                              hashlib.sha256(b"\x00" + form).digest(), form, b"{}"))
            prev = entry_hash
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


def run_one(rodad_ovizara, kind, size, appends, admin_dsn, workdir, identity, reports):
    """Appends/s of ours and of each peer."""
    db = Db.migrated(rodad_ovizara, kind, admin_dsn, workdir)
    try:
        conn = db.connect()
        actor = Actor()
        peers = ["theirs", "theirs_ml"] + (["theirs_pipe"] if kind == "postgres" else [])
        tails = {t: db.fill(conn, t, actor, size) for t in ["ours"] + peers}
        entries = {t: [json.dumps(e) for e in actor.chain(t, size + 1, tails[t], appends + 1)] for t in tails}

        seen = reports.count()
        engine = rodad_ovizara.Engine(db.dsn, "audit-bench", **identity)
        reports.wait_beyond(seen)  # the open's check of every chain is not what is timed here
        engine.audit_record_entry(entries["ours"][0])  # folds the log's leaves
        sides = [[lambda t=t: engine.audit_record_entry(t) for t in entries["ours"][1:]]]
        ml_public = base64.b64decode(engine.local_pqc_public_key_b64())
        for tenant in peers:
            options = {"theirs": {}, "theirs_ml": {"ml_sign": engine.local_pqc_sign, "ml_public": ml_public},
                       "theirs_pipe": {"pipelined": True}}[tenant]
            peer_conn = db.connect() if kind == "postgres" else conn
            peer = Peer(db, peer_conn, tenant, **options)
            peer.append(entries[tenant][0])
            sides.append([lambda t=t, p=peer: p.append(t) for t in entries[tenant][1:]])

        rates = measure(sides)
        head = json.loads(engine.current_sth("ours"))
        assert head["tree_size"] == size + appends + 1, head["tree_size"]
        conn.close()
        rodad_ovizara.reset_engine()
        return rates
    finally:
        rodad_ovizara.reset_engine()
        db.drop()


class CheckReports:
    """The engine's log, which the process's stderr is sent to, read for the open's check."""

    DONE = "nuvra-persist: boot audit self-check passed"

    def __init__(self, path):
        self.path = path

    def count(self):
        with open(self.path, errors="replace") as f:
            return f.read().count(self.DONE)

    def wait_beyond(self, seen, limit=3600):
        until = time.monotonic() + limit
        while self.count() <= seen:
            if time.monotonic() > until:
                raise RuntimeError("the open's audit self-check did not report")
            time.sleep(0.05)


def timed(call):
    start = time.perf_counter()
    call()
    return (time.perf_counter() - start) * 1000


def signed_chain(rodad_ovizara, db, size, identity, heads=2):
    """Fills `db` with a valid chain of `size - heads` entries and appends `heads` more through an
    engine, which proves the filled leaves once and signs a head (with its frontiers) after each,
    the last over all `size`; the 11 entries that may follow it, as JSON. With `heads=1` the newest
    head stands alone, with no engine head before it. No engine is left open."""
    conn = db.connect()
    actor = Actor()
    tail = db.fill(conn, "ours", actor, size - heads)
    conn.close()
    entries = [json.dumps(e) for e in actor.chain("ours", size - heads + 1, tail, heads + 11)]
    engine = rodad_ovizara.Engine(db.dsn, "audit-bench", **identity)
    for e in entries[:heads]:
        engine.audit_record_entry(e)
    rodad_ovizara.reset_engine()
    return entries[heads:]


def run_open(rodad_ovizara, kind, size, admin_dsn, workdir, identity, reports):
    """Our first append and first lookup after an open on a valid chain of `size` entries, and the
    medians of later ones, in ms; and how long the open's check took, in s."""
    db = Db.migrated(rodad_ovizara, kind, admin_dsn, workdir)
    try:
        entries = signed_chain(rodad_ovizara, db, size, identity)

        seen = reports.count()
        opened = time.perf_counter()
        engine = rodad_ovizara.Engine(db.dsn, "audit-bench", **identity)
        first_append = timed(lambda: engine.audit_record_entry(entries[0]))
        first_lookup = timed(lambda: engine.lookup_public_key("nobody"))
        reports.wait_beyond(seen)
        check_s = time.perf_counter() - opened
        later_appends = sorted(timed(lambda e=e: engine.audit_record_entry(e)) for e in entries[1:])
        later_lookups = sorted(timed(lambda: engine.lookup_public_key("nobody")) for _ in range(10))
        head = json.loads(engine.current_sth("ours"))
        assert head["tree_size"] == size + 11, head["tree_size"]
        return first_append, later_appends[5], first_lookup, later_lookups[5], check_s
    finally:
        rodad_ovizara.reset_engine()
        db.drop()


def run_first_calls(rodad_ovizara, kind, size, admin_dsn, workdir, identity, reports, heads):
    """The first `current_sth` and the first append of a process after an open on a valid chain of
    `size` entries whose last `heads` the engine appended (each signing a head), once the open's
    check has reported, against the medians of later ones, in ms: (first serve, later serve, first
    append, later append)."""
    db = Db.migrated(rodad_ovizara, kind, admin_dsn, workdir)
    try:
        entries = signed_chain(rodad_ovizara, db, size, identity, heads)

        def opened():
            seen = reports.count()
            engine = rodad_ovizara.Engine(db.dsn, "audit-bench", **identity)
            reports.wait_beyond(seen)  # the open's walk is not what is timed here
            time.sleep(1)  # nor what the store does once the walk is over (its checkpoint)
            return engine

        engine = opened()
        first_serve = timed(lambda: engine.current_sth("ours"))
        later_serves = sorted(timed(lambda: engine.current_sth("ours")) for _ in range(11))
        rodad_ovizara.reset_engine()
        engine = opened()
        first_append = timed(lambda: engine.audit_record_entry(entries[0]))
        later_appends = sorted(timed(lambda e=e: engine.audit_record_entry(e)) for e in entries[1:])
        head = json.loads(engine.current_sth("ours"))
        assert head["tree_size"] == size + 11, head["tree_size"]
        return first_serve, later_serves[5], first_append, later_appends[5]
    finally:
        rodad_ovizara.reset_engine()
        db.drop()


def build_of(module):
    """What names the build of `module`: its file, build time, digest, and its CMake build type and
    source revision where a build folder above it says them."""
    path = os.path.realpath(module.__file__)
    built = os.stat(path).st_mtime
    with open(path, "rb") as f:
        digest = hashlib.file_digest(f, "sha256").hexdigest()[:12]
    words = [f"module {path}", f"built {time.strftime('%Y-%m-%d %H:%M:%S UTC', time.gmtime(built))}",
             f"sha256 {digest}"]
    folder = os.path.dirname(path)
    while folder != os.path.dirname(folder) and not os.path.exists(os.path.join(folder, "CMakeCache.txt")):
        folder = os.path.dirname(folder)
    cache = os.path.join(folder, "CMakeCache.txt")
    if not os.path.exists(cache):
        words.append("no CMake build folder above it")
        return ", ".join(words)
    settings = {}
    with open(cache, errors="replace") as f:
        for line in f:
            name, _, value = line.partition("=")
            settings[name.split(":")[0]] = value.strip()
    words.append(f"{settings.get('CMAKE_BUILD_TYPE') or 'no'} build")
    source = settings.get("CMAKE_HOME_DIRECTORY")
    if source:
        import subprocess

        def git(*args):
            done = subprocess.run(["git", "-C", source, *args], capture_output=True, text=True)
            return done.stdout.strip() if done.returncode == 0 else ""

        # What the module is built from; a change to the tests or the docs is not the build's.
        built_from = ("--", "src", "libs", "cmake", "CMakeLists.txt")
        revision = git("rev-parse", "--short", "HEAD")
        if revision:
            note = f"of {source} at {revision}"
            if git("status", "--porcelain", "--untracked-files=no", *built_from):
                note += " with uncommitted changes to its sources"
            # A source file changed after the build means the module is of an earlier state of the tree.
            changed = max((os.stat(os.path.join(source, f)).st_mtime for f in git("ls-files", *built_from).split("\n")
                           if f and os.path.exists(os.path.join(source, f))), default=0)
            if changed > built:
                note += " (its sources changed after the module was built: it is of an earlier state)"
            words.append(note)
        else:
            words.append(f"of {source} (no git revision)")
    return ", ".join(words)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--appends", type=int, default=200, help="timed appends per side and size")
    parser.add_argument("--sizes", default="1000,10000,100000", help="leaves already in the log")
    parser.add_argument("--open-sizes", default="1000,100000,1000000",
                        help="entries of the chain the first calls after an open meet")
    parser.add_argument("--first-sizes", default="10000,100000",
                        help="entries of the chain the first calls of a process meet, the open's check done")
    parser.add_argument("--pg-admin", default=os.environ.get("RODAD_TEST_PG_ADMIN_DSN",
                                                             "postgresql://postgres@127.0.0.1:5432/test"))
    parser.add_argument("--no-pg", action="store_true", help="SQLite only")
    args = parser.parse_args()

    workdir = tempfile.mkdtemp(prefix="audit-bench-")
    os.environ.setdefault("NUVRA_DATA_DIR", os.path.join(workdir, "data"))
    os.environ.setdefault("RODAD_OVIZARA_KEYRING_PATH_OK", "1")
    # The engine's log goes to a file, where the end of each open's self-check is looked for.
    os.environ["RODAD_OVIZARA_LOG"] = "info"
    log_path = os.path.join(workdir, "engine.log")
    sys.stderr.flush()
    sys.stderr = os.fdopen(os.dup(2), "w")  # the bench's own messages stay where they were
    os.dup2(os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600), 2)
    try:
        import rodad_ovizara
    except ImportError:
        sys.exit("rodad_ovizara not importable: set PYTHONPATH to the build's src/ffi folder")
    print(build_of(rodad_ovizara), flush=True)
    ed_seed, pqc_seed = os.path.join(workdir, "ed.seed"), os.path.join(workdir, "pqc.seed")
    for seed in (ed_seed, pqc_seed):
        with open(seed, "wb") as f:
            f.write(os.urandom(32))
        os.chmod(seed, 0o600)
    identity = dict(local_key_id="bench", local_key_path=ed_seed, local_pqc_key_id="bench-pqc",
                    local_pqc_key_path=pqc_seed)

    reports = CheckReports(log_path)
    sizes = [int(s) for s in args.sizes.split(",")]
    kinds = ["sqlite"] + ([] if args.no_pg else ["postgres"])
    header = (f"{'back-end':<10} {'leaves':>8} {'ours/s':>9} {'peer/s':>9} {'ratio':>6} {'vs our ML-DSA':>14} "
              f"{'vs pipelined':>13}")
    print(header)
    print("-" * len(header))
    for kind in kinds:
        results = []
        for size in sizes:
            rates = run_one(rodad_ovizara, kind, size, args.appends, args.pg_admin, workdir, identity, reports)
            mine = rates[0]
            results.append(mine)
            piped = f"{mine / rates[3]:>13.2f}" if len(rates) > 3 else f"{'-':>13}"
            print(f"{kind:<10} {size:>8} {mine:>9.0f} {rates[1]:>9.0f} {mine / rates[1]:>6.2f} "
                  f"{mine / rates[2]:>14.2f} {piped}   (an append: {1000 / mine:.1f} ms)", flush=True)
        print(f"{kind:<10} growth of the time per append from {sizes[0]} to {sizes[-1]} leaves: "
              f"{results[0] / results[-1]:.2f}x")

    print()
    header = (f"{'back-end':<10} {'entries':>8} {'1st append':>11} {'later':>8} {'ratio':>6} {'1st lookup':>11} "
              f"{'later':>8} {'ratio':>6} {'check':>8}")
    print(header)
    print("-" * len(header))
    for kind in kinds:
        for size in [int(s) for s in args.open_sizes.split(",")]:
            fa, la, fl, ll, check_s = run_open(rodad_ovizara, kind, size, args.pg_admin, workdir, identity, reports)
            print(f"{kind:<10} {size:>8} {fa:>8.1f} ms {la:>5.1f} ms {fa / la:>6.2f} {fl:>8.2f} ms {ll:>5.2f} ms "
                  f"{fl / ll:>6.2f} {check_s:>7.1f}s", flush=True)

    print()
    print("first calls of a process (either store: folds every leaf once)")
    header = (f"{'back-end':<10} {'store':<18} {'entries':>8} {'1st serve':>10} {'later':>8} {'ratio':>6} "
              f"{'1st append':>11} {'later':>8} {'ratio':>6}")
    print(header)
    print("-" * len(header))
    for kind in kinds:
        for size in [int(s) for s in args.first_sizes.split(",")]:
            for store, heads in (("the engine's heads", 2), ("a lone head", 1)):
                fs, ls, fa, la = run_first_calls(rodad_ovizara, kind, size, args.pg_admin, workdir, identity, reports,
                                                 heads)
                print(f"{kind:<10} {store:<18} {size:>8} {fs:>7.1f} ms {ls:>5.1f} ms {fs / ls:>6.2f} {fa:>8.1f} ms "
                      f"{la:>5.1f} ms {fa / la:>6.2f}", flush=True)


if __name__ == "__main__":
    main()
