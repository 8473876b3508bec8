// Genesis seeding on both back-ends with a throw-away federation: founders A1, B1 and C1, the
// accord family and one canonical server, read from a genesis file named by the setting (written
// before anything in this process reads it). A fresh directory is seeded, a reopen changes
// nothing, and each divergence of the directory from the genesis stops the open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "both_backends.h"
#include "codec/row_hash.h"
#include "federation/directory/genesis.h"
#include "federation/records/key_record_json.h"
#include "verify/test_genesis.h"

namespace rodad::federation {
namespace {

using verify::test::object;
using verify::test::signer;
using verify::test::str;

constexpr std::uint8_t kCanonicalTag = 20;
// No id of the derived form: those hold only the key they were derived from.
const std::string kCanonical = "nuvra-canonical-1-abcdefghi";

// A hybrid key record of `id` holding signer `key_tag`'s keys, scrubbed by `scrub_id` with signer
// `scrub_tag`.
KeyRecord key_record(const std::string& id, std::uint8_t key_tag, std::string identity_type,
                     const std::string& scrub_id, std::uint8_t scrub_tag) {
  const auto& s = signer(key_tag);
  KeyRecord r;
  r.key_id = id;
  r.identity_ref = id;
  r.identity_type = std::move(identity_type);
  r.algorithm = "hybrid";
  r.pubkey_ed25519_base64 = s.ed_public_b64();
  r.pubkey_ml_dsa_65_base64 = s.pq_public_b64();
  r.valid_from = test::T0;
  r.registration_envelope = object({{"algorithm", str("hybrid")},
                                    {"identity_type", str(r.identity_type)},
                                    {"key_id", str(id)},
                                    {"pubkey_ed25519_base64", str(s.ed_public_b64())},
                                    {"pubkey_ml_dsa_65_base64", str(s.pq_public_b64())},
                                    {"purpose", str("federation-peering")},
                                    {"valid_from", str("2026-01-01T00:00:00Z")}});
  const std::string canonical = json::jcs_canonicalize(r.registration_envelope).value();
  r.original_content_hash = crypto::hex_encode(crypto::sha256(crypto::as_bytes(canonical)));
  const auto sig = signer(scrub_tag).sign(scrub_id, canonical);
  r.scrub_key_id = scrub_id;
  r.scrub_signature_classical = sig.ed25519_signature_base64;
  r.scrub_signature_pqc = sig.mldsa65_signature_base64;
  r.scrub_timestamp = test::T0;
  r.pqc_completed_at = test::T0;
  return r;
}

// An accord holder's self-scrubbed record with its custody attestation.
KeyRecord holder(const std::string& id, std::uint8_t tag) {
  KeyRecord r = key_record(id, tag, "accord_holder", id, tag);
  r.attestation_evidence = object({{"kind", str("accord_holder_custody_attestation")},
                                   {"schema", str("nuvra.zdt.signed-object.v1")},
                                   {"key_id", str(id)},
                                   {"created_at", str("2026-01-01T00:00:00Z")},
                                   {"body", object({})}});
  return r;
}
// Conferred by two of the three founders: A1's scrub and B1's co-signature.
KeyRecord canonical_server() {
  KeyRecord r = key_record(kCanonical, kCanonicalTag, "canonical,node", "A1", 1);
  const auto sig = signer(2).sign("B1", json::jcs_canonicalize(r.registration_envelope).value());
  r.additional_scrubs.push_back({"B1", sig.ed25519_signature_base64, sig.mldsa65_signature_base64});
  return r;
}

json::Value seed_list(const std::vector<KeyRecord>& records) {
  json::Value list = json::Value::array();
  for (const auto& r : records) list.push_back(object({{"record", *json::parse(encode_json(r))}}));
  return list;
}

std::string genesis_file_text(std::vector<KeyRecord> holders) {
  return verify::test::file_text(verify::test::genesis_document(), verify::test::founder_table(),
                                 {{"accord_holder_seed", seed_list(holders)}, {"canonical_seed", seed_list({canonical_server()})}});
}

std::vector<KeyRecord> holders() { return {holder("A1", 1), holder("B1", 2), holder("C1", 3)}; }

// The process's genesis, in place before any test reads it.
const std::filesystem::path kGenesisFile = [] {
  auto path = std::filesystem::temp_directory_path() / ("rodad_genesis_" + std::to_string(::getpid()) + ".json");
  std::ofstream(path) << genesis_file_text(holders());
  ::setenv(verify::ACCORD_GENESIS_SETTING, path.c_str(), 1);
  return path;
}();

std::string open_result(FederationDirectory& dir) {
  auto r = seed_genesis_at_open(dir);
  return r ? "ok" : r.error();
}

void fresh_and_reopened(FederationDirectory& dir, const test::Exec& exec) {
  ASSERT_EQ(open_result(dir), "ok");
  std::vector<KeyRecord> first;
  for (const char* id : {"A1", "B1", "C1"}) {
    auto row = dir.lookup_public_key(id);
    ASSERT_TRUE(row && *row) << id;
    EXPECT_TRUE((*row)->roles.empty()) << id;
    EXPECT_EQ((*row)->vazariv_row_hash, codec::key_record_row_hash(**row)) << id;
    first.push_back(**row);
  }
  auto family = dir.lookup_family("diriziva-ruvuru");
  ASSERT_TRUE(family && *family);
  EXPECT_EQ((*family)->consensus_protocol, "quorum:2/3");
  EXPECT_TRUE((*family)->consensus_protocol_entrenched);
  ASSERT_EQ((*family)->members.size(), 3u);
  for (const auto& m : (*family)->members) EXPECT_EQ(m.role, "founder");
  auto canonical = dir.lookup_public_key(kCanonical);
  ASSERT_TRUE(canonical && *canonical);
  EXPECT_EQ((*canonical)->scrub_key_id, "A1");

  // Reopening writes nothing new.
  ASSERT_EQ(open_result(dir), "ok");
  for (const auto& row : first) EXPECT_EQ(*dir.lookup_public_key(row.key_id), row);
  EXPECT_EQ(*dir.lookup_family("diriziva-ruvuru"), *family);
  EXPECT_EQ(*dir.lookup_public_key(kCanonical), *canonical);
  // The holders' roles column is NULL, not an empty list, and their consent role "unregistered".
  exec("DELETE FROM {s}federation_keys WHERE (roles IS NOT NULL OR consent_role <> 'unregistered') AND key_id IN "
       "('A1', 'B1', 'C1')");
  for (const char* id : {"A1", "B1", "C1"}) EXPECT_TRUE(*dir.lookup_public_key(id)) << id;

  // A canonical row that lost its role stops the next open.
  exec("UPDATE {s}federation_keys SET identity_type = 'node' WHERE key_id = '" + kCanonical + "'");
  EXPECT_EQ(open_result(dir),
            "genesis seed: seeded canonical server " + kCanonical + " lost its `canonical` role (identity_type=node)");
}

// A row registered beside genesis: `id` holding signer `ed_tag`'s Ed25519 key and `pq_tag`'s
// ML-DSA-65 key.
void squat(FederationDirectory& dir, const std::string& id, std::uint8_t ed_tag, std::uint8_t pq_tag) {
  KeyRecord r = key_record(id, ed_tag, "agent", id, ed_tag);
  // Self-scrubbed and complete: each half by its own signer, the envelope stating both keys.
  r.pubkey_ml_dsa_65_base64 = signer(pq_tag).pq_public_b64();
  r.registration_envelope.set("pubkey_ml_dsa_65_base64", str(*r.pubkey_ml_dsa_65_base64));
  const std::string canonical = json::jcs_canonicalize(r.registration_envelope).value();
  r.original_content_hash = crypto::hex_encode(crypto::sha256(crypto::as_bytes(canonical)));
  const auto ed = signer(ed_tag).ed_sign(crypto::as_bytes(canonical));
  r.scrub_signature_classical = crypto::base64_encode(ed);
  r.scrub_signature_pqc = signer(pq_tag).pq_sign_b64(verify_core::bound_message(crypto::as_bytes(canonical), ed));
  ASSERT_TRUE(dir.put_public_key(r));
}

codec::Family accord_family(std::vector<std::string> seats, bool entrenched) {
  codec::Family f{"diriziva-ruvuru", "DIRIZIVA_RUVURU", {}, test::T0, "quorum:2/3", entrenched, ""};
  for (auto& s : seats) f.members.push_back({std::move(s), test::T0, "founder"});
  return f;
}

struct Refusal {
  const char* name;
  std::function<void(FederationDirectory&)> before;
  std::string expected;
};

const std::vector<Refusal>& refusals() {
  static const std::vector<Refusal> cases = {
      {"holder with another Ed25519 key", [](FederationDirectory& d) { squat(d, "B1", 9, 2); },
       "genesis seed: accord holder B1 present with a divergent pubkey (anchor squatting)"},
      // The holder's own Ed25519 key under another ML-DSA-65 key would sign for B1 wherever
      // hybrid signatures are checked against the directory.
      {"holder with another ML-DSA-65 key", [](FederationDirectory& d) { squat(d, "B1", 2, 9); },
       "genesis seed: accord holder B1 present with a divergent pubkey (anchor squatting)"},
      {"family not entrenched",
       [](FederationDirectory& d) {
         for (const auto& h : holders()) ASSERT_TRUE(d.seed_accord_holder(h));
         ASSERT_TRUE(d.put_family(accord_family({"A1", "B1", "C1"}, false)));
       },
       "genesis seed: seeded accord family diriziva-ruvuru has non-entrenched / divergent protocol (got quorum:2/3, "
       "entrenched=false)"},
      {"family seats another member",
       [](FederationDirectory& d) {
         for (const auto& h : holders()) ASSERT_TRUE(d.seed_accord_holder(h));
         test::register_key(d, "D1", 4);
         ASSERT_TRUE(d.put_family(accord_family({"A1", "B1", "D1"}, true)));
       },
       "genesis seed: seeded accord family diriziva-ruvuru seats {\"A1\", \"B1\", \"D1\"} != the founder set {\"A1\", "
       "\"B1\", \"C1\"}"},
  };
  return cases;
}

TEST(GenesisSeeding, FreshDatabaseThenReopen) {
  test::on_sqlite(fresh_and_reopened);
  test::on_postgres(fresh_and_reopened, "genesis_fresh");
}

TEST(GenesisSeeding, DivergentDirectoriesStopTheOpen) {
  int i = 0;
  for (const auto& c : refusals()) {
    const test::Body body = [&](FederationDirectory& dir, const test::Exec&) {
      c.before(dir);
      EXPECT_EQ(open_result(dir), c.expected) << c.name;
    };
    test::on_sqlite(body);
    test::on_postgres(body, "genesis_refusal_" + std::to_string(i++));
  }
}

// The server's own self-scrubbed row holding the seed's keys is re-anchored to the founders'
// seed, whatever envelope it registered itself under: the founders' signatures are the authority.
// A row under the seed's key id with other keys is another key's: the seed is skipped, the row
// left as it is, and the open goes on.
TEST(GenesisSeeding, SelfScrubbedCanonicalRowIsReanchoredOnlyUnderTheSeedsKeys) {
  const test::Body over_the_seed = [](FederationDirectory& dir, const test::Exec&) {
    KeyRecord own = key_record(kCanonical, kCanonicalTag, "canonical,node", kCanonical, kCanonicalTag);
    // As an earlier build stored it: self-scrubbed, past the role gate of today's publication.
    ASSERT_TRUE(dir.seed_accord_holder(own));
    ASSERT_EQ(open_result(dir), "ok");
    EXPECT_EQ((*dir.lookup_public_key(kCanonical))->scrub_key_id, "A1");
  };
  const test::Body over_its_own_registration = [](FederationDirectory& dir, const test::Exec&) {
    KeyRecord own = key_record(kCanonical, kCanonicalTag, "node", kCanonical, kCanonicalTag);
    own.identity_ref = "the-servers-own-ref";
    ASSERT_TRUE(dir.put_public_key(own));
    ASSERT_EQ(open_result(dir), "ok");
    const auto row = *dir.lookup_public_key(kCanonical);
    EXPECT_EQ(row->scrub_key_id, "A1");
    EXPECT_EQ(row->identity_type, "canonical,node");
    EXPECT_EQ(row->registration_envelope, canonical_server().registration_envelope);
    // The seed's envelope states no identity_ref: the row keeps its own.
    EXPECT_EQ(row->identity_ref, "the-servers-own-ref");
    EXPECT_EQ(row->vazariv_row_hash, codec::key_record_row_hash(*row));
    ASSERT_EQ(open_result(dir), "ok");
    EXPECT_EQ(*dir.lookup_public_key(kCanonical), row);
  };
  const std::vector<std::pair<const char*, std::function<void(FederationDirectory&)>>> squatters = {
      {"self-scrubbed", [](FederationDirectory& d) { squat(d, kCanonical, 9, 9); }},
      {"scrubbed by another key",
       [](FederationDirectory& d) {
         test::register_key(d, "S9", 9);
         ASSERT_TRUE(d.put_public_key(key_record(kCanonical, 10, "node", "S9", 9)));
       }},
  };
  test::on_sqlite(over_the_seed);
  test::on_postgres(over_the_seed, "genesis_adopt");
  test::on_sqlite(over_its_own_registration);
  test::on_postgres(over_its_own_registration, "genesis_adopt_own");
  int i = 0;
  for (const auto& [name, before] : squatters) {
    const test::Body body = [&](FederationDirectory& dir, const test::Exec&) {
      before(dir);
      const auto row = *dir.lookup_public_key(kCanonical);
      EXPECT_EQ(open_result(dir), "ok") << name;
      EXPECT_EQ(*dir.lookup_public_key(kCanonical), row) << name;
      EXPECT_TRUE(*dir.lookup_public_key("A1")) << name;
    };
    test::on_sqlite(body);
    test::on_postgres(body, "genesis_squat_" + std::to_string(i++));
  }
}

// The genesis file is deployment data, not trusted as the program is: what it claims is checked
// before anything is seeded.
TEST(GenesisSeeding, TheGenesisFileIsChecked) {
  auto unsigned_doc = verify::test::genesis_document();
  json::Value body = *unsigned_doc.find("body");
  json::Value sigs = json::Value::array();
  sigs.push_back(body.find("founder_signatures")->items()[0]);
  sigs.push_back(body.find("founder_signatures")->items()[1]);
  body.set("founder_signatures", sigs);
  unsigned_doc.set("body", body);
  auto other_b1 = holders();
  other_b1[1] = holder("B1", 9);
  auto forged_scrub = holders();
  forged_scrub[2].scrub_signature_classical = forged_scrub[1].scrub_signature_classical;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {verify::test::file_text(unsigned_doc, verify::test::founder_table(), {{"accord_holder_seed", seed_list(holders())}}),
       "founder signatures over the genesis family: Insufficient { valid: 2, threshold: 3 }"},
      {genesis_file_text(other_b1), "accord holder seed B1 is not the founder pinned at seat 2 (B1)"},
      {verify::test::file_text(verify::test::genesis_document(), verify::test::founder_table()),
       "the genesis file has no `accord_holder_seed`"},
  };
  // A founder's missing signature is refused as the file is read, the rest when seeds are taken.
  for (const auto& [text, expected] : cases) {
    auto genesis = verify::parse_accord_genesis(text);
    if (!genesis) {
      EXPECT_EQ(genesis.error(), expected);
      continue;
    }
    auto seeds = genesis_seeds(*genesis);
    EXPECT_EQ(seeds ? "ok" : seeds.error(), expected);
  }
  // A holder record whose scrub signature does not verify under its own keys is not seeded (the
  // holders before it are: what was written before a failure stays, and the open fails).
  auto genesis = verify::parse_accord_genesis(genesis_file_text(forged_scrub));
  ASSERT_TRUE(genesis);
  auto seeds = genesis_seeds(*genesis);
  ASSERT_TRUE(seeds) << seeds.error();
  test::on_sqlite([&](FederationDirectory& dir, const test::Exec&) {
    auto r = seed_genesis(dir, *seeds);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("scrub-signature verification failed: ")) << r.error();
    EXPECT_FALSE(*dir.lookup_public_key("C1"));
  });
}

// The reasons behind a refused role claim, which reach Python only as the kind token.
TEST(AccordConferral, ReasonTexts) {
  const test::Body body = [](FederationDirectory& dir, const test::Exec&) {
    ASSERT_EQ(open_result(dir), "ok");
    KeyRecord r = key_record("claimant", 30, "canonical", "A1", 1);
    const std::vector<std::string> roster = {"A1", "B1", "C1"};
    const auto reason = [&](std::span<const std::string> ids) {
      auto ok = accord_m_of_n_authorization(dir, r, ids);
      return ok ? std::string("ok") : ok.error();
    };
    EXPECT_EQ(reason(roster), "accord family m-of-n not met (2-of-3): insufficient distinct valid signatures: 1 < threshold 2");
    // Holders that are not registered neither vote nor count towards n.
    const std::vector<std::string> absent = {"X1", "X2"};
    EXPECT_EQ(reason(absent), "accord family m-of-n not met (1-of-0): threshold 1 exceeds the trusted-member-set size 0");
    EXPECT_EQ(reason({}), "accord family m-of-n not met (1-of-0): threshold 1 exceeds the trusted-member-set size 0");
    const std::vector<std::string> one = {"A1", "X1"};
    EXPECT_EQ(reason(one), "ok");
    auto refused = check_canonical_role_claim(dir, r);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with(
        "federation_keys row \"claimant\" carries the `canonical` role but is not accord-conferred (scrub_key_id=\"A1\", "
        "reason: "
        "accord family m-of-n not met (2-of-3): insufficient distinct valid signatures: 1 < threshold 2); "))
        << refused.error().message();
    const auto sig = signer(3).sign("C1", json::jcs_canonicalize(r.registration_envelope).value());
    r.additional_scrubs.push_back({"C1", sig.ed25519_signature_base64, sig.mldsa65_signature_base64});
    EXPECT_EQ(reason(roster), "ok");
    EXPECT_TRUE(check_canonical_role_claim(dir, r));
  };
  test::on_sqlite(body);
  test::on_postgres(body, "accord_conferral_reasons");
}

TEST(GenesisSeeding, WithoutTheSettingNothingIsSeeded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::unsetenv(verify::ACCORD_GENESIS_SETTING);
        bool empty = false;
        test::on_sqlite([&](FederationDirectory& dir, const test::Exec&) {
          empty = seed_genesis_at_open(dir).has_value() && !*dir.lookup_public_key("A1") &&
                  !*dir.lookup_family("diriziva-ruvuru");
        });
        std::exit(empty ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace rodad::federation
