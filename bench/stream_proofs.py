"""Stream-log proofs at 10^3 and 10^5 chunks: `Engine.stream_inclusion_proof` and
`Engine.stream_consistency_proof` against a Python peer that answers the same proofs the direct
way (read the stream's chunk hashes, hash the tree over them with `hashlib`, walk it), on a SQLite
file and on PostgreSQL, and against a competent peer that keeps the tree cached (the chunk hashes
read once and every complete subtree's hash kept in memory, then each proof from those in
O(log n)). Prints the time per proof of each side at each size, the ratios peer/ours, and the
growth of our time from the smallest stream to the largest (goal: within 2x, since a proof reads
O(log n) cached nodes whatever the stream's length). The direct peer re-reads and rehashes the
whole stream for every proof, so its ratio grows with the stream; the cached peer's ratio is the
one that compares like with like (ours reads its nodes from the database, the peer from memory).

Both streams are filled in bulk (random chunk hashes written straight into the chunk index); the
engine's first call, which brings the stream's Merkle cache up to the chunk index, and the cached
peer's build of its tree are paid before timing. Both peers' answers are checked against ours.

Usage:
    PYTHONPATH=build/dev/src/ffi python3 bench/stream_proofs.py [--proofs N] [--sizes 1000,100000]
        [--pg-admin DSN | --no-pg]
"""

import argparse
import hashlib
import json
import os
import random
import sys
import time

import rodad_ovizara as ro
from bench_db import BenchDb, add_backend_arguments, on_each_backend


def sha(b):
    return hashlib.sha256(b).digest()


def node(left, right):
    return sha(b"\x01" + left + right)


def split(n):
    k = 1
    while k * 2 < n:
        k *= 2
    return k


def mth(d):
    if len(d) == 1:
        return d[0]
    k = split(len(d))
    return node(mth(d[:k]), mth(d[k:]))


def path(m, d):
    if len(d) == 1:
        return []
    k = split(len(d))
    if m < k:
        return path(m, d[:k]) + [[True, list(mth(d[k:]))]]
    return path(m - k, d[k:]) + [[False, list(mth(d[:k]))]]


def subproof(m, d, complete):
    if m == len(d):
        return [] if complete else [mth(d)]
    k = split(len(d))
    if m <= k:
        return subproof(m, d[:k], complete) + [mth(d[k:])]
    return subproof(m - k, d[k:], False) + [mth(d[:k])]


class CachedTree:
    """Every complete, aligned subtree's hash of the stream, level by level, so that a subtree
    hash costs O(log n) and a proof O(log^2 n) at worst, with no database read."""

    def __init__(self, leaves):
        self.levels = [leaves]
        while len(self.levels[-1]) > 1:
            below = self.levels[-1]
            self.levels.append([node(below[i], below[i + 1]) for i in range(0, len(below) - 1, 2)])

    def mth(self, lo, hi):
        width = hi - lo
        if width & (width - 1) == 0 and lo % width == 0:
            return self.levels[width.bit_length() - 1][lo // width]
        k = split(width)
        return node(self.mth(lo, lo + k), self.mth(lo + k, hi))

    def path(self, m, lo, hi):
        if hi - lo == 1:
            return []
        k = split(hi - lo)
        if m < k:
            return self.path(m, lo, lo + k) + [[True, list(self.mth(lo + k, hi))]]
        return self.path(m - k, lo + k, hi) + [[False, list(self.mth(lo, lo + k))]]

    def subproof(self, m, lo, hi, complete):
        if m == hi - lo:
            return [] if complete else [self.mth(lo, hi)]
        k = split(hi - lo)
        if m <= k:
            return self.subproof(m, lo, lo + k, complete) + [self.mth(lo + k, hi)]
        return self.subproof(m - k, lo + k, hi, False) + [self.mth(lo, lo + k)]


class Db(BenchDb):
    def fill(self, conn, stream, count):
        rows = [(stream, i, os.urandom(32), 0, 100) for i in range(count)]
        if self.kind == "sqlite":
            conn.execute("BEGIN")
            conn.executemany("INSERT INTO federation_stream_chunks (stream_id, seq, chunk_sha, epoch, size_bytes) "
                             "VALUES (?, ?, ?, ?, ?)", rows)
            conn.execute("COMMIT")
        else:
            with conn.cursor().copy("COPY reruzuver.federation_stream_chunks (stream_id, seq, chunk_sha, epoch, "
                                    "size_bytes) FROM STDIN") as copy:
                for r in rows:
                    copy.write_row(r)

    def chunk_hashes(self, conn, stream):
        table = "federation_stream_chunks" if self.kind == "sqlite" else "reruzuver.federation_stream_chunks"
        mark = "?" if self.kind == "sqlite" else "%s"
        return [bytes(r[0]) for r in conn.execute(
            f"SELECT chunk_sha FROM {table} WHERE stream_id = {mark} ORDER BY seq", (stream,)).fetchall()]


def peer_proofs(db, conn, stream, asks):
    out = []
    for m, n in asks:
        leaves = [sha(b"\x00" + h) for h in db.chunk_hashes(conn, stream)[:n]]
        out.append((path(m, leaves), subproof(m + 1, leaves, True)))
    return out


def run(kind, admin_dsn, sizes, proofs, workdir):
    db = Db(kind, admin_dsn, workdir, "streams.db")
    try:
        engine = ro.Engine(db.dsn, "bench-key")
        conn = db.connect()
        ours = {}
        for n in sizes:
            stream = f"s{n}"
            db.fill(conn, stream, n)
            engine.stream_inclusion_proof(stream, 0, n)  # the cache catches up here, untimed
            rng = random.Random(n)
            asks = [(rng.randrange(n - 1), n - rng.randrange(min(n, 50))) for _ in range(proofs)]
            asks = [(m, max(size, m + 2)) for m, size in asks]
            start = time.perf_counter()
            answers = []
            for m, size in asks:
                answers.append((json.loads(engine.stream_inclusion_proof(stream, m, size)),
                                json.loads(engine.stream_consistency_proof(stream, m + 1, size))))
            ours[n] = (time.perf_counter() - start) / (2 * len(asks))
            peer_asks = asks[: max(1, min(len(asks), 20 if n <= 1000 else 2))]
            start = time.perf_counter()
            theirs = peer_proofs(db, conn, stream, peer_asks)
            peer = (time.perf_counter() - start) / (2 * len(peer_asks))
            for (incl, cons), (p_path, p_sub) in zip(answers, theirs):
                assert incl["siblings"] == p_path and cons["proof_hashes"] == [list(h) for h in p_sub]
            tree = CachedTree([sha(b"\x00" + h) for h in db.chunk_hashes(conn, stream)])  # untimed, as ours
            start = time.perf_counter()
            cached = [(tree.path(m, 0, size), tree.subproof(m + 1, 0, size, True)) for m, size in asks]
            cached_peer = (time.perf_counter() - start) / (2 * len(asks))
            for (incl, cons), (p_path, p_sub) in zip(answers, cached):
                assert incl["siblings"] == p_path and cons["proof_hashes"] == [list(h) for h in p_sub]
            print(f"{kind:8} n={n:>7}: ours {ours[n] * 1e6:9.1f} us/proof, peer {peer * 1e6:11.1f} us/proof, "
                  f"peer/ours {peer / ours[n]:8.1f}; cached peer {cached_peer * 1e6:9.1f} us/proof, "
                  f"cached peer/ours {cached_peer / ours[n]:6.2f}")
        growth = ours[sizes[-1]] / ours[sizes[0]]
        print(f"{kind:8} growth of our time from n={sizes[0]} to n={sizes[-1]}: {growth:.2f}x (goal: at most 2)")
        conn.close()
        return growth
    finally:
        db.drop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--proofs", type=int, default=200)
    ap.add_argument("--sizes", default="1000,100000")
    add_backend_arguments(ap)
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    growths = on_each_backend(args, lambda kind, admin, workdir: run(kind, admin, sizes, args.proofs, workdir))
    sys.exit(0 if all(g <= 2 for g in growths) else 1)


if __name__ == "__main__":
    main()
