"""Signed storage budgets and corpus wants: building, verifying and comparing wires, and the
installed budget of each owner node on both back-ends.

Wires are also signed here, with `cryptography` keys over preimages built independently of the
engine, so the byte layout of both preimages is checked from outside.
"""

import json
import struct

import pytest

import rodad_ovizara
from conftest import raises

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")
from test_federation_keys import Key, b64, record, text  # noqa: E402
from key_standing import IN_FORCE, STANDINGS, register_in_standing  # noqa: E402

OWNER = Key(41, "owner-node")
STRANGER = Key(42, "stranger-node")
I64_MAX = 2**63 - 1


# ---------------------------------------------------------------------------------------------
# Independent preimages and signing


def _text(s):
    raw = s.encode()
    return struct.pack(">I", len(raw)) + raw


def budget_preimage(p):
    out = b"NUVRA-STG-BUDGET" + struct.pack(">I", 1) + _text(p["node_id"]) + _text(p["epoch_id"])
    out += struct.pack(">Q", p["revision"]) + struct.pack(">I", len(p["scopes"]))
    for s in p["scopes"]:
        out += _text(s["cohort_scope"]) + struct.pack(">QQ", s["budget_bytes"], s["pin_reserve_bytes"])
    out += struct.pack(">I", len(p["pinned_class"])) + b"".join(_text(c) for c in p["pinned_class"])
    return out


def want_preimage(p):
    out = b"NUVRA-WANT-HAVE\0" + struct.pack(">I", 1) + _text(p["node_id"]) + _text(p["epoch_id"])
    out += _text(p["cohort_scope"]) + struct.pack(">QQ", p["size_cap_bytes"], p["remaining_budget_bytes"])
    return out + struct.pack(">I", len(p["want"])) + b"".join(_text(w) for w in p["want"])


def sign(key, preimage, payload):
    ed = key.ed.sign(preimage)
    return dict(payload, signature_ed25519_base64=b64(ed), signature_ml_dsa_65_base64=b64(key.ml.sign(preimage + ed)))


def budget(revision=1, node=OWNER, scopes=None, pinned=("docs", "media"), **changes):
    payload = {"node_id": node.key_id, "epoch_id": "epoch-7", "revision": revision,
               "scopes": scopes if scopes is not None else [
                   {"cohort_scope": "community", "budget_bytes": 1000, "pin_reserve_bytes": 400},
                   {"cohort_scope": "federation", "budget_bytes": 5000, "pin_reserve_bytes": 5000}],
               "pinned_class": list(pinned)}
    payload.update(changes)
    return payload


def want(**changes):
    payload = {"node_id": OWNER.key_id, "epoch_id": "epoch-7", "cohort_scope": "community", "size_cap_bytes": 300,
               "remaining_budget_bytes": 9, "want": ["blob-a", "blob-b"]}
    payload.update(changes)
    return payload


def signed_budget(key=OWNER, **kw):
    p = budget(**kw)
    return sign(key, budget_preimage(p), p)


def signed_want(key=OWNER, **kw):
    p = want(**kw)
    return sign(key, want_preimage(p), p)


def contention(text, kind):
    return f"{text} (kind={kind})"


@pytest.fixture
def identity(tmp_path):
    seed = tmp_path / "ed.seed"
    seed.write_bytes(bytes([7]) * 32)
    seed.chmod(0o600)
    pqc = tmp_path / "pqc.seed"
    pqc.write_bytes(bytes([8]) * 32)
    pqc.chmod(0o600)
    return dict(local_key_id="lk", local_key_path=str(seed), local_pqc_key_id="pk", local_pqc_key_path=str(pqc))


@pytest.fixture
def signer(make_engine, identity):
    return make_engine(**identity)


# ---------------------------------------------------------------------------------------------
# Building


def test_built_budget_is_the_payload_signed_over_its_preimage(signer):
    from cryptography.hazmat.primitives.asymmetric import mldsa
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
    import base64

    p = budget(scopes=[{"cohort_scope": "x" * 300, "budget_bytes": 2**64 - 1, "pin_reserve_bytes": 0}], pinned=())
    wire = signer.build_storage_budget_v1(json.dumps(p))
    parsed = json.loads(wire)
    assert list(parsed) == ["node_id", "epoch_id", "revision", "scopes", "pinned_class",
                            "signature_ed25519_base64", "signature_ml_dsa_65_base64"]
    assert " " not in wire and {k: parsed[k] for k in p} == p
    assert wire.startswith('{"node_id":"owner-node","epoch_id":"epoch-7","revision":1,"scopes":[{"cohort_scope":"x')
    preimage = budget_preimage(p)
    assert preimage[:20] == b"NUVRA-STG-BUDGET\0\0\0\1"
    assert b"\x00\x00\x01\x2c" + b"x" * 300 in preimage and preimage.endswith(b"\0\0\0\0")
    ed_sig = base64.b64decode(parsed["signature_ed25519_base64"])
    ml_sig = base64.b64decode(parsed["signature_ml_dsa_65_base64"])
    ed_pub = Ed25519PublicKey.from_public_bytes(base64.b64decode(signer.local_public_key_b64()))
    ed_pub.verify(ed_sig, preimage)  # raises when the preimage differs
    ml_pub = mldsa.MLDSA65PublicKey.from_public_bytes(base64.b64decode(signer.local_pqc_public_key_b64()))
    ml_pub.verify(ml_sig, preimage + ed_sig)
    keys = (signer.local_public_key_b64(), signer.local_pqc_public_key_b64())
    assert signer.verify_storage_budget_v1(wire, *keys) is True
    assert signer.verify_storage_budget_v1(wire.replace('"revision":1', '"revision":2'), *keys) is False


def test_built_want_is_signed_over_its_preimage(signer):
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
    import base64

    p = want(want=[])
    wire = signer.build_corpus_want_v1(json.dumps(p))
    parsed = json.loads(wire)
    assert list(parsed) == ["node_id", "epoch_id", "cohort_scope", "size_cap_bytes", "remaining_budget_bytes", "want",
                            "signature_ed25519_base64", "signature_ml_dsa_65_base64"]
    preimage = want_preimage(p)
    assert preimage[:16] == b"NUVRA-WANT-HAVE\0" and preimage[16:20] == b"\0\0\0\1"
    Ed25519PublicKey.from_public_bytes(base64.b64decode(signer.local_public_key_b64())).verify(
        base64.b64decode(parsed["signature_ed25519_base64"]), preimage)
    keys = (signer.local_public_key_b64(), signer.local_pqc_public_key_b64())
    assert signer.verify_corpus_want_v1(wire, *keys) is True
    assert signer.verify_corpus_want_v1(wire.replace('"size_cap_bytes":300', '"size_cap_bytes":301'), *keys) is False


SUPPRESSED = "suppressed cohort_scope {} MUST NOT appear in a signed §Q shape"


@pytest.mark.parametrize("scopes, pinned, detail", [
    ([("affiliations", 1, 0), ("community", 1, 0)], ["a"], None),
    ([("comm", 1, 0), ("community", 1, 1)], [], None),
    ([("FAMILY", 1, 0), ("Self", 1, 0)], [], None),  # the match is exact
    ([("", 0, 0)], [], None),
    ([("community", 1, 0), ("affiliations", 1, 0)], [], "scopes[].cohort_scope is not lexicographically sorted "
                                                          "+ deduplicated (PIN-NORMATIVE)"),
    ([("community", 1, 0), ("community", 1, 0)], [], "scopes[].cohort_scope is not lexicographically sorted "
                                                         "+ deduplicated (PIN-NORMATIVE)"),
    ([("family", 10, 20)], [], SUPPRESSED.format("family")),
    ([("community", 10, 20), ("family", 1, 0)], [],
     "pin_reserve_bytes (20) exceeds budget_bytes (10) for scope community"),
    ([("b", 1, 0), ("a", 1, 0)], ["z", "y"], "scopes[].cohort_scope is not lexicographically sorted "
                                             "+ deduplicated (PIN-NORMATIVE)"),
    ([("a", 1, 0)], ["y", "y"], "pinned_class is not lexicographically sorted + deduplicated (PIN-NORMATIVE)"),
    ([("zeta", 1, 0), ("self", 1, 0)], [], SUPPRESSED.format("self")),
])
def test_budget_structural_rules(signer, scopes, pinned, detail):
    p = budget(scopes=[{"cohort_scope": s, "budget_bytes": b, "pin_reserve_bytes": r} for s, b, r in scopes],
               pinned=pinned)
    if detail is None:
        json.loads(signer.build_storage_budget_v1(json.dumps(p)))
        return
    with pytest.raises(ValueError) as exc:
        signer.build_storage_budget_v1(json.dumps(p))
    message = str(exc.value)
    assert message.startswith(f"storage-contention: structural validation failed ({detail}")
    assert message.endswith(") (kind=storage_contention_invalid)")


@pytest.mark.parametrize("scope, wanted, detail", [
    ("self", ["b", "a"], SUPPRESSED.format("self")),
    ("community", ["b", "a"], "want is not lexicographically sorted + deduplicated (PIN-NORMATIVE)"),
    ("community", ["a", "a"], "want is not lexicographically sorted + deduplicated (PIN-NORMATIVE)"),
])
def test_want_structural_rules(signer, scope, wanted, detail):
    with pytest.raises(ValueError) as exc:
        signer.build_corpus_want_v1(json.dumps(want(cohort_scope=scope, want=wanted)))
    assert str(exc.value).startswith(f"storage-contention: structural validation failed ({detail}")


def test_building_needs_both_local_identities(make_engine, identity):
    bad = json.dumps(budget(scopes=[{"cohort_scope": "self", "budget_bytes": 1, "pin_reserve_bytes": 0}]))
    plain = make_engine()
    raises(ValueError, "no local signing key configured (pass local_key_id + local_key_path to the Engine "
           "constructor)", plain.build_storage_budget_v1, json.dumps(budget()))
    # A structurally bad payload is refused before the identity is asked for.
    with pytest.raises(ValueError):
        plain.build_storage_budget_v1(bad)
    rodad_ovizara.reset_engine()
    classical_only = make_engine(local_key_id="lk", local_key_path=identity["local_key_path"])
    raises(ValueError, "PQC local not configured (set pqc_key_id + pqc_key_path)",
           classical_only.build_corpus_want_v1, json.dumps(want()))


def test_malformed_payloads_raise_with_their_kind(signer):
    raises(ValueError,
           contention("storage-contention: malformed JSON (missing field `node_id` at line 1 column 2)",
                      "storage_contention_malformed_json"),
           signer.build_storage_budget_v1, "{}")
    with pytest.raises(TypeError):
        signer.build_storage_budget_v1(b"{}")


# ---------------------------------------------------------------------------------------------
# Verifying


def verify_budget(engine, wire, key=OWNER, ed=None, ml=None):
    return engine.verify_storage_budget_v1(json.dumps(wire) if isinstance(wire, dict) else wire,
                                           ed if ed is not None else key.ed_pub, ml if ml is not None else key.ml_pub)


def swapped_halves(w):
    return dict(w, signature_ed25519_base64=w["signature_ml_dsa_65_base64"],
                signature_ml_dsa_65_base64=w["signature_ed25519_base64"])


@pytest.mark.parametrize("make_wire, keys, expected", [
    (lambda: signed_budget(), {}, True),
    (lambda: {"zz": 1, **dict(reversed(list(signed_budget().items())))}, {}, True),  # order and extra keys
    (lambda: dict(signed_budget(), revision=2), {}, False),
    (lambda: dict(signed_budget(), scopes=list(reversed(signed_budget()["scopes"]))), {}, False),
    (lambda: swapped_halves(signed_budget()), {}, False),
    (lambda: dict(signed_budget(), signature_ml_dsa_65_base64=""), {}, False),
    (lambda: dict(signed_budget(), signature_ed25519_base64=b64(b"\1" * 63)), {}, False),
    (lambda: signed_budget(), {"ml": STRANGER.ml_pub}, False),   # PQC half checked against another key
    (lambda: signed_budget(), {"ml": ""}, False),
    (lambda: signed_budget(), {"ed": b64(b"\2" * 31)}, False),
    (lambda: signed_budget(key=STRANGER), {}, False),
    (lambda: signed_budget(scopes=[{"cohort_scope": "self", "budget_bytes": 1, "pin_reserve_bytes": 0}]), {}, False),
])
def test_verify_storage_budget(engine, make_wire, keys, expected):
    assert verify_budget(engine, make_wire(), **keys) is expected


def test_verify_corpus_want(engine):
    w = signed_want()
    assert engine.verify_corpus_want_v1(json.dumps(w), OWNER.ed_pub, OWNER.ml_pub) is True
    for bad in (dict(w, want=["blob-b", "blob-a"]), dict(w, remaining_budget_bytes=10), swapped_halves(w),
                signed_want(cohort_scope="family")):
        assert engine.verify_corpus_want_v1(json.dumps(bad), OWNER.ed_pub, OWNER.ml_pub) is False


@pytest.mark.parametrize("wire, ed, ml, message", [
    ("{}", "%%%", "%%%", "storage-contention: malformed JSON (missing field `node_id` at line 1 column 2)"),
    (None, "not base64!", OWNER.ml_pub, "storage-contention: malformed base64 (ed25519_pubkey)"),
    (None, OWNER.ed_pub, "abc", "storage-contention: malformed base64 (ml_dsa_65_pubkey)"),
    ("sig_ed", OWNER.ed_pub, OWNER.ml_pub, "storage-contention: malformed base64 (sig_ed25519)"),
    ("sig_ml", OWNER.ed_pub, OWNER.ml_pub, "storage-contention: malformed base64 (sig_ml_dsa_65)"),
])
def test_verify_raises_for_undecodable_input(engine, wire, ed, ml, message):
    w = signed_budget()
    if wire == "sig_ed":
        wire = json.dumps(dict(w, signature_ed25519_base64="AAA"))
    elif wire == "sig_ml":
        wire = json.dumps(dict(w, signature_ml_dsa_65_base64="A==="))
    elif wire is None:
        wire = json.dumps(w)
    kind = "malformed_json" if "JSON" in message else "malformed_base64"
    raises(ValueError, contention(message, f"storage_contention_{kind}"),
           engine.verify_storage_budget_v1, wire, ed, ml)


# ---------------------------------------------------------------------------------------------
# Comparing


@pytest.mark.parametrize("candidate, existing, expected", [
    (budget(revision=2), budget(revision=1), True),
    (budget(revision=1), budget(revision=2), False),
    (budget(revision=2), budget(revision=2), False),
    (budget(revision=2, node=STRANGER), budget(revision=1), False),
    (budget(revision=2**64 - 1), budget(revision=2**63), True),
])
def test_storage_budget_supersedes(engine, candidate, existing, expected):
    # Signatures are not examined: any decodable text in them gets an answer.
    c = dict(candidate, signature_ed25519_base64="x", signature_ml_dsa_65_base64="y")
    e = dict(existing, signature_ed25519_base64="x", signature_ml_dsa_65_base64="y")
    assert engine.storage_budget_supersedes(json.dumps(c), json.dumps(e)) is expected


@pytest.mark.parametrize("content_id, size, expected", [
    ("blob-a", 300, True), ("blob-b", 0, True), ("blob-a", 301, False), ("BLOB-A", 1, False), ("blob-c", 1, False),
])
def test_corpus_want_admits(engine, content_id, size, expected):
    assert engine.corpus_want_admits(json.dumps(signed_want()), content_id, size) is expected


def test_comparisons_refuse_only_undecodable_wires(engine):
    message = contention("storage-contention: malformed JSON (missing field `node_id` at line 1 column 2)",
                         "storage_contention_malformed_json")
    good = json.dumps(signed_budget())
    raises(ValueError, message, engine.storage_budget_supersedes, "{}", good)
    raises(ValueError, message, engine.storage_budget_supersedes, good, "{}")
    raises(ValueError, message, engine.corpus_want_admits, "{}", "x", 1)
    for bad_size in (-1, 2**64):
        with pytest.raises((TypeError, OverflowError, ValueError)):
            engine.corpus_want_admits(json.dumps(signed_want()), "blob-a", bad_size)


def test_checks_work_on_a_closed_engine_and_building_does_not(signer):
    signer.close()
    assert verify_budget(signer, signed_budget()) is True
    assert signer.corpus_want_admits(json.dumps(signed_want()), "blob-a", 1) is True
    with pytest.raises(rodad_ovizara.EngineClosed):
        signer.build_storage_budget_v1(json.dumps(budget()))
    with pytest.raises(rodad_ovizara.EngineClosed):
        signer.install_storage_budget_v1(json.dumps(signed_budget()), OWNER.ed_pub, OWNER.ml_pub)


# ---------------------------------------------------------------------------------------------
# Installing


@pytest.fixture
def directory(engine):
    engine.put_public_key(text(record(OWNER)))
    engine.put_public_key(text(record(STRANGER)))
    return engine


def install(engine, wire, key=OWNER):
    return engine.install_storage_budget_v1(wire if isinstance(wire, str) else json.dumps(wire), key.ed_pub,
                                            key.ml_pub)


def refused(kind, call, *args):
    raises(ValueError, f"storage_contention_{kind}", call, *args)


def test_install_is_monotonic_per_node(directory):
    engine = directory
    assert engine.get_installed_storage_budget_json(OWNER.key_id) is None
    first = json.dumps(signed_budget(revision=0), indent=2)
    assert install(engine, first) == 0
    # Spacing and key order come back as installed.
    assert engine.get_installed_storage_budget_json(OWNER.key_id) == first
    refused("revision_rollback", install, engine, first)
    assert install(engine, signed_budget(revision=5)) == 5
    refused("revision_rollback", install, engine, signed_budget(revision=4))
    refused("revision_rollback", install, engine, signed_budget(revision=5))
    installed = engine.get_installed_storage_budget_json(OWNER.key_id)
    assert json.loads(installed)["revision"] == 5
    assert engine.verify_storage_budget_v1(installed, OWNER.ed_pub, OWNER.ml_pub) is True
    # Another node is independent of the first one's high revision.
    assert install(engine, signed_budget(revision=1, node=STRANGER, key=STRANGER), STRANGER) == 1
    assert engine.get_installed_storage_budget_json("") is None
    assert engine.get_installed_storage_budget_json("unknown") is None


def test_install_refuses_what_does_not_verify(directory):
    engine = directory
    cases = [
        ("signature_failed", dict(signed_budget(), signature_ml_dsa_65_base64=""), OWNER),
        ("signature_failed", dict(signed_budget(), signature_ml_dsa_65_base64=signed_budget(revision=9)[
            "signature_ml_dsa_65_base64"]), OWNER),
        ("invalid", signed_budget(scopes=[{"cohort_scope": "self", "budget_bytes": 1, "pin_reserve_bytes": 0}]),
         OWNER),
        ("malformed_json", "[1]", OWNER),
        ("malformed_base64", dict(signed_budget(), signature_ed25519_base64="!"), OWNER),
    ]
    for kind, wire, key in cases:
        refused(kind, install, engine, wire, key)
    assert engine.get_installed_storage_budget_json(OWNER.key_id) is None


def test_install_takes_only_the_nodes_registered_keys(directory, engine):
    # Signed by another registered key, with that key named as the owner's: refused.
    forged = signed_budget(key=STRANGER, revision=I64_MAX)
    refused("signature_failed", install, engine, forged, STRANGER)
    # A node that is not a registered key cannot install at all.
    ghost = Key(43, "ghost-node")
    refused("signature_failed", install, engine, signed_budget(key=ghost, node=ghost), ghost)
    assert engine.get_installed_storage_budget_json(OWNER.key_id) is None
    assert engine.get_installed_storage_budget_json(ghost.key_id) is None
    # The owner itself is still free to install.
    assert install(engine, signed_budget(revision=3)) == 3


@pytest.mark.parametrize("standing", STANDINGS)
def test_a_node_out_of_force_installs_nothing(engine, standing):
    node = Key(44, "budget-node")
    register_in_standing(engine, node, standing)
    for revision in (1, 2):
        wire = signed_budget(key=node, node=node, revision=revision)
        if standing == IN_FORCE:
            assert install(engine, wire, node) == revision
        else:
            refused("signature_failed", install, engine, wire, node)
    installed = engine.get_installed_storage_budget_json(node.key_id)
    assert (json.loads(installed)["revision"] if installed else None) == (2 if standing == IN_FORCE else None)


def test_install_revision_must_fit_64_signed_bits(directory):
    engine = directory
    raises(RuntimeError, "backend: storage budget revision exceeds i64", install, engine,
           signed_budget(revision=2**63))
    assert engine.get_installed_storage_budget_json(OWNER.key_id) is None
    assert install(engine, signed_budget(revision=I64_MAX)) == I64_MAX


def test_refused_install_keeps_the_row(store):
    engine, db = store
    engine.put_public_key(text(record(OWNER)))
    assert install(engine, signed_budget(revision=2, pinned=("a",))) == 2
    table = db.table("reruzuver", "storage_budget_installed")
    before = db.execute(f"SELECT revision, {db.as_text('installed_at')}, {db.as_text('scopes')}, "
                        f"{db.as_text('pinned_class')} FROM {table}").fetchall()
    refused("revision_rollback", install, engine, signed_budget(revision=1, pinned=("b",)))
    after = db.execute(f"SELECT revision, {db.as_text('installed_at')}, {db.as_text('scopes')}, "
                       f"{db.as_text('pinned_class')} FROM {table}").fetchall()
    assert before == after and after[0][0] == 2
    assert json.loads(after[0][3]) == ["a"]
    assert [s["cohort_scope"] for s in json.loads(after[0][2])] == ["community", "federation"]
