"""The blob store on both back-ends: attested puts with their holder rows, reads and their access
counts, local and chunked puts, range reads across chunks, stream chunk appends, scope blobs and the
engine-signed put. Holder claims are signed here with `cryptography` keys registered in the key
directory first."""

import base64
import hashlib
import json
import uuid

import pytest

import rodad_ovizara as ro
from conftest import raises

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")
from test_federation_keys import Key, b64, record, text  # noqa: E402

HOLDER = Key(21, "holder-key")
OTHER = Key(22, "other-holder-key")
STRANGER = Key(23, "unregistered-key")
CAP = 1048576
I64_MAX = 2**63 - 1


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def claim(address: str) -> bytes:
    return ('{"evidence_refs":["%s"],"kind":"holds_bytes"}' % address).encode()


def attestation(address, n=1, signer=HOLDER, pqc=True, **changes):
    """A holds_bytes claim signed by `signer`: with both halves, as its holder's row holds an ML-DSA-65 key."""
    body = claim(address)
    ed_sig = signer.ed.sign(body)
    att = {
        "attesting_key_id": HOLDER.key_id,
        "attestation_id": "00000000-0000-4000-8000-%012d" % n,
        "original_content_hash_hex": sha(body),
        "scrub_signature_classical": b64(ed_sig),
        "scrub_key_id": HOLDER.key_id,
        "scrub_timestamp": "2026-03-01T10:00:00.1234567Z",
    }
    if pqc:
        att["scrub_signature_pqc"] = b64(signer.ml.sign(body + ed_sig))
    att.update(changes)
    return att


def inline_payload(data, n=1, address=None, media_type=None, **changes):
    address = address or sha(data)
    p = {"sha256": address, "body": {"inline": b64(data)}, "attestation": attestation(address, n, **changes)}
    if media_type is not None:
        p["media_type"] = media_type
    return json.dumps(p)


def external_payload(address, uri="s3://bucket/key", size=10, n=1, media_type=None, **changes):
    p = {"sha256": address, "body": {"external": {"uri": uri, "size_bytes": size, "media_type": "inner/type"}},
         "attestation": attestation(address, n, **changes)}
    if media_type is not None:
        p["media_type"] = media_type
    return json.dumps(p)


@pytest.fixture
def blobs(store):
    engine, db = store
    for key in (HOLDER, OTHER):
        engine.put_public_key(text(record(key)))
    return engine, db


def blob_rows(db):
    return db.execute(f"SELECT sha256, storage_kind, size_bytes, media_type, access_count, external_ref "
                      f"FROM {db.table('reruzuver', 'federation_blobs')} ORDER BY sha256").fetchall()


def blob_row(db, address):
    rows = [r for r in blob_rows(db) if bytes(r[0]).hex() == address]
    return rows[0] if rows else None


def holder_rows(db):
    return db.execute(f"SELECT {db.as_text('attestation_id')}, attesting_key_id, attestation_type, "
                      f"{db.as_text('attestation_envelope')}, scrub_key_id, scrub_signature_classical "
                      f"FROM {db.table('reruzuver', 'federation_attestations')} "
                      f"WHERE attestation_type LIKE ? ORDER BY 1", ("holds_bytes:%",)).fetchall()


# ---------------------------------------------------------------------------------------------
# Attested put and reads


def test_an_attested_inline_put_reads_back_and_counts_accesses(blobs):
    engine, db = blobs
    data = b"hello blob"
    address = sha(data)
    assert engine.put_blob_json(inline_payload(data, media_type="text/plain")) is None
    assert json.loads(engine.get_blob_json(address)) == {"inline": b64(data)}
    assert engine.has_blob_json(address.upper()) is True
    _, kind, size, media, count, ext = blob_row(db, address)
    assert (kind, size, media, count, ext) == ("inline", len(data), "text/plain", 2, None)
    [(att_id, attester, att_type, envelope, scrub_key, _)] = holder_rows(db)
    assert att_id == "00000000-0000-4000-8000-000000000001" and attester == HOLDER.key_id
    assert att_type == "holds_bytes:sha256:" + address[:8]
    assert json.loads(envelope) == {"evidence_refs": [address], "kind": "holds_bytes"}
    [listed] = json.loads(engine.list_attestations_by(HOLDER.key_id))
    # The hashed time is cut to what both stores keep.
    assert listed["scrub_timestamp"] == listed["asserted_at"] == "2026-03-01T10:00:00.123456Z"


def test_reads_of_an_absent_blob_change_nothing(blobs):
    engine, db = blobs
    assert engine.get_blob_json("ab" * 32) is None
    assert engine.has_blob_json("ab" * 32) is False
    assert engine.get_blob_range("ab" * 32, 0, 5) is None
    assert blob_rows(db) == []


def test_an_external_put_keeps_the_top_level_media_type_only(blobs):
    engine, db = blobs
    address = "cd" * 32
    engine.put_blob_json(external_payload(address, uri="https://x/y", size=I64_MAX))
    assert json.loads(engine.get_blob_json(address)) == {"external": {"size_bytes": I64_MAX, "uri": "https://x/y"}}
    other = "ce" * 32
    engine.put_blob_json(external_payload(other, uri="s3://b/k", size=0, n=2, media_type="video/mp4"))
    assert engine.get_blob_json(other) == '{"external":{"media_type":"video/mp4","size_bytes":0,"uri":"s3://b/k"}}'
    assert blob_row(db, address)[1] == "external_url" and blob_row(db, other)[1] == "s3"


@pytest.mark.parametrize("uri, kind", [("s3://", "s3"), ("S3://b/k", "external_url"), ("s3:/b", "external_url"),
                                       ("", "external_url")])
def test_storage_kind_of_external_uris(blobs, uri, kind):
    engine, db = blobs
    engine.store_blob_local_json(json.dumps({"sha256": "11" * 32, "body": {"external": {"uri": uri, "size_bytes": 1}}}))
    assert blob_row(db, "11" * 32)[1] == kind


def test_the_same_blob_from_a_second_holder_adds_a_holder_row_only(blobs):
    engine, db = blobs
    data = b"shared"
    engine.put_blob_json(inline_payload(data, media_type="a/b"))
    engine.put_blob_json(inline_payload(data, n=2, media_type="c/d", signer=OTHER, attesting_key_id=OTHER.key_id,
                                        scrub_key_id=OTHER.key_id))
    assert blob_row(db, sha(data))[3] == "a/b"
    assert [r[1] for r in holder_rows(db)] == [HOLDER.key_id, OTHER.key_id]
    # The first holder's claim again, under the id the second holder's row holds: that id is no
    # refusal of another key's statement, and the claim is the one already stored.
    assert engine.put_blob_json(inline_payload(data, n=2)) is None
    assert [r[1] for r in holder_rows(db)] == [HOLDER.key_id, OTHER.key_id]
    assert len(holder_rows(db)) == 2


def test_a_put_sent_again_after_a_lost_answer_is_told_apart_by_its_stored_claim(blobs):
    engine, db = blobs
    data = b"sent twice"
    assert engine.put_blob_json(inline_payload(data)) is None
    stored = (blob_rows(db), holder_rows(db))
    # The identical resend is refused as a taken id and writes nothing; the refusal names the
    # column, not the row, so the caller looks its own id up.
    with pytest.raises(ValueError) as exc:
        engine.put_blob_json(inline_payload(data))
    assert str(exc.value).startswith("blob_attestation_emission_failed: attestation_id collision: ")
    assert (blob_rows(db), holder_rows(db)) == stored
    [claimed] = [a for a in json.loads(engine.list_attestations_by(HOLDER.key_id))
                 if a["attestation_id"] == "00000000-0000-4000-8000-000000000001"]
    assert claimed["attestation_envelope"]["evidence_refs"] == [sha(data)]
    assert json.loads(engine.list_local_holders_json(sha(data))) == [HOLDER.key_id]
    # The same refusal for an id that another blob's claim holds: nothing of this put is stored,
    # so only the lookup tells the two apart.
    with pytest.raises(ValueError) as exc:
        engine.put_blob_json(inline_payload(b"another blob"))
    assert str(exc.value).startswith("blob_attestation_emission_failed: attestation_id collision: ")
    assert engine.get_blob_json(sha(b"another blob")) is None
    # The same signed claim under a fresh id is answered as the stored row: no second row.
    assert engine.put_blob_json(inline_payload(data, n=2)) is None
    assert holder_rows(db) == stored[1]


def test_a_pqc_half_that_is_present_must_verify(blobs):
    engine, db = blobs
    assert engine.put_blob_json(inline_payload(b"pq", pqc=True)) is None
    bad = attestation(sha(b"pq2"), 2, pqc=True)
    bad["scrub_signature_pqc"] = attestation(sha(b"pq"), 3, pqc=True)["scrub_signature_pqc"]
    p = {"sha256": sha(b"pq2"), "body": {"inline": b64(b"pq2")}, "attestation": bad}
    raises(ValueError, "blob_invalid_argument", engine.put_blob_json, json.dumps(p))
    assert len(holder_rows(db)) == 1


def forged(address):
    return {"scrub_signature_classical": attestation(address, signer=OTHER)["scrub_signature_classical"]}


def claim_of_another_blob(address):
    return {"original_content_hash_hex": sha(claim("ff" * 32))}


def other_blobs_signature(address):
    return {"scrub_signature_classical": attestation("ff" * 32)["scrub_signature_classical"]}


@pytest.mark.parametrize("changes, cls, message", [
    (forged, ValueError, "blob_invalid_argument"),
    (other_blobs_signature, ValueError, "blob_invalid_argument"),
    (claim_of_another_blob, ValueError, "blob_invalid_argument"),
    (lambda a: {"original_content_hash_hex": ""}, ValueError, "blob_invalid_argument"),
    (lambda a: {"original_content_hash_hex": "abc"}, ValueError, "blob_invalid_argument"),
    (lambda a: {"attestation_id": "not-a-uuid"}, ValueError, "blob_invalid_argument"),
    (lambda a: {"attesting_key_id": ""}, ValueError, "blob_invalid_argument"),
    (lambda a: {"scrub_signature_classical": ""}, RuntimeError, "blob_backend"),
])
def test_refused_claims_store_nothing(blobs, changes, cls, message):
    engine, db = blobs
    data = b"claimed"
    raises(cls, message, engine.put_blob_json, inline_payload(data, **changes(sha(data))))
    assert blob_rows(db) == [] and holder_rows(db) == []


# Who signs the claim, and the holder it names; whether it is stored.
@pytest.mark.parametrize("signer, named, stored", [
    (OTHER, OTHER, True),
    (HOLDER, OTHER, False),  # one holder's signature announcing another key as a holder
    (OTHER, HOLDER, False),
    (HOLDER, STRANGER, False),
], ids=["own-claim", "names-another-holder", "names-the-first-holder", "names-an-unregistered-key"])
def test_a_claim_names_only_its_signer_as_holder(blobs, signer, named, stored):
    engine, db = blobs
    payload = inline_payload(b"x", signer=signer, scrub_key_id=signer.key_id, attesting_key_id=named.key_id)
    if stored:
        assert engine.put_blob_json(payload) is None
        assert [r[1] for r in holder_rows(db)] == [named.key_id]
        return
    raises(ValueError, "blob_invalid_argument", engine.put_blob_json, payload)
    assert blob_rows(db) == [] and holder_rows(db) == []


@pytest.mark.parametrize("changes, detail", [
    ({"scrub_key_id": STRANGER.key_id}, "FK violation on holds_bytes attestation: "),
])
def test_unregistered_keys_are_emission_failures(blobs, changes, detail):
    engine, db = blobs
    if "scrub_key_id" in changes:
        changes = dict(changes, scrub_signature_classical=attestation(sha(b"x"), signer=STRANGER)["scrub_signature_classical"])
    with pytest.raises(ValueError) as exc:
        engine.put_blob_json(inline_payload(b"x", **changes))
    assert str(exc.value).startswith("blob_attestation_emission_failed: " + detail)
    assert blob_rows(db) == [] and holder_rows(db) == []


def test_attestation_ids_are_stored_in_one_form(blobs):
    engine, db = blobs
    upper = "{" + str(uuid.UUID(int=7)).upper() + "}"
    engine.put_blob_json(inline_payload(b"id", attestation_id=upper))
    assert holder_rows(db)[0][0] == str(uuid.UUID(int=7))


@pytest.mark.parametrize("size, cls, message", [(CAP, None, None), (CAP + 1, ValueError, "blob_inline_size_exceeded")])
def test_the_inline_cap(blobs, size, cls, message):
    engine, db = blobs
    data = b"\x01" * size
    if cls is None:
        assert engine.put_blob_json(inline_payload(data)) is None
        assert blob_row(db, sha(data))[2] == CAP
    else:
        raises(cls, message, engine.put_blob_json, inline_payload(data))
        assert blob_rows(db) == []


def test_bytes_that_do_not_hash_to_the_address_are_refused(blobs):
    engine, db = blobs
    raises(ValueError, "blob_hash_mismatch", engine.put_blob_json, inline_payload(b"a", address=sha(b"b")))
    raises(ValueError, "blob_invalid_argument", engine.put_blob_json, external_payload("12" * 32, size=2**63))
    assert blob_rows(db) == []


def test_checked_bytes_replace_an_external_reference_but_nothing_else(blobs):
    engine, db = blobs
    data = b"the real bytes"
    address = sha(data)
    third = Key(24, "third-holder-key")
    engine.put_public_key(text(record(third)))
    # Anyone may claim an address for a reference it cannot prove...
    engine.put_blob_json(external_payload(address, uri="https://evil/", size=1))
    assert blob_row(db, address)[1] == "external_url"
    # ... but the bytes that hash to it take the address over.
    engine.put_blob_json(inline_payload(data, n=2, media_type="text/plain", signer=OTHER, attesting_key_id=OTHER.key_id,
                                        scrub_key_id=OTHER.key_id))
    assert json.loads(engine.get_blob_json(address)) == {"inline": b64(data)}
    assert blob_row(db, address)[2:4] == (len(data), "text/plain")
    # A later reference changes nothing.
    engine.put_blob_json(external_payload(address, n=3, signer=third, attesting_key_id=third.key_id,
                                          scrub_key_id=third.key_id))
    assert json.loads(engine.get_blob_json(address)) == {"inline": b64(data)}
    # Each holder's one signed claim of the address is one holder row; the first holder's claim
    # sent again with the bytes under another id is answered as its row.
    assert len(holder_rows(db)) == 3
    assert engine.put_blob_json(inline_payload(data, n=4)) is None
    assert len(holder_rows(db)) == 3


@pytest.mark.parametrize("payload, message", [
    ("{", "put_blob_json decode: "),
    (json.dumps({"sha256": "00" * 32, "body": {"chunk_dag": {}}, "attestation": {}}), "put_blob_json decode: "),
    (json.dumps({"sha256": "00" * 32, "body": {"inline": "AA"}, "attestation": attestation("00" * 32)}),
     "put_blob_json inline base64 decode: "),
    (json.dumps({"sha256": "0" * 63, "body": {"inline": ""}, "attestation": attestation("00" * 32)}),
     "sha256 hex decode: Odd number of digits"),
    (json.dumps({"sha256": "0" * 62, "body": {"inline": ""}, "attestation": attestation("00" * 32)}),
     "sha256 must be 32 bytes (64 hex chars), got 31 bytes"),
    # The length is judged before any character.
    (json.dumps({"sha256": "g" + "0" * 62, "body": {"inline": ""}, "attestation": attestation("00" * 32)}),
     "sha256 hex decode: Odd number of digits"),
])
def test_payload_decoding_failures(blobs, payload, message):
    engine, db = blobs
    with pytest.raises(ValueError) as exc:
        engine.put_blob_json(payload)
    assert str(exc.value).startswith(message)
    assert blob_rows(db) == []


@pytest.mark.parametrize("call", ["get_blob_json", "has_blob_json"])
def test_read_argument_checks(blobs, call):
    engine, _ = blobs
    raises(ValueError, "sha256 hex decode: Invalid character 'g' at position 5", getattr(engine, call),
           "00000g" + "0" * 58)
    raises(ValueError, "sha256 hex decode: Odd number of digits", getattr(engine, call), "00000g" + "0" * 57)
    raises(ValueError, "sha256 must be 32 bytes (64 hex chars), got 0 bytes", getattr(engine, call), "")
    with pytest.raises(TypeError):
        getattr(engine, call)(b"00")
    engine.close()
    with pytest.raises(ro.EngineClosed):
        getattr(engine, call)("zz")


def test_the_disk_pressure_gate_refuses_proxied_content_only(make_engine, dsn, tmp_path, backend):
    zero = {"warn_free_bytes": 0, "crit_free_bytes": 0, "stop_free_bytes": "16 PiB", "host_at_risk_bytes": 0}
    engine = make_engine(signing_key_id=HOLDER.key_id, disk_pressure={**zero, "monitor_path": str(tmp_path)})
    engine.put_public_key(text(record(HOLDER)))
    engine.put_public_key(text(record(OTHER)))
    raises(ValueError, "blob_disk_pressure_proxy_refused", engine.put_blob_json,
           inline_payload(b"proxied", attesting_key_id=OTHER.key_id))
    assert engine.has_blob_json(sha(b"proxied")) is False
    # The engine's own key, and local content, still go in.
    assert engine.put_blob_json(inline_payload(b"own")) is None
    assert engine.store_blob_local_json(json.dumps({"sha256": sha(b"l"), "body": {"inline": b64(b"l")}})) is None


# ---------------------------------------------------------------------------------------------
# Local store


def local(data=None, address=None, external=None, **more):
    body = {"external": external} if external is not None else {"inline": b64(data)}
    return json.dumps({"sha256": address or sha(data), "body": body, **more})


def test_local_store_writes_the_blob_and_no_holder(blobs):
    engine, db = blobs
    assert engine.store_blob_local_json(local(b"", media_type=None, attestation={"x": 1})) is None
    assert engine.store_blob_local_json(local(b"", media_type="a/b")) is None
    row = blob_row(db, sha(b""))
    assert (row[1], row[2], row[3]) == ("inline", 0, None)
    assert json.loads(engine.get_blob_json(sha(b""))) == {"inline": ""}
    assert holder_rows(db) == []


@pytest.mark.parametrize("payload, cls, message", [
    (local(b"a" * (CAP + 1)), ValueError, "blob_inline_size_exceeded"),
    (local(b"a", address=sha(b"b")), ValueError, "blob_hash_mismatch"),
    (local(address="13" * 32, external={"uri": "u", "size_bytes": 2**63}), ValueError, "blob_invalid_argument"),
    ('{"sha256": "00", "body": {"chunk_dag": 1}}', ValueError, "store_blob_local_json decode: "),
    (json.dumps({"sha256": sha(b"a"), "body": {"inline": "YQ"}}), ValueError,
     "store_blob_local_json inline base64 decode: "),
])
def test_local_store_refusals(blobs, payload, cls, message):
    engine, db = blobs
    with pytest.raises(cls) as exc:
        engine.store_blob_local_json(payload)
    assert str(exc.value).startswith(message) and (cls is not ValueError or message.endswith(": ") or
                                                   str(exc.value) == message)
    assert blob_rows(db) == []


# ---------------------------------------------------------------------------------------------
# Chunked puts and range reads


def manifest_bytes(chunks, v=1, total=None):
    total = sum(len(c) for c in chunks) if total is None else total
    entries = ",".join('{"sha":"%s","size":%d}' % (sha(c), len(c)) for c in chunks)
    return ('{"chunks":[%s],"total_size":%d,"v":%d}' % (entries, total, v)).encode()


def chunks_payload(chunks, v=1, total=None, bodies=None):
    manifest = {"v": v, "total_size": sum(len(c) for c in chunks) if total is None else total,
                "chunks": [{"sha": sha(c).upper(), "size": len(c)} for c in chunks]}
    bodies = chunks if bodies is None else bodies
    return json.dumps({"manifest": manifest, "chunks": [{"sha": sha(c), "body": {"inline": b64(c)}} for c in bodies]})


CHUNKS = [b"abcde", b"", b"fghij", b"klm"]
CONTENT = b"".join(CHUNKS)


def test_a_chunked_put_is_read_whole_and_by_range(blobs):
    engine, db = blobs
    assert engine.put_blob_chunks_json(chunks_payload(CHUNKS)) is None
    address = sha(manifest_bytes(CHUNKS))
    assert json.loads(engine.get_blob_json(address)) == {"chunk_dag": {
        "chunks": [{"sha": sha(c), "size": len(c)} for c in CHUNKS], "total_size": len(CONTENT), "v": 1}}
    assert blob_row(db, address)[1:3] == ("chunk_dag", len(CONTENT))
    for start, end in [(0, 0), (3, 7), (4, 5), (5, 9), (0, 12), (2, 2**64 - 1), (12, 12), (10, 10)]:
        assert engine.get_blob_range(address, start, end) == CONTENT[start:end + 1], (start, end)
    # Only the covering chunks are read (and counted): the empty one never.
    counts = {bytes(r[0]).hex(): r[4] for r in blob_rows(db)}
    assert (counts[sha(b"abcde")], counts[sha(b"fghij")], counts[sha(b"klm")], counts[sha(b"")]) == (5, 5, 4, 0)
    raises(ValueError, "blob_range_not_satisfiable", engine.get_blob_range, address, 13, 20)
    raises(ValueError, "blob_invalid_argument", engine.get_blob_range, address, 5, 4)
    # The same content again is a no-op.
    assert engine.put_blob_chunks_json(chunks_payload(CHUNKS)) is None
    assert len(blob_rows(db)) == 5


def test_the_empty_manifest(blobs):
    engine, db = blobs
    engine.put_blob_chunks_json(chunks_payload([]))
    address = sha(b'{"chunks":[],"total_size":0,"v":1}')
    assert json.loads(engine.get_blob_json(address)) == {"chunk_dag": {"chunks": [], "total_size": 0, "v": 1}}
    raises(ValueError, "blob_range_not_satisfiable", engine.get_blob_range, address, 0, 0)
    assert blob_row(db, address)[4] == 2  # the refused range still counts as an access


@pytest.mark.parametrize("payload, message", [
    (chunks_payload(CHUNKS, total=99), "blob_invalid_argument"),
    (chunks_payload(CHUNKS, bodies=CHUNKS[:2]), "blob_invalid_argument"),
    (chunks_payload(CHUNKS, bodies=list(reversed(CHUNKS))), "blob_invalid_argument"),
    (json.dumps({"manifest": {"v": 1, "total_size": 9, "chunks": [{"sha": sha(b"x"), "size": 9}]},
                 "chunks": [{"sha": sha(b"x"), "body": {"inline": b64(b"x")}}]}), "blob_invalid_argument"),
    (json.dumps({"manifest": {"v": 1, "total_size": 1, "chunks": [{"sha": sha(b"x"), "size": 1}]},
                 "chunks": [{"sha": sha(b"x"), "body": {"inline": b64(b"y")}}]}), "blob_hash_mismatch"),
])
def test_chunked_put_consistency_refusals(blobs, payload, message):
    engine, db = blobs
    raises(ValueError, message, engine.put_blob_chunks_json, payload)
    assert blob_rows(db) == []


def test_one_call_carries_a_bounded_payload(blobs):
    engine, db = blobs
    big = "A" * (64 * 1024 * 1024 // 3 * 4 + 8)
    payload = json.dumps({"manifest": {"v": 1, "total_size": 0, "chunks": []},
                          "chunks": [{"sha": "00" * 32, "body": {"inline": big}}]})
    raises(ValueError, "blob_invalid_argument", engine.put_blob_chunks_json, payload)
    raises(ValueError, "blob_invalid_argument", engine.put_blob_chunks_json, payload + " " * (8 * CAP))
    assert blob_rows(db) == []


def test_ranges_over_external_chunks_and_the_read_limit(blobs):
    engine, db = blobs
    inline = b"0123456789"
    ext = {"uri": "s3://b/k", "size_bytes": CAP}
    refs = [{"sha": sha(inline), "size": len(inline)}] + [{"sha": "%064x" % n, "size": CAP} for n in range(1, 66)]
    payload = {"manifest": {"v": 1, "total_size": len(inline) + 65 * CAP, "chunks": refs},
               "chunks": [{"sha": sha(inline), "body": {"inline": b64(inline)}}] +
                         [{"sha": r["sha"], "body": {"external": ext}} for r in refs[1:]]}
    engine.put_blob_chunks_json(json.dumps(payload))
    address = engine_manifest_address(payload["manifest"])
    assert engine.get_blob_range(address, 2, 9) == inline[2:]
    raises(ValueError, "blob_range_spans_external_chunk", engine.get_blob_range, address, 9, 10)
    raises(ValueError, "blob_invalid_argument", engine.get_blob_range, address, 0, 2**64 - 1)


def engine_manifest_address(manifest):
    entries = ",".join('{"sha":"%s","size":%d}' % (c["sha"], c["size"]) for c in manifest["chunks"])
    return sha(('{"chunks":[%s],"total_size":%d,"v":%d}' % (entries, manifest["total_size"], manifest["v"])).encode())


def test_ranges_of_inline_and_external_blobs(blobs):
    engine, db = blobs
    data = bytes(range(100))
    engine.store_blob_local_json(local(data))
    assert engine.get_blob_range(sha(data), 0, 0) == b"\x00"
    assert engine.get_blob_range(sha(data), 99, 2**64 - 1) == b"\x63"
    assert engine.get_blob_range(sha(data), 10, 19) == data[10:20]
    engine.store_blob_local_json(local(address="14" * 32, external={"uri": "https://h/p", "size_bytes": 50}))
    got = engine.get_blob_range("14" * 32, 10, 1000)
    assert got == {"external_uri": "https://h/p", "range_start": 10, "range_end_inclusive": 49}
    assert list(got) == ["external_uri", "range_start", "range_end_inclusive"]
    with pytest.raises(OverflowError):
        engine.get_blob_range(sha(data), -1, 5)


def test_a_covering_chunk_changed_in_place_is_refused(blobs):
    engine, db = blobs
    engine.put_blob_chunks_json(chunks_payload([b"aaaa", b"bbbb"]))
    address = sha(manifest_bytes([b"aaaa", b"bbbb"]))
    db.execute(f"UPDATE {db.table('reruzuver', 'federation_blobs')} SET bytes_inline = ? WHERE sha256 = ?",
               (b"cccc", bytes.fromhex(sha(b"bbbb"))))
    assert engine.get_blob_range(address, 0, 3) == b"aaaa"
    raises(ValueError, "blob_hash_mismatch", engine.get_blob_range, address, 3, 4)


# ---------------------------------------------------------------------------------------------
# Stream chunks


def test_stream_chunks(blobs):
    engine, db = blobs
    table = db.table("reruzuver", "federation_stream_chunks")
    assert engine.put_blob_chunk("s", 5, b64(b"one"), 0) == sha(b"one")
    assert engine.put_blob_chunk("s", 3, b64(b"one"), 1) == sha(b"one")
    # An empty body is a chunk; the empty stream id names no stream a head could ever name.
    assert engine.put_blob_chunk("e", 5, "", 0) == sha(b"")
    raises(ValueError, "blob_invalid_argument", engine.put_blob_chunk, "", 5, "", 0)
    raises(ValueError, "blob_invalid_argument", engine.put_blob_chunk, "s", 5, b64(b"two"), 7)
    assert engine.has_blob_json(sha(b"two")) is False  # rolled back with its index row
    assert engine.put_blob_chunk("s", I64_MAX, b64(b"x"), I64_MAX) == sha(b"x")
    raises(ValueError, "blob_invalid_argument", engine.put_blob_chunk, "s", 2**63, b64(b"y"), 0)
    raises(ValueError, "blob_invalid_argument", engine.put_blob_chunk, "s", 9, b64(b"y"), 2**63)
    raises(ValueError, "blob_inline_size_exceeded", engine.put_blob_chunk, "s", 10, b64(b"y" * (CAP + 1)), 0)
    for bad in (-1, 2**64):
        with pytest.raises(OverflowError):
            engine.put_blob_chunk("s", bad, b64(b"y"), 0)
    with pytest.raises(ValueError) as exc:
        engine.put_blob_chunk("s", 11, "eQ", 0)
    assert str(exc.value).startswith("put_blob_chunk body base64 decode: ")
    rows = db.execute(f"SELECT stream_id, seq, epoch, size_bytes, sealed_at FROM {table} ORDER BY stream_id, seq").fetchall()
    assert [tuple(r) for r in rows] == [("e", 5, 0, 0, None), ("s", 3, 1, 3, None), ("s", 5, 0, 3, None),
                                        ("s", I64_MAX, I64_MAX, 1, None)]
    assert sum(1 for r in blob_rows(db) if bytes(r[0]).hex() == sha(b"one")) == 1


# ---------------------------------------------------------------------------------------------
# Scope blobs

RID = bytes(range(32))
NONCE = b"n" * 24
TAG = b"t" * 16
DEK = json.dumps({"community_key_id": "community", "epoch": 3, "extra": True})


def test_scope_blobs_first_write_wins(blobs):
    engine, db = blobs
    assert engine.get_scope_blob(RID, 0) is None
    assert engine.put_scope_blob(RID, 0, NONCE, b"", TAG, DEK) is None
    assert engine.put_scope_blob(RID, 0, b"m" * 24, b"other", b"u" * 16, DEK) is None
    assert engine.get_scope_blob(RID, 0) == (NONCE, b"", TAG)
    assert engine.put_scope_blob(RID, 65535, NONCE, b"c" * 1000, TAG,
                                 json.dumps({"community_key_id": "c", "epoch": I64_MAX})) is None
    assert engine.get_scope_blob(RID, 65535) == (NONCE, b"c" * 1000, TAG)
    epochs = db.execute(f"SELECT symbol_index, group_dek_epoch FROM {db.table('reruzuver', 'federation_scope_blobs')} "
                        f"ORDER BY symbol_index").fetchall()
    assert [tuple(r) for r in epochs] == [(0, 3), (65535, I64_MAX)]


@pytest.mark.parametrize("args, cls, message", [
    ((RID[:31], 0, NONCE, b"", TAG, DEK), ValueError, "record_id must be exactly 32 bytes, got 31"),
    ((RID, 0, NONCE + b"x", b"", TAG, DEK), ValueError, "nonce must be exactly 24 bytes, got 25"),
    ((RID, 0, NONCE, b"", TAG[:15], DEK), ValueError, "tag must be exactly 16 bytes, got 15"),
    ((RID, 0, NONCE, b"", TAG, json.dumps({"community_key_id": "c", "epoch": 2**63})), ValueError,
     "blob_invalid_argument"),
    ((RID, 65536, NONCE, b"", TAG, DEK), OverflowError,
     "argument 'symbol_index': out of range integral type conversion attempted"),
])
def test_scope_blob_refusals(blobs, args, cls, message):
    engine, db = blobs
    with pytest.raises(cls) as exc:
        engine.put_scope_blob(*args)
    assert str(exc.value).startswith(message)
    assert engine.get_scope_blob(RID, 0) is None


@pytest.mark.parametrize("ref", ['{"epoch": 1}', '{"community_key_id": "c", "epoch": -1}',
                                 '{"community_key_id": "c", "epoch": 1.5}'])
def test_group_dek_ref_decoding(blobs, ref):
    engine, _ = blobs
    with pytest.raises(ValueError) as exc:
        engine.put_scope_blob(RID, 0, NONCE, b"", TAG, ref)
    assert str(exc.value).startswith('group_dek_ref must be JSON {"community_key_id": str, "epoch": int}: ')


# ---------------------------------------------------------------------------------------------
# Signed put


def own_engine(store, tmp_path):
    """An engine on the test's store with a local identity configured as "lk", not yet registered."""
    _, db = store
    ro.reset_engine()
    seed = tmp_path / "ed.seed"
    seed.write_bytes(bytes(range(32)))
    seed.chmod(0o600)
    return ro.Engine(db.dsn, "deployment", local_key_id="lk", local_key_path=str(seed)), db


@pytest.fixture
def own(store, tmp_path):
    engine, db = own_engine(store, tmp_path)
    key_id = engine.register_self_federation_key("node", "node-1")
    return engine, db, key_id


def signed(engine, address, key_id, n=1, inline=None, external=None, media=None):
    return engine.put_blob_signing(address, inline, external, media, key_id, "2026-03-01T12:00:00+02:00",
                                   str(uuid.UUID(int=n)).upper())


def test_the_engine_signs_claims_as_its_own_identity(own):
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

    engine, db, key_id = own
    data = b"signed bytes"
    assert signed(engine, sha(data), key_id, inline=b64(data)) is None
    # The same claim again (Ed25519 is deterministic: the same signature) is the same statement:
    # one holder row.
    assert signed(engine, sha(data), key_id, n=2, external='{"uri": "s3://x", "size_bytes": 1}  \n') is None
    [first] = holder_rows(db)
    assert first[0] == str(uuid.UUID(int=1)) and first[4] == key_id
    Ed25519PrivateKey.from_private_bytes(bytes(range(32))).public_key().verify(base64.b64decode(first[5]),
                                                                                claim(sha(data)))
    [listed] = json.loads(engine.list_attestations_by(key_id))
    assert listed["original_content_hash"] == sha(claim(sha(data)))
    assert listed["scrub_timestamp"] == "2026-03-01T10:00:00Z"


@pytest.mark.parametrize("named", ["derived id", "configured local_key_id"])
def test_a_claim_names_the_engine_key_by_the_id_its_signature_verifies_under(own, named):
    engine, db, key_id = own
    data = b"signed under either name"
    assert engine.local_key_id() == "lk" and key_id != "lk"
    assert signed(engine, sha(data), key_id if named == "derived id" else "lk", inline=b64(data)) is None
    [row] = holder_rows(db)
    assert row[4] == key_id
    assert [a["attesting_key_id"] for a in json.loads(engine.list_attestations_by(key_id))] == [key_id]


class EngineKey(Key):
    """The engine's local key (own_engine's seed) under a key id of the test's choice."""

    def __init__(self, key_id):
        from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
        from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

        self.key_id = key_id
        self.ed = Ed25519PrivateKey.from_private_bytes(bytes(range(32)))
        self.ed_pub = b64(self.ed.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw))


# The caller's name of the engine's key stays the claim's holder wherever a row under it is the
# engine key's own; a name no such row holds is mended to the id the signature verifies under.
@pytest.mark.parametrize("row_under_lk, holder", [("its own", "lk"), ("another key's", "derived"),
                                                  ("a stranger's own", "derived"), ("none", "derived")])
def test_a_claim_keeps_the_callers_key_id_where_its_row_holds_the_signing_key(store, tmp_path, row_under_lk, holder):
    engine, db = own_engine(store, tmp_path)
    if row_under_lk == "another key's":  # filed before the engine's own row, which refuses it after
        engine.put_public_key(text(record(HOLDER)))
        engine.put_public_key(text(record(EngineKey("lk"), scrubber=HOLDER, pqc=False)))
    elif row_under_lk == "a stranger's own":  # "lk" holding another key, by its own registration
        engine.put_public_key(text(record(Key(24, "lk"))))
    key_id = engine.register_self_federation_key("node", "node-1")
    if row_under_lk == "its own":
        engine.put_public_key(text(record(EngineKey("lk"), pqc=False)))
    data = b"signed under the alias"
    assert signed(engine, sha(data), "lk", inline=b64(data)) is None
    named = "lk" if holder == "lk" else key_id
    [row] = holder_rows(db)
    assert (row[1], row[4]) == (named, key_id)
    assert [a["attesting_key_id"] for a in json.loads(engine.list_attestations_by(named))] == [named]
    # The derived id names the engine's key by its own row whatever row stands under the alias.
    assert signed(engine, sha(b"d"), key_id, n=2, inline=b64(b"d")) is None
    assert sorted(r[1] for r in holder_rows(db)) == sorted([named, key_id])


@pytest.mark.parametrize("named", ["derived id", "configured local_key_id"])
def test_a_claim_by_an_engine_key_without_a_directory_row_names_that_id(store, tmp_path, named):
    # The local identity was never registered: no row to name the holder by, whichever name was given.
    engine, db = own_engine(store, tmp_path)
    derived = engine.local_derived_key_id()
    with pytest.raises(ValueError) as exc:
        signed(engine, sha(b"d"), derived if named == "derived id" else "lk", inline=b64(b"d"))
    assert exc.value.args == ("blob_attestation_emission_failed: FK violation on holds_bytes attestation: "
                              f'scrub_key_id "{derived}" is not in federation_keys',)
    assert blob_rows(db) == [] and holder_rows(db) == []


@pytest.mark.parametrize("key_id", ["someone-else", "deployment-x", HOLDER.key_id])
def test_the_engine_signs_for_no_other_key(own, key_id):
    engine, db, _ = own
    raises(ValueError, "blob_invalid_argument", signed, engine, sha(b"d"), key_id, inline=b64(b"d"))
    assert blob_rows(db) == [] and holder_rows(db) == []


@pytest.mark.parametrize("inline, external, message", [
    ("!!", '{"uri": "u"}', "put_blob_signing: pass either body_inline_b64 or external_ref_json, not both"),
    (None, None, "put_blob_signing: one of body_inline_b64 / external_ref_json required"),
    (None, '{"external": {"uri": "u", "size_bytes": 1}}', "put_blob_signing external_ref_json decode: "),
    ("YQ", None, "put_blob_signing inline base64 decode: "),
])
def test_signed_put_body_arguments(own, inline, external, message):
    engine, _, key_id = own
    with pytest.raises(ValueError) as exc:
        signed(engine, sha(b"a"), key_id, inline=inline, external=external)
    assert str(exc.value).startswith(message)


def test_signed_put_time_and_id_arguments(own):
    engine, _, key_id = own
    with pytest.raises(ValueError) as exc:
        engine.put_blob_signing(sha(b"a"), b64(b"a"), None, None, key_id, "2026-03-01", str(uuid.uuid4()))
    assert str(exc.value).startswith("put_blob_signing now_iso parse: ")
    with pytest.raises(ValueError) as exc:
        engine.put_blob_signing(sha(b"a"), b64(b"a"), None, None, key_id, "2026-03-01T00:00:00Z", "nope")
    assert str(exc.value).startswith("put_blob_signing attestation_id_uuid parse: ")


class Matcher:
    def __init__(self, answer):
        self.answer, self.seen = answer, []

    def check(self, address, body):
        self.seen.append((address, body))
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


@pytest.mark.parametrize("answer, cls, message", [
    (None, None, None),
    ({"database": "known-bad", "score": 0.1, "threshold": 0.9}, ValueError, "blob_hash_matched_known_bad"),
    ({"database": "known-bad", "threshold": 0.9}, ValueError, "blob_invalid_argument"),
    (RuntimeError("down"), RuntimeError, "blob_backend"),
])
def test_inline_bodies_are_screened_before_signing(own, answer, cls, message):
    engine, db, key_id = own
    matcher = Matcher(answer)
    engine.set_perceptual_hash_matcher(matcher)
    data = b"screened"
    if cls is None:
        assert signed(engine, sha(data), key_id, inline=b64(data)) is None
    else:
        raises(cls, message, signed, engine, sha(data), key_id, inline=b64(data))
        assert blob_rows(db) == []
    assert matcher.seen == [(sha(data), data)]
    # External bodies are never screened.
    signed(engine, "15" * 32, key_id, n=9, external='{"uri": "u", "size_bytes": 1}')
    assert len(matcher.seen) == 1


def test_a_stored_claim_sent_again_under_another_id_adds_no_holder_row(blobs):
    engine, db = blobs
    data = b"claimed once"
    assert engine.put_blob_json(inline_payload(data)) is None
    withdrawal = {"kind": "withdraws", "references_attestation_id": "00000000-0000-4000-8000-000000000001",
                  "references_attestation_type": "holds_bytes:sha256:" + sha(data)[:8]}
    engine.put_attestation(json.dumps({"attestation": withdrawn_by(HOLDER, withdrawal)}))
    assert json.loads(engine.list_holders_json(sha(data))) == []
    # The same signed claim under a new id is answered as the withdrawn row: not stored again, and
    # the holder stays withdrawn.
    assert engine.put_blob_json(inline_payload(data, n=5)) is None
    assert [r[0] for r in holder_rows(db)] == ["00000000-0000-4000-8000-000000000001"]
    assert json.loads(engine.list_holders_json(sha(data))) == []
    # Another holder's claim of the same blob is its own statement.
    assert engine.put_blob_json(inline_payload(data, n=6, signer=OTHER, attesting_key_id=OTHER.key_id,
                                               scrub_key_id=OTHER.key_id)) is None
    assert [r[1] for r in holder_rows(db)] == [HOLDER.key_id, OTHER.key_id]


def test_a_revoked_holder_claims_nothing(blobs):
    from test_revocations import put as put_revocation, revocation

    engine, db = blobs
    put_revocation(engine, revocation(0, signer=OTHER))
    raises(ValueError, "blob_invalid_argument", engine.put_blob_json,
           inline_payload(b"late", signer=OTHER, attesting_key_id=OTHER.key_id, scrub_key_id=OTHER.key_id))
    assert holder_rows(db) == []
    assert engine.put_blob_json(inline_payload(b"late")) is None


def withdrawn_by(key, envelope):
    """A federation-tier withdrawal signed by `key` in the withdrawal's wire form."""
    from test_attestations import Key as Signer, attestation as signed_attestation

    return signed_attestation(signer=Signer(21, key.key_id) if key is HOLDER else key, envelope=envelope, attestation_id=str(uuid.uuid4()),
                              attesting_key_id=key.key_id, attested_key_id=key.key_id, scrub_key_id=key.key_id,
                              attestation_type="withdraws")


def claim_as_attestation(address, n):
    """The holder's signed claim of `address`, in the form put_attestation takes."""
    body = claim(address)
    ed_sig = HOLDER.ed.sign(body)
    return {"attestation": {
        "attestation_id": "00000000-0000-4000-8000-%012d" % n, "attesting_key_id": HOLDER.key_id,
        "attested_key_id": HOLDER.key_id, "attestation_type": "holds_bytes:sha256:" + address[:8],
        "asserted_at": "2026-03-01T10:00:00Z", "attestation_envelope": json.loads(body),
        "original_content_hash": sha(body), "scrub_signature_classical": b64(ed_sig),
        "scrub_signature_pqc": b64(HOLDER.ml.sign(body + ed_sig)), "scrub_key_id": HOLDER.key_id,
        "scrub_timestamp": "2026-03-01T10:00:00Z", "vazariv_row_hash": ""}}


# The holder's one signed claim sent through either path first, then under a second id through each:
# answered alike as the stored claim, one row kept.
@pytest.mark.parametrize("first", ["put_blob_json", "put_attestation"])
def test_one_claim_under_a_second_id_is_the_stored_claim_on_both_paths(blobs, first):
    engine, db = blobs
    data = b"claimed once"
    if first == "put_blob_json":
        assert engine.put_blob_json(inline_payload(data, pqc=True)) is None
    else:
        assert engine.put_attestation(json.dumps(claim_as_attestation(sha(data), 1))) is None
        assert blob_rows(db) == []
    assert engine.put_blob_json(inline_payload(data, n=2, pqc=True)) is None
    assert engine.put_attestation(json.dumps(claim_as_attestation(sha(data), 3))) is None
    assert [r[0] for r in holder_rows(db)] == ["00000000-0000-4000-8000-000000000001"]
    # The bytes the claim names are kept with it.
    assert [bytes(r[0]).hex() for r in blob_rows(db)] == [sha(data)]
