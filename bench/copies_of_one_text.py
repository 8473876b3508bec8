"""What copies of one signed text by other keys cost a signer's put, on a SQLite file and on
PostgreSQL, from 1,000 to 10,000 copies (--counts). Every put first reads the stored rows of its
own statement (under every key id holding its signer's key): that read must seek the signer's rows,
so honest endorsers who sign one text, or a stranger who signs a copy of it under many keys, cost
nothing. The peer, measured in the same run on a store of its own: the same put beside as many
rows of other keys over bytes of their own. Prints ms a put beside copies and beside other bytes,
and their ratio (goal: about 1 at every count), and the growth of the put beside copies from the
first count to the last (goal: flat).

The other keys' rows are written straight into the table, so the data builds in seconds; the
signer's key and its statement are signed here and stored through the engine, and the put timed is
its statement sent again (answered as the stored row, nothing written).

Usage:
    PYTHONPATH=build/dev/src/ffi python3 bench/copies_of_one_text.py [--counts 1000,10000] [--rounds N]
        [--pg-admin DSN | --no-pg]
"""

import argparse
import hashlib
import json
import uuid

import rodad_ovizara as ro
from bench_db import BenchDb, add_backend_arguments, on_each_backend
from key_reads import Key, timed
from stranger_floods import KEY_COLUMNS, insert_attestations, statement

SIGNER = Key(71, "bench-endorser", "agent")
COPIER = Key(72, "bench-copier", "agent")  # the registered row each other key's row is cloned from
STAMP = "2026-01-01T00:00:00+00:00"


def file_rows(db, conn, first, count, text):
    """`count` rows of other keys, over the signer's signed text (`text`, its put) or, without it,
    over bytes of their own, each key registered (cloned from the copier's row): keys cost a
    stranger nothing."""
    picked = ", ".join(db.mark if c in ("key_id", "scrub_key_id") else f"t.{c}" for c in KEY_COLUMNS)
    keys = (f"INSERT INTO {db.table('federation_keys')} ({', '.join(KEY_COLUMNS)}) SELECT {picked} FROM "
            f"{db.table('federation_keys')} t WHERE t.key_id = {db.mark}")
    db.insert_many(conn, keys, [(f"copier-{i}", f"copier-{i}", COPIER.key_id) for i in range(first, first + count)])
    signed = text["attestation"] if text else {"attestation_envelope": {"dimension": "quality:v1"}}
    rows = [(str(uuid.uuid4()), f"copier-{i}", f"copier-{i}", "scores", STAMP, json.dumps(signed["attestation_envelope"]),
             bytes.fromhex(signed["original_content_hash"]) if text else hashlib.sha256(b"own %d" % i).digest(),
             "sig", f"copier-{i}", STAMP, "h")
            for i in range(first, first + count)]
    insert_attestations(db, conn, rows)
    if db.kind == "postgres":
        conn.execute("ANALYZE reruzuver.federation_attestations")


def run_side(kind, admin_dsn, workdir, args, same_text):
    db = BenchDb(kind, admin_dsn, workdir, f"copies-{'same' if same_text else 'own'}.db")
    try:
        engine = ro.Engine(db.dsn, "bench-key")
        for key in (SIGNER, COPIER):
            engine.put_public_key(json.dumps(key.record()))
        # One text endorsers of a subject all sign: a score naming neither its signer nor an id.
        text = statement(SIGNER, COPIER)
        put = json.dumps(text)
        engine.put_attestation(put)
        results, filed = {}, 0
        with db.connect() as conn:
            for count in args.counts:
                file_rows(db, conn, filed, count - filed, text if same_text else None)
                filed = count
                results[count] = timed(lambda: engine.put_attestation(put), args.rounds)
        return results
    finally:
        db.drop()


def run(kind, admin_dsn, workdir, args):
    return run_side(kind, admin_dsn, workdir, args, True), run_side(kind, admin_dsn, workdir, args, False)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--counts", type=lambda s: sorted(int(c) for c in s.split(",")), default=[1000, 10000])
    parser.add_argument("--rounds", type=int, default=50)
    add_backend_arguments(parser)
    args = parser.parse_args()
    kinds = ["sqlite"] + ([] if args.no_pg else ["postgres"])
    for kind, (copies, own) in zip(kinds, on_each_backend(args, lambda k, a, w: run(k, a, w, args))):
        print(f"{kind}: ms a put beside N rows of other keys (copies of its text / bytes of their own)")
        for count in args.counts:
            print(f"  N={count:6}  copies {copies[count]:8.3f}  own bytes {own[count]:8.3f}  "
                  f"ratio {copies[count] / own[count]:5.2f}")
        print(f"  growth beside copies {copies[args.counts[-1]] / copies[args.counts[0]]:5.2f}x")


if __name__ == "__main__":
    main()
