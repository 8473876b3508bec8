// `TpmPluginSigner`: the deployment signer whose ECDSA P-256 key lives in the TPM, reached
// through the TPM plugin. Its wrapped key blob is kept in "{alias}.tpmplugin_signer" in the key
// directory and reused by every later start, so the identity survives restarts; an attestation
// key blob is created on the first attestation that needs one and kept in "{alias}.tpmplugin_ak".
//
// Thread-safety: every operation may be called from any thread. One lock per signer serialises
// its signing calls and each whole attestation (key check or creation, quote, certificate). An
// exception escaping while the lock is held marks it poisoned: signing then refuses, attestation
// carries on.
#pragma once


#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "keyring/signer.h"
#include "keyring/tpm_plugin.h"

namespace rodad::keyring {

class TpmPluginSigner final : public HardwareSigner {
 public:
  // `folder`: the key directory held by the descriptor it was examined through, which the signer then
  // owns; its files (the AK file, the signer blob) are read, written and removed in it.
  TpmPluginSigner(std::string alias, std::filesystem::path signer_blob_path, std::filesystem::path ak_path,
                  Bytes signer_blob, Bytes public_key, TpmPlugin plugin, int folder);
  ~TpmPluginSigner() override;

  ClassicalAlgorithm algorithm() const override { return ClassicalAlgorithm::EcdsaP256; }
  HardwareType hardware_type() const override { return HardwareType::TpmFirmware; }
  // The key the plugin reported at construction; no plugin call.
  std::expected<Bytes, KeyringError> public_key() const override { return public_key_; }
  std::expected<Bytes, KeyringError> sign(ByteView data) const override;
  // Never fails: without attestation support, or when the attestation key or the quote fails,
  // the minimal TPM attestation (no quote, no certificate) is returned.
  std::expected<PlatformAttestation, KeyringError> attestation() const override;
  std::expected<PlatformAttestation, KeyringError> attestation_with_nonce(ByteView nonce) const override;
  std::expected<void, KeyringError> generate_key(const KeyGenerationParams&) const override { return {}; }
  // Another alias names no key of this signer: false, and `KeyNotFound` for delete_key.
  std::expected<bool, KeyringError> key_exists(std::string_view alias) const override;
  // Removes the signer blob file; the key in memory keeps signing for this signer's life and the
  // attestation key file stays.
  std::expected<void, KeyringError> delete_key(std::string_view alias) const override;
  const std::string& key_alias() const override { return alias_; }
  StorageDescriptor storage_descriptor() const override;

  const std::filesystem::path& ak_path() const { return ak_path_; }

 private:
  TpmAttestation tpm_attestation(std::optional<ByteView> nonce) const;

  const std::string alias_;
  const std::filesystem::path signer_blob_path_;
  const std::filesystem::path ak_path_;
  const Bytes signer_blob_;
  const Bytes public_key_;
  const TpmPlugin plugin_;
  const int folder_;
  mutable std::mutex plugin_mu_;
  mutable bool poisoned_ = false;  // guarded by plugin_mu_
};

// The factory's TPM path (`try_tpm_plugin_signer`) is declared in platform.h.

std::filesystem::path tpm_signer_blob_path(const std::filesystem::path& key_dir, const std::string& alias);

}  // namespace rodad::keyring
