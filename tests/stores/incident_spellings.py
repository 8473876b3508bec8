"""The store of incident_spellings.sqlite.sql, as the module of release 2073ce0 writes it: SQLite kept
an incident id as the text it was recorded under, so two incidents stand under one UUID, "title-0"
under its lower-case spelling and "title-1" under its upper-case one, beside a third incident under
a UUID of its own. PostgreSQL holds one value per UUID, so only the SQLite store is kept. Run with
that release's module on the path:

    PYTHONPATH=<its build>/src/ffi python incident_spellings.py <folder>

It writes <folder>/incident_spellings.sqlite.sql (the SQLite store's dump) and
<folder>/incident_spellings.answers.json: the ids that module answered and what its transitions
moved."""

import json
import os
import pathlib
import subprocess
import sys
import tempfile

import rodad_ovizara

SHARED = "5a4c0d5e-8f4b-4d1e-9c3a-2b7e6f1d0a93"
ALONE = "0f7d3c2a-6b1e-4a59-8d4c-3e2f1a0b9c87"


def incident(incident_id, title):
    return json.dumps({"incident_id": incident_id, "tenant_id": "t", "severity": "error", "category": "svc",
                       "title": title, "correlation_keys": [], "state": "open",
                       "first_seen_at": "2026-03-01T12:00:00Z", "last_seen_at": "2026-03-01T12:00:00Z",
                       "occurrences": 1})


def main(folder):
    folder = pathlib.Path(folder)
    os.environ["NUVRA_DATA_DIR"] = tempfile.mkdtemp()
    os.environ["RODAD_OVIZARA_KEYRING_PATH_OK"] = "1"
    path = pathlib.Path(tempfile.mkdtemp()) / "store.db"
    engine = rodad_ovizara.Engine(f"sqlite:///{path}", "test-key")
    ids = [engine.incident_record(incident(SHARED, "title-0")),
           engine.incident_record(incident(SHARED.upper(), "title-1")),
           engine.incident_record(incident(ALONE, "alone"))]
    listed = json.loads(engine.incident_list(json.dumps({"tenant_id": "t"}), None, 10))["items"]
    answers = {"recorded": ids, "stored": sorted([i["incident_id"], i["title"]] for i in listed)}
    rodad_ovizara.reset_engine()
    dump = subprocess.run(["sqlite3", str(path), ".dump"], check=True, capture_output=True, text=True).stdout
    (folder / "incident_spellings.sqlite.sql").write_text(dump)
    (folder / "incident_spellings.answers.json").write_text(json.dumps(answers, indent=1) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
