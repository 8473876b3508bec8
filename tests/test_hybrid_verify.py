"""Hybrid (Ed25519 + ML-DSA-65) verification with the caller's keys, under the three policies.

The signatures here are made by `cryptography` with keys it generated: the ML-DSA-65 half signs
the canonical bytes followed by the raw Ed25519 signature."""

import base64
import math

import pytest
from cryptography.hazmat.primitives.asymmetric import ed25519, mldsa

import rodad_ovizara as ro

CANONICAL = b'{"a":1,"b":"\\u00e9"}'


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


class Signed:
    """One signer's material over `message`, as the texts verify_hybrid takes."""

    def __init__(self, message=CANONICAL, bind=True):
        ed_key, ml_key = ed25519.Ed25519PrivateKey.generate(), mldsa.MLDSA65PrivateKey.generate()
        self.message = message
        self.ed_raw = ed_key.sign(message)
        self.ml_raw = ml_key.sign(message + self.ed_raw if bind else message)
        self.ed_pk_raw = ed_key.public_key().public_bytes_raw()
        self.ml_pk_raw = ml_key.public_key().public_bytes_raw()
        self.ed_sig, self.ml_sig = b64(self.ed_raw), b64(self.ml_raw)
        self.ed_pk, self.ml_pk = b64(self.ed_pk_raw), b64(self.ml_pk_raw)

    def complete(self):
        return (self.message, self.ed_sig, self.ml_sig, self.ed_pk, self.ml_pk)

    def pending(self):
        return (self.message, self.ed_sig, None, self.ed_pk, None)


@pytest.fixture(scope="module")
def signed():
    return Signed()


def rejected(capfd, engine, *args, **kwargs):
    """The token of a refused verification, after checking its one WARN event."""
    capfd.readouterr()
    with pytest.raises(ValueError) as exc:
        engine.verify_hybrid(*args, **kwargs)
    token = str(exc.value)
    events = [line for line in capfd.readouterr().err.splitlines() if "verify_hybrid rejected" in line]
    assert len(events) == 1, events
    assert events[0].startswith("[warning] rodad_ovizara::ffi::")
    assert events[0].endswith(f" kind={token}")
    return token, events[0]


@pytest.mark.parametrize("policy, window", [("strict", None), ("ed25519_fallback", None), ("soft_freshness", 0)])
def test_a_complete_signature_verifies_under_every_policy(engine, signed, policy, window):
    assert engine.verify_hybrid(*signed.complete(), policy, window) == {"outcome": "hybrid_verified", "row_age_seconds": None}


@pytest.mark.parametrize("policy, window, age, outcome, returned_age", [
    ("ed25519_fallback", None, None, "ed25519_fallback", None),
    ("ed25519_fallback", None, 5.0, "ed25519_fallback", None),
    ("soft_freshness", 600, 12.5, "ed25519_hybrid_pending", 12.5),
    ("soft_freshness", 300, 299.999999999, "ed25519_hybrid_pending", 299.999999999),
    ("soft_freshness", 300, 0, "ed25519_hybrid_pending", 0.0),
    ("soft_freshness", 1, -0.0, "ed25519_hybrid_pending", 0.0),  # negative zero is zero
    ("soft_freshness", 1e12, 1e11, "ed25519_hybrid_pending", 1e11),  # beyond 292 years
])
def test_an_ed25519_only_row_accepted(engine, signed, policy, window, age, outcome, returned_age):
    result = engine.verify_hybrid(*signed.pending(), policy, window, age)
    assert result == {"outcome": outcome, "row_age_seconds": returned_age}
    assert list(result) == ["outcome", "row_age_seconds"]


@pytest.mark.parametrize("policy, window, age, token, text", [
    ("strict", None, None, "verify_hybrid_pending_rejected", "hybrid-pending row rejected by Strict policy"),
    ("strict", -5, 1.0, "verify_hybrid_pending_rejected", "hybrid-pending row rejected by Strict policy"),
    ("soft_freshness", 300, 300, "verify_hybrid_soft_freshness_expired",
     "hybrid-pending row rejected by SoftFreshness (row_age Some(300s), window 300s)"),
    ("soft_freshness", 300, 301.5, "verify_hybrid_soft_freshness_expired",
     "hybrid-pending row rejected by SoftFreshness (row_age Some(301.5s), window 300s)"),
    ("soft_freshness", 300, None, "verify_hybrid_soft_freshness_expired",
     "hybrid-pending row rejected by SoftFreshness (row_age None, window 300s)"),
    # An age that is no measure of the row counts as absent.
    ("soft_freshness", 600, -1, "verify_hybrid_soft_freshness_expired",
     "hybrid-pending row rejected by SoftFreshness (row_age None, window 600s)"),
    ("soft_freshness", 600, math.nan, "verify_hybrid_soft_freshness_expired",
     "hybrid-pending row rejected by SoftFreshness (row_age None, window 600s)"),
    ("soft_freshness", 600, math.inf, "verify_hybrid_soft_freshness_expired",
     "hybrid-pending row rejected by SoftFreshness (row_age None, window 600s)"),
    ("soft_freshness", 600, 2.0**64, "verify_hybrid_soft_freshness_expired",
     "hybrid-pending row rejected by SoftFreshness (row_age None, window 600s)"),
    ("soft_freshness", 0, 0, "verify_hybrid_soft_freshness_expired",
     "hybrid-pending row rejected by SoftFreshness (row_age Some(0ns), window 0ns)"),
    ("soft_freshness", 0.25, None, "verify_hybrid_soft_freshness_expired",
     "hybrid-pending row rejected by SoftFreshness (row_age None, window 250ms)"),
])
def test_an_ed25519_only_row_refused(engine, signed, capfd, policy, window, age, token, text):
    got, event = rejected(capfd, engine, *signed.pending(), policy, window, age)
    assert got == token
    assert f" error={text} kind=" in event


def flipped(data: bytes, index: int) -> bytes:
    out = bytearray(data)
    out[index] ^= 1 << (index % 8)
    return bytes(out)


@pytest.mark.parametrize("field", ["message", "ed_sig", "ml_sig", "ed_pk", "ml_pk"])
@pytest.mark.parametrize("where", [0, 7, -1])
def test_one_flipped_bit_anywhere_is_refused(engine, signed, capfd, field, where):
    parts = {"message": signed.message, "ed_sig": signed.ed_raw, "ml_sig": signed.ml_raw,
             "ed_pk": signed.ed_pk_raw, "ml_pk": signed.ml_pk_raw}
    parts[field] = flipped(parts[field], where % len(parts[field]))
    args = (parts["message"], b64(parts["ed_sig"]), b64(parts["ml_sig"]), b64(parts["ed_pk"]), b64(parts["ml_pk"]))
    for policy in ("strict", "ed25519_fallback"):  # no policy rescues a failed half
        token, _ = rejected(capfd, engine, *args, policy)
        assert token == "verify_hybrid_crypto"


def test_fallback_does_not_rescue_a_wrong_ed25519_signature(engine, signed, capfd):
    token, event = rejected(capfd, engine, signed.message, b64(flipped(signed.ed_raw, 3)), None, signed.ed_pk, None,
                            "ed25519_fallback")
    assert token == "verify_hybrid_crypto"
    assert " error=crypto: ed25519 signature mismatch kind=" in event


def test_the_pqc_half_must_cover_the_ed25519_signature(engine, capfd):
    unbound = Signed(bind=False)
    token, event = rejected(capfd, engine, *unbound.complete(), "ed25519_fallback")
    assert token == "verify_hybrid_crypto"
    assert "PQC signature verification failed: MlDsa65" in event


def test_empty_canonical_bytes_verify_like_any_other(engine):
    empty = Signed(message=b"")
    assert engine.verify_hybrid(*empty.complete(), "strict")["outcome"] == "hybrid_verified"


def shorter(text: str, n: int) -> str:
    return b64(base64.b64decode(text)[:n])


@pytest.mark.parametrize("change, token, text", [
    # Pairing comes first, even before a malformed Ed25519 signature is noticed.
    (lambda s: (s.message, "!!", s.ml_sig, s.ed_pk, None), "verify_hybrid_pqc_fields_mismatch",
     "PQC signature without pubkey (or vice versa) — both required"),
    (lambda s: (s.message, s.ed_sig, None, s.ed_pk, s.ml_pk), "verify_hybrid_pqc_fields_mismatch",
     "PQC signature without pubkey (or vice versa) — both required"),
    (lambda s: (s.message, shorter(s.ed_sig, 63), None, s.ed_pk, None), "verify_hybrid_invalid_length",
     "invalid length for ed25519_sig: got 63, expected 64"),
    (lambda s: (s.message, s.ed_sig.rstrip("="), None, s.ed_pk, None), "verify_hybrid_base64",
     "base64 decode ed25519_sig: Invalid padding"),
    (lambda s: (s.message, s.ed_sig, None, "AAAA" + s.ed_pk[4:-2] + "x=", None), "verify_hybrid_base64",
     "base64 decode ed25519_pubkey: Invalid last symbol 120, offset 42."),
    (lambda s: (s.message, s.ed_sig, None, shorter(s.ed_pk, 31), None), "verify_hybrid_invalid_length",
     "invalid length for ed25519_pubkey: got 31, expected 32"),
    (lambda s: (s.message, s.ed_sig, shorter(s.ml_sig, 3308), s.ed_pk, s.ml_pk), "verify_hybrid_invalid_length",
     "invalid length for ml_dsa_65_sig: got 3308, expected 3309"),
    (lambda s: (s.message, s.ed_sig, s.ml_sig + "A", s.ed_pk, s.ml_pk), "verify_hybrid_base64",
     "base64 decode ml_dsa_65_sig: Invalid input length: 4413"),
    (lambda s: (s.message, s.ed_sig, s.ml_sig, s.ed_pk, shorter(s.ml_pk, 1951)), "verify_hybrid_invalid_length",
     "invalid length for ml_dsa_65_pubkey: got 1951, expected 1952"),
    (lambda s: (s.message, s.ed_sig, s.ml_sig, s.ed_pk, "é"), "verify_hybrid_base64",
     "base64 decode ml_dsa_65_pubkey: Invalid symbol 195, offset 0."),
])
def test_malformed_material(engine, signed, capfd, change, token, text):
    got, event = rejected(capfd, engine, *change(signed), "ed25519_fallback")
    assert got == token
    assert f" error={text} kind=" in event


@pytest.mark.parametrize("policy, window, message", [
    ("Strict", None, "unknown policy Strict (expected strict / ed25519_fallback / soft_freshness)"),
    (" strict", None, "unknown policy  strict (expected strict / ed25519_fallback / soft_freshness)"),
    ("soft_freshness", None, "soft_freshness policy requires soft_freshness_window_seconds"),
    ("soft_freshness", -1, "soft_freshness_window_seconds must be a non-negative finite float"),
    ("soft_freshness", math.nan, "soft_freshness_window_seconds must be a non-negative finite float"),
    ("soft_freshness", math.inf, "soft_freshness_window_seconds must be a non-negative finite float"),
    # 2^64 seconds and more cannot be a duration: the caller's value is refused, not an internal failure.
    ("soft_freshness", 2.0**64, "soft_freshness_window_seconds must be a non-negative finite float"),
    ("soft_freshness", 1e300, "soft_freshness_window_seconds must be a non-negative finite float"),
])
def test_policy_refusals_come_before_verification(engine, capfd, policy, window, message):
    capfd.readouterr()
    with pytest.raises(ValueError) as exc:
        engine.verify_hybrid(b"x", "not base64", None, "nor this", None, policy, window)
    assert str(exc.value) == message
    assert "verify_hybrid rejected" not in capfd.readouterr().err


def test_float_arguments_convert_as_python_does(engine, signed):
    class Seconds:
        def __float__(self):
            return 600.0

    result = engine.verify_hybrid(*signed.pending(), "soft_freshness", Seconds(), 12)
    assert result == {"outcome": "ed25519_hybrid_pending", "row_age_seconds": 12.0}
    with pytest.raises(TypeError) as exc:
        engine.verify_hybrid(*signed.pending(), "soft_freshness", "600")
    assert "soft_freshness_window_seconds" in str(exc.value)


@pytest.mark.parametrize("canonical", [bytearray(CANONICAL), CANONICAL.decode(), memoryview(CANONICAL)])
def test_canonical_bytes_must_be_bytes(engine, signed, canonical):
    with pytest.raises(TypeError) as exc:
        engine.verify_hybrid(canonical, *signed.complete()[1:], "strict")
    assert "'canonical_bytes'" in str(exc.value)


def test_the_pqc_arguments_must_be_passed(engine, signed):
    with pytest.raises(TypeError):
        engine.verify_hybrid(signed.message, signed.ed_sig, ed25519_pubkey_b64=signed.ed_pk,
                             ml_dsa_65_pubkey_b64=None, policy="strict")
    result = engine.verify_hybrid(canonical_bytes=signed.message, ed25519_sig_b64=signed.ed_sig, ml_dsa_65_sig_b64=None,
                                  ed25519_pubkey_b64=signed.ed_pk, ml_dsa_65_pubkey_b64=None,
                                  policy="ed25519_fallback")
    assert result["outcome"] == "ed25519_fallback"


def test_a_closed_engine_refuses_first(engine, signed):
    engine.close()
    with pytest.raises(ro.EngineClosed):
        engine.verify_hybrid(b"x", "bad", None, "bad", None, "no such policy")
    with pytest.raises(TypeError):  # argument types come before the usable check
        engine.verify_hybrid(bytearray(b"x"), "bad", None, "bad", None, "strict")
