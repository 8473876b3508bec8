// A throw-away federation for the quorum tests: signers made from fixed seeds, each with an
// Ed25519 and an ML-DSA-65 key, that give their pinned roster entry and sign hybrid signatures
// the way every member of the system does (the ML-DSA-65 half over the message followed by the
// Ed25519 signature).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "crypto/ed25519.h"
#include "crypto/encoding.h"
#include "crypto/pqc/ml_dsa_65.h"
#include "verify/threshold.h"
#include "verify_core/bound_hybrid.h"

namespace rodad::verify::test {

class Signer {
 public:
  explicit Signer(std::uint8_t tag) {
    ed_seed_.fill(tag);
    std::array<std::uint8_t, 32> pq_seed;
    pq_seed.fill(static_cast<std::uint8_t>(tag ^ 0x5A));
    pq_ = std::make_unique<crypto::MlDsa65SigningKey>(crypto::mldsa65_signer_from_seed(pq_seed).value());
  }

  std::string ed_public_b64() const { return crypto::base64_encode(crypto::ed25519_public_from_seed(ed_seed_)); }
  std::string pq_public_b64() const { return crypto::base64_encode(pq_->public_key()); }
  crypto::Ed25519PublicKey ed_public() const { return crypto::ed25519_public_from_seed(ed_seed_); }

  ThresholdMember member(std::string id, std::optional<SeatRole> role = SeatRole::founder) const {
    return {std::move(id), ed_public_b64(), pq_public_b64(), role};
  }

  crypto::Ed25519Signature ed_sign(crypto::ByteView message) const { return crypto::ed25519_sign(ed_seed_, message); }
  std::string pq_sign_b64(crypto::ByteView message) const {
    return crypto::base64_encode(crypto::mldsa65_sign(*pq_, message));
  }

  ThresholdSignature sign(std::string id, crypto::ByteView message) const {
    const auto ed = ed_sign(message);
    return {std::move(id), crypto::base64_encode(ed), pq_sign_b64(verify_core::bound_message(message, ed))};
  }
  ThresholdSignature sign(std::string id, std::string_view message) const {
    return sign(std::move(id), crypto::as_bytes(message));
  }

 private:
  std::array<std::uint8_t, 32> ed_seed_{};
  std::unique_ptr<crypto::MlDsa65SigningKey> pq_;
};

// Key generation is the slow part; each tag's signer is made once per test binary.
inline const Signer& signer(std::uint8_t tag) {
  static std::map<std::uint8_t, std::unique_ptr<Signer>> all;
  auto& s = all[tag];
  if (!s) s = std::make_unique<Signer>(tag);
  return *s;
}

}  // namespace rodad::verify::test
