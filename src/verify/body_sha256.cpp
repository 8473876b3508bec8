/*
 * Passes a raw body's bytes, unparsed, to the shared SHA-256 routine.
 */
#include "crypto/hash.h"
#include "verify/envelope.h"

namespace rodad::verify {

crypto::Sha256Digest body_sha256(std::span<const std::uint8_t> body) { return crypto::sha256(body); }

}  // namespace rodad::verify
