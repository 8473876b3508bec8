// Randomness for key material, nonces and identifiers, drawn straight from the operating
// system (getrandom, or /dev/urandom on kernels without it).
//
// Thread-safety: every function may be called from any thread at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "crypto/bytes.h"
#include "crypto/crypto_error.h"

namespace rodad::crypto {

// Fills `buf` completely. An empty buffer returns at once without a system call. A failed read
// is `Serialization` "OsRng fill: {}" with the system error text.
std::expected<void, CryptoError> fill_random_checked(std::span<std::uint8_t> buf);

// The same draw for callers that treat the random source as infallible (key generation,
// encapsulation): a failed read throws, and the engine boundary reports it as a fault.
void fill_random(std::span<std::uint8_t> buf);

}  // namespace rodad::crypto
