/*
 * Picks the blob storage for an alias by trying the TPM plugin first and falling back to software.
 * The TPM attempt loads the plugin, asks for a device, holds the key folder and obtains a storage
 * key through the seal file, then hands folder and key to the storage object. An InvalidConfig
 * error from that attempt ends the selection; other errors lead to the software storage, which
 * prepares the folder again for itself.
 */
#include "keyring/storage_select.h"

#include <system_error>

#include <fmt/format.h>

#include "crypto/random.h"
#include "keyring/key_files.h"
#include "keyring/log.h"
#include "keyring/tpm_plugin.h"

namespace rodad::keyring {
namespace {

using StorageKey = PluginTpmSecureBlobStorage::StorageKey;

// Zeroes the storage key on every path out of the TPM attempt.
struct WipedKey {
  StorageKey key{};
  ~WipedKey() { crypto::secure_zero(key); }
};

// Gives texts such as "read seal file: Permission denied".
KeyringError storage_failed(std::string_view what, const std::error_code& e) {
  return KeyringError::storage(fmt::format("{}: {}", what, e.message()));
}

// The storage key: unsealed from the seal file, or drawn and sealed into it on first use.
std::expected<void, KeyringError> tpm_storage_key(const TpmPlugin& plugin, std::string_view alias,
                                                  const HeldFolder& key_dir, StorageKey& key) {
  const std::filesystem::path seal = tpm_seal_path(key_dir.path, alias);
  auto sealed = read_key_file(seal, key_dir.fd);
  // A refusal carries its own error and is returned unchanged, so its kind still reaches the
  // caller that decides on the fallback.
  if (!sealed && sealed.error().refusal) return std::unexpected(*sealed.error().refusal);
  // True for a seal that was read and for a read that failed for a reason other than a missing
  // file. Only a missing seal goes on to draw a key; doing so after, say, an I/O error would
  // replace a seal that may still be good.
  if (sealed || sealed.error().io != std::errc::no_such_file_or_directory) {
    if (!sealed) return std::unexpected(storage_failed("read seal file", sealed.error().io));
    auto unsealed = tpm_plugin_unseal(plugin, *sealed);
    if (!unsealed) return std::unexpected(unsealed.error());
    // Checked before the copy, since the destination has a fixed size.
    if (unsealed->size() != key.size()) {
      const std::size_t got = unsealed->size();
      crypto::secure_zero(*unsealed);
      return std::unexpected(KeyringError{KeyringErrorKind::HardwareError,
                                          fmt::format("unsealed master has {} bytes, expected {}", got, key.size())});
    }
    std::copy(unsealed->begin(), unsealed->end(), key.begin());
    crypto::secure_zero(*unsealed);
    return {};
  }
  // Only first use gets here, so an alias that already has a seal never has its key files archived
  // by this call.
  archive_superseded_key_files(alias, key_dir.path, "nuvra-tpm-plugin", key_dir.fd);
  if (auto drawn = crypto::fill_random_checked(key); !drawn)
    return std::unexpected(KeyringError{KeyringErrorKind::KeyGenerationFailed, drawn.error().to_string()});
  auto made = plugin.seal(key);
  if (!made) return std::unexpected(made.error());
  // Only the sealed form goes to disk. If this write fails the caller gets the error and drops the
  // drawn key, so no storage is built on a key that could not be unsealed later.
  return write_file_atomically(seal, *made, key_dir.fd);
}

std::expected<std::unique_ptr<SecureBlobStorage>, KeyringError> try_tpm_storage(std::string_view alias,
                                                                               const std::filesystem::path& key_dir) {
  auto plugin = load_tpm_plugin();
  if (!plugin) return std::unexpected(plugin.error());
  // Asked before the folder is created or any key is drawn. NotSupported lets the caller go on to
  // software.
  if (!plugin->available())
    return std::unexpected(KeyringError{KeyringErrorKind::NotSupported, "nuvra-tpm-plugin reports no usable TPM device"});
  if (auto made = create_private_dirs(key_dir); !made)
    return std::unexpected(storage_failed("create storage dir", made.error()));
  // Everything below is read and written in the folder examined, through its descriptor.
  auto held = hold_private_dir(key_dir, "keyring folder");
  if (!held) return std::unexpected(held.error());
  // Destroyed on return, after the storage below has been constructed from the key.
  WipedKey key;
  if (auto got = tpm_storage_key(*plugin, alias, *held, key.key); !got) return std::unexpected(got.error());
  return std::make_unique<PluginTpmSecureBlobStorage>(std::move(*held), std::string(alias), key.key);
}

}  // namespace

// Alias "vault" gives vault.tpmplugin_seal inside key_dir.
std::filesystem::path tpm_seal_path(const std::filesystem::path& key_dir, std::string_view alias) {
  return key_dir / fmt::format("{}.tpmplugin_seal", alias);
}

std::expected<std::unique_ptr<SecureBlobStorage>, KeyringError> select_secure_blob_storage(
    std::string_view alias, const std::filesystem::path& key_dir) {
  // The plugin library is closed again when try_tpm_storage returns, on either path.
  auto tpm = try_tpm_storage(alias, key_dir);
  if (tpm) {
    log::event(log::Level::info, log::TARGET_STORAGE,
               "Using nuvra-tpm-plugin (dlopen) TPM-backed secure storage for wallet seeds", {{"alias", alias}});
    return std::move(*tpm);
  }
  // A folder others could write is refused, not left for the software storage to use.
  if (tpm.error().kind == KeyringErrorKind::InvalidConfig) return std::unexpected(tpm.error());
  // Other kinds, such as NotSupported for a missing device, only change the back end and are
  // logged at debug.
  const std::string error = tpm.error().to_string();
  log::event(log::Level::debug, log::TARGET_STORAGE, "TPM plugin storage unavailable, continuing backend selection",
             {{"alias", alias}, {"error", error}});
  log::event(log::Level::info, log::TARGET_STORAGE, "Using software-only secure storage for wallet seeds",
             {{"alias", alias}});
  // Repeated here because the TPM attempt may have ended before it made the folder, as it does
  // when no plugin loads.
  if (auto made = create_private_dirs(key_dir); !made)
    return std::unexpected(storage_failed("Failed to create storage directory", made.error()));
  auto held = hold_private_dir(key_dir, "keyring folder");
  if (!held) return std::unexpected(held.error());
  log::event(log::Level::info, log::TARGET_STORAGE, "SoftwareSecureBlobStorage initialized",
             {{"alias", alias}, {"storage_dir", key_dir.native()}});
  return std::make_unique<SoftwareSecureBlobStorage>(std::move(*held), std::string(alias));
}

}  // namespace rodad::keyring
