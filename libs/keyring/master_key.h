// The 32-byte master key of a software secure blob storage: kept in "{alias}.master.key" in the
// storage's directory (32 raw bytes, mode 0600), loaded on first use or generated and saved,
// then cached in memory for the life of the storage.
//
// A master-key file of the wrong length is an error, never replaced: the blobs sealed under
// the old key would be lost. A new key never overwrites a file that appeared meanwhile (another
// process's first use): the file on disk wins and is loaded instead.
//
// Thread-safety: every method may be called from any thread. The cache is guarded by a
// readers-writer lock that is never held while the file system is touched; first uses within
// this process are serialised by a second lock, so they cannot generate two keys.
#pragma once

#include <fcntl.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "keyring/keyring_error.h"

namespace rodad::keyring {

using MasterKey = std::array<std::uint8_t, 32>;

class MasterKeyStore {
 public:
  // With `folder` (a descriptor of `dir` as it was examined, which the caller keeps open for the
  // store's life), the key file is read and written in that folder, whatever `dir` now leads to.
  MasterKeyStore(std::filesystem::path dir, std::string alias, int folder = AT_FDCWD);
  ~MasterKeyStore();
  MasterKeyStore(const MasterKeyStore&) = delete;
  MasterKeyStore& operator=(const MasterKeyStore&) = delete;

  // The cached key, else the key from the file, else a new one.
  std::expected<MasterKey, KeyringError> get_or_create_master_key();
  // The cached key, else the key from the file; nullopt when there is no file. Makes nothing.
  std::expected<std::optional<MasterKey>, KeyringError> existing_master_key();
  // Whether a key was loaded from the file into the cache (false: no file). A file of other
  // than 32 bytes is `StorageError` "Invalid master key length: {}".
  std::expected<bool, KeyringError> load_master_key();
  // Draws a key, saves it and caches it.
  std::expected<void, KeyringError> generate_master_key();
  void store_master_key(const MasterKey& key);

  std::filesystem::path master_key_path() const;

 private:
  std::optional<MasterKey> cached() const;

  const std::filesystem::path dir_;
  const std::string alias_;
  const int folder_;
  mutable std::shared_mutex cache_mu_;
  std::optional<MasterKey> key_;
  std::mutex first_use_mu_;
};

}  // namespace rodad::keyring
