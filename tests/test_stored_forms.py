"""What the engine stores as verified or row-hashed re-verifies from the row as read back, on both
back-ends: records in awkward but valid forms (offset times, fractions of 0, 3 or 6 digits,
non-ASCII text, number text such as 1E+2, -0 and 1.50) are stored, and their signature and row
hash recompute from what is read back; the forms the store could not give back unchanged are
refused alike."""

import base64
import hashlib
import json
import uuid
from datetime import datetime, timezone

import pytest

import rodad_ovizara as ro
from conftest import raises
from test_node_delivery_attestations import PEER, attestation, delivery, signed_bytes  # noqa: F401 (a fixture)
from test_node_governance_records import CONTENT, COMMUNITY, MOD, SIGNED_AT, gov, rows  # noqa: F401 (a fixture)
from test_occurrences import binding, keyed, keyed_store, listed  # noqa: F401 (fixtures)

TIMES = [
    ("2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z"),
    ("2026-03-01T12:00:00.250+02:00", "2026-03-01T10:00:00.250Z"),
    ("2026-03-01T05:30:00.123456-04:30", "2026-03-01T10:00:00.123456Z"),
    ("2026-03-01T10:00:00.100000Z", "2026-03-01T10:00:00.100Z"),
]
NUMBERS = ["1E+2", "-0", "1.50", "1e400", "0.000001", "-1.0e-3"]


def engine_time(text):
    """The engine's text of a stored time: UTC, "Z", the fewest of 0, 3 or 6 fraction digits."""
    t = datetime.fromisoformat(text.replace("Z", "+00:00")).astimezone(timezone.utc)
    base = t.strftime("%Y-%m-%dT%H:%M:%S")
    if t.microsecond == 0:
        return base + "Z"
    if t.microsecond % 1000 == 0:
        return f"{base}.{t.microsecond // 1000:03d}Z"
    return f"{base}.{t.microsecond:06d}Z"


def canonical_text(members, raw=None):
    """Sorted, compact JSON with non-ASCII escaped; `raw` maps a member to JSON text placed as it is."""
    raw = raw or {}
    body = dict(members, **{k: f"__{k}__" for k in raw})
    text = json.dumps(body, sort_keys=True, separators=(",", ":"))
    for k, v in raw.items():
        escaped = "".join(c if ord(c) < 128 else f"\\u{ord(c):04x}" for c in v)  # BMP text only
        text = text.replace(json.dumps(f"__{k}__"), escaped)
    return text.encode()


@pytest.mark.parametrize("at, utc", TIMES)
@pytest.mark.parametrize("number", NUMBERS)
def test_a_moderation_event_re_verifies_from_its_row(gov, at, utc, number):
    engine, db = gov
    mid = str(uuid.uuid4())
    payload = f'{{"community_id":"{COMMUNITY}","content_sha256":"{CONTENT}","n":{number},"note":"zäh – ✓"}}'
    members = {"moderation_id": mid, "target_contributor": "Ünal", "accuser_id": MOD.ed_pub, "filed_at": utc}
    sig = MOD.ed.sign(canonical_text(members, {"payload": payload}))
    record = json.dumps(dict(members, filed_at=at, payload="__P__",
                             signature={"ed25519": base64.b64encode(sig).decode(), "signed_at": SIGNED_AT}),
                        ensure_ascii=False).replace('"__P__"', payload)
    assert engine.nuvranode_put_moderation_event(record) is None
    [row] = rows(db, "event")
    stored_id, second, signer, _, signature, row_hash, stored_payload, stored_at, verified = row[:9]
    assert verified in (1, "1", "true", True) and signature == row_hash
    read_back = {"moderation_id": stored_id, "target_contributor": second, "accuser_id": signer,
                 "filed_at": engine_time(stored_at)}
    MOD.ed.public_key().verify(base64.b64decode(signature), canonical_text(read_back, {"payload": stored_payload}))
    assert f'"n":{number}' in stored_payload


@pytest.mark.parametrize("at, utc", TIMES)
def test_a_delivery_attestation_re_verifies_from_its_row(delivery, at, utc):
    engine, db = delivery
    assert engine.nuvranode_put_delivery_attestation(json.dumps(attestation(at=at))) is None
    [item] = json.loads(engine.nuvranode_list_delivery_attestations(attestation()["announcement_id"]))
    assert item["received_at"] == utc
    PEER.ed.public_key().verify(base64.b64decode(item["signature_classical_base64"]), signed_bytes(item))
    stored_hash = db.execute(f"SELECT vazariv_row_hash FROM "
                             f"{db.table('nuvranode', 'federation_delivery_attestations')}").fetchone()[0]
    assert stored_hash == hashlib.sha256(canonical_text(item)).hexdigest()


@pytest.mark.parametrize("at, utc", TIMES)
def test_an_identity_occurrence_row_hash_recomputes_from_its_row(keyed, at, utc):
    keyed.put_identity_occurrence_json(binding(asserted_at=at, hardware_attestation="tpm – ✓"))
    [row] = listed(keyed)
    assert row["asserted_at"] == utc
    rest = {k: v for k, v in row.items() if k != "vazariv_row_hash"}
    assert row["vazariv_row_hash"] == hashlib.sha256(canonical_text(rest)).hexdigest()


REFUSED_TIMES = ["2026-03-01T10:00:00.123456789Z", "2026-03-01T12:00:00.0000001+02:00"]


@pytest.mark.parametrize("at", REFUSED_TIMES)
def test_hashed_times_below_the_microsecond_are_refused_alike(gov, delivery, at):
    engine, _ = gov
    rec = {"moderation_id": str(uuid.uuid4()), "target_contributor": "c", "accuser_id": MOD.ed_pub,
           "filed_at": at, "payload": {}, "signature": {"ed25519": "AA==", "signed_at": SIGNED_AT}}
    raises(ValueError, "filed_at has digits below the microsecond",
           engine.nuvranode_put_moderation_event, json.dumps(rec))
    raises(ValueError, "received_at has digits below the microsecond",
           delivery[0].nuvranode_put_delivery_attestation, json.dumps(attestation(at=at)))
