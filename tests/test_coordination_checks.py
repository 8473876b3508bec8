"""The stateless federation checks: coordination constants, the region rule and the merge order of
competing revocations, the locale Merkle tree and its inclusion proofs (against an RFC 6962 tree
computed here), and signed skill-import manifests."""

import base64
import hashlib
import json

import pytest

import rodad_ovizara
from conftest import raises

Engine = rodad_ovizara.Engine


# ---------------------------------------------------------------------------------------------
# Coordination constants and checks


def test_constants_are_fixed_compact_json():
    text = Engine.verify_coord_constants_json()
    assert text == ('{"bounded_staleness_secs":300,"n_regions":3,"quorum_write_threshold":2,'
                    '"regions":["us","eu","apac"],"revocation_cache_ttl_secs":30,"tau_normal_secs":60,'
                    '"tau_partial_secs":300}')
    assert Engine.verify_coord_constants_json() == text
    parsed = json.loads(text)
    assert parsed["n_regions"] == len(parsed["regions"])


def test_static_checks_need_no_engine(engine):
    engine.close()
    assert engine.verify_coord_compare_for_merge(ballot(1), ballot(1)) == 0
    assert engine.verify_coord_check_observed_region("eu") is None


@pytest.mark.parametrize("region, ok", [
    ("us", True), ("eu", True), ("apac", True), ("", False), ("US", False), (" us", False), ("us ", False),
    ("asia", False),
])
def test_observed_region(region, ok):
    if ok:
        assert Engine.verify_coord_check_observed_region(region) is None
    else:
        raises(ValueError, "federation_region_rejected", Engine.verify_coord_check_observed_region, region)


def ballot(weight, at="2026-01-01T00:00:00Z", h="ab"):
    return json.dumps({"quorum_weight": weight, "signed_timestamp": at, "canonical_bytes_hash": h})


@pytest.mark.parametrize("a, b, expected", [
    (ballot(2), ballot(2), 0),
    (ballot(3, "2026-01-01T00:00:00Z"), ballot(2, "2026-06-01T00:00:00Z"), -1),
    (ballot(2, "2026-01-01T00:00:00Z"), ballot(2, "2026-01-01T00:00:00.000000001Z"), 1),
    (ballot(2, "2026-01-01T01:00:00+01:00", "b"), ballot(2, "2026-01-01T00:00:00Z", "a"), 1),  # same instant
    (ballot(1, h="ab"), ballot(1, h="abc"), -1),
    (ballot(1, h="B"), ballot(1, h="a"), -1),
    (ballot(0), ballot(7), 1),
    (ballot(255), ballot(254), -1),
])
def test_merge_order(a, b, expected):
    assert Engine.verify_coord_compare_for_merge(a, b) == expected
    assert Engine.verify_coord_compare_for_merge(b, a) == -expected


@pytest.mark.parametrize("bad", [
    ballot(256), ballot(-1), ballot(1.0), '{"quorum_weight": 1e0, "signed_timestamp": "2026-01-01T00:00:00Z", '
    '"canonical_bytes_hash": ""}', ballot(1, at="2026-01-01 00:00"), '{"quorum_weight": 1}', "nope",
    '{"quorum_weight": 1, "quorum_weight": 2, "signed_timestamp": "2026-01-01T00:00:00Z", "canonical_bytes_hash": ""}',
])
def test_merge_refuses_bad_ballots_naming_the_side(bad):
    for a, b, side in ((bad, ballot(1), "a_json"), (ballot(1), bad, "b_json"), (bad, "also bad", "a_json")):
        with pytest.raises(ValueError) as exc:
            Engine.verify_coord_compare_for_merge(a, b)
        assert str(exc.value).startswith(f"{side} decode: ")
    with pytest.raises(TypeError):
        Engine.verify_coord_compare_for_merge(None, ballot(1))


# ---------------------------------------------------------------------------------------------
# Locale Merkle tree


def sha(*parts):
    return hashlib.sha256(b"".join(parts)).digest()


def leaf(lang="en", target="app", **changes):
    value = {"target": target, "lang_code": lang, "files_root": "f" * 64, "build_id": "b-1", "signer_identity": "s"}
    value.update(changes)
    return value


def leaf_hash(value):
    lines = [b"nuvra.locale_manifest.v1"] + [
        f"{k}={value[f]}".encode() for k, f in (("target", "target"), ("locale", "lang_code"),
                                                 ("files_root", "files_root"), ("build_id", "build_id"),
                                                 ("signer_identity", "signer_identity"))]
    return sha(b"\0", b"\n".join(lines))


def rfc6962_root(hashes):
    """RFC 6962 MTH: split at the largest power of two below n."""
    if len(hashes) == 1:
        return hashes[0]
    k = 1
    while k * 2 < len(hashes):
        k *= 2
    return sha(b"\1", rfc6962_root(hashes[:k]), rfc6962_root(hashes[k:]))


def padded(hashes):
    size = 1
    while size < len(hashes):
        size *= 2
    return hashes + [hashes[-1]] * (size - len(hashes))


def rfc6962_path(hashes, index):
    """RFC 6962 PATH(m, D[n]), deepest sibling first."""
    if len(hashes) == 1:
        return []
    k = 1
    while k * 2 < len(hashes):
        k *= 2
    if index < k:
        return rfc6962_path(hashes[:k], index) + [rfc6962_root(hashes[k:])]
    return rfc6962_path(hashes[k:], index - k) + [rfc6962_root(hashes[:k])]


LANGS = ["de", "en", "fr", "ja", "pt"]


def proof_for(values, index):
    hashes = padded([leaf_hash(v) for v in values])
    return {"leaf_hash": hashes[index].hex(), "lang_code": values[index]["lang_code"],
            "sibling_hashes": [h.hex() for h in rfc6962_path(hashes, index)], "leaf_index": index,
            "tree_size": len(hashes)}


def test_leaf_hash_covers_every_value(engine):
    base = leaf()
    assert engine.locale_leaf_hash_hex(json.dumps(base)) == leaf_hash(base).hex()
    seen = {leaf_hash(base)}
    for key in base:
        changed = dict(base, **{key: base[key] + "\nx"})
        got = engine.locale_leaf_hash_hex(json.dumps(changed))
        assert got == leaf_hash(changed).hex()
        seen.add(bytes.fromhex(got))
    assert len(seen) == 6


@pytest.mark.parametrize("n", [1, 2, 3, 4, 5, 7, 8, 9])
def test_root_and_proofs_match_an_rfc6962_tree(engine, n):
    values = [leaf(lang=f"l{i}") for i in range(n)]
    root = rfc6962_root(padded([leaf_hash(v) for v in values]))
    assert engine.locale_merkle_root_hex(json.dumps(values)) == root.hex()
    for i in range(n):
        result = engine.verify_locale_inclusion_json(json.dumps(values[i]), json.dumps(proof_for(values, i)),
                                                     root.hex())
        assert result == json.dumps({"lang_code": f"l{i}", "target": "app", "valid": True}, separators=(",", ":"))


def test_three_leaves_pad_with_the_last(engine):
    values = [leaf(lang=x) for x in ("a", "b", "c")]
    a, b, c = (leaf_hash(v) for v in values)
    root = sha(b"\1", sha(b"\1", a, b), sha(b"\1", c, c))
    assert engine.locale_merkle_root_hex(json.dumps(values)) == root.hex()
    proof = proof_for(values, 2)
    assert proof["sibling_hashes"] == [c.hex(), sha(b"\1", a, b).hex()] and proof["tree_size"] == 4
    assert json.loads(engine.verify_locale_inclusion_json(json.dumps(values[2]), json.dumps(proof), root.hex()))
    swapped = [values[1], values[0], values[2]]
    assert engine.locale_merkle_root_hex(json.dumps(swapped)) != root.hex()


def test_one_leaf_is_its_own_root(engine):
    value = leaf()
    root = engine.locale_merkle_root_hex(json.dumps([value]))
    assert root == leaf_hash(value).hex()
    proof = {"leaf_hash": root, "lang_code": "en", "sibling_hashes": [], "leaf_index": 0, "tree_size": 1}
    assert json.loads(engine.verify_locale_inclusion_json(json.dumps(value), json.dumps(proof), root))["valid"]


def test_prefixed_and_uppercase_hashes_are_accepted(engine):
    values = [leaf(lang=x) for x in LANGS]
    root = engine.locale_merkle_root_hex(json.dumps(values))
    proof = proof_for(values, 3)
    proof["leaf_hash"] = "sha256:" + proof["leaf_hash"].upper()
    proof["sibling_hashes"] = ["sha256:" + h for h in proof["sibling_hashes"][:1]] + [
        h.upper() for h in proof["sibling_hashes"][1:]]
    assert json.loads(engine.verify_locale_inclusion_json(json.dumps(values[3]), json.dumps(proof),
                                                          "sha256:" + root.upper()))["lang_code"] == "ja"


def verify_failed(detail):
    return f"locale_inclusion verify failed: Integrity check error: {detail}"


def test_inclusion_failures(engine):
    values = [leaf(lang=x) for x in LANGS]
    root = engine.locale_merkle_root_hex(json.dumps(values))
    good = proof_for(values, 1)
    lv = json.dumps(values[1])

    def check(message, proof=None, expected_root=root, value=lv, cls=RuntimeError):
        raises(cls, message, engine.verify_locale_inclusion_json, value, json.dumps(proof or good), expected_root)

    check(verify_failed("locale inclusion proof reconstructed root != expected parent root"),
          expected_root=leaf_hash(values[0]).hex())
    check(verify_failed("locale inclusion proof lang_code mismatch: leaf=en, proof=de"),
          dict(good, lang_code="de", leaf_hash="zz", sibling_hashes=["zz"]))
    check(verify_failed("locale inclusion proof leaf_hash != computed leaf hash from sub-manifest"),
          dict(good, leaf_hash=leaf_hash(values[0]).hex()))
    check(verify_failed("locale inclusion proof leaf_hash != computed leaf hash from sub-manifest"),
          value=json.dumps(dict(values[1], build_id="b-2")))
    for size in (3, 0):
        check(verify_failed(f"locale inclusion proof tree_size not a power of 2 (got {size}); padding contract "
                            "violated"), dict(good, tree_size=size))
    check(verify_failed("locale inclusion proof leaf_index 8 >= tree_size 8"), dict(good, leaf_index=8))
    check(verify_failed("locale inclusion proof sibling count 2 != log2(tree_size)=3"),
          dict(good, sibling_hashes=good["sibling_hashes"][:2]))
    check(verify_failed("locale inclusion proof reconstructed root != expected parent root"),
          dict(good, leaf_index=0))  # a path replayed at another position
    siblings = list(good["sibling_hashes"])
    siblings[1] = siblings[1][:63]
    check(verify_failed("sibling_hashes[1]: hex decode failed (hex string odd length (63))"),
          dict(good, sibling_hashes=siblings))
    siblings[1] = "g" + siblings[0][1:]
    check(verify_failed("sibling_hashes[1]: hex decode failed (invalid hex char: 'g')"),
          dict(good, sibling_hashes=siblings))
    check(verify_failed("leaf_hash: expected 32 bytes, got 0"), dict(good, leaf_hash=""))
    check(verify_failed("leaf_hash: hex decode failed (hex string odd length (71))"),
          dict(good, leaf_hash="SHA256:" + good["leaf_hash"]))
    check("expected_root_hex must be 32 bytes (64 hex chars), got 31", expected_root=root[:62], cls=ValueError)
    check("expected_root_hex hex decode: Odd number of digits", expected_root=root[:63], cls=ValueError)
    # An upper-case prefix is not removed: the 71 characters are judged odd before any is looked at.
    check("expected_root_hex hex decode: Odd number of digits", expected_root="SHA256:" + root, cls=ValueError)
    check("expected_root_hex hex decode: Invalid character 'x' at position 2", expected_root="00x" + root[3:],
          cls=ValueError)


def test_locale_decode_errors(engine):
    for call, args, prefix in (
        (engine.locale_leaf_hash_hex, ('{"target": "t"}',), "LocaleLeaf decode: missing field `lang_code`"),
        (engine.locale_merkle_root_hex, ("{}",), "leaves array decode: "),
        (engine.locale_merkle_root_hex, ("[]",), "leaves array must be non-empty (§3.2.1.2 forbids empty trees)"),
        (engine.verify_locale_inclusion_json, (json.dumps(leaf()), "{}", "00" * 32),
         "LocaleInclusionProof decode: missing field `leaf_hash`"),
        (engine.verify_locale_inclusion_json, (json.dumps(leaf()), json.dumps(dict(proof_for([leaf()], 0),
                                                                                   tree_size=-1)), "00" * 32),
         "LocaleInclusionProof decode: "),
    ):
        with pytest.raises(ValueError) as exc:
            call(*args)
        assert str(exc.value).startswith(prefix)
    with pytest.raises(TypeError):
        engine.locale_leaf_hash_hex(None)


# ---------------------------------------------------------------------------------------------
# Skill-import manifests

mldsa = pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat  # noqa: E402


def b64(data):
    return base64.b64encode(data).decode()


class Steward:
    def __init__(self, seed):
        raw = bytes([seed]) * 32
        self.ed = Ed25519PrivateKey.from_private_bytes(raw)
        self.ml = mldsa.MLDSA65PrivateKey.from_seed_bytes(raw)
        self.ed_pub = b64(self.ed.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw))
        self.ml_pub = b64(self.ml.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw))


STEWARD = Steward(51)
OTHER_STEWARD = Steward(52)
SHA = "0123456789abcdef" * 4


def skill_preimage(m):
    caps = json.dumps(sorted(m["capability_declaration"]), separators=(",", ":"), ensure_ascii=False)
    lines = ["nuvra.skill_import.v1", f"source={m['source']}", f"skill_manifest_sha256={m['skill_manifest_sha256']}",
             f"signer_identity={m['signer_identity']}", f"import_timestamp={m['import_timestamp']}",
             f"capability_declaration={caps}", f"valid_until={m.get('valid_until') or ''}"]
    return "\n".join(lines).encode()


def manifest(steward=STEWARD, pqc_steward=None, **changes):
    m = {"source": "registry:hub/skill@1", "skill_manifest_sha256": SHA, "signer_identity": "steward-1",
         "import_timestamp": "2026-03-04T05:06:07.089Z", "capability_declaration": ["net", "fs:read", "é"]}
    m.update(changes)
    body = skill_preimage(m)
    ed = steward.ed.sign(body)
    ml = (pqc_steward or steward).ml.sign(body + ed)
    m["signature"] = {"classical": b64(ed), "classical_algorithm": "ed25519", "pqc": b64(ml),
                      "pqc_algorithm": "ml-dsa-65", "key_id": "any"}
    return m


def check_manifest(engine, m, steward=STEWARD):
    raw = m if isinstance(m, bytes) else json.dumps(m).encode()
    return engine.verify_skill_import_manifest_b64(b64(raw), steward.ed_pub, steward.ml_pub)


def failed(detail):
    return f"skill_import verify failed: Integrity check error: {detail}"


def test_signed_manifest_verifies(engine):
    m = manifest()
    result = check_manifest(engine, m)
    assert result == ('{"import_timestamp":"2026-03-04T05:06:07.089Z","signer_identity":"steward-1",'
                      f'"skill_manifest_sha256":"{SHA}","source":"Registry","valid":true}}')
    # Another layout of the same manifest verifies the same.
    relaid = json.dumps(dict(reversed(list(m.items()))), indent=3).encode()
    assert json.loads(check_manifest(engine, relaid))["valid"] is True
    # Capability order is free; the list is sorted into the preimage.
    assert json.loads(check_manifest(engine, dict(m, capability_declaration=["é", "net", "fs:read"])))["valid"]
    for source, name in (("local:", "Local"), ("direct:https://x", "Direct")):
        assert json.loads(check_manifest(engine, manifest(source=source)))["source"] == name
    # valid_until absent, null or past: all verify (it is signed, not compared with a clock).
    assert json.loads(check_manifest(engine, manifest(valid_until=None)))["valid"]
    assert json.loads(check_manifest(engine, manifest(valid_until="2000-01-01T00:00:00.000Z")))["valid"]
    assert json.loads(check_manifest(engine, manifest(import_timestamp="2026-13-45T99:99:99.999Z")))["valid"]
    engine.close()  # pure: a closed engine still answers
    assert json.loads(check_manifest(engine, m))["valid"]


def test_any_flipped_signed_byte_fails(engine):
    raw = json.dumps(manifest()).encode()
    signed_part = range(raw.index(b'"signature"'))
    classical = raw.index(b'"classical": "') + 14
    pqc = raw.index(b'"pqc": "') + 8
    for i in [*signed_part, *range(classical, classical + 86, 5), *range(pqc, pqc + 4400, 97)]:
        flipped = raw[:i] + bytes([raw[i] ^ 0x01]) + raw[i + 1:]
        with pytest.raises((RuntimeError, ValueError)):
            check_manifest(engine, flipped)


@pytest.mark.parametrize("make, message", [
    (lambda: dict(manifest(), capability_declaration=["net", "fs:read", "é", "net"]),
     failed("SkillImportManifest hybrid signature verification failed")),
    (lambda: dict(manifest(), valid_until="2030-01-01T00:00:00.000Z"),
     failed("SkillImportManifest hybrid signature verification failed")),
    (lambda: manifest(steward=OTHER_STEWARD), failed("SkillImportManifest hybrid signature verification failed")),
    (lambda: manifest(pqc_steward=OTHER_STEWARD), failed("SkillImportManifest hybrid signature verification failed")),
    (lambda: manifest(source="Registry:x"), failed("SkillImportManifest source prefix not in "
                                                   "{registry:,direct:,local:}: \"Registry:x\"")),
    (lambda: manifest(source="file:" + "a" * 40), failed("SkillImportManifest source prefix not in "
                                                         "{registry:,direct:,local:}: \"file:" + "a" * 27 + "\"")),
    (lambda: manifest(skill_manifest_sha256=SHA.upper()),
     failed(f"skill_manifest_sha256: §0.6 violation — non-lowercase-hex char in \"{SHA.upper()[:16]}\"")),
    (lambda: manifest(skill_manifest_sha256="0x" + SHA[:62]),
     failed("skill_manifest_sha256: §0.6 violation — `0x` prefix not allowed in canonical hex")),
    (lambda: manifest(skill_manifest_sha256="0x" + SHA),
     failed(f"skill_manifest_sha256: §0.6 violation — expected 64 hex chars, got 66 (\"0x{SHA[:14]}\")")),
    (lambda: manifest(import_timestamp="2026-03-04T05:06:07Z"),
     failed("import_timestamp: §0.5 violation — expected 24-char canonical form, got 20 (\"2026-03-04T05:06:07Z\")")),
    (lambda: manifest(import_timestamp="2026-03-04 05:06:07.089Z"),
     failed("import_timestamp: §0.5 violation — expected `T` at position 10, got ' '")),
    (lambda: manifest(import_timestamp="2026-03-04T05:06:07,089Z"),
     failed("import_timestamp: §0.5 violation — expected `.` (millisecond separator) at position 19, got ','")),
    (lambda: manifest(import_timestamp="2026-03-04T05:06:07.089+"),
     failed("import_timestamp: §0.5 violation — expected `Z` (UTC suffix) at position 23, got '+'")),
    (lambda: manifest(valid_until="2026-0a-04T05:06:07.089Z"),
     failed("valid_until: §0.5 violation — non-digit at position 6 ('a')")),
    (lambda: dict(manifest(), signature=dict(manifest()["signature"], classical=b64(b"\1" * 63))),
     None),  # "Ed25519 verification error: ..."
])
def test_manifest_refusals(engine, make, message):
    with pytest.raises(RuntimeError) as exc:
        check_manifest(engine, make())
    if message is None:
        assert str(exc.value).startswith(failed("Ed25519 verification error: "))
    else:
        assert str(exc.value) == message


def test_manifest_parse_and_key_errors(engine):
    m = json.dumps(manifest()).encode()
    with pytest.raises(ValueError) as exc:
        engine.verify_skill_import_manifest_b64("!!!", STEWARD.ed_pub, STEWARD.ml_pub)
    assert str(exc.value).startswith("manifest_bytes_b64 decode: ")
    raises(ValueError, "steward_ed25519_pub_b64 must be 32 bytes, got 31", engine.verify_skill_import_manifest_b64,
           b64(m), b64(b"\0" * 31), STEWARD.ml_pub)
    # The key length is refused before the manifest is even parsed.
    raises(ValueError, "steward_ml_dsa_65_pub_b64 must be 1952 bytes, got 1951",
           engine.verify_skill_import_manifest_b64, b64(b"not json"), STEWARD.ed_pub, b64(b"\0" * 1951))
    with pytest.raises(RuntimeError) as exc:
        check_manifest(engine, b'{"source": "local:"}')
    assert str(exc.value).startswith(failed("SkillImportManifest parse failed: missing field `skill_manifest_sha256`"))
    with pytest.raises(RuntimeError) as exc:
        check_manifest(engine, m + b" x")
    assert str(exc.value).startswith(failed("SkillImportManifest parse failed: "))
