// `MlDsa65SoftwareSigner`: the PqcSigner of the engine's local ML-DSA-65 identity, derived from a
// 32-byte seed. It has no hardware binding and writes nothing to disk; it serves the cold-path
// completion of hybrid signatures, where the classical signature covers the synchronous path.
//
// Thread-safety: immutable after construction; any number of threads may sign at once.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "crypto/pqc/ml_dsa_65.h"
#include "keyring/signer.h"

namespace rodad::keyring {

class MlDsa65SoftwareSigner final : public PqcSigner {
 public:
  // Derives the key from the seed (FIPS 204 key generation); a seed of another length is refused
  // with the derivation's own error.
  static std::expected<std::shared_ptr<MlDsa65SoftwareSigner>, crypto::PqcError> from_seed_bytes(
      std::string alias, std::span<const std::uint8_t> seed,
      std::optional<std::filesystem::path> seed_path = std::nullopt);

  PqcAlgorithm algorithm() const override { return PqcAlgorithm::MlDsa65; }
  HardwareType hardware_type() const override { return HardwareType::SoftwareOnly; }
  std::expected<Bytes, KeyringError> public_key() const override;
  // Deterministic, pure mode, empty context: the same data always gives the same signature.
  std::expected<Bytes, KeyringError> sign(ByteView data) const override;
  std::expected<PlatformAttestation, KeyringError> attestation() const override;
  const std::string& key_alias() const override { return alias_; }
  StorageDescriptor storage_descriptor() const override;

 private:
  MlDsa65SoftwareSigner(std::string alias, crypto::MlDsa65SigningKey key, std::optional<std::filesystem::path> seed_path)
      : alias_(std::move(alias)), key_(std::move(key)), seed_path_(std::move(seed_path)) {}

  std::string alias_;
  crypto::MlDsa65SigningKey key_;
  std::optional<std::filesystem::path> seed_path_;
};

}  // namespace rodad::keyring
