"""Secret detection over a 1 MiB ASCII service log against catalogues of the kinds a deployment
configures (provider key prefixes, tokens, assignments, headers, addresses, card-like digit runs).

Prints, each the median of --runs:
- the matcher beside the dialect's own `Regex::find_iter` (the `regex_bench` driver, one process,
  the same 20 patterns and text), with no secret in the log and with 6 secrets placed 3 times
  each, and the share of the scan's work budget each pass took;
- through the module on in-memory SQLite: the log with no secret, the 20-pattern catalogue and a
  50-pattern one (matching alone: nothing is claimed), and end to end with the 6 secrets claimed
  (each claim derives its per-secret key, so most of this is the key derivation), then the same
  text again, whose values are all stored (looked up, nothing derived);
- hostile catalogues (an expression whose every search runs to the end of the text; 40 patterns
  whose DFA matches at every position and whose simulation refuses each; 32 patterns over random
  "a" and "b" that overflow the DFA's cache of states, searched by the simulation or by the DFA's
  own fallback): how long until the scan is refused, in seconds of wall and of processor time.

The load average of the machine is printed first: the figures are only comparable at like loads.

Usage:
    PYTHONPATH=build/ci/src/ffi python3 bench/secret_detection.py [--runs N] [--tools-dir DIR]
"""

import argparse
import base64
import json
import os
import pathlib
import random
import statistics
import subprocess
import tempfile
import time

import rodad_ovizara

from driver import add_tools_dir_argument, find_driver

CATALOGUE = [
    r"\bAKIA[0-9A-Z]{16}\b",
    r"\bghp_[A-Za-z0-9]{36}\b",
    r"\bsk-[A-Za-z0-9]{32,}\b",
    r"\bxox[baprs]-[0-9A-Za-z-]{10,48}\b",
    r"(?i)\bpassword\s*[:=]\s*\S+",
    r"(?i)\bsecret\s*[:=]\s*\S+",
    r"(?i)\bapi[_-]?key\s*[:=]\s*\S+",
    r"-----BEGIN [A-Z ]*PRIVATE KEY-----",
    r"\beyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\b",
    r"\b[\w.+-]+@[\w-]+\.[\w.]+\b",
    r"\b(?:\d[ -]?){13,16}\b",
    r"\b\d{3}-\d{2}-\d{4}\b",
    r"\bAIza[0-9A-Za-z_-]{35}\b",
    r"\bglpat-[0-9A-Za-z_-]{20}\b",
    r"\bnpm_[A-Za-z0-9]{36}\b",
    r"(?i)\bbearer\s+[A-Za-z0-9._~+/-]{20,}",
    r"\bSG\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43}\b",
    r"\b[0-9a-f]{40}\b",
    r"(?i)\btoken\s*[:=]\s*\S{12,}",
    r"https?://[^\s:@/]+:[^\s@/]+@[\w.-]+",
]
MORE = [
    r"\bASIA[0-9A-Z]{16}\b", r"(?i)aws_secret_access_key\s*[:=]\s*\S{40}", r"\bgho_[A-Za-z0-9]{36}\b",
    r"\bghs_[A-Za-z0-9]{36}\b", r"\bgithub_pat_[A-Za-z0-9_]{82}\b", r"\bsk_live_[0-9a-zA-Z]{24}\b",
    r"\brk_live_[0-9a-zA-Z]{24}\b", r"\bpk_live_[0-9a-zA-Z]{24}\b", r"\bAC[0-9a-f]{32}\b", r"\bSK[0-9a-f]{32}\b",
    r"\bhf_[A-Za-z0-9]{34}\b", r"\bpypi-[A-Za-z0-9_-]{50,}\b", r"\bdop_v1_[a-f0-9]{64}\b",
    r"\bshpat_[a-fA-F0-9]{32}\b", r"\bsq0atp-[0-9A-Za-z_-]{22}\b", r"(?i)\bpasswd\s*[:=]\s*\S+",
    r"(?i)\bpwd\s*[:=]\s*\S+", r"(?i)\bclient_secret\s*[:=]\s*\S+", r"(?i)\baccess_token\s*[:=]\s*\S+",
    r"(?i)\brefresh_token\s*[:=]\s*\S+", r"(?i)authorization:\s*basic\s+[A-Za-z0-9+/=]{8,}",
    r"(?m)^\s*private_key\s*=", r"\b[0-9a-f]{64}\b", r"\bAKID[0-9A-Za-z]{32}\b", r"mongodb(?:\+srv)?://\S+:\S+@\S+",
    r"postgres(?:ql)?://[^\s:@/]+:[^\s@/]+@\S+", r"\b(?:\d{1,3}\.){3}\d{1,3}:\d{2,5}\b", r"\bxapp-\d-[A-Z0-9]+-\d+-[a-f0-9]+\b",
    r"\bEAACEdEose0cBA[0-9A-Za-z]+\b", r"\bya29\.[0-9A-Za-z_-]+\b",
]
SECRETS = ["AKIAABCDEFGHIJKLMNOP", "ghp_" + "a1B2" * 9, "password = hunter2!", "alice@example.com",
           "4111 1111 1111 1111", "https://bob:s3cr3t@db.example.net"]
HOSTILE = [r"[a-z]*z|a"]
# Without its assertions each matches at every "a", where the simulation refuses it.
HOSTILE_SPLIT = [r"\b\Ba(?:%d)?" % i for i in range(40)]
# Over random "a" and "b" each needs a state for every run of 61 letters it has read: the DFA's cache
# overflows. The first is searched by the simulation (its leading run never lets it hand back), the
# second by the DFA, which then falls back on its own thread simulation.
HOSTILE_CACHE = [r"[ab]*a[ab]{60}c%d" % i for i in range(32)]
HOSTILE_CACHE_LEAD = [r"a[ab]{60}c%d" % i for i in range(32)]


def service_log(size, secrets, seed=1):
    """An ASCII service log of about `size` bytes: requests, timings, trace ids, hosts."""
    rnd = random.Random(seed)
    lines, n, i = [], 0, 0
    while n < size:
        line = (f"2024-05-{1 + i % 28:02d}T{i % 24:02d}:{i % 60:02d}:{(i * 7) % 60:02d}.{i % 1000:03d}Z "
                f"{rnd.choice(['INFO', 'INFO', 'WARN', 'DEBUG'])} api-{i % 7} "
                f"{rnd.choice(['GET', 'POST', 'PUT'])} /v1/{rnd.choice(['orders', 'users', 'carts'])}/"
                f"{rnd.randrange(100000)}?page={i % 13} status={rnd.choice([200, 200, 201, 404, 500])} "
                f"took={rnd.randrange(2000)}ms trace={rnd.getrandbits(128):032x} user=u{rnd.randrange(5000)} "
                f"host=node-{rnd.randrange(40)}.eu-west-{i % 3}.internal")
        lines.append(line)
        n += len(line) + 1
        i += 1
    for k, s in enumerate(secrets * 3):
        at = (k + 1) * len(lines) // (3 * len(secrets) + 1)
        lines[at] += f" note={s}"
    return "\n".join(lines)


def median(runs, call):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        call()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def side_by_side(driver, text, patterns, runs):
    with tempfile.TemporaryDirectory() as d:
        (pathlib.Path(d) / "text").write_text(text)
        (pathlib.Path(d) / "patterns").write_text("\n".join(patterns) + "\n")
        out = subprocess.run([str(driver), f"{d}/text", f"{d}/patterns", str(runs)], capture_output=True,
                             text=True, check=True)
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    add_tools_dir_argument(parser, "regex_bench")
    args = parser.parse_args()
    driver = find_driver("regex_bench", args.tools_dir)
    print("load average %.1f %.1f %.1f on %d cores available" % (*os.getloadavg(), len(os.sched_getaffinity(0))))
    clean = service_log(1 << 20, [])
    dirty = service_log(1 << 20, SECRETS)
    assert clean.isascii() and dirty.isascii()

    for name, text in (("no secret", clean), ("6 secrets x 3", dirty)):
        r = side_by_side(driver, text, CATALOGUE, args.runs)
        print(f"matcher, 20 patterns, 1 MiB ASCII log, {name}: {r['ours_ms']:.1f} ms against find_iter "
              f"{r['crate_ms']:.1f} ms ({r['ours_ms'] / r['crate_ms']:.2f}x); {r['matches']} matches "
              f"({r['crate_matches']} by find_iter); {100 * r['steps'] / r['budget']:.1f}% of the work budget")

    os.environ.setdefault("NUVRA_DATA_DIR", "/tmp/rodad-bench-secret-detection")
    engine = rodad_ovizara.Engine("sqlite::memory:", "bench")
    engine.secrets_rotate_master_key(base64.b64encode(bytes(range(32))).decode(), "bench")

    def configure(patterns):
        engine.secrets_update_filter_config(json.dumps(
            {"config_id": "global", "new_config": {"patterns": [
                {"regex": r, "description": f"p{i}"} for i, r in enumerate(patterns)]}}), "bench")

    def scan(text):
        return json.loads(engine.secrets_process_incoming_text(text, "bench", "bench"))

    for catalogue in (CATALOGUE, CATALOGUE + MORE):
        configure(catalogue)
        scan(clean[:1000])
        ms = median(args.runs, lambda: scan(clean)) * 1000
        print(f"module, {len(catalogue)} patterns, 1 MiB log with no secret: {ms:.0f} ms")
    configure(CATALOGUE)
    t = time.perf_counter()
    out = scan(dirty)
    first = time.perf_counter() - t
    again = median(args.runs, lambda: scan(dirty))
    print(f"module, 20 patterns, 1 MiB log, {len(SECRETS)} secrets placed 3 times each "
          f"({len(out['refs'])} distinct values): first scan {first * 1000:.0f} ms (claims), "
          f"again {again * 1000:.0f} ms (every value stored)")

    runs = "sk-x " + "abbbbbbbbb" * ((1 << 20) // 10)
    draw = random.Random(5)
    letters = "sk-x " + "".join(draw.choice("ab") for _ in range(1 << 20))
    for name, catalogue, hostile in (("one pattern", HOSTILE, runs), ("split over 40 patterns", HOSTILE_SPLIT, runs),
                                     ("32 overflowing the DFA's cache, simulated", HOSTILE_CACHE, letters),
                                     ("32 overflowing the DFA's cache, read by the DFA", HOSTILE_CACHE_LEAD, letters)):
        configure(catalogue)
        walls, cpus = [], []
        for _ in range(args.runs):
            t, c = time.perf_counter(), time.thread_time()
            try:
                scan(hostile)
                verdict = "NOT refused"
            except rodad_ovizara.Permanent:
                verdict = "refused"
            walls.append(time.perf_counter() - t)
            cpus.append(time.thread_time() - c)
        mib = len(hostile) / (1 << 20)
        print(f"hostile catalogue ({name}), 1 MiB: {verdict} after {statistics.median(walls) / mib:.2f} s a MiB "
              f"(max {max(walls) / mib:.2f}), processor {statistics.median(cpus) / mib:.2f} s a MiB")


if __name__ == "__main__":
    main()
