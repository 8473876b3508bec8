// The two Ed25519 verifiers behind `ed25519_verify`, exposed so a test can hold them side by side.
//
// Thread-safety: pure functions.
#pragma once

#include "crypto/bytes.h"

namespace rodad::crypto::detail {

// OpenSSL's verdict: the plain equation over the encoded R, S below the group order; a key that
// is no curve point is a no.
bool ed25519_openssl_verify(ByteView public_key, ByteView message, ByteView signature);

// libsodium's verdict: OpenSSL's checks, and besides a no for keys and R values of small order
// and for keys whose y is not below p. A key or signature of the wrong size is a no.
bool ed25519_sodium_verify(ByteView public_key, ByteView message, ByteView signature);

}  // namespace rodad::crypto::detail
