// Message digests: SHA-256 (content hashes, key fingerprints, ECDSA) and SHA-1 (UUID v5 only;
// never for anything that must resist collisions).
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>

#include "crypto/bytes.h"

namespace rodad::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha1Digest = std::array<std::uint8_t, 20>;

Sha256Digest sha256(ByteView data);
Sha1Digest sha1(ByteView data);

}  // namespace rodad::crypto
