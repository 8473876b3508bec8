// The modular inverse of a P-256 signing nonce, exposed for the constant-time check only.
//
// Thread-safety: pure function; `ctx` belongs to the caller's thread.
#pragma once

#include <openssl/bn.h>

namespace rodad::crypto::detail {

// out = k^-1 mod n for a nonce k in [1, n - 1], computed as k^(n-2) mod n by a fixed-window
// Montgomery ladder whose steps do not depend on k (Fermat; n is prime). A Euclidean inverse
// takes a number of steps that depends on k, and nonce timing is a known route to the key.
void p256_nonce_inverse(BIGNUM* out, const BIGNUM* k, BN_CTX* ctx);

}  // namespace rodad::crypto::detail
