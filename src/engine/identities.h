// The engine's identities at start-up: the bootstrap file lock, the deployment signer from the
// keyring (with its retries), and the optional local Ed25519 and ML-DSA-65 identities.
//
// Thread-safety: called by the constructor only, under ENGINE_SINGLETON, without the Python
// interpreter lock.
#pragma once

#include <expected>

#include "engine/engine.h"

namespace rodad::engine {

struct Identities {};

std::expected<Identities, ConstructError> establish_identities(const EngineConfig& config);

}  // namespace rodad::engine
