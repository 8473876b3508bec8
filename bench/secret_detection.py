"""Secret detection over a 1 MiB message against a catalogue of 20 patterns of the kinds a
deployment configures (provider key prefixes, assignments, addresses, card-like digit runs).

Prints two figures, each the median of --runs scans on in-memory SQLite:
- matching alone: a message in which no pattern matches, so nothing is claimed;
- end to end: the same message with 6 distinct secrets in it, 3 times each, claimed and replaced
  (each claim derives its per-secret key anew, so most of this is the key derivation).
and, with --no-budget-check left out, the work-budget headroom: how many times the catalogue's
cost the scan's budget would still allow, found by repeating the catalogue until a scan fails.

Usage:
    PYTHONPATH=build/ci/src/ffi python3 bench/secret_detection.py [--runs N]
"""

import argparse
import base64
import json
import os
import random
import statistics
import time

import rodad_ovizara

CATALOGUE = [
    r"AKIA[0-9A-Z]{16}",
    r"ghp_[A-Za-z0-9]{36}",
    r"sk-[A-Za-z0-9]{32,}",
    r"xox[baprs]-[0-9A-Za-z-]{10,48}",
    r"(?i)password\s*[:=]\s*\S+",
    r"(?i)secret\s*[:=]\s*\S+",
    r"(?i)api[_-]?key\s*[:=]\s*\S+",
    r"-----BEGIN [A-Z ]*PRIVATE KEY-----",
    r"eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}",
    r"\b[\w.+-]+@[\w-]+\.[\w.]+\b",
    r"\b(?:\d[ -]?){13,16}\b",
    r"\b\d{3}-\d{2}-\d{4}\b",
    r"AIza[0-9A-Za-z_-]{35}",
    r"glpat-[0-9A-Za-z_-]{20}",
    r"npm_[A-Za-z0-9]{36}",
    r"(?i)bearer\s+[A-Za-z0-9._~+/-]{20,}",
    r"SG\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43}",
    r"\b[0-9a-f]{40}\b",
    r"(?i)token\s*[:=]\s*\S{12,}",
    r"https?://[^\s:@/]+:[^\s@/]+@[\w.-]+",
]
SECRETS = ["AKIAABCDEFGHIJKLMNOP", "ghp_" + "a1B2" * 9, "password = hunter2!", "alice@example.com",
           "4111 1111 1111 1111", "https://bob:s3cr3t@db.example.net"]
WORDS = ("the deploy of service alpha finished in 41 s with 3 warnings; see ticket OPS-1234 and the "
         "log at /var/log/alpha.log — Überprüfung abgeschlossen, 检查完成, проверка завершена ").split(" ")


def message(size, secrets, seed=1):
    rnd = random.Random(seed)
    out, n = [], 0
    while n < size:
        w = rnd.choice(WORDS)
        out.append(w)
        n += len(w.encode()) + 1
    for i, s in enumerate(secrets * 3):
        out.insert((i + 1) * len(out) // (3 * len(secrets) + 1), s)
    return " ".join(out)


def median_scan(engine, text, runs):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        engine.secrets_process_incoming_text(text, "bench", "bench")
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--no-budget-check", action="store_true")
    args = parser.parse_args()
    os.environ.setdefault("NUVRA_DATA_DIR", "/tmp/rodad-bench-secret-detection")
    engine = rodad_ovizara.Engine("sqlite::memory:", "bench")
    engine.secrets_rotate_master_key(base64.b64encode(bytes(range(32))).decode(), "bench")

    def configure(patterns):
        engine.secrets_update_filter_config(json.dumps(
            {"config_id": "global", "new_config": {"patterns": [
                {"regex": r, "description": f"p{i}"} for i, r in enumerate(patterns)]}}), "bench")

    configure(CATALOGUE)
    clean = message(1 << 20, [])
    dirty = message(1 << 20, SECRETS)
    engine.secrets_process_incoming_text(clean[:1000], "warm", "bench")
    print(f"1 MiB, 20 patterns, matching alone: {median_scan(engine, clean, args.runs) * 1000:.0f} ms")
    out = json.loads(engine.secrets_process_incoming_text(dirty, "check", "bench"))
    print(f"1 MiB, 20 patterns, end to end ({len(SECRETS)} secrets placed 3 times each, "
          f"{len(out['refs'])} distinct values claimed): "
          f"{median_scan(engine, dirty, args.runs) * 1000:.0f} ms")
    if not args.no_budget_check:
        copies = 1
        while True:
            configure(CATALOGUE * (copies + 1))
            try:
                engine.secrets_process_incoming_text(clean, "budget", "bench")
            except rodad_ovizara.Permanent:
                break
            copies += 1
            if copies > 64:
                break
        print(f"the scan's budget holds the catalogue {copies} times over a 1 MiB message")


if __name__ == "__main__":
    main()
