/*
 * Keeps one master key per alias in step between a file and memory. Both lookups try the cache,
 * then take the first-use lock and try it again before reading the file; only one of them goes on
 * to generate a key when there is no file. Loading and generating hand over their result through
 * the cache, not as a return value, so the lookups read the cache once more afterwards. A new key
 * reaches the cache only after its file has been written.
 */
#include "keyring/master_key.h"

#include <fcntl.h>

#include <fmt/format.h>

#include "crypto/random.h"
#include "keyring/key_files.h"
#include "keyring/log.h"

namespace rodad::keyring {

MasterKeyStore::MasterKeyStore(std::filesystem::path dir, std::string alias, int folder)
    : dir_(std::move(dir)), alias_(std::move(alias)), folder_(folder) {}

MasterKeyStore::~MasterKeyStore() {
  // Wipes the cached copy only; keys already returned to callers are separate copies.
  if (key_) crypto::secure_zero(*key_);
}

std::filesystem::path MasterKeyStore::master_key_path() const {
  return dir_ / fmt::format("{}.master.key", alias_);
}

// Returns a copy, so the shared lock is released before the caller uses the key.
std::optional<MasterKey> MasterKeyStore::cached() const {
  std::shared_lock lock(cache_mu_);
  return key_;
}

void MasterKeyStore::store_master_key(const MasterKey& key) {
  std::unique_lock lock(cache_mu_);
  key_ = key;
}

std::expected<MasterKey, KeyringError> MasterKeyStore::get_or_create_master_key() {
  if (auto key = cached()) return *key;
  // Held across the load and the generation, which is why neither of those takes it: std::mutex
  // cannot be locked twice by one thread.
  std::lock_guard first_use(first_use_mu_);
  if (auto key = cached()) return *key;  // another thread finished the first use meanwhile

  auto loaded = load_master_key();
  if (!loaded) return std::unexpected(loaded.error());
  if (*loaded) {
    if (auto key = cached()) return *key;
    return std::unexpected(KeyringError::storage("Master key not initialized after load"));
  }
  if (auto generated = generate_master_key(); !generated) return std::unexpected(generated.error());
  if (auto key = cached()) return *key;
  // Reached when another process's file blocked the write but was gone again before it could be
  // loaded, so nothing was cached.
  return std::unexpected(KeyringError::storage("Master key not initialized after generation"));
}

std::expected<std::optional<MasterKey>, KeyringError> MasterKeyStore::existing_master_key() {
  if (auto key = cached()) return key;
  std::lock_guard first_use(first_use_mu_);
  if (auto key = cached()) return key;
  auto loaded = load_master_key();
  if (!loaded) return std::unexpected(loaded.error());
  // An empty optional inside a successful result means that no key exists yet, which callers must
  // tell apart from an error.
  if (!*loaded) return std::optional<MasterKey>();
  if (auto key = cached()) return key;
  return std::unexpected(KeyringError::storage("Master key not initialized after load"));
}

std::expected<bool, KeyringError> MasterKeyStore::load_master_key() {
  // The alias becomes part of the file name, so it is checked before any path is built from it.
  if (auto ok = validate_key_alias(alias_); !ok) return std::unexpected(ok.error());
  const auto path = master_key_path();
  auto bytes = read_key_file(path, folder_);
  if (!bytes) {
    if (bytes.error().refusal) return std::unexpected(*bytes.error().refusal);
    // Only a missing file counts as "no key". Any other failure, such as denied permission, stays
    // an error, so that the caller does not go on to generate a key while one may exist.
    if (bytes.error().io == std::errc::no_such_file_or_directory) return false;
    return std::unexpected(
        KeyringError::storage(fmt::format("Failed to read master key: {}", bytes.error().io.message())));
  }
  // The size must be exactly 32: a file of 31 bytes, or of 33 because of a trailing newline, is
  // refused, and the buffer is wiped before the return.
  if (bytes->size() != MasterKey{}.size()) {
    crypto::secure_zero(*bytes);
    return std::unexpected(
        KeyringError::storage(fmt::format("Invalid master key length: {}", bytes->size())));
  }
  MasterKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  store_master_key(key);
  crypto::secure_zero(*bytes);
  crypto::secure_zero(key);
  log::event(log::Level::debug, log::TARGET_STORAGE, "Loaded existing master key");
  return true;
}

std::expected<void, KeyringError> MasterKeyStore::generate_master_key() {
  if (auto ok = validate_key_alias(alias_); !ok) return std::unexpected(ok.error());
  MasterKey key{};
  crypto::fill_random(key);
  // With create_only, an existing file makes the write fail instead of being replaced, and the
  // branch below then adopts the key in it.
  auto written = write_private_file(master_key_path(), key, WriteMode::create_only, folder_);
  if (!written) {
    crypto::secure_zero(key);
    // Another process saved its key first; that key is the one its blobs are sealed under.
    if (written.error().error == std::errc::file_exists) {
      auto loaded = load_master_key();
      if (!loaded) return std::unexpected(loaded.error());
      return {};
    }
    return std::unexpected(KeyringError::storage(
        fmt::format("Failed to write master key: {}", written.error().error.message())));
  }
  // Caching follows the successful write; the other way round, a failed write would leave a key in
  // use that is lost when the process ends.
  store_master_key(key);
  crypto::secure_zero(key);
  log::event(log::Level::info, log::TARGET_STORAGE, "Generated and stored random master key");
  return {};
}

}  // namespace rodad::keyring
