"""The stores of withdrawn_through_sent_ids.*.sql, as the module of the release that kept the ids
copies arrived under writes them: a relay files the user's owner binding, grant and holder claim
first under ids of its own, the user's copies follow under the ids it sent them under, and its
withdrawals by those ids end all three; another user then binds the node. Run with that release's
module on the path:

    PYTHONPATH=<its build>/src/ffi python withdrawn_through_sent_ids.py <folder>

It writes <folder>/withdrawn_through_sent_ids.sqlite.sql (the SQLite store's dump) and
<folder>/withdrawn_through_sent_ids.postgres.sql (pg_dump of the PostgreSQL store, in INSERTs),
and checks on that module that each withdrawal took effect."""

import json
import os
import pathlib
import subprocess
import sys
import tempfile
import uuid

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

import psycopg  # noqa: E402

import rodad_ovizara  # noqa: E402
from withdrawn_store import (ADDRESS, NODE, OTHER_USER, SUBJECT, USER, claim, grant, other_owner_binding,  # noqa: E402
                             owner_binding, register, stage_blob, withdrawal)


def put(engine, rec):
    return engine.put_attestation(json.dumps({"attestation": rec}))


def write(engine):
    register(engine)
    stage_blob(engine)
    for build in (owner_binding, grant, claim):
        relayed = dict(build(), attestation_id=str(uuid.uuid4()))
        assert put(engine, relayed) is None
        assert put(engine, build()) is None
        assert put(engine, withdrawal(build())) is None
    assert put(engine, other_owner_binding()) is None
    assert json.loads(engine.owner_of_json(NODE.key_id)) == OTHER_USER.key_id
    assert json.loads(engine.list_holders_json(ADDRESS)) == [SUBJECT.key_id]
    edges = json.loads(engine.delegates_to_graph(USER.key_id, 1))["edges"]
    assert [e["withdrawn_by"] is not None for e in edges if e["to_key"] == SUBJECT.key_id] == [True]


def dump(folder, stem, write, before_dump=None, name=None, **engine_args):
    """Runs `write(engine, backend)` on a new SQLite file and a new PostgreSQL database (`name`, a
    fresh one by default), and dumps each to <folder>/<stem>.<backend>.sql; `before_dump(backend,
    path or DSN)`, given, runs on each store once its engine is let go of. `engine_args` go to the
    engine's constructor."""
    folder = pathlib.Path(folder)
    os.environ["NUVRA_DATA_DIR"] = tempfile.mkdtemp()
    os.environ["RODAD_OVIZARA_KEYRING_PATH_OK"] = "1"
    path = pathlib.Path(tempfile.mkdtemp()) / "store.db"
    write(rodad_ovizara.Engine(f"sqlite:///{path}", "test-key", **engine_args), "sqlite")
    rodad_ovizara.reset_engine()
    if before_dump:
        before_dump("sqlite", path)
    dump = subprocess.run(["sqlite3", str(path), ".dump"], check=True, capture_output=True, text=True).stdout
    (folder / f"{stem}.sqlite.sql").write_text(dump)

    admin = os.environ.get("RODAD_TEST_PG_ADMIN_DSN", "postgresql://postgres@127.0.0.1:5432/test")
    name = name or f"rodad_store_{uuid.uuid4().hex[:12]}"
    with psycopg.connect(admin, autocommit=True) as conn:
        conn.execute(f'CREATE DATABASE "{name}"')
    dsn = f"{admin.rsplit('/', 1)[0]}/{name}"
    try:
        write(rodad_ovizara.Engine(dsn, "test-key", **engine_args), "postgres")
        rodad_ovizara.reset_engine()
        if before_dump:
            before_dump("postgres", dsn)
        dump = subprocess.run(["pg_dump", "--inserts", "--no-owner", "--no-privileges", "--no-comments", dsn],
                              check=True, capture_output=True, text=True).stdout
        (folder / f"{stem}.postgres.sql").write_text(dump)
    finally:
        with psycopg.connect(admin, autocommit=True) as conn:
            conn.execute(f'DROP DATABASE "{name}" WITH (FORCE)')


def main(folder):
    dump(folder, "withdrawn_through_sent_ids", lambda engine, backend: write(engine))

if __name__ == "__main__":
    main(sys.argv[1])
