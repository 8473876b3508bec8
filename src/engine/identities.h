// The engine's identities at start-up: the bootstrap file lock, the deployment signer from the
// keyring (with its retries), and the optional local Ed25519 (and ML-DSA-65) identity.
//
// Thread-safety: called by the constructor only, under ENGINE_SINGLETON, without the Python
// interpreter lock.
#pragma once

#include <expected>
#include <memory>

#include "engine/engine.h"
#include "engine/local_signer.h"
#include "keyring/signer.h"

namespace rodad::engine {

struct Identities {
  std::shared_ptr<keyring::HardwareSigner> signer;   // the engine's signing identity
  std::shared_ptr<const LocalSigner> local_signer;   // absent without a local identity
};

// Everything the identities are made of that is already on disk, examined before the store is
// created or migrated: the data folder (made when missing, and refused, naming it and how to
// mend it, where another user could write, swap or point it elsewhere), the software key file in
// it, and the local seeds, whose identity is loaded here. Nothing is created but the folder.
std::expected<std::shared_ptr<const LocalSigner>, ConstructError> examine_identity_files(const EngineConfig& config);

// The bootstrap lock and the deployment signer, with the local identity `examine_identity_files` loaded.
std::expected<Identities, ConstructError> establish_identities(const EngineConfig& config,
                                                               std::shared_ptr<const LocalSigner> local);

// Whether a software key path is on storage that is typically wiped on restart.
bool ephemeral_key_path(std::string_view path);

}  // namespace rodad::engine
