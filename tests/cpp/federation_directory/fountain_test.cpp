// Consent revocations and held fountain content on both back-ends: which attestations revoke
// consent, the manifest read and its range checks, the held listing, the tiers of eviction, the
// hard delete, and one corpus kind per content_id.
#include <gtest/gtest.h>

#include "both_backends.h"

namespace rodad::federation {
namespace {

// A one-byte blob literal of the dialect.
std::string blob(bool pg) { return pg ? "'\\x00'::bytea" : "X'00'"; }

// Writes the row with plain SQL, so the signatures can be dummies. The arguments are spliced in
// unescaped and must not contain a single quote. The version is fixed at 1 and the symbol size at
// 100, which the byte counts in the listing test rely on.
void manifest(const test::Exec& exec, const std::string& id, const std::string& kind, int n, int k, int m,
              const std::string& publisher = "pub", const std::string& admitted = "2026-01-01T00:00:00+00:00",
              const std::string& envelope = R"({"cohort_scope":"family:f1"})") {
  exec("INSERT INTO {s}content_manifest (content_id, corpus_kind, manifest_version, n_source, k_repair, symbol_size, "
       "original_content_length, min_viable_symbols, symbol_hashes, envelope, signature, signature_ml_dsa_65, "
       "pqc_key_id, admitted_at) VALUES ('" +
       id + "', '" + kind + "', 1, " + std::to_string(n) + ", " + std::to_string(k) + ", 100, 1000, " +
       std::to_string(m) + ", '[\"aa\",\"bb\"]', '" + envelope + "', 's', 'sp', '" + publisher + "', '" + admitted +
       "')");
}

// Symbols 0..count-1; priorities cycle through `priorities`.
void symbols(const test::Exec& exec, bool pg, const std::string& id, int count, std::vector<int> priorities = {0}) {
  // The index wraps around, so the list may be shorter than count but never empty. With {3, 1} the
  // symbols 0, 1, 2 get priorities 3, 1, 3.
  for (int i = 0; i < count; ++i)
    exec("INSERT INTO {s}content_symbols (content_id, symbol_id, retention_priority, symbol_bytes) VALUES ('" + id +
         "', " + std::to_string(i) + ", " + std::to_string(priorities[i % priorities.size()]) + ", " + blob(pg) + ")");
}

// Returns how many symbols were deleted. After an error it returns 999, which no caller expects,
// so the comparison in the caller fails as well.
std::uint64_t evict(FederationDirectory& dir, const std::string& id, FountainTier tier) {
  auto r = dir.evict_fountain_content_to_tier(id, "doc", tier);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : 999;
}

// The steps build on each other: the sets stored by the loop, c0 above all, are used again by the
// hard delete at the end.
void tiers(FederationDirectory& dir, const test::Exec& exec, bool pg) {
  // n = 10, k = 4, m = 6, all 14 stored: each tier from a fresh set.
  struct Case {
    FountainTier tier;
    std::uint64_t deleted;
  };
  // Of 14 symbols, full keeps all, t2 keeps n = 10, t3 keeps 8, halfway between n and m, t4 keeps
  // m = 6, and t5 keeps none. The second number is what has to go, for example 14 - 8 = 6.
  const Case cases[] = {{FountainTier::full, 0}, {FountainTier::t2, 4}, {FountainTier::t3, 6},
                        {FountainTier::t4, 8},   {FountainTier::t5, 14}};
  int i = 0;
  for (const auto& c : cases) {
    const std::string id = "c" + std::to_string(i++);
    manifest(exec, id, "doc", 10, 4, 6);
    symbols(exec, pg, id, 14);
    EXPECT_EQ(evict(dir, id, c.tier), c.deleted) << id;
  }
  // The arguments after the tier are n, k and m. Halfway between 7 and 6 is 6.5, which rounds down
  // to 6.
  EXPECT_EQ(fountain_tier_keep(FountainTier::t3, 7, 0, 6), 6u);
  // Halfway between 7 and 9 would be 8, but with k = 0 only 7 symbols exist, so the result stays
  // at 7.
  EXPECT_EQ(fountain_tier_keep(FountainTier::t3, 7, 0, 9), 7u);
  EXPECT_EQ(fountain_tier_keep(FountainTier::t3, 10, 0, 6), 8u);

  // The highest priorities go first; among equals the higher symbol ids.
  manifest(exec, "p", "doc", 4, 2, 2);
  // Symbols 0 to 5 get these priorities in turn. With m = 2, t4 has to drop four: 2 and 0
  // (priority 3), then 5 (priority 2), then 4, which shares priority 1 with symbol 1 but has the
  // higher id.
  symbols(exec, pg, "p", 6, {3, 1, 3, 0, 1, 2});
  EXPECT_EQ(evict(dir, "p", FountainTier::t4), 4u);  // keeps symbol 3 (0) and symbol 1 (1)
  auto held = dir.list_held_fountain_content("pub");
  ASSERT_TRUE(held);
  // Then t2 keeps more than is stored: nothing goes.
  EXPECT_EQ(evict(dir, "p", FountainTier::t2), 0u);
  // Removes exactly the two expected survivors by id. Since t5 deletes whatever is left, a count
  // of 0 next proves that no other symbol had stayed.
  exec("DELETE FROM {s}content_symbols WHERE content_id = 'p' AND symbol_id IN (1, 3)");
  EXPECT_EQ(evict(dir, "p", FountainTier::t5), 0u) << "only symbols 1 and 3 should have stayed";

  // Without a manifest of that kind nothing is deleted, even where symbols exist.
  symbols(exec, pg, "orphan", 3);
  EXPECT_EQ(evict(dir, "orphan", FountainTier::t5), 0u);
  EXPECT_EQ(dir.evict_fountain_content_hard_delete("orphan", "doc").value(), 0u);
  // The symbols of c0 exist, but its manifest is of kind "doc", so asking under another kind
  // deletes nothing.
  EXPECT_EQ(dir.evict_fountain_content_hard_delete("c0", "other-kind").value(), 0u);
  // The full tier left c0 untouched, so all 14 symbols are still there. The count covers symbols
  // only, not the manifest.
  EXPECT_EQ(dir.evict_fountain_content_hard_delete("c0", "doc").value(), 14u);
  EXPECT_TRUE(*dir.read_content_manifest("c0", "doc"));  // kept as provenance
}

// The listing runs from the newest admission to the oldest, with content_id breaking ties. "b" is
// stored before "a", so insertion order would not pass.
void held_listing(FederationDirectory& dir, const test::Exec& exec, bool pg) {
  manifest(exec, "b", "doc", 4, 2, 3, "pub", "2026-01-02T00:00:00+00:00");
  manifest(exec, "a", "doc", 4, 2, 3, "pub", "2026-01-02T00:00:00+00:00", "{}");
  // With min_viable_symbols at 0 and no symbols stored, this is the boundary case of
  // recoverability: 0 held, 0 needed.
  manifest(exec, "z", "doc", 4, 2, 0, "pub", "2026-01-01T00:00:00+00:00");
  // Has another pqc_key_id, the column the listing selects by, so it must not appear.
  manifest(exec, "x", "doc", 4, 2, 3, "someone-else");
  symbols(exec, pg, "b", 3);
  symbols(exec, pg, "a", 2);
  auto held = dir.list_held_fountain_content("pub");
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_EQ(held->size(), 3u);
  EXPECT_EQ((*held)[0].content_id, "a");
  EXPECT_EQ((*held)[1].content_id, "b");
  EXPECT_EQ((*held)[2].content_id, "z");
  // Two symbols held against the three needed: not recoverable. "b" holds exactly three and is.
  EXPECT_EQ((*held)[0].held_symbols, 2u);
  EXPECT_FALSE((*held)[0].recoverable);
  // The scope is read from the envelope, and that of "a" is an empty object.
  EXPECT_FALSE((*held)[0].cohort_scope);
  EXPECT_EQ((*held)[1].held_symbols, 3u);
  // Three held symbols of 100 bytes each, not the original content length of 1000.
  EXPECT_EQ((*held)[1].content_bytes, 300u);
  EXPECT_TRUE((*held)[1].recoverable);
  EXPECT_EQ((*held)[1].cohort_scope, std::optional<std::string>("family:f1"));
  EXPECT_EQ((*held)[2].held_symbols, 0u);
  EXPECT_TRUE((*held)[2].recoverable);  // nothing is needed
  EXPECT_EQ((*held)[2].admitted_at, "2026-01-01T00:00:00+00:00");

  auto m = dir.read_content_manifest("b", "doc");
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->symbol_hashes, (std::vector<std::string>{"aa", "bb"}));
  EXPECT_EQ((*m)->n_source, 4u);
  EXPECT_EQ((*m)->pqc_key_id, "pub");
  EXPECT_FALSE(*dir.read_content_manifest("b", "other"));

  // One above 65535, the largest u16. The eviction reads the manifest before it deletes, so the
  // bad value comes back as an error. This step is last because the row cannot be read afterwards.
  exec("UPDATE {s}content_manifest SET manifest_version = 65536 WHERE content_id = 'b'");
  auto damaged = dir.evict_fountain_content_to_tier("b", "doc", FountainTier::t5);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(), "backend: backend: read content_manifest: manifest_version out of u16 range");
}

// A second corpus kind under one content_id would share, and so overwrite or evict, the first
// kind's symbols: the store refuses it.
void one_kind(FederationDirectory&, const test::Exec& exec, bool) {
  // No result set can be read through exec here, so the outcome is carried by the statements
  // themselves: each one depends on what the one before it left in the tables.
  manifest(exec, "c", "doc", 4, 2, 3);
  // ON CONFLICT DO NOTHING turns the refusal of the second kind into a statement that succeeds
  // without storing a row.
  const std::string sql =
      "INSERT INTO {s}content_manifest (content_id, corpus_kind, manifest_version, n_source, k_repair, symbol_size, "
      "original_content_length, min_viable_symbols, symbol_hashes, envelope, signature, signature_ml_dsa_65, "
      "pqc_key_id, admitted_at) VALUES ('c', 'image', 1, 4, 2, 100, 1000, 3, '[]', '{}', 's', 'sp', 'pub', '2026-01-01T00:00:00+00:00') ON CONFLICT DO NOTHING";
  exec(sql);
  // Holds 1 if the second kind was refused and 2 if it was stored. The count is saved in a table
  // so that the delete below can test it.
  exec("CREATE TABLE {s}kinds_probe AS SELECT COUNT(*) AS n FROM {s}content_manifest WHERE content_id = 'c'");
  // If both kinds had been stored, nothing would be deleted, and the plain insert that follows
  // would collide with the "doc" row still there.
  exec("DELETE FROM {s}content_manifest WHERE content_id = 'c' AND (SELECT n FROM {s}kinds_probe) = 1");
  // The probe removed the manifest only when one kind was stored.
  exec("INSERT INTO {s}content_manifest (content_id, corpus_kind, manifest_version, n_source, k_repair, symbol_size, "
       "original_content_length, min_viable_symbols, symbol_hashes, envelope, signature, signature_ml_dsa_65, "
       "pqc_key_id, admitted_at) VALUES ('c', 'doc', 1, 4, 2, 100, 1000, 3, '[]', '{}', 's', 'sp', 'pub', '2026-01-01T00:00:00+00:00')");
}

// The rule is spliced in without quotes, so callers pass "NULL" or a number as SQL text. The
// signature and row hash are dummies, and one time serves as both asserted_at and scrub_timestamp.
void attestation(const test::Exec& exec, bool pg, const std::string& id, const std::string& type,
                 const std::string& rule, const std::string& dimension, const std::string& at) {
  exec("INSERT INTO {s}federation_attestations (attestation_id, attesting_key_id, attested_key_id, attestation_type, "
       "asserted_at, attestation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
       "scrub_timestamp, vazariv_row_hash, withdraws_admission_rule) VALUES ('" +
       id + "', 'by', 'about', '" + type + "', '" + at + "', '{\"dimension\":\"" + dimension + "\"}', " + blob(pg) +
       ", 'sig', 'by', '" + at + "', 'h', " + rule + ")");
}

// A revocation is either a withdrawal admitted under rule 3 or an attestation whose dimension is a
// revoked consent state. Rows 1 and 5 are near misses: a withdrawal under rule 1, and a consent
// state that was given.
void consent(FederationDirectory& dir, const test::Exec& exec, bool pg) {
  // The attestations name these two keys, so they are registered first.
  test::register_key(dir, "by", 50);
  test::register_key(dir, "about", 51);
  const std::string t0 = "2026-01-01T00:00:00+00:00", t1 = "2026-01-02T00:00:00+00:00";
  attestation(exec, pg, "00000000-0000-4000-8000-000000000001", "withdraws", "1", "x", t1);  // own withdrawal
  attestation(exec, pg, "00000000-0000-4000-8000-000000000002", "withdraws", "3", "x", t0);
  attestation(exec, pg, "00000000-0000-4000-8000-000000000003", "vouches", "NULL", "consent:state:revoked:v2", t1);
  attestation(exec, pg, "00000000-0000-4000-8000-000000000005", "vouches", "NULL", "consent:state:given", t1);
  // Shortens each id to its last character, index 35 of a 36-character UUID. A failed listing
  // becomes a list holding the error text, so the mismatch prints the reason.
  const auto ids = [](const FedResult<std::vector<codec::Attestation>>& r) {
    std::vector<std::string> out;
    if (!r) return std::vector<std::string>{r.error().message()};
    for (const auto& a : *r) out.push_back(a.attestation_id.substr(35));
    std::sort(out.begin() + 1, out.end());  // rows sharing asserted_at come in no fixed order
    return out;
  };
  // Row 3 was asserted a day after row 2 and comes first.
  EXPECT_EQ(ids(dir.list_consent_revocations(std::nullopt)), (std::vector<std::string>{"3", "2"}));
  // The bound is inclusive.
  EXPECT_EQ(ids(dir.list_consent_revocations(test::T0 + std::chrono::hours(24))), (std::vector<std::string>{"3"}));
}

// The check is a template argument, not a captured value, so the lambdas need no capture. The flag
// passed on tells the check which blob literal to write.
template <void (*F)(FederationDirectory&, const test::Exec&, bool)>
void both(std::string_view tag) {
  test::on_sqlite([](FederationDirectory& d, const test::Exec& e) { F(d, e, false); });
  test::on_postgres([](FederationDirectory& d, const test::Exec& e) { F(d, e, true); }, tag);
}

TEST(FountainContent, EvictionTiers) { both<tiers>("fc_tiers"); }
TEST(FountainContent, HeldListingAndManifest) { both<held_listing>("fc_held"); }
TEST(FountainContent, OneCorpusKindPerContentId) { both<one_kind>("fc_kind"); }
TEST(ConsentRevocations, Listing) { both<consent>("consent_list"); }

}  // namespace
}  // namespace rodad::federation
