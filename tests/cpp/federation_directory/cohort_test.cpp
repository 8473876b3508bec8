// The live encryption keys of an occurrence, on SQLite and (when RODAD_TEST_PG_ADMIN_DSN names a
// server) on PostgreSQL. Occurrences and their revocations are written straight into the tables.
#include <gtest/gtest.h>

#include <string>

#include "both_backends.h"
#include "federation/directory/cohort.h"

namespace rodad::federation {
namespace {

void live_keys(FederationDirectory& dir, const test::Exec& exec) {
  std::uint8_t tag = 1;
  for (const char* k : {"ident", "live", "bare", "expired", "revoked", "later"}) test::register_key(dir, k, tag++);
  auto occurrence = [&](const char* occ, const char* valid_until, bool keys) {
    exec(std::string("INSERT INTO {s}federation_identity_occurrences (identity_key_id, occurrence_key_id, "
                     "device_class, asserted_at, valid_until, pubkey_x25519_base64, pubkey_ml_kem_768_base64, "
                     "vazariv_row_hash) VALUES ('ident', '") +
         occ + "', 'server', '2026-01-01T00:00:00+00:00', " + valid_until + ", " + (keys ? "'x', 'm'" : "NULL, NULL") +
         ", 'h')");
  };
  occurrence("live", "NULL", true);
  occurrence("bare", "NULL", false);
  occurrence("expired", "'2026-01-02T00:00:00+00:00'", true);
  occurrence("revoked", "NULL", true);
  occurrence("later", "NULL", true);
  for (const auto& [occ, effective] : {std::pair{"revoked", "2026-01-01T00:00:00+00:00"},
                                       std::pair{"later", "2200-01-01T00:00:00+00:00"}})
    exec(std::string("INSERT INTO {s}federation_identity_occurrence_revocations (identity_key_id, occurrence_key_id, "
                     "revoked_at, effective_at, vazariv_row_hash) VALUES ('ident', '") +
         occ + "', '2026-01-01T00:00:00+00:00', '" + effective + "', 'h')");
  auto ask = [&](const char* occ) {
    auto r = cohort::lookup_identity_for_occurrence_active(dir, occ);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::nullopt;
  };
  EXPECT_EQ(ask("live"), (codec::EncryptionPubkeys{"x", "m"}));
  // A revocation of another occurrence of the same identity, not yet in effect, changes nothing.
  EXPECT_EQ(ask("later"), (codec::EncryptionPubkeys{"x", "m"}));
  for (const char* absent : {"bare", "expired", "revoked", "unknown"}) EXPECT_EQ(ask(absent), std::nullopt) << absent;
}

TEST(Cohort, LiveEncryptionKeysOfAnOccurrence) {
  test::on_sqlite(live_keys);
  test::on_postgres(live_keys, "occurrence_live_keys");
}

}  // namespace
}  // namespace rodad::federation
