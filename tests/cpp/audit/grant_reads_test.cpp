/*
 * Checks the reads of trust grants, audit leaves and older trust rows against an in-memory SQLite
 * database that is opened afresh for each test. The fixture inserts keys A, B and C, and the tests
 * then add rows with raw SQL through exec, key_row and grant before calling the sqlite_ functions.
 * Writing the rows directly lets a test store forms such as an id that is not a UUID or a
 * timestamp with a space in it. Expiry is judged against a fixed time passed in by the test, so
 * the results do not depend on the day they are run.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "audit/grant_reads.h"
#include "store/sqlite_backend.h"

namespace rodad::audit {
namespace {

// Later than the one expiry used below, 2025-05-01, so that grant counts as expired.
constexpr const char* kNow = "2025-06-01T00:00:00.000000Z";

class GrantReads : public ::testing::Test {
 protected:
  // A failed assertion here makes gtest skip the test body, so the tests can use backend_ without
  // checking it.
  void SetUp() override {
    auto opened = store::open_sqlite_backend("sqlite::memory:", true);
    ASSERT_TRUE(opened) << opened.error();
    backend_ = opened->sqlite;
    for (const char* key : {"A", "B", "C"}) key_row(key, "NULL");
  }

  // An assertion that fails here leaves this helper alone; the calling test goes on with the
  // failure recorded.
  void exec(const std::string& sql) {
    auto done = backend_->with_conn([&](store::SqliteConn& c) { return c.exec(sql); });
    ASSERT_TRUE(done) << done.error() << " in " << sql;
  }

  // trusted_by and the two extra arguments are pasted in as SQL, so a string value must bring its
  // own quotes: 'A' in quotes, but NULL bare. The extra arguments start with a comma and must list
  // columns and values in the same order. The key also serves as its own scrub_key_id.
  void key_row(const std::string& key, const std::string& trusted_by, const std::string& extra_columns = "",
               const std::string& extra_values = "") {
    exec(fmt::format("INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
                     "identity_ref, valid_from, registration_envelope, original_content_hash, "
                     "scrub_signature_classical, scrub_key_id, scrub_timestamp, vazariv_row_hash, trusted_by{}) "
                     "VALUES ('{}', 'pk-{}', 'hybrid', 'agent', 'ref', '2026-01-01T00:00:00Z', '{{}}', x'00', 'sig', "
                     "'{}', '2026-01-01T00:00:00Z', 'h', {}{})",
                     extra_columns, key, key, key, trusted_by, extra_values));
  }

  // expires and revoked are SQL text too, either NULL or a quoted timestamp, while the other
  // strings are quoted here. The granter is always A, who is also named as revoker when revoked is
  // set.
  void grant(const std::string& id, const std::string& grantee, const std::string& scope,
             const std::string& granted_at, const std::string& expires = "NULL", const std::string& revoked = "NULL",
             std::int64_t event = 0, const std::string& purpose = "technical") {
    // Zero asks for a number of its own: 100, then 101, and so on, clear of the small numbers that
    // tests pass themselves.
    if (event == 0) event = 100 + next_event_++;  // (tenant, chain event) is unique
    exec(fmt::format("INSERT INTO federation_trust_grants (grant_id, grantee_key, granter_key, purpose, scope, "
                     "granted_at, expires_at, revoked_at, revoked_by, chain_event_id, chain_event_hash, tenant_id) "
                     "VALUES ('{}', '{}', 'A', '{}', '{}', '{}', {}, {}, {}, {}, x'0102', 't')",
                     id, grantee, purpose, scope, granted_at, expires, revoked, revoked == "NULL" ? "NULL" : "'A'",
                     event));
  }

  // Keeps the order of the rows, so one comparison checks both which rows came back and how they
  // were sorted.
  static std::vector<std::string> scopes(const std::vector<TrustGrantRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.scope);
    return out;
  }

  std::shared_ptr<store::SqliteBackend> backend_;
  std::int64_t next_event_ = 0;
};

// The ids differ in their last digit alone, so their order as text is the order of their numbers.
constexpr const char* kId1 = "00000000-0000-4000-8000-000000000001";
constexpr const char* kId2 = "00000000-0000-4000-8000-000000000002";
constexpr const char* kId3 = "00000000-0000-4000-8000-000000000003";
constexpr const char* kId4 = "00000000-0000-4000-8000-000000000004";

// With SQL LIKE, the prefix a_ would also find abc, ABC and a%y, because _ stands for any
// character, % for any run of them, and ASCII case is ignored. The scopes are chosen so that each
// of these would show.
TEST_F(GrantReads, ScopePrefixIsMatchedByteForByte) {
  grant(kId1, "B", "abc", "2025-01-01T00:00:00.000000Z");
  grant(kId2, "B", "a_x", "2025-01-02T00:00:00.000000Z");
  grant(kId3, "B", "ABC", "2025-01-03T00:00:00.000000Z");
  grant(kId4, "B", "a%y", "2025-01-04T00:00:00.000000Z");
  const auto with_prefix = [&](std::string prefix) {
    TrustGrantFilter f;
    f.scope_prefix = std::move(prefix);
    auto rows = sqlite_list_trust_grants(*backend_, f, kNow);
    EXPECT_TRUE(rows) << rows.error().message();
    return scopes(*rows);
  };
  EXPECT_EQ(with_prefix("a_"), std::vector<std::string>{"a_x"});
  EXPECT_EQ(with_prefix("a%"), std::vector<std::string>{"a%y"});
  EXPECT_EQ(with_prefix("ab"), std::vector<std::string>{"abc"});
  EXPECT_EQ(with_prefix("AB"), std::vector<std::string>{"ABC"});
  // An empty prefix excludes nothing, and the rows come newest grant first.
  EXPECT_EQ(with_prefix(""), (std::vector<std::string>{"a%y", "ABC", "a_x", "abc"}));
}

// The four rows are a plain grant, one that has expired, one that is revoked, and one with another
// purpose and a known chain event.
TEST_F(GrantReads, ListingFiltersAndOrder) {
  grant(kId1, "B", "s", "2025-01-01T00:00:00.000000Z");
  grant(kId2, "C", "s", "2025-01-02T00:00:00.000000Z", "'2025-05-01T00:00:00.000000Z'");
  grant(kId3, "B", "r", "2025-01-03T00:00:00.000000Z", "NULL", "'2025-02-01T00:00:00.000000Z'");
  grant(kId4, "B", "q", "2025-01-03T00:00:00.000000Z", "NULL", "NULL", 2, "service");
  TrustGrantFilter all;
  all.include_revoked = all.include_expired = true;
  auto rows = sqlite_list_trust_grants(*backend_, all, kNow);
  ASSERT_TRUE(rows);
  EXPECT_EQ(scopes(*rows), (std::vector<std::string>{"r", "q", "s", "s"}));  // ties by grant_id
  // A default filter hides revoked and expired grants: r was revoked in February and the grant to
  // C ran out in May, which leaves q and s.
  TrustGrantFilter current;
  rows = sqlite_list_trust_grants(*backend_, current, kNow);
  ASSERT_TRUE(rows);
  EXPECT_EQ(scopes(*rows), (std::vector<std::string>{"q", "s"}));
  // The conditions are combined: B also holds a current technical grant, and the purpose removes
  // it.
  TrustGrantFilter narrow;
  narrow.grantee_key = "B";
  narrow.purpose = codec::TrustPurpose::service;
  rows = sqlite_list_trust_grants(*backend_, narrow, kNow);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().chain_event_id, 2);
  EXPECT_EQ(rows->front().chain_event_hash, (crypto::Bytes{1, 2}));
  EXPECT_EQ(rows->front().granter_key, "A");
}

// The lookup reads every row of the grantee and purpose, newest first: which scope answers is the
// chain's to say, from the entry a row projects, not the row's own column.
TEST_F(GrantReads, LookupReadsEveryScopeOfTheGranteeAndPurpose) {
  // The wildcard scope gets no special place. It is dated between the other two and comes back
  // between them.
  grant(kId1, "B", "x", "2025-01-01T00:00:00.000000Z");
  grant(kId2, "B", "*", "2025-01-02T00:00:00.000000Z");
  grant(kId3, "B", "y", "2025-01-03T00:00:00.000000Z");
  auto rows = sqlite_lookup_trust_grant(*backend_, "B", codec::TrustPurpose::technical, false, false, kNow);
  ASSERT_TRUE(rows);
  EXPECT_EQ(scopes(*rows), (std::vector<std::string>{"y", "*", "x"}));
}

TEST_F(GrantReads, SingleGrantAndItsDecodingFailures) {
  // A timestamp with a space and no zone is read as well as the RFC 3339 form.
  grant(kId1, "B", "s", "2025-01-01 00:00:00");
  auto one = sqlite_get_trust_grant(*backend_, kId1);
  // The outer result says whether the read worked and the inner one whether there was a row, so
  // both are tested before the grant is used. An unknown id is a success with nothing inside.
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(crypto::uuid_to_string((*one)->grant_id), kId1);
  auto none = sqlite_get_trust_grant(*backend_, kId2);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The row is found by its text, and only then does decoding its id fail. That is reported as an
  // error, not as a missing grant.
  grant("not-a-uuid", "C", "s", "2025-01-01T00:00:00Z");
  auto bad = sqlite_get_trust_grant(*backend_, "not-a-uuid");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("backend: decode grant_id: ")) << bad.error().message();
}

TEST_F(GrantReads, ChainEventLookupsAndV020Rows) {
  grant(kId1, "B", "s", "2025-01-01T00:00:00Z", "NULL", "NULL", 7);
  auto id = sqlite_lookup_grant_id_by_chain_event(*backend_, "t", 7);
  ASSERT_TRUE(id && *id);
  EXPECT_EQ(**id, kId1);
  EXPECT_FALSE(*sqlite_lookup_grant_id_by_chain_event(*backend_, "t", 8));
  // The leaf has index 0 but chain event 7, so a lookup that confused the two numbers would fail.
  // The bytes 7b 7d are the text {}.
  exec("INSERT INTO merkle_leaves (tenant_id, leaf_index, chain_event_id, leaf_hash, canonical_bytes, "
       "leaf_serialized) VALUES ('t', 0, 7, zeroblob(32), x'7b7d', x'7b7d')");
  EXPECT_EQ(**sqlite_leaf_index_lookup(*backend_, "t", 7), 0);
  EXPECT_EQ(**sqlite_leaf_canonical_bytes(*backend_, "t", 7), (crypto::Bytes{'{', '}'}));
  EXPECT_FALSE(*sqlite_leaf_index_lookup(*backend_, "t", 8));

  // D is inserted first but trusted a day later than E, so E coming first shows that the rows are
  // ordered by trusted_at, oldest first. E has no trust_domains, which must read as absent and not
  // as an empty list.
  key_row("D", "'A'", ", trust_domains, trusted_at", ", '[\"x\",\"y\"]', '2025-01-02 00:00:00'");
  key_row("E", "'A'", ", trusted_at", ", '2025-01-01T00:00:00Z'");
  auto rows = sqlite_v020_trust_rows(*backend_, "A");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->at(0).key_id, "E");
  EXPECT_FALSE(rows->at(0).trust_domains);
  EXPECT_EQ(rows->at(1).trust_domains, (std::vector<std::string>{"x", "y"}));
  // An object is valid JSON but not a list of domains, so the read fails. The row is trusted by C,
  // which keeps it apart from A's rows above.
  key_row("F", "'C'", ", trust_domains", ", '{}'");
  auto bad = sqlite_v020_trust_rows(*backend_, "C");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("backend: trust_domains decode: ")) << bad.error().message();
}

}  // namespace
}  // namespace rodad::audit
