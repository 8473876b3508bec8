// ECDSA over NIST P-256 with SHA-256: the software deployment signer's key and signatures.
// Signing uses deterministic nonces (RFC 6979 with HMAC-SHA256), so the same key and message
// always give the same signature; s is not normalised to the lower half of the group order.
// The curve arithmetic is OpenSSL's (EC_POINT_mul, BN modular arithmetic); only the nonce
// derivation of RFC 6979 is spelled out here, because OpenSSL 3.0 has none.
//
// Encodings: private keys are the raw 32-byte big-endian scalar; public keys SEC1 points
// (65 bytes uncompressed on output); signatures r || s, 32 bytes each big-endian (the IEEE
// P1363 form), or DER where a peer sends that.
//
// Thread-safety: pure functions; the random draws are safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "crypto/bytes.h"
#include "crypto/crypto_error.h"

namespace rodad::crypto {

inline constexpr std::size_t P256_SCALAR_LEN = 32;
inline constexpr std::size_t P256_PUBLIC_KEY_LEN = 65;
inline constexpr std::size_t P256_SIGNATURE_LEN = 64;

using P256Scalar = std::array<std::uint8_t, P256_SCALAR_LEN>;
using P256ScalarView = std::span<const std::uint8_t, P256_SCALAR_LEN>;
using P256PublicKey = std::array<std::uint8_t, P256_PUBLIC_KEY_LEN>;
using P256Signature = std::array<std::uint8_t, P256_SIGNATURE_LEN>;

// True when `scalar` is 32 bytes whose big-endian value lies in [1, n - 1].
bool p256_scalar_valid(ByteView scalar);

// Draws 32 bytes until they form a valid scalar; a failed draw throws (a fault).
P256Scalar p256_generate_scalar();

// The uncompressed public point (0x04, X, Y). An invalid scalar is `InvalidPrivateKey`.
std::expected<P256PublicKey, CryptoError> p256_public_from_private(P256ScalarView scalar);

// ECDSA of SHA-256(message) with the RFC 6979 nonce. An invalid scalar is `InvalidPrivateKey`.
std::expected<P256Signature, CryptoError> ecdsa_p256_sign(P256ScalarView scalar,
                                                          ByteView message);

// Verification of SHA-256(message). A key that is not a finite point of the curve is
// `InvalidPublicKey`; a P1363 signature of another length than 64 is `InvalidSignature`; a
// well-formed signature that does not verify (r or s out of range included) is `false`.
std::expected<bool, CryptoError> ecdsa_p256_verify(ByteView public_key, ByteView message,
                                                   ByteView signature);
// The same with a DER signature; anything but strict DER is `false`.
std::expected<bool, CryptoError> ecdsa_p256_verify_der(ByteView public_key, ByteView message,
                                                       ByteView der_signature);

}  // namespace rodad::crypto
