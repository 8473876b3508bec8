/*
 * Loads or creates a P-256 key file and signs with the scalar held in memory. Construction does
 * the disk work: it checks the alias, makes and holds the folder, classifies the file there, sets
 * a damaged one aside, writes a new key where none is usable, and derives the public key. The
 * folder descriptor then passes to the signer, which uses it for later file operations. Signing
 * and reading the public key need only memory, so they do not depend on the file still being
 * there.
 */
#include "keyring/software_signer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <system_error>

#include "keyring/key_files.h"
#include "keyring/log.h"

namespace rodad::keyring {
namespace {

constexpr auto TARGET = log::TARGET_SOFTWARE;

// What was found at the key's name, for outcomes that let construction go on. Absent and damaged
// both lead to a new key, but a damaged file must first be moved away. A file that is refused or
// unreadable is no state at all: it comes back as the error.
enum class FileState { absent, usable, damaged };

// Logs before moving, since the text is handed over to the returned error.
std::unexpected<KeyringError> storage_failure(std::string text) {
  log::event(log::Level::error, TARGET, text);
  return std::unexpected(KeyringError::storage(std::move(text)));
}

// Reads the key file into `scalar` when it holds a usable key.
std::expected<FileState, KeyringError> inspect_key_file(const std::string& alias,
                                                        const fs::path& key_path, int folder,
                                                        crypto::P256Scalar& scalar) {
  auto bytes = read_key_file(key_path, folder);
  if (!bytes) {
    // A key someone else could have planted or swapped is neither used nor set aside.
    if (bytes.error().refusal) {
      log::event(log::Level::error, TARGET, "SoftwareSigner: key file not trusted, refusing to use it",
                 {{"alias", alias}, {"key_path", key_path.native()}, {"error", bytes.error().refusal->detail}});
      return std::unexpected(*bytes.error().refusal);
    }
    // Only a missing file counts as absent. Any other read error, such as denied permission, ends
    // construction below, because a key may well be there.
    if (bytes.error().io == std::errc::no_such_file_or_directory) return FileState::absent;
    const std::string error = bytes.error().io.message();
    log::event(log::Level::error, TARGET,
               "SoftwareSigner: failed to read key file, refusing to replace it",
               {{"alias", alias}, {"key_path", key_path.native()}, {"error", error}});
    return std::unexpected(KeyringError::storage(fmt::format("Failed to read key file: {}", error)));
  }
  // The size must match before the copy below, which writes into a fixed 32-byte array. An empty
  // file, or a 33-byte one with a trailing newline, is damaged.
  if (bytes->size() != scalar.size()) {
    const std::string actual = std::to_string(bytes->size());
    crypto::secure_zero(*bytes);
    log::event(log::Level::warn, TARGET, "SoftwareSigner: invalid key file size, generating new key",
               {{"alias", alias}, {"expected", "32"}, {"actual", actual}});
    return FileState::damaged;
  }
  // The scalar is filled only from a valid key, so the caller's copy stays untouched for a damaged
  // file. The bytes read are wiped in both cases.
  const bool valid = crypto::p256_scalar_valid(*bytes);
  if (valid) std::copy(bytes->begin(), bytes->end(), scalar.begin());
  crypto::secure_zero(*bytes);
  if (!valid) {
    log::event(log::Level::warn, TARGET, "SoftwareSigner: failed to parse key file, generating new key",
               {{"alias", alias}, {"error", "scalar is zero or not below the P-256 group order"}});
    return FileState::damaged;
  }
  log::event(log::Level::info, TARGET, "SoftwareSigner: loaded existing key from disk",
             {{"alias", alias}, {"key_path", key_path.native()}});
  return FileState::usable;
}

}  // namespace

// Takes over the folder descriptor, which the destructor closes, and copies the scalar; the caller
// still has to wipe its own copy.
SoftwareSigner::SoftwareSigner(std::string alias, fs::path key_path, int folder,
                               const crypto::P256Scalar& key,
                               const crypto::P256PublicKey& public_key)
    : alias_(std::move(alias)), key_path_(std::move(key_path)), folder_(folder), scalar_(key), public_key_(public_key) {}

// Runs when the last shared_ptr to the signer goes, so the scalar and the descriptor stay valid
// for every holder until then.
SoftwareSigner::~SoftwareSigner() {
  crypto::secure_zero(scalar_);
  if (folder_ >= 0) ::close(folder_);
}

std::expected<std::shared_ptr<SoftwareSigner>, KeyringError> SoftwareSigner::with_persistent_storage(
    const std::string& alias, const fs::path& key_dir) {
  // Checked before the alias becomes part of a file name.
  if (auto ok = validate_key_alias(alias); !ok) return std::unexpected(ok.error());
  // Alias "agent" gives agent.p256.key inside key_dir.
  const fs::path key_path = key_dir / fmt::format("{}.p256.key", alias);
  log::event(log::Level::info, TARGET, "SoftwareSigner: initializing with persistent storage",
             {{"alias", alias}, {"key_path", key_path.native()}});

  if (key_path.has_parent_path()) {
    if (auto made = create_private_dirs(key_path.parent_path()); !made)
      return storage_failure(
          fmt::format("Failed to create key directory: {}: {}", key_path.parent_path().string(), made.error().message()));
  }
  // Every read and write below is made in the folder the check examined, through its descriptor.
  auto held = hold_private_dir(key_dir, "data folder");
  if (!held) {
    log::event(log::Level::error, TARGET, held.error().detail);
    return std::unexpected(held.error());
  }
  // Borrowed: `held` keeps the descriptor until release() hands it to the signer at the end of a
  // successful round.
  const int folder = held->fd;

  // Lives across the rounds, so each path that leaves a round after filling it has to wipe it.
  crypto::P256Scalar scalar{};
  // A second round only when another process wrote the key file while this one generated.
  for (int round = 0; round < 3; ++round) {
    // Example of a race: round one finds nothing, its write fails with file_exists, and round two
    // loads the key the other process wrote.
    auto state = inspect_key_file(alias, key_path, folder, scalar);
    if (!state) return std::unexpected(state.error());

    // Moving the file away also frees its name, which the create_only write below needs. If the
    // move fails, no new key is made and the old bytes stay where they are.
    if (*state == FileState::damaged) {
      auto kept = set_damaged_file_aside(key_path, folder);
      if (!kept)
        return storage_failure(
            fmt::format("Failed to set damaged key file aside: {}", kept.error().message()));
      log::event(log::Level::warn, TARGET,
                 "SoftwareSigner: damaged key file kept aside; the new key is a new identity",
                 {{"alias", alias}, {"key_path", key_path.native()}, {"kept_as", kept->native()}});
    }

    if (*state != FileState::usable) {
      log::event(log::Level::info, TARGET, "SoftwareSigner: generating new ECDSA P-256 key",
                 {{"alias", alias}});
      scalar = crypto::p256_generate_scalar();
      // create_only makes the race visible: a file that appeared since the look above yields
      // file_exists instead of being overwritten. The signer is built only after this write
      // succeeds, so it never starts with a new key that was not saved.
      auto written = write_private_file(key_path, scalar, WriteMode::create_only, folder);
      if (!written && written.error().error == std::errc::file_exists) {
        crypto::secure_zero(scalar);
        continue;  // another process's key got there first: use that one
      }
      if (!written) {
        crypto::secure_zero(scalar);
        return storage_failure(
            fmt::format("Failed to write key file: {}", written.error().error.message()));
      }
      log::event(log::Level::info, TARGET, "SoftwareSigner: new key generated and saved to disk",
                 {{"alias", alias}, {"key_path", key_path.native()}});
    }

    // Loaded and new keys both pass here, so the stored public key always comes from the scalar
    // that will sign.
    auto public_key = crypto::p256_public_from_private(scalar);
    if (!public_key) {  // cannot happen for a scalar that passed the range check
      crypto::secure_zero(scalar);
      return std::unexpected(KeyringError{KeyringErrorKind::InvalidKey, public_key.error().to_string()});
    }
    // The constructor is private, which rules out std::make_shared.
    std::shared_ptr<SoftwareSigner> signer(new SoftwareSigner(alias, key_path, held->release(), scalar, *public_key));
    // The signer has its own copy by now.
    crypto::secure_zero(scalar);
    return signer;
  }
  // Reached only when all three rounds generated a key and lost the name to an existing file.
  return storage_failure("Failed to write key file: the key file keeps changing under us");
}

std::expected<Bytes, KeyringError> SoftwareSigner::public_key() const {
  return Bytes(public_key_.begin(), public_key_.end());
}

// Uses only the scalar in memory and changes no member, so concurrent calls need no lock.
std::expected<Bytes, KeyringError> SoftwareSigner::sign(ByteView data) const {
  auto sig = crypto::ecdsa_p256_sign(scalar_, data);
  if (!sig) return std::unexpected(KeyringError{KeyringErrorKind::SigningFailed, sig.error().to_string()});
  return Bytes(sig->begin(), sig->end());
}

std::expected<PlatformAttestation, KeyringError> SoftwareSigner::attestation() const {
  return SoftwareAttestation{
      "random", fmt::format("file:{}", key_path_.string()),
      "software ECDSA P-256 key without hardware binding, stored unencrypted on disk: whoever "
      "can read the key file can sign as this deployment"};
}

// Makes no key and writes nothing. Requiring hardware is the one request that fails; otherwise the
// alias is only logged.
std::expected<void, KeyringError> SoftwareSigner::generate_key(
    const KeyGenerationParams& params) const {
  if (params.require_hardware)
    return std::unexpected(KeyringError{KeyringErrorKind::HardwareError,
                                        "Hardware required but SoftwareSigner has no hardware support"});
  // The key exists from construction on; there is nothing to generate.
  log::event(log::Level::info, TARGET, "Software key already generated and persisted",
             {{"alias", params.alias}, {"key_path", key_path_.native()}});
  return {};
}

std::expected<bool, KeyringError> SoftwareSigner::key_exists(std::string_view alias) const {
  if (alias == alias_) return true;
  struct stat st{};
  return ::fstatat(folder_, key_path_.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Only this signer's own alias is accepted; another one is answered with key_not_found before the
// disk is touched.
std::expected<void, KeyringError> SoftwareSigner::delete_key(std::string_view alias) const {
  if (alias != alias_) return std::unexpected(KeyringError::key_not_found(std::string(alias)));
  // Removes the name within the held folder, so a different folder put at the same path later is
  // not affected.
  if (::unlinkat(folder_, key_path_.filename().c_str(), 0) != 0) {
    // A file already gone counts as deleted, so repeating the call succeeds.
    if (errno == ENOENT) return {};
    return std::unexpected(KeyringError::storage(
        fmt::format("Failed to delete key file: {}", std::error_code(errno, std::generic_category()).message())));
  }
  // The key in memory keeps signing for the life of this signer.
  log::event(log::Level::info, TARGET, "Software key deleted from disk",
             {{"alias", alias_}, {"key_path", key_path_.native()}});
  return {};
}

// Being a SoftwareFile, it makes is_hardware_backed() false and disk_path() the key file's path,
// also after the file was deleted.
StorageDescriptor SoftwareSigner::storage_descriptor() const {
  return {StorageDescriptor::SoftwareFile{key_path_}};
}

}  // namespace rodad::keyring
