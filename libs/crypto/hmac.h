// HMAC-SHA256 (RFC 2104): content HMACs of secret detection, and the building block that the
// key-derivation functions and deterministic ECDSA nonces rest on.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>

#include "crypto/bytes.h"

namespace rodad::crypto {

using HmacSha256Tag = std::array<std::uint8_t, 32>;

// Any key length: a key over 64 bytes is hashed first, a shorter one padded with zeros.
HmacSha256Tag hmac_sha256(ByteView key, ByteView message);

// Compares a received tag (possibly truncated to its first `received.size()` bytes, at least
// 16) with the HMAC of `message` in constant time.
bool hmac_sha256_verify(ByteView key, ByteView message, ByteView received);

}  // namespace rodad::crypto
