// The signed records of a key for replication, on SQLite and (when RODAD_TEST_PG_ADMIN_DSN names
// a server) on PostgreSQL. Rows no operation writes unchecked are written straight into the tables.
#include <gtest/gtest.h>

#include <string>

#include "both_backends.h"
#include "federation/directory/signed_records.h"

namespace rodad::federation {
namespace {

using K = codec::SignedRecordKind;

std::vector<std::string> texts(const codec::ReplicatedRecordValues& items, K kind, std::string_view member) {
  std::vector<std::string> out;
  for (const auto& [value, k] : items) {
    EXPECT_EQ(k, kind);  // every item carries the kind asked for
    const auto* m = value.find(member);
    out.push_back(m && m->is_string() ? m->as_string() : "?");
  }
  return out;
}

codec::ReplicatedRecordValues list(FederationDirectory& dir, K kind, std::string_view subject) {
  auto r = list_signed_records(dir, kind, subject);
  EXPECT_TRUE(r) << r.error().message();
  return r ? std::move(*r) : codec::ReplicatedRecordValues{};
}

void records(FederationDirectory& dir, const test::Exec& exec, bool pg) {
  std::uint8_t tag = 1;
  for (const char* k : {"ident", "occ-b", "occ-a", "peer", "other"}) test::register_key(dir, k, tag++);
  EXPECT_TRUE(list(dir, K::key_record, "unknown").empty());
  EXPECT_EQ(texts(list(dir, K::key_record, "peer"), K::key_record, "key_id"), std::vector<std::string>{"peer"});

  auto attestation = [&](const std::string& id, const char* by, const char* about, const char* tier) {
    exec("INSERT INTO {s}federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
         "attestation_type, asserted_at, attestation_envelope, original_content_hash, scrub_signature_classical, "
         "scrub_key_id, scrub_timestamp, vazariv_row_hash, tier) VALUES ('" + id + "', '" + by + "', '" + about +
         "', 'scores', '2026-01-01T00:00:00+00:00', '{\"dimension\":\"d:v1\"}', " +
         (pg ? "'\\x00'::bytea" : "X'00'") + ", 'sig', '" + by + "', '2026-01-01T00:00:00+00:00', 'h', '" + tier +
         "')");
  };
  const std::string prefix = "00000000-0000-4000-8000-00000000000";
  attestation(prefix + "1", "other", "peer", "federation");
  attestation(prefix + "2", "other", "peer", "local");
  attestation(prefix + "3", "peer", "other", "federation");
  EXPECT_EQ(texts(list(dir, K::attestation, "peer"), K::attestation, "attestation_id"),
            std::vector<std::string>{prefix + "1"});

  for (const auto& [occ, effective] : {std::pair{"occ-b", "2026-01-01T00:00:00+00:00"},
                                       std::pair{"occ-a", "2200-01-01T00:00:00+00:00"}})
    exec(std::string("INSERT INTO {s}federation_identity_occurrence_revocations (identity_key_id, occurrence_key_id, "
                     "revoked_at, effective_at, vazariv_row_hash) VALUES ('ident', '") +
         occ + "', '2026-01-01T00:00:00+00:00', '" + effective + "', 'h')");
  EXPECT_EQ(texts(list(dir, K::identity_occurrence_revocation, "ident"), K::identity_occurrence_revocation,
                  "occurrence_key_id"),
            (std::vector<std::string>{"occ-a", "occ-b"}));

  // An occurrence stored without its signed material is not replicated.
  exec("INSERT INTO {s}federation_identity_occurrences (identity_key_id, occurrence_key_id, device_class, "
       "asserted_at, vazariv_row_hash) VALUES ('ident', 'occ-a', 'server', '2026-01-01T00:00:00+00:00', 'h')");
  EXPECT_TRUE(list(dir, K::identity_occurrence, "ident").empty());
  EXPECT_TRUE(list(dir, K::transport_destination, "occ-a").empty());
}

TEST(SignedRecords, ListsWhatIsStoredForTheKindAsked) {
  test::on_sqlite([](FederationDirectory& d, const test::Exec& e) { records(d, e, false); });
  test::on_postgres([](FederationDirectory& d, const test::Exec& e) { records(d, e, true); }, "signed_records");
}

}  // namespace
}  // namespace rodad::federation
