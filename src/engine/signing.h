// The engine's signers as its signing paths pick them: the federation key id of the engine's
// signer, and the signer for a key id named by a caller.
//
// Thread-safety: reads the immutable handle and calls shared signers, which guard their own
// state; any thread, with the Python interpreter lock released.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.h"
#include "engine/cell.h"
#include "errors/sign_hybrid_error.h"
#include "keyring/signer.h"

namespace rodad::engine {

// The derived federation key id (slug of the signer's key alias, fingerprint of its public key)
// of the engine's signer. The key must be a 32-byte Ed25519 key.
std::expected<std::string, errors::SignHybridError> local_derived_key_id(const keyring::HardwareSigner& signer);

// The signer for `key_id`: an adapter over the local identity when the id is the local key id
// (or its derived federation id), the deployment signer when it is the engine's signing key id,
// its key alias or its derived federation id. Any other id is refused with a text naming it: a
// caller must never get a signature that claims an identity other than the one it named.
std::expected<std::shared_ptr<keyring::HardwareSigner>, std::string> select_signer_for_key(const Handle& handle,
                                                                                           std::string_view key_id);

// The raw signing doors (`sign`, `local_sign`, `local_pqc_sign`, the signer-operations capsule)
// sign a caller's bytes exactly as given, and peers admit the engine's statements by nothing but
// their signed bytes, so these doors refuse the bytes of a statement that bears power (a
// registration, a revocation, a delegation, a retraction, ...; signed_fields.h): the engine makes
// those only through its own methods, which decide what it states. The text of the refusal, none
// for bytes the door signs. An ML-DSA-65 half covers the statement followed by its Ed25519
// signature, so a door that makes that half (`Half::post_quantum`) also reads the bytes before a
// trailing signature.
enum class Half : std::uint8_t { classical, post_quantum };
std::optional<std::string> raw_signing_refusal(crypto::ByteView message, Half half);

}  // namespace rodad::engine
