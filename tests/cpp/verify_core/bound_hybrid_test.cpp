/*
 * Exercises verification of a message signed with both Ed25519 and ML-DSA-65, where the second
 * signature covers the message followed by the first. sign_both() makes real keys and signatures
 * from a seed, and the tests then damage copies of them one part at a time. The raw-byte check
 * answers with a verdict, while the base64 one answers true, false or an error with a fixed text.
 * bound_message(), which joins the two parts for signing, is also tested by itself.
 */
#include "verify_core/bound_hybrid.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "crypto/encoding.h"
#include "crypto/pqc/ml_dsa_65.h"

namespace rodad::verify_core {
namespace {

using crypto::Bytes;
using crypto::ByteView;

// One signer's material: an Ed25519 signature and the bound ML-DSA-65 signature over a message.
struct Signed {
  crypto::Ed25519PublicKey ed_public;
  Bytes ml_public;
  Bytes ed_sig;
  Bytes ml_sig;
};

// One seed yields both key pairs, so the same arguments give the same keys. With bind false the
// ML-DSA-65 signature covers the message alone, which a verifier has to refuse.
Signed sign_both(ByteView message, std::uint8_t seed_byte = 7, bool bind = true) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(seed_byte);
  auto ml_key = crypto::mldsa65_signer_from_seed(seed);
  Signed s;
  s.ed_public = crypto::ed25519_public_from_seed(seed);
  const auto ed = crypto::ed25519_sign(seed, message);
  s.ed_sig.assign(ed.begin(), ed.end());
  s.ml_public.assign(ml_key->public_key().begin(), ml_key->public_key().end());
  // The Ed25519 signature must exist by now, because it is part of what ML-DSA-65 signs.
  const Bytes m2 = bind ? bound_message(message, s.ed_sig) : Bytes(message.begin(), message.end());
  const auto ml = crypto::mldsa65_sign(*ml_key, m2);
  s.ml_sig.assign(ml.begin(), ml.end());
  return s;
}

// A namespace-scope string, so the views that msg() hands out stay valid for the whole run.
const std::string kText = "wholeness witness preimage";
ByteView msg() { return crypto::as_bytes(kText); }

TEST(BoundHybrid, Verdicts) {
  const Signed s = sign_both(msg());
  const Signed alone = sign_both(msg(), 7, /*bind=*/false);
  Bytes bad_ed = s.ed_sig;
  // A single flipped bit keeps the length right, so the failure comes from verification and not
  // from a size check.
  bad_ed[10] ^= 1;
  Bytes bad_ml = s.ml_sig;
  bad_ml[100] ^= 1;
  const Bytes long_key(33, 1);
  const Bytes garbage(5, 0);
  using V = BoundHybridVerdict;
  // The members are views, so the buffers declared above must outlive the table. An unset ml_sig
  // means no signature was supplied.
  struct Case {
    const char* name;
    ByteView ed_sig;
    std::optional<ByteView> ml_sig;
    ByteView ed_key;
    ByteView ml_key;
    V verdict;
  };
  // The key length is judged first, even with garbage signatures. A wrong Ed25519 signature also
  // changes the bound message, so both halves fail there and the classical verdict wins. A 5-byte
  // Ed25519 signature, or an ML-DSA-65 key that is empty or 33 bytes long, counts as an invalid
  // half and has no verdict of its own.
  const std::vector<Case> cases = {
      {"both valid", s.ed_sig, ByteView(s.ml_sig), s.ed_public, s.ml_public, V::BothValid},
      {"33-byte key with garbage signatures", garbage, ByteView(garbage), long_key, s.ml_public, V::ClassicalKeyLength},
      {"Ed25519 half wrong", bad_ed, ByteView(s.ml_sig), s.ed_public, s.ml_public, V::ClassicalInvalid},
      {"Ed25519 signature of 5 bytes", garbage, ByteView(s.ml_sig), s.ed_public, s.ml_public, V::ClassicalInvalid},
      {"no ML-DSA-65 signature", s.ed_sig, std::nullopt, s.ed_public, s.ml_public, V::PqcInvalid},
      {"empty ML-DSA-65 key", s.ed_sig, ByteView(s.ml_sig), s.ed_public, ByteView(), V::PqcInvalid},
      {"ML-DSA-65 half wrong", s.ed_sig, ByteView(bad_ml), s.ed_public, s.ml_public, V::PqcInvalid},
      {"ML-DSA-65 over the message alone", alone.ed_sig, ByteView(alone.ml_sig), alone.ed_public, alone.ml_public,
       V::PqcInvalid},
      {"ML-DSA-65 key of 33 bytes", s.ed_sig, ByteView(s.ml_sig), s.ed_public, long_key, V::PqcInvalid},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verify_bound_hybrid(msg(), c.ed_sig, c.ml_sig, c.ed_key, c.ml_key), c.verdict) << c.name;
}

TEST(HybridSignatureB64, ValidInvalidAndErrors) {
  const Signed s = sign_both(msg());
  const std::string ed = crypto::base64_encode(s.ed_sig), ml = crypto::base64_encode(s.ml_sig);
  Bytes bad_ed = s.ed_sig;
  bad_ed[0] ^= 0x80;
  Bytes bad_ml = s.ml_sig;
  bad_ml[3000] ^= 1;
  // Sound base64 of a signature one byte short: decoding succeeds and the length check has to
  // catch it.
  const std::string ed_63 = crypto::base64_encode(ByteView(s.ed_sig).first(63));

  // An error result equals neither true nor false, so the false expectations below also show that
  // a bad signature is not reported as an error.
  EXPECT_EQ(verify_hybrid_signature_b64(msg(), {ed, ml}, s.ed_public, s.ml_public), true);
  EXPECT_EQ(verify_hybrid_signature_b64(msg(), {ed, crypto::base64_encode(bad_ml)}, s.ed_public, s.ml_public), false);
  // A failed Ed25519 half is false, and the PQC member is not even decoded.
  EXPECT_EQ(verify_hybrid_signature_b64(msg(), {crypto::base64_encode(bad_ed), "not base64 at all"}, s.ed_public,
                                        s.ml_public),
            false);

  struct Case {
    std::string classical, pqc;
    Bytes ml_key;
    std::string error;
  };
  // Unlike the raw-byte check, wrong lengths are errors here. The PQC rows carry a good Ed25519
  // half, since otherwise the answer would be false before that part is read. The space after
  // "not" is symbol 32 at offset 3, and 1951 bytes is one short of an ML-DSA-65 public key.
  const std::vector<Case> errors = {
      {"!!", ml, s.ml_public, "Integrity check error: Invalid classical signature base64: Invalid symbol 33, offset 0."},
      {ed_63, ml, s.ml_public,
       "Integrity check error: Ed25519 verification error: Invalid signature: Ed25519 signature must be 64 bytes, got 63"},
      {ed, "not base64 at all", s.ml_public,
       "Integrity check error: Invalid PQC signature base64: Invalid symbol 32, offset 3."},
      {ed, ml, Bytes(1951, 0),
       "Integrity check error: ML-DSA-65 verification error: Invalid public key: ML-DSA-65: could not convert slice "
       "to array"},
  };
  for (const auto& c : errors) {
    auto r = verify_hybrid_signature_b64(msg(), {c.classical, c.pqc}, s.ed_public, c.ml_key);
    // Stops the test if a value came back, because the next lines read the error.
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().kind, VerifyCoreError::Kind::Integrity);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST(BoundMessage, MessageThenSignature) {
  const Bytes sig = {9, 8, 7};
  // The parts are joined with no separator or length between them, so an empty message leaves just
  // the signature.
  EXPECT_EQ(bound_message(crypto::as_bytes("ab"), sig), (Bytes{'a', 'b', 9, 8, 7}));
  EXPECT_EQ(bound_message({}, sig), sig);
}

}  // namespace
}  // namespace rodad::verify_core
