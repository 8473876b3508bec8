"""The audit chain on both back-ends: the canonical forms against an independent oracle, the
append's refusals, publication of transparency leaves and signed tree heads, verification,
listing, the chain head, the lineage proof and the current tree head."""

import base64
import hashlib
import json
import threading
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
    pqc = tmp_path / "pqc.seed"
    pqc.write_bytes(bytes(range(100, 132)))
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
    forms = [engine.audit_canonicalize_for_hash(base.replace('{"n": 0}', '{"n": %s}' % n)) for n in ("1", "1.0", "1.50")]
    assert len(set(forms)) == 3
    assert b'"payload":{"n":1.50}' in forms[2]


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
        ("short prev", dict(ok, prev_hash=b64(bytes(31))), "invalid argument: prev_hash must be 32 bytes, got 31"),
        ("short hash", dict(ok, entry_hash=b64(bytes(33))), "invalid argument: entry_hash must be 32 bytes, got 33"),
        ("nanoseconds", resigned(recorded_at="2026-01-02T03:04:05.123456789Z"),
         "invalid argument: recorded_at must not carry digits below the microsecond"),
        ("stale hash", stale,
         "chain integrity: entry_hash mismatch: caller-claimed differs from canonical-bytes derivation"),
        ("no signature", dict(ok, signature=""), "signature: signature missing"),
        ("short signature", dict(ok, signature=b64(bytes(63))),
         "signature: invalid length for ed25519_sig: got 63, expected 64"),
        ("wrong signer", dict(ok, signature=b64(Actor().key.sign(signing_form(ok)))),
         "signature: crypto: ed25519 signature mismatch"),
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
    raises(rodad_ovizara.Permanent, "chain integrity: sequence gap: expected 4 but got 3",
           engine.audit_record_entry, json.dumps(entries[-1]))
    raises(rodad_ovizara.Permanent, "chain integrity: prev_hash mismatch at sequence 4 for tenant t",
           engine.audit_record_entry, json.dumps(actor.entry("t", 4, ZERO)))
    # a reused entry_id at a free position
    with pytest.raises(rodad_ovizara.Conflict) as exc:
        engine.audit_record_entry(json.dumps(actor.entry("t", 4, tail, entry_id=entries[0]["entry_id"])))
    assert str(exc.value).startswith(("conflict: record_entry insert: ", "conflict: audit record insert: "))


def test_bridge_entry_and_blank_tenant(engine, actor):
    append_chain(engine, actor, "bridged", 2, prev=b"\x05" * 32)
    append_chain(engine, actor, " ", 1)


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
