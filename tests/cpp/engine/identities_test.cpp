// The identity files examined before the store is opened: the data folder, held by the descriptor
// it was examined through.
#include "engine/identities.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "keyring/keyring_test_util.h"

namespace rodad::engine {
namespace {

namespace fs = std::filesystem;
using keyring::test::ScopedEnv;
using keyring::test::TempDir;

TEST(ExamineIdentityFiles, ADataFolderSwappedForAnotherUsersLinkIsNeverPassedForTheOneItLeadsTo) {
  // A 0770 root:root folder, and another uid that holds gid 0 as a supplementary group (as some container
  // runtimes give it), which swaps the data folder in it for a link of its own to another of root's data
  // folders. The data folder named here is one anyone may add files to (1777): its examination refuses it
  // whatever the other folder is, so no start goes on to create the store over it.
  if (::geteuid() != 0) GTEST_SKIP() << "another uid with gid 0 needs root";
  TempDir tmp;
  const auto [shared, named, other] = keyring::test::swap_layout(tmp.path());
  fs::permissions(named, fs::perms::all | fs::perms::sticky_bit);
  EngineConfig config;
  config.signing_key_id = "agent";
  {  // the other folder alone is one the examination passes, and the named one alone is refused
    ScopedEnv data("NUVRA_DATA_DIR", other.string());
    EXPECT_TRUE(examine_identity_files(config).has_value());
    ScopedEnv refused("NUVRA_DATA_DIR", named.string());
    EXPECT_FALSE(examine_identity_files(config).has_value());
  }
  ScopedEnv data("NUVRA_DATA_DIR", named.string());
  const pid_t swapper = keyring::test::start_folder_swapper(shared, other);
  ASSERT_GE(swapper, 0);
  int passed = 0;
  // 3,000 starts: an examination that checks the folder by name passes it within a few hundred.
  for (int i = 0; i < 3000 && passed == 0; ++i)
    if (examine_identity_files(config)) ++passed;
  keyring::test::stop_swapper(swapper);
  EXPECT_EQ(passed, 0);
}

}  // namespace
}  // namespace rodad::engine
