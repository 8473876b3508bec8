// Revocation and attestation rows as the decoders read them back on both back-ends, including
// rows damaged behind the store's back.
#include "codec/row_hash.h"
#include "crypto/uuid.h"
#include "directory_support.h"

namespace rodad::federation {
namespace {

using namespace std::chrono_literals;
using test::Backend;
using test::Signer;

const Signer kKey(31);

codec::Revocation revocation(codec::Instant ts) {
  codec::Revocation r;
  r.revocation_id = crypto::uuid_to_string(crypto::uuid_v4());
  r.revoked_key_id = "key";
  r.revoking_key_id = "key";
  r.revoked_at = r.effective_at = r.scrub_timestamp = ts;
  r.revocation_envelope =
      *json::parse(R"({"why":"retired","id":")" + r.revocation_id + R"(","revoked_key_id":"key"})");
  r.original_content_hash = Signer::content_hash(r.revocation_envelope);
  r.scrub_signature_classical = kKey.classical(r.revocation_envelope);
  r.scrub_key_id = "key";
  return r;
}

TEST(DirectoryRows, RevocationRows) {
  test::on_both("rows_revocations", [](Backend& b) {
    FederationDirectory& dir = *b.dir;
    ASSERT_TRUE(dir.put_public_key(kKey.key_record("key")));
    const codec::Instant t0 = test::now_micros() - 1h;
    auto plain = revocation(t0);
    auto eu = revocation(t0 + 1s);
    eu.observed_region = "eu";
    eu.reason = "lost";
    // Pending rows, admitted as the rows of the key that completes them.
    ASSERT_TRUE(dir.put_revocation(plain, "key"));
    ASSERT_TRUE(dir.put_revocation(eu, "key"));
    auto rows = dir.revocations_for("key");
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].observed_region, "eu");
    EXPECT_EQ((*rows)[0].reason, std::optional<std::string>("lost"));
    EXPECT_FALSE((*rows)[1].reason);
    plain.vazariv_row_hash = codec::revocation_row_hash(plain);
    EXPECT_EQ((*rows)[1], plain);  // every field as written
    EXPECT_TRUE(dir.list_hybrid_pending_revocations(-1));

    if (b.postgres) return;  // the json column refuses text that is not JSON
    ASSERT_EQ(b.raw_sql("UPDATE federation_revocations SET revocation_envelope = '{' WHERE revocation_id = '" +
                        plain.revocation_id + "'"),
              "");
    auto broken = dir.revocations_for("key");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().message().starts_with(
        "backend: revocations_for: Conversion error from type Text at index: 6, "))
        << broken.error().message();
    auto pending = dir.list_hybrid_pending_revocations(-1);
    ASSERT_FALSE(pending);
    EXPECT_TRUE(pending.error().message().starts_with("backend: revocation_envelope decode: "))
        << pending.error().message();
    // A stored time that does not parse fails the read, naming the column, rather than reading as now.
    ASSERT_EQ(b.raw_sql("UPDATE federation_revocations SET revocation_envelope = '{}', effective_at = 'soon' WHERE "
                        "revocation_id = '" + plain.revocation_id + "'"),
              "");
    auto bad_time = dir.revocations_for("key");
    ASSERT_FALSE(bad_time);
    EXPECT_NE(bad_time.error().message().find("effective_at"), std::string::npos) << bad_time.error().message();
  });
}

TEST(DirectoryRows, AttestationRows) {
  test::on_both("rows_attestations", [](Backend& b) {
    FederationDirectory& dir = *b.dir;
    ASSERT_TRUE(dir.put_public_key(kKey.key_record("key")));
    LocalAttestationInput in;
    in.attesting_key_id = "key";
    in.attestation_type = "notes";
    in.attestation_envelope = *json::parse(R"({"dimension":"memory:v1"})");
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
      auto id = dir.attestation_insert_local(in);
      ASSERT_TRUE(id) << id.error().message();
      ids.push_back(*id);
    }
    const std::string table = b.postgres ? "reruzuver.federation_attestations" : "federation_attestations";
    auto update = [&](const std::string& set, const std::string& id) {
      return b.raw_sql("UPDATE " + table + " SET " + set + " WHERE attestation_id = '" + id + "'");
    };
    // Values the store never writes, read as the decoders define.
    ASSERT_EQ(update(b.postgres ? "weight = 0.25, withdraws_admission_rule = 3" : "weight = 3, withdraws_admission_rule = 3",
                     ids[0]),
              "");
    auto first = **dir.get_attestation(ids[0]);
    EXPECT_EQ(first.weight, std::optional<double>(b.postgres ? 0.25 : 3.0));
    EXPECT_EQ(first.withdraws_admission_rule, std::optional<std::uint8_t>(3));
    EXPECT_EQ(first.tier, "local");
    EXPECT_EQ(first.attestation_type, "notes");

    // One damaged row fails the whole listing.
    ASSERT_EQ(update(b.postgres ? "subject_key_ids = '[1]'::jsonb" : "subject_key_ids = '[1]'", ids[1]), "");
    auto bad = dir.get_attestation(ids[1]);
    ASSERT_FALSE(bad);
    const std::string expected = b.postgres ? "backend: get_attestation: subject_key_ids decode: "
                                            : "backend: get_attestation: Conversion error from type Text at index: 0, ";
    EXPECT_TRUE(bad.error().message().starts_with(expected)) << bad.error().message();
    ASSERT_TRUE(dir.promote_attestation(ids[0], kKey.classical(in.attestation_envelope), std::nullopt,
                                        Signer::content_hash(in.attestation_envelope), "key", test::now_micros()));
    ASSERT_TRUE(dir.promote_attestation(ids[2], kKey.classical(in.attestation_envelope), std::nullopt,
                                        Signer::content_hash(in.attestation_envelope), "key", test::now_micros()));
    EXPECT_EQ(dir.list_attestations_by("key")->size(), 2u);
    ASSERT_EQ(update("tier = 'federation', scrub_signature_classical = 'x'", ids[1]), "");
    auto listed = dir.list_attestations_by("key");
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().message().starts_with(b.postgres ? "backend: list_attestations_by: subject_key_ids decode: "
                                                                : "backend: list_attestations_by: Conversion error"))
        << listed.error().message();

    if (b.postgres) return;
    ASSERT_EQ(update("subject_key_ids = '[]', attestation_envelope = '{'", ids[1]), "");
    auto envelope = dir.get_attestation(ids[1]);
    ASSERT_FALSE(envelope);
    EXPECT_TRUE(envelope.error().message().starts_with(
        "backend: get_attestation: Conversion error from type Text at index: 7, "))
        << envelope.error().message();
    auto pending = dir.list_hybrid_pending_attestations(-1);
    ASSERT_FALSE(pending);
    EXPECT_TRUE(pending.error().message().starts_with("backend: attestation_envelope decode: "))
        << pending.error().message();
  });
}

}  // namespace
}  // namespace rodad::federation
