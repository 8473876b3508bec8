// The accord genesis family from deployment data: a throw-away federation of three founders
// (A1, B1, C1) written to a genesis file, the all-or-nothing checks, and the process-wide
// reading from the setting.
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>

#include "crypto/encoding.h"
#include "json/jcs.h"
#include "json/writer.h"
#include "test_genesis.h"
#include "verify/accord_genesis.h"

namespace rodad::verify {
namespace {

using test::signer;
using test::object;
using test::str;
using test::founder_table;
using test::genesis_document;
using test::file_text;

// Builds a genesis file for three test founders and checks that reading it yields either the whole
// founder set or one reason. The early tests pass the text straight to the parser, mostly with one
// part of the document or the founder table changed. The GenesisFile tests write it to disk, where
// the file's type, mode and link count also decide. The last two go through the environment
// setting, whose result is kept for the life of the process, so those cases run in child
// processes.
std::string good_file() { return file_text(genesis_document(), founder_table()); }

// Lists the founders after "ok", so comparing with "ok A1 B1 C1" checks the order as well as the
// set.
std::string outcome(const std::expected<AccordGenesis, std::string>& g) {
  if (!g) return g.error();
  std::string out = "ok";
  for (const auto& f : g->founders) out += " " + f.member_id;
  return out;
}

TEST(AccordGenesis, ThreeFoundersInFamilyOrder) {
  const auto g = parse_accord_genesis(good_file());
  ASSERT_EQ(outcome(g), "ok A1 B1 C1");
  ASSERT_EQ(g->founder_keys.size(), 3u);
  // Keys follow the founders' order: the first belongs to A1, signer 1, and the last to C1, signer
  // 3.
  EXPECT_EQ(g->founder_keys.front(), signer(1).ed_public());
  EXPECT_EQ(g->founder_keys.back(), signer(3).ed_public());
  EXPECT_EQ(g->document.key_id, "diriziva-ruvuru");
  // The document's own signature pair is optional and absent here. The founders' signatures are a
  // separate list inside the body.
  EXPECT_FALSE(g->document.signatures.has_value());
}

TEST(AccordGenesis, AllOrNothing) {
  // Changes the founder table and leaves the signed document as it was; `with_document` below does
  // the reverse. Each case therefore has one side still good.
  const auto with_table = [](const std::function<void(json::Value&)>& change) {
    json::Value table = founder_table();
    change(table);
    return file_text(genesis_document(), table);
  };
  const auto with_document = [](const std::function<void(json::Value&)>& change) {
    json::Value doc = genesis_document();
    change(doc);
    return file_text(doc, founder_table());
  };
  // Rebuilds the array with member i changed in a copy and the rest carried over in order. An
  // index past the end would change nothing, and the case would then meet a good file.
  const auto set_founder = [](json::Value& table, std::size_t i, const char* key, json::Value v) {
    json::Value items = json::Value::array();
    for (std::size_t j = 0; j < table.items().size(); ++j) {
      json::Value m = table.items()[j];
      if (j == i) m.set(key, v);
      items.push_back(m);
    }
    table = items;
  };
  // Both are proper base64, so these cases fail on length alone, one byte either side of 32.
  const std::string b31 = crypto::base64_encode(crypto::Bytes(31, 7));
  const std::string b33 = crypto::base64_encode(crypto::Bytes(33, 7));

  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"table lacks C1",
       with_table([](json::Value& t) {
         json::Value two = json::Value::array();
         two.push_back(t.items()[0]);
         two.push_back(t.items()[1]);
         t = two;
       }),
       R"(family member "C1" has no pinned entry in the supplied directory)"},
      {"31-byte key", with_table([&](json::Value& t) { set_founder(t, 1, "ed25519_public_key_base64", str(b31)); }),
       "founder B1 ed25519_public_key_base64 is not a base64 32-byte key"},
      {"33-byte key", with_table([&](json::Value& t) { set_founder(t, 2, "ed25519_public_key_base64", str(b33)); }),
       "founder C1 ed25519_public_key_base64 is not a base64 32-byte key"},
      {"key not base64", with_table([&](json::Value& t) { set_founder(t, 0, "ed25519_public_key_base64", str("A1==")); }),
       "founder A1 ed25519_public_key_base64 is not a base64 32-byte key"},
      {"shared ML-DSA-65 key",
       with_table([&](json::Value& t) {
         // Only the ML-DSA-65 key is shared, with C1 keeping its own Ed25519 key. One shared half
         // is enough to be refused as the same founder.
         set_founder(t, 2, "mldsa65_public_key_base64", str(signer(1).pq_public_b64()));
       }),
       R"(founder "C1" reuses another founder's public key (one key, multiple seats))"},
      {"another kind", with_document([](json::Value& d) { d.set("kind", str("accord_family_update")); }),
       R"(unexpected object kind "accord_family_update")"},
      {"no family", with_document([](json::Value& d) { d.set("body", object({{"founder_signatures", json::Value::array()}})); }),
       "malformed accord family envelope: missing `family`"},
      {"body not an object", with_document([](json::Value& d) { d.set("body", str("family")); }),
       "malformed accord family envelope: missing `family`"},
      {"family without members",
       with_document([](json::Value& d) { d.set("body", object({{"family", object({})}})); }),
       "malformed accord family envelope: missing or non-array `members`"},
      // The founders signed the family: an edit after signing, or another key pinned for one of
      // them, leaves the file unusable as a whole.
      {"family edited after signing",
       with_document([](json::Value& d) {
         // These are copies, so each changed level has to be set back into the one above it:
         // family into body, then body into the document. All three founders signed the family's
         // content, so one edit brings the valid count to 0.
         json::Value body = *d.find("body");
         json::Value family = *body.find("family");
         family.set("consensus_protocol", str("quorum:1/3"));
         body.set("family", family);
         d.set("body", body);
       }),
       "founder signatures over the genesis family: Insufficient { valid: 0, threshold: 3 }"},
      {"another key pinned for B1",
       with_table([&](json::Value& t) {
         // Both halves are replaced, giving B1 a complete but different key pair. A1 and C1 still
         // verify, hence 2 valid, and that is not enough because the threshold is all three
         // founders.
         set_founder(t, 1, "ed25519_public_key_base64", str(signer(9).ed_public_b64()));
         set_founder(t, 1, "mldsa65_public_key_base64", str(signer(9).pq_public_b64()));
       }),
       "founder signatures over the genesis family: Insufficient { valid: 2, threshold: 3 }"},
      {"one founder's signature missing",
       with_document([](json::Value& d) {
         json::Value body = *d.find("body");
         json::Value two = json::Value::array();
         // Keeps entries 0 and 2 of the three. The two that remain are good, but a two-thirds
         // majority does not stand in for the missing founder.
         two.push_back(body.find("founder_signatures")->items()[0]);
         two.push_back(body.find("founder_signatures")->items()[2]);
         body.set("founder_signatures", two);
         d.set("body", body);
       }),
       "founder signatures over the genesis family: Insufficient { valid: 2, threshold: 3 }"},
      {"signatures not a list",
       with_document([](json::Value& d) {
         // The wrong type gets its own reason and is not treated as an empty list of signatures.
         json::Value body = *d.find("body");
         body.set("founder_signatures", str("A1"));
         d.set("body", body);
       }),
       "founder_signatures: invalid type: string \"A1\", expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(parse_accord_genesis(c.text)), c.want) << c.name;
}

TEST(AccordGenesis, DocumentAndFileForms) {
  struct Case {
    std::string text;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {R"({"genesis_document":{"schema":"s","kind":"k","key_id":"i","created_at":"c"},"founder_table":[]})",
       "missing field `body`"},
      {R"({"genesis_document":{"schema":"s","schema":"s"},"founder_table":[]})", "duplicate field `schema`"},
      {R"({"genesis_document":{"schema":"s","kind":"k","key_id":"i","created_at":"c","body":1,"signatures":{"ed25519":"e"}},"founder_table":[]})",
       "missing field `ml_dsa_65`"},
      {R"({"genesis_document":{"schema":"s","kind":"k","key_id":"i","created_at":"c","body":1,"signatures":"e"},"founder_table":[]})",
       "invalid type: string \"e\", expected struct ZdtSignatures"},
      {R"({"founder_table":[]})", "missing field `genesis_document`"},
      {R"({"genesis_document":{"schema":"s","kind":"k","key_id":"i","created_at":"c","body":1},"founder_table":[{"member_id":"A1"}]})",
       "missing field `ed25519_public_key_base64`"},
      {"{", "EOF while parsing an object"},
  };
  for (const auto& c : cases) {
    const std::string got = outcome(parse_accord_genesis(c.text));
    // Compares only the start of the reason, so whatever follows it, such as a position in the
    // text, is left open.
    EXPECT_TRUE(got.starts_with(c.want_prefix)) << c.text << " gave " << got;
  }

  // A document with both signatures and unknown keys reads.
  const auto v = json::parse(
      R"({"schema":"s","kind":"k","key_id":"i","created_at":"c","body":null,"x":[1],"signatures":{"ed25519":"e","ml_dsa_65":"m"}})");
  // A body of null counts as present and is kept, while a missing body is refused in the first
  // case above. The unknown key "x" is ignored.
  const auto doc = decode_signed_object(*v, json::Origin::text).value();
  ASSERT_TRUE(doc.signatures.has_value());
  EXPECT_EQ(doc.signatures->ml_dsa_65, "m");
  EXPECT_TRUE(doc.body.is_null());
}

// Gives each test a directory with a good genesis file in it. The process id in the name keeps
// test processes running at the same time apart.
class GenesisFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("rodad-genesis-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = dir_ / "genesis.json";
    // The temporary stream closes at the end of this statement, so the content is on disk before a
    // test reads it.
    std::ofstream(path_) << good_file();
  }
  // Removes the whole directory, because tests add a second link or put a FIFO in place of the
  // file.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

TEST_F(GenesisFile, LoadsFromAFile) {
  EXPECT_EQ(outcome(load_accord_genesis(path_)), "ok A1 B1 C1");
  const auto missing = dir_ / "absent.json";
  EXPECT_EQ(outcome(load_accord_genesis(missing)),
            "accord genesis file " + missing.string() + ": cannot open: No such file or directory");
  // Replaces the content with valid JSON of the wrong type, which shows that a parse error also
  // carries the path.
  std::ofstream(path_) << "7";
  EXPECT_TRUE(outcome(load_accord_genesis(path_)).starts_with("accord genesis file " + path_.string() + ": invalid type"));
}

// Whoever can write the file chooses the roots of trust: only a file no other user can have
// written is read, and a FIFO is refused without waiting for a writer.
TEST_F(GenesisFile, OnlyAFileNoOtherUserCanHaveWrittenIsRead) {
  // Files made by this process belong to its effective user, which is the owner the messages must
  // name.
  const std::string me = std::to_string(::geteuid());
  const std::string shown = path_.string();
  // The remedy names only what is wrong: no chown of a file whose owner is right, no chmod of a FIFO.
  const auto refused = [&](const std::string& what, const std::string& steps) {
    // Builds the expected refusal. `steps` is the repair command for a file worth keeping; when it
    // is empty, as for the FIFO, the advice is only to remove it.
    return "accord genesis file " + shown + " " + what + "; an accord genesis file is trusted only when it is a regular "
           "file owned by the engine's user (uid " + me + ") or root with one link that group and others cannot "
           "write: " + (steps.empty() ? "remove it" : "if it holds this deployment's genesis, run " + steps +
           "; otherwise remove it");
  };
  const std::string chmod = "`chmod go-w " + shown + "`";
  // Each case holds a function and not a prepared file, since all of them use the same path and
  // must start from a fresh copy. Modes 0640 and 0444 give group and others no write bit and pass;
  // 0664 and 0646 each set one such bit and are refused.
  const struct {
    std::function<void()> make;
    std::string outcome;
  } cases[] = {
      {[&] { std::filesystem::permissions(path_, std::filesystem::perms(0640)); }, "ok A1 B1 C1"},
      {[&] { std::filesystem::permissions(path_, std::filesystem::perms(0444)); }, "ok A1 B1 C1"},
      {[&] { std::filesystem::permissions(path_, std::filesystem::perms(0664)); },
       refused("is owned by uid " + me + " with mode 0664 and 1 link(s)", chmod)},
      {[&] { std::filesystem::permissions(path_, std::filesystem::perms(0646)); },
       refused("is owned by uid " + me + " with mode 0646 and 1 link(s)", chmod)},
      {[&] { std::filesystem::create_hard_link(path_, dir_ / "second.json"); },
       refused("is owned by uid " + me + " with mode 0644 and 2 link(s)",
               "`cp " + shown + " " + shown + ".new && mv " + shown + ".new " + shown + "`")},
      {[&] {
         // The name has to be free first, as mkfifo fails on an existing path.
         std::filesystem::remove(path_);
         ASSERT_EQ(::mkfifo(path_.c_str(), 0644), 0);
       },
       refused("is a FIFO, owned by uid " + me + " with mode 0644", "")},
  };
  for (const auto& c : cases) {
    // Starts over each time: a hard link, a read-only mode or a FIFO left by the previous case
    // would otherwise spoil the next one.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::permissions(dir_, std::filesystem::perms(0755));
    std::ofstream(path_) << good_file();
    // Sets the mode outright, because the one a new file gets depends on the umask and the
    // expected messages quote 0644.
    std::filesystem::permissions(path_, std::filesystem::perms(0644));
    c.make();
    EXPECT_EQ(outcome(load_accord_genesis(path_)), c.outcome);
  }
}

// The process-wide genesis is read once, so each case runs in a fresh process.
TEST_F(GenesisFile, ReadOnceFromTheSetting) {
  // In this style the child runs the test binary anew and goes through SetUp itself, so it starts
  // with no genesis read and has its own file, named after its own process id.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv(ACCORD_GENESIS_SETTING, path_.c_str(), 1);
        const auto first = genesis_founder_keys();
        std::filesystem::remove(path_);  // read once: later calls do not look again
        const auto again = genesis_founder_keys();
        std::exit(first.size() == 3 && first == again && first[0] == signer(1).ed_public() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The two entry points report a failure differently: `genesis_founder_keys` gives just an empty
// list, while `accord_genesis` carries the reason.
TEST_F(GenesisFile, WithoutTheSettingThereIsNoGenesis) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::unsetenv(ACCORD_GENESIS_SETTING);
        const bool empty = genesis_founder_keys().empty();
        const bool says_why = accord_genesis().error() ==
                              "accord genesis not configured: RODAD_OVIZARA_ACCORD_GENESIS names no file";
        std::exit(empty && says_why ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // A file that fails its checks gives no founders at all.
  std::ofstream(path_) << file_text(genesis_document(), json::Value::array());
  // The file now has an empty founder table. A second child is needed because the first outcome
  // would be kept. The rewrite above runs in this child too, before it gets here, so its own copy
  // of the file is the changed one.
  EXPECT_EXIT(
      {
        ::setenv(ACCORD_GENESIS_SETTING, path_.c_str(), 1);
        std::exit(genesis_founder_keys().empty() && !accord_genesis().has_value() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace rodad::verify
