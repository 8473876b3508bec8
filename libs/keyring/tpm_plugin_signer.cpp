/*
 * Builds and runs a signer whose private key stays behind the TPM plugin, with only wrapped blobs
 * kept on disk. The factory function at the end loads the plugin, holds the key folder by
 * descriptor, reads or creates the signer blob and derives the public key before any signer object
 * exists. After that, signing and attestation pass the in-memory blob or the stored attestation
 * key to the plugin under one mutex, while key lookup and deletion touch only the folder.
 * Attestation failures degrade to a minimal result, whereas signing failures reach the caller.
 */
#include "keyring/tpm_plugin_signer.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "crypto/random.h"
#include "keyring/key_files.h"
#include "keyring/log.h"
#include "keyring/platform.h"

namespace rodad::keyring {
namespace {

// Holds the plugin lock; marks it poisoned when an exception unwinds through the holder.
class PluginLock {
 public:
  PluginLock(std::mutex& mu, bool& poisoned)
      : lock_(mu), poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
  // The body runs before lock_ is destroyed, so the flag is written with the mutex still held.
  // Comparing against the count at entry ignores an exception already in flight: entry 1 and exit
  // 1 leave the flag alone, entry 0 and exit 1 set it.
  ~PluginLock() {
    if (std::uncaught_exceptions() > exceptions_) poisoned_ = true;
  }
  bool poisoned() const { return poisoned_; }

 private:
  // Declared first, so the mutex is taken before the other members are initialised and released
  // after them.
  std::lock_guard<std::mutex> lock_;
  bool& poisoned_;
  int exceptions_;
};

TpmAttestation minimal_attestation() { return TpmAttestation{false, "2.0", "unknown", std::nullopt, std::nullopt, std::nullopt}; }

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0, not a negative count wrapped into a huge unsigned value.
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

std::filesystem::path tpm_signer_blob_path(const std::filesystem::path& key_dir, const std::string& alias) {
  return key_dir / fmt::format("{}.tpmplugin_signer", alias);
}

TpmPluginSigner::TpmPluginSigner(std::string alias, std::filesystem::path signer_blob_path,
                                 std::filesystem::path ak_path, Bytes signer_blob, Bytes public_key,
                                 TpmPlugin plugin, int folder)
    : alias_(std::move(alias)),
      signer_blob_path_(std::move(signer_blob_path)),
      ak_path_(std::move(ak_path)),
      signer_blob_(std::move(signer_blob)),
      public_key_(std::move(public_key)),
      plugin_(std::move(plugin)),
      folder_(folder) {}

TpmPluginSigner::~TpmPluginSigner() {
  if (folder_ >= 0) ::close(folder_);
}

std::expected<Bytes, KeyringError> TpmPluginSigner::sign(ByteView data) const {
  PluginLock lock(plugin_mu_, poisoned_);
  // Nothing resets the flag, so once it is set every later signature from this signer is refused.
  if (lock.poisoned()) return std::unexpected(KeyringError{KeyringErrorKind::HardwareError, "TPM plugin lock poisoned"});
  return plugin_.signer_sign(signer_blob_, data);
}

TpmAttestation TpmPluginSigner::tpm_attestation(std::optional<ByteView> nonce) const {
  if (!plugin_.has_attestation()) return minimal_attestation();
  Bytes qualifying;
  if (nonce) {
    // Copied because the same bytes go into the quote and are then returned beside it for the
    // verifier to compare.
    qualifying.assign(nonce->begin(), nonce->end());
  } else {
    qualifying.resize(32);
    crypto::fill_random(qualifying);
  }

  PluginLock lock(plugin_mu_, poisoned_);  // a poisoned lock is used all the same
  std::optional<Bytes> ak;
  if (auto stored = read_file(ak_path_, folder_)) {
    static const Bytes probe_nonce(16, 0);
    // A trial quote tests whether the stored blob still works; its output is dropped. A blob that
    // fails leaves ak empty and is replaced below, just like a missing file.
    if (plugin_.quote(*stored, probe_nonce)) ak = std::move(*stored);
  }
  if (!ak) {
    auto created = plugin_.ak_create();
    // The new key must be saved before it is used, otherwise each attestation could present a
    // different key.
    if (!created || !write_file_atomically(ak_path_, *created, folder_)) return minimal_attestation();
    ak = std::move(*created);
  }
  auto quote = tpm_plugin_quote(plugin_, *ak, qualifying);
  if (!quote) return minimal_attestation();
  auto ek = plugin_.ek_certificate();

  TpmAttestation out = minimal_attestation();
  // qualifying may be moved from only here, after the quote call has read it.
  out.quote = TpmQuoteData{std::move(quote->quoted), std::move(quote->signature), std::move(quote->pcr_selection),
                           std::move(qualifying), unix_seconds_now(), std::nullopt};
  // The certificate is optional: failing to get one still leaves a full quote in the result.
  if (ek) out.ek_cert = std::move(*ek);
  out.ak_public_key = std::move(quote->ak_public_key);
  return out;
}

std::expected<PlatformAttestation, KeyringError> TpmPluginSigner::attestation() const {
  return tpm_attestation(std::nullopt);
}

std::expected<PlatformAttestation, KeyringError> TpmPluginSigner::attestation_with_nonce(ByteView nonce) const {
  return tpm_attestation(nonce);
}

std::expected<bool, KeyringError> TpmPluginSigner::key_exists(std::string_view alias) const {
  if (alias != alias_) return false;
  return exists_in(signer_blob_path_, folder_);
}

std::expected<void, KeyringError> TpmPluginSigner::delete_key(std::string_view alias) const {
  if (alias != alias_) return std::unexpected(KeyringError::key_not_found(std::string(alias)));
  // A file already gone counts as deleted, so repeating the call succeeds.
  if (::unlinkat(folder_, name_in(signer_blob_path_, folder_).c_str(), 0) == 0 || errno == ENOENT) return {};
  return std::unexpected(KeyringError::storage("delete signer blob: " + std::error_code(errno, std::generic_category()).message()));
}

StorageDescriptor TpmPluginSigner::storage_descriptor() const {
  return {StorageDescriptor::Hardware{HardwareType::TpmFirmware, signer_blob_path_}};
}

SignerResult try_tpm_plugin_signer(const std::string& alias, const std::filesystem::path& key_dir) {
  auto plugin = load_tpm_plugin();
  if (!plugin) return std::unexpected(plugin.error());
  if (!plugin->available())
    return std::unexpected(KeyringError{KeyringErrorKind::NotSupported, "nuvra-tpm-plugin reports no usable TPM device"});
  if (!plugin->has_signer())
    return std::unexpected(KeyringError{KeyringErrorKind::NotSupported, "nuvra-tpm-plugin has no signer path (ABI v1)"});
  if (auto made = create_private_dirs(key_dir); !made)
    return std::unexpected(KeyringError::storage("create storage dir: " + made.error().message()));
  // The signer's files are read and written in the folder examined, through its descriptor.
  auto held = hold_private_dir(key_dir, "data folder");
  if (!held) return std::unexpected(held.error());
  const int folder = held->fd;

  const auto blob_path = tpm_signer_blob_path(key_dir, alias);
  const auto ak_path = key_dir / fmt::format("{}.tpmplugin_ak", alias);
  auto blob = read_file(blob_path, folder);
  // Only a missing file leads to a new key. Any other read error, such as denied permission, falls
  // through to the storage error below, so an existing identity is not replaced.
  if (!blob && blob.error() == std::errc::no_such_file_or_directory) {
    auto created = plugin->signer_create();
    if (!created) return std::unexpected(created.error());
    // The TPM key is the deployment identity: a blob another process saved meanwhile is kept.
    auto saved = write_private_file(blob_path, *created, WriteMode::create_only, folder);
    if (saved) {
      blob = std::move(*created);
    } else if (saved.error().error == std::errc::file_exists) {
      // If two processes both find no blob and the other saves first, this one drops its own new
      // key and adopts the saved blob, so both sign with the same identity.
      blob = read_file(blob_path, folder);
    } else {
      return std::unexpected(atomic_write_error(saved.error()));
    }
  }
  if (!blob) return std::unexpected(KeyringError::storage("read signer blob: " + blob.error().message()));
  // Also proves the blob usable: one the plugin rejects fails here, before a signer is handed out.
  auto public_key = plugin->signer_public(*blob);
  if (!public_key) return std::unexpected(public_key.error());

  log::event(log::Level::info, log::TARGET_FACTORY, "Using nuvra-tpm-plugin (dlopen) TPM signer for hardware security");
  // The descriptor changes owner here; on every earlier return it stays with held.
  return std::make_shared<TpmPluginSigner>(alias, blob_path, ak_path, std::move(*blob), std::move(*public_key),
                                           std::move(*plugin), held->release());
}

}  // namespace rodad::keyring
