/*
 * Writes a hybrid signature record as JSON and checks its two halves in a fixed order. The check
 * compares the suite tag, then verifies the classical half, then the post-quantum half, and stops
 * at the first failure, so the error names the earliest one. The two functions share no state, and
 * the record's mode is written out but does not influence the check.
 */
#include "verify/hybrid_signature.h"

#include "crypto/ed25519.h"
#include "crypto/pqc/ml_dsa_65.h"
#include "verify_core/bound_hybrid.h"

namespace rodad::verify {
namespace {

std::string_view mode_name(SigningMode m) {
  switch (m) {
    case SigningMode::ClassicalOnly: return "ClassicalOnly";
    case SigningMode::HybridRequired: return "HybridRequired";
    case SigningMode::PqcOnly: return "PqcOnly";
  }
  return "HybridRequired";
}

// Serves both halves, which differ in type but have the same members; the order of the calls is
// the stored byte order.
template <class Half>
void write_half(json::Writer& w, std::string_view algorithm, const Half& half) {
  w.begin_object();
  w.key("algorithm").string(algorithm);
  w.key("signature").bytes(half.signature);
  w.key("public_key").bytes(half.public_key);
  w.end_object();
}

}  // namespace

void serialize_hybrid_signature(json::Writer& w, const HybridSignature& s) {
  w.begin_object();
  w.key("crypto_kind").bytes(s.crypto_kind);
  w.key("classical");
  write_half(w, crypto::name(s.classical.algorithm), s.classical);
  w.key("pqc");
  write_half(w, crypto::name(s.pqc.algorithm), s.pqc);
  w.key("mode").string(mode_name(s.mode));
  w.end_object();
}

std::expected<bool, crypto::CryptoError> verify_hybrid_signature_record(
    const std::optional<crypto::CryptoKind>& expected_kind, crypto::ByteView message, const HybridSignature& s) {
  // Without an expected kind the record's own tag is accepted as it is.
  if (expected_kind && *expected_kind != s.crypto_kind)
    return std::unexpected(crypto::CryptoError::crypto_kind_mismatch(*expected_kind, s.crypto_kind));
  auto classical = crypto::ed25519_verify(s.classical.public_key, message, s.classical.signature);
  if (!classical) return std::unexpected(std::move(classical.error()));
  if (!*classical) return std::unexpected(crypto::CryptoError::classical_verification_failed(s.classical.algorithm));
  // The signed input includes the classical signature, so this half does not verify beside a
  // different one, even over the same message.
  auto pqc = crypto::ml_dsa65_verify(s.pqc.public_key, verify_core::bound_message(message, s.classical.signature),
                                     s.pqc.signature);
  if (!pqc) return std::unexpected(verify_core::to_crypto_error(pqc.error()));
  if (!*pqc) return std::unexpected(crypto::CryptoError::pqc_verification_failed(s.pqc.algorithm));
  return true;
}

}  // namespace rodad::verify
