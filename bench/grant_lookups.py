"""What one trust grant lookup costs beside a stranger's grants, on a SQLite file and on PostgreSQL, at
a few sizes, with the growth from the first size to the last (goal: flat, within 1.5x), in two shapes:

- `--shape scopes` (200, 400 and 800 grants by default): `lookup_trust_grant(grantee, "technical",
  "c")`, where a stranger with one registered key has filed that many grants to the grantee through
  `audit_record_entry`, each under a scope of its own (scope "c" the first of them);
- `--shape repeats` (1, 800 and 3,200 by default): the same lookup where the stranger has filed
  the one grant in scope "c" that many times (the same grantee, purpose and scope again and again);
- `--shape quoted` (1, 1,000 and 4,000 by default): as `scopes`, each other scope holding a quote,
  which the engine's text of the entry escapes;
- `--shape signers` (1, 1,000 and 4,000 by default): the stranger's one grant in scope "c", beside
  that many further entries of the same grant, each signed by a key of its own that nobody
  registered;
- `get_trust_grant` of that grant's row, which is held to the same entries;
- beside them, the peer: an unrelated `lookup_public_key` in the same run.

The grants are real entries of the stranger's, signed here (Ed25519, `cryptography`) over the
engine's own canonical forms and appended one by one, so each is projected into a row as the
engine projects every grant.

Usage:
    PYTHONPATH=build/dev/src/ffi python3 bench/grant_lookups.py [--shape scopes|repeats|quoted|signers]
        [--counts 200,400,800] [--rounds N] [--pg-admin DSN | --no-pg]

At 1 and 3x10^4 grants of other scopes: `--shape scopes --counts 1,10000,30000` (the fill appends
each grant, some minutes a back-end). Before the lookup sought its scope's rows by grantee and
scope (and each signer's row by its tenant and entry), it read every row of the grantee: 0.9 /
3.2 / 6.6 ms on SQLite, 1.3 / 4.2 / 7.7 on PostgreSQL after ANALYZE; tests/test_trust_grants.py
holds the same lookup flat within 1.5x beside 3x10^4 such rows.

Measured on a loaded 16-core machine (cores 2-14, RelWithDebInfo), `--shape repeats`, ms a
lookup at 1 / 800 / 3,200 repeats: SQLite 1.6 / 1.0 / 2.1 and 1.9 / 1.3 / 1.7 in a second run
(flat within the noise the peer shows), PostgreSQL 3.2 / 3.2 / 3.2; the tree before, side by side:
SQLite 1.2 / 1.7 / 5.3, PostgreSQL 1.6 / 4.0 / 14.0. A single grant's PostgreSQL lookup costs
about twice what it did before (the walk over each signer's newest entry is planned anew each
call), in exchange for not growing.

Measured on the same shared machine (15 cores, load 20, RelWithDebInfo), `--shape quoted`, ms a
lookup at 1 / 1,000 / 4,000 quoted scopes: SQLite 0.63 / 0.63 / 0.84, PostgreSQL 1.6 / 1.6 / 2.7; the
tree before, SQLite 0.52 / 48.1 / 212 (every such entry of the stranger's read and proven on each
lookup), PostgreSQL 1.5 / 1.9 / 2.6 (a growth of its own, in `get_trust_grant` too, that this
shape does not change). `--shape signers`, ms a lookup at 1 / 1,000 / 4,000
unregistered signers: SQLite 0.69 / 0.54 / 0.76, PostgreSQL 1.5 / 1.6 / 2.0; the tree before,
SQLite 0.52 / 3.1 / 12.2, PostgreSQL 1.7 / 14.6 / 60.4 (a walk step for every signer of the grant).

"""

import argparse
import base64
import hashlib
import json
import uuid

import rodad_ovizara as ro
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
from bench_db import BenchDb, add_backend_arguments, on_each_backend
from key_reads import STRANGER, Key, timed

GRANTEE = Key(71, "bench-grantee", "agent")


# The scope of the stranger's entry at each sequence: the first is scope "c", the lookup's.
OTHER_SCOPE = {
    "scopes": lambda seq: "c" if seq == 1 else f"scope-{seq}",
    "repeats": lambda seq: "c",
    "quoted": lambda seq: "c" if seq == 1 else f'scope "{seq}"',
    "signers": lambda seq: "c",
}


def b64(data):
    return base64.b64encode(data).decode()


def stranger_grant(engine, seq, prev, scope, signer=None):
    """The stranger's grant to GRANTEE in `scope`, at `seq` of tenant t after the entry hashed `prev`,
    signed by `signer` (an Ed25519 private key) where given."""
    ed = signer or STRANGER.ed
    actor = b64(ed.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw))
    e = {"entry_id": str(uuid.uuid4()), "sequence_number": seq, "tenant_id": "t", "actor_id": actor,
         "action_type": "trust_granted", "subject_kind": "trust_grant", "subject_id": GRANTEE.key_id,
         "payload": {"grantee_key": GRANTEE.key_id, "purpose": "technical", "rationale": "", "scope": scope},
         "prev_hash": b64(prev), "entry_hash": "", "recorded_at": "2026-01-02T03:04:05.123456Z", "signature": ""}
    digest = hashlib.sha256(engine.audit_canonicalize_for_hash(json.dumps(e))).digest()
    e["entry_hash"] = b64(digest)
    e["signature"] = b64(ed.sign(engine.audit_canonicalize_for_signing(json.dumps(e))))
    return e, digest


def run(kind, admin_dsn, workdir, args):
    db = BenchDb(kind, admin_dsn, workdir, "grant_lookups.db")
    try:
        engine = ro.Engine(db.dsn, "bench-key")
        for key in (STRANGER, GRANTEE):
            engine.put_public_key(json.dumps(key.record()))
        results, filed, prev = {}, 0, bytes(32)
        grant_id = None
        for count in args.counts:
            for seq in range(filed + 1, count + 1):
                unregistered = args.shape == "signers" and seq > 1
                signer = Ed25519PrivateKey.from_private_bytes(seq.to_bytes(32, "big")) if unregistered else None
                e, prev = stranger_grant(engine, seq, prev, OTHER_SCOPE[args.shape](seq), signer)
                engine.audit_record_entry(json.dumps(e))
            filed = count
            lookup = lambda: engine.lookup_trust_grant(GRANTEE.key_id, "technical", "c")  # noqa: E731
            (row,) = json.loads(lookup())
            grant_id = grant_id or row["grant_id"]
            results[count] = {
                "lookup_trust_grant": timed(lookup, args.rounds),
                "get_trust_grant": timed(lambda: engine.get_trust_grant(grant_id), args.rounds),
                "peer: lookup_public_key": timed(lambda: engine.lookup_public_key(GRANTEE.key_id), args.rounds),
            }
        return kind, results
    finally:
        db.drop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shape", choices=list(OTHER_SCOPE), default="scopes")
    parser.add_argument("--counts", type=lambda s: [int(c) for c in s.split(",")], default=None)
    parser.add_argument("--rounds", type=int, default=50)
    add_backend_arguments(parser)
    args = parser.parse_args()
    args.counts = args.counts or {"repeats": [1, 800, 3200], "quoted": [1, 1000, 4000],
                                   "signers": [1, 1000, 4000]}.get(args.shape, [200, 400, 800])
    for kind, results in on_each_backend(args, lambda k, a, w: run(k, a, w, args)):
        counts = list(results)
        what = {"repeats": "repeats of one grant", "quoted": "grants of other quoted scopes",
                "signers": "entries of its grant by unregistered keys"}.get(
            args.shape, "grants of other scopes")
        print(f"{kind}: ms a call at {' / '.join(map(str, counts))} {what} of the stranger's, growth from {counts[0]}")
        for name in results[counts[0]]:
            cells = " ".join(f"{results[c][name]:8.3f}" for c in counts)
            print(f"  {name:26} {cells}   growth {results[counts[-1]][name] / results[counts[0]][name]:5.2f}x")


if __name__ == "__main__":
    main()
