// ML-DSA-65 (FIPS 204) signatures: the post-quantum half of the engine's hybrid signatures.
//
// A signing key is built from a 32-byte seed and holds the expanded key (including the expanded
// public matrix, so signing does not rebuild it), the 1952-byte public key, the 64-byte hash of
// the public key, and a copy of the seed, all overwritten when the key is destroyed. Signing is
// the deterministic variant in pure mode with an empty context: the same key and message always
// give the same 3309-byte signature. Key generation and signing run without branches or memory
// indexes that depend on secret data, except the accept/reject decision of each signing attempt,
// which the standard makes public.
//
// Thread-safety: `MlDsa65SigningKey` is immutable after construction and may be shared by any
// number of threads; the functions keep no state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "crypto/pqc/pqc_error.h"

namespace rodad::crypto {

inline constexpr std::size_t MLDSA65_SEED_BYTES = 32;
inline constexpr std::size_t MLDSA65_PUBLIC_KEY_BYTES = 1952;
inline constexpr std::size_t MLDSA65_SIGNATURE_BYTES = 3309;

namespace mldsa65 {
struct ExpandedKey;
struct ExpandedKeyDeleter {
  void operator()(ExpandedKey* key) const;  // wipes the key before freeing it
};
using ExpandedKeyPtr = std::unique_ptr<ExpandedKey, ExpandedKeyDeleter>;
}  // namespace mldsa65

class MlDsa65SigningKey {
 public:
  MlDsa65SigningKey(MlDsa65SigningKey&&) noexcept = default;
  MlDsa65SigningKey& operator=(MlDsa65SigningKey&&) noexcept = default;
  ~MlDsa65SigningKey();

  const std::array<std::uint8_t, MLDSA65_PUBLIC_KEY_BYTES>& public_key() const { return public_key_; }
  const std::array<std::uint8_t, MLDSA65_SEED_BYTES>& seed() const { return seed_; }
  const mldsa65::ExpandedKey& expanded() const { return *key_; }

 private:
  friend std::expected<MlDsa65SigningKey, PqcError> mldsa65_signer_from_seed(
      std::span<const std::uint8_t> seed);
  MlDsa65SigningKey() = default;

  mldsa65::ExpandedKeyPtr key_;
  std::array<std::uint8_t, MLDSA65_PUBLIC_KEY_BYTES> public_key_{};
  std::array<std::uint8_t, MLDSA65_SEED_BYTES> seed_{};
};

// ML-DSA.KeyGen_internal(seed). Refuses another length than 32 with `InvalidPrivateKey`
// "ML-DSA-65 seed must be 32 bytes, got {}".
std::expected<MlDsa65SigningKey, PqcError> mldsa65_signer_from_seed(std::span<const std::uint8_t> seed);

// Deterministic ML-DSA.Sign with an empty context.
std::array<std::uint8_t, MLDSA65_SIGNATURE_BYTES> mldsa65_sign(const MlDsa65SigningKey& key,
                                                               std::span<const std::uint8_t> message);

// ML-DSA.Verify with an empty context: true or false for a well-formed signature. A key of
// another length than 1952 is `InvalidPublicKey` "ML-DSA-65: could not convert slice to array";
// a signature of another length than 3309, or one whose hint encoding is malformed or whose z
// lies outside the range a signer can produce, is `InvalidSignature` "ML-DSA-65: signature error".
std::expected<bool, PqcError> ml_dsa65_verify(std::span<const std::uint8_t> public_key,
                                              std::span<const std::uint8_t> message,
                                              std::span<const std::uint8_t> signature);

}  // namespace rodad::crypto
