// Canonical-role withdrawals on both back-ends (the PostgreSQL half when RODAD_TEST_PG_ADMIN_DSN
// names a server), and the operation list.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "crypto/ed25519.h"
#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "federation/directory/directory.h"
#include "codec/row_hash.h"
#include "store/postgres_backend.h"
#include "store/sqlite_backend.h"
#include "directory_support.h"
#include "verify/test_federation.h"

namespace rodad::federation {
namespace {

namespace fe = errors::federation;

// An operation's number is its position in the table plus one, so inserting, removing or
// reordering an entry breaks this test and shifts every number after it.
TEST(Operations, AllListedInOrderOnce) {
  std::set<std::string_view> names;
  int defaults = 0;
  for (size_t i = 0; i < OPERATIONS.size(); ++i) {
    EXPECT_EQ(OPERATIONS[i].number, static_cast<int>(i + 1));
    // The second member of the pair that insert returns is false when the name is already in the
    // set, which is how a duplicate shows.
    EXPECT_TRUE(names.insert(OPERATIONS[i].name).second) << OPERATIONS[i].name;
    // The comparison yields a bool, so each matching entry adds 1.
    defaults += OPERATIONS[i].kind == OperationKind::default_op;
  }
  EXPECT_EQ(defaults, 33);
  EXPECT_EQ(OPERATIONS.front().name, "put_public_key");
  EXPECT_EQ(OPERATIONS.back().name, "accord_nonce_issued");
  EXPECT_EQ(find_operation("attach_key_pqc_signature")->number, 83);
  EXPECT_FALSE(find_operation("nope"));
  EXPECT_EQ(not_implemented("put_family").message(), "backend: put_family: not implemented");
}

// Needs a directory without any withdrawals, since it checks the empty listing first and an exact
// count of three at the end. Writes nothing but withdrawals, which lets another check of the same
// database follow it.
void withdrawals(FederationDirectory& dir) {
  EXPECT_EQ(dir.list_canonical_withdrawals()->size(), 0u);
  EXPECT_FALSE(dir.lookup_canonical_withdrawal("k1")->has_value());
  ASSERT_TRUE(dir.record_canonical_withdrawal("k1", std::nullopt, "digest-1"));
  auto first = dir.lookup_canonical_withdrawal("k1");
  ASSERT_TRUE(first && *first);
  // The same withdrawal again changes nothing; another one is a conflict.
  ASSERT_TRUE(dir.record_canonical_withdrawal("k1", std::nullopt, "digest-1"));
  // The outer dereference opens the result, the inner one the optional row. Comparing whole rows
  // shows that the repeated call left the first row as it was.
  EXPECT_EQ(**dir.lookup_canonical_withdrawal("k1"), **first);
  // Each pair differs from the stored row in one field: first a successor where none was recorded,
  // then another digest. Either difference alone has to be a conflict.
  for (auto [by, digest] : {std::pair<std::optional<std::string_view>, std::string_view>{"k9", "digest-1"},
                            {std::nullopt, "digest-2"}}) {
    auto r = dir.record_canonical_withdrawal("k1", by, digest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "conflicts with existing row: canonical_role_withdrawal for k1 already exists with "
                                   "different content");
  }
  // These two share successor and digest, so only key_id has to be unique.
  ASSERT_TRUE(dir.record_canonical_withdrawal("k0", "k2", "digest-3"));
  ASSERT_TRUE(dir.record_canonical_withdrawal("K5", "k2", "digest-3"));
  auto all = dir.list_canonical_withdrawals();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  // The order is by byte value: "K" (0x4B) sorts before "k" (0x6B), giving K5, k0, k1. A
  // language-aware collation in PostgreSQL could put K5 last, and the back-ends would then
  // disagree.
  EXPECT_EQ((*all)[0].key_id, "K5");
  EXPECT_EQ((*all)[1].key_id, "k0");
  EXPECT_EQ((*all)[1].superseded_by, std::optional<std::string>("k2"));
  EXPECT_EQ((*all)[2].vazariv_row_hash, (*first)->vazariv_row_hash);
  EXPECT_EQ((*all)[2].vazariv_row_hash.size(), 64u);
}

// A self-signed, Ed25519-only record over `canonical` (by default one naming the key and {"n":1}).
KeyRecord pending_record(std::string key_id, std::uint8_t seed_byte, codec::Instant valid_from,
                         std::string canonical = "") {
  // The text is hashed and signed exactly as given, so it has to be in canonical form already:
  // keys sorted, no spaces. It is built here because key_id is moved from a few lines below.
  if (canonical.empty()) canonical = R"({"key_id":")" + key_id + R"(","n":1})";
  std::array<std::uint8_t, 32> seed{};
  seed.fill(seed_byte);
  KeyRecord r;
  r.key_id = std::move(key_id);
  r.pubkey_ed25519_base64 = crypto::base64_encode(crypto::ed25519_public_from_seed(seed));
  r.algorithm = "hybrid";
  r.identity_type = "agent";
  // Every record made here has the same identity_ref, so a lookup by it finds several keys.
  r.identity_ref = "shared-ref";
  r.valid_from = valid_from;
  r.registration_envelope = *json::parse(canonical);
  r.original_content_hash = crypto::hex_encode(crypto::sha256(crypto::as_bytes(canonical)));
  r.scrub_signature_classical = crypto::base64_encode(crypto::ed25519_sign(seed, crypto::as_bytes(canonical)));
  r.scrub_key_id = r.key_id;
  r.scrub_timestamp = valid_from;
  return r;
}

// Expects a directory without keys, as the counts are exact. Two pending rows go in, one gets its
// ML-DSA-65 half, and the listings are read again.
void pending_rows(FederationDirectory& dir) {
  // 2026-01-01T00:00:00Z.
  const codec::Instant t0{std::chrono::seconds(1'767'225'600)};
  // "early" states its owner's ML-DSA-65 key in what it signed.
  const auto& owner = verify::test::signer(3);
  // The seed byte 3 given to pending_record has to match signer(3), or the two halves would belong
  // to different owners. The keys are written in sorted order, as pending_record requires.
  const std::string tied = R"({"key_id":"early","n":1,"pubkey_ml_dsa_65_base64":")" + owner.pq_public_b64() + R"("})";
  const KeyRecord early_record = pending_record("early", 3, t0, tied);
  // The ML-DSA-65 half covers the signed text bound to the raw Ed25519 signature, so the record
  // has to be signed first and its signature decoded from base64.
  const std::string half = owner.pq_sign_b64(verify_core::bound_message(
      crypto::as_bytes(tied), *crypto::base64_decode(early_record.scrub_signature_classical)));
  // The later key goes in first, so a listing in insertion order would fail the check below.
  ASSERT_TRUE(dir.put_public_key(pending_record("late", 2, t0 + std::chrono::seconds(5))));
  ASSERT_TRUE(dir.put_public_key(early_record));
  auto pending = dir.list_hybrid_pending_keys(10);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].id, "early");  // oldest valid_from first
  EXPECT_EQ((*pending)[0].envelope.find("n")->number_text(), "1");
  EXPECT_EQ(dir.list_hybrid_pending_keys(1)->size(), 1u);
  // A half attaches only under the key the row's signed registration ties to its owner, and once.
  EXPECT_FALSE(dir.attach_key_pqc_signature("early", "pk", "sig"));
  // The half is genuine, but the signed envelope of "late" states no ML-DSA-65 key, so nothing
  // ties the owner's key to that row.
  EXPECT_FALSE(dir.attach_key_pqc_signature("late", owner.pq_public_b64(), half));
  ASSERT_EQ(dir.list_hybrid_pending_keys(10)->size(), 2u);
  ASSERT_TRUE(dir.attach_key_pqc_signature("early", owner.pq_public_b64(), half));
  // Unlike a repeated withdrawal, attaching the same half twice is an error even with identical
  // arguments.
  auto again = dir.attach_key_pqc_signature("early", owner.pq_public_b64(), half);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "conflicts with existing row: federation_keys row early is already PQC-complete");
  EXPECT_EQ(dir.attach_key_pqc_signature("none", "pk", "sig").error().message(),
            "invalid argument: federation_keys row none does not exist");
  ASSERT_EQ(dir.list_hybrid_pending_keys(10)->size(), 1u);
  auto early = **dir.lookup_public_key("early");
  EXPECT_TRUE(early.pqc_completed_at.has_value());
  // Attaching changes the row, so its stored hash has to be computed again; a hash left over from
  // the pending state would differ here.
  EXPECT_EQ(early.vazariv_row_hash, codec::key_record_row_hash(early));
  // Lookups by type and by identity count complete and pending keys alike: "early" is complete by
  // now, "late" is not.
  EXPECT_EQ(dir.list_keys_by_identity_type("agent")->size(), 2u);
  EXPECT_EQ(dir.list_keys_by_identity_type("agent")->front().key_id, "early");
  EXPECT_EQ(dir.lookup_keys_for_identity("shared-ref")->size(), 2u);
  EXPECT_EQ(dir.list_keys_by_identity_type("steward")->size(), 0u);
}

TEST(PendingKeys, Sqlite) {
  auto backend = store::open_sqlite_backend("sqlite::memory:", true);
  ASSERT_TRUE(backend) << backend.error();
  pending_rows(*directory_for(*backend));
}

TEST(CanonicalWithdrawals, Sqlite) {
  auto backend = store::open_sqlite_backend("sqlite::memory:", true);
  ASSERT_TRUE(backend) << backend.error();
  withdrawals(*directory_for(*backend));
}

TEST(CanonicalWithdrawals, Postgres) {
  const char* admin = std::getenv("RODAD_TEST_PG_ADMIN_DSN");
  if (!admin) GTEST_SKIP() << "RODAD_TEST_PG_ADMIN_DSN not set";
  // Declared outside the inner block so that the back-end is gone before the database object is
  // destroyed.
  test::PgDatabase db(admin, "withdrawals");
  {
    auto backend = store::open_postgres_backend(db.dsn());
    ASSERT_TRUE(backend) << backend.error();
    withdrawals(*directory_for(*backend));
    pending_rows(*directory_for(*backend));
  }
}

}  // namespace
}  // namespace rodad::federation
