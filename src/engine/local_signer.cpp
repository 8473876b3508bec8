#include "engine/local_signer.h"

namespace rodad::engine {
namespace {

using keyring::KeyringError;
using keyring::KeyringErrorKind;

class LocalSignerAdapter final : public keyring::HardwareSigner {
 public:
  explicit LocalSignerAdapter(std::shared_ptr<const LocalSigner> local) : local_(std::move(local)) {}

  crypto::ClassicalAlgorithm algorithm() const override { return crypto::ClassicalAlgorithm::Ed25519; }
  keyring::HardwareType hardware_type() const override { return keyring::HardwareType::SoftwareOnly; }
  std::expected<crypto::Bytes, KeyringError> public_key() const override {
    return crypto::Bytes(local_->public_key().begin(), local_->public_key().end());
  }
  std::expected<crypto::Bytes, KeyringError> sign(crypto::ByteView data) const override {
    const auto sig = local_->sign(data);
    return crypto::Bytes(sig.begin(), sig.end());
  }
  std::expected<keyring::PlatformAttestation, KeyringError> attestation() const override {
    return std::unexpected(
        KeyringError{KeyringErrorKind::NotSupported, "attestation (not supported by the local-signer adapter)"});
  }
  std::expected<void, KeyringError> generate_key(const keyring::KeyGenerationParams&) const override {
    return std::unexpected(KeyringError{KeyringErrorKind::NotSupported, "generate_key (local-signer adapter)"});
  }
  std::expected<bool, KeyringError> key_exists(std::string_view alias) const override {
    return alias == local_->key_id();
  }
  std::expected<void, KeyringError> delete_key(std::string_view) const override {
    return std::unexpected(KeyringError{KeyringErrorKind::NotSupported, "delete_key (local-signer adapter)"});
  }
  const std::string& key_alias() const override { return local_->key_id(); }
  keyring::StorageDescriptor storage_descriptor() const override {
    return {keyring::StorageDescriptor::InMemory{}};
  }

 private:
  std::shared_ptr<const LocalSigner> local_;
};

}  // namespace

LocalSigner::LocalSigner(std::string key_id, std::array<std::uint8_t, 32> seed, std::filesystem::path seed_path)
    : key_id_(std::move(key_id)), seed_(seed), seed_path_(std::move(seed_path)) {
  public_key_ = crypto::ed25519_public_from_seed(crypto::Ed25519Seed(seed_));
}

LocalSigner::~LocalSigner() { crypto::secure_zero(seed_); }

crypto::Ed25519Signature LocalSigner::sign(crypto::ByteView message) const {
  return crypto::ed25519_sign(crypto::Ed25519Seed(seed_), message);
}

std::shared_ptr<keyring::HardwareSigner> local_signer_adapter(std::shared_ptr<const LocalSigner> local) {
  return std::make_shared<LocalSignerAdapter>(std::move(local));
}

}  // namespace rodad::engine
