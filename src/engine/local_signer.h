// The engine's optional local transport identity: an Ed25519 key pair from a 32-byte seed file,
// optionally paired with an ML-DSA-65 signer, and the adapter that presents the Ed25519 half
// through the keyring's HardwareSigner interface when the deployment key is not Ed25519.
//
// Thread-safety: immutable after construction; shared by the engine's handles and tasks.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "crypto/ed25519.h"
#include "keyring/signer.h"

namespace rodad::engine {

class LocalSigner {
 public:
  LocalSigner(std::string key_id, std::array<std::uint8_t, 32> seed, std::filesystem::path seed_path);
  ~LocalSigner();
  LocalSigner(const LocalSigner&) = delete;
  LocalSigner& operator=(const LocalSigner&) = delete;

  const std::string& key_id() const { return key_id_; }
  const crypto::Ed25519PublicKey& public_key() const { return public_key_; }
  const std::filesystem::path& seed_path() const { return seed_path_; }
  crypto::Ed25519Signature sign(crypto::ByteView message) const;

  // The ML-DSA-65 half, when configured.
  std::optional<std::string> pqc_key_id;
  std::optional<std::filesystem::path> pqc_seed_path;
  std::shared_ptr<keyring::PqcSigner> pqc_signer;

 private:
  std::string key_id_;
  std::array<std::uint8_t, 32> seed_;
  crypto::Ed25519PublicKey public_key_;
  std::filesystem::path seed_path_;
};

// The local Ed25519 identity as a HardwareSigner: in-memory storage, software-only, no attestation.
std::shared_ptr<keyring::HardwareSigner> local_signer_adapter(std::shared_ptr<const LocalSigner> local);

}  // namespace rodad::engine
