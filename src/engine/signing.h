// The engine's signers as its signing paths pick them: the federation key id of the engine's
// signer, and the signer for a key id named by a caller.
//
// Thread-safety: reads the immutable handle and calls shared signers, which guard their own
// state; any thread, with the Python interpreter lock released.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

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

}  // namespace rodad::engine
