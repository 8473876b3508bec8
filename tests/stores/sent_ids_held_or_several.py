"""The stores of sent_ids_held_or_several.*.sql, as the module of the release that kept the ids
copies arrived under writes them (234e8a7): the user's grants to the subject, each filed first by
a relay under an id of the relay's own, then sent again by the user under ids of its own and
withdrawn by those; where one of those ids is the id another grant of the user's is stored under
or kept aside under, where a grant was sent under two ids, where the id it is stored under was
withdrawn too, and where the withdrawal's envelope is overwritten afterwards with a JSON string
that names the id, no object, as a store written by hand may hold. The statements are withdrawn_store.py's (RELAYED, SENT,
WITHDRAWN_BY). Run with that release's module on the path:

    PYTHONPATH=<its build>/src/ffi python sent_ids_held_or_several.py <folder>

It writes <folder>/sent_ids_held_or_several.sqlite.sql and <folder>/sent_ids_held_or_several.postgres.sql,
and checks on each store that the module kept the ids as the cases need them."""

import json
import pathlib
import sqlite3
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

import psycopg  # noqa: E402

from withdrawn_store import (ASIDE_HOLDER, HOLDER, RELAYED, SENT, USER, WITHDRAWN_BY, grant, register,  # noqa: E402
                             strangers_score, withdrawal_by_id)
from withdrawn_through_sent_ids import dump, put  # noqa: E402


def write(engine):
    register(engine)
    for scope, relayed in RELAYED.items():
        assert put(engine, grant(relayed, scope)) is None
        for sent in SENT[scope]:
            assert put(engine, grant(sent, scope)) is None
        if scope == "aside":
            assert put(engine, strangers_score()) is None
        for (name, under) in (HOLDER, ASIDE_HOLDER):
            if under in SENT[scope]:
                assert put(engine, grant(under, name, states_id=True)) is None
        for named in WITHDRAWN_BY[scope]:
            assert put(engine, withdrawal_by_id(named)) is None


# The withdrawal's envelope as a store written by hand may hold it: the id in its text, but a JSON
# string, no object. (An envelope that is no JSON at all fails the listings that read the row.)
GARBLED = '"{\\"kind\\": \\"withdraws\\", \\"references_attestation_id\\": \\"%s\\"}"'


def garble(execute, backend):
    named = WITHDRAWN_BY["garbled"][0]
    withdrawal = withdrawal_by_id(named)["attestation_id"]
    # About the user itself: a withdrawal that names no statement ends the signer's grants to the key
    # it is about, and the subject's must be judged by the ids alone.
    execute("UPDATE {}federation_attestations SET attestation_envelope = {}, attested_key_id = {} WHERE "
            "attestation_id = {}".format("" if backend == "sqlite" else "reruzuver.",
                                         "?" if backend == "sqlite" else "%s::json", "?" if backend == "sqlite" else "%s",
                                         "?" if backend == "sqlite" else "%s::uuid"),
            (GARBLED % named, USER.key_id, withdrawal))


def check(execute, backend):
    """The module kept every sent id for its grant, and the grant "aside holder" aside."""
    schema = "" if backend == "sqlite" else "reruzuver."
    cast = "" if backend == "sqlite" else "::text"
    kept = {r[0] for r in execute(f"SELECT sent_attestation_id{cast} FROM {schema}federation_attestation_sent_ids")}
    assert kept == {i for ids in SENT.values() for i in ids}, kept
    aside = [r[0] for r in execute(f"SELECT attestation_id{cast} FROM {schema}federation_attestations "
                                   f"WHERE sent_attestation_id{cast} = {'?' if backend == 'sqlite' else '%s'}",
                                   (ASIDE_HOLDER[1],))]
    assert len(aside) == 1 and aside[0] != ASIDE_HOLDER[1], aside


def main(folder):
    dump(folder, "sent_ids_held_or_several", lambda engine, backend: write(engine), before_dump=after_write)


def after_write(backend, target):
    """Checks the store the module closed (a SQLite file or a DSN) and garbles the one envelope."""
    if backend == "sqlite":
        conn = sqlite3.connect(target, isolation_level=None)
        try:
            check(lambda sql, params=(): conn.execute(sql, params).fetchall(), backend)
            garble(lambda sql, params=(): conn.execute(sql, params), backend)
        finally:
            conn.close()
    else:
        with psycopg.connect(target, autocommit=True) as conn:
            check(lambda sql, params=(): conn.execute(sql, params).fetchall(), backend)
            garble(lambda sql, params=(): conn.execute(sql, params), backend)


if __name__ == "__main__":
    main(sys.argv[1])
