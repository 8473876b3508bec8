// Key derivation: HKDF-SHA256 (RFC 5869) for session and named keys, PBKDF2-HMAC-SHA256
// (RFC 8018) for password-derived keys of the secrets store.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "crypto/bytes.h"
#include "crypto/crypto_error.h"

namespace rodad::crypto {

// 255 blocks of 32 bytes.
inline constexpr std::size_t HKDF_SHA256_MAX_OUTPUT = 8160;

// An empty salt stands for 32 zero bytes (the HMAC key is zero-padded, so both give the same
// pseudo-random key). A length of 0 gives an empty result; above 8160 fails with
// `KdfParameter` "hkdf_sha256: invalid number of blocks, too large output" before any work.
std::expected<Bytes, CryptoError> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info,
                                              std::size_t length);

// The iteration count is chosen by the caller and not bounded here; 0 fails with
// `KdfParameter` "pbkdf2_hmac_sha256: iters must be > 0".
std::expected<Bytes, CryptoError> pbkdf2_hmac_sha256(ByteView password, ByteView salt,
                                                     std::uint32_t iterations,
                                                     std::size_t length);

}  // namespace rodad::crypto
