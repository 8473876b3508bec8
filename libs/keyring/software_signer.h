// `SoftwareSigner`: the deployment signer used when no TPM signer can be had. One ECDSA P-256
// key for one alias, kept in process memory and persisted as "{alias}.p256.key" in the key
// directory: exactly 32 bytes, the private scalar big-endian, mode 0600 from creation on.
//
// A key file that exists but cannot be used (wrong size, scalar out of range) is not
// overwritten: it is renamed "{name}.damaged-{time}" with a WARN naming both paths, and a new
// key is generated, so start-up goes on and the old bytes stay available to an operator. A key
// file that cannot be read at all (permissions, I/O) is an error instead: its content may be
// perfectly good, and replacing it would silently change the deployment identity.
//
// Thread-safety: immutable after construction; every operation may run on any thread at once.
// Construction relies on its caller never building two signers for one alias and directory at
// the same time (the engine holds its bootstrap lock); should another process create the key
// file meanwhile anyway, that file is loaded rather than replaced.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "crypto/ecdsa_p256.h"
#include "keyring/signer.h"

namespace rodad::keyring {

class SoftwareSigner final : public HardwareSigner {
 public:
  // The only constructor: loads or creates the key file in `key_dir`. Fails with
  // `InvalidConfig` for an alias that cannot name a file, `StorageError` when the directory
  // cannot be created, the file cannot be read or a new key cannot be written.
  static std::expected<std::shared_ptr<SoftwareSigner>, KeyringError> with_persistent_storage(
      const std::string& alias, const std::filesystem::path& key_dir);

  ~SoftwareSigner() override;

  ClassicalAlgorithm algorithm() const override { return ClassicalAlgorithm::EcdsaP256; }
  HardwareType hardware_type() const override { return HardwareType::SoftwareOnly; }
  // 65 bytes: 0x04, X, Y.
  std::expected<Bytes, KeyringError> public_key() const override;
  // 64 bytes r || s over SHA-256(data), deterministic nonce.
  std::expected<Bytes, KeyringError> sign(ByteView data) const override;
  std::expected<PlatformAttestation, KeyringError> attestation() const override;
  std::expected<void, KeyringError> generate_key(const KeyGenerationParams& params) const override;
  std::expected<bool, KeyringError> key_exists(std::string_view alias) const override;
  std::expected<void, KeyringError> delete_key(std::string_view alias) const override;
  const std::string& key_alias() const override { return alias_; }
  StorageDescriptor storage_descriptor() const override;

  const std::filesystem::path& key_path() const { return key_path_; }

 private:
  SoftwareSigner(std::string alias, std::filesystem::path key_path, int folder, const crypto::P256Scalar& key,
                 const crypto::P256PublicKey& public_key);

  const std::string alias_;
  const std::filesystem::path key_path_;
  const int folder_;  // the data folder as it was examined, which holds the key file; owned
  crypto::P256Scalar scalar_;
  const crypto::P256PublicKey public_key_;
};

}  // namespace rodad::keyring
