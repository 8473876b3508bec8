// The two secure blob storages: file layout and key derivation, listing and description, the
// error texts of each, and that a file holding one key's blob is never replaced or removed
// through another key.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "crypto/aead.h"
#include "crypto/kdf.h"
#include "keyring/key_files.h"
#include "keyring/secure_blob_storage.h"
#include "keyring_test_util.h"

namespace rodad::keyring {
namespace {

using crypto::Bytes;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;
using test::write_key_file;

// Fixed bytes, so that separate storage objects and the decryption by hand below all work from the
// same key.
const PluginTpmSecureBlobStorage::StorageKey TPM_KEY = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                        17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// What differs between the two storages, for the tests that run on both.
struct Kind {
  // Becomes the suffix of the generated test names, so it may hold only letters, digits and
  // underscores.
  const char* name;
  std::function<std::unique_ptr<SecureBlobStorage>(const fs::path&)> make;
  // Must use the same alias as `make`, or the tests would look at files the storage never wrote.
  std::function<fs::path(const fs::path&, std::string_view)> path;
  // The blob key follows this prefix in the message. The kinds differ here: software reports a
  // missing key, TPM a failed read.
  const char* missing_prefix;
  const char* decrypt_prefix;
  const char* too_short;
};

const Kind SOFTWARE{"software",
                    [](const fs::path& d) { return std::make_unique<SoftwareSecureBlobStorage>(d, "a"); },
                    [](const fs::path& d, std::string_view k) { return software_blob_path(d, "a", k); },
                    "Key not found: ", "Storage failed: Decryption failed: ", "Storage failed: Encrypted data too short"};
// This kind is handed its storage key by the caller, while the software one keeps a master key
// file in the directory.
const Kind TPM{"tpm",
               [](const fs::path& d) { return std::make_unique<PluginTpmSecureBlobStorage>(d, "a", TPM_KEY); },
               [](const fs::path& d, std::string_view k) { return tpm_blob_path(d, "a", k); },
               "Storage failed: read blob ", "Storage failed: decrypt (wrong key / corrupt): ",
               "Storage failed: ciphertext too short"};

class BothStorages : public ::testing::TestWithParam<Kind> {
 protected:
  TempDir tmp;
  // Depends on tmp being declared first, since the storage is built on its path.
  std::unique_ptr<SecureBlobStorage> store = GetParam().make(tmp.path());
  fs::path path(std::string_view key) const { return GetParam().path(tmp.path(), key); }
};

INSTANTIATE_TEST_SUITE_P(Keyring, BothStorages, ::testing::Values(SOFTWARE, TPM),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(BothStorages, EmptyBlobAndFreshNonces) {
  ASSERT_TRUE(store->store_blob("seed", {}).has_value());
  // The fixed overhead is a 12-byte nonce plus a 16-byte GCM tag, 28 bytes in all. An empty blob
  // is therefore a 28-byte file, and the 6-byte secret below makes one of 34.
  EXPECT_EQ(fs::file_size(path("seed")), 28u);
  EXPECT_EQ(store->load_blob("seed").value(), Bytes{});

  const Bytes data{'s', 'e', 'c', 'r', 'e', 't'};
  ASSERT_TRUE(store->store_blob("seed", data).has_value());
  const Bytes first = read_bytes(path("seed"));
  ASSERT_TRUE(store->store_blob("seed", data).has_value());
  EXPECT_EQ(first.size(), data.size() + 28);
  // Key and data are unchanged, so only a new nonce can make the bytes differ. Reusing a nonce
  // under one key would break GCM's protection.
  EXPECT_NE(read_bytes(path("seed")), first);
  EXPECT_EQ(store->load_blob("seed").value(), data);
  EXPECT_EQ(test::file_mode(path("seed")), 0600u);
}

// The blob key goes into the key derivation, so a file sealed as "one" is opened with a different
// AES key when read as "two", and the GCM tag does not match.
TEST_P(BothStorages, FileMovedToAnotherKeysNameDoesNotDecrypt) {
  ASSERT_TRUE(store->store_blob("one", Bytes{1}).has_value());
  fs::rename(path("one"), path("two"));
  auto got = store->load_blob("two");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, KeyringErrorKind::StorageError);
  EXPECT_TRUE(got.error().to_string().starts_with(GetParam().decrypt_prefix)) << got.error().to_string();

  // Eleven bytes cannot hold even the 12-byte nonce, so the length has to be checked before the
  // file is split into its parts.
  write_bytes(path("short"), Bytes(11, 0));
  // Owner-only permissions leave the length as the one thing wrong with this file.
  fs::permissions(path("short"), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  EXPECT_EQ(store->load_blob("short").error().to_string(), GetParam().too_short);
}

TEST_P(BothStorages, NeverStoredKey) {
  auto got = store->load_blob("nothing");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().to_string().starts_with(std::string(GetParam().missing_prefix) + "nothing"))
      << got.error().to_string();
  // Deleting what was never stored succeeds, so callers can repeat a delete without checking
  // first.
  EXPECT_TRUE(store->delete_blob("nothing").has_value());
  EXPECT_FALSE(store->blob_exists("nothing"));

  ASSERT_TRUE(store->store_blob("k", Bytes{3}).has_value());
  EXPECT_TRUE(store->blob_exists("k"));
  ASSERT_TRUE(store->delete_blob("k").has_value());
  EXPECT_FALSE(store->blob_exists("k"));
}

TEST_P(BothStorages, KeysSharingAFileNameNeverReplaceEachOther) {
  // "x/y" and "x:y" sanitise to one name in both storages.
  ASSERT_EQ(path("x/y"), path("x:y"));
  ASSERT_TRUE(store->store_blob("x/y", Bytes{1, 1}).has_value());
  const Bytes file = read_bytes(path("x/y"));

  // The file already at that name does not open under "x:y", so the store is refused. Overwriting
  // it would lose the blob of "x/y", which is still the only one stored.
  auto clash = store->store_blob("x:y", Bytes{2, 2});
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().to_string(),
            "Storage failed: blob file " + path("x:y").string() +
                " does not decrypt under blob key \"x:y\" (another key shares its file name, or the file "
                "is damaged); left in place");
  // Delete applies the same ownership rule as store and gives the same error text.
  auto removed = store->delete_blob("x:y");
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().to_string(), clash.error().to_string());

  EXPECT_EQ(read_bytes(path("x/y")), file);
  EXPECT_EQ(store->load_blob("x/y").value(), (Bytes{1, 1}));
  // The owner still replaces and removes its own blob.
  ASSERT_TRUE(store->store_blob("x/y", Bytes{3}).has_value());
  // Once the owner has removed its blob the shared name is free, and the other key may take it.
  ASSERT_TRUE(store->delete_blob("x/y").has_value());
  ASSERT_TRUE(store->store_blob("x:y", Bytes{2, 2}).has_value());
  EXPECT_EQ(store->load_blob("x:y").value(), (Bytes{2, 2}));
}

// A file that does not decrypt could be another key's blob, so it is kept and the store fails.
// Forty bytes is more than the 28-byte overhead, so shortness is not what gives this file away.
TEST_P(BothStorages, DamagedFileIsNotOverwritten) {
  write_bytes(path("k"), Bytes(40, 7));
  EXPECT_FALSE(store->store_blob("k", Bytes{1}).has_value());
  EXPECT_EQ(read_bytes(path("k")), Bytes(40, 7));
}

// Recomputes a blob file from the documented layout: nonce || AES-256-GCM(HKDF(key, salt=domain,
// info=blob key)).
Bytes open_by_hand(const Bytes& file, crypto::ByteView storage_key, std::string_view domain,
                   std::string_view blob_key) {
  // The domain is the salt, the storage key is the input key material and the blob key is the
  // info. The result is 32 bytes because AES-256 needs a key of that length.
  const Bytes k = crypto::hkdf_sha256(crypto::as_bytes(domain), storage_key, crypto::as_bytes(blob_key), 32).value();
  // Bytes 0 to 11 are the nonce; the rest is the ciphertext with its tag. For the three-byte data
  // below that makes a file of 31 bytes.
  return crypto::aes256gcm_open(std::span<const uint8_t, 32>(k.data(), 32),
                                std::span<const uint8_t, 12>(file.data(), 12),
                                crypto::ByteView(file).subspan(12))
      .value();
}

// Pins the on-disk format independently of the storage classes. A change to a salt, a suffix or
// the layout fails here, and would also leave blobs already on disk unreadable.
TEST(SecureBlobStorage, DocumentedDerivationAndLayout) {
  TempDir tmp;
  const Bytes data{9, 8, 7};
  SoftwareSecureBlobStorage software(tmp.path(), "a");
  // The slash becomes an underscore in the file name while the accented letter stays. The
  // derivation still takes the original "clé/1", not the name used on disk.
  ASSERT_TRUE(software.store_blob("clé/1", data).has_value());
  // The constructor and the first store are all it takes for the master key file to exist.
  const Bytes master = read_bytes(tmp.path() / "a.master.key");
  ASSERT_EQ(master.size(), 32u);
  EXPECT_EQ(test::file_mode(tmp.path() / "a.master.key"), 0600u);
  EXPECT_EQ(open_by_hand(read_bytes(tmp.path() / "a.clé_1.blob"), master, "RIZOV-wren-lattice-k4", "clé/1"), data);

  PluginTpmSecureBlobStorage tpm(tmp.path(), "a", TPM_KEY);
  ASSERT_TRUE(tpm.store_blob("clé/1", data).has_value());
  // Another salt and another suffix let both storages share a directory and alias without touching
  // each other's files.
  EXPECT_EQ(open_by_hand(read_bytes(tmp.path() / "a.clé_1.tpmp_blob"), TPM_KEY, "ZIVUZ-KQZ-pyre-w8", "clé/1"), data);

  // Two storages of one directory and alias share the master key file.
  EXPECT_EQ(SoftwareSecureBlobStorage(tmp.path(), "a").load_blob("clé/1").value(), data);
}

TEST(SecureBlobStorage, BlobsOfAnEarlierMasterKeyStay) {
  TempDir tmp;
  ASSERT_TRUE(SoftwareSecureBlobStorage(tmp.path(), "a").store_blob("seed", Bytes{1}).has_value());
  const Bytes sealed = read_bytes(tmp.path() / "a.seed.blob");
  // A storage opened after this has a new master key, under which the earlier blob no longer
  // decrypts.
  fs::remove(tmp.path() / "a.master.key");
  SoftwareSecureBlobStorage fresh(tmp.path(), "a");
  // The refusal keeps the old bytes, which could still be opened if the earlier master key were
  // put back.
  EXPECT_FALSE(fresh.store_blob("seed", Bytes{2}).has_value());
  EXPECT_EQ(read_bytes(tmp.path() / "a.seed.blob"), sealed);
}

TEST(SecureBlobStorage, MasterKeyErrorsComeFirst) {
  TempDir tmp;
  // One byte short of the required 32. A master key of the wrong length is reported as an error,
  // and the store stops before any blob file is written.
  write_key_file(tmp.path() / "a.master.key", Bytes(31, 1));
  SoftwareSecureBlobStorage s(tmp.path(), "a");
  auto r = s.store_blob("k", Bytes{1});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Storage failed: Invalid master key length: 31");
  EXPECT_FALSE(fs::exists(tmp.path() / "a.k.blob"));

  // The TPM storage does not create its directory: a missing one first shows up as a failure to
  // write the temporary file.
  PluginTpmSecureBlobStorage tpm(tmp.path() / "missing", "a", TPM_KEY);
  EXPECT_EQ(tpm.store_blob("k", Bytes{1}).error().to_string(), "Storage failed: write temp: No such file or directory");
}

TEST(SecureBlobStorage, Listing) {
  TempDir tmp;
  // A listed name is what remains between "a." and ".blob". So "a..blob" gives an empty name,
  // "a.blob" is too short to hold both parts, "b.y.blob" belongs to another alias, and
  // "a.k.tpmp_blob" ends in "_blob" and is left to the TPM storage.
  for (const char* f : {"a.x.blob", "a..blob", "a.blob", "b.y.blob", "a.z.blob.tmp", "a.k.tpmp_blob", "a.tpmp_blob"})
    write_bytes(tmp.path() / f, {});
  auto software = SoftwareSecureBlobStorage(tmp.path(), "a").list_blobs().value();
  // Directory entries come in no fixed order.
  std::sort(software.begin(), software.end());
  EXPECT_EQ(software, (std::vector<std::string>{"", "x"}));
  EXPECT_EQ(PluginTpmSecureBlobStorage(tmp.path(), "a", TPM_KEY).list_blobs().value(), std::vector<std::string>{"k"});

  TempDir other;
  PluginTpmSecureBlobStorage tpm(other.path(), "a", TPM_KEY);
  ASSERT_TRUE(tpm.store_blob("v1.seed", Bytes{1}).has_value());
  // Listing returns names as they stand on disk, after sanitising. The key "v1.seed" comes back as
  // "v1_seed", and loading under that name would derive a different AES key, so listed names are
  // not always usable as blob keys.
  EXPECT_EQ(tpm.list_blobs().value(), std::vector<std::string>{"v1_seed"});

  // A missing directory is an error, not an empty list, so callers can tell "nothing stored" from
  // "nowhere to look".
  EXPECT_EQ(SoftwareSecureBlobStorage(tmp.path() / "gone", "a").list_blobs().error().to_string(),
            "Storage failed: Failed to read storage directory: No such file or directory");
  EXPECT_EQ(PluginTpmSecureBlobStorage(tmp.path() / "gone", "a", TPM_KEY).list_blobs().error().to_string(),
            "Storage failed: read storage dir: No such file or directory");
}

TEST(SecureBlobStorage, Describe) {
  TempDir tmp;
  SoftwareSecureBlobStorage s(tmp.path(), "a");
  const std::string head = "SoftwareSecureBlobStorage:\n- Alias: a\n- Storage dir: " + tmp.path().string() +
                           "\n- Hardware backed: false\n- Stored keys: ";
  EXPECT_EQ(s.describe(), head + "[]");
  ASSERT_TRUE(s.store_blob("t\tk", Bytes{1}).has_value());
  // In the raw string, \t is a backslash and a letter: the tab in the key is expected in escaped
  // form, which keeps the description's line readable.
  EXPECT_EQ(s.describe(), head + R"(["t\tk"])");
  EXPECT_FALSE(s.is_hardware_backed());

  PluginTpmSecureBlobStorage t(tmp.path(), "a", TPM_KEY);
  // Unlike the software description, this one names its backend and does not list stored keys.
  EXPECT_EQ(t.describe(), "PluginTpmSecureBlobStorage:\n- Alias: a\n- Storage dir: " + tmp.path().string() +
                              "\n- Backend: nuvra-tpm-plugin (dlopen)\n- Hardware backed: true");
  EXPECT_TRUE(t.is_hardware_backed());
}

}  // namespace
}  // namespace rodad::keyring
