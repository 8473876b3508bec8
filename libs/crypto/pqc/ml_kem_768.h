// ML-KEM-768 (FIPS 203) key encapsulation: the engine's post-quantum key exchange and content-key
// identity. A private key travels and is stored only in its 64-byte seed form (d followed by z);
// the expanded decapsulation key is rebuilt from the seed at each use and never leaves this
// library. Decapsulation uses implicit rejection: a ciphertext that does not re-encrypt to itself
// yields an unrelated secret, never an error, so callers notice a wrong key only downstream.
//
// Key generation and decapsulation run without branches or memory indexes that depend on
// secret data.
//
// Thread-safety: plain functions without shared state; any thread may call them at any time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "crypto/pqc/pqc_error.h"

namespace rodad::crypto {

inline constexpr std::size_t MLKEM768_PRIVATE_KEY_BYTES = 64;  // seed form: d then z
inline constexpr std::size_t MLKEM768_PUBLIC_KEY_BYTES = 1184;
inline constexpr std::size_t MLKEM768_CIPHERTEXT_BYTES = 1088;
inline constexpr std::size_t MLKEM768_SHARED_SECRET_BYTES = 32;

struct MlKem768KeyPair {
  std::array<std::uint8_t, MLKEM768_PRIVATE_KEY_BYTES> private_key;
  std::array<std::uint8_t, MLKEM768_PUBLIC_KEY_BYTES> public_key;
  ~MlKem768KeyPair();  // overwrites the private key
};

struct MlKem768Encapsulation {
  std::array<std::uint8_t, MLKEM768_CIPHERTEXT_BYTES> ciphertext;
  std::array<std::uint8_t, MLKEM768_SHARED_SECRET_BYTES> shared_secret;
};

// A fresh key pair: d and z drawn from the operating system, in that order. A failed draw
// throws std::runtime_error (a fault, not an error value).
MlKem768KeyPair mlkem768_generate();

// The key pair of a 64-byte seed-form private key (d then z). Refuses another length with
// `InvalidPrivateKey` "ML-KEM-768 privkey wrong length (expected 64, got {})".
std::expected<MlKem768KeyPair, PqcError> mlkem768_keypair_from_seed(
    std::span<const std::uint8_t> private_key);

// Refuses a key of another length than 1184 (`InvalidPublicKey` "ML-KEM-768 pubkey wrong length
// (expected 1184, got {})") or with a coefficient of 3329 or more ("ML-KEM-768 pubkey invalid"),
// then draws the 32-byte message from the operating system (a failed draw throws).
std::expected<MlKem768Encapsulation, PqcError> mlkem768_encapsulate(
    std::span<const std::uint8_t> public_key);

// Refuses a private key of another length than 64 first (`InvalidPrivateKey` "ML-KEM-768 privkey
// wrong length (expected 64, got {})"), then a ciphertext of another length than 1088
// (`Serialization` "ML-KEM-768 ciphertext wrong length (expected 1088, got {})").
std::expected<std::array<std::uint8_t, MLKEM768_SHARED_SECRET_BYTES>, PqcError>
mlkem768_decapsulate(std::span<const std::uint8_t> private_key,
                     std::span<const std::uint8_t> ciphertext);

}  // namespace rodad::crypto
