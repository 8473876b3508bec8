"""What the SQLite upgrade from V199 costs a store of N federation key rows (default 100,000), where
no older build's module is at hand: this build writes the store (copies of one registered row, the
key id and the window put in), takes it back to V199 (that release's window indexes built again,
the later steps' tables, triggers, columns and history taken away), and opens it again. Prints the
seconds the open took and the peak size of the write-ahead log during it (sampled by a process of
its own every 20 ms), which is the free disk the upgrade needs beside the store.

Usage:
    PYTHONPATH=build/dev/src/ffi python3 bench/key_windows_upgrade_taken_back.py [--rows N]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
V199 = os.path.join(HERE, "..", "src", "store", "migrations", "sqlite", "V199__key_windows_by_both_keys.sql")
POLL = """
import os, sys, time
path, peak = sys.argv[1], 0
while not os.path.exists(path + '.stop'):
    try:
        peak = max(peak, os.path.getsize(path + '-wal'))
    except OSError:
        pass
    with open(path + '.peak', 'w') as f:
        f.write(str(peak))
    time.sleep(0.02)
"""


def write_at_199(dsn, rows):
    import rodad_ovizara as ro
    import dbaccess
    from key_rows_apart import AGENT, ENDED, ROWS, register_filers
    from test_federation_keys import text
    from test_signer_key_ids import copies_of_rows

    engine = ro.Engine(dsn, "bench-upgrade")
    register_filers(engine)
    assert engine.put_public_key(text(ROWS["operator's"](**ENDED))) is None
    ro.reset_engine()
    db = dbaccess.connect(dsn)
    for first in range(0, rows, 10000):
        copies_of_rows(db, {"key_id": "?", "valid_from": "?", "valid_until": "?"},
                       [(f"bench-upgrade-{i:07d}", f"2026-01-01T00:{i % 60:02d}:00.{i % 1000000:06d}Z",
                         "2090-01-01T00:00:00Z", AGENT.key_id) for i in range(first, min(rows, first + 10000))])
    for name in ("federation_keys_window_ins", "federation_keys_window_upd", "federation_keys_window_del",
                 "federation_key_window_texts_ins"):
        db.execute(f"DROP TRIGGER IF EXISTS {name}")
    db.execute("DROP VIEW federation_key_window_texts")
    db.execute("DROP TABLE federation_key_windows")
    db.execute("DROP TABLE IF EXISTS federation_statement_attestation_ids")
    dbaccess.undo_the_columns_added_since(db, 200)
    db.execute("DELETE FROM schema_history WHERE version >= 200")
    with open(V199) as f:
        db.conn.executescript(f.read())
    db.execute("VACUUM")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100000)
    args = parser.parse_args()
    import rodad_ovizara as ro

    with tempfile.TemporaryDirectory() as workdir:
        os.environ.setdefault("NUVRA_DATA_DIR", workdir)
        os.environ.setdefault("RODAD_OVIZARA_KEYRING_PATH_OK", "1")
        path = os.path.join(workdir, "upgrade.db")
        dsn = f"sqlite:///{path}"
        write_at_199(dsn, args.rows)
        before = os.path.getsize(path)
        poller = subprocess.Popen([sys.executable, "-c", POLL, path])
        time.sleep(0.3)
        started = time.perf_counter()
        ro.Engine(dsn, "bench-upgrade")
        took = time.perf_counter() - started
        open(path + ".stop", "w").close()
        poller.wait()
        ro.reset_engine()
        with open(path + ".peak") as f:
            peak = int(f.read())
        print(json.dumps({"rows": args.rows, "open_s": round(took, 2), "file_before_mb": round(before / 1e6, 1),
                          "wal_peak_mb": round(peak / 1e6, 1), "file_after_mb": round(os.path.getsize(path) / 1e6, 1)}))


if __name__ == "__main__":
    main()
