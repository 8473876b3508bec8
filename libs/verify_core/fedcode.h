// Federation key ids and named keys.
//
// A key id is what the federation registers, looks up and names in every signature: a readable
// slug of a label (for the engine's own keys, the keystore alias) and a 10-character fingerprint
// of the raw Ed25519 public key. Peers derive the same ids independently, so the format is
// exact. The fingerprint holds only 50 bits of SHA-256: two keys can share an id, so an id
// selects a key and never proves one; whatever decides trust compares the key bytes.
//
// A named key is one of many independent 32-byte keys drawn from a single seed kept in secure
// blob storage, one per purpose string.
//
// Thread-safety: pure functions; `derive_named_key` only reads the storage it is given.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "crypto/bytes.h"
#include "verify_core/verify_core_error.h"

namespace rodad::verify_core {

inline constexpr std::size_t KEY_ID_FINGERPRINT_LEN = 10;

// The label's slug: lowercase ASCII letters and digits, runs of anything else as one hyphen,
// no hyphen at either end; possibly empty.
std::string key_id_slug(std::string_view label);

// Lowercase base32 of SHA-256 of the key bytes as given, first 10 characters.
std::string key_fingerprint(crypto::ByteView public_key);

// "{slug}-{fingerprint}", or "id-{fingerprint}" when the slug is empty. Cannot fail.
std::string derive_key_id(std::string_view label, crypto::ByteView public_key);

using NamedKey = std::array<std::uint8_t, 32>;

// HKDF-SHA256 with the fixed salt, the seed as key material and the purpose as info.
NamedKey named_key_from_seed(crypto::ByteView seed, std::string_view purpose);

// Loads the seed blob `blob_name` from `storage` (anything with `load_blob(name)` answering a
// byte buffer or a keyring error) and derives the key for `purpose`. A seed that cannot be
// loaded is the keyring kind of the library's error; nothing is written.
template <class Storage>
std::expected<NamedKey, VerifyCoreError> derive_named_key(const Storage& storage, std::string_view blob_name,
                                                          std::string_view purpose) {
  auto seed = storage.load_blob(blob_name);
  if (!seed) return std::unexpected(VerifyCoreError::keyring(seed.error().to_string()));
  NamedKey key = named_key_from_seed(*seed, purpose);
  crypto::secure_zero(*seed);
  return key;
}

}  // namespace rodad::verify_core
