#include "secrets/custody.h"
#include "logging/environment.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "common/process.h"
#include "crypto/random.h"
#include "crypto/uuid.h"
#include "keyring/bootstrap_lock.h"
#include "keyring/key_files.h"
#include "keyring/platform.h"
#include "keyring/secure_blob_storage.h"
#include "keyring/storage_select.h"
#include "keyring/tpm_plugin.h"
#include "verify_core/fedcode.h"

namespace rodad::secrets {
namespace {

namespace fs = std::filesystem;
namespace se = errors::secrets;

constexpr std::string_view kLogTarget = "rodad_ovizara::secrets::custody";

// Hardware-backed custody; the names are fixed, since the seed must be found again.
constexpr std::string_view HARDWARE_ALIAS = "nuvra-persist-secrets";
constexpr std::string_view SEED_BLOB = "reruzuver-secrets-seed";
constexpr std::string_view DERIVATION_CONTEXT = "secrets-store-master-v1";
// Software keys sealed at rest: an alias of their own, so that archiving the files of earlier
// back-ends of the hardware alias never moves them.
constexpr std::string_view SOFTWARE_ALIAS = "secrets-master-keys";

// Taken inside a ForkExclusion: a child forked while another thread holds it finds its keys whole.
struct KeyStore {
  std::mutex mutex;
  std::map<std::string, SecretBytes, std::less<>> keys;
};

KeyStore& software_keys() {
  static KeyStore* store = new KeyStore;  // never destroyed: threads may use it during exit
  return *store;
}

// The data folder of the engine's signing key, however it was chosen ($NUVRA_DATA_DIR, else the
// user's data folder), so that a restart with the same folder finds every master key again. None
// without a home to fall back on, or with NUVRA_DATA_DIR empty or relative, which names no fixed
// folder (the engine refuses to start on those).
std::optional<fs::path> data_dir() { return keyring::persistent_keyring_data_dir(); }

// The data folder of the hardware-backed custody: NUVRA_DATA_DIR alone, never the user's data
// folder the signing key falls back to, so that no seal or seed is placed where the operator named
// no folder for them. None where it is unset, empty or no text.
std::optional<fs::path> hardware_data_dir() {
  const auto dir = environment::read("NUVRA_DATA_DIR");
  if (!dir || dir->empty() || !keyring::is_valid_utf8(*dir)) return std::nullopt;
  return data_dir();
}

fs::path key_dir(const fs::path& data) { return data / "keyring"; }

// Only the engine's own key refs (lowercase hyphenated UUIDs) ever name a sealed key, so a key
// ref read from a caller's ciphertext cannot steer a file name.
bool sealable_ref(std::string_view key_ref) {
  auto id = crypto::uuid_parse(key_ref);
  return id && crypto::uuid_to_string(*id) == key_ref;
}

std::string software_blob_name(std::string_view key_ref) { return fmt::format("master-key-{}", key_ref); }

// The data folder and its keyring folder, refused when another user could plant or swap what
// they hold; the keyring folder held by the descriptor of a walk from the data folder's, so what is
// read and written in it is in the folders examined.
std::expected<keyring::HeldFolder, std::string> trusted_folders(const fs::path& data) {
  auto held = keyring::hold_private_dir(data, "data folder");
  if (!held) return std::unexpected(held.error().to_string());
  auto keys = keyring::hold_private_dir(key_dir(data), "keyring folder", &*held);
  if (!keys) return std::unexpected(keys.error().to_string());
  return std::move(*keys);
}

// The storage of sealed software keys; its directory is made only by a writer, so a reader finds
// none where nothing was ever sealed.
std::expected<std::optional<keyring::SoftwareSecureBlobStorage>, std::string> software_storage(const fs::path& data,
                                                                                               bool create) {
  const fs::path dir = key_dir(data);
  if (create) {
    if (auto made = keyring::create_private_dirs(dir); !made) return std::unexpected(made.error().message());
  } else if (std::error_code ec; !fs::is_directory(dir, ec)) {
    return std::nullopt;
  }
  auto trusted = trusted_folders(data);
  if (!trusted) return std::unexpected(trusted.error());
  return keyring::SoftwareSecureBlobStorage(std::move(*trusted), std::string(SOFTWARE_ALIAS));
}

SecretsError unavailable(std::string detail) { return se::HardwareKeyUnavailable{std::move(detail)}; }

}  // namespace

std::optional<SecretBytes> in_process_key_lookup(std::string_view key_ref) {
  KeyStore& s = software_keys();
  ForkExcludedLock lock(s.mutex);
  const auto it = s.keys.find(key_ref);
  if (it == s.keys.end()) return std::nullopt;
  return it->second;
}

void in_process_key_register(std::string key_ref, SecretBytes bytes) {
  KeyStore& s = software_keys();
  ForkExcludedLock lock(s.mutex);
  s.keys.insert_or_assign(std::move(key_ref), std::move(bytes));
}

void in_process_key_remove(std::string_view key_ref) {
  KeyStore& s = software_keys();
  ForkExcludedLock lock(s.mutex);
  if (const auto it = s.keys.find(key_ref); it != s.keys.end()) s.keys.erase(it);
}

std::expected<bool, SecretsError> seal_software_key(std::string_view key_ref, ByteView bytes) {
  const auto data = data_dir();
  if (!data) return false;
  const auto fail = [&](std::string_view why) {
    return std::unexpected(SecretsError(se::Internal{fmt::format("seal master key {}: {}", key_ref, why)}));
  };
  if (!sealable_ref(key_ref)) return fail("not a key ref of this engine");
  auto storage = software_storage(*data, true);
  if (!storage) return fail(storage.error());
  if (auto stored = (*storage)->store_blob(software_blob_name(key_ref), bytes); !stored)
    return fail(stored.error().to_string());
  return true;
}

std::expected<std::optional<SecretBytes>, SecretsError> load_sealed_software_key(std::string_view key_ref) {
  const auto data = data_dir();
  if (!data || !sealable_ref(key_ref)) return std::nullopt;
  const auto not_open = [&](std::string_view why) {
    return std::unexpected(SecretsError(se::Crypto{fmt::format("sealed master key {} does not open: {}", key_ref, why)}));
  };
  auto storage = software_storage(*data, false);
  if (!storage) return not_open(storage.error());
  const std::string blob = software_blob_name(key_ref);
  if (!*storage || !(*storage)->blob_exists(blob)) return std::nullopt;
  auto bytes = (*storage)->load_blob(blob);
  if (!bytes) return not_open(bytes.error().to_string());
  SecretBytes key(std::move(*bytes));
  in_process_key_register(std::string(key_ref), key);
  return key;
}

std::optional<std::string> software_key_folder() {
  const auto data = data_dir();
  if (!data) return std::nullopt;
  return key_dir(*data).string();
}

void discard_sealed_software_key(std::string_view key_ref) {
  const auto data = data_dir();
  if (!data || !sealable_ref(key_ref)) return;
  if (auto storage = software_storage(*data, false); storage && *storage)
    (void)(*storage)->delete_blob(software_blob_name(key_ref));
}

std::expected<HardwareKey, SecretsError> derive_hardware_master_key() {
  const auto data = hardware_data_dir();
  if (!data)
    return std::unexpected(unavailable(
        "NUVRA_DATA_DIR is not set — refusing to place hardware-key storage under a world-writable /tmp path; set "
        "NUVRA_DATA_DIR to a process-private directory to enable hardware-backed secrets"));
  const fs::path dir = key_dir(*data);
  // Checked before the lock file is made in it; a folder that cannot be made fails below as before.
  if (keyring::create_private_dirs(dir)) {
    if (auto trusted = trusted_folders(*data); !trusted) return std::unexpected(unavailable(trusted.error()));
  }
  std::unique_ptr<keyring::SecureBlobStorage> storage;
  {
    // Two first uses must not each seal a storage key and store a seed under it: the seed stored
    // under the key whose seal file lost the rename could never be opened again.
    auto lock = keyring::acquire_file_lock(dir / fmt::format("{}.seed.lock", HARDWARE_ALIAS),
                                           {"secrets seed lock", "secrets seed flock"}, kLogTarget);
    if (!lock) return std::unexpected(unavailable(lock.error()));
    auto chosen = keyring::select_secure_blob_storage(HARDWARE_ALIAS, dir);
    if (!chosen) return std::unexpected(unavailable("secure storage init failed: " + chosen.error().to_string()));
    storage = std::move(*chosen);
    if (!storage->is_hardware_backed()) {
      std::string why =
          "no hardware-backed secure storage on this platform (no TPM / Keystore / Secure Enclave) — keeping the "
          "software master key";
      // A plugin the operator named and the engine refused is theirs to mend: say which and why.
      if (auto refused = keyring::tpm_plugin_refusal()) why += "; " + *refused;
      return std::unexpected(unavailable(why));
    }
    if (!storage->blob_exists(SEED_BLOB)) {
      crypto::Bytes seed(32, 0);
      if (auto drawn = crypto::fill_random_checked(seed); !drawn)
        return std::unexpected(SecretsError(se::Crypto{"random: " + drawn.error().to_string()}));
      auto stored = storage->store_blob(SEED_BLOB, seed);
      crypto::secure_zero(seed);
      if (!stored) return std::unexpected(unavailable("seal secrets seed: " + stored.error().to_string()));
    }
  }
  auto key = verify_core::derive_named_key(*storage, SEED_BLOB, DERIVATION_CONTEXT);
  if (!key) return std::unexpected(unavailable("verify derive_symmetric_key failed: " + key.error().to_string()));
  HardwareKey out{SecretBytes(crypto::Bytes(key->begin(), key->end())),
                  fmt::format("hardware-blob-storage seed={} context={}", SEED_BLOB, DERIVATION_CONTEXT)};
  crypto::secure_zero(*key);
  return out;
}

}  // namespace rodad::secrets
