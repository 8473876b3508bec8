/*
 * Appends signed entries to a tenant's audit log and checks what the transparency reads say about
 * it: size, root, leaves, inclusion proofs and consistency proofs. append_entries returns leaf
 * hashes computed from the entries themselves, so the stored tree is compared with one built
 * independently of the store. The same checks run on SQLite and, when an admin DSN is set in the
 * environment, on PostgreSQL, so both must give equal values and error texts.
 */
#include <gtest/gtest.h>
#include <cstdlib>

#include "audit/audit.h"
#include "crypto/ed25519.h"
#include "crypto/encoding.h"
#include "crypto/uuid.h"
#include "store/postgres_backend.h"
#include "store/sqlite_backend.h"
#include "support/pg_database.h"

namespace rodad::audit {
namespace {

// Heads need a signature record, not a real one, for these reads.
const TreeHeadSigner kSigner = [](crypto::ByteView) -> std::expected<codec::HybridSignature, std::string> {
  codec::HybridSignature s;
  s.classical.public_key = crypto::Bytes(32, 7);
  return s;
};

// Each call starts a new chain at sequence 1 with 32 zero bytes as the previous hash, so the
// tenant's log must be empty beforehand.
std::vector<Hash32> append_entries(const store::BackendDispatch& b, const std::string& tenant, int n) {
  const std::array<std::uint8_t, 32> seed{1, 2, 3};
  const auto public_key = crypto::ed25519_public_from_seed(seed);
  std::vector<Hash32> leaves;
  crypto::Bytes prev(32, 0);
  for (int seq = 1; seq <= n; ++seq) {
    AuditEntry e;
    e.entry_id = crypto::uuid_to_string(crypto::uuid_v4());
    e.sequence_number = seq;
    e.tenant_id = tenant;
    e.actor_id = crypto::base64_encode(public_key);
    e.action_type = "system_event";
    e.subject_kind = "trace";
    e.subject_id = "s";
    e.prev_hash = prev;
    e.recorded_at = codec::Instant(std::chrono::microseconds(1'700'000'000'000'000LL + seq));
    // The hash is computed once the fields above are set, and the entry is signed after its hash
    // is stored in it. The hash then becomes prev_hash of the next entry.
    const Hash32 h = compute_entry_hash(e);
    e.entry_hash.assign(h.begin(), h.end());
    const std::string form = canonical_for_signing(e);
    e.signature = crypto::base64_encode(crypto::ed25519_sign(seed, crypto::as_bytes(form)));
    leaves.push_back(leaf_hash_of(canonical_for_hash(e)));
    prev = e.entry_hash;
    auto done = record_entry(b, kSigner, e);
    EXPECT_TRUE(done) << done.error().message();
  }
  return leaves;
}

void proofs(const store::BackendDispatch& b) {
  // An empty log is not an error: it has size 0, an all-zero root and no leaf at index 0.
  EXPECT_EQ(*transparency_tree_size(b, "t"), 0u);
  EXPECT_EQ(*transparency_root(b, "t"), Hash32{});
  EXPECT_FALSE(*transparency_get(b, "t", 0));
  const auto leaves = append_entries(b, "t", 5);
  EXPECT_EQ(*transparency_tree_size(b, "t"), 5u);
  EXPECT_EQ(*transparency_root(b, "t"), verify::merkle_tree_hash(leaves));
  EXPECT_EQ(**transparency_leaf_hash_at(b, "t", 4), leaves[4]);
  auto leaf = transparency_get(b, "t", 2);
  ASSERT_TRUE(leaf && *leaf);
  // Leaves are counted from 0 and entries from 1, so leaf 2 holds entry 3.
  EXPECT_EQ((*leaf)->chain_event_id, 3);
  EXPECT_EQ((*leaf)->entry.sequence_number, 3);
  EXPECT_FALSE(*transparency_get(b, "t", 5));
  // 2^63 is one more than a signed 64-bit index can hold. It is refused, whereas index 5, merely
  // past the end, is reported as absent.
  EXPECT_EQ(transparency_get(b, "t", std::uint64_t(1) << 63).error().message(),
            "transparency storage error: index exceeds i64 range");
  for (std::uint64_t i = 0; i < 5; ++i) {
    auto p = transparency_inclusion_proof(b, "t", i);
    ASSERT_TRUE(p);
    EXPECT_TRUE(verify::verify_audit_path(p->leaf_hash, i, 5, p->siblings, p->root));
  }
  EXPECT_EQ(transparency_inclusion_proof(b, "t", 5).error().message(), "index 5 out of range (tree_size=5)");
  for (std::uint64_t old_size = 1; old_size <= 5; ++old_size) {
    auto c = transparency_consistency_proof(b, "t", old_size, 5);
    ASSERT_TRUE(c);
    // The old root is recomputed from the first old_size leaves. The last round, 5 to 5, compares
    // the tree with itself.
    const std::span<const Hash32> first(leaves.data(), old_size);
    EXPECT_TRUE(verify::verify_consistency(old_size, 5, c->proof_hashes, verify::merkle_tree_hash(first),
                                           verify::merkle_tree_hash(leaves)));
  }
  // The old root over leaves 0 and 1 is the left subtree of the three-leaf tree, so leaf 2 is all
  // the proof has to supply.
  auto c23 = transparency_consistency_proof(b, "t", 2, 3);
  ASSERT_TRUE(c23);
  EXPECT_EQ(c23->proof_hashes, std::vector<Hash32>{leaves[2]});
  EXPECT_EQ(transparency_consistency_proof(b, "t", 0, 3).error().message(),
            "invalid consistency-proof range: from=0 to=3 (tree_size=5)");
  EXPECT_EQ(transparency_consistency_proof(b, "t", 1, 6).error().message(),
            "invalid consistency-proof range: from=1 to=6 (tree_size=5)");
  // Another tenant's log is numbered on its own.
  append_entries(b, "u", 3);
  auto three = transparency_inclusion_proof(b, "u", 2);
  ASSERT_TRUE(three);
  // In a tree of three, leaf 2 is joined directly to the hash of the pair on its left, hence a
  // single sibling.
  ASSERT_EQ(three->siblings.size(), 1u);
  EXPECT_EQ(three->siblings[0].side, verify::AuditStep::SIBLING_LEFT);
}

TEST(TransparencyReads, Sqlite) {
  auto backend = store::open_sqlite_backend("sqlite::memory:", true);
  ASSERT_TRUE(backend) << backend.error();
  proofs(*backend);
}

TEST(TransparencyReads, Postgres) {
  const char* admin = std::getenv("RODAD_TEST_PG_ADMIN_DSN");
  if (!admin) GTEST_SKIP() << "RODAD_TEST_PG_ADMIN_DSN not set";
  test_support::PgDatabase db(admin, "audit");
  {
    // The inner block destroys the backend before db goes out of scope.
    auto backend = store::open_postgres_backend(db.dsn());
    ASSERT_TRUE(backend) << backend.error();
    proofs(*backend);
  }
}

}  // namespace
}  // namespace rodad::audit
