"""Session-key exchange (hybrid X25519 + ML-KEM-768 and classical X25519) and content-key wrapping
(versions 1 and 2), recomputed independently with Python's `cryptography` where it can."""

import base64
import json
import os
import pathlib
import re

import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import mlkem, x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

REPO = pathlib.Path(__file__).resolve().parent.parent
VECTORS = pathlib.Path(os.environ.get("VECTORS_DIR", REPO.parent / "shared" / "vectors"))

HYBRID = "hybrid-x25519-mlkem768-hkdf-sha256-v1"
CLASSICAL = "classical-x25519-hkdf-sha256-v1"
MISMATCH = "hybrid_kex algorithm mismatch: observed {}, expected {}"
AEAD = ("key_grant unwrap: AEAD tag mismatch (wrong recipient key, tampered ciphertext, or mismatched "
        "ephemeral_public_key)")
LOW_ORDER = "Invalid public key: X25519 shared secret is all zero (low-order public key)"

# The public keys whose X25519 with any private key is zero: 0, 1, the two points of order 8,
# p - 1, p and p + 1.
LOW_ORDER_POINTS = [bytes.fromhex(h) for h in (
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
    "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
)]


def b64(b):
    return base64.b64encode(b).decode()


def unb64(s):
    return base64.b64decode(s, validate=True)


def hkdf(ikm, salt, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(ikm)


class Recipient:
    """A recipient's key pairs, and its keys as the methods take them."""

    def __init__(self, kem_seed=None, kem_public=None):
        self.x = x25519.X25519PrivateKey.generate()
        self.kem = mlkem.MLKEM768PrivateKey.from_seed_bytes(kem_seed) if kem_seed else mlkem.MLKEM768PrivateKey.generate()
        self.x_priv = self.x.private_bytes_raw()
        self.x_pub = self.x.public_key().public_bytes_raw()
        self.kem_priv = self.kem.private_bytes_raw()
        self.kem_pub = kem_public or self.kem.public_key().public_bytes_raw()

    def respond_hybrid(self, engine, msg):
        return engine.respond_hybrid_kex_b64(b64(self.x_priv), b64(self.kem_priv), b64(self.kem_pub), msg)


@pytest.fixture
def recipient():
    return Recipient()


# ---------------------------------------------------------------------------------------------
# Key exchange

def test_initiation_json_is_compact_and_ordered(engine, recipient):
    hybrid = engine.initiate_hybrid_kex_b64(b64(recipient.x_pub), b64(recipient.kem_pub))
    assert re.fullmatch(r'\{"algorithm":"hybrid-x25519-mlkem768-hkdf-sha256-v1",'
                        r'"x25519_ephemeral_pub_b64":"[A-Za-z0-9+/]{43}=",'
                        r'"mlkem768_ciphertext_b64":"[A-Za-z0-9+/]{1451}=",'
                        r'"session_key_b64":"[A-Za-z0-9+/]{43}="\}', hybrid)
    classical = engine.initiate_classical_kex_b64(b64(recipient.x_pub))
    assert re.fullmatch(r'\{"algorithm":"classical-x25519-hkdf-sha256-v1",'
                        r'"x25519_ephemeral_pub_b64":"[A-Za-z0-9+/]{43}=",'
                        r'"session_key_b64":"[A-Za-z0-9+/]{43}="\}', classical)


def test_classical_exchange_recomputed_in_python(engine, recipient):
    init = json.loads(engine.initiate_classical_kex_b64(b64(recipient.x_pub)))
    eph = unb64(init["x25519_ephemeral_pub_b64"])
    shared = recipient.x.exchange(x25519.X25519PublicKey.from_public_bytes(eph))
    assert unb64(init["session_key_b64"]) == hkdf(shared, eph + recipient.x_pub, b"NUVRA-FED-KEX-V1-CLASSICAL")
    # The whole initiation result is accepted as the handshake message.
    for msg in (init, {k: v for k, v in init.items() if k != "session_key_b64"}):
        answer = engine.respond_classical_kex_b64(b64(recipient.x_priv), json.dumps(msg))
        assert answer == '{"session_key_b64":"%s"}' % init["session_key_b64"]

    # A handshake made in Python.
    mine = x25519.X25519PrivateKey.generate()
    mine_pub = mine.public_key().public_bytes_raw()
    want = hkdf(mine.exchange(x25519.X25519PublicKey.from_public_bytes(recipient.x_pub)), mine_pub + recipient.x_pub,
                b"NUVRA-FED-KEX-V1-CLASSICAL")
    msg = json.dumps({"algorithm": CLASSICAL, "x25519_ephemeral_pub_b64": b64(mine_pub)})
    assert json.loads(engine.respond_classical_kex_b64(b64(recipient.x_priv), msg))["session_key_b64"] == b64(want)


def test_hybrid_exchange_recomputed_in_python(engine, recipient):
    init = json.loads(engine.initiate_hybrid_kex_b64(b64(recipient.x_pub), b64(recipient.kem_pub)))
    eph, ct = unb64(init["x25519_ephemeral_pub_b64"]), unb64(init["mlkem768_ciphertext_b64"])
    ss_x = recipient.x.exchange(x25519.X25519PublicKey.from_public_bytes(eph))
    ss_k = recipient.kem.decapsulate(ct)
    want = hkdf(ss_x + ss_k, eph + recipient.x_pub + ct + recipient.kem_pub, b"NUVRA-FED-KEX-V1")
    assert unb64(init["session_key_b64"]) == want
    assert json.loads(recipient.respond_hybrid(engine, json.dumps(init)))["session_key_b64"] == b64(want)

    # The other way: a handshake built in Python, answered by the engine.
    mine = x25519.X25519PrivateKey.generate()
    mine_pub = mine.public_key().public_bytes_raw()
    ss_k, ct = recipient.kem.public_key().encapsulate()
    ss_x = mine.exchange(x25519.X25519PublicKey.from_public_bytes(recipient.x_pub))
    want = hkdf(ss_x + ss_k, mine_pub + recipient.x_pub + ct + recipient.kem_pub, b"NUVRA-FED-KEX-V1")
    msg = {"algorithm": HYBRID, "x25519_ephemeral_pub_b64": b64(mine_pub), "mlkem768_ciphertext_b64": b64(ct)}
    assert json.loads(recipient.respond_hybrid(engine, json.dumps(msg)))["session_key_b64"] == b64(want)


def vector_keypairs():
    """ML-KEM-768 key pairs of the shared key-generation vectors: seed d || z and the public key."""
    pairs = []
    for path in sorted((VECTORS / "ml_kem_768").glob("*keyGen*.json")):
        for case in json.loads(path.read_text())["cases"][:2]:
            pairs.append((bytes.fromhex(case["d"] + case["z"]), bytes.fromhex(case["ek"])))
    return pairs


def test_vector_keys_work_as_recipients(engine):
    pairs = vector_keypairs()
    if not pairs:
        pytest.skip(f"no ML-KEM-768 key-generation vectors under {VECTORS}")
    for seed, public in pairs:
        r = Recipient(kem_seed=seed, kem_public=public)
        assert r.kem.public_key().public_bytes_raw() == public
        init = json.loads(engine.initiate_hybrid_kex_b64(b64(r.x_pub), b64(public)))
        assert json.loads(r.respond_hybrid(engine, json.dumps(init)))["session_key_b64"] == init["session_key_b64"]
        wrap = engine.wrap_dek_for_recipient_v2_b64(b64(r.x_pub), b64(public), b64(bytes(32)))
        assert engine.unwrap_dek_v2_b64(b64(r.x_priv), b64(seed), b64(public), wrap) == b64(bytes(32))


def test_changed_inputs_give_another_session_key_without_error(engine, recipient):
    init = json.loads(engine.initiate_hybrid_kex_b64(b64(recipient.x_pub), b64(recipient.kem_pub)))
    ct = bytearray(unb64(init["mlkem768_ciphertext_b64"]))
    ct[10] ^= 1
    tampered = dict(init, mlkem768_ciphertext_b64=b64(bytes(ct)))
    other = Recipient()
    for answer in (recipient.respond_hybrid(engine, json.dumps(tampered)),
                   engine.respond_hybrid_kex_b64(b64(recipient.x_priv), b64(recipient.kem_priv), b64(other.kem_pub),
                                                 json.dumps(init)),
                   engine.respond_hybrid_kex_b64(b64(other.x_priv), b64(recipient.kem_priv), b64(recipient.kem_pub),
                                                 json.dumps(init))):
        assert json.loads(answer)["session_key_b64"] != init["session_key_b64"]
    again = json.loads(engine.initiate_hybrid_kex_b64(b64(recipient.x_pub), b64(recipient.kem_pub)))
    assert again["x25519_ephemeral_pub_b64"] != init["x25519_ephemeral_pub_b64"]
    assert again["session_key_b64"] != init["session_key_b64"]


def kex_cases():
    """(method, arguments built from a recipient and its hybrid initiation, exception, message)."""
    quoted_h, quoted_c = f'"{HYBRID}"', f'"{CLASSICAL}"'

    def msg(init, **change):
        m = {k: v for k, v in init.items() if k != "session_key_b64"}
        m.update(change)
        return json.dumps({k: v for k, v in m.items() if v is not None})

    return [
        ("respond_hybrid_kex_b64", lambda r, i: (b64(r.x_priv), b64(r.kem_priv), b64(r.kem_pub), msg(i, algorithm=CLASSICAL)),
         RuntimeError, "hybrid_kex respond failed: " + MISMATCH.format(quoted_c, quoted_h)),
        ("respond_hybrid_kex_b64", lambda r, i: (b64(r.x_priv), b64(r.kem_priv), b64(r.kem_pub), msg(i, algorithm="")),
         RuntimeError, "hybrid_kex respond failed: " + MISMATCH.format('""', quoted_h)),
        ("respond_classical_kex_b64", lambda r, i: (b64(r.x_priv), msg(i, algorithm=HYBRID.upper())),
         RuntimeError, "classical_kex respond failed: " + MISMATCH.format(f'"{HYBRID.upper()}"', quoted_c)),
        ("respond_hybrid_kex_b64", lambda r, i: (b64(r.x_priv), b64(r.kem_priv), b64(r.kem_pub),
                                                 msg(i, mlkem768_ciphertext_b64=None)),
         ValueError, "handshake_msg_json parse failed: missing field `mlkem768_ciphertext_b64` at line 1 column {}"),
        ("respond_hybrid_kex_b64", lambda r, i: (b64(r.x_priv), b64(r.kem_priv), b64(r.kem_pub),
                                                 '{"algorithm":"a","algorithm":"b"}'),
         ValueError, "handshake_msg_json parse failed: duplicate field `algorithm` at line 1 column 28"),
        ("initiate_classical_kex_b64", lambda r, i: (b64(r.x_pub)[:-1],),
         ValueError, "recipient_x25519_pub_b64: base64 decode failed: Invalid padding"),
        ("respond_classical_kex_b64", lambda r, i: (b64(r.x_priv[:31]), msg(i)),
         ValueError, "recipient_x25519_priv_b64: X25519 key MUST be 32 bytes (got 31)"),
        ("initiate_hybrid_kex_b64", lambda r, i: (b64(r.x_pub + b"\0"), b64(r.kem_pub)),
         ValueError, "recipient_x25519_pub_b64: X25519 key MUST be 32 bytes (got 33)"),
        ("respond_classical_kex_b64", lambda r, i: (b64(r.x_priv), msg(i, x25519_ephemeral_pub_b64="A" * 42 + "B=")),
         ValueError, "x25519_ephemeral_pub_b64: base64 decode failed: Invalid last symbol 66, offset 42."),
        ("respond_hybrid_kex_b64", lambda r, i: (b64(r.x_priv), b64(bytes(2400)), b64(r.kem_pub), msg(i)),
         RuntimeError, "hybrid_kex respond failed: hybrid_kex crypto: Invalid private key: ML-KEM-768 privkey wrong "
                       "length (expected 64, got 2400)"),
        ("respond_hybrid_kex_b64", lambda r, i: (b64(r.x_priv), b64(r.kem_priv), b64(r.kem_pub),
                                                 msg(i, mlkem768_ciphertext_b64=b64(bytes(1087)))),
         RuntimeError, "hybrid_kex respond failed: hybrid_kex crypto: Serialization error: ML-KEM-768 ciphertext "
                       "wrong length (expected 1088, got 1087)"),
        ("initiate_hybrid_kex_b64", lambda r, i: (b64(r.x_pub), b64(r.kem_pub[:1183])),
         RuntimeError, "hybrid_kex initiate failed: hybrid_kex crypto: Invalid public key: ML-KEM-768 pubkey wrong "
                       "length (expected 1184, got 1183)"),
        ("respond_hybrid_kex_b64", lambda r, i: (b64(r.x_priv), "not base64!", b64(r.kem_pub), msg(i)),
         ValueError, "recipient_mlkem768_priv_b64: base64 decode failed: Invalid symbol 32, offset 3."),
    ]


@pytest.mark.parametrize("method, args, exc_type, message", kex_cases())
def test_key_exchange_refusals(engine, recipient, method, args, exc_type, message):
    init = json.loads(engine.initiate_hybrid_kex_b64(b64(recipient.x_pub), b64(recipient.kem_pub)))
    with pytest.raises(exc_type) as exc:
        getattr(engine, method)(*args(recipient, init))
    if "{}" in message:  # the column depends on the message's length
        assert re.fullmatch(re.escape(message).replace(r"\{\}", r"\d+"), str(exc.value)), str(exc.value)
    else:
        assert str(exc.value) == message


@pytest.mark.parametrize("point", LOW_ORDER_POINTS, ids=lambda p: p.hex()[:8])
def test_low_order_x25519_keys_are_refused(engine, recipient, point):
    with pytest.raises(RuntimeError) as exc:
        engine.initiate_classical_kex_b64(b64(point))
    assert str(exc.value) == "classical_kex initiate failed: hybrid_kex crypto: " + LOW_ORDER
    with pytest.raises(RuntimeError) as exc:
        engine.initiate_hybrid_kex_b64(b64(point), b64(recipient.kem_pub))
    assert str(exc.value) == "hybrid_kex initiate failed: hybrid_kex crypto: " + LOW_ORDER
    # A handshake with a low-order ephemeral key would give every listener the session key.
    with pytest.raises(RuntimeError) as exc:
        engine.respond_classical_kex_b64(b64(recipient.x_priv), json.dumps(
            {"algorithm": CLASSICAL, "x25519_ephemeral_pub_b64": b64(point)}))
    assert str(exc.value) == "classical_kex respond failed: hybrid_kex crypto: " + LOW_ORDER
    with pytest.raises(RuntimeError) as exc:
        engine.wrap_dek_for_recipient_b64(b64(point), b64(bytes(32)))
    assert str(exc.value) == "key_grant wrap: key_grant crypto: " + LOW_ORDER
    with pytest.raises(RuntimeError) as exc:
        engine.wrap_dek_for_recipient_v2_b64(b64(point), b64(recipient.kem_pub), b64(bytes(32)))
    assert str(exc.value) == "key_grant v2 wrap: key_grant crypto: " + LOW_ORDER


def test_docstrings_say_callers_sign_the_handshake(engine):
    for name in ("initiate_hybrid_kex_b64", "respond_hybrid_kex_b64", "initiate_classical_kex_b64",
                 "respond_classical_kex_b64"):
        doc = getattr(type(engine), name).__doc__
        assert "authenticates no initiator" in doc and "sign the handshake" in doc, name


# ---------------------------------------------------------------------------------------------
# Content-key wrapping

DEK = bytes(range(32))


def test_v1_wrap_recomputed_in_python(engine, recipient):
    text = engine.wrap_dek_for_recipient_b64(b64(recipient.x_pub), b64(DEK))
    assert re.fullmatch(r'\{"algorithm":"x25519-aes256-gcm-hkdf-sha256","ciphertext_b64":"[A-Za-z0-9+/]{64}",'
                        r'"ephemeral_public_key_b64":"[A-Za-z0-9+/]{43}=","nonce_b64":"[A-Za-z0-9+/]{16}"\}', text)
    wrap = json.loads(text)
    eph = unb64(wrap["ephemeral_public_key_b64"])
    kek = hkdf(recipient.x.exchange(x25519.X25519PublicKey.from_public_bytes(eph)), eph + recipient.x_pub,
               b"plov-key-grant/v1")
    assert AESGCM(kek).decrypt(unb64(wrap["nonce_b64"]), unb64(wrap["ciphertext_b64"]), None) == DEK
    assert engine.unwrap_dek_b64(b64(recipient.x_priv), text) == b64(DEK)

    # A wrap made in Python opens in the engine.
    mine = x25519.X25519PrivateKey.generate()
    mine_pub = mine.public_key().public_bytes_raw()
    kek = hkdf(mine.exchange(x25519.X25519PublicKey.from_public_bytes(recipient.x_pub)), mine_pub + recipient.x_pub,
               b"plov-key-grant/v1")
    nonce = os.urandom(12)
    made = {"ephemeral_public_key_b64": b64(mine_pub), "nonce_b64": b64(nonce),
            "ciphertext_b64": b64(AESGCM(kek).encrypt(nonce, DEK, None))}
    assert engine.unwrap_dek_b64(b64(recipient.x_priv), json.dumps(made)) == b64(DEK)
    # A plaintext of another length opens but is no DEK.
    made["ciphertext_b64"] = b64(AESGCM(kek).encrypt(nonce, bytes(16), None))
    with pytest.raises(RuntimeError) as exc:
        engine.unwrap_dek_b64(b64(recipient.x_priv), json.dumps(made))
    assert str(exc.value) == "key_grant unwrap: key_grant unwrap: expected 32-byte DEK, got 16 bytes"


def test_v2_wrap_recomputed_in_python(engine, recipient):
    text = engine.wrap_dek_for_recipient_v2_b64(b64(recipient.x_pub), b64(recipient.kem_pub), b64(DEK))
    assert list(json.loads(text)) == ["algorithm", "ciphertext_b64", "ephemeral_x25519_public_key_b64",
                                      "ml_kem_ciphertext_b64", "nonce_b64"]
    assert " " not in text
    wrap = json.loads(text)
    assert wrap["algorithm"] == "x25519-mlkem768-aes256-gcm-hkdf-sha256"
    eph, ct = unb64(wrap["ephemeral_x25519_public_key_b64"]), unb64(wrap["ml_kem_ciphertext_b64"])
    ikm = recipient.x.exchange(x25519.X25519PublicKey.from_public_bytes(eph)) + recipient.kem.decapsulate(ct)
    kek = hkdf(ikm, eph + recipient.x_pub + ct + recipient.kem_pub, b"plov-key-grant/v2")
    assert AESGCM(kek).decrypt(unb64(wrap["nonce_b64"]), unb64(wrap["ciphertext_b64"]), None) == DEK
    args = (b64(recipient.x_priv), b64(recipient.kem_priv), b64(recipient.kem_pub))
    assert engine.unwrap_dek_v2_b64(*args, text) == b64(DEK)
    second = engine.wrap_dek_for_recipient_v2_b64(b64(recipient.x_pub), b64(recipient.kem_pub), b64(DEK))
    assert second != text and engine.unwrap_dek_v2_b64(*args, second) == b64(DEK)


def flip(text, member, at=0):
    raw = bytearray(unb64(text[member]))
    raw[at] ^= 1
    return dict(text, **{member: b64(bytes(raw))})


def wrap_cases():
    """(method, arguments from a recipient and its v1 and v2 wraps, exception, message)."""
    def v1(r, w1, w2, wrap):
        return (b64(r.x_priv), wrap if isinstance(wrap, str) else json.dumps(wrap))

    def v2(r, w1, w2, wrap, priv=None, pub=None):
        return (b64(r.x_priv), b64(priv if priv is not None else r.kem_priv), b64(pub if pub is not None else r.kem_pub),
                wrap if isinstance(wrap, str) else json.dumps(wrap))

    aead1, aead2 = "key_grant unwrap: " + AEAD, "key_grant v2 unwrap: " + AEAD
    return [
        ("unwrap_dek_b64", lambda r, w1, w2: v1(r, w1, w2, w2), ValueError, "wrap_json: missing ephemeral_public_key_b64"),
        ("unwrap_dek_v2_b64", lambda r, w1, w2: v2(r, w1, w2, w1), ValueError,
         "wrap_json: missing ephemeral_x25519_public_key_b64"),
        ("unwrap_dek_b64", lambda r, w1, w2: v1(r, w1, w2, "[]"), ValueError, "wrap_json: missing ephemeral_public_key_b64"),
        ("unwrap_dek_v2_b64", lambda r, w1, w2: v2(r, w1, w2, "null"), ValueError,
         "wrap_json: missing ephemeral_x25519_public_key_b64"),
        ("unwrap_dek_b64", lambda r, w1, w2: v1(r, w1, w2, dict(w1, nonce_b64=12)), ValueError, "wrap_json: missing nonce_b64"),
        ("unwrap_dek_v2_b64", lambda r, w1, w2: v2(r, w1, w2, {k: v for k, v in w2.items() if k != "ml_kem_ciphertext_b64"}),
         ValueError, "wrap_json: missing ml_kem_ciphertext_b64"),
        ("unwrap_dek_b64", lambda r, w1, w2: v1(r, w1, w2, "{"), ValueError, "wrap_json decode: EOF while parsing an "
                                                                                "object at line 1 column 1"),
        ("unwrap_dek_b64", lambda r, w1, w2: v1(r, w1, w2, dict(w1, nonce_b64=b64(bytes(16)))), ValueError,
         "nonce must be 12 bytes, got 16"),
        ("unwrap_dek_b64", lambda r, w1, w2: v1(r, w1, w2, dict(w1, nonce_b64="!")), ValueError,
         "nonce_b64 decode: Invalid symbol 33, offset 0."),
        ("unwrap_dek_b64", lambda r, w1, w2: v1(r, w1, w2, dict(w1, ciphertext_b64="AB=C")), ValueError,
         "ciphertext_b64 decode: Invalid symbol 61, offset 2."),
        ("unwrap_dek_b64", lambda r, w1, w2: v1(r, w1, w2, dict(w1, ephemeral_public_key_b64=b64(bytes(31)))), ValueError,
         "ephemeral_public_key_b64 must be 32 bytes, got 31"),
        ("unwrap_dek_v2_b64", lambda r, w1, w2: v2(r, w1, w2, dict(w2, ml_kem_ciphertext_b64="x")), ValueError,
         "ml_kem_ciphertext_b64 decode: Invalid input length: 1"),
        ("wrap_dek_for_recipient_b64", lambda r, w1, w2: (b64(r.x_pub), b64(bytes(16))), ValueError,
         "dek_b64 must be 32 bytes, got 16"),
        ("wrap_dek_for_recipient_v2_b64", lambda r, w1, w2: (b64(r.x_pub), b64(r.kem_pub), b64(bytes(33))), ValueError,
         "dek_b64 must be 32 bytes, got 33"),
        ("wrap_dek_for_recipient_b64", lambda r, w1, w2: (b64(r.x_pub)[:-1], b64(DEK)), ValueError,
         "recipient_x25519_pub_b64 b64 decode: Invalid padding"),
        ("wrap_dek_for_recipient_v2_b64", lambda r, w1, w2: (b64(r.x_pub), "A", b64(DEK)), ValueError,
         "recipient_ml_kem_pub_b64 decode: Invalid input length: 1"),
        ("wrap_dek_for_recipient_v2_b64", lambda r, w1, w2: (b64(r.x_pub), b64(bytes([255]) * 1184), b64(DEK)),
         RuntimeError, "key_grant v2 wrap: key_grant crypto: Invalid public key: ML-KEM-768 pubkey invalid"),
        ("unwrap_dek_v2_b64", lambda r, w1, w2: v2(r, w1, w2, w2, priv=bytes(2400)), RuntimeError,
         "key_grant v2 unwrap: key_grant crypto: Invalid private key: ML-KEM-768 privkey wrong length (expected 64, "
         "got 2400)"),
        ("unwrap_dek_v2_b64", lambda r, w1, w2: v2(r, w1, w2, w2, priv=b"x"), RuntimeError,
         "key_grant v2 unwrap: key_grant crypto: Invalid private key: ML-KEM-768 privkey wrong length (expected 64, "
         "got 1)"),
        ("unwrap_dek_v2_b64", lambda r, w1, w2: v2(r, w1, w2, dict(w2, ml_kem_ciphertext_b64=b64(bytes(1087)))),
         RuntimeError, "key_grant v2 unwrap: key_grant crypto: Serialization error: ML-KEM-768 ciphertext wrong "
                       "length (expected 1088, got 1087)"),
        ("unwrap_dek_b64", lambda r, w1, w2: v1(r, w1, w2, flip(w1, "ciphertext_b64", 5)), RuntimeError, aead1),
        ("unwrap_dek_b64", lambda r, w1, w2: v1(r, w1, w2, flip(w1, "nonce_b64")), RuntimeError, aead1),
        ("unwrap_dek_b64", lambda r, w1, w2: v1(r, w1, w2, flip(w1, "ephemeral_public_key_b64", 3)), RuntimeError, aead1),
        ("unwrap_dek_b64", lambda r, w1, w2: v1(r, w1, w2, dict(w1, ciphertext_b64=b64(bytes(15)))), RuntimeError, aead1),
        ("unwrap_dek_v2_b64", lambda r, w1, w2: v2(r, w1, w2, flip(w2, "ml_kem_ciphertext_b64", 100)), RuntimeError, aead2),
        ("unwrap_dek_v2_b64", lambda r, w1, w2: v2(r, w1, w2, w2, pub=Recipient().kem_pub), RuntimeError, aead2),
    ]


@pytest.mark.parametrize("method, args, exc_type, message", wrap_cases())
def test_wrap_refusals(engine, recipient, method, args, exc_type, message):
    w1 = json.loads(engine.wrap_dek_for_recipient_b64(b64(recipient.x_pub), b64(DEK)))
    w2 = json.loads(engine.wrap_dek_for_recipient_v2_b64(b64(recipient.x_pub), b64(recipient.kem_pub), b64(DEK)))
    with pytest.raises(exc_type) as exc:
        getattr(engine, method)(*args(recipient, w1, w2))
    assert str(exc.value) == message


def test_envelopes_are_read_by_member_name(engine, recipient):
    w1 = json.loads(engine.wrap_dek_for_recipient_b64(b64(recipient.x_pub), b64(DEK)))
    for changed in (dict(w1, algorithm="something else"), {k: v for k, v in w1.items() if k != "algorithm"},
                    dict(reversed(list(w1.items())), extra=[1, 2])):
        assert engine.unwrap_dek_b64(b64(recipient.x_priv), json.dumps(changed)) == b64(DEK)
    # A repeated member: the last one counts.
    repeated = '{"nonce_b64":"AAAA",' + json.dumps(w1)[1:]
    assert engine.unwrap_dek_b64(b64(recipient.x_priv), repeated) == b64(DEK)
    with pytest.raises(RuntimeError) as exc:
        engine.unwrap_dek_b64(b64(Recipient().x_priv), json.dumps(w1))
    assert str(exc.value) == "key_grant unwrap: " + AEAD


@pytest.mark.parametrize("method, args", [
    ("wrap_dek_for_recipient_b64", (b"key", "dek")),
    ("unwrap_dek_b64", ("key", None)),
    ("initiate_classical_kex_b64", (bytearray(b"k"),)),
])
def test_arguments_must_be_str(engine, method, args):
    with pytest.raises(TypeError):
        getattr(engine, method)(*args)


def test_methods_answer_on_a_closed_engine_and_after_fork(engine, recipient):
    engine.close()
    wrap = engine.wrap_dek_for_recipient_b64(b64(recipient.x_pub), b64(DEK))
    assert engine.unwrap_dek_b64(b64(recipient.x_priv), wrap) == b64(DEK)
    init = engine.initiate_classical_kex_b64(b64(recipient.x_pub))
    r, w = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(r)
        try:
            answer = engine.respond_classical_kex_b64(b64(recipient.x_priv), init)
            answer += engine.unwrap_dek_b64(b64(recipient.x_priv), wrap)
        except BaseException as e:  # reported to the parent
            answer = repr(e)
        os.write(w, answer.encode())
        os._exit(0)
    os.close(w)
    with os.fdopen(r) as f:
        out = f.read()
    os.waitpid(child, 0)
    assert out == '{"session_key_b64":"%s"}' % json.loads(init)["session_key_b64"] + b64(DEK)
