"""Identifier texts longer than the one documented bound (512 bytes) on both back-ends: PostgreSQL's
B-tree index refuses an entry of about 2.7 kB, so without one rule a long id was kept on SQLite and
failed on PostgreSQL as a back-end error. Every method below refuses such an id alike, as invalid
input naming the field, before any write; an id at the bound is stored on both."""

import base64
import os

import pytest

import rodad_ovizara as ro
from test_nul_refusal import row_counts

LIMIT = 512
KEY_B64 = base64.b64encode(bytes(range(32))).decode()


def incompressible(n):
    return os.urandom(n // 2 + 1).hex()[:n]


def snake(n):
    return "t" * n


# (method, field, call(engine, id), make(n) -> id text of n bytes, class, message prefix or None for
# the federation kind)
CASES = [
    ("lock_try_acquire", "lock_key", lambda e, i: e.lock_try_acquire(i, "me", 60),
     incompressible, ro.Permanent, "invalid argument: "),
    ("lock_try_acquire", "locked_by", lambda e, i: e.lock_try_acquire("k", i, 60),
     incompressible, ro.Permanent, "invalid argument: "),
    ("next_sequence", "identity", lambda e, i: e.next_sequence(i, "s"),
     incompressible, ro.Permanent, "invalid argument: "),
    ("next_sequence", "stream", lambda e, i: e.next_sequence("who", i),
     incompressible, ro.Permanent, "invalid argument: "),
    ("register_occurrence", "occurrence_id", lambda e, i: e.register_occurrence(i, "who", 60),
     incompressible, ro.Permanent, "invalid argument: "),
    ("register_occurrence", "identity", lambda e, i: e.register_occurrence("o", i, 60),
     incompressible, ro.Permanent, "invalid argument: "),
    ("set_retention", "table_name", lambda e, i: e.set_retention(i, 3600, "ts"),
     snake, ro.Permanent, "invalid argument: "),
    ("register_public_key", "signature_key_id", lambda e, i: e.register_public_key(i, KEY_B64),
     incompressible, ValueError, "invalid argument: "),
    ("set_active_halt", "active_halt_id", lambda e, i: e.set_active_halt("family", i),
     incompressible, ValueError, None),
    ("set_active_halt", "family_key_id", lambda e, i: e.set_active_halt(i, "halt"),
     incompressible, ValueError, None),
    ("issue_accord_nonce", "nonce", lambda e, i: e.issue_accord_nonce("family", i),
     incompressible, ValueError, None),
    ("put_blob_chunk", "stream_id", lambda e, i: e.put_blob_chunk(i, 0, "AAAA", 0),
     incompressible, ValueError, "invalid argument: "),
    ("secrets_store_secret", "accessor", lambda e, i: e.secrets_store_secret("k", "v", i),
     incompressible, ro.Permanent, "invalid argument: "),
]
IDS = [f"{c[0]}.{c[1]}" for c in CASES]


def prepared(store, name):
    """The engine, the database and its row counts before the call."""
    engine, db = store
    if name.startswith("secrets_"):
        engine.secrets_rotate_master_key(None, "ops")
    return engine, db, row_counts(db)


@pytest.mark.parametrize("name, field, call, make, cls, prefix", CASES, ids=IDS)
def test_an_id_beyond_the_bound_is_refused_alike_and_stores_nothing(store, name, field, call, make, cls, prefix):
    engine, db, before = prepared(store, name)
    for n in (LIMIT + 1, 3000):
        with pytest.raises(Exception) as exc:
            call(engine, make(n))
        detail = f"{field} is longer than {LIMIT} bytes"
        if prefix is None:  # a domain whose errors answer their kind, the detail beside it
            assert (type(exc.value), exc.value.args) == (cls, ("federation_invalid_argument", detail))
        else:
            assert (type(exc.value), str(exc.value)) == (cls, prefix + detail)
    assert row_counts(db) == before


@pytest.mark.parametrize("name, field, call, make, cls, prefix", CASES, ids=IDS)
def test_an_id_at_the_bound_is_stored(store, name, field, call, make, cls, prefix):
    engine, db, before = prepared(store, name)
    call(engine, make(LIMIT))
    assert row_counts(db) != before


def test_the_bound_counts_bytes_not_characters(engine):
    assert engine.next_sequence("é" * (LIMIT // 2), "s") == 1
    with pytest.raises(ro.Permanent) as exc:
        engine.next_sequence("é" * (LIMIT // 2) + "x", "s")
    assert str(exc.value) == f"invalid argument: identity is longer than {LIMIT} bytes"
