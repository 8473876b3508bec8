"""What the upgrade of a store that kept the ids copies arrived under costs on a SQLite file: the
step that gives a row withdrawn through a copy's id that id, then drops those ids. One signer with
N statements (--counts, default 1,000, 4,000 and 8,000), each relayed once under a fresh id, and
N/2 of them withdrawn by the id of their copy. The peer, measured in the same run on the same
store: the step's former text (--former, a file; by default read from the revision before it was
made linear, when git has it), which searched the signer's rows for a withdrawal naming each copy's
id. Prints seconds per text, their ratio, and the growth from the first count to the last (goal:
about the growth of N), and checks that both texts leave the same rows.

The store is built by running the catalogue's SQLite texts up to the step before, and its rows are
written straight into the tables (no keys are needed: foreign keys stay off here).

Usage:
    python3 bench/withdrawn_through_copies_upgrade.py [--counts 1000,4000,8000] [--former FILE]
"""

import argparse
import hashlib
import json
import pathlib
import shutil
import sqlite3
import subprocess
import tempfile
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parent.parent
TEXTS = ROOT / "src" / "store" / "migrations" / "sqlite"
STEP = 167
FORMER_REVISION = "2073ce0"
SIGNER = "bench-signer"
STAMP = "2026-01-01T00:00:00+00:00"


def step_text():
    [path] = TEXTS.glob(f"V{STEP}__*.sql")
    return path


def former_text(path):
    if path:
        return pathlib.Path(path).read_text()
    rel = step_text().relative_to(ROOT)
    return subprocess.run(["git", "-C", str(ROOT), "show", f"{FORMER_REVISION}:{rel}"], check=True,
                          capture_output=True, text=True).stdout


def migrated_before_step(path):
    conn = sqlite3.connect(path, isolation_level=None)
    for text in sorted(TEXTS.glob("V*.sql"), key=lambda p: int(p.name[1:].split("_")[0])):
        if int(text.name[1:].split("_")[0]) >= STEP:
            break
        conn.executescript(f"BEGIN;\n{text.read_text()}\nCOMMIT;")
    return conn


def fill(conn, n):
    rows, sent = [], []
    for i in range(n):
        digest = hashlib.sha256(b"statement %d" % i).digest()
        rows.append((str(uuid.uuid4()), "scores", json.dumps({"dimension": "quality:v1", "n": i}), digest))
        sent.append((SIGNER, str(uuid.uuid4()), digest))
    for i in range(0, n, 2):
        rows.append((str(uuid.uuid4()), "withdraws", json.dumps({"references_attestation_id": sent[i][1]}),
                     hashlib.sha256(b"withdrawal %d" % i).digest()))
    conn.execute("BEGIN")
    conn.executemany(
        "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, attestation_type, "
        "asserted_at, attestation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
        f"scrub_timestamp, vazariv_row_hash) VALUES (?, '{SIGNER}', '{SIGNER}', ?, '{STAMP}', ?, ?, 'sig', "
        f"'{SIGNER}', '{STAMP}', 'h')", rows)
    conn.executemany("INSERT INTO federation_attestation_sent_ids VALUES (?, ?, ?)", sent)
    conn.execute("COMMIT")


def run_step(path, text):
    conn = sqlite3.connect(path, isolation_level=None)
    started = time.perf_counter()
    conn.executescript(f"BEGIN;\n{text}\nCOMMIT;")
    took = time.perf_counter() - started
    rows = conn.execute("SELECT attestation_id, sent_attestation_id FROM federation_attestations "
                        "ORDER BY attestation_id").fetchall()
    conn.close()
    return took, rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--counts", default="1000,4000,8000")
    parser.add_argument("--former")
    args = parser.parse_args()
    counts = [int(c) for c in args.counts.split(",")]
    current, former = step_text().read_text(), former_text(args.former)
    folder = pathlib.Path(tempfile.mkdtemp())
    try:
        base = folder / "base.db"
        migrated_before_step(base).close()
        firsts = None
        for n in counts:
            store = folder / f"store-{n}.db"
            shutil.copy(base, store)
            conn = sqlite3.connect(store, isolation_level=None)
            fill(conn, n)
            conn.close()
            shutil.copy(store, folder / "former.db")
            now, rows = run_step(store, current)
            then, former_rows = run_step(folder / "former.db", former)
            assert rows == former_rows, f"the texts leave different rows at {n}"
            assert sum(1 for _, sent in rows if sent) == (n + 1) // 2
            firsts = firsts or (n, now, then)
            print(f"{n:>6} statements: {now:8.3f} s   former text {then:8.3f} s   ratio {then / now:7.1f}")
        n0, now0, then0 = firsts
        print(f"growth from {n0} to {counts[-1]} ({counts[-1] / n0:.0f} x the statements): "
              f"{now / now0:.1f} x, former text {then / then0:.1f} x")
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
