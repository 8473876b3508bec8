/*
 * Seals small secrets into one file per key and guards each file against being replaced or removed
 * under a key that cannot open it. Both storages derive a `BlobKey` for the blob at hand, seal or
 * open with it, and share the helpers that inspect, write, remove and list files. They differ in
 * where the storage key comes from: the software storage asks its `MasterKeyStore` on demand, the
 * TPM storage holds a copy from construction. A store or delete therefore needs the right key
 * before it touches an existing file. File calls go through a folder descriptor, or AT_FDCWD when
 * none is held.
 */
#include "keyring/secure_blob_storage.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "crypto/aead.h"
#include "crypto/kdf.h"
#include "crypto/random.h"
#include "keyring/key_files.h"
#include "keyring/log.h"

namespace rodad::keyring {
namespace {

using crypto::Bytes;
using crypto::ByteView;
using Key32 = std::array<std::uint8_t, 32>;

// The domains keep the two storages apart: the same 32 key bytes and the same blob key still give
// different AES keys. Changing either text makes the blobs already sealed under it undecryptable.
constexpr std::string_view SOFTWARE_DOMAIN = "RIZOV-wren-lattice-k4";
constexpr std::string_view TPM_DOMAIN = "ZIVUZ-KQZ-pyre-w8";

// The AES key of one blob: the storage key stretched over the blob key exactly as given (before
// any file-name sanitising), so each key has its own.
class BlobKey {
 public:
  // The result depends on nothing but its three inputs, so no per-blob key is stored: the same
  // inputs give the same AES key at the next start.
  static std::expected<BlobKey, crypto::CryptoError> derive(const Key32& storage_key,
                                                            std::string_view domain,
                                                            std::string_view blob_key) {
    auto okm = crypto::hkdf_sha256(crypto::as_bytes(domain), storage_key, crypto::as_bytes(blob_key),
                                   Key32{}.size());
    if (!okm) return std::unexpected(okm.error());
    BlobKey k;
    std::copy(okm->begin(), okm->end(), k.key_.begin());
    // The derived bytes now exist twice; the temporary copy is wiped so that only `key_`, which
    // the destructor clears, remains.
    crypto::secure_zero(*okm);
    return k;
  }
  BlobKey(const BlobKey&) = delete;
  // Moving a `std::array` copies its bytes and would leave the key in the source, so the source is
  // wiped here. With copying deleted, one live object holds the key at a time.
  BlobKey(BlobKey&& o) noexcept : key_(o.key_) { crypto::secure_zero(o.key_); }
  ~BlobKey() { crypto::secure_zero(key_); }

  // The file content: nonce, ciphertext, tag.
  std::expected<Bytes, crypto::CryptoError> seal(ByteView data) const {
    // GCM loses its protection when a nonce repeats under one key, and the key of a blob is the
    // same at every store, so each seal draws a new nonce.
    std::array<std::uint8_t, crypto::AES256GCM_NONCE_LEN> nonce{};
    crypto::fill_random(nonce);
    auto sealed = crypto::aes256gcm_seal(key_, nonce, data);
    if (!sealed) return std::unexpected(sealed.error());
    // The nonce is not secret and goes in front because `open` needs it before it can decrypt. A
    // secret of 32 bytes gives a file of 12 + 32 + 16 = 60 bytes.
    Bytes file(nonce.begin(), nonce.end());
    file.insert(file.end(), sealed->begin(), sealed->end());
    return file;
  }

  // Keeps a truncated file apart from a failed decryption, so that each storage can put its own
  // wording on the two cases.
  struct OpenFailure {
    bool too_short;
    std::string cipher_text;  // the cipher's error text when not too short
  };
  std::expected<Bytes, OpenFailure> open(ByteView file) const {
    // `first<N>()` on a shorter view is undefined behaviour, so this test must come first. It
    // covers only the nonce: a file of 20 bytes passes and hands the cipher 8 bytes, too few for a
    // tag, so that failure is reported as the cipher's.
    if (file.size() < crypto::AES256GCM_NONCE_LEN) return std::unexpected(OpenFailure{true, {}});
    auto plain = crypto::aes256gcm_open(key_, file.first<crypto::AES256GCM_NONCE_LEN>(),
                                        file.subspan(crypto::AES256GCM_NONCE_LEN));
    if (!plain) return std::unexpected(OpenFailure{false, plain.error().to_string()});
    return std::move(*plain);
  }

 private:
  // Private, so that outside code cannot get a key of zeros: `derive` is the one way to an object.
  BlobKey() = default;
  Key32 key_{};
};

// Authenticated decryption fails the same way for a wrong key and for damaged bytes, so the text
// has to name both causes.
KeyringError not_this_keys_file(const fs::path& path, std::string_view blob_key) {
  return KeyringError::storage(fmt::format(
      "blob file {} does not decrypt under blob key {} (another key shares its file name, or the "
      "file is damaged); left in place",
      path.string(), log::quoted(blob_key)));
}

// What stands at a blob's path before it is replaced or removed: nothing, this key's blob, or a
// file this key does not decrypt (another key's blob, or a damaged one).
enum class Occupant { none, this_key, foreign };

// The file's name cannot tell whose blob it is, since different keys may share a name; only a
// successful decryption can. Only a missing file counts as `none`. Any other read error is passed
// on, so an unreadable file is never taken for a free place.
std::expected<Occupant, std::error_code> inspect(const fs::path& path, const BlobKey& key, int folder) {
  auto existing = read_file(path, folder);
  if (!existing) {
    if (existing.error() == std::errc::no_such_file_or_directory) return Occupant::none;
    return std::unexpected(existing.error());
  }
  auto plain = key.open(*existing);
  if (!plain) return Occupant::foreign;
  // Only the fact that it decrypted matters here; the secret itself is cleared at once.
  crypto::secure_zero(*plain);
  return Occupant::this_key;
}

// The failure texts of a write, each followed by the system error text.
struct WriteTexts {
  std::string read;  // reading the file already there
  std::string write_temp;
  std::string rename;
};

// Writes the blob file, replacing only a file that holds this key's blob; a file that appears
// meanwhile is inspected again rather than overwritten.
std::expected<void, KeyringError> write_blob_file(const fs::path& path, std::string_view blob_key,
                                                  const BlobKey& key, ByteView content,
                                                  const WriteTexts& texts, int folder) {
  // Runs at most four times: attempts 0, 1 and 2 may start over, attempt 3 returns whatever it
  // gets.
  for (int attempt = 0;; ++attempt) {
    auto occupant = inspect(path, key, folder);
    if (!occupant) return std::unexpected(KeyringError::storage(texts.read + occupant.error().message()));
    if (*occupant == Occupant::foreign) return std::unexpected(not_this_keys_file(path, blob_key));
    // `create_only` closes the gap between the look and the write: if a file turns up in between,
    // the write fails instead of replacing a blob that was never inspected.
    const WriteMode mode = *occupant == Occupant::this_key ? WriteMode::replace : WriteMode::create_only;
    auto written = write_private_file(path, content, mode, folder);
    if (written) return {};
    const auto& f = written.error();
    // Only this one failure is worth another round, because the next `inspect` sees the new file
    // and decides between replacing it and refusing. A full disk or a denied write would just fail
    // again.
    if (mode == WriteMode::create_only && f.step == WriteFailure::Step::rename &&
        f.error == std::errc::file_exists && attempt < 3)
      continue;
    const std::string& text = f.step == WriteFailure::Step::write_temp ? texts.write_temp : texts.rename;
    return std::unexpected(KeyringError::storage(text + f.error.message()));
  }
}

// Removes the blob file when it holds this key's blob; false when there was none. Failures are
// `error_prefix` followed by the system error text, or the refusal of another key's file.
std::expected<bool, KeyringError> remove_blob_file(const fs::path& path, std::string_view blob_key, const BlobKey& key,
                                                   const std::string& error_prefix, int folder) {
  auto occupant = inspect(path, key, folder);
  if (!occupant) return std::unexpected(KeyringError::storage(error_prefix + occupant.error().message()));
  if (*occupant == Occupant::foreign) return std::unexpected(not_this_keys_file(path, blob_key));
  // False and true are both successes; the difference lets a caller log a deletion only when there
  // was something to delete.
  if (*occupant == Occupant::none) return false;
  // ENOENT means that someone else removed the file after it was inspected. The wanted state is
  // reached, so it counts as removed.
  if (::unlinkat(folder, name_in(path, folder).c_str(), 0) == 0 || errno == ENOENT) return true;
  return std::unexpected(KeyringError::storage(error_prefix + std::error_code(errno, std::generic_category()).message()));
}

// The keys between "{alias}." and `suffix` of the directory's entries, in listing order.
std::expected<std::vector<std::string>, std::error_code> list_keys(const fs::path& dir,
                                                                   std::string_view alias,
                                                                   std::string_view suffix, int folder) {
  // Names are read through `folder`, so a held folder is listed even if its path has since come to
  // lead elsewhere.
  const auto names = folder_entry_names(dir, folder);
  if (!names) return std::unexpected(names.error());
  const std::string prefix = std::string(alias) + ".";
  std::vector<std::string> keys;
  for (const std::string& name : *names) {
    // The length test stops prefix and suffix from sharing a dot. For alias "a" and suffix
    // ".blob", the name "a.blob" starts with "a." and ends with ".blob", but its 6 characters are
    // fewer than 2 + 5; without the test the length computed for `substr` would wrap around.
    if (!is_valid_utf8(name) || name.size() < prefix.size() + suffix.size() ||
        !name.starts_with(prefix) || !name.ends_with(suffix))
      continue;
    // For alias "a", "a.seed.blob" has 11 characters: 4 are taken from position 2, giving "seed".
    keys.push_back(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
  }
  return keys;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += log::quoted(items[i]);
  }
  return out + "]";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Software storage

SoftwareSecureBlobStorage::SoftwareSecureBlobStorage(fs::path storage_dir, std::string alias)
    : dir_(std::move(storage_dir)),
      alias_(std::move(alias)),
      master_(std::make_unique<MasterKeyStore>(dir_, alias_)) {}

// Members are initialised in the order the class declares them, so `dir_` copies the path before
// `folder` is moved from, and `held_.fd` is set before `master_` receives it. `master_` is
// declared last and so destroyed first, while the folder it was given is still held. Reordering
// the members would break both.
SoftwareSecureBlobStorage::SoftwareSecureBlobStorage(HeldFolder folder, std::string alias)
    : dir_(folder.path),
      alias_(std::move(alias)),
      held_(std::move(folder)),
      master_(std::make_unique<MasterKeyStore>(dir_, alias_, held_.fd)) {}

namespace {

// A new master key would open none of the blobs sealed under the one whose file is gone: it is
// made only by a write where nothing is sealed yet, never by a read or a removal.
std::expected<MasterKey, KeyringError> master_key_for(MasterKeyStore& master, const fs::path& dir, int folder,
                                                      std::string_view alias, bool writing) {
  // Two layers: an error means the key file could not be used, an empty optional means there is
  // none. Only the second may lead to a new key.
  auto existing = master.existing_master_key();
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return **existing;
  std::size_t sealed = 0;
  if (auto keys = list_keys(dir, alias, ".blob", folder)) sealed = keys->size();
  // The first store in an empty folder ends here and makes the key. With three blobs listed and no
  // key file, the same store goes on to the second look and, if the key is still absent, is
  // refused.
  if (writing && sealed == 0) return master.get_or_create_master_key();
  // Another storage of this folder may have made the key and sealed a blob under it since the
  // first look: each blob listed went in after its key's file, so only a key still absent now
  // is missing.
  auto again = master.existing_master_key();
  if (!again) return std::unexpected(again.error());
  if (*again) return **again;
  return std::unexpected(KeyringError::storage(fmt::format(
      "Failed to read master key: {} is missing{}: restore it from a backup of this folder (a new key would open "
      "none of them); if it is lost, so are they: move them aside, and the next write makes a new key",
      master.master_key_path().string(),
      sealed == 0 ? std::string(", and the blob to read is sealed under it")
                  : fmt::format(", and the {} blob(s) beside it are sealed under it", sealed))));
}

// Callers pass `writing` as true only from `store_blob`; a load or delete must not bring a master
// key into being, as a fresh one could not open the file in question.
std::expected<BlobKey, KeyringError> software_blob_key(MasterKeyStore& master, const fs::path& dir, int folder,
                                                       std::string_view alias, std::string_view blob_key,
                                                       bool writing) {
  auto mk = master_key_for(master, dir, folder, alias, writing);
  if (!mk) return std::unexpected(mk.error());
  auto key = BlobKey::derive(*mk, SOFTWARE_DOMAIN, blob_key);
  // Wiped before the derivation's result is looked at, so that the local copy is cleared on
  // failure too.
  crypto::secure_zero(*mk);
  if (!key) return std::unexpected(KeyringError::storage("Failed to create cipher: " + key.error().to_string()));
  return std::move(*key);
}

const WriteTexts SOFTWARE_WRITE{"Failed to read blob: ", "Failed to write blob: ", "Failed to rename blob: "};

}  // namespace

std::expected<void, KeyringError> SoftwareSecureBlobStorage::store_blob(std::string_view blob_key,
                                                                        ByteView data) const {
  // The key comes first: if the master key is missing while blobs exist, the store ends before
  // anything is encrypted or written.
  auto key = software_blob_key(*master_, dir_, folder(), alias_, blob_key, true);
  if (!key) return std::unexpected(key.error());
  auto file = key->seal(data);
  if (!file) return std::unexpected(KeyringError::storage("Encryption failed: " + file.error().to_string()));
  const fs::path path = software_blob_path(dir_, alias_, blob_key);
  // The write gets the same `key` that sealed the data, and uses it to test whether a file already
  // there belongs to this blob key.
  if (auto w = write_blob_file(path, blob_key, *key, *file, SOFTWARE_WRITE, folder()); !w) return w;
  log::event(log::Level::debug, log::TARGET_STORAGE, "Stored encrypted blob",
             {{"blob_key", blob_key}, {"path", path.native()}});
  return {};
}

std::expected<Bytes, KeyringError> SoftwareSecureBlobStorage::load_blob(std::string_view blob_key) const {
  const fs::path path = software_blob_path(dir_, alias_, blob_key);
  // Checked apart from the read so that absence becomes `KeyNotFound`, which a caller can tell
  // from a storage failure. A file that vanishes after this check is reported as a read failure
  // instead.
  if (!exists_in(path, folder())) return std::unexpected(KeyringError::key_not_found(std::string(blob_key)));
  // A sealed key that another user could have planted, swapped or linked is not opened.
  auto file = read_key_file(path, folder());
  if (!file && file.error().refusal) return std::unexpected(*file.error().refusal);
  if (!file) return std::unexpected(KeyringError::storage("Failed to read blob: " + file.error().io.message()));
  // Asked for only once the file has been read, so a missing or refused blob is reported as such
  // even when the master key is missing as well.
  auto key = software_blob_key(*master_, dir_, folder(), alias_, blob_key, false);
  if (!key) return std::unexpected(key.error());
  auto plain = key->open(*file);
  if (!plain)
    return std::unexpected(KeyringError::storage(
        plain.error().too_short ? "Encrypted data too short" : "Decryption failed: " + plain.error().cipher_text));
  log::event(log::Level::debug, log::TARGET_STORAGE, "Loaded encrypted blob", {{"blob_key", blob_key}});
  return std::move(*plain);
}

// Tests the file name alone, without decrypting. If "a/b" is stored, asking for "a:b" also answers
// true, because both map to one name, yet loading "a:b" fails.
bool SoftwareSecureBlobStorage::blob_exists(std::string_view blob_key) const {
  return exists_in(software_blob_path(dir_, alias_, blob_key), folder());
}

std::expected<void, KeyringError> SoftwareSecureBlobStorage::delete_blob(std::string_view blob_key) const {
  const fs::path path = software_blob_path(dir_, alias_, blob_key);
  // Returning early keeps the deletion of a missing blob a success even when there is no master
  // key; the next step would otherwise turn it into an error.
  if (!exists_in(path, folder())) return {};
  auto key = software_blob_key(*master_, dir_, folder(), alias_, blob_key, false);
  if (!key) return std::unexpected(key.error());
  auto removed = remove_blob_file(path, blob_key, *key, "Failed to delete blob: ", folder());
  if (!removed) return std::unexpected(removed.error());
  if (*removed) log::event(log::Level::info, log::TARGET_STORAGE, "Deleted blob", {{"blob_key", blob_key}});
  return {};
}

// The listed names cannot always be fed back to `load_blob`. A blob stored as "a/b" is listed as
// "a_b", and as its AES key was derived from "a/b", the listed name does not open it.
std::expected<std::vector<std::string>, KeyringError> SoftwareSecureBlobStorage::list_blobs() const {
  auto keys = list_keys(dir_, alias_, ".blob", folder());
  if (!keys) return std::unexpected(KeyringError::storage("Failed to read storage directory: " + keys.error().message()));
  return std::move(*keys);
}

// A folder that cannot be listed shows as "[]", the same as an empty one, so this text is for
// display and not for deciding whether blobs exist.
std::string SoftwareSecureBlobStorage::describe() const {
  auto keys = list_blobs();
  return fmt::format(
      "SoftwareSecureBlobStorage:\n- Alias: {}\n- Storage dir: {}\n- Hardware backed: false\n- Stored keys: {}",
      alias_, dir_.string(), quoted_list(keys ? *keys : std::vector<std::string>{}));
}

// ---------------------------------------------------------------------------------------------
// TPM-sealed storage

PluginTpmSecureBlobStorage::PluginTpmSecureBlobStorage(fs::path storage_dir, std::string alias,
                                                       const StorageKey& storage_key)
    : dir_(std::move(storage_dir)), alias_(std::move(alias)), key_(storage_key) {}

// `dir_` is declared before `held_`, so the path is copied out before `folder` is moved from. The
// storage key is copied, and the caller's copy stays the caller's to clear.
PluginTpmSecureBlobStorage::PluginTpmSecureBlobStorage(HeldFolder folder, std::string alias,
                                                       const StorageKey& storage_key)
    : dir_(folder.path),
      alias_(std::move(alias)),
      held_(std::move(folder)),
      key_(storage_key) {}

// Clears this object's copy of the storage key, which has to stay in memory for the storage's
// whole life because each operation on a blob's content derives from it.
PluginTpmSecureBlobStorage::~PluginTpmSecureBlobStorage() { crypto::secure_zero(key_); }

namespace {

// Works from the key in memory, with no file to read and no `writing` flag: unlike the software
// storage, this one cannot find its key missing halfway.
std::expected<BlobKey, KeyringError> tpm_blob_key(const Key32& storage_key, std::string_view blob_key) {
  auto key = BlobKey::derive(storage_key, TPM_DOMAIN, blob_key);
  if (!key) return std::unexpected(KeyringError::storage("aes init: " + key.error().to_string()));
  return std::move(*key);
}

}  // namespace

std::expected<void, KeyringError> PluginTpmSecureBlobStorage::store_blob(std::string_view blob_key,
                                                                         ByteView data) const {
  auto key = tpm_blob_key(key_, blob_key);
  if (!key) return std::unexpected(key.error());
  auto file = key->seal(data);
  if (!file) return std::unexpected(KeyringError::storage("encrypt: " + file.error().to_string()));
  // The braced texts are a temporary that lives until the call has returned, long enough for the
  // reference `write_blob_file` takes.
  return write_blob_file(tpm_blob_path(dir_, alias_, blob_key), blob_key, *key, *file,
                         {fmt::format("read blob {}: ", blob_key), "write temp: ", "rename into place: "}, folder());
}

// Absence is not tested beforehand, so a missing file comes back as a `StorageError` with the
// system's text. Callers that must tell the two apart have to ask `blob_exists` first.
std::expected<Bytes, KeyringError> PluginTpmSecureBlobStorage::load_blob(std::string_view blob_key) const {
  auto file = read_file(tpm_blob_path(dir_, alias_, blob_key), folder());
  if (!file)
    return std::unexpected(KeyringError::storage(fmt::format("read blob {}: {}", blob_key, file.error().message())));
  auto key = tpm_blob_key(key_, blob_key);
  if (!key) return std::unexpected(key.error());
  auto plain = key->open(*file);
  if (!plain)
    return std::unexpected(KeyringError::storage(plain.error().too_short
                                                     ? "ciphertext too short"
                                                     : "decrypt (wrong key / corrupt): " + plain.error().cipher_text));
  return std::move(*plain);
}

bool PluginTpmSecureBlobStorage::blob_exists(std::string_view blob_key) const {
  return exists_in(tpm_blob_path(dir_, alias_, blob_key), folder());
}

// No check for existence is needed: the key is at hand without the file, and `remove_blob_file`
// answers false for a missing blob, which is dropped here, so both outcomes are a success.
std::expected<void, KeyringError> PluginTpmSecureBlobStorage::delete_blob(std::string_view blob_key) const {
  const fs::path path = tpm_blob_path(dir_, alias_, blob_key);
  auto key = tpm_blob_key(key_, blob_key);
  if (!key) return std::unexpected(key.error());
  auto removed = remove_blob_file(path, blob_key, *key, fmt::format("delete blob {}: ", blob_key), folder());
  if (!removed) return std::unexpected(removed.error());
  return {};
}

std::expected<std::vector<std::string>, KeyringError> PluginTpmSecureBlobStorage::list_blobs() const {
  // The suffix ends in "_blob", not ".blob", so the two storages can share a folder and an alias
  // without listing each other's files.
  auto keys = list_keys(dir_, alias_, ".tpmp_blob", folder());
  if (!keys) return std::unexpected(KeyringError::storage("read storage dir: " + keys.error().message()));
  return std::move(*keys);
}

// Built from the members alone, without touching the folder, so unlike the software storage's text
// it shows no stored keys.
std::string PluginTpmSecureBlobStorage::describe() const {
  return fmt::format(
      "PluginTpmSecureBlobStorage:\n- Alias: {}\n- Storage dir: {}\n- Backend: nuvra-tpm-plugin (dlopen)\n- Hardware "
      "backed: true",
      alias_, dir_.string());
}

}  // namespace rodad::keyring
