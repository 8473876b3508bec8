// Writer admission inside the ingest pipeline, on SQLite and (when RODAD_TEST_PG_ADMIN_DSN names a
// server) on PostgreSQL: the directory is asked for the writer's groups at most once per batch,
// not once per row, and again for the next batch. The store is wrapped to count what it is asked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "federation/directory/postgres_store.h"
#include "federation/directory/sqlite_store.h"
#include "crypto/ed25519.h"
#include "crypto/hash.h"
#include "keyring/software_signer.h"
#include "support/pg_database.h"
#include "traces/ingest.h"

namespace rodad::traces {
namespace {

using federation::FedResult;

// Counts the reads writer admission makes, then lets the store answer them.
template <class Store>
class Counting : public Store {
 public:
  using Store::Store;
  std::atomic<int> identities{0}, families{0}, communities{0};

  FedResult<std::optional<codec::IdentityOccurrence>> lookup_identity_for_occurrence(std::string_view k) override {
    ++identities;
    return Store::lookup_identity_for_occurrence(k);
  }
  FedResult<std::vector<codec::Family>> list_families_for_member(std::string_view m) override {
    ++families;
    return Store::list_families_for_member(m);
  }
  FedResult<std::vector<codec::Community>> list_communities_for_member(std::string_view m) override {
    ++communities;
    return Store::list_communities_for_member(m);
  }
};

constexpr std::string_view WRITER = "writer-key";

// A pre-verified 2.7.9 batch of `traces` traces of two steps each, all of one scope and target.
std::string batch(int traces, std::string_view scope, std::string_view target, std::string_view tag) {
  std::string events;
  for (int i = 0; i < traces; ++i) {
    const std::string id = fmt::format("{}-{}", tag, i);
    std::string steps;
    for (int s = 0; s < 2; ++s)
      steps += fmt::format(R"({}{{"component_type":"observation","event_type":"THOUGHT_START",)"
                           R"("timestamp":"2026-03-01T10:00:0{}Z","data":{{"n":{},"attempt_index":0}}}})",
                           s ? "," : "", s, s);
    events += fmt::format(
        R"({}{{"event_type":"complete_trace","trace_level":"generic","trace":{{"trace_id":"{}","thought_id":"th-{}",)"
        R"("task_id":null,"agent_id_hash":"ab12","started_at":"2026-03-01T10:00:00Z",)"
        R"("completed_at":"2026-03-01T10:00:09Z","trace_level":"generic","trace_schema_version":"2.7.9",)"
        R"("deployment_profile":{{"agent_role":"a","agent_template":"t","deployment_domain":"d",)"
        R"("deployment_type":"production","deployment_trust_mode":"standard"}},"components":[{}],)"
        R"("signature":"AAAA","signature_key_id":"agent","cohort_scope":"{}","cohort_target_id":"{}"}}}})",
        i ? "," : "", id, id, steps, scope, target);
  }
  return R"({"events":[)" + events +
         R"(],"batch_timestamp":"2026-03-01T10:01:00Z","consent_timestamp":"2026-03-01T09:00:00Z",)"
         R"("trace_level":"generic","trace_schema_version":"2.7.9"})";
}

template <class Store>
void admission_reads(Counting<Store>& dir, const store::BackendDispatch& backend) {
  // The writer's key must be registered to be a family member; the family's key need not be.
  codec::KeyRecord writer;
  {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(7);
    const std::string canonical = R"({"identity_type":"user","k":"writer-key","key_id":"writer-key"})";
    writer.key_id = WRITER;
    writer.pubkey_ed25519_base64 = crypto::base64_encode(crypto::ed25519_public_from_seed(seed));
    writer.algorithm = "hybrid";
    writer.identity_type = "user";
    writer.identity_ref = "ref";
    writer.valid_from = codec::truncate_to_micros(time::now()) - std::chrono::hours(1);
    writer.registration_envelope = *json::parse(canonical);
    writer.original_content_hash = crypto::hex_encode(crypto::sha256(crypto::as_bytes(canonical)));
    writer.scrub_signature_classical =
        crypto::base64_encode(crypto::ed25519_sign(seed, crypto::as_bytes(canonical)));
    writer.scrub_key_id = WRITER;
    writer.scrub_timestamp = writer.valid_from;
  }
  ASSERT_TRUE(dir.put_public_key(writer));
  const codec::GroupMember member{std::string(WRITER), writer.valid_from, std::nullopt};
  ASSERT_TRUE(dir.put_family(codec::Family{"fam", "f", {member}, writer.valid_from, "majority", false, ""}));
  ASSERT_TRUE(dir.put_community(codec::Community{"com", "c", {member}, writer.valid_from, "majority", {}, ""}));

  const auto keys = std::filesystem::temp_directory_path() / fmt::format("ingest_admission_{}", ::getpid());
  auto signer = keyring::SoftwareSigner::with_persistent_storage("w", keys);
  ASSERT_TRUE(signer);
  const Scrubber scrubber;
  IngestContext ctx{dir, backend, **signer, scrubber, std::string(WRITER), VerifyMode::TrustPreVerified};
  auto counts = [&] { return std::array<int, 3>{dir.identities.load(), dir.families.load(), dir.communities.load()}; };

  // Rows of public scopes ask nothing.
  auto run = run_ingest_pipeline(ctx, batch(3, "federation", "", "pub"));
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(counts(), (std::array<int, 3>{0, 0, 0}));

  // Six family rows: the writer's identity and groups are read once for the whole batch.
  run = run_ingest_pipeline(ctx, batch(3, "family", "fam", "fam"));
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->trace_events_inserted, 6u);
  EXPECT_EQ(counts(), (std::array<int, 3>{1, 1, 1}));

  // The next batch reads them afresh: a membership change takes effect with it.
  run = run_ingest_pipeline(ctx, batch(2, "community", "com", "com"));
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->trace_events_inserted, 4u);
  EXPECT_EQ(counts(), (std::array<int, 3>{2, 2, 2}));

  // A refused row ends the batch at the first row, with the reads already made.
  run = run_ingest_pipeline(ctx, batch(2, "family", "not-mine", "bad"));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().code(), "write_scope_refused");
  EXPECT_EQ(counts(), (std::array<int, 3>{3, 3, 3}));
  std::filesystem::remove_all(keys);
}

TEST(IngestAdmission, GroupsAreReadOncePerBatchOnSqlite) {
  auto backend = store::open_sqlite_backend("sqlite::memory:", true);
  ASSERT_TRUE(backend) << backend.error();
  Counting<federation::sqlite_store::SqliteDirectory> dir(backend->sqlite);
  admission_reads(dir, *backend);
}

TEST(IngestAdmission, GroupsAreReadOncePerBatchOnPostgres) {
  const char* admin = std::getenv("RODAD_TEST_PG_ADMIN_DSN");
  if (!admin) GTEST_SKIP() << "RODAD_TEST_PG_ADMIN_DSN not set";
  test_support::PgDatabase db(admin, "ingest_admission");
  auto backend = store::open_postgres_backend(db.dsn());
  ASSERT_TRUE(backend) << backend.error();
  Counting<federation::postgres_store::PostgresDirectory> dir(backend->postgres);
  admission_reads(dir, *backend);
}

}  // namespace
}  // namespace rodad::traces
