"""The stores of long_payload_fields_*.sql: audit entries whose payload fields are longer than a
PostgreSQL btree entry holds, as the module of 5d0b3954 stores them, beside the controls (the same
characters under a field no read seeks, and a longer field that compresses). Run with that
release's module on the path:

    PYTHONPATH=<its build>/src/ffi python long_payload_fields.py <folder>

It writes, for each stem, <folder>/<stem>.sqlite.sql (the SQLite store's dump) and
<folder>/<stem>.postgres.sql (pg_dump of the PostgreSQL store, in INSERTs):

- long_payload_fields_trace: a stranger's trace entries: 4,000 hex characters under "note", 20,000
  repeated characters under "scope", and 4,000 hex characters under "scope";
- long_payload_fields_grant: the same, then a trust grant entry of the stranger's (a signer the
  directory does not hold) whose scope is 3,000 hex characters;
- long_payload_fields_none: the controls alone (the first two entries).

Then, with the module of a build whose upgrade stops on those fields on the path:

    PYTHONPATH=<that build>/src/ffi python long_payload_fields.py --stopped <folder>

it loads each PostgreSQL dump, opens it with that build and writes <stem>.stopped.postgres.sql, the
store as that build's open left it: stopped for the first two (before the filing rows, and before
the grant entries' own index), upgraded for the controls."""

import base64
import hashlib
import json
import os
import pathlib
import subprocess
import sys
import uuid

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

import psycopg  # noqa: E402

import rodad_ovizara  # noqa: E402
from test_audit import ZERO, Actor  # noqa: E402

STRANGER = Actor(bytes([41]) * 32)
TENANT = "t-long"
HEX = "".join(hashlib.sha256(str(i).encode()).hexdigest() for i in range(125))[:4000]
LONG_SCOPE = HEX[:3000]


def entries(with_grant):
    """The (payload, subject_kind) of each entry, in chain order; `with_grant` None: the controls."""
    out = [({"note": HEX}, "trace"), ({"scope": "s" * 20000}, "trace")]
    if with_grant is not None:
        out.append(({"scope": HEX}, "trace"))
    if with_grant:
        out.append(({"grantee_key": "grantee-key", "purpose": "technical", "rationale": "", "scope": LONG_SCOPE},
                    "trust_grant"))
    return out


def chain(with_grant):
    """The signed entries, each as the stranger sends it."""
    prev, out = ZERO, []
    for seq, (payload, kind) in enumerate(entries(with_grant), start=1):
        e = STRANGER.entry(TENANT, seq, prev, payload=payload, subject_kind=kind, subject_id=f"subject-{seq}",
                           action_type="trust_granted" if kind == "trust_grant" else "system_event",
                           entry_id=str(uuid.UUID(int=seq)))
        prev = base64.b64decode(e["entry_hash"])
        out.append(e)
    return out


STEMS = {"long_payload_fields_trace": False, "long_payload_fields_grant": True, "long_payload_fields_none": None}


def main(folder):
    from withdrawn_through_sent_ids import dump
    for stem, with_grant in STEMS.items():
        def write(engine, backend, with_grant=with_grant):
            for e in chain(with_grant):
                engine.audit_record_entry(json.dumps(e))
        dump(folder, stem, write)


def stopped(folder):
    folder = pathlib.Path(folder)
    admin = os.environ.get("RODAD_TEST_PG_ADMIN_DSN", "postgresql://postgres@127.0.0.1:5432/test")
    for stem in STEMS:
        name = f"rodad_store_{uuid.uuid4().hex[:12]}"
        with psycopg.connect(admin, autocommit=True) as conn:
            conn.execute(f'CREATE DATABASE "{name}"')
        dsn = f"{admin.rsplit('/', 1)[0]}/{name}"
        try:
            text = (folder / f"{stem}.postgres.sql").read_text()
            with psycopg.connect(dsn, autocommit=True) as conn:
                conn.execute("\n".join(line for line in text.splitlines() if not line.startswith("\\")))
            try:
                rodad_ovizara.Engine(dsn, "test-key")
            except RuntimeError as e:
                assert STEMS[stem] is not None, e
                print(stem, "stopped:", str(e)[:300])
            else:
                assert STEMS[stem] is None, f"{stem}: the upgrade did not stop"
            rodad_ovizara.reset_engine()
            out = subprocess.run(["pg_dump", "--inserts", "--no-owner", "--no-privileges", "--no-comments", dsn],
                                 check=True, capture_output=True, text=True).stdout
            (folder / f"{stem}.stopped.postgres.sql").write_text(out)
        finally:
            with psycopg.connect(admin, autocommit=True) as conn:
                conn.execute(f'DROP DATABASE "{name}" WITH (FORCE)')


if __name__ == "__main__":
    if sys.argv[1] == "--stopped":
        stopped(sys.argv[2])
    else:
        main(sys.argv[1])
