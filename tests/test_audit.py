"""The audit chain on both back-ends: the canonical forms against an independent oracle, the
append's refusals, publication of transparency leaves and signed tree heads, verification,
listing, the chain head, the lineage proof and the current tree head."""

import base64
import fcntl
import hashlib
import json
import os
import pickle
import re
import threading
import time
import uuid

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey

import rodad_ovizara
from conftest import raises

ZERO = bytes(32)


def b64(b):
    return base64.b64encode(b).decode()


# ---------------------------------------------------------------------------------------------
# An independent oracle of the canonical forms: keys sorted by their bytes, no whitespace,
# everything outside printable ASCII escaped as \u with four lowercase digits.

def canon_string(s):
    out = ['"']
    for ch in s:
        o = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch in "\b\f\n\r\t":
            out.append({"\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}[ch])
        elif o < 0x20 or 0x7F <= o <= 0xFFFF:
            out.append(f"\\u{o:04x}")
        elif o > 0xFFFF:
            v = o - 0x10000
            out.append(f"\\u{0xD800 + (v >> 10):04x}\\u{0xDC00 + (v & 0x3FF):04x}")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def canon(v):
    if isinstance(v, dict):
        items = sorted(v.items(), key=lambda kv: kv[0].encode())
        return "{" + ",".join(canon_string(k) + ":" + canon(x) for k, x in items) + "}"
    if isinstance(v, list):
        return "[" + ",".join(canon(x) for x in v) + "]"
    if isinstance(v, str):
        return canon_string(v)
    if v is True:
        return "true"
    if v is False:
        return "false"
    if v is None:
        return "null"
    return str(v)


def hash_form(entry):
    e = {k: v for k, v in entry.items() if k != "signature"}
    e["entry_hash"] = ""
    return canon(e).encode()


def signing_form(entry):
    return canon({k: v for k, v in entry.items() if k != "signature"}).encode()


class Actor:
    """An entry author with its own Ed25519 key."""

    def __init__(self, seed=None):
        self.key = Ed25519PrivateKey.from_private_bytes(seed) if seed else Ed25519PrivateKey.generate()
        self.public = self.key.public_key().public_bytes_raw()

    def entry(self, tenant, seq, prev, payload=None, recorded_at="2026-01-02T03:04:05.123456Z",
              entry_id=None, subject_id="trace-1", subject_kind="trace", action_type="system_event"):
        e = {
            "entry_id": entry_id or str(uuid.uuid4()),
            "sequence_number": seq,
            "tenant_id": tenant,
            "actor_id": b64(self.public),
            "action_type": action_type,
            "subject_kind": subject_kind,
            "subject_id": subject_id,
            "payload": {"n": seq} if payload is None else payload,
            "prev_hash": b64(prev),
            "entry_hash": "",
            "recorded_at": recorded_at,
            "signature": "",
        }
        return self.sign(e)

    def sign(self, e):
        e["entry_hash"] = b64(hashlib.sha256(hash_form(e)).digest())
        e["signature"] = b64(self.key.sign(signing_form(e)))
        return e


def append_chain(engine, actor, tenant, n, start=1, prev=ZERO, **kw):
    entries = []
    for seq in range(start, start + n):
        e = actor.entry(tenant, seq, prev, **kw)
        engine.audit_record_entry(json.dumps(e))
        prev = base64.b64decode(e["entry_hash"])
        entries.append(e)
    return entries


@pytest.fixture
def actor():
    return Actor()


@pytest.fixture
def identity(tmp_path):
    ed = tmp_path / "ed.seed"
    ed.write_bytes(bytes(range(32)))
    ed.chmod(0o600)
    pqc = tmp_path / "pqc.seed"
    pqc.write_bytes(bytes(range(100, 132)))
    pqc.chmod(0o600)
    return dict(local_key_id="lk", local_key_path=str(ed), local_pqc_key_id="pk", local_pqc_key_path=str(pqc))


@pytest.fixture
def published(db, identity):
    """An engine with a local identity, so appends publish, and a direct connection to its database."""
    return rodad_ovizara.Engine(db.dsn, "test-key", **identity), db


# ---------------------------------------------------------------------------------------------
# Canonical forms

def test_canonical_forms_equal_the_oracle(engine, actor):
    e = actor.entry("t", 1, ZERO, payload={"b": [1, "é", "\x7f/", "\U0001F600"], "a": {"signature": "x"}})
    text = json.dumps(e)
    assert engine.audit_canonicalize_for_hash(text) == hash_form(e)
    assert engine.audit_canonicalize_for_signing(text) == signing_form(e)
    form = engine.audit_canonicalize_for_hash(entry_json=text)
    top = json.loads(form)
    assert list(top) == ["action_type", "actor_id", "entry_hash", "entry_id", "payload", "prev_hash",
                         "recorded_at", "sequence_number", "subject_id", "subject_kind", "tenant_id"]
    assert top["entry_hash"] == "" and top["payload"]["a"] == {"signature": "x"}
    assert b"\\u00e9" in form and b"\\ud83d\\ude00" in form and b"\\u007f/" in form


@pytest.mark.parametrize("change, hash_changes, signing_changes", [
    ({"signature": "QUJD"}, False, False),
    ({"entry_hash": b64(b"\x01" * 32)}, False, True),
    ({"payload": {"n": 2}}, True, True),
])
def test_differences_between_the_forms(engine, actor, change, hash_changes, signing_changes):
    e = actor.entry("t", 1, ZERO)
    other = dict(e, **change)
    h, s = (engine.audit_canonicalize_for_hash(json.dumps(x)) for x in (e, other)), None
    h1, h2 = h
    s1, s2 = (engine.audit_canonicalize_for_signing(json.dumps(x)) for x in (e, other))
    assert (h1 != h2) == hash_changes
    assert (s1 != s2) == signing_changes


def test_payload_numbers_keep_their_text(engine, actor):
    base = json.dumps(actor.entry("t", 1, ZERO, payload={"n": 0}))
    numbers = ("1", "1.0", "1.50", "0", "-0")
    forms = [engine.audit_canonicalize_for_hash(base.replace('{"n": 0}', '{"n": %s}' % n)) for n in numbers]
    assert len(set(forms)) == len(numbers)
    assert b'"payload":{"n":1.50}' in forms[2]
    assert b'"payload":{"n":-0}' in forms[4]


@pytest.mark.parametrize("given, written", [
    ("2024-05-01T12:00:00Z", "2024-05-01T12:00:00Z"),
    ("2024-05-01T12:00:00.25Z", "2024-05-01T12:00:00.250Z"),
    ("2024-05-01T12:00:00.000001Z", "2024-05-01T12:00:00.000001Z"),
    ("2024-05-01T12:00:00.000000001Z", "2024-05-01T12:00:00.000000001Z"),
    ("2024-05-01T14:00:00+02:00", "2024-05-01T12:00:00Z"),
])
def test_recorded_at_forms(engine, actor, given, written):
    e = actor.entry("t", 1, ZERO, recorded_at=given)
    assert json.loads(engine.audit_canonicalize_for_hash(json.dumps(e)))["recorded_at"] == written


@pytest.mark.parametrize("method", ["audit_canonicalize_for_hash", "audit_canonicalize_for_signing"])
def test_canonical_decode_errors_and_closed_engine(engine, actor, method):
    e = actor.entry("t", 1, ZERO)
    del e["signature"]
    with pytest.raises(ValueError) as exc:
        getattr(engine, method)(json.dumps(e))
    assert str(exc.value).startswith("AuditEntry JSON decode: missing field `signature`")
    engine.close()
    with pytest.raises(rodad_ovizara.EngineClosed):
        getattr(engine, method)(json.dumps(actor.entry("t", 1, ZERO)))


# ---------------------------------------------------------------------------------------------
# Append

def test_append_writes_the_row(store, actor):
    engine, db = store
    e = actor.entry("t", 1, ZERO)
    assert engine.audit_record_entry(json.dumps(e)) is None
    row = db.execute(f"SELECT signing_key_id, signature_verified, vazariv_row_hash, {db.as_text('payload')} "
                     f"FROM {db.table('reruzuver', 'audit_log')}").fetchone()
    assert row[0] == e["actor_id"] and bool(row[1]) and row[2] == e["signature"]
    assert json.loads(row[3]) == e["payload"]


PREV_HASH_FORM = ("invalid argument: prev_hash must be 32 bytes, got {} (the 32 bytes in standard base64 with "
                  "padding, 44 characters; audit_next_chain_position gives prev_hash as 64 hex digits, to be "
                  "re-encoded)")
ACTOR_ID_FORM = "(actor_id must be the signer's 32-byte Ed25519 public key in standard base64)"


def refusal_cases():
    a = Actor()
    ok = a.entry("t", 1, ZERO)

    def resigned(**change):
        return a.sign(dict(ok, **change))

    stale = dict(ok)
    stale["subject_id"] = "changed"
    return [
        ("seq 0", dict(resigned(sequence_number=0), tenant_id=""), "invalid argument: sequence_number must be >= 1"),
        ("empty tenant", dict(ok, tenant_id=""), "invalid argument: tenant_id must be non-empty"),
        ("short prev", dict(ok, prev_hash=b64(bytes(31))), PREV_HASH_FORM.format(31)),
        # The chain head's hex, put in as it came: 64 hex digits read as base64 are 48 bytes.
        ("hex prev", dict(ok, prev_hash="0" * 64), PREV_HASH_FORM.format(48)),
        ("short hash", dict(ok, entry_hash=b64(bytes(33))), "invalid argument: entry_hash must be 32 bytes, got 33 "
                                                             "(the SHA-256 in standard base64 with padding, 44 "
                                                             "characters)"),
        ("nanoseconds", resigned(recorded_at="2026-01-02T03:04:05.123456789Z"),
         "invalid argument: recorded_at must not carry digits below the microsecond"),
        ("stale hash", stale,
         "chain integrity: entry_hash mismatch: caller-claimed differs from canonical-bytes derivation"),
        ("no signature", dict(ok, signature=""), "signature: signature missing"),
        ("short signature", dict(ok, signature=b64(bytes(63))),
         "signature: invalid length for ed25519_sig: got 63, expected 64"),
        ("wrong signer", dict(ok, signature=b64(Actor().key.sign(signing_form(ok)))),
         "signature: crypto: ed25519 signature mismatch"),
        # A name where the signer's key belongs, signed as it stands.
        ("actor name", resigned(actor_id="alice-key"),
         "signature: base64 decode ed25519_pubkey: Invalid symbol 45, offset 5. " + ACTOR_ID_FORM),
        ("short actor key", resigned(actor_id=b64(bytes(31))),
         "signature: invalid length for ed25519_pubkey: got 31, expected 32 " + ACTOR_ID_FORM),
        ("first not 1", resigned(sequence_number=2), "chain integrity: first entry for tenant t must have "
                                                     "sequence_number=1, got 2"),
    ]


@pytest.mark.parametrize("name, entry, message", refusal_cases(), ids=[c[0] for c in refusal_cases()])
def test_append_refusals(engine, name, entry, message):
    raises(rodad_ovizara.Permanent, message, engine.audit_record_entry, json.dumps(entry))


def test_chain_rules_after_a_tail(engine, actor):
    entries = append_chain(engine, actor, "t", 3)
    tail = base64.b64decode(entries[-1]["entry_hash"])
    raises(rodad_ovizara.Permanent, "chain integrity: sequence gap: expected 4 but got 5",
           engine.audit_record_entry, json.dumps(actor.entry("t", 5, tail)))
    # A position already filled by another entry is a lost race: the caller reads the next position
    # and retries.
    raises(rodad_ovizara.Conflict, "conflict: sequence 3 of tenant t is taken (the chain is at 3): read the next "
           "chain position and retry", engine.audit_record_entry,
           json.dumps(actor.entry("t", 3, base64.b64decode(entries[1]["entry_hash"]))))
    raises(rodad_ovizara.Permanent, "chain integrity: prev_hash mismatch at sequence 4 for tenant t",
           engine.audit_record_entry, json.dumps(actor.entry("t", 4, ZERO)))
    # a reused entry_id at a free position: refused in the engine's words, naming where the id is
    # stored, whichever tenant holds it; nothing is stored
    for tenant in ("t", "other"):
        raises(rodad_ovizara.Conflict, f"conflict: entry_id {entries[0]['entry_id']} is already stored, as sequence 1 "
               "of tenant t: an entry is appended once, under an id of its own", engine.audit_record_entry,
               json.dumps(actor.entry(tenant, 4 if tenant == "t" else 1, tail if tenant == "t" else ZERO,
                                      entry_id=entries[0]["entry_id"])))
    assert json.loads(engine.audit_next_chain_position("t"))["next_sequence_number"] == 4
    assert json.loads(engine.audit_next_chain_position("other"))["next_sequence_number"] == 1


def test_a_resent_entry_is_answered_as_its_first_append(published, actor):
    # The answer to an append can be lost with its commit: the same entry sent again, at any time
    # after, answers as the first append did and stores nothing more.
    engine, db = published
    entries = append_chain(engine, actor, "t", 3)
    for e in (entries[2], entries[0], entries[2]):
        assert engine.audit_record_entry(json.dumps(e)) is None
    log = db.table("reruzuver", "audit_log")
    assert [tuple(r) for r in db.execute(f"SELECT sequence_number, entry_hash FROM {log} ORDER BY sequence_number")] \
        == [(e["sequence_number"], base64.b64decode(e["entry_hash"])) for e in entries]
    assert db.execute(f"SELECT COUNT(*) FROM {merkle(db, 'merkle_leaves')}").fetchone()[0] == 3
    assert [r[0] for r in db.execute(f"SELECT tree_size FROM {merkle(db, 'merkle_sth_log')} ORDER BY tree_size")] \
        == [1, 2, 3]
    assert json.loads(engine.audit_next_chain_position("t"))["next_sequence_number"] == 4
    # Only another entry at a taken number is a conflict, however little it differs.
    prev = base64.b64decode(entries[1]["entry_hash"])
    same_id = entries[2]["entry_id"]
    for other in (actor.entry("t", 3, prev), actor.entry("t", 3, prev, entry_id=same_id, payload={"n": 4}),
                  actor.entry("t", 3, prev, entry_id=same_id, recorded_at="2026-01-02T03:04:05.123457Z"),
                  Actor().entry("t", 3, prev, entry_id=same_id)):
        raises(rodad_ovizara.Conflict, "conflict: sequence 3 of tenant t is taken (the chain is at 3): read the next "
               "chain position and retry", engine.audit_record_entry, json.dumps(other))
    assert json.loads(engine.audit_verify_chain("t", 1, None))["outcome"] == {"outcome": "ok"}


def test_bridge_entry_and_blank_tenant(store, actor):
    engine, db = store
    append_chain(engine, actor, "bridged", 2, prev=b"\x05" * 32)
    append_chain(engine, actor, " ", 1)
    # A bridge continues a chain kept elsewhere: the walk takes the link it states, as the append did.
    assert json.loads(engine.audit_verify_chain("bridged", 1, None)) == {
        "tenant_id": "bridged", "from_sequence": 1, "to_sequence": 2, "entries_walked": 2, "outcome": {"outcome": "ok"}}
    summary = json.loads(engine.audit_verify_all_chains())
    assert summary["all_ok"] is True and summary["breaks"] == [] and summary["tenants_checked"] == 2
    # The stated link is part of the entry's hash: another one stored in its place is a break.
    db.execute(f"UPDATE {db.table('reruzuver', 'audit_log')} SET prev_hash = ? "
               "WHERE tenant_id = 'bridged' AND sequence_number = 1", (b"\x06" * 32,))
    assert json.loads(engine.audit_verify_chain("bridged", 1, None))["outcome"] == {
        "outcome": "break", "at_sequence": 1, "reason": "entry_hash_mismatch",
        "detail": "entry_hash at seq 1 does not match canonical-bytes derivation"}


def test_decode_error_of_the_append(engine):
    with pytest.raises(ValueError) as exc:
        engine.audit_record_entry("{}")
    assert str(exc.value).startswith("AuditEntry decode: missing field `entry_id`")


def test_exponent_payload_survives_the_store(published, actor):
    engine, db = published
    # Python's json would rewrite the number, so the text is patched and hashed by the engine.
    def with_payload(e):
        return json.dumps(e).replace('"payload": {"x": 0}', '"payload": {"x": 1E+2}')

    e = actor.entry("t", 1, ZERO, payload={"x": 0})
    e["entry_hash"], e["signature"] = "", ""
    e["entry_hash"] = b64(hashlib.sha256(engine.audit_canonicalize_for_hash(with_payload(e))).digest())
    e["signature"] = b64(actor.key.sign(engine.audit_canonicalize_for_signing(with_payload(e))))
    engine.audit_record_entry(with_payload(e))
    stored = db.execute(f"SELECT {db.as_text('payload')} FROM {db.table('reruzuver', 'audit_log')}").fetchone()[0]
    assert "1E+2" in stored

    assert json.loads(engine.audit_verify_chain("t", 1, None))["outcome"] == {"outcome": "ok"}


# ---------------------------------------------------------------------------------------------
# Publication: leaves, roots and signed tree heads

def rfc6962_root(leaves):
    if not leaves:
        return ZERO
    if len(leaves) == 1:
        return leaves[0]
    k = 1
    while k * 2 < len(leaves):
        k *= 2
    return hashlib.sha256(b"\x01" + rfc6962_root(leaves[:k]) + rfc6962_root(leaves[k:])).digest()


def leaf_hash(entry):
    return hashlib.sha256(b"\x00" + hash_form(entry)).digest()


def sth_signing_bytes(log_id, size, root, timestamp):
    from datetime import datetime
    whole, _, frac = timestamp.rstrip("Z").partition(".")
    secs = int(datetime.fromisoformat(whole + "+00:00").timestamp())
    nanos = int((frac + "000000000")[:9]) if frac else 0
    lid = log_id.encode()
    return (len(lid).to_bytes(4, "little") + lid + size.to_bytes(8, "little") + root
            + secs.to_bytes(8, "little", signed=True) + nanos.to_bytes(4, "little"))


def bulk_insert(db, table, columns, rows):
    """Rows written straight into a table, in one transaction (SQLite) or one COPY (PostgreSQL)."""
    if db.kind == "sqlite":
        db.execute("BEGIN")
        db.conn.executemany(f"INSERT INTO {table} ({columns}) VALUES ({', '.join('?' * len(rows[0]))})", rows)
        db.execute("COMMIT")
    else:
        with db.conn.cursor().copy(f"COPY {table} ({columns}) FROM STDIN") as copy:
            for row in rows:
                copy.write_row(row)


def merkle(db, name):
    return name if db.kind == "sqlite" else f"reruzuver.{name}"


LOCAL_PUBLIC = Ed25519PrivateKey.from_private_bytes(bytes(range(32))).public_key()


def test_appends_publish_leaves_and_signed_heads(published, actor):
    engine, db = published
    assert engine.current_sth("t") is None
    entries, prev = [], ZERO
    for k in range(1, 9):
        e = actor.entry("t", k, prev)
        engine.audit_record_entry(json.dumps(e))
        prev = base64.b64decode(e["entry_hash"])
        entries.append(e)
        head = json.loads(engine.current_sth("t"))
        assert list(head) == ["log_id", "tree_size", "root_hash", "timestamp", "signature", "witness_signatures"]
        assert head["log_id"] == "tenant:t" and head["tree_size"] == k and head["witness_signatures"] == []
        root = bytes(head["root_hash"])
        assert root == rfc6962_root([leaf_hash(x) for x in entries])
        classical = head["signature"]["classical"]
        assert bytes(classical["public_key"]) == LOCAL_PUBLIC.public_bytes_raw()
        LOCAL_PUBLIC.verify(bytes(classical["signature"]), sth_signing_bytes("tenant:t", k, root, head["timestamp"]))
        assert head["signature"]["pqc"]["signature"]
    rows = db.execute(f"SELECT leaf_index, chain_event_id, leaf_hash FROM {merkle(db, 'merkle_leaves')} ORDER BY leaf_index").fetchall()
    assert [(r[0], r[1]) for r in rows] == [(i, i + 1) for i in range(8)]
    assert [bytes(r[2]) for r in rows] == [leaf_hash(x) for x in entries]
    sizes = db.execute(f"SELECT tree_size FROM {merkle(db, 'merkle_sth_log')} ORDER BY tree_size").fetchall()
    assert [r[0] for r in sizes] == list(range(1, 9))


def test_without_identity_nothing_is_published(store, actor):
    engine, db = store
    append_chain(engine, actor, "t", 3)
    assert engine.current_sth("t") is None
    for table in ("merkle_leaves", "merkle_sth_log"):
        assert db.execute(f"SELECT COUNT(*) FROM {merkle(db, table)}").fetchone()[0] == 0


@pytest.mark.parametrize("repair_by", ["append", "verification"])
def test_entries_without_leaves_are_repaired(db, identity, actor, repair_by):
    engine = rodad_ovizara.Engine(db.dsn, "test-key")
    entries = append_chain(engine, actor, "t", 3)
    rodad_ovizara.reset_engine()
    engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
    if repair_by == "verification":
        # Verification writes nothing: the leaves are the next append's to add, once it proved them.
        assert json.loads(engine.audit_verify_chain("t", 1, None))["entries_walked"] == 3
        assert db.execute(f"SELECT COUNT(*) FROM {merkle(db, 'merkle_leaves')}").fetchone()[0] == 0
        assert engine.current_sth("t") is None
    entries += append_chain(engine, actor, "t", 1, start=4, prev=base64.b64decode(entries[-1]["entry_hash"]))
    rows = db.execute(f"SELECT leaf_index, chain_event_id FROM {merkle(db, 'merkle_leaves')} ORDER BY leaf_index").fetchall()
    assert [tuple(r) for r in rows] == [(i, i + 1) for i in range(len(entries))]
    head = json.loads(engine.current_sth("t"))
    assert head["tree_size"] == len(entries)
    assert bytes(head["root_hash"]) == rfc6962_root([leaf_hash(x) for x in entries])


def test_signer_without_pqc_half_stores_entries_and_publishes_later(db, identity, actor):
    # A head is signed with both halves: with the Ed25519 key alone every append stores its entry
    # and answers success, publishing nothing; once the engine has both halves, the next append
    # publishes every leaf left out and one head over them.
    both = dict(identity)
    del identity["local_pqc_key_id"], identity["local_pqc_key_path"]
    engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
    entries = append_chain(engine, actor, "t", 2)
    assert json.loads(engine.audit_next_chain_position("t"))["next_sequence_number"] == 3
    assert engine.current_sth("t") is None
    for table in ("merkle_leaves", "merkle_sth_log"):
        assert db.execute(f"SELECT COUNT(*) FROM {merkle(db, table)}").fetchone()[0] == 0
    assert json.loads(engine.audit_verify_chain("t", 1, None))["outcome"] == {"outcome": "ok"}
    rodad_ovizara.reset_engine()
    engine = rodad_ovizara.Engine(db.dsn, "test-key", **both)
    entries += append_chain(engine, actor, "t", 1, start=3, prev=base64.b64decode(entries[-1]["entry_hash"]))
    head = json.loads(engine.current_sth("t"))
    assert head["tree_size"] == 3 and bytes(head["root_hash"]) == rfc6962_root([leaf_hash(e) for e in entries])


def two_grants_and_a_third(db, engine, actor):
    """Two grant entries of tenant t appended and published, and the third, not yet sent."""
    from test_schema import insert_key
    insert_key(db, "actor-key", pubkey=b64(actor.public))
    insert_key(db, "grantee")
    kw = dict(payload=grant_payload("grantee"), subject_kind="trust_grant", action_type="trust_granted")
    entries = append_chain(engine, actor, "t", 2, **kw)
    return entries, actor.entry("t", 3, base64.b64decode(entries[-1]["entry_hash"]), **kw)


def third_stored_only_when_sent_again(db, engine, entries, entry):
    """After a failed append of the third: none of it is stored, and sending it again stores it all."""
    assert json.loads(engine.audit_next_chain_position("t"))["next_sequence_number"] == 3
    assert db.execute("SELECT COUNT(*) FROM reruzuver.merkle_leaves").fetchone()[0] == 2
    assert json.loads(engine.current_sth("t"))["tree_size"] == 2
    assert [g[1] for g in grants(db)] == [2]
    engine.audit_record_entry(json.dumps(entry))
    head = json.loads(engine.current_sth("t"))
    assert head["tree_size"] == 3
    assert bytes(head["root_hash"]) == rfc6962_root([leaf_hash(x) for x in entries + [entry]])
    assert [g[1] for g in grants(db)] == [3]


# Each statement of a publishing grant append, the lock that makes it wait, and the text its
# failure is reported with.
ENDED = "terminating connection due to administrator command"
CUT_OFF_AT = [
    pytest.param("audit_log IN ACCESS EXCLUSIVE", "FOR UPDATE", "backend: record_entry tail read: " + ENDED,
                 id="tail_read"),
    pytest.param("audit_log IN SHARE", "INSERT INTO reruzuver.audit_log", "backend: record_entry insert: " + ENDED,
                 id="insert_entry"),
    # The last leaf is read with the tail; the entry's insert, queued next, finds the session gone.
    pytest.param("merkle_leaves IN ACCESS EXCLUSIVE", "FROM reruzuver.merkle_leaves",
                 "backend: record_entry insert: no connection to the server", id="last_leaf"),
    pytest.param("merkle_leaves IN SHARE", "INSERT INTO reruzuver.merkle_leaves",
                 "merkle: append: transparency storage error: pg merkle store insert leaf: " + ENDED, id="insert_leaf"),
    pytest.param("merkle_sth_log IN SHARE", "INSERT INTO reruzuver.merkle_sth_log",
                 "merkle: store_sth: transparency storage error: pg merkle store insert sth: " + ENDED,
                 id="insert_sth"),
    pytest.param("federation_trust_grants IN SHARE", "INSERT INTO reruzuver.federation_trust_grants",
                 "trust_grant: UPSERT federation_trust_grants: " + ENDED, id="grant_upsert"),
]


@pytest.mark.parametrize("backend", ["postgres"])
@pytest.mark.parametrize("lock, statement, message", CUT_OFF_AT)
def test_an_append_whose_session_ends_before_its_commit_is_transient(published, actor, lock, statement, message):
    # The entry, its leaf, its head and its grant row commit together: a session ended under any
    # of the statements before the commit leaves none of them, and the same entry goes in when sent
    # again, so the failure is the retryable kind, reported with the statement's own text.
    import psycopg
    engine, db = published
    entries, entry = two_grants_and_a_third(db, engine, actor)
    raised = []

    def append():
        try:
            engine.audit_record_entry(json.dumps(entry))
        except Exception as e:
            raised.append(e)

    with psycopg.connect(db.dsn) as locker:
        locker.execute(f"LOCK TABLE reruzuver.{lock} MODE")
        appending = threading.Thread(target=append)
        appending.start()
        deadline = time.monotonic() + 20
        while not db.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
                             "current_database() AND wait_event_type = 'Lock' AND position(%s in query) > 0",
                             (statement,)).fetchall():
            assert time.monotonic() < deadline, "the append never waited on the lock"
            time.sleep(0.01)
        locker.rollback()
    appending.join(20)
    assert not appending.is_alive()
    [error] = raised
    assert type(error) is rodad_ovizara.Transient
    assert str(error) == message
    third_stored_only_when_sent_again(db, engine, entries, entry)


# The statement a full disk fails inside a publishing grant append, and the text it is reported with.
FULL_DISK_AT = [
    pytest.param("audit_log", "backend: record_entry insert: could not extend file", id="insert_entry"),
    pytest.param("merkle_leaves",
                 "merkle: append: transparency storage error: pg merkle store insert leaf: could not extend file",
                 id="insert_leaf"),
    pytest.param("merkle_sth_log",
                 "merkle: store_sth: transparency storage error: pg merkle store insert sth: could not extend file",
                 id="insert_sth"),
    pytest.param("federation_trust_grants", "trust_grant: UPSERT federation_trust_grants: could not extend file",
                 id="grant_upsert"),
]


@pytest.mark.parametrize("backend", ["postgres"])
@pytest.mark.parametrize("table, message", FULL_DISK_AT)
def test_a_server_failure_before_the_commit_is_transient(published, actor, table, message):
    # The server refuses one of the transaction's writes for want of room (the error a full
    # tablespace gives, raised where the write happens): nothing is stored and the number stays
    # free, so the failure is the retryable kind, and the same entry goes in once there is room.
    engine, db = published
    entries, entry = two_grants_and_a_third(db, engine, actor)
    db.execute("CREATE FUNCTION reruzuver.no_room() RETURNS trigger LANGUAGE plpgsql AS "
               "$$BEGIN RAISE EXCEPTION 'could not extend file' USING ERRCODE = 'disk_full'; END$$")
    db.execute(f"CREATE TRIGGER no_room BEFORE INSERT ON reruzuver.{table} FOR EACH ROW "
               "EXECUTE FUNCTION reruzuver.no_room()")
    raises(rodad_ovizara.Transient, message, engine.audit_record_entry, json.dumps(entry))
    db.execute(f"DROP TRIGGER no_room ON reruzuver.{table}")
    third_stored_only_when_sent_again(db, engine, entries, entry)


@pytest.mark.parametrize("backend", ["postgres"])
@pytest.mark.parametrize("publishing", [False, True], ids=["plain", "publishing"])
def test_a_lost_commit_reply_is_labelled_as_the_commits(db, pg_relay, identity, actor, publishing):
    # The transaction's writes go out in one batch with its COMMIT: when no answer comes back, the
    # entry may be stored, and the failure says so by naming the commit. It was stored here: the
    # same entry sent again is answered as the first append was.
    engine = rodad_ovizara.Engine(pg_relay.dsn, "test-key", **(identity if publishing else {}))
    entries = append_chain(engine, actor, "t", 1)
    entry = actor.entry("t", 2, base64.b64decode(entries[-1]["entry_hash"]))
    pg_relay.arm("COMMIT")
    with pytest.raises(rodad_ovizara.Transient) as exc:
        engine.audit_record_entry(json.dumps(entry))
    assert pg_relay.cut.is_set()
    assert str(exc.value).startswith("backend: commit: "), str(exc.value)
    assert str(exc.value).endswith("; the write may be stored"), str(exc.value)
    assert db.execute("SELECT COUNT(*) FROM reruzuver.audit_log").fetchone()[0] == 2
    engine.audit_record_entry(json.dumps(entry))
    assert json.loads(engine.audit_next_chain_position("t"))["next_sequence_number"] == 3
    assert json.loads(engine.audit_verify_chain("t", 1, None))["outcome"] == {"outcome": "ok"}


@pytest.mark.parametrize("fault", ["a column that does not read", "the connection cut on its answer"])
def test_an_append_that_cannot_read_the_engines_key_row_stores_nothing(request, db, identity, actor, fault):
    # The heads are held to the engine's directory row: a read of it that fails ends the append
    # before anything is stored, and the entry goes in once the row reads again.
    cut = fault == "the connection cut on its answer"
    if cut and db.kind == "sqlite":
        pytest.skip("a SQLite store has no connection to cut")
    relay = request.getfixturevalue("pg_relay") if cut else None
    engine = rodad_ovizara.Engine(relay.dsn if relay else db.dsn, "test-key", **identity)
    me = engine.register_self_federation_key("node", "node-1")
    entries = append_chain(engine, actor, "t", 1)
    nxt = actor.entry("t", 2, base64.b64decode(entries[-1]["entry_hash"]))
    keys = db.table("reruzuver", "federation_keys")
    (kept,) = db.execute(f"SELECT scrub_signature_classical FROM {keys} WHERE key_id = ?", (me,)).fetchone()
    if cut:
        relay.arm("FROM reruzuver.federation_keys WHERE key_id")
        detail = "begin tx: "
    elif db.kind == "sqlite":
        db.execute(f"UPDATE {keys} SET scrub_signature_classical = X'00' WHERE key_id = ?", (me,))
        detail = "tree head key lookup: "
    else:
        db.execute(f"ALTER TABLE {keys} ALTER COLUMN scrub_signature_classical DROP NOT NULL")
        db.execute(f"UPDATE {keys} SET scrub_signature_classical = NULL WHERE key_id = ?", (me,))
        detail = "tree head key lookup: "
    with pytest.raises(rodad_ovizara.Transient) as exc:
        engine.audit_record_entry(json.dumps(nxt))
    assert str(exc.value).startswith(f"backend: {detail}"), str(exc.value)
    assert not relay or relay.cut.is_set()
    tables = [merkle(db, t) for t in ("merkle_leaves", "merkle_sth_log")] + [db.table("reruzuver", "audit_log")]
    assert [db.execute(f"SELECT COUNT(*) FROM {t} WHERE tenant_id = 't'").fetchone()[0] for t in tables] == [1, 1, 1]
    if not cut:
        db.execute(f"UPDATE {keys} SET scrub_signature_classical = ? WHERE key_id = ?", (kept, me))
    engine.audit_record_entry(json.dumps(nxt))
    assert json.loads(engine.current_sth("t"))["tree_size"] == 2
    assert json.loads(engine.audit_verify_chain("t", 1, None))["outcome"] == {"outcome": "ok"}


@pytest.mark.parametrize("refusal", ["reused_entry_id", "unknown_grantee"])
def test_refused_publishing_appends_leave_no_leaf_or_head(published, actor, refusal):
    # The entry, its leaf and its head are written in one transaction: a refusal of any of the
    # statements leaves none of them, however often it repeats, and the next append publishes
    # over the log as it was.
    from test_schema import insert_key
    engine, db = published
    insert_key(db, "actor-key", pubkey=b64(actor.public))
    entries = append_chain(engine, actor, "t", 2)
    tail = base64.b64decode(entries[-1]["entry_hash"])
    for _ in range(3):
        if refusal == "reused_entry_id":
            bad, cls = actor.entry("t", 3, tail, entry_id=entries[0]["entry_id"]), rodad_ovizara.Conflict
            prefixes = (f"conflict: entry_id {entries[0]['entry_id']} is already stored, as sequence 1 of tenant t",)
        else:
            bad, cls = actor.entry("t", 3, tail, payload=grant_payload("unknown"), subject_kind="trust_grant"), \
                rodad_ovizara.Permanent
            prefixes = ("trust_grant: UPSERT federation_trust_grants: ",)
        with pytest.raises(cls) as exc:
            engine.audit_record_entry(json.dumps(bad))
        assert str(exc.value).startswith(prefixes)
        assert json.loads(engine.audit_next_chain_position("t"))["next_sequence_number"] == 3
        leaves = db.execute(f"SELECT chain_event_id FROM {merkle(db, 'merkle_leaves')} ORDER BY leaf_index").fetchall()
        assert [r[0] for r in leaves] == [1, 2]
        assert json.loads(engine.current_sth("t"))["tree_size"] == 2
    entries += append_chain(engine, actor, "t", 2, start=3, prev=tail)
    head = json.loads(engine.current_sth("t"))
    assert head["tree_size"] == 4
    assert bytes(head["root_hash"]) == rfc6962_root([leaf_hash(x) for x in entries])
    assert json.loads(engine.audit_verify_chain("t", 1, None))["outcome"] == {"outcome": "ok"}


def two_step_appends(engine, actor, threads, count, refused, together=False):
    """`threads` threads each append `count` entries to tenant t the README's way: read the next
    position, record there. Each refusal goes to `refused`, which answers whether to go on.
    `together`: every thread reads the first position before any records, so all but one lose."""
    start = threading.Barrier(threads)

    def worker():
        done = 0
        first = together
        while done < count:
            pos = json.loads(engine.audit_next_chain_position("t"))
            if first:
                start.wait()
                first = False
            e = actor.entry("t", pos["next_sequence_number"], bytes.fromhex(pos["prev_hash"]))
            try:
                engine.audit_record_entry(json.dumps(e))
                done += 1
            except Exception as exc:  # noqa: BLE001 - `refused` judges every refusal
                if not refused(exc):
                    return

    running = [threading.Thread(target=worker) for _ in range(threads)]
    for t in running:
        t.start()
    for t in running:
        t.join()


def test_the_losers_of_a_two_step_append_race_get_conflict_alike(engine, actor):
    # Every loser is told to retry, with the same class and text on both back-ends, and the chain
    # stays whole.
    lost = []
    two_step_appends(engine, actor, 4, 10, lambda exc: lost.append(exc) or True, together=True)
    assert len(lost) >= 3, lost  # the first round alone has three losers
    assert {type(exc) for exc in lost} == {rodad_ovizara.Conflict}
    assert all(re.fullmatch(r"conflict: sequence \d+ of tenant t is taken \(the chain is at \d+\): read the next "
                            r"chain position and retry", str(exc)) for exc in lost), lost[:3]
    assert json.loads(engine.audit_next_chain_position("t"))["next_sequence_number"] == 41
    assert json.loads(engine.audit_verify_chain("t", 1, None))["outcome"] == {"outcome": "ok"}


def test_concurrent_appends_keep_leaf_order(published, actor):
    engine, db = published
    errors = []

    def refused(exc):
        if isinstance(exc, rodad_ovizara.Conflict) or "sequence gap" in str(exc) or "prev_hash mismatch" in str(exc):
            return True
        errors.append(exc)
        return False

    two_step_appends(engine, actor, 8, 50, refused)
    assert errors == []
    log = db.table("reruzuver", "audit_log")
    assert db.execute(f"SELECT COUNT(*) FROM {log}").fetchone()[0] == 400
    leaves_table = merkle(db, "merkle_leaves")
    missing = db.execute(f"SELECT COUNT(*) FROM {log} a WHERE NOT EXISTS (SELECT 1 FROM {leaves_table} m WHERE "
                         f"m.tenant_id = a.tenant_id AND m.chain_event_id = a.sequence_number)").fetchone()[0]
    assert missing == 0
    leaves = db.execute(f"SELECT leaf_index, chain_event_id FROM {merkle(db, 'merkle_leaves')} ORDER BY leaf_index").fetchall()
    assert [tuple(r) for r in leaves] == [(i, i + 1) for i in range(400)]
    v = json.loads(engine.audit_verify_chain("t", 1, None))
    assert v["entries_walked"] == 400 and v["outcome"] == {"outcome": "ok"}
    assert json.loads(engine.current_sth("t"))["tree_size"] == 400


# ---------------------------------------------------------------------------------------------
# Verification

def test_intact_chain_verifies(engine, actor):
    append_chain(engine, actor, "t", 5)
    assert engine.audit_verify_chain("t", 1, None) == (
        '{"tenant_id":"t","from_sequence":1,"to_sequence":5,"entries_walked":5,"outcome":{"outcome":"ok"}}')
    assert json.loads(engine.audit_verify_chain(tenant_id="t", from_sequence=3, to_sequence=None))["entries_walked"] == 3
    assert json.loads(engine.audit_verify_chain("t", 1, 9))["to_sequence"] == 9
    assert json.loads(engine.audit_verify_chain("t", 7, None))["to_sequence"] == 5
    assert engine.audit_verify_chain("none", 1, None) == (
        '{"tenant_id":"none","from_sequence":1,"to_sequence":0,"entries_walked":0,"outcome":{"outcome":"ok"}}')


def tamper_cases():
    def alter_hash(db, log, entries):
        db.execute(f"UPDATE {log} SET entry_hash = ? WHERE tenant_id = 't' AND sequence_number = 3", (b"\x01" * 32,))

    def delete_row(db, log, entries):
        db.execute(f"DELETE FROM {log} WHERE tenant_id = 't' AND sequence_number = 3")

    def alter_prev(db, log, entries):
        db.execute(f"UPDATE {log} SET prev_hash = ? WHERE tenant_id = 't' AND sequence_number = 3", (b"\x02" * 32,))

    def genesis(db, log, entries):
        db.execute(f"UPDATE {log} SET prev_hash = ? WHERE tenant_id = 't' AND sequence_number = 1", (bytes(31),))

    return [
        ("entry_hash", alter_hash, 3, "entry_hash_mismatch", "entry_hash at seq 3 does not match canonical-bytes derivation", 3),
        ("deleted row", delete_row, 4, "sequence_gap", "expected 3 got 4", 3),
        ("prev_hash", alter_prev, 3, "prev_hash_mismatch", "prev_hash at seq 3 did not match prior entry's entry_hash", 3),
        ("genesis", genesis, 1, "genesis_prev_hash_not_zero", "genesis entry must have prev_hash = all zeros", 1),
    ]


@pytest.mark.parametrize("name, tamper, at, reason, detail, walked", tamper_cases(), ids=[c[0] for c in tamper_cases()])
def test_tampered_chains_break(store, actor, name, tamper, at, reason, detail, walked):
    engine, db = store
    entries = append_chain(engine, actor, "t", 5)
    append_chain(engine, actor, "other", 2)
    tamper(db, db.table("reruzuver", "audit_log"), entries)
    v = json.loads(engine.audit_verify_chain("t", 1, None))
    assert v["entries_walked"] == walked
    assert v["outcome"] == {"outcome": "break", "at_sequence": at, "reason": reason, "detail": detail}
    names = {"entry_hash_mismatch": "EntryHashMismatch", "sequence_gap": "SequenceGap",
             "prev_hash_mismatch": "PrevHashMismatch", "genesis_prev_hash_not_zero": "GenesisPrevHashNotZero"}
    summary = json.loads(engine.audit_verify_all_chains())
    assert list(summary) == ["all_ok", "breaks", "tenants_checked", "total_entries_walked"]
    assert summary["all_ok"] is False and summary["tenants_checked"] == 2, summary
    assert summary["total_entries_walked"] == walked + 2, summary
    assert summary["breaks"] == [{"at_sequence": at, "reason": f"{names[reason]}: {detail}", "tenant_id": "t"}]


def delete_tail_entry(db, entries):
    db.execute(f"DELETE FROM {db.table('reruzuver', 'audit_log')} WHERE tenant_id = 't' AND sequence_number = 5")


def delete_tail_leaf(db, entries):
    db.execute(f"DELETE FROM {merkle(db, 'merkle_leaves')} WHERE tenant_id = 't' AND leaf_index = 4")


def delete_tail_entry_and_leaf(db, entries):
    delete_tail_entry(db, entries)
    delete_tail_leaf(db, entries)


def delete_whole_chain(db, entries):
    db.execute(f"DELETE FROM {db.table('reruzuver', 'audit_log')} WHERE tenant_id = 't'")
    db.execute(f"DELETE FROM {merkle(db, 'merkle_leaves')} WHERE tenant_id = 't'")


def resign_tail(db, entries):
    # The tail rewritten and signed again by another key: whole link by link, but not the entry the
    # head's leaf recorded.
    tail = entries[-1]
    forged = Actor().entry("t", 5, base64.b64decode(tail["prev_hash"]), payload={"n": 99},
                           entry_id=tail["entry_id"])
    db.execute(f"UPDATE {db.table('reruzuver', 'audit_log')} SET actor_id = ?, payload = ?, entry_hash = ?, "
               "signature = ?, signing_key_id = ?, vazariv_row_hash = ? WHERE tenant_id = 't' AND sequence_number = 5",
               (forged["actor_id"], '{"n":99}', base64.b64decode(forged["entry_hash"]), forged["signature"],
                forged["actor_id"], forged["signature"]))


# The tampering, and the break it leaves against the head of size 5 (None: the chain is whole),
# for the publishing engine that signed the head and for an engine without an identity. Neither
# puts a missing leaf back: verification writes nothing.
HEAD_CASES = [
    ("untouched", lambda db, entries: None, None, None, 5),
    ("tail entry", delete_tail_entry, (5, "entry 5 is missing: the signed tree head of size 5 covers it (leaf 4)"),
     "same", 4),
    ("tail leaf", delete_tail_leaf, (5, "leaf 4 of the signed tree head of size 5 is missing"), "same", 5),
    ("tail entry and leaf", delete_tail_entry_and_leaf, (5, "leaf 4 of the signed tree head of size 5 is missing"),
     "same", 4),
    ("whole chain", delete_whole_chain, (1, "leaf 0 of the signed tree head of size 5 is missing"), "same", 0),
    ("re-signed tail", resign_tail,
     (5, "entry 5 is not the entry leaf 4 of the signed tree head of size 5 records"), "same", 5),
]


@pytest.mark.parametrize("verifier", ["publishing", "keyless"])
@pytest.mark.parametrize("name, tamper, found, keyless_found, walked", HEAD_CASES, ids=[c[0] for c in HEAD_CASES])
def test_a_chain_is_held_to_its_newest_signed_head(published, actor, verifier, name, tamper, found, keyless_found,
                                                   walked):
    engine, db = published
    entries = append_chain(engine, actor, "t", 5)
    append_chain(engine, actor, "other", 2)
    tamper(db, entries)
    if verifier == "keyless":
        rodad_ovizara.reset_engine()
        engine = rodad_ovizara.Engine(db.dsn, "test-key")
        found = found if keyless_found == "same" else keyless_found
    v = json.loads(engine.audit_verify_chain("t", 1, None))
    assert v["entries_walked"] == walked
    held_to_the_log(engine, v, found, "signed_tree_head_mismatch", "SignedTreeHeadMismatch")


def held_to_the_log(engine, v, found, reason, name):
    """Tenant "t"'s walk `v` ends as `found` says (None: whole; else the break's sequence and
    detail), for any range, and the summary of every chain names the same break."""
    if found is None:
        assert v["outcome"] == {"outcome": "ok"}
        assert json.loads(engine.audit_verify_all_chains())["all_ok"] is True
        return
    at, detail = found
    assert v["outcome"] == {"outcome": "break", "at_sequence": at, "reason": reason, "detail": detail}
    # Any range is held to the same head.
    assert json.loads(engine.audit_verify_chain("t", 1, 2))["outcome"] == v["outcome"]
    summary = json.loads(engine.audit_verify_all_chains())
    assert summary["all_ok"] is False and summary["tenants_checked"] == 2, summary
    assert summary["breaks"] == [{"at_sequence": at, "reason": f"{name}: {detail}", "tenant_id": "t"}]


# With every tree head deleted as well, what the leaves still stored say of the chain.
LEAF_CASES = [
    ("untouched", lambda db, entries: None, None),
    ("re-signed tail", resign_tail, (5, "entry 5 is not the entry leaf 4 of the tenant's Merkle log records")),
    ("tail entry", delete_tail_entry, (5, "entry 5 is missing: the tenant's Merkle log covers it (leaf 4)")),
    # Nothing left to compare the chain with.
    ("whole chain", delete_whole_chain, None),
]


@pytest.mark.parametrize("verifier", ["publishing", "keyless"])
@pytest.mark.parametrize("name, tamper, found", LEAF_CASES, ids=[c[0] for c in LEAF_CASES])
def test_without_a_head_a_chain_is_held_to_its_stored_leaves(published, identity, actor, verifier, name, tamper,
                                                             found):
    engine, db = published
    entries = append_chain(engine, actor, "t", 5)
    append_chain(engine, actor, "other", 2)
    rodad_ovizara.reset_engine()
    tamper(db, entries)
    db.execute(f"DELETE FROM {merkle(db, 'merkle_sth_log')}")
    if verifier == "keyless":
        engine = rodad_ovizara.Engine(db.dsn, "test-key")
        v = json.loads(engine.audit_verify_chain("t", 1, None))
        held_to_the_log(engine, v, found, "tree_head_mismatch", "TreeHeadMismatch")
        return
    # The publishing engine signs a head over the stored leaves again; the chain is held to them.
    engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
    v = json.loads(engine.audit_verify_chain("t", 1, None))
    assert (v["outcome"] == {"outcome": "ok"}) is (found is None), v
    if found is not None:
        assert v["outcome"]["at_sequence"] == found[0]


def logged_by_the_boot_check(capfd, seconds=120, until="nuvra-persist: audit chain break"):
    # The check runs beside the open on its own thread: on a loaded host its first lines may come
    # seconds after the open, so the wait ends on the report (`until`: a line of it), or on a
    # deadline far beyond it. The wait reads the capture without emptying it: emptying it while the
    # check writes can drop what the check wrote in between, so it is emptied once, after the
    # report is there.
    err, deadline = "", time.monotonic() + seconds
    while until not in err and time.monotonic() < deadline:
        time.sleep(0.02)
        err = os.pread(2, 1 << 24, 0).decode(errors="replace")
    return capfd.readouterr().err


def test_the_boot_self_check_holds_chains_to_their_signed_heads(published, identity, actor, capfd):
    engine, db = published
    entries = append_chain(engine, actor, "t", 5)
    rodad_ovizara.reset_engine()
    delete_tail_entry(db, entries)
    capfd.readouterr()
    engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
    err = logged_by_the_boot_check(capfd)
    assert "nuvra-persist: boot audit self-check found chain breaks" in err, err
    assert "tenant_id=t at_sequence=5 reason=" in err and "SignedTreeHeadMismatch: entry 5 is missing" in err, err
    # The check only reads: nothing was published over the shortened chain.
    assert json.loads(engine.current_sth("t"))["tree_size"] == 5


def test_rewritten_payload_with_its_hash_breaks_the_signature(store, actor):
    engine, db = store
    entries = append_chain(engine, actor, "t", 4)
    changed = dict(entries[2], payload={"n": 99})
    new_hash = hashlib.sha256(engine.audit_canonicalize_for_hash(json.dumps(changed))).digest()
    payload = json.dumps({"n": 99}, separators=(",", ":"))
    db.execute(f"UPDATE {db.table('reruzuver', 'audit_log')} SET payload = ?, entry_hash = ? WHERE sequence_number = 3",
               (payload, new_hash))
    out = json.loads(engine.audit_verify_chain("t", 1, None))["outcome"]
    assert out["reason"] == "signature_failure" and out["at_sequence"] == 3
    assert out["detail"] == "signature failed at seq 3: signature: crypto: ed25519 signature mismatch"


def test_all_chains_summary_when_intact(engine, actor):
    assert engine.audit_verify_all_chains() == '{"all_ok":true,"breaks":[],"tenants_checked":0,"total_entries_walked":0}'
    append_chain(engine, actor, "a", 3)
    append_chain(engine, actor, "b", 5)
    assert json.loads(engine.audit_verify_all_chains()) == {
        "all_ok": True, "breaks": [], "tenants_checked": 2, "total_entries_walked": 8}


@pytest.mark.parametrize("args, message", [
    (("", 0, None), "invalid argument: tenant_id must be non-empty"),
    (("t", 0, None), "invalid argument: from_sequence must be >= 1"),
    (("t", 1, 0), "invalid argument: to_sequence (0) < from_sequence (1)"),
])
def test_verify_argument_errors(engine, args, message):
    raises(rodad_ovizara.Permanent, message, engine.audit_verify_chain, *args)


# ---------------------------------------------------------------------------------------------
# Chain head, current tree head, listing, lineage

def test_next_chain_position(engine, actor):
    genesis = '{"next_sequence_number":1,"prev_hash":"' + "0" * 64 + '"}'
    assert engine.audit_next_chain_position("t") == genesis
    assert engine.audit_next_chain_position(" ") == genesis
    entries = append_chain(engine, actor, "t", 5)
    pos = json.loads(engine.audit_next_chain_position(tenant_id="t"))
    assert pos == {"next_sequence_number": 6, "prev_hash": base64.b64decode(entries[-1]["entry_hash"]).hex()}
    raises(ValueError, "audit_invalid_argument", engine.audit_next_chain_position, "")
    raises(ValueError, "audit_invalid_argument", engine.current_sth, "")


def test_listing_pages_without_loss_or_repeat(engine, actor):
    same = "2026-01-02T03:04:05.500Z"
    entries = append_chain(engine, actor, "t", 7, recorded_at=same)
    append_chain(engine, actor, "u", 2)
    seen, cursor = [], None
    while True:
        page = json.loads(engine.audit_list_entries(json.dumps({"tenant_id": "t"}), cursor, 3))
        seen += [e["entry_id"] for e in page["items"]]
        if "next_cursor" not in page:
            assert len(page["items"]) < 3
            break
        assert list(page["next_cursor"]) == ["version", "last_ts", "last_id"]
        assert page["next_cursor"]["last_ts"] == "2026-01-02T03:04:05.500Z"
        cursor = json.dumps(page["next_cursor"])
    assert seen == sorted((e["entry_id"] for e in entries), reverse=True)
    one = json.loads(engine.audit_list_entries('{"tenant_id":"t","subject_id":"trace-1","action_type":"system_event",'
                                               '"recorded_after":"2026-01-02T05:04:05.5+02:00",'
                                               '"recorded_before":"2026-01-02T03:04:05.5Z"}', None, 10000))
    assert len(one["items"]) == 7 and "next_cursor" not in one
    assert one["items"][0] == json.loads(json.dumps(sorted(entries, key=lambda e: e["entry_id"])[-1])) | {
        "recorded_at": "2026-01-02T03:04:05.500Z"}
    assert engine.audit_list_entries('{"tenant_id":"nobody"}', None, 1) == '{"items":[]}'


@pytest.mark.parametrize("filter_json, cursor_json, limit, cls, message", [
    ('{"tenant_id":""}', None, 0, rodad_ovizara.Permanent,
     "invalid argument: tenant_id is required (AV-51 — no cross-tenant reads)"),
    ('{"tenant_id":"t"}', None, 0, rodad_ovizara.Permanent, "invalid argument: limit must be in [1, 10000], got 0"),
    ('{"tenant_id":"t"}', None, 10001, rodad_ovizara.Permanent,
     "invalid argument: limit must be in [1, 10000], got 10001"),
    ('{"tenant_id":"t"}', '{"version":"V1","last_ts":"2026-01-01T00:00:00Z","last_id":"x"}', 5,
     rodad_ovizara.Permanent, "invalid argument: AuditCursor version V1 unsupported (expected v1)"),
])
def test_listing_errors(engine, filter_json, cursor_json, limit, cls, message):
    raises(cls, message, engine.audit_list_entries, filter_json, cursor_json, limit)


@pytest.mark.parametrize("filter_json, cursor_json, prefix", [
    ("{}", None, "AuditFilter decode: missing field `tenant_id`"),
    ('{"tenant_id":"t"}', '{"version":"v1","last_id":""}', "AuditCursor decode: missing field `last_ts`"),
    ('{"tenant_id":"t"}', "null", "AuditCursor decode: invalid type: null"),
])
def test_listing_decode_errors(engine, filter_json, cursor_json, prefix):
    with pytest.raises(ValueError) as exc:
        engine.audit_list_entries(filter_json, cursor_json, 5)
    assert str(exc.value).startswith(prefix)


def test_lineage_proof(published, actor):
    engine, db = published
    assert engine.audit_chain_proof("trace-x") == '{"trace_id":"trace-x","entries":[]}'
    entries, prev = [], ZERO
    for seq in range(1, 8):
        e = actor.entry("T", seq, prev, subject_id="trace-x" if seq in (3, 6) else f"s{seq}")
        engine.audit_record_entry(json.dumps(e))
        prev = base64.b64decode(e["entry_hash"])
        entries.append(e)
    proof = json.loads(engine.audit_chain_proof(trace_id="trace-x"))
    assert list(proof) == ["trace_id", "entries", "head_signature"]
    assert [x["sequence_number"] for x in proof["entries"]] == [1, 2, 3]
    assert "prev_hash" not in proof["entries"][0]
    for x, e in zip(proof["entries"], entries):
        assert list(x)[:5] == ["sequence_number", "tenant_id", "action_type", "timestamp", "row_hash"]
        assert x["row_hash"] == base64.b64decode(e["entry_hash"]).hex()
        assert x["timestamp"] == e["recorded_at"]
        if x["sequence_number"] > 1:
            assert x["prev_hash"] == base64.b64decode(e["prev_hash"]).hex()
    assert json.loads(proof["head_signature"])["tree_size"] == 7


def test_a_trace_named_by_two_tenants_has_no_lineage(published, actor):
    engine, db = published
    prev = ZERO
    for seq in range(1, 5):
        e = actor.entry("victim", seq, prev, subject_id="trace-v" if seq == 4 else f"s{seq}")
        engine.audit_record_entry(json.dumps(e))
        prev = base64.b64decode(e["entry_hash"])
    proof = json.loads(engine.audit_chain_proof("trace-v"))
    assert [(x["tenant_id"], x["sequence_number"]) for x in proof["entries"]] == [("victim", n) for n in range(1, 5)]
    # Another tenant names the trace at its own first position, which is no earlier than the
    # victim's fourth: the proof refuses rather than list either chain.
    append_chain(engine, Actor(), "mallory", 1, subject_id="trace-v")
    raises(RuntimeError, 'audit_chain_proof: trace "trace-v" is named by audit entries of more than one tenant: '
           '"mallory", "victim"', engine.audit_chain_proof, "trace-v")
    # Traces that one tenant alone names keep their lineage.
    assert [x["sequence_number"] for x in json.loads(engine.audit_chain_proof("s2"))["entries"]] == [1, 2]
    intruder = Actor()
    for n in range(8):
        append_chain(engine, intruder, f"t{n}", 1, subject_id="trace-v")
    raises(RuntimeError, 'audit_chain_proof: trace "trace-v" is named by audit entries of more than one tenant: '
           '"mallory", "t0", "t1", "t2", "t3", "t4", "t5", "t6" and others', engine.audit_chain_proof, "trace-v")


def test_text_signatures(engine):
    for name, sig in [("audit_canonicalize_for_hash", "($self, entry_json)"),
                      ("audit_canonicalize_for_signing", "($self, entry_json)"),
                      ("audit_record_entry", "($self, entry_json)"),
                      ("audit_verify_chain", "($self, tenant_id, from_sequence, to_sequence)"),
                      ("audit_verify_all_chains", "($self)"),
                      ("audit_list_entries", "($self, filter_json, cursor_json, limit)"),
                      ("audit_next_chain_position", "($self, tenant_id)"),
                      ("audit_chain_proof", "($self, trace_id)"),
                      ("current_sth", "($self, tenant_id)")]:
        assert getattr(rodad_ovizara.Engine, name).__text_signature__ == sig
    with pytest.raises(TypeError):
        engine.audit_verify_chain("t", 1)
    with pytest.raises(TypeError):
        engine.audit_list_entries(None, None, 1)


def test_boot_self_check_logs_breaks(db, actor, capfd):
    import time
    engine = rodad_ovizara.Engine(db.dsn, "test-key")
    append_chain(engine, actor, "t", 3)
    rodad_ovizara.reset_engine()
    db.execute(f"UPDATE {db.table('reruzuver', 'audit_log')} SET entry_hash = ? WHERE sequence_number = 2", (bytes(32),))
    engine = rodad_ovizara.Engine(db.dsn, "test-key")
    err = logged_by_the_boot_check(capfd)
    assert "nuvra-persist: boot audit self-check found chain breaks" in err
    assert "tenants=1 breaks=1" in err
    assert "tenant_id=t at_sequence=2 reason=EntryHashMismatch" in err
    # the engine serves calls whatever the check found
    assert json.loads(engine.audit_next_chain_position("t"))["next_sequence_number"] == 4


LONG_CHAIN = 100_000
LOG_COLUMNS = ("entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind, subject_id, payload, "
               "prev_hash, entry_hash, recorded_at, signature, signing_key_id, signature_verified, vazariv_row_hash")


@pytest.fixture(scope="module")
def long_chain(tmp_path_factory):
    """A chain of LONG_CHAIN entries of tenant "big", as rows of the audit log, valid but for the
    last entry's hash, so that a walk of it ends in a warning. Signing it takes seconds: it is made
    once per run, by whichever worker asks first, and read from its file by the others."""
    shared = tmp_path_factory.getbasetemp()
    if os.environ.get("PYTEST_XDIST_WORKER"):
        shared = shared.parent  # the run's folder, above every worker's own
    path = shared / f"long-chain-{LONG_CHAIN}.pickle"
    with open(shared / "long-chain.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not path.exists():
            made = path.with_suffix(".part")
            made.write_bytes(pickle.dumps(signed_long_chain()))
            made.rename(path)
        return pickle.loads(path.read_bytes())


# The oracle's canonical form of the long chain's entries, keys in byte order, entry_hash and
# prev_hash filled in per entry.
LONG_CHAIN_FORM = ('{{"action_type":"system_event","actor_id":"{a}","entry_hash":"{h}","entry_id":"{i}",'
                   '"payload":{{"n":{n}}},"prev_hash":"{p}","recorded_at":"2026-01-02T03:04:05.123456Z",'
                   '"sequence_number":{n},"subject_id":"s","subject_kind":"trace","tenant_id":"big"}}')


def long_chain_form(row):
    """The hash form (the bytes its leaf keeps) of one row of the long chain."""
    return LONG_CHAIN_FORM.format(a=row[3], h="", i=row[0], n=row[1], p=b64(row[8])).encode()


def long_chain_leaf(row):
    return hashlib.sha256(b"\x00" + long_chain_form(row)).digest()


def signed_long_chain(size=LONG_CHAIN):
    key = Ed25519PrivateKey.from_private_bytes(bytes(range(1, 33)))
    actor_id = b64(key.public_key().public_bytes_raw())
    form = LONG_CHAIN_FORM
    first = Actor(bytes(range(1, 33))).entry("big", 1, ZERO, subject_id="s", entry_id=str(uuid.UUID(int=1)))
    assert form.format(a=actor_id, h="", i=first["entry_id"], n=1, p=b64(ZERO)).encode() == hash_form(first)
    rows, prev = [], ZERO
    for n in range(1, size + 1):
        entry_id, prev_text = str(uuid.UUID(int=n)), b64(prev)
        entry_hash = hashlib.sha256(form.format(a=actor_id, h="", i=entry_id, n=n, p=prev_text).encode()).digest()
        signature = b64(key.sign(form.format(a=actor_id, h=b64(entry_hash), i=entry_id, n=n, p=prev_text).encode()))
        rows.append((entry_id, n, "big", actor_id, "system_event", "trace", "s", '{"n":%d}' % n, prev, entry_hash,
                     "2026-01-02T03:04:05.123456Z", signature, actor_id, True, "h"))
        prev = entry_hash
    assert rows[0][11] == first["signature"]
    rows[-1] = rows[-1][:9] + (bytes(32),) + rows[-1][10:]
    return rows


@pytest.mark.long
def test_the_boot_check_lets_calls_through_between_its_pages(db, long_chain, capfd):
    # The check walks 10^5 entries, seconds of signature checks, to the break at the last. Calls
    # made meanwhile are served between its pages, each after at most one page's wait: a walk that
    # held the connection for longer (or let it go only as it logged) keeps a call waiting.
    bulk_insert(db, db.table("reruzuver", "audit_log"), LOG_COLUMNS, long_chain)
    capfd.readouterr()
    engine = rodad_ovizara.Engine(db.dsn, "test-key")
    waits = []

    def call():
        started = time.monotonic()
        assert json.loads(engine.audit_next_chain_position("big"))["next_sequence_number"] == LONG_CHAIN + 1
        waits.append(time.monotonic() - started)

    call()
    reported = f"nuvra-persist: audit chain break tenant_id=big at_sequence={LONG_CHAIN} reason=EntryHashMismatch"
    err = capfd.readouterr().err
    assert reported not in err, "the check ended before any call could meet it"
    deadline = time.monotonic() + 600
    while reported not in err:
        assert time.monotonic() < deadline
        # A pause between calls leaves the walk its core: calls back to back would only take
        # turns with it, each wait still measured from a call made while the walk runs.
        time.sleep(0.002)
        call()
        err += capfd.readouterr().err
    assert waits[0] < 0.1, f"the first call after the open waited {waits[0]:.3f} s"
    assert max(waits) < 1.0, f"a call waited {max(waits):.3f} s behind the walk"
    assert len(waits) >= 50, len(waits)


@pytest.mark.long
def test_a_close_ends_the_boot_check_within_a_page(db, long_chain, capfd):
    # Closed while the check walks 10^5 entries, the engine does not wait for the walk: the check
    # stops without reporting, where waiting for it would have let it reach the break at the end.
    bulk_insert(db, db.table("reruzuver", "audit_log"), LOG_COLUMNS, long_chain)
    rodad_ovizara.Engine(db.dsn, "test-key")
    time.sleep(0.5)
    rodad_ovizara.reset_engine()
    time.sleep(0.2)
    assert "nuvra-persist: boot audit self-check" not in capfd.readouterr().err
    # The next open walks the whole chain again, to its end.
    engine = rodad_ovizara.Engine(db.dsn, "test-key")
    err, deadline = "", time.monotonic() + 600
    while "nuvra-persist: audit chain break" not in err:
        assert time.monotonic() < deadline
        time.sleep(0.1)
        err += capfd.readouterr().err
    assert f"tenant_id=big at_sequence={LONG_CHAIN} reason=EntryHashMismatch" in err
    assert json.loads(engine.audit_next_chain_position("big"))["next_sequence_number"] == LONG_CHAIN + 1


# ---------------------------------------------------------------------------------------------
# Trust-grant projection

def grant_payload(grantee, expires_at=None, scope="s"):
    p = {"grantee_key": grantee, "purpose": "technical", "scope": scope, "rationale": "because"}
    if expires_at:
        p["expires_at"] = expires_at
    return p


def grants(db):
    return db.execute(f"SELECT grant_id, chain_event_id, revoked_at, revoked_by, tenant_id FROM "
                      f"{db.table('reruzuver', 'federation_trust_grants')}").fetchall()


def test_grant_entries_are_projected(store, actor):
    from test_schema import insert_key
    engine, db = store
    # Rows name keys by their directory ids; the granter is the key holding the entry's signer.
    insert_key(db, "actor-key", pubkey=b64(actor.public))
    insert_key(db, "grantee")
    kw = dict(subject_kind="trust_grant", action_type="trust_granted")
    e1 = append_chain(engine, actor, "t", 1, payload=grant_payload("grantee"), **kw)
    [(grant_id, event, revoked_at, revoked_by, tenant)] = grants(db)
    assert (event, revoked_at, revoked_by, tenant) == (1, None, None, "t")
    prev = base64.b64decode(e1[-1]["entry_hash"])
    e2 = append_chain(engine, actor, "t", 1, start=2, prev=prev,
                      payload=grant_payload("grantee", "2020-01-01T00:00:00Z"), **kw)
    [(same_id, event, revoked_at, revoked_by, _)] = grants(db)
    assert str(same_id) == str(grant_id) and event == 2 and revoked_at is not None and revoked_by == "actor-key"
    prev = base64.b64decode(e2[-1]["entry_hash"])
    e3 = append_chain(engine, actor, "t", 1, start=3, prev=prev, payload=grant_payload("grantee"), **kw)
    [(_, event, revoked_at, revoked_by, _)] = grants(db)
    assert (event, revoked_at, revoked_by) == (3, None, None)
    # another subject kind is not projected, whatever its action
    prev = base64.b64decode(e3[-1]["entry_hash"])
    append_chain(engine, actor, "t", 1, start=4, prev=prev, payload=grant_payload("grantee", scope="other"),
                 action_type="trust_granted")
    assert len(grants(db)) == 1


def test_first_grant_with_a_past_expiry(store, actor):
    from test_schema import insert_key
    engine, db = store
    insert_key(db, "actor-key", pubkey=b64(actor.public))
    insert_key(db, "grantee")
    append_chain(engine, actor, "t", 1, payload=grant_payload("grantee", "2020-01-01T00:00:00Z"),
                 subject_kind="trust_grant")
    [(_, _, revoked_at, revoked_by, _)] = grants(db)
    # Revoked on insert on both back-ends alike.
    assert revoked_at is not None and revoked_by == "actor-key"


def test_grant_projection_refusals(store, actor):
    from test_schema import insert_key
    engine, db = store
    kw = dict(subject_kind="trust_grant")
    # Signed by a key the directory does not hold: kept in the chain, not projected.
    e = actor.entry("t", 1, ZERO, payload=grant_payload("grantee"), **kw)
    engine.audit_record_entry(json.dumps(e))
    assert grants(db) == []
    insert_key(db, "actor-key", pubkey=b64(actor.public))
    cases = [
        ({"purpose": "technical", "scope": "s", "rationale": "r"}, "trust_grant: payload deserialize: missing field `grantee_key`"),
        (grant_payload(b64(actor.public)), "trust_grant: self-grant rejected (granter == grantee)"),
        (grant_payload("actor-key"), "trust_grant: self-grant rejected (granter == grantee)"),
        (grant_payload("unknown"), "trust_grant: UPSERT federation_trust_grants: "),
    ]
    prev = base64.b64decode(e["entry_hash"])
    for payload, prefix in cases:
        e = actor.entry("t", 2, prev, payload=payload, **kw)
        with pytest.raises(rodad_ovizara.Permanent) as exc:
            engine.audit_record_entry(json.dumps(e))
        assert str(exc.value).startswith(prefix)
    # The entry and its grant row commit together or not at all.
    assert json.loads(engine.audit_next_chain_position("t"))["next_sequence_number"] == 2
    assert grants(db) == []


@pytest.mark.parametrize("entry_id", ["8C9F2B1E-3A4D-4E5F-9A0B-1C2D3E4F5A6B", "8c9f2b1e3a4d4e5f9a0b1c2d3e4f5a6b",
                                      "not-a-uuid"])
def test_entry_ids_that_would_not_hash_the_same(engine, actor, entry_id):
    # Refused on both back-ends alike, though SQLite could keep the text as written: one id, one form.
    e = actor.entry("t", 1, ZERO, entry_id=entry_id)
    with pytest.raises(rodad_ovizara.Permanent) as exc:
        engine.audit_record_entry(json.dumps(e))
    if entry_id == "not-a-uuid":
        assert str(exc.value).startswith("invalid argument: entry_id parse: ")
    else:
        assert str(exc.value) == "invalid argument: entry_id must be a lowercase hyphenated UUID"
    assert json.loads(engine.audit_next_chain_position("t"))["next_sequence_number"] == 1
    # The same id in the one form both give back is taken.
    honest = None if entry_id == "not-a-uuid" else str(uuid.UUID(entry_id))
    engine.audit_record_entry(json.dumps(actor.entry("t", 1, ZERO, entry_id=honest)))
    assert json.loads(engine.audit_verify_chain("t", 1, None))["outcome"] == {"outcome": "ok"}


def documented_actions():
    doc = rodad_ovizara.Engine.audit_record_entry.__doc__
    listed = re.search(r"action_type: one of ([a-z_, ]+);", doc)
    assert listed, doc
    return listed.group(1).split(", ")


def test_documented_actions_are_stored_alike(engine, actor):
    actions = documented_actions()
    assert len(actions) == 25 and "trust_granted" in actions
    prev = ZERO
    for seq, action in enumerate(actions, start=1):
        e = actor.entry("t", seq, prev, action_type=action)
        engine.audit_record_entry(json.dumps(e))
        prev = base64.b64decode(e["entry_hash"])
    page = json.loads(engine.audit_list_entries('{"tenant_id":"t"}', None, 100))
    assert sorted(x["action_type"] for x in page["items"]) == sorted(actions)


@pytest.mark.parametrize("action", ["tool_call", "not_a_listed_action", "System_Event", "system_event ", ""])
def test_an_action_outside_the_vocabulary_is_refused_alike(engine, actor, action):
    # Refused by the engine before the transaction, the same on both back-ends, so a chain
    # written on one can move to the other.
    e = actor.entry("t", 1, ZERO, action_type=action)
    raises(rodad_ovizara.Permanent, f'invalid argument: action_type "{action}" is not an audit action (one of: '
           f'{", ".join(documented_actions())})', engine.audit_record_entry, json.dumps(e))
    assert engine.audit_next_chain_position("t") == '{"next_sequence_number":1,"prev_hash":"' + "0" * 64 + '"}'


def test_an_entry_stored_with_another_action_stays_readable(store, actor):
    # A row an earlier build let in with a token outside the list is read, listed and verified as
    # before, and the chain goes on after it.
    engine, db = store
    first = actor.entry("t", 1, ZERO, action_type="tool_call")
    log = db.table("reruzuver", "audit_log")
    if db.kind == "postgres":
        db.execute(f"ALTER TABLE {log} DROP CONSTRAINT audit_log_action_type_check")
    db.execute(f"INSERT INTO {log} ({LOG_COLUMNS}) VALUES ({', '.join('?' * 15)})",
               (first["entry_id"], 1, "t", first["actor_id"], "tool_call", "trace", "trace-1", '{"n":1}', ZERO,
                base64.b64decode(first["entry_hash"]), first["recorded_at"], first["signature"], first["actor_id"],
                True, first["signature"]))
    if db.kind == "postgres":
        actions = ", ".join(f"'{a}'" for a in documented_actions())
        db.execute(f"ALTER TABLE {log} ADD CONSTRAINT audit_log_action_type_check CHECK (action_type IN ({actions})) "
                   "NOT VALID")
    append_chain(engine, actor, "t", 1, start=2, prev=base64.b64decode(first["entry_hash"]))
    page = json.loads(engine.audit_list_entries('{"tenant_id":"t"}', None, 10))
    by_seq = {x["sequence_number"]: x for x in page["items"]}
    assert sorted(by_seq) == [1, 2] and by_seq[2]["action_type"] == "system_event"
    assert by_seq[1] == first
    assert json.loads(engine.audit_verify_chain("t", 1, None))["outcome"] == {"outcome": "ok"}


def test_a_long_log_stays_whole_across_checkpoints_and_a_reopen(published, identity, actor):
    # Long enough for the SQLite write-ahead log to be checkpointed many times over while the
    # chain grows, by the store's worker and by the committing connection; the reopen starts from
    # what the store holds, with no frontier in memory.
    from test_trust_grants import consistency

    engine, db = published
    entries = append_chain(engine, actor, "t", 150)
    rodad_ovizara.reset_engine()
    engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
    entries += append_chain(engine, actor, "t", 20, start=151, prev=base64.b64decode(entries[-1]["entry_hash"]))
    leaves = [leaf_hash(e) for e in entries]

    v = json.loads(engine.audit_verify_chain("t", 1, None))
    assert v["entries_walked"] == 170 and v["outcome"] == {"outcome": "ok"}
    rows = db.execute(f"SELECT leaf_index, chain_event_id, leaf_hash FROM {merkle(db, 'merkle_leaves')} "
                      "WHERE tenant_id = 't' ORDER BY leaf_index").fetchall()
    assert [(r[0], r[1], bytes(r[2])) for r in rows] == [(i, i + 1, h) for i, h in enumerate(leaves)]
    sizes = db.execute(f"SELECT tree_size FROM {merkle(db, 'merkle_sth_log')} WHERE tenant_id = 't' "
                       "ORDER BY tree_size").fetchall()
    assert [r[0] for r in sizes] == list(range(1, 171))
    head = json.loads(engine.current_sth("t"))
    root = bytes(head["root_hash"])
    assert head["tree_size"] == 170 and root == rfc6962_root(leaves)
    LOCAL_PUBLIC.verify(bytes(head["signature"]["classical"]["signature"]),
                        sth_signing_bytes("tenant:t", 170, root, head["timestamp"]))
    for old in (1, 100, 150, 151):
        proof = json.loads(engine.trust_grant_consistency_proof("t", old, 170))["proof_hashes"]
        assert [bytes(h) for h in proof] == consistency(old, leaves)


def node(left, right):
    return hashlib.sha256(b"\x01" + left + right).digest()


def test_a_rewritten_newest_head_is_neither_trusted_nor_passed(published, identity, actor, capfd):
    # One UPDATE gives the newest head invented subtrees of the right shape and their fold as its
    # root. The next open does not go on from them, nor past them (that head's signature does not
    # verify: a break, as a deleted head is), and verification reports the head, whose root is not
    # the root of the leaves it covers.
    import os

    engine, db = published
    entries = append_chain(engine, actor, "t", 6)
    small, large = os.urandom(32), os.urandom(32)  # the subtrees of 2 and 4 leaves, smallest first
    db.execute(f"UPDATE {merkle(db, 'merkle_sth_log')} SET frontier = ?, root_hash = ? WHERE tenant_id = 't' AND "
               "tree_size = 6", (small + large, node(large, small)))
    rodad_ovizara.reset_engine()
    engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
    nxt = actor.entry("t", 7, base64.b64decode(entries[-1]["entry_hash"]))
    raises(rodad_ovizara.Permanent, "chain integrity: the tree head of size 6 of tenant t does not verify under the "
           "engine's keys: the stored chain is broken (restore the store from a copy taken before it was changed)",
           engine.audit_record_entry, json.dumps(nxt))
    raises(RuntimeError, "audit_merkle", engine.current_sth, "t")
    assert [r[0] for r in db.execute(f"SELECT COUNT(*) FROM {merkle(db, 'merkle_leaves')} WHERE tenant_id = 't'")] \
        == [6]
    detail = "tree head of size 6 does not match the leaves it covers"
    assert json.loads(engine.audit_verify_chain("t", 1, None)) == {
        "tenant_id": "t", "from_sequence": 1, "to_sequence": 6, "entries_walked": 6,
        "outcome": {"outcome": "break", "at_sequence": 6, "reason": "tree_head_mismatch", "detail": detail}}
    assert json.loads(engine.audit_verify_chain("t", 6, 6))["outcome"]["reason"] == "tree_head_mismatch"
    # A newest head that is not the engine's holds every range to it.
    assert json.loads(engine.audit_verify_chain("t", 1, 5))["outcome"]["reason"] == "tree_head_mismatch"
    assert json.loads(engine.audit_verify_all_chains())["breaks"] == [
        {"at_sequence": 6, "reason": f"TreeHeadMismatch: {detail}", "tenant_id": "t"}]


@pytest.mark.long
def test_a_long_log_is_folded_once_per_open_and_held_to_its_head(published, identity, actor, long_chain):
    # 10^5 leaves written behind the engine, with their entries and no head: the first append proves
    # every one of them once (each leaf records its entry, whose hash and signature hold) and signs a
    # head over them, and later appends go on from that fold. A reopen folds the stored leaves once:
    # one stored leaf overwritten below the newest head no longer gives its root, so every reopen
    # refuses to sign on from it, and verification reports the leaf.
    engine, db = published
    leaves_table = merkle(db, "merkle_leaves")
    rows = long_chain[:-1]  # the last entry's hash is spoiled
    bulk_insert(db, db.table("reruzuver", "audit_log"), LOG_COLUMNS, rows)
    leaves = [long_chain_leaf(r) for r in rows]
    bulk_insert(db, leaves_table, "tenant_id, leaf_index, chain_event_id, leaf_hash, canonical_bytes, leaf_serialized",
                [("big", i, r[1], hashlib.sha256(b"\x00" + c).digest(), c, b"")
                 for i, (r, c) in enumerate(zip(rows, (long_chain_form(r) for r in rows)))])

    def append(engine, seq, prev):
        e = actor.entry("big", seq, prev)
        engine.audit_record_entry(json.dumps(e))
        leaves.append(leaf_hash(e))
        head = json.loads(engine.current_sth("big"))
        assert head["tree_size"] == len(leaves) and bytes(head["root_hash"]) == rfc6962_root(leaves)
        return base64.b64decode(e["entry_hash"])

    n = len(rows)
    prev = append(engine, n + 1, rows[-1][9])  # proves the leaves once
    for seq in range(n + 2, n + 5):
        prev = append(engine, seq, prev)
    db.execute(f"UPDATE {leaves_table} SET leaf_hash = ? WHERE tenant_id = 'big' AND leaf_index = 1", (bytes(32),))
    for _ in range(2):
        rodad_ovizara.reset_engine()
        engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
        raises(rodad_ovizara.Permanent, f"chain integrity: the Merkle log of tenant big does not give the root of its "
               f"tree head of size {n + 4}: the stored chain is broken (restore the store from a copy taken before it "
               "was changed)", append, engine, n + 5, prev)
        raises(RuntimeError, "audit_merkle", engine.current_sth, "big")
        assert db.execute(f"SELECT COUNT(*) FROM {leaves_table} WHERE tenant_id = 'big'").fetchone()[0] == len(leaves)
    assert json.loads(engine.audit_verify_chain("big", 1, None))["outcome"] == {
        "outcome": "break", "at_sequence": n + 1, "reason": "tree_head_mismatch",
        "detail": f"tree head of size {n + 1} does not match the leaves it covers"}


# ---------------------------------------------------------------------------------------------
# Entries written behind the engine past its newest head: each is proven before a head covers it

def write_behind(db, e, leaf=None):
    """Entry `e` stored as a row of the audit log by a direct writer, with leaf `leaf` (its hash)
    at its place when given."""
    db.execute(f"INSERT INTO {db.table('reruzuver', 'audit_log')} ({LOG_COLUMNS}) VALUES ({', '.join('?' * 15)})",
               (e["entry_id"], e["sequence_number"], "t", e["actor_id"], e["action_type"], e["subject_kind"],
                e["subject_id"], json.dumps(e["payload"], separators=(",", ":")), base64.b64decode(e["prev_hash"]),
                base64.b64decode(e["entry_hash"]), e["recorded_at"], e["signature"], e["actor_id"], True,
                e["signature"]))
    if leaf is not None:
        db.execute(f"INSERT INTO {merkle(db, 'merkle_leaves')} (tenant_id, leaf_index, chain_event_id, leaf_hash, "
                   "canonical_bytes, leaf_serialized) VALUES ('t', ?, ?, ?, ?, ?)",
                   (e["sequence_number"] - 1, e["sequence_number"], leaf, hash_form(e), b""))


def misstated_hash(author, prev):
    # Signed by its author over an entry_hash that is not its hash.
    e = author.entry("t", 3, prev)
    e["entry_hash"] = b64(hashlib.sha256(b"another entry").digest())
    e["signature"] = b64(author.key.sign(signing_form(e)))
    return e


# What a direct writer stores as entry 3 (its leaf: none, its own, or another entry's) and why the
# append of entry 4 over it is refused; None where it is a genuine entry, which the append proves
# and covers.
BEHIND_THE_HEAD = [
    ("genuine", lambda author, prev: author.entry("t", 3, prev), None, None),
    ("genuine with its leaf", lambda author, prev: author.entry("t", 3, prev), "own", None),
    ("hash misstated", misstated_hash, None, "entry 3 of tenant t is not proven: entry 3 does not hash to its "
     "entry_hash"),
    ("hash misstated with its leaf", misstated_hash, "own", "leaf 2 of tenant t is not proven: entry 3 does not hash "
     "to its entry_hash"),
    ("unlinked", lambda author, prev: author.entry("t", 3, hashlib.sha256(b"elsewhere").digest()), None,
     "entry 3 of tenant t is not proven: entry 3 does not link to entry 2"),
    ("unlinked with its leaf", lambda author, prev: author.entry("t", 3, hashlib.sha256(b"elsewhere").digest()), "own",
     "leaf 2 of tenant t is not proven: entry 3 does not link to entry 2"),
    ("another entry's leaf", lambda author, prev: author.entry("t", 3, prev), "another",
     "leaf 2 of the Merkle log of tenant t does not record entry 3"),
]


@pytest.mark.parametrize("name, make, leaf, refusal", BEHIND_THE_HEAD, ids=[c[0] for c in BEHIND_THE_HEAD])
def test_an_entry_written_past_the_newest_head_is_proven_before_a_head_covers_it(published, identity, actor, name, make,
                                                                                 leaf, refusal):
    # The author's key is its own (any actor may sign an entry), so only the entry's hash, its link
    # and its leaf tell a forged entry 3 from a genuine one.
    engine, db = published
    entries = append_chain(engine, actor, "t", 2)
    author = Actor()
    e = make(author, base64.b64decode(entries[-1]["entry_hash"]))
    other = author.entry("t", 3, base64.b64decode(entries[-1]["entry_hash"]), payload={"n": -3})
    write_behind(db, e, {None: None, "own": leaf_hash(e), "another": leaf_hash(other)}[leaf])
    nxt = actor.entry("t", 4, base64.b64decode(e["entry_hash"]))
    tables = [merkle(db, t) for t in ("merkle_leaves", "merkle_sth_log")] + [db.table("reruzuver", "audit_log")]

    def stored():
        return [db.execute(f"SELECT COUNT(*) FROM {t} WHERE tenant_id = 't'").fetchone()[0] for t in tables]

    if refusal is None:
        engine.audit_record_entry(json.dumps(nxt))
        head = json.loads(engine.current_sth("t"))
        assert head["tree_size"] == 4
        assert bytes(head["root_hash"]) == rfc6962_root([leaf_hash(x) for x in entries + [e, nxt]])
        assert json.loads(engine.audit_verify_chain("t", 1, None))["outcome"] == {"outcome": "ok"}
        return
    before = stored()
    message = f"chain integrity: {refusal}: the stored chain is broken (restore the store from a copy taken before it " \
              "was changed)"
    raises(rodad_ovizara.Permanent, message, engine.audit_record_entry, json.dumps(nxt))
    assert stored() == before
    # Refused again after a reopen, which holds no fold of its own.
    rodad_ovizara.reset_engine()
    engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
    raises(rodad_ovizara.Permanent, message, engine.audit_record_entry, json.dumps(nxt))
    assert stored() == before


# The subtrees a head keeps beside its signed fields, rewritten: the one before its last leaf, or the
# one an older head keeps after its last leaf (which stands in where the newer keeps none).
FRONTIER_REWRITES = [
    ("before the newest head's last leaf", [("frontier_before_last", 6, hashlib.sha256(b"a").digest() * 2)]),
    ("after the head below's last leaf",
     [("frontier_before_last", 6, None), ("frontier", 5, hashlib.sha256(b"b").digest() * 2)]),
]


@pytest.mark.parametrize("name, rewrites", FRONTIER_REWRITES, ids=[c[0] for c in FRONTIER_REWRITES])
def test_a_rewritten_frontier_is_folded_past_and_the_log_goes_on(published, identity, actor, name, rewrites):
    # The subtrees are no signed field: an open that finds them not giving the head's root folds
    # the stored leaves instead, and every later append and serve goes on as before.
    engine, db = published
    entries = append_chain(engine, actor, "t", 6)
    for column, size, value in rewrites:
        db.execute(f"UPDATE {merkle(db, 'merkle_sth_log')} SET {column} = ? WHERE tenant_id = 't' AND tree_size = ?",
                   (value, size))
    for n in (7, 8):
        rodad_ovizara.reset_engine()
        engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
        if n == 8:
            assert json.loads(engine.current_sth("t"))["tree_size"] == 7
        entries += append_chain(engine, actor, "t", 1, start=n, prev=base64.b64decode(entries[-1]["entry_hash"]))
        head = json.loads(engine.current_sth("t"))
        assert head["tree_size"] == n
        assert bytes(head["root_hash"]) == rfc6962_root([leaf_hash(x) for x in entries])
    assert json.loads(engine.audit_verify_chain("t", 1, None))["outcome"] == {"outcome": "ok"}


# ---------------------------------------------------------------------------------------------
# A chain rewritten behind the engine, heads and all

def forge_from(db, entries, first):
    """As one who can write the database but not read the key folder: tenant t's entries from
    `first` on re-signed under another key with new payloads and linked again, their leaves
    rewritten to match, and the stored heads of those sizes given the roots of the forged leaves,
    their signatures left as the engine wrote them. The chain as it now stands."""
    forger, log, leaves, heads = Actor(), db.table("reruzuver", "audit_log"), merkle(db, "merkle_leaves"), \
        merkle(db, "merkle_sth_log")
    chain = entries[:first - 1]
    for e in entries[first - 1:]:
        seq = e["sequence_number"]
        f = forger.entry("t", seq, base64.b64decode(chain[-1]["entry_hash"]), payload={"n": -seq},
                         entry_id=e["entry_id"], recorded_at=e["recorded_at"])
        db.execute(f"UPDATE {log} SET actor_id = ?, payload = ?, prev_hash = ?, entry_hash = ?, signature = ?, "
                   "signing_key_id = ?, vazariv_row_hash = ? WHERE tenant_id = 't' AND sequence_number = ?",
                   (f["actor_id"], json.dumps(f["payload"], separators=(",", ":")), base64.b64decode(f["prev_hash"]),
                    base64.b64decode(f["entry_hash"]), f["signature"], f["actor_id"], f["signature"], seq))
        (serialized,) = db.execute(f"SELECT leaf_serialized FROM {leaves} WHERE tenant_id = 't' AND leaf_index = ?",
                                   (seq - 1,)).fetchone()
        leaf = json.loads(bytes(serialized))
        leaf["entry"] = f
        db.execute(f"UPDATE {leaves} SET leaf_hash = ?, canonical_bytes = ?, leaf_serialized = ? WHERE tenant_id = 't' "
                   "AND leaf_index = ?", (leaf_hash(f), hash_form(f), json.dumps(leaf).encode(), seq - 1))
        chain.append(f)
    for size in range(first, len(entries) + 1):
        db.execute(f"UPDATE {heads} SET root_hash = ? WHERE tenant_id = 't' AND tree_size = ?",
                   (rfc6962_root([leaf_hash(x) for x in chain[:size]]), size))
    return chain


def other_identity(tmp_path, identity, classical=True, pqc=True):
    """`identity` with new seeds in another folder: both (a new key folder) or the ML-DSA-65 one."""
    folder = tmp_path / "other-keys"
    folder.mkdir(exist_ok=True)
    changed = dict(identity)
    for kind, path_key, replace in (("ed", "local_key_path", classical), ("pqc", "local_pqc_key_path", pqc)):
        if replace:
            seed = folder / f"{kind}.seed"
            seed.write_bytes(os.urandom(32))
            seed.chmod(0o600)
            changed[path_key] = str(seed)
    return changed


ALTERED = "tree head of size 3 is not the engine's: its signature does not verify under the engine's keys it names: " \
          "it was altered after it was signed"


@pytest.mark.parametrize("rewritten", [False, True], ids=["untouched", "rewritten"])
def test_a_chain_rewritten_with_its_heads_is_broken_at_the_first_head_not_signed(published, identity, actor, capfd,
                                                                                  rewritten):
    engine, db = published
    entries = append_chain(engine, actor, "t", 5)
    append_chain(engine, actor, "other", 2, subject_id="trace-2")
    rodad_ovizara.reset_engine()
    chain = forge_from(db, entries, 3) if rewritten else entries
    capfd.readouterr()
    engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
    breaking = {"outcome": "break", "at_sequence": 3, "reason": "tree_head_mismatch", "detail": ALTERED}
    if rewritten:
        report = logged_by_the_boot_check(capfd)
        assert "nuvra-persist: boot audit self-check found chain breaks tenants=2 breaks=1" in report, report
        assert f"tenant_id=t at_sequence=3 reason=TreeHeadMismatch: {ALTERED}" in report, report
    v = json.loads(engine.audit_verify_chain("t", 1, None))
    assert v["entries_walked"] == 5 and v["outcome"] == (breaking if rewritten else {"outcome": "ok"}), v
    # Heads above the engine's newest hold every range to them.
    assert json.loads(engine.audit_verify_chain("t", 1, 2))["outcome"]["outcome"] == ("break" if rewritten else "ok")
    summary = json.loads(engine.audit_verify_all_chains())
    assert summary["all_ok"] is not rewritten
    assert summary["breaks"] == ([{"at_sequence": 3, "reason": f"TreeHeadMismatch: {ALTERED}", "tenant_id": "t"}]
                                 if rewritten else [])
    # The forged head is handed out neither as the tenant's head nor with a lineage.
    if rewritten:
        raises(RuntimeError, "audit_merkle", engine.current_sth, "t")
        assert "head_signature" not in json.loads(engine.audit_chain_proof("trace-1"))
    else:
        assert json.loads(engine.current_sth("t"))["tree_size"] == 5
        head = json.loads(json.loads(engine.audit_chain_proof("trace-1"))["head_signature"])
        assert head["tree_size"] == 5
    # The next append goes on from no forged head: it is refused as a break and stores nothing.
    if rewritten:
        nxt = actor.entry("t", 6, base64.b64decode(chain[-1]["entry_hash"]))
        raises(rodad_ovizara.Permanent, "chain integrity: the tree head of size 5 of tenant t does not verify under "
               "the engine's keys: the stored chain is broken (restore the store from a copy taken before it was "
               "changed)", engine.audit_record_entry, json.dumps(nxt))
        assert json.loads(engine.audit_next_chain_position("t"))["next_sequence_number"] == 6
        raises(RuntimeError, "audit_merkle", engine.current_sth, "t")
        assert json.loads(engine.audit_verify_chain("t", 1, None))["outcome"] == breaking
        return
    chain += append_chain(engine, actor, "t", 1, start=6, prev=base64.b64decode(chain[-1]["entry_hash"]))
    head = json.loads(engine.current_sth("t"))
    assert head["tree_size"] == 6 and bytes(head["root_hash"]) == rfc6962_root([leaf_hash(e) for e in chain])
    assert json.loads(engine.audit_verify_chain("t", 1, None))["outcome"] == (breaking if rewritten else {"outcome": "ok"})
    assert json.loads(engine.audit_verify_all_chains())["all_ok"] is not rewritten
    if not rewritten:  # the boot check, long done, found nothing
        assert "found chain breaks" not in capfd.readouterr().err


@pytest.mark.parametrize("verifier", ["keyless", "new key folder"])
def test_heads_the_verifier_holds_no_key_for(published, identity, actor, tmp_path, verifier):
    # An engine without keys holds each head to the keys it names; one with other keys than those
    # that signed the store's heads finds none of them its own, and says so.
    engine, db = published
    entries = append_chain(engine, actor, "t", 5)
    rodad_ovizara.reset_engine()
    keys = {} if verifier == "keyless" else other_identity(tmp_path, identity)
    engine = rodad_ovizara.Engine(db.dsn, "test-key", **keys)
    v = json.loads(engine.audit_verify_chain("t", 1, None))
    if verifier == "keyless":
        assert v["outcome"] == {"outcome": "ok"}
        assert json.loads(engine.current_sth("t"))["tree_size"] == 5
        forge_from(db, entries, 3)
        assert json.loads(engine.audit_verify_chain("t", 1, None))["outcome"] == {
            "outcome": "break", "at_sequence": 3, "reason": "tree_head_mismatch",
            "detail": "tree head of size 3 is not the engine's: it does not verify under the keys it names"}
        raises(RuntimeError, "audit_merkle", engine.current_sth, "t")
        return
    own = engine.local_public_key_b64()
    assert v["outcome"] == {
        "outcome": "break", "at_sequence": 1, "reason": "tree_head_mismatch",
        "detail": f"tree head of size 1 is not the engine's: it is signed with Ed25519 key "
                  f"{b64(LOCAL_PUBLIC.public_bytes_raw())}, which this engine does not hold (it holds {own}); none "
                  "of the tenant's tree heads is signed with the keys this engine holds, so it was started with keys "
                  "other than those that signed this store's heads"}, v
    raises(RuntimeError, "audit_merkle", engine.current_sth, "t")


@pytest.mark.parametrize("replaced", [False, True], ids=["untouched", "signed by another identity"])
def test_an_engine_with_its_ed25519_key_alone_holds_heads_to_it(published, identity, actor, tmp_path, capfd,
                                                               replaced):
    # Where the store's chain, leaves and heads are replaced by those an engine of other keys wrote,
    # an engine holding the Ed25519 key alone, which signs no head itself, still tells the heads are
    # not its own: each verifies under the keys it names, but its Ed25519 half is another key.
    engine, db = published
    append_chain(engine, actor, "t", 3)
    rodad_ovizara.reset_engine()
    other = None
    if replaced:
        for table in (db.table("reruzuver", "audit_log"), merkle(db, "merkle_leaves"), merkle(db, "merkle_sth_log")):
            db.execute(f"DELETE FROM {table} WHERE tenant_id = 't'")
        engine = rodad_ovizara.Engine(db.dsn, "test-key", **other_identity(tmp_path, identity))
        other = engine.local_public_key_b64()
        append_chain(engine, Actor(), "t", 3, payload={"n": -1})
        rodad_ovizara.reset_engine()
    classical = {k: identity[k] for k in ("local_key_id", "local_key_path")}
    capfd.readouterr()
    engine = rodad_ovizara.Engine(db.dsn, "test-key", **classical)
    v = json.loads(engine.audit_verify_chain("t", 1, None))
    if not replaced:
        assert v["outcome"] == {"outcome": "ok"}
        assert json.loads(engine.audit_verify_all_chains())["all_ok"] is True
        assert json.loads(engine.current_sth("t"))["tree_size"] == 3
        assert json.loads(json.loads(engine.audit_chain_proof("trace-1"))["head_signature"])["tree_size"] == 3
        return
    own = engine.local_public_key_b64()
    detail = (f"tree head of size 1 is not the engine's: it is signed with Ed25519 key {other}, which this engine "
              f"does not hold (it holds {own}); none of the tenant's tree heads is signed with the keys this engine "
              "holds, so it was started with keys other than those that signed this store's heads")
    assert v["outcome"] == {"outcome": "break", "at_sequence": 1, "reason": "tree_head_mismatch", "detail": detail}
    report = logged_by_the_boot_check(capfd)
    assert f"tenant_id=t at_sequence=1 reason=TreeHeadMismatch: {detail}" in report, report
    assert json.loads(engine.audit_verify_all_chains())["breaks"] == [
        {"at_sequence": 1, "reason": f"TreeHeadMismatch: {detail}", "tenant_id": "t"}]
    raises(RuntimeError, "audit_merkle", engine.current_sth, "t")
    assert "head_signature" not in json.loads(engine.audit_chain_proof("trace-1"))


@pytest.mark.parametrize("tampered", [False, True])
@pytest.mark.parametrize("publishing", [False, True], ids=["plain", "publishing"])
def test_a_tail_at_the_largest_sequence_number_has_no_successor(db, identity, actor, tampered, publishing):
    engine = rodad_ovizara.Engine(db.dsn, "test-key", **(identity if publishing else {}))
    entries = append_chain(engine, actor, "t", 3)
    last = 2**63 - 1
    if tampered:
        db.execute(f"UPDATE {db.table('reruzuver', 'audit_log')} SET sequence_number = ? WHERE tenant_id = 't' AND "
                   "sequence_number = 3", (last,))
    nxt = actor.entry("t", 4, base64.b64decode(entries[-1]["entry_hash"]))
    if not tampered:
        engine.audit_record_entry(json.dumps(nxt))
        assert json.loads(engine.audit_next_chain_position("t"))["next_sequence_number"] == 5
        return
    refusal = f"chain integrity: sequence_number {last} of tenant t has no successor: the stored chain is broken"
    for seq in (4, last):
        raises(rodad_ovizara.Permanent, refusal, engine.audit_record_entry,
               json.dumps(actor.entry("t", seq, base64.b64decode(entries[-1]["entry_hash"]))))
    raises(ValueError, "audit_chain_integrity", engine.audit_next_chain_position, "t")
    assert db.execute(f"SELECT COUNT(*) FROM {db.table('reruzuver', 'audit_log')}").fetchone()[0] == 3
    assert json.loads(engine.audit_verify_chain("t", 1, None))["outcome"] == {
        "outcome": "break", "at_sequence": last, "reason": "sequence_gap", "detail": f"expected 3 got {last}"}


# ---------------------------------------------------------------------------------------------
# A log cut back behind a genuine head: the engine's own signature over leaves the store no longer
# holds is no head of the log it holds, and nothing is built on it.

HEAD_COLUMNS = "root_hash, signed_at, signature_blob, frontier, frontier_before_last"


LEAF_COLUMNS = "chain_event_id, leaf_hash, canonical_bytes, leaf_serialized"


def saved_row(db, table, key, value, columns, tenant):
    """The `columns` of the Merkle `table`'s row of `tenant` whose `key` is `value`."""
    return db.execute(f"SELECT {columns} FROM {merkle(db, table)} WHERE tenant_id = ? AND {key} = ?",
                      (tenant, value)).fetchone()


def put_row_back(db, table, key, value, columns, row, tenant):
    sets = ", ".join(f"{c.strip()} = ?" for c in columns.split(","))
    db.execute(f"UPDATE {merkle(db, table)} SET {sets} WHERE tenant_id = ? AND {key} = ?", (*row, tenant, value))


def head_row(db, size, tenant="t"):
    return saved_row(db, "merkle_sth_log", "tree_size", size, HEAD_COLUMNS, tenant)


def put_head_back(db, size, row, tenant="t"):
    put_row_back(db, "merkle_sth_log", "tree_size", size, HEAD_COLUMNS, row, tenant)


def leaf_row(db, index, tenant="t"):
    return saved_row(db, "merkle_leaves", "leaf_index", index, LEAF_COLUMNS, tenant)


def put_leaf_back(db, index, row, tenant="t"):
    put_row_back(db, "merkle_leaves", "leaf_index", index, LEAF_COLUMNS, row, tenant)


def cut_tail(db, first, last, tenant="t", heads=False):
    """Entries `first`..`last` deleted with their leaves (and, with `heads`, their heads)."""
    db.execute(f"DELETE FROM {db.table('reruzuver', 'audit_log')} WHERE tenant_id = ? AND sequence_number >= ? AND "
               "sequence_number <= ?", (tenant, first, last))
    db.execute(f"DELETE FROM {merkle(db, 'merkle_leaves')} WHERE tenant_id = ? AND leaf_index >= ? AND "
               "leaf_index <= ?", (tenant, first - 1, last - 1))
    if heads:
        db.execute(f"DELETE FROM {merkle(db, 'merkle_sth_log')} WHERE tenant_id = ? AND tree_size >= ?",
                   (tenant, first))


def stale_head_kept(reopen, db, actor, entries):
    # Entry 5 and its leaf deleted, the genuine head of size 5 kept.
    cut_tail(db, 5, 5)
    return entries[:4], 5


def stale_head_of_another_branch(reopen, db, actor, entries):
    # Entry 5 and its leaf deleted with its head, an honest 5' appended (by another process: the
    # one that signed head 5 signs no other), and the genuine head of size 5 of the first branch
    # put back in place of the head over 5'.
    old = head_row(db, 5)
    cut_tail(db, 5, 5, heads=True)
    chain = entries[:4] + append_chain(reopen(), actor, "t", 1, start=5,
                                       prev=base64.b64decode(entries[3]["entry_hash"]),
                                       payload={"n": "other branch"})
    put_head_back(db, 5, old)
    return chain, 5


def stale_heads_past_an_even_size(reopen, db, actor, entries):
    # The lasting form: entries 5 and 6 cut with their leaves and heads, honest 5' and 6' appended,
    # and the first branch's genuine heads 5 and 6 put back over them. A reopen finds a genuine head
    # of an even size, its stored frontier folding to its own root, that the leaves do not give.
    old = {size: head_row(db, size) for size in (5, 6)}
    cut_tail(db, 5, 6, heads=True)
    chain = entries[:4] + append_chain(reopen(), actor, "t", 2, start=5,
                                       prev=base64.b64decode(entries[3]["entry_hash"]),
                                       payload={"n": "other branch"})
    for size, row in old.items():
        put_head_back(db, size, row)
    return chain, 6


STALE_CASES = [
    ("untouched", None, None),
    ("head kept past its leaf", stale_head_kept,
     (5, "signed_tree_head_mismatch", "leaf 4 of the signed tree head of size 5 is missing")),
    ("head of another branch", stale_head_of_another_branch,
     (5, "tree_head_mismatch", "tree head of size 5 does not match the leaves it covers")),
    ("heads of another branch, even size", stale_heads_past_an_even_size,
     (5, "tree_head_mismatch", "tree head of size 5 does not match the leaves it covers")),
]


@pytest.mark.parametrize("name, tamper, found", STALE_CASES, ids=[c[0] for c in STALE_CASES])
def test_a_genuine_head_the_stored_leaves_do_not_give_is_a_break(published, identity, actor, capfd, name, tamper,
                                                                  found):
    engine, db = published
    entries = append_chain(engine, actor, "t", 6 if tamper is stale_heads_past_an_even_size else 5)
    append_chain(engine, actor, "other", 2, subject_id="trace-2")
    reopened_by_tamper = []

    def reopen():
        rodad_ovizara.reset_engine()
        reopened_by_tamper.append(rodad_ovizara.Engine(db.dsn, "test-key", **identity))
        return reopened_by_tamper[-1]

    chain, size = (entries, len(entries)) if tamper is None else tamper(reopen, db, actor, entries)
    engine = reopened_by_tamper[-1] if reopened_by_tamper else engine
    log, leaves, heads = db.table("reruzuver", "audit_log"), merkle(db, "merkle_leaves"), merkle(db, "merkle_sth_log")

    def stored():
        return [db.execute(f"SELECT COUNT(*) FROM {t} WHERE tenant_id = 't'").fetchone()[0] for t in (log, leaves, heads)]

    before = stored()
    # Every answer holds on the engine that signed the heads, and after a reopen, where the first
    # append folds the stored leaves afresh.
    for reopened in (False, True):
        if reopened:
            rodad_ovizara.reset_engine()
            capfd.readouterr()
            engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
        v = json.loads(engine.audit_verify_chain("t", 1, None))
        summary = json.loads(engine.audit_verify_all_chains())
        nxt = actor.entry("t", len(chain) + 1, base64.b64decode(chain[-1]["entry_hash"]))
        if found is None:
            assert v["outcome"] == {"outcome": "ok"} and summary["all_ok"] is True
            assert json.loads(engine.current_sth("t"))["tree_size"] == len(chain)
            assert json.loads(json.loads(engine.audit_chain_proof("trace-1"))["head_signature"])["tree_size"] == len(chain)
            engine.audit_record_entry(json.dumps(nxt))
            chain.append(nxt)
            head = json.loads(engine.current_sth("t"))
            assert head["tree_size"] == len(chain)
            assert bytes(head["root_hash"]) == rfc6962_root([leaf_hash(e) for e in chain])
            continue
        at, reason, detail = found
        assert v["outcome"] == {"outcome": "break", "at_sequence": at, "reason": reason, "detail": detail}, v
        assert summary["all_ok"] is False
        assert summary["breaks"][0]["tenant_id"] == "t" and summary["breaks"][0]["at_sequence"] == at
        if reopened:
            name = "SignedTreeHeadMismatch" if reason == "signed_tree_head_mismatch" else "TreeHeadMismatch"
            assert f"tenant_id=t at_sequence={at} reason={name}: {detail}" in logged_by_the_boot_check(capfd)
        raises(RuntimeError, "audit_merkle", engine.current_sth, "t")
        assert "head_signature" not in json.loads(engine.audit_chain_proof("trace-1"))
        # The other tenant's chain is not touched.
        assert json.loads(engine.current_sth("other"))["tree_size"] == 2
        # The next append is refused as a break, alike on both back-ends, and stores nothing.
        detail = (f"the tree head of size {size} of tenant t covers leaves its Merkle log no longer holds (it holds "
                  f"{len(chain)})") if size > len(chain) else \
            f"the Merkle log of tenant t does not give the root of its tree head of size {size}"
        raises(rodad_ovizara.Permanent, f"chain integrity: {detail}: the stored chain is broken (restore the store "
               "from a copy taken before it was changed)", engine.audit_record_entry, json.dumps(nxt))
        assert stored() == before
        assert json.loads(engine.audit_next_chain_position("t"))["next_sequence_number"] == len(chain) + 1


def saved_copy(db, table, name, where, params):
    """The rows of `table` matching `where` copied aside into `name`, to be put back later."""
    db.execute(f"CREATE TABLE {name} AS SELECT * FROM {table} WHERE {where}", params)


def put_copy_back(db, table, name, where="1 = 1"):
    db.execute(f"INSERT INTO {table} SELECT * FROM {name} WHERE {where}")


def old_branch_put_back(db):
    # The first branch's head 6 (with the frontier it keeps), its leaf 5 and its entry 6, as they
    # were before the store was cut back to entry 3: each a genuine row of the engine or its actor.
    put_copy_back(db, merkle(db, "merkle_sth_log"), "saved_heads")
    put_copy_back(db, merkle(db, "merkle_leaves"), "saved_leaves", "leaf_index = 5")
    put_copy_back(db, db.table("reruzuver", "audit_log"), "saved_entries", "sequence_number = 6")


def old_branch_put_back_whole(db):
    # The first branch's leaves 3 to 5 and entries 4 to 6 put back in place of 4' and 5', with its
    # head 6: every leaf folds to head 6, which does not join head 5' before it.
    cut_tail(db, 4, 5)
    put_copy_back(db, merkle(db, "merkle_sth_log"), "saved_heads")
    put_copy_back(db, merkle(db, "merkle_leaves"), "saved_leaves")
    put_copy_back(db, db.table("reruzuver", "audit_log"), "saved_entries")


@pytest.mark.parametrize("put_back", [None, old_branch_put_back, old_branch_put_back_whole],
                         ids=["restored", "old branch's head put back", "old branch put back under head 5'"])
def test_a_head_of_another_branch_put_back_is_not_gone_on_from_after_a_reopen(published, identity, actor, put_back):
    # Heads 1 to 6, the store cut back to entry 3 (a restore) and gone on with 4' and 5'. The old
    # head 6, put back with its leaf and entry, is genuine and its kept frontier and last leaf give
    # its root, but it does not extend head 5' by the leaf between them: neither the running engine
    # nor a reopened one serves it or signs a head over it.
    engine, db = published
    entries = append_chain(engine, actor, "t", 6)
    saved_copy(db, merkle(db, "merkle_sth_log"), "saved_heads", "tenant_id = 't' AND tree_size = 6", ())
    saved_copy(db, merkle(db, "merkle_leaves"), "saved_leaves", "tenant_id = 't' AND leaf_index >= 3", ())
    saved_copy(db, db.table("reruzuver", "audit_log"), "saved_entries", "tenant_id = 't' AND sequence_number >= 4", ())
    cut_tail(db, 4, 6, heads=True)
    # The process that signed heads 4-6 signs no other heads of those sizes: another goes on.
    rodad_ovizara.reset_engine()
    engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
    chain = entries[:3] + append_chain(engine, actor, "t", 2, start=4, prev=base64.b64decode(entries[2]["entry_hash"]),
                                       payload={"n": "other branch"})
    if put_back:
        put_back(db)
    log, leaves, heads = db.table("reruzuver", "audit_log"), merkle(db, "merkle_leaves"), merkle(db, "merkle_sth_log")

    def stored():
        return [db.execute(f"SELECT COUNT(*) FROM {t} WHERE tenant_id = 't'").fetchone()[0] for t in (log, leaves, heads)]

    for reopened in (False, True):
        if reopened:
            rodad_ovizara.reset_engine()
            engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
        if put_back is None:
            head = json.loads(engine.current_sth("t"))
            assert head["tree_size"] == len(chain)
            assert bytes(head["root_hash"]) == rfc6962_root([leaf_hash(e) for e in chain])
            LOCAL_PUBLIC.verify(bytes(head["signature"]["classical"]["signature"]),
                                sth_signing_bytes("tenant:t", len(chain), bytes(head["root_hash"]), head["timestamp"]))
            chain += append_chain(engine, actor, "t", 1, start=len(chain) + 1,
                                  prev=base64.b64decode(chain[-1]["entry_hash"]))
            head = json.loads(engine.current_sth("t"))
            assert head["tree_size"] == len(chain)
            assert bytes(head["root_hash"]) == rfc6962_root([leaf_hash(e) for e in chain])
            LOCAL_PUBLIC.verify(bytes(head["signature"]["classical"]["signature"]),
                                sth_signing_bytes("tenant:t", len(chain), bytes(head["root_hash"]), head["timestamp"]))
            continue
        before = stored()
        raises(RuntimeError, "audit_merkle", engine.current_sth, "t")
        nxt = actor.entry("t", 7, base64.b64decode(entries[5]["entry_hash"]))
        with pytest.raises(rodad_ovizara.Permanent) as refused:
            engine.audit_record_entry(json.dumps(nxt))
        assert str(refused.value).startswith("chain integrity: "), refused.value
        assert str(refused.value).endswith(": the stored chain is broken (restore the store from a copy taken before "
                                           "it was changed)"), refused.value
        assert stored() == before
        assert db.execute(f"SELECT COUNT(*) FROM {heads} WHERE tenant_id = 't' AND tree_size = 7").fetchone()[0] == 0
        assert json.loads(engine.audit_verify_chain("t", 1, None))["outcome"]["outcome"] == "break"


@pytest.mark.parametrize("rewritten", [False, True], ids=["untouched", "a leaf behind both folds rewritten"])
def test_an_engine_goes_on_from_the_leaves_it_hashed_and_reads_only_those_added_since(published, identity, actor,
                                                                                        rewritten, capfd):
    # Two engines on one store, each with its own fold: each reads only the leaves the other added,
    # after the leaf where its own fold ends, so a leaf rewritten behind both is folded into no head
    # they sign; a reopen, which folds the stored leaves once, serves and signs on from no head they
    # no longer give, and the rewritten leaf is verification's to report.
    engine, db = published
    chain = append_chain(engine, actor, "t", 4)
    log = db.table("reruzuver", "audit_log")
    if rewritten:
        # The leaf is rewritten once the open's self-check has walked the store as it was (a break it
        # found would hold the tenant's appends in this process): the engine is opened again and the
        # check's end told by the break of another tenant's chain, whose entry is given another's
        # signature, and which is mended again before the reopen below.
        (marker,) = append_chain(engine, actor, "marker", 1)
        db.execute(f"UPDATE {log} SET signature = ? WHERE tenant_id = 'marker'", (chain[0]["signature"],))
        rodad_ovizara.reset_engine()
        capfd.readouterr()
        engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
        assert "tenant_id=marker at_sequence=1" in logged_by_the_boot_check(capfd)
        db.execute(f"UPDATE {log} SET signature = ? WHERE tenant_id = 'marker'", (marker["signature"],))
        # The reopened engine folds the log before the leaf is rewritten behind it.
        assert json.loads(engine.current_sth("t"))["tree_size"] == 4
    second = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
    chain += append_chain(second, actor, "t", 2, start=5, prev=base64.b64decode(chain[-1]["entry_hash"]))
    signed = [leaf_hash(e) for e in chain]
    leaves = merkle(db, "merkle_leaves")
    if rewritten:
        db.execute(f"UPDATE {leaves} SET leaf_hash = ? WHERE tenant_id = 't' AND leaf_index = 1", (bytes(32),))
    for writer, seq in ((engine, 7), (second, 8), (engine, 9)):
        chain += append_chain(writer, actor, "t", 1, start=seq, prev=base64.b64decode(chain[-1]["entry_hash"]))
        signed.append(leaf_hash(chain[-1]))
        for reader in (engine, second):
            head = json.loads(reader.current_sth("t"))
            assert head["tree_size"] == seq and bytes(head["root_hash"]) == rfc6962_root(signed)
    v = json.loads(engine.audit_verify_chain("t", 1, None))
    rodad_ovizara.reset_engine()
    capfd.readouterr()
    engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
    nxt = actor.entry("t", 10, base64.b64decode(chain[-1]["entry_hash"]))
    if not rewritten:
        assert v["outcome"] == {"outcome": "ok"}
        engine.audit_record_entry(json.dumps(nxt))
        assert json.loads(engine.current_sth("t"))["tree_size"] == 10
        return
    assert v["outcome"] == {"outcome": "break", "at_sequence": 2, "reason": "tree_head_mismatch",
                            "detail": "tree head of size 2 does not match the leaves it covers"}
    # The stored leaves do not give the newest head: it is not served, before or after the open's
    # self-check has reported the rewritten leaf, and no head is signed after it.
    raises(RuntimeError, "audit_merkle", engine.current_sth, "t")
    assert "tenant_id=t at_sequence=2 reason=TreeHeadMismatch" in logged_by_the_boot_check(capfd)
    raises(rodad_ovizara.Permanent, "chain integrity: the Merkle log of tenant t does not give the root of its tree "
           "head of size 9: the stored chain is broken (restore the store from a copy taken before it was changed)",
           engine.audit_record_entry, json.dumps(nxt))
    raises(RuntimeError, "audit_merkle", engine.current_sth, "t")
    assert json.loads(engine.audit_verify_chain("t", 1, None))["outcome"] == v["outcome"]


APPEND_IN_ANOTHER_PROCESS = """
import json, sys
import rodad_ovizara as ro
engine = ro.Engine(sys.argv[1], "test-key", **json.loads(sys.argv[2]))
for entry in json.loads(sys.argv[3]):
    engine.audit_record_entry(json.dumps(entry))
"""


def append_in_another_process(db, identity, entries):
    """`entries` appended by an engine of another process on the same store, whose fold is its own."""
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", APPEND_IN_ANOTHER_PROCESS, db.dsn, json.dumps(identity),
                           json.dumps(entries)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr


def chain_after(actor, tenant, start, n, prev):
    entries = []
    for seq in range(start, start + n):
        entries.append(actor.entry(tenant, seq, prev))
        prev = base64.b64decode(entries[-1]["entry_hash"])
    return entries


@pytest.mark.parametrize("rewritten", [None, 2, 5], ids=["untouched", "a leaf before the fold's end rewritten",
                                                        "a leaf another process appended rewritten"])
def test_a_fold_refused_against_the_engines_head_is_not_kept(published, identity, actor, rewritten, capfd):
    # As one who can write the database but not read the key folder: a leaf before the log's last
    # one is rewritten while an append catching up over another process's leaves folds it, then put
    # back. The refused fold is no fold of the log that head was signed over: once the leaf is back,
    # the engine goes on from the stored leaves as if nothing happened. The first append of an open
    # folds the stored leaves once: it meets the rewritten leaf below the newest head's last and
    # refuses, as verification reports it, and goes on once the leaf is back.
    engine, db = published
    chain = append_chain(engine, actor, "t", 4)
    chain += chain_after(actor, "t", 5, 4, base64.b64decode(chain[-1]["entry_hash"]))
    append_in_another_process(db, identity, chain[4:])
    signed = [leaf_hash(e) for e in chain]
    if rewritten == 2:  # the first append of a new open folds it
        # The leaf is rewritten once the open's self-check has walked the store as it was (a break
        # it found would hold the tenant's appends): its end is told by the break of another
        # tenant's chain, whose entry is given another's signature.
        append_chain(engine, actor, "marker", 1)
        db.execute(f"UPDATE {db.table('reruzuver', 'audit_log')} SET signature = ? WHERE tenant_id = 'marker'",
                   (chain[0]["signature"],))
        rodad_ovizara.reset_engine()
        capfd.readouterr()
        engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
        assert "tenant_id=marker at_sequence=1" in logged_by_the_boot_check(capfd)
    leaves = merkle(db, "merkle_leaves")
    nxt = actor.entry("t", 9, base64.b64decode(chain[-1]["entry_hash"]))
    if rewritten == 2:
        db.execute(f"UPDATE {leaves} SET leaf_hash = ? WHERE tenant_id = 't' AND leaf_index = 2", (bytes(32),))
        raises(rodad_ovizara.Permanent, "chain integrity: the Merkle log of tenant t does not give the root of its tree "
               "head of size 8: the stored chain is broken (restore the store from a copy taken before it was "
               "changed)", engine.audit_record_entry, json.dumps(nxt))
        raises(RuntimeError, "audit_merkle", engine.current_sth, "t")
        assert json.loads(engine.audit_verify_chain("t", 1, None))["outcome"] == {
            "outcome": "break", "at_sequence": 3, "reason": "tree_head_mismatch",
            "detail": "tree head of size 3 does not match the leaves it covers"}
        db.execute(f"UPDATE {leaves} SET leaf_hash = ? WHERE tenant_id = 't' AND leaf_index = 2", (signed[2],))
        assert json.loads(engine.audit_verify_chain("t", 1, None))["outcome"] == {"outcome": "ok"}
    elif rewritten is not None:
        db.execute(f"UPDATE {leaves} SET leaf_hash = ? WHERE tenant_id = 't' AND leaf_index = ?", (bytes(32), rewritten))
        raises(rodad_ovizara.Permanent, "chain integrity: the Merkle log of tenant t does not give the root of its tree "
               "head of size 8: the stored chain is broken (restore the store from a copy taken before it was "
               "changed)", engine.audit_record_entry, json.dumps(nxt))
        raises(RuntimeError, "audit_merkle", engine.current_sth, "t")
        db.execute(f"UPDATE {leaves} SET leaf_hash = ? WHERE tenant_id = 't' AND leaf_index = ?",
                   (signed[rewritten], rewritten))
    assert bytes(json.loads(engine.current_sth("t"))["root_hash"]) == rfc6962_root(signed)
    engine.audit_record_entry(json.dumps(nxt))
    signed.append(leaf_hash(nxt))
    head = json.loads(engine.current_sth("t"))
    assert head["tree_size"] == 9 and bytes(head["root_hash"]) == rfc6962_root(signed)
    assert json.loads(engine.audit_verify_chain("t", 1, None))["outcome"] == {"outcome": "ok"}


# The last leaf's entry: as written; its entry cut with the leaf and head kept; or the leaf pointed
# at an entry below the leaves before it (which would have the append write again the leaves of
# entries that have them).
BROKEN_LAST_LEAVES = {
    "untouched": None,
    "tail entry cut, its leaf and head kept": "leaf 4 of the Merkle log of tenant t records entry 5, which the chain "
                                              "(at 4) no longer holds",
    "last leaf pointed below the leaves before it": "leaf 4 of the Merkle log of tenant t records entry -7, which "
                                                    "cannot follow the 4 leaves before it",
}


@pytest.mark.parametrize("cut", list(BROKEN_LAST_LEAVES))
def test_an_append_over_a_leaf_past_the_tail_is_one_permanent_break(published, actor, cut):
    engine, db = published
    entries = append_chain(engine, actor, "t", 5)
    cuts_the_tail = cut == "tail entry cut, its leaf and head kept"
    if cuts_the_tail:
        delete_tail_entry(db, entries)
    elif cut != "untouched":
        db.execute(f"UPDATE {merkle(db, 'merkle_leaves')} SET chain_event_id = -7 WHERE tenant_id = 't' AND "
                   "leaf_index = 4")
    chain = entries[:4] if cuts_the_tail else entries
    nxt = actor.entry("t", len(chain) + 1, base64.b64decode(chain[-1]["entry_hash"]))
    if cut == "untouched":
        engine.audit_record_entry(json.dumps(nxt))
        assert json.loads(engine.current_sth("t"))["tree_size"] == 6
        return
    # The same class and words on both back-ends, however often it is sent: no caller retries a
    # broken chain for ever.
    for _ in range(2):
        raises(rodad_ovizara.Permanent, f"chain integrity: {BROKEN_LAST_LEAVES[cut]}: the stored chain is broken "
               "(restore the store from a copy taken before it was changed)", engine.audit_record_entry,
               json.dumps(nxt))
    assert json.loads(engine.audit_next_chain_position("t"))["next_sequence_number"] == len(chain) + 1
    assert db.execute(f"SELECT COUNT(*) FROM {merkle(db, 'merkle_leaves')} WHERE tenant_id = 't'").fetchone()[0] == 5


# ---------------------------------------------------------------------------------------------
# The directory row the engine's heads are held to is one the engine stands behind

class Posing:
    """A row under `key_id` holding `ed_pub` beside a stranger's ML-DSA-65 key."""

    def __init__(self, key_id, ed_pub, stranger):
        self.key_id, self.ed_pub, self.ml_pub, self.ml = key_id, ed_pub, stranger.ml_pub, stranger.ml


@pytest.mark.parametrize("filed", [False, True], ids=["no row", "a stranger's row under the engine's key id"])
def test_a_strangers_row_under_the_engines_key_id_is_never_consulted(published, identity, actor, capfd, filed):
    from test_federation_keys import Key, record, text
    from test_trust_grants import GRANTEE

    engine, db = published
    engine.put_public_key(text(record(GRANTEE)))
    entries = append_chain(engine, actor, "t", 2)
    if filed:
        stranger = Key(41, "stranger-key")
        engine.put_public_key(text(record(stranger)))
        posing = Posing(engine.local_derived_key_id(), engine.local_public_key_b64(), stranger)
        assert engine.put_public_key(text(record(posing, scrubber=stranger))) is None
    rodad_ovizara.reset_engine()
    capfd.readouterr()
    engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
    assert json.loads(engine.audit_verify_chain("t", 1, None))["outcome"] == {"outcome": "ok"}
    assert json.loads(engine.audit_verify_all_chains())["all_ok"] is True
    assert json.loads(engine.current_sth("t"))["tree_size"] == 2
    append_chain(engine, actor, "t", 1, start=3, prev=base64.b64decode(entries[-1]["entry_hash"]))
    assert json.loads(engine.current_sth("t"))["tree_size"] == 3
    if filed:  # the engine's own grants go on, named by its key id
        receipt = json.loads(engine.grant_trust("g", GRANTEE.key_id, "technical", "*", None, ""))
        assert receipt["sth"]["tree_size"] == 1
    assert json.loads(engine.audit_verify_all_chains())["all_ok"] is True
    assert "found chain breaks" not in capfd.readouterr().err  # the boot check, long done, found nothing


# Before the engine registers, its key id is filed holding its Ed25519 key beside another ML-DSA-65
# key: signed by that Ed25519 key (whoever holds the classical key alone), refused, as it would
# read as the engine's own row; vouched for by a stranger (the control), stored and never taken
# for the engine's. Either way the engine's own registration takes its key id with both its keys,
# its chain verifies and its appends and grants go on.
@pytest.mark.parametrize("filed", ["signed-by-its-ed25519-key", "vouched-by-a-stranger"])
def test_a_row_holding_the_engines_ed25519_key_beside_another_never_holds_its_heads(published, identity, actor,
                                                                                  filed):
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    from test_federation_keys import Key, record, stored, text
    from test_trust_grants import GRANTEE

    engine, db = published
    engine.put_public_key(text(record(GRANTEE)))
    entries = append_chain(engine, actor, "t", 2)
    stranger = Key(41, "stranger-key")
    engine.put_public_key(text(record(stranger)))
    posing = Key(41, engine.local_derived_key_id())
    posing.ed, posing.ed_pub = Ed25519PrivateKey.from_private_bytes(bytes(range(32))), engine.local_public_key_b64()
    if filed == "signed-by-its-ed25519-key":
        raises(ValueError, "federation_invalid_argument", engine.put_public_key, text(record(posing)))
    else:
        assert engine.put_public_key(text(record(posing, scrubber=stranger))) is None
    rodad_ovizara.reset_engine()
    engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
    own = engine.register_self_federation_key("node", "node-1")
    assert stored(engine, own)["pubkey_ml_dsa_65_base64"] == engine.local_pqc_public_key_b64()
    assert json.loads(engine.audit_verify_chain("t", 1, None))["outcome"] == {"outcome": "ok"}
    assert json.loads(engine.current_sth("t"))["tree_size"] == 2
    append_chain(engine, actor, "t", 1, start=3, prev=base64.b64decode(entries[-1]["entry_hash"]))
    assert json.loads(engine.current_sth("t"))["tree_size"] == 3
    assert json.loads(engine.grant_trust("g", GRANTEE.key_id, "technical", "*", None, ""))["sth"]["tree_size"] == 1
    assert json.loads(engine.audit_verify_all_chains())["all_ok"] is True


SWAPS = [
    ("untouched", None),
    ("Ed25519 key swapped", "pubkey_ed25519_base64"),
    ("ML-DSA-65 key swapped", "pubkey_ml_dsa_65_base64"),
]


@pytest.mark.parametrize("verifier", ["hybrid", "Ed25519 alone"])
@pytest.mark.parametrize("name, column", SWAPS, ids=[c[0] for c in SWAPS])
def test_the_engines_own_row_holds_its_heads_whichever_keys_it_holds(published, identity, actor, verifier, name,
                                                                      column):
    from test_federation_keys import Key

    engine, db = published
    me = engine.register_self_federation_key("node", "node-1")
    append_chain(engine, actor, "t", 2)
    rodad_ovizara.reset_engine()
    other = Key(42, "other")
    if column:
        db.execute(f"UPDATE {db.table('reruzuver', 'federation_keys')} SET {column} = ? WHERE key_id = ?",
                   (other.ed_pub if column == "pubkey_ed25519_base64" else other.ml_pub, me))
    keys = identity if verifier == "hybrid" else {k: identity[k] for k in ("local_key_id", "local_key_path")}
    engine = rodad_ovizara.Engine(db.dsn, "test-key", **keys)
    v = json.loads(engine.audit_verify_chain("t", 1, None))
    if column is None:
        assert v["outcome"] == {"outcome": "ok"}
        assert json.loads(engine.audit_verify_all_chains())["all_ok"] is True
        assert json.loads(engine.current_sth("t"))["tree_size"] == 2
        return
    assert v["outcome"]["outcome"] == "break" and v["outcome"]["reason"] == "tree_head_mismatch", v
    assert "it is signed with keys the directory does not hold: the directory holds " in v["outcome"]["detail"], v
    assert json.loads(engine.audit_verify_all_chains())["all_ok"] is False
    raises(RuntimeError, "audit_merkle", engine.current_sth, "t")


# Columns the reads that open an append return, retyped under a running engine: the session's
# prepared reads no longer match the tables, and the append still goes in, once.
RETYPED = [
    ("federation_keys", "scrub_key_id", "VARCHAR(600)"),
    ("merkle_sth_log", "signed_at", "TIMESTAMPTZ(6)"),
]


@pytest.mark.parametrize("backend", ["postgres"])
@pytest.mark.parametrize("table, column, retyped", RETYPED, ids=[r[0] for r in RETYPED])
def test_an_append_after_a_table_under_its_prepared_reads_changed_goes_in_once(published, actor, table, column,
                                                                              retyped):
    engine, db = published
    engine.register_self_federation_key("node", "node-1")
    entries = append_chain(engine, actor, "t", 3)
    # A change of the column's type the prepared statements cannot outlive ("cached plan must not
    # change result type"), to a type whose text reads back the same.
    db.execute(f"ALTER TABLE reruzuver.{table} ALTER COLUMN {column} TYPE {retyped}")
    nxt = actor.entry("t", 4, base64.b64decode(entries[-1]["entry_hash"]))
    engine.audit_record_entry(json.dumps(nxt))
    assert json.loads(engine.current_sth("t"))["tree_size"] == 4
    assert db.execute("SELECT COUNT(*) FROM reruzuver.audit_log WHERE tenant_id = 't'").fetchone()[0] == 4
    assert json.loads(engine.audit_verify_all_chains())["all_ok"] is True


def ml_dsa_key_name(b64_key):
    return "ML-DSA-65 key sha256:" + hashlib.sha256(base64.b64decode(b64_key)).hexdigest()[:16]


# The engine's own row changed behind it: the column, and what the refusal says it holds and was given.
CHANGED_ROWS = [
    ("pubkey_ml_dsa_65_base64", lambda other, engine: (ml_dsa_key_name(other.ml_pub),
                                                       ml_dsa_key_name(engine.local_pqc_public_key_b64()))),
    ("pubkey_ed25519_base64", lambda other, engine: (f"Ed25519 key {other.ed_pub}",
                                                     f"Ed25519 key {engine.local_public_key_b64()}")),
]


@pytest.mark.parametrize("column, named", CHANGED_ROWS, ids=["ML-DSA-65 key", "Ed25519 key"])
def test_a_change_of_the_engines_row_by_another_connection_is_met_by_the_next_append(published, actor, column,
                                                                                     named):
    # The engine stays open while another connection rewrites its row and then puts it back: each
    # next append meets the row as it stands, refused with nothing stored as a reopened engine
    # refuses it (the guard's refusal, with its remedy), then admitted.
    from test_federation_keys import Key

    engine, db = published
    me = engine.register_self_federation_key("node", "node-1")
    entries = append_chain(engine, actor, "t", 2)
    keys = db.table("reruzuver", "federation_keys")
    [(kept,)] = db.execute(f"SELECT {column} FROM {keys} WHERE key_id = ?", (me,)).fetchall()
    other = Key(43, "other")
    db.execute(f"UPDATE {keys} SET {column} = ? WHERE key_id = ?",
               (other.ml_pub if column == "pubkey_ml_dsa_65_base64" else other.ed_pub, me))

    def stored():
        return [db.execute(f"SELECT COUNT(*) FROM {merkle(db, table)} WHERE tenant_id = 't'").fetchone()[0]
                for table in ("merkle_leaves", "merkle_sth_log")]

    nxt = actor.entry("t", 3, base64.b64decode(entries[-1]["entry_hash"]))
    held, given = named(other, engine)
    for _ in range(2):
        raises(rodad_ovizara.Permanent, f"the store holds another key for this engine's key id {me}: its directory "
               f"row holds {held}, and this engine was started with {given}, so nothing is signed into the store with "
               "it; open the engine with the keys folder that holds that key (the data folder and seed files the store "
               "was written with)", engine.audit_record_entry, json.dumps(nxt))
        assert stored() == [2, 2]
        assert json.loads(engine.audit_next_chain_position("t"))["next_sequence_number"] == 3
    db.execute(f"UPDATE {keys} SET {column} = ? WHERE key_id = ?", (kept, me))
    engine.audit_record_entry(json.dumps(nxt))
    assert json.loads(engine.current_sth("t"))["tree_size"] == 3
    assert stored() == [3, 3]


@pytest.mark.parametrize("row", ["none", "its own", "a stranger's under its key id"])
def test_a_published_append_on_postgres_is_two_round_trips_whatever_row_its_heads_are_held_to(pg_relay, identity,
                                                                                             actor, row):
    # The tail with everything the checks read, then the writes with the COMMIT: reading the
    # engine's directory row costs an append no round trip of its own, and the newest head's
    # signature, needed only where the log does not give that head, is not read at all.
    from test_federation_keys import Key, record, text

    engine = rodad_ovizara.Engine(pg_relay.dsn, "test-key", **identity)
    if row == "its own":
        engine.register_self_federation_key("node", "node-1")
    elif row != "none":
        stranger = Key(41, "stranger-key")
        engine.put_public_key(text(record(stranger)))
        posing = Posing(engine.local_derived_key_id(), engine.local_public_key_b64(), stranger)
        assert engine.put_public_key(text(record(posing, scrubber=stranger))) is None
    entries = append_chain(engine, actor, "t", 2)
    counted = 5
    # The boot check's pages of heads read their signatures on a session of their own, and on a
    # slow machine inside the windows: only the appends' reads are counted.
    pg_relay.count("signature_blob FROM reruzuver.merkle_sth_log", unless="AND tree_size > $2")
    # The relay counts every session's round trips, the engine's own background work too, which a
    # slow machine can run inside a window: an extra round trip of the append's own would be in
    # every window, so the fewest any window took is the appends' own.
    windows = []
    for window in range(4):
        before = pg_relay.round_trips
        entries = append_chain(engine, actor, "t", counted, start=3 + window * counted,
                               prev=base64.b64decode(entries[-1]["entry_hash"]))
        windows.append(pg_relay.round_trips - before)
        if windows[-1] == 2 * counted:
            break
    assert min(windows) == 2 * counted, windows
    assert pg_relay.seen == 0
    assert json.loads(engine.current_sth("t"))["tree_size"] == 2 + counted * len(windows)


@pytest.mark.parametrize("junk", [False, True], ids=["as written", "a cosignature written beside the head"])
def test_an_audit_head_is_served_without_cosignatures_written_beside_it(published, actor, junk):
    engine, db = published
    append_chain(engine, actor, "t", 2, subject_id="trace-j")
    head = json.loads(engine.current_sth("t"))
    if junk:
        cosig = {"witness_id": "w", "signature": head["signature"],
                 "consistency_proof": {"prior_tree_size": 1, "prior_root_hash": head["root_hash"],
                                       "consistency_path": [head["root_hash"]]}}
        db.execute(f"UPDATE {merkle(db, 'merkle_sth_log')} SET witness_signatures = ? WHERE tenant_id = 't' AND "
                   "tree_size = 2", (json.dumps([cosig]),))
    served = [json.loads(engine.current_sth("t")),
              json.loads(json.loads(engine.audit_chain_proof("trace-j"))["head_signature"])]
    assert [h["witness_signatures"] for h in served] == [[], []]
    assert served[0] == head


# ---------------------------------------------------------------------------------------------
# The newest head and the leaf where a fold ended, as one who can write the database but not read
# the key folder leaves them

def spoil_head_of_a_branch(db, entries):
    # Entries 4-8 and their leaves rewritten into a branch, head 8 given head 7's signature.
    chain = forge_from(db, entries, 4)
    heads = merkle(db, "merkle_sth_log")
    (signature,) = db.execute(f"SELECT signature_blob FROM {heads} WHERE tenant_id = 't' AND tree_size = 7").fetchone()
    db.execute(f"UPDATE {heads} SET signature_blob = ? WHERE tenant_id = 't' AND tree_size = 8", (signature,))
    return chain, 8


def head_beside_the_engines(db, entries):
    # A head of size 9 written beside the engine's head 8, over no leaf the store holds.
    heads = merkle(db, "merkle_sth_log")
    db.execute(f"INSERT INTO {heads} (tenant_id, tree_size, root_hash, signed_at, signer_key_id, signature_blob, "
               f"witness_signatures, frontier) SELECT tenant_id, 9, ?, signed_at, signer_key_id, signature_blob, "
               f"witness_signatures, frontier FROM {heads} WHERE tenant_id = 't' AND tree_size = 8", (bytes(32),))
    return entries, 9


SPOILED_HEADS = [("untouched", None), ("a branch under a head given another's signature", spoil_head_of_a_branch),
                 ("a larger head beside the engine's", head_beside_the_engines)]


@pytest.mark.parametrize("reopened", [False, True], ids=["running", "reopened"])
@pytest.mark.parametrize("name, spoil", SPOILED_HEADS, ids=[c[0] for c in SPOILED_HEADS])
def test_a_newest_head_that_does_not_verify_is_gone_on_from_by_no_append(published, identity, actor, name, spoil,
                                                                        reopened):
    engine, db = published
    entries = append_chain(engine, actor, "t", 8)
    chain, size = (entries, 8) if spoil is None else spoil(db, entries)
    if reopened:
        rodad_ovizara.reset_engine()
        engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)

    def stored():
        return [db.execute(f"SELECT COUNT(*) FROM {merkle(db, t)} WHERE tenant_id = 't'").fetchone()[0]
                for t in ("merkle_leaves", "merkle_sth_log")]

    before = stored()
    nxt = actor.entry("t", 9, base64.b64decode(chain[-1]["entry_hash"]))
    if spoil is None:
        engine.audit_record_entry(json.dumps(nxt))
        head = json.loads(engine.current_sth("t"))
        assert head["tree_size"] == 9 and bytes(head["root_hash"]) == rfc6962_root([leaf_hash(e) for e in chain + [nxt]])
        return
    for _ in range(2):
        raises(rodad_ovizara.Permanent, f"chain integrity: the tree head of size {size} of tenant t does not verify "
               "under the engine's keys: the stored chain is broken (restore the store from a copy taken before it "
               "was changed)", engine.audit_record_entry, json.dumps(nxt))
        raises(RuntimeError, "audit_merkle", engine.current_sth, "t")
        assert stored() == before
    assert json.loads(engine.audit_verify_chain("t", 1, None))["outcome"]["reason"] == "tree_head_mismatch"


@pytest.mark.parametrize("forged", [False, True], ids=["entries kept", "entries re-signed"])
def test_heads_deleted_beneath_a_running_engine_let_it_sign_no_other_branch(published, actor, forged):
    # The engine signed heads 1-8; the heads above 4 are deleted. With the entries as they were, it
    # proves the entries past head 4 and goes on over the leaves it signed. With entries 5-8 and their
    # leaves re-signed under another key into a branch, the newest head left is genuine and the
    # entries past it verify, but the engine folded those leaves itself: it signs no head over them.
    engine, db = published
    entries = append_chain(engine, actor, "t", 8)
    db.execute(f"DELETE FROM {merkle(db, 'merkle_sth_log')} WHERE tenant_id = 't' AND tree_size >= 5")
    chain = forge_from(db, entries, 5) if forged else entries

    def stored():
        return [db.execute(f"SELECT COUNT(*) FROM {merkle(db, t)} WHERE tenant_id = 't'").fetchone()[0]
                for t in ("merkle_leaves", "merkle_sth_log")]

    nxt = actor.entry("t", 9, base64.b64decode(chain[-1]["entry_hash"]))
    if not forged:
        engine.audit_record_entry(json.dumps(nxt))
        head = json.loads(engine.current_sth("t"))
        assert head["tree_size"] == 9 and bytes(head["root_hash"]) == rfc6962_root([leaf_hash(e) for e in chain + [nxt]])
        return
    before = stored()
    for _ in range(2):
        raises(rodad_ovizara.Permanent, "chain integrity: the Merkle log of tenant t does not give the root of the 8 "
               "leaves this engine folded: the stored chain is broken (restore the store from a copy taken before it "
               "was changed)", engine.audit_record_entry, json.dumps(nxt))
        assert stored() == before
    head = json.loads(engine.current_sth("t"))
    assert head["tree_size"] == 4 and bytes(head["root_hash"]) == rfc6962_root([leaf_hash(e) for e in entries[:4]])


@pytest.mark.parametrize("cleared", [False, True], ids=["heads deleted", "heads deleted, frontiers cleared"])
def test_heads_deleted_above_part_of_the_log_slow_only_the_first_serve(published, actor, cleared):
    # A running engine's heads above 200 of its 1,200 leaves are deleted (and, cleared, every
    # frontier the heads keep). The first serve proves the 1,000 entries past the head left (and
    # folds its leaves); later serves of that head beside the same entries prove and fold nothing
    # again, so each costs a small part of the first.
    engine, db = published
    append_chain(engine, actor, "t", 1200)
    heads = merkle(db, "merkle_sth_log")
    db.execute(f"DELETE FROM {heads} WHERE tenant_id = 't' AND tree_size > 200")
    if cleared:
        db.execute(f"UPDATE {heads} SET frontier_before_last = NULL, frontier = NULL WHERE tenant_id = 't'")

    def serve():
        start = time.perf_counter()
        assert json.loads(engine.current_sth("t"))["tree_size"] == 200
        return time.perf_counter() - start

    first = serve()
    assert min(serve() for _ in range(7)) < first / 8


END_LEAF = [("untouched", None), ("with nobody else appending", 0), ("after another process appended", 2)]


@pytest.mark.parametrize("name, appended", END_LEAF, ids=[c[0] for c in END_LEAF])
def test_the_leaf_where_a_fold_ended_is_held_to_what_was_folded(published, identity, actor, name, appended, capfd):
    # The engine's fold ends at leaf 3; another process may append after it. The leaf is rewritten:
    # the engine that folded it refuses to go on from a log that no longer holds it, whatever came
    # after. A reopened engine folds the stored leaves once and meets it too, whether the newest
    # head ends on the leaf or past it, and verification reports the leaf. Where the leaf is below
    # the newest head's last, it is put back for the reopen and rewritten once the open's
    # self-check has walked the store as it was, so that the refusal met is the fold's, not a hold
    # of the check's report: the check's end is told by the break of another tenant's chain, whose
    # entry is given another's signature and mended once the check has reported it.
    engine, db = published
    chain = append_chain(engine, actor, "t", 4)
    if appended:
        chain += chain_after(actor, "t", 5, appended, base64.b64decode(chain[-1]["entry_hash"]))
        append_in_another_process(db, identity, chain[4:])
    leaves = merkle(db, "merkle_leaves")

    def stored():
        return [db.execute(f"SELECT COUNT(*) FROM {merkle(db, t)} WHERE tenant_id = 't'").fetchone()[0]
                for t in ("merkle_leaves", "merkle_sth_log")]

    nxt = actor.entry("t", len(chain) + 1, base64.b64decode(chain[-1]["entry_hash"]))
    if appended is None:
        engine.audit_record_entry(json.dumps(nxt))
        assert json.loads(engine.current_sth("t"))["tree_size"] == 5
        return
    (kept,) = db.execute(f"SELECT leaf_hash FROM {leaves} WHERE tenant_id = 't' AND leaf_index = 3").fetchone()

    def rewrite(leaf_hash):
        db.execute(f"UPDATE {leaves} SET leaf_hash = ? WHERE tenant_id = 't' AND leaf_index = 3", (leaf_hash,))

    rewrite(bytes(32))
    before = stored()
    refusal = (f"chain integrity: the Merkle log of tenant t does not give the root of its tree head of size "
               f"{len(chain)}: the stored chain is broken (restore the store from a copy taken before it was changed)")
    raises(rodad_ovizara.Permanent, refusal, engine.audit_record_entry, json.dumps(nxt))
    raises(RuntimeError, "audit_merkle", engine.current_sth, "t")
    assert stored() == before
    if appended:
        log = db.table("reruzuver", "audit_log")
        (marker,) = append_chain(engine, actor, "marker", 1)
        db.execute(f"UPDATE {log} SET signature = ? WHERE tenant_id = 'marker'", (chain[0]["signature"],))
        rewrite(kept)
    rodad_ovizara.reset_engine()
    capfd.readouterr()
    engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
    if appended:
        assert "tenant_id=marker at_sequence=1" in logged_by_the_boot_check(capfd)
        db.execute(f"UPDATE {log} SET signature = ? WHERE tenant_id = 'marker'", (marker["signature"],))
        rewrite(bytes(32))
    raises(rodad_ovizara.Permanent, refusal, engine.audit_record_entry, json.dumps(nxt))
    raises(RuntimeError, "audit_merkle", engine.current_sth, "t")
    assert stored() == before
    if not appended:
        return
    assert json.loads(engine.audit_verify_chain("t", 1, None))["outcome"] == {
        "outcome": "break", "at_sequence": 4, "reason": "tree_head_mismatch",
        "detail": "tree head of size 4 does not match the leaves it covers"}


@pytest.mark.parametrize("reopened", [False, True], ids=["running", "reopened"])
def test_leaf_indices_that_are_not_dense_are_a_break(published, identity, actor, reopened):
    engine, db = published
    entries = append_chain(engine, actor, "t", 5)
    leaves = merkle(db, "merkle_leaves")
    db.execute(f"UPDATE {leaves} SET leaf_index = 5 WHERE tenant_id = 't' AND leaf_index = 4")
    if reopened:
        rodad_ovizara.reset_engine()
        engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
    nxt = actor.entry("t", 6, base64.b64decode(entries[-1]["entry_hash"]))
    raises(rodad_ovizara.Permanent, "chain integrity: the leaf indices of the Merkle log of tenant t are not dense: the "
           "stored chain is broken (restore the store from a copy taken before it was changed)",
           engine.audit_record_entry, json.dumps(nxt))
    raises(RuntimeError, "audit_merkle", engine.current_sth, "t")
    assert db.execute(f"SELECT COUNT(*) FROM {leaves} WHERE tenant_id = 't'").fetchone()[0] == 5


FRONTIERS = [("kept", None),
             # As a head written before it kept the frontier of its leaves but the last: the head
             # before it keeps that frontier as its own.
             ("kept by the head before", "frontier_before_last = NULL WHERE tree_size = 6"),
             ("cleared", "frontier_before_last = NULL, frontier = NULL")]


@pytest.mark.parametrize("frontier, cleared", FRONTIERS, ids=[f[0] for f in FRONTIERS])
def test_an_open_holds_its_newest_head_to_the_leaves_below_its_last_whatever_frontier_it_keeps(
        published, identity, actor, frontier, cleared, capfd):
    # Every leaf below the last of the head before the newest is overwritten before an open. The
    # leaves from that one on, with the frontier of the leaves before the newest head's last that
    # the heads keep, still fold to its root, but the stored leaves do not: the open folds every
    # leaf once, meets the overwritten ones and refuses, before and after its self-check has
    # reported them.
    engine, db = published
    entries = append_chain(engine, actor, "t", 6)
    rodad_ovizara.reset_engine()
    db.execute(f"UPDATE {merkle(db, 'merkle_leaves')} SET leaf_hash = ? WHERE tenant_id = 't' AND leaf_index < 4",
               (bytes(32),))
    if cleared:
        db.execute(f"UPDATE {merkle(db, 'merkle_sth_log')} SET {cleared.replace(' WHERE ', ' WHERE tenant_id = ? AND ')}"
                   + ("" if " WHERE " in cleared else " WHERE tenant_id = ?"), ("t",))
    capfd.readouterr()
    engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
    nxt = actor.entry("t", 7, base64.b64decode(entries[-1]["entry_hash"]))
    for checked in (False, True) if frontier != "cleared" else (False,):
        if checked:
            assert "tenant_id=t at_sequence=1 reason=" in logged_by_the_boot_check(capfd)
        raises(RuntimeError, "audit_merkle", engine.current_sth, "t")
        raises(rodad_ovizara.Permanent, "chain integrity: the Merkle log of tenant t does not give the root of its "
               "tree head of size 6: the stored chain is broken (restore the store from a copy taken before it was "
               "changed)", engine.audit_record_entry, json.dumps(nxt))
    if frontier == "cleared":
        return
    assert json.loads(engine.audit_verify_chain("t", 1, None))["outcome"]["at_sequence"] == 1
