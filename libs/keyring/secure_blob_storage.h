// Secure blob storage: small secrets (seeds and the like) kept encrypted in files of one
// directory under string keys. `SoftwareSecureBlobStorage` encrypts under the master key file
// beside the blobs ("{alias}.master.key"); `PluginTpmSecureBlobStorage` under a 32-byte storage
// key its owner unsealed through the TPM plugin, so its blobs are useless without that TPM.
//
// Blob file: the 12-byte nonce, the AES-256-GCM ciphertext and its 16-byte tag (n + 28 bytes),
// nothing else. Each blob has its own AES key: HKDF-SHA256 of the storage's key with the
// storage's domain string as salt and the blob key's UTF-8 bytes as info, so a file renamed to
// another key's name does not decrypt. File names are those of key_files.h.
//
// Two keys may sanitise to one file name (a "/" and a ":" both become "_"). A file only ever holds
// the blob of one key: a store or delete whose key does not decrypt the file already there is
// refused and the file stays. The same refusal keeps blobs sealed under an earlier master key
// from being overwritten. Every write goes to a temporary file of its own, is synced and renamed
// into place.
//
// Thread-safety: every operation may be called from any thread; the storages hold no lock of
// their own (the master key cache has its own). Stores of one key from several threads or
// processes each complete; the last rename wins.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.h"
#include "keyring/key_files.h"
#include "keyring/keyring_error.h"
#include "keyring/master_key.h"

namespace rodad::keyring {

class SecureBlobStorage {
 public:
  virtual ~SecureBlobStorage() = default;

  virtual std::expected<void, KeyringError> store_blob(std::string_view blob_key,
                                                       crypto::ByteView data) const = 0;
  virtual std::expected<crypto::Bytes, KeyringError> load_blob(std::string_view blob_key) const = 0;
  // Whether the blob file exists.
  virtual bool blob_exists(std::string_view blob_key) const = 0;
  // A missing blob is no error.
  virtual std::expected<void, KeyringError> delete_blob(std::string_view blob_key) const = 0;
  // The sanitised keys of the blob files found, in directory order.
  virtual std::expected<std::vector<std::string>, KeyringError> list_blobs() const = 0;
  virtual bool is_hardware_backed() const = 0;
  virtual std::string describe() const = 0;
};

class SoftwareSecureBlobStorage final : public SecureBlobStorage {
 public:
  // The directory must exist; the master key is loaded or created on first use.
  SoftwareSecureBlobStorage(std::filesystem::path storage_dir, std::string alias);
  // The same over a folder held by the descriptor it was examined through (hold_private_dir): every
  // file is read, written, listed and removed in that folder, whatever its name leads to since.
  SoftwareSecureBlobStorage(HeldFolder folder, std::string alias);

  // Missing blob on load: `KeyNotFound` with the blob key. Other failures are `StorageError`:
  // "Failed to read blob: {}", "Encrypted data too short", "Decryption failed: {}", "Failed to
  // write blob: {}", "Failed to rename blob: {}", "Failed to delete blob: {}", "Failed to read
  // storage directory: {}", or the master key's own error.
  std::expected<void, KeyringError> store_blob(std::string_view blob_key,
                                               crypto::ByteView data) const override;
  std::expected<crypto::Bytes, KeyringError> load_blob(std::string_view blob_key) const override;
  bool blob_exists(std::string_view blob_key) const override;
  std::expected<void, KeyringError> delete_blob(std::string_view blob_key) const override;
  std::expected<std::vector<std::string>, KeyringError> list_blobs() const override;
  bool is_hardware_backed() const override { return false; }
  std::string describe() const override;

 private:
  std::filesystem::path dir_;
  std::string alias_;
  HeldFolder held_;  // none held: the directory is reached by its name
  std::unique_ptr<MasterKeyStore> master_;
  int folder() const { return held_.fd >= 0 ? held_.fd : AT_FDCWD; }
};

class PluginTpmSecureBlobStorage final : public SecureBlobStorage {
 public:
  using StorageKey = std::array<std::uint8_t, 32>;

  PluginTpmSecureBlobStorage(std::filesystem::path storage_dir, std::string alias,
                             const StorageKey& storage_key);
  // Over a held folder, as the software storage's.
  PluginTpmSecureBlobStorage(HeldFolder folder, std::string alias, const StorageKey& storage_key);
  ~PluginTpmSecureBlobStorage() override;

  // Never `KeyNotFound`: a missing blob is "read blob {}: {}". Other texts: "ciphertext too
  // short", "decrypt (wrong key / corrupt): {}", "write temp: {}", "rename into place: {}",
  // "delete blob {}: {}", "read storage dir: {}".
  std::expected<void, KeyringError> store_blob(std::string_view blob_key,
                                               crypto::ByteView data) const override;
  std::expected<crypto::Bytes, KeyringError> load_blob(std::string_view blob_key) const override;
  bool blob_exists(std::string_view blob_key) const override;
  std::expected<void, KeyringError> delete_blob(std::string_view blob_key) const override;
  std::expected<std::vector<std::string>, KeyringError> list_blobs() const override;
  bool is_hardware_backed() const override { return true; }
  std::string describe() const override;

 private:
  std::filesystem::path dir_;
  std::string alias_;
  HeldFolder held_;  // none held: the directory is reached by its name
  StorageKey key_;
  int folder() const { return held_.fd >= 0 ? held_.fd : AT_FDCWD; }
};

}  // namespace rodad::keyring
