#include "engine/identities.h"
#include "logging/environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "logging/log.h"
#include "crypto/encoding.h"
#include "keyring/bootstrap_lock.h"
#include "keyring/key_files.h"
#include "keyring/mldsa65_signer.h"
#include "keyring/platform.h"

namespace rodad::engine {
namespace {

constexpr std::string_view kTarget = "rodad_ovizara::ffi::engine";
constexpr std::string_view kSigningTarget = "rodad_ovizara::signing";


// Four attempts; a keyring that is briefly unavailable (another process mid-way through its own
// start-up, a TPM resource manager restarting) gets 1.7 s in all to come back.
std::expected<std::shared_ptr<keyring::HardwareSigner>, std::string> create_signer_with_retries(
    const std::string& key_id) {
  using namespace std::chrono_literals;
  constexpr std::chrono::milliseconds waits[] = {200ms, 500ms, 1000ms};
  std::string last;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    if (attempt > 1) std::this_thread::sleep_for(waits[attempt - 2]);
    auto signer = keyring::create_platform_signer(key_id);
    if (signer) {
      if (attempt > 1)
        log::info(kTarget, "nuvra-persist: signer recovered after retry", {{"attempt", std::to_string(attempt)}});
      return std::move(*signer);
    }
    last = signer.error().to_string();
    // A folder or key file the engine may not trust stays so until someone mends it.
    if (signer.error().kind == keyring::KeyringErrorKind::InvalidConfig) break;
    if (attempt < 4)
      log::warn(kTarget, "nuvra-persist: signer init transient failure, retrying",
                {{"attempt", std::to_string(attempt)}, {"error", last}});
  }
  return std::unexpected(last);
}

void log_storage(const keyring::HardwareSigner& signer, const std::string& key_id) {
  const bool suppressed = environment::read("RODAD_OVIZARA_KEYRING_PATH_OK").has_value();
  const auto descriptor = signer.storage_descriptor();
  std::visit(
      [&](const auto& d) {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, keyring::StorageDescriptor::Hardware>) {
          log::info(kTarget, "nuvra-persist: signer storage = hardware",
                    {{"signing_key_id", key_id},
                     {"hardware_type", keyring::name(d.hardware_type)},
                     {"blob_path", d.blob_path ? d.blob_path->string() : std::string("None")}});
        } else if constexpr (std::is_same_v<D, keyring::StorageDescriptor::SoftwareFile>) {
          const std::string path = d.path.string();
          const bool ephemeral = ephemeral_key_path(path);
          if (ephemeral && !suppressed)
            log::warn(kTarget,
                      "nuvra-persist: SoftwareSigner seed path looks ephemeral. Container writable layers / /tmp / "
                      "/home are wiped on restart, which churns the deployment identity (breaks one-key-three-roles "
                      "per Tarvik §3.2). Mount a persistent volume and set NUVRA_DATA_DIR=<volume-mount-point>. "
                      "Suppress this warning with RODAD_OVIZARA_KEYRING_PATH_OK=1 once you've verified the path is "
                      "on persistent storage.",
                      {{"signing_key_id", key_id}, {"path", path}});
          else
            log::info(kTarget, "nuvra-persist: signer storage = software_file",
                      {{"signing_key_id", key_id}, {"path", path}, {"suppressed", ephemeral ? "true" : "false"}});
        } else if constexpr (std::is_same_v<D, keyring::StorageDescriptor::SoftwareOsKeyring>) {
          if (d.scope == keyring::OsKeyringScope::User && !suppressed)
            log::warn(kTarget,
                      "nuvra-persist: signer storage = OS keyring (USER scope). User-session-scoped entries "
                      "disappear at logout / session end and are NOT suitable for longitudinal-score primitives "
                      "(Tarvik §2.4). Reconfigure nuvra-keyring for system-scope storage, or move to "
                      "filesystem-backed seed on a persistent volume. Suppress with RODAD_OVIZARA_KEYRING_PATH_OK=1 "
                      "once audited.",
                      {{"signing_key_id", key_id}, {"backend", d.backend}});
          else
            log::info(kTarget, "nuvra-persist: signer storage = OS keyring",
                      {{"signing_key_id", key_id}, {"backend", d.backend}, {"scope", keyring::name(d.scope)}});
        } else {
          log::warn(kTarget,
                    "nuvra-persist: signer storage = IN-MEMORY ONLY. The key dies with the process; deployment "
                    "identity churns on every restart. This signer variant is for dev/test only — production "
                    "deployments MUST use Hardware, SoftwareFile (persistent), or SoftwareOsKeyring (system scope).",
                    {{"signing_key_id", key_id}});
        }
      },
      descriptor.value);
}

struct SeedFileFailure {
  std::string text;
  std::optional<std::string> not_a_file;  // what stands at the path instead of a regular file
};

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// A seed decides the engine's identity as the signing key does, so its path is held to the data
// folder's rule and the file is read as a key file: one another user could plant, swap or point
// elsewhere is refused, naming its owner and mode. A folder, a FIFO or a device at the path is the
// caller's mistake and is named as such.
std::expected<std::string, SeedFileFailure> read_seed_file(const std::string& path) {
  if (auto checked = keyring::trusted_seed_path(path); !checked)
    return std::unexpected(SeedFileFailure{checked.error().detail, std::nullopt});
  // Read by the walk that holds each step to the same rule, never by a name resolved after the look.
  auto read = keyring::read_key_file(path, AT_FDCWD, true);
  if (!read) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
      return std::unexpected(SeedFileFailure{kind_of(st.st_mode), kind_of(st.st_mode)});
    if (read.error().refusal) return std::unexpected(SeedFileFailure{read.error().refusal->detail, std::nullopt});
    return std::unexpected(SeedFileFailure{read.error().io.message(), std::nullopt});
  }
  std::string bytes(read->begin(), read->end());
  crypto::secure_zero(*read);
  return bytes;
}

// Reads and derives the ML-DSA-65 half; the seed bytes are wiped whatever the outcome.
std::expected<std::shared_ptr<keyring::PqcSigner>, errors::LocalSignerError> load_pqc_seed(const std::string& key_id,
                                                                                           const std::string& path) {
  using keyring::KeyringError;
  using keyring::KeyringErrorKind;
  namespace ls = errors::local_signer;
  const auto failed = [&](const KeyringError& e) { return std::unexpected(errors::LocalSignerError(ls::MlDsaSeedLoad{path, e.to_string()})); };
  auto bytes = read_seed_file(path);
  if (!bytes && bytes.error().not_a_file)
    return std::unexpected(errors::LocalSignerError(ls::SeedNotAFile{"ML-DSA-65 local seed load", path, *bytes.error().not_a_file}));
  if (!bytes)
    return failed(KeyringError{KeyringErrorKind::OperationFailed,
                               fmt::format("reading ML-DSA-65 seed from {}: {}", path, bytes.error().text)});
  std::span<std::uint8_t> seed{reinterpret_cast<std::uint8_t*>(bytes->data()), bytes->size()};
  std::expected<std::shared_ptr<keyring::PqcSigner>, errors::LocalSignerError> out;
  if (seed.size() != 32) {
    out = failed(KeyringError{KeyringErrorKind::InvalidKey, fmt::format("ML-DSA-65 seed must be 32 bytes, got {}", seed.size())});
  } else if (auto signer = keyring::MlDsa65SoftwareSigner::from_seed_bytes(key_id, seed, path); !signer) {
    out = failed(KeyringError{KeyringErrorKind::InvalidKey,
                              fmt::format("ML-DSA-65 seed rejected by nuvra-crypto: {}", signer.error().to_string())});
  } else {
    out = std::move(*signer);
  }
  crypto::secure_zero(seed);
  return out;
}

// A local-signer failure: logged at WARN, then raised with its own exception class.
ConstructError local_signer_failure(errors::LocalSignerError error) {
  std::string text = error.message();
  log::warn(kTarget, "local signer error", {{"error", text}});
  return {error.is_caller_error() ? ConstructErrorKind::value_error : ConstructErrorKind::runtime_error,
          std::move(text)};
}

std::expected<std::shared_ptr<const LocalSigner>, ConstructError> load_local_identity(const EngineConfig& c) {
  namespace ls = errors::local_signer;
  if (c.local_pqc_key_id.has_value() != c.local_pqc_key_path.has_value())
    return std::unexpected(local_signer_failure(ls::PqcConfigIncomplete{}));
  const std::string& path = *c.local_key_path;
  auto read = read_seed_file(path);
  if (!read && read.error().not_a_file)
    return std::unexpected(local_signer_failure(ls::SeedNotAFile{"seed read", path, *read.error().not_a_file}));
  if (!read) return std::unexpected(local_signer_failure(ls::SeedRead{path, read.error().text}));
  std::string& bytes = *read;
  const std::span<std::uint8_t> raw{reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  if (raw.size() != 32) {
    crypto::secure_zero(raw);
    return std::unexpected(local_signer_failure(ls::SeedWrongLength{raw.size(), path}));
  }
  std::array<std::uint8_t, 32> seed;
  std::copy(raw.begin(), raw.end(), seed.begin());
  crypto::secure_zero(raw);
  SoftwareEd25519Key classical(seed);
  crypto::secure_zero(seed);

  std::shared_ptr<keyring::PqcSigner> pqc;
  if (c.local_pqc_key_id) {
    auto loaded = load_pqc_seed(*c.local_pqc_key_id, *c.local_pqc_key_path);
    if (!loaded) return std::unexpected(local_signer_failure(std::move(loaded.error())));
    pqc = std::move(*loaded);
    log::info(kSigningTarget, "nuvra-persist: PQC local identity loaded (ML-DSA-65, software)",
              {{"local_pqc_key_id", *c.local_pqc_key_id}, {"seed_path", *c.local_pqc_key_path}});
  }
  auto local = std::make_shared<const LocalSigner>(*c.local_key_id, std::move(classical), c.local_pqc_key_id,
                                                   std::move(pqc));
  log::info(kSigningTarget, "nuvra-persist: local identity loaded",
            {{"local_key_id", local->key_id()},
             {"local_pubkey_b64", crypto::base64_encode(local->public_key())}});
  return local;
}

}  // namespace

bool ephemeral_key_path(std::string_view path) {
  for (std::string_view prefix : {"/home/", "/root/", "/tmp/", "/var/tmp/", "/var/cache/"})
    if (path.starts_with(prefix)) return true;
  return false;
}

std::expected<std::shared_ptr<const LocalSigner>, ConstructError> examine_identity_files(const EngineConfig& config) {
  const std::string& key_id = config.signing_key_id;
  // The key id names the key file: one that could leave the data directory is refused before
  // anything touches the disk.
  if (auto valid = keyring::validate_key_alias(key_id); !valid) return std::unexpected(value_error(valid.error().to_string()));

  if (auto refused = keyring::data_dir_setting_refusal())
    return std::unexpected(runtime_error(fmt::format("nuvra-keyring: {}", *refused)));
  // A data folder another user could write, swap or point elsewhere is refused before it is made,
  // and once made (by the engine, or by someone else meanwhile) before the lock file is made in it.
  const auto data_dir = keyring::keyring_data_dir();
  const auto folder_refusal = [](const keyring::KeyringError& e) {
    return runtime_error(fmt::format("nuvra-keyring: {}", e.to_string()));
  };
  const bool exists = [&] {
    std::error_code ec;
    return std::filesystem::exists(data_dir.empty() ? std::filesystem::path(".") : data_dir, ec);
  }();
  if (!exists) {
    if (auto trusted = keyring::check_private_dir_path(data_dir, "data folder"); !trusted)
      return std::unexpected(folder_refusal(trusted.error()));
    // Made here, or by someone else meanwhile: examined below as it now is, so that the lock
    // never makes a folder of its own after the check.
    if (auto made = keyring::create_private_dirs(data_dir); !made)
      return std::unexpected(folder_refusal(keyring::KeyringError::storage(
          fmt::format("Failed to create key directory: {}: {}", data_dir.string(), made.error().message()))));
  }
  // Held by the descriptor it was examined through: the key file examined is the one that folder holds.
  auto held = keyring::hold_private_dir(data_dir, "data folder");
  if (!held) return std::unexpected(folder_refusal(held.error()));
  // The software key the signer will read is examined now, as the signer would refuse it; a
  // hardware-held key reads no such file.
  if (!keyring::tpm_device_present()) {
    auto key = keyring::read_key_file(data_dir / fmt::format("{}.p256.key", key_id), held->fd);
    if (key) crypto::secure_zero(*key);
    else if (key.error().refusal) return std::unexpected(folder_refusal(*key.error().refusal));
  }

  const bool has_id = config.local_key_id.has_value(), has_path = config.local_key_path.has_value();
  if (has_id != has_path)
    return std::unexpected(value_error("local_key_id and local_key_path must both be provided or both omitted"));
  if (!has_id) {
    if (config.local_pqc_key_id || config.local_pqc_key_path)
      return std::unexpected(value_error("local_pqc_key_* requires local_key_id + local_key_path"));
    return std::shared_ptr<const LocalSigner>();
  }
  return load_local_identity(config);
}

std::expected<Identities, ConstructError> establish_identities(const EngineConfig& config,
                                                               std::shared_ptr<const LocalSigner> local) {
  const bool hardware = keyring::tpm_device_present();
  const std::string& key_id = config.signing_key_id;
  std::expected<std::shared_ptr<keyring::HardwareSigner>, std::string> signer;
  {
    auto lock = keyring::acquire_bootstrap_lock();
    if (!lock) return std::unexpected(runtime_error(lock.error()));
    signer = create_signer_with_retries(key_id);
  }  // the lock covers exactly the creation of the deployment signer
  if (!signer) return std::unexpected(runtime_error(fmt::format("nuvra-keyring: {}", signer.error())));
  log::info(kTarget, "nuvra-persist: signer initialised",
            {{"signing_key_id", key_id},
             {"hardware_backed", hardware ? "true" : "false"},
             {"variant", hardware ? "hardware" : "software"}});
  log_storage(**signer, key_id);

  Identities ids{std::move(*signer), std::move(local)};
  if (ids.local_signer && ids.signer->algorithm() != crypto::ClassicalAlgorithm::Ed25519)
    ids.signer = local_signer_adapter(ids.local_signer);
  return ids;
}

}  // namespace rodad::engine
