// Key-file helpers: atomic private writes, the master key, blob file names and archiving.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

#include "keyring/key_files.h"
#include "keyring/master_key.h"
#include "keyring/software_signer.h"
#include "crypto/ecdsa_p256.h"
#include "keyring_test_util.h"

namespace rodad::keyring {
namespace {

using test::file_mode;
using test::LogCapture;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;
using test::write_key_file;

TEST(TempPath, ExtensionReplacedOrAppended) {
  EXPECT_EQ(temp_path_for("/d/agent.tpmplugin_signer"), fs::path("/d/agent.tmp"));
  EXPECT_EQ(temp_path_for("/d/agent.tpmplugin_ak"), fs::path("/d/agent.tmp"));
  EXPECT_EQ(temp_path_for("/d/agent.p256.key"), fs::path("/d/agent.p256.tmp"));
  EXPECT_EQ(temp_path_for("/d/agent"), fs::path("/d/agent.tmp"));
}

TEST(WriteFileAtomically, ReplacesWithPrivateFile) {
  TempDir tmp;
  const fs::path target = tmp.path() / "agent.tpmplugin_signer";
  write_bytes(target, {9, 9, 9, 9});
  fs::permissions(target, fs::perms::all);
  ASSERT_TRUE(write_file_atomically(target, crypto::Bytes{1, 2, 3}).has_value());
  EXPECT_EQ(read_bytes(target), (crypto::Bytes{1, 2, 3}));
  EXPECT_EQ(file_mode(target), 0600u);
  // Nothing but the target is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(WritePrivateFile, LeavesOtherWritersTemporaryFilesAlone) {
  TempDir tmp;
  const fs::path target = tmp.path() / "agent.master.key";
  // What another writer may be filling right now, under the stem every writer of this file uses.
  const fs::path theirs = fs::path(temp_path_for(target).string() + ".0123456789ab");
  write_bytes(temp_path_for(target), {7});
  write_bytes(theirs, {8});
  for (const auto mode : {WriteMode::create_only, WriteMode::replace})
    ASSERT_TRUE(write_private_file(target, crypto::Bytes{1}, mode).has_value());
  EXPECT_EQ(read_bytes(temp_path_for(target)), crypto::Bytes{7});
  EXPECT_EQ(read_bytes(theirs), crypto::Bytes{8});
}

TEST(WriteFileAtomically, FailureTexts) {
  TempDir tmp;
  auto no_dir = write_file_atomically(tmp.path() / "missing" / "a.blob", crypto::Bytes{1});
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().to_string(), "Storage failed: write temp: No such file or directory");

  fs::create_directory(tmp.path() / "a.blob");  // a directory cannot be replaced by a file
  fs::create_directory(tmp.path() / "a.blob" / "x");
  auto onto_dir = write_file_atomically(tmp.path() / "a.blob", crypto::Bytes{1});
  ASSERT_FALSE(onto_dir.has_value());
  EXPECT_TRUE(onto_dir.error().to_string().starts_with("Storage failed: rename into place: "));
  EXPECT_FALSE(fs::exists(tmp.path() / "a.tmp"));
}

TEST(WritePrivateFile, CreateOnlyNeverReplaces) {
  TempDir tmp;
  const fs::path target = tmp.path() / "k.key";
  write_bytes(target, {1});
  auto r = write_private_file(target, crypto::Bytes{2}, WriteMode::create_only);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error, std::errc::file_exists);
  EXPECT_EQ(read_bytes(target), crypto::Bytes{1});
}

TEST(MasterKey, CreatedOnceThenServedFromMemory) {
  TempDir tmp;
  MasterKeyStore store(tmp.path(), "agent");
  const fs::path file = tmp.path() / "agent.master.key";
  const MasterKey first = store.get_or_create_master_key().value();
  EXPECT_EQ(file_mode(file), 0600u);
  EXPECT_EQ(read_bytes(file), crypto::Bytes(first.begin(), first.end()));

  fs::remove(file);  // later calls do not read the file again
  EXPECT_EQ(store.get_or_create_master_key().value(), first);

  write_key_file(file, crypto::Bytes(first.begin(), first.end()));
  MasterKeyStore again(tmp.path(), "agent");
  EXPECT_EQ(again.get_or_create_master_key().value(), first);
}

TEST(MasterKey, ConcurrentFirstUsesAgreeOnOneKey) {
  TempDir tmp;
  MasterKeyStore store(tmp.path(), "agent");
  std::vector<MasterKey> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = store.get_or_create_master_key().value(); });
  for (auto& t : threads) t.join();
  for (const auto& k : seen) EXPECT_EQ(k, seen[0]);
  EXPECT_EQ(read_bytes(tmp.path() / "agent.master.key"), crypto::Bytes(seen[0].begin(), seen[0].end()));
}

// Two processes creating the same keys at once: each must end up holding the key that is on
// disk. Threads over one store would not show this; its mutex serialises them.
TEST(KeyFiles, TwoProcessesCreatingAtOnceBothHoldTheKeyOnDisk) {
  int failures = 0;
  for (int round = 0; round < 150; ++round) {
    TempDir tmp;
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    pid_t children[2];
    for (pid_t& child : children) {
      child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(gate[1]);
        char c;
        while (::read(gate[0], &c, 1) > 0) {
        }  // released together when the parent closes its end
        MasterKeyStore store(tmp.path(), "agent");
        auto master = store.get_or_create_master_key();
        if (!master) ::_exit(2);
        if (read_bytes(tmp.path() / "agent.master.key") !=
            crypto::Bytes(master->begin(), master->end()))
          ::_exit(3);
        auto signer = SoftwareSigner::with_persistent_storage("agent", tmp.path());
        if (!signer) ::_exit(4);
        const crypto::Bytes on_disk = read_bytes(tmp.path() / "agent.p256.key");
        crypto::P256Scalar scalar{};
        if (on_disk.size() != scalar.size()) ::_exit(5);
        std::copy(on_disk.begin(), on_disk.end(), scalar.begin());
        auto expected = crypto::p256_public_from_private(scalar);
        if (!expected || (*signer)->public_key().value() !=
                             crypto::Bytes(expected->begin(), expected->end()))
          ::_exit(6);
        ::_exit(0);
      }
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ++failures;
        ADD_FAILURE() << "round " << round << ": child ended with status " << status;
      }
    }
    if (failures > 3) break;
  }
}

TEST(MasterKey, WrongLengthIsAnErrorAndTheFileStays) {
  TempDir tmp;
  const fs::path file = tmp.path() / "agent.master.key";
  write_key_file(file, crypto::Bytes(31, 5));
  MasterKeyStore store(tmp.path(), "agent");
  auto r = store.get_or_create_master_key();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Storage failed: Invalid master key length: 31");
  EXPECT_EQ(read_bytes(file), crypto::Bytes(31, 5));
}

TEST(MasterKey, GenerationDefersToAKeySavedMeanwhile) {
  TempDir tmp;
  const crypto::Bytes theirs(32, 0x42);
  write_key_file(tmp.path() / "agent.master.key", theirs);
  MasterKeyStore store(tmp.path(), "agent");
  ASSERT_TRUE(store.generate_master_key().has_value());
  const MasterKey got = store.get_or_create_master_key().value();
  EXPECT_EQ(crypto::Bytes(got.begin(), got.end()), theirs);
  EXPECT_EQ(read_bytes(tmp.path() / "agent.master.key"), theirs);
}

TEST(BlobPaths, Sanitising) {
  const fs::path d = "/d";
  const struct {
    const char* key;
    const char* software;
    const char* tpm;
  } cases[] = {
      {"a/b:c", "/d/agent.a_b_c.blob", "/d/agent.a_b_c.tpmp_blob"},
      {"x.y_z", "/d/agent.x.y_z.blob", "/d/agent.x_y_z.tpmp_blob"},
      {"*?\"<>|\\", "/d/agent._______.blob", "/d/agent._______.tpmp_blob"},
      {"key-1", "/d/agent.key-1.blob", "/d/agent.key-1.tpmp_blob"},
      {"clé 名", "/d/agent.clé 名.blob", "/d/agent.clé_名.tpmp_blob"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(software_blob_path(d, "agent", c.key).string(), c.software) << c.key;
    EXPECT_EQ(tpm_blob_path(d, "agent", c.key).string(), c.tpm) << c.key;
  }
}

TEST(Archive, MovesOnlyTheAliasLegacyFilesOnce) {
  TempDir tmp;
  const std::vector<std::string> moved_names = {"agent.master.key", "agent.tpm_seal",
                                                "agent.tpm_softfallback", "agent.k.blob",
                                                "agent.k.tpm_blob"};
  const std::vector<std::string> kept_names = {"agent.p256.key", "agentx.master.key",
                                               "agent.master.key.superseded-pre-v8.old",
                                               "agent.k.tpmp_blob"};
  for (const auto& n : moved_names) write_bytes(tmp.path() / n, {1});
  for (const auto& n : kept_names) write_bytes(tmp.path() / n, {2});
  write_bytes(tmp.path() / "agent.x.superseded-pre-v8", {3});

  LogCapture logs;
  const auto moved = archive_superseded_key_files("agent", tmp.path(), "tpm");
  std::vector<std::string> from;
  for (const auto& [legacy, archived] : moved) {
    from.push_back(legacy.filename().string());
    EXPECT_EQ(archived, fs::path(legacy.string() + ".superseded-pre-v8"));
    EXPECT_TRUE(fs::exists(archived));
    EXPECT_FALSE(fs::exists(legacy));
  }
  std::sort(from.begin(), from.end());
  auto expected = moved_names;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(from, expected);
  for (const auto& n : kept_names) EXPECT_TRUE(fs::exists(tmp.path() / n)) << n;
  EXPECT_TRUE(logs.contains("KEY SUPERSEDED — a higher-tier backend minted a FRESH key"));
  EXPECT_TRUE(logs.contains("backend=tpm"));

  EXPECT_TRUE(archive_superseded_key_files("agent", tmp.path(), "tpm").empty());
}

TEST(Archive, EarlierArchiveIsNeverOverwritten) {
  TempDir tmp;
  write_bytes(tmp.path() / "agent.master.key", {1});
  write_bytes(tmp.path() / "agent.master.key.superseded-pre-v8", {0});
  LogCapture logs;
  EXPECT_TRUE(archive_superseded_key_files("agent", tmp.path(), "tpm").empty());
  EXPECT_EQ(read_bytes(tmp.path() / "agent.master.key.superseded-pre-v8"), crypto::Bytes{0});
  EXPECT_TRUE(logs.contains("Found a prior-install key but could not archive it (left in place)."));
}

TEST(Archive, MissingDirectoryIsEmptyAndSilent) {
  TempDir tmp;
  LogCapture logs;
  EXPECT_TRUE(archive_superseded_key_files("agent", tmp.path() / "nope", "tpm").empty());
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace rodad::keyring

namespace rodad::keyring {
namespace {

// What the key file read gives: its bytes as text, or "refused".
std::string read_as_text(const fs::path& path) {
  auto bytes = read_key_file(path);
  if (!bytes) return "refused";
  return std::string(bytes->begin(), bytes->end());
}

TEST(KeyFileRead, AFolderOnTheWaySwappedForAnotherUsersLinkNeverLeadsToAnotherKey) {
  // A 0770 root:root folder, and another uid that holds gid 0 as a supplementary group, as some container
  // runtimes give it: /etc/group lists no member of root's group but root, so the folder is root's own by
  // the rules, yet that uid can swap a folder in it for a link of its own to another of root's key
  // folders. The read must give this folder's key or refuse, never the other's.
  if (::geteuid() != 0) GTEST_SKIP() << "another uid with gid 0 needs root";
  TempDir tmp;
  const auto [shared, here, other] = test::swap_layout(tmp.path());
  write_key_file(shared / "keys" / "seed", {'m', 'i', 'n', 'e'});
  write_key_file(other / "seed", {'o', 't', 'h', 'e', 'r'});
  const pid_t swapper = test::start_folder_swapper(shared, other);
  ASSERT_GE(swapper, 0);
  int mine = 0, refused = 0, others = 0;
  // At least 300 reads, and more while one outcome has not been met, up to 3,000.
  for (int i = 0; i < 3000 && (i < 300 || mine == 0 || refused == 0); ++i) {
    const std::string got = read_as_text(shared / "keys" / "seed");
    if (got == "mine") ++mine;
    else if (got == "refused") ++refused;
    else ++others;
  }
  test::stop_swapper(swapper);
  EXPECT_GT(mine, 0);
  EXPECT_GT(refused, 0);  // the swaps overlapped the reads
  EXPECT_EQ(others, 0);
}

}  // namespace
}  // namespace rodad::keyring

namespace rodad::keyring {
namespace {

bool has_list(const fs::path& p, const char* list) { return ::getxattr(p.c_str(), list, nullptr, 0) >= 0; }

TEST(KeyFiles, TheyAndTheirFoldersShedAFoldersDefaultAccessEntries) {
  // A folder whose default access list lets another user in hands its entries to what is made in it;
  // the mode masks them until a chmod opens them. Key files and the folders made for them keep their
  // mode's access alone.
  TempDir tmp;
  const fs::path parent = tmp.path() / "shared";
  fs::create_directory(parent);
  // The default list, as the kernel stores it: user::rwx, user:4242:rwx, group::r-x, mask::rwx, other::---.
  const std::uint32_t list[] = {2, 0x00070001, 0xffffffff, 0x00070002, 4242, 0x00050004, 0xffffffff,
                                0x00070010, 0xffffffff, 0x00000020, 0xffffffff};
  if (::setxattr(parent.c_str(), "system.posix_acl_default", list, sizeof list, 0) != 0)
    GTEST_SKIP() << "no access lists here";
  const fs::path dir = parent / "data" / "keyring";
  ASSERT_TRUE(create_private_dirs(dir).has_value());
  ASSERT_TRUE(write_private_file(dir / "k.p256.key", crypto::Bytes{1, 2, 3}, WriteMode::replace).has_value());
  for (const fs::path& made : {parent / "data", dir, dir / "k.p256.key"}) {
    EXPECT_FALSE(has_list(made, "system.posix_acl_access")) << made;
    EXPECT_FALSE(has_list(made, "system.posix_acl_default")) << made;
  }
}

TEST(KeyFiles, SheddingAMadeFoldersEntriesNeverReachesAnotherFolder) {
  // A 0770 root:root folder and another uid holding gid 0 (as some container runtimes give it), which
  // exchanges the data folder's name with a link of its own to another of root's folders as soon as the
  // folder is made: the entries shed must be the made folder's, never the other folder's access lists.
  if (::geteuid() != 0) GTEST_SKIP() << "another uid with gid 0 needs root";
  TempDir tmp;
  const auto [shared, named, other] = test::swap_layout(tmp.path());
  const std::uint32_t list[] = {2, 0x00070001, 0xffffffff, 0x00070002, 4242, 0x00050004, 0xffffffff,
                                0x00070010, 0xffffffff, 0x00000020, 0xffffffff};
  if (::setxattr(other.c_str(), "system.posix_acl_default", list, sizeof list, 0) != 0)
    GTEST_SKIP() << "no access lists here";
  int made = 0, stripped = 0;
  for (int i = 0; i < 2000 && stripped == 0; ++i) {
    std::error_code ec;
    fs::remove_all(named, ec);
    fs::remove(shared / "link", ec);
    const pid_t swapper = test::start_folder_swapper(shared, other);
    ASSERT_GE(swapper, 0);
    ::usleep(200);
    if (create_private_dirs(named)) ++made;
    test::stop_swapper(swapper);
    if (fs::is_symlink(named) || fs::exists(shared / "link")) fs::remove_all(shared / "link", ec);
    if (!has_list(other, "system.posix_acl_default")) ++stripped;
  }
  EXPECT_GT(made, 0);
  EXPECT_EQ(stripped, 0);
}

}  // namespace
}  // namespace rodad::keyring
