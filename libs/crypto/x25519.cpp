/*
 * Runs X25519 through OpenSSL's EVP interface in two layers. The plain agreement returns its
 * result even when it is all zero, and the contributory versions call it and turn that value into
 * an error. The ephemeral path draws a private key, derives both the public half and the shared
 * secret from it, then wipes it, so the caller never receives the private key.
 */
#include "crypto/x25519.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "crypto/bytes.h"
#include "crypto/openssl_util.h"
#include "crypto/random.h"

namespace rodad::crypto {
namespace {

detail::PkeyPtr private_key(X25519KeyView raw) {
  return detail::raw_private_key(EVP_PKEY_X25519, raw);
}

// CRYPTO_memcmp reads every byte wherever the first difference lies, so the timing does not show
// how many leading bytes of a secret are zero.
bool all_zero(const X25519Key& k) {
  static constexpr X25519Key ZERO{};
  return CRYPTO_memcmp(k.data(), ZERO.data(), k.size()) == 0;
}

CryptoError low_order_key() {
  return CryptoError::invalid_public_key("X25519 shared secret is all zero (low-order public key)");
}

}  // namespace

X25519Key x25519_public_from_private(X25519KeyView private_key_bytes) {
  X25519Key out{};
  detail::raw_public_key(private_key(private_key_bytes).get(), out);
  return out;
}

X25519Key x25519_agree(X25519KeyView own_private, X25519KeyView peer_public) {
  const detail::PkeyPtr own = private_key(own_private);
  detail::PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(),
                                                   peer_public.size()));
  detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  // The null checks come first and short-circuit, so neither derive call runs with a missing peer
  // key or context.
  if (!peer || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1)
    detail::fault("x25519 agree: " + detail::take_openssl_error());
  X25519Key out{};
  std::size_t len = out.size();
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    // OpenSSL refuses to hand out an all-zero result (a low-order peer key); that value is
    // what X25519 computes, and the contract here is the plain function.
    detail::take_openssl_error();
    // Sets every byte explicitly, so the result does not depend on what the failed call left in
    // the buffer.
    out.fill(0);
  }
  return out;
}

X25519KeyPair x25519_generate_keypair() {
  X25519KeyPair kp{};
  fill_random(kp.private_key);
  kp.public_key = x25519_public_from_private(kp.private_key);
  return kp;
}

X25519Ephemeral x25519_ephemeral_agree(X25519KeyView peer_public) {
  X25519Key eph{};
  fill_random(eph);
  // Braced initialisers are evaluated left to right, and both read `eph`, so the wipe has to
  // follow this statement.
  X25519Ephemeral out{x25519_public_from_private(eph), x25519_agree(eph, peer_public)};
  secure_zero(eph);
  return out;
}

std::expected<X25519Key, CryptoError> x25519_agree_contributory(X25519KeyView own_private,
                                                                X25519KeyView peer_public) {
  const X25519Key shared = x25519_agree(own_private, peer_public);
  if (all_zero(shared)) return std::unexpected(low_order_key());
  return shared;
}

std::expected<X25519Ephemeral, CryptoError> x25519_ephemeral_agree_contributory(
    X25519KeyView peer_public) {
  X25519Ephemeral out = x25519_ephemeral_agree(peer_public);
  if (all_zero(out.shared_secret)) return std::unexpected(low_order_key());
  return out;
}

}  // namespace rodad::crypto
