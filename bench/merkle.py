"""Hashes per second of the transparency logs' Merkle work, ours against a straightforward Python
implementation of the same RFC 6962 tree over `hashlib` (the peer), measured in the same run,
with the ratio ours/theirs (higher is better), and the growth of the time per append from 10^3 to
10^6 leaves (an append must stay O(log n): the per-append time may grow with the tree's height,
never with its size).

Both sides do the same work: leaf i is SHA-256 of i as 8 little-endian bytes; appends go into
the level cache and, separately, into the compact frontier, reading the root after every append;
then inclusion and consistency proofs are taken from the level cache at tree sizes 10^3 .. N, at
the same indexes. The peer counts its node hashes; the algorithms are the same, so the count is
ours too.

Usage:
    python3 bench/merkle.py [--leaves N] [--proofs P] [--tools-dir DIR]

The driver `merkle_bench` is looked up in DIR, else $RODAD_TEST_TOOLS_DIR, else build/ci/tools
under the repository root; it is built with the C++ tests (-DRODAD_BUILD_TESTS=ON).
"""

import argparse
import hashlib
import json
import subprocess
import time

from driver import add_tools_dir_argument, find_driver


class Peer:
    """The level cache and the frontier as the engine defines them, in plain Python."""

    def __init__(self):
        self.hashes = 0

    def node(self, left, right):
        self.hashes += 1
        return hashlib.sha256(b"\x01" + left + right).digest()

    # Level cache -----------------------------------------------------------------------------
    def append_levels(self, levels, leaf):
        if not levels:
            levels.append([])
        levels[0].append(leaf)
        i = 1
        while len(levels[i - 1]) > 1:
            if len(levels) <= i:
                levels.append([])
            below, level = levels[i - 1], levels[i]
            c = len(below)
            if c % 2:
                del level[(c - 1) // 2:]
                level.append(below[c - 1])
            else:
                del level[c // 2 - 1:]
                level.append(self.node(below[c - 2], below[c - 1]))
            i += 1
        del levels[i:]

    def subtree(self, levels, start, size):
        leaves = len(levels[0])
        if size == 1:
            return levels[0][start]
        if size & (size - 1) == 0 and start % size == 0:
            j = size.bit_length() - 1
            return levels[j][start // size]
        if start + size == leaves:
            j = (size - 1).bit_length()
            if start % (1 << j) == 0 and (start >> j) + 1 == len(levels[j]):
                return levels[j][start >> j]
        k = 1 << ((size - 1).bit_length() - 1)
        return self.node(self.subtree(levels, start, k), self.subtree(levels, start + k, size - k))

    def inclusion(self, levels, m, n):
        path = []

        def walk(start, size, m):
            if size < 2:
                return
            k = 1 << ((size - 1).bit_length() - 1)
            if m < k:
                walk(start, k, m)
                path.append((1, self.subtree(levels, start + k, size - k)))
            else:
                walk(start + k, size - k, m - k)
                path.append((0, self.subtree(levels, start, k)))

        walk(0, n, m)
        return path

    def consistency(self, levels, m, n):
        proof = []

        def sub(m, start, size, complete):
            if m == size:
                if not complete:
                    proof.append(self.subtree(levels, start, size))
                return
            k = 1 << ((size - 1).bit_length() - 1)
            if m <= k:
                sub(m, start, k, complete)
                proof.append(self.subtree(levels, start + k, size - k))
            else:
                sub(m - k, start + k, size - k, False)
                proof.append(self.subtree(levels, start, k))

        sub(m, 0, n, True)
        return proof

    # Frontier --------------------------------------------------------------------------------
    def append_frontier(self, frontier, size, leaf):
        carry, i = leaf, 0
        while (size >> i) & 1:
            carry = self.node(frontier[i], carry)
            i += 1
        if len(frontier) <= i:
            frontier.extend([None] * (i + 1 - len(frontier)))
        frontier[i] = carry

    def frontier_root(self, frontier, size):
        low = (size & -size).bit_length() - 1
        r = frontier[low]
        for i in range(low + 1, len(frontier)):
            if (size >> i) & 1:
                r = self.node(frontier[i], r)
        return r


def draw(i, bound):
    return (i * 2654435761 + 12345) % bound


def theirs(n, proofs):
    peer = Peer()
    leaves = [hashlib.sha256(i.to_bytes(8, "little")).digest() for i in range(n)]
    decades = []
    d = 1000
    while d <= n:
        decades.append(d)
        d *= 10
    rows = []
    levels = []
    frontier = []
    for structure in ("levels", "frontier"):
        start_index = 0
        for to in decades:
            peer.hashes = 0
            t = time.perf_counter()
            for i in range(start_index, to):
                if structure == "levels":
                    peer.append_levels(levels, leaves[i])
                    levels[-1][0]
                else:
                    peer.append_frontier(frontier, i, leaves[i])
                    peer.frontier_root(frontier, i + 1)
            rows.append({"phase": "append", "structure": structure, "from": start_index, "to": to,
                         "seconds": time.perf_counter() - t, "hashes": peer.hashes})
            start_index = to
    for size in decades:
        for kind in ("inclusion", "consistency"):
            for i in range(50):  # warm up, as the driver's first proofs are not timed apart either
                peer.inclusion(levels, draw(i, size), size)
            peer.hashes = 0
            t = time.perf_counter()
            for i in range(proofs):
                if kind == "inclusion":
                    peer.inclusion(levels, draw(i, size), size)
                else:
                    peer.consistency(levels, 1 + draw(i, size - 1), size)
            rows.append({"phase": kind, "size": size, "proofs": proofs,
                         "seconds": time.perf_counter() - t, "hashes": peer.hashes})
    return rows


def ours(driver, n, proofs):
    run = subprocess.run([str(driver), str(n), str(proofs)], capture_output=True, text=True, check=True)
    return [json.loads(line) for line in run.stdout.splitlines()]


def key(row):
    return (row["phase"], row.get("structure"), row.get("to", row.get("size")))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--leaves", type=int, default=1_000_000, help="leaves appended (default 10^6)")
    parser.add_argument("--proofs", type=int, default=2000, help="proofs of each kind per size")
    add_tools_dir_argument(parser, "merkle_bench")
    args = parser.parse_args()
    driver = find_driver("merkle_bench", args.tools_dir)

    mine = {key(r): r for r in ours(driver, args.leaves, args.proofs)}
    peer = theirs(args.leaves, args.proofs)

    print("Appends with a root after each (ns per append; node hashes per second, in millions)")
    header = f"{'structure':<9} {'leaves':>19} {'ours ns':>8} {'ours Mh/s':>9} {'peer ns':>8} {'peer Mh/s':>9} {'ratio':>6}"
    print(header)
    print("-" * len(header))
    per_append = {}
    for row in (r for r in peer if r["phase"] == "append"):
        m = mine[key(row)]
        count = row["to"] - row["from"]
        ours_ns, peer_ns = m["seconds"] / count * 1e9, row["seconds"] / count * 1e9
        per_append.setdefault(row["structure"], []).append((ours_ns, peer_ns))
        print(f"{row['structure']:<9} {row['from']:>9}..{row['to']:<9} {ours_ns:>8.0f} "
              f"{row['hashes'] / m['seconds'] / 1e6:>9.2f} {peer_ns:>8.0f} {row['hashes'] / row['seconds'] / 1e6:>9.2f} "
              f"{row['seconds'] / m['seconds']:>6.1f}")
    print()
    print("Growth of the time per append, last decade over the first (an O(n) append would show ~1000x):")
    for structure, values in per_append.items():
        print(f"  {structure:<9} ours x{values[-1][0] / values[0][0]:.2f}   peer x{values[-1][1] / values[0][1]:.2f}")
    print()
    print("Proofs from the level cache (µs per proof)")
    header = f"{'kind':<12} {'tree size':>10} {'hashes/proof':>12} {'ours µs':>8} {'peer µs':>8} {'ratio':>6}"
    print(header)
    print("-" * len(header))
    for row in (r for r in peer if r["phase"] != "append"):
        m = mine[key(row)]
        print(f"{row['phase']:<12} {row['size']:>10} {row['hashes'] / row['proofs']:>12.1f} "
              f"{m['seconds'] / m['proofs'] * 1e6:>8.2f} {row['seconds'] / row['proofs'] * 1e6:>8.2f} "
              f"{row['seconds'] / m['seconds']:>6.1f}")


if __name__ == "__main__":
    main()
