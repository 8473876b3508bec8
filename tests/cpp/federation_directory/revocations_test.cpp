// Revocations on both back-ends: admission (trust score, region, clock, field forms, content hash,
// hybrid signature and the revoker's authority), the anti-rollback rule with concurrent writers,
// listings, and the verified late ML-DSA-65 half. Every signature covers the RFC 8785 form.
#include <sys/wait.h>

#include <thread>

#include "codec/row_hash.h"
#include "crypto/uuid.h"
#include "directory_support.h"
#include "federation/admission/key_standing.h"
#include "federation/directory/rows.h"
#include "store/statement_count.h"
#include "verify/test_genesis.h"

namespace rodad::federation {
namespace {

using namespace std::chrono_literals;
using test::Backend;
using test::Signer;

constexpr auto kPersist = Signer::Form::persist;
// The two revokers are founders of this binary's accord (test signers 1 and 2), which gives them
// authority over every key; a row's own claim to hold the accord would give none.
const bool kFounders = (verify::test::install_founders_genesis("revocations_test", {"revoker-a", "revoker-b", "C1"}), true);
const Signer kSubject(11), kRevokerA(1), kRevokerB(2), kPendingKey(14), kStranger(15);

std::string new_id() { return crypto::uuid_to_string(crypto::uuid_v4()); }

enum class Halves { ed25519, both, complete };

// A revocation of `revoked` signed by `by`: both halves (and a completion time when `complete`),
// or the Ed25519 half alone.
codec::Revocation revocation(const std::string& revoked, const std::string& by_id, const Signer& by, codec::Instant ts,
                             Halves halves = Halves::both) {
  codec::Revocation r;
  r.revocation_id = new_id();
  r.revoked_key_id = revoked;
  r.revoking_key_id = by_id;
  r.reason = "compromised";
  r.revoked_at = ts;
  r.effective_at = ts;
  // "é" is escaped in the persist form and kept raw in RFC 8785, so the two forms differ here.
  r.revocation_envelope =
      *json::parse(R"({"revoked_key_id":")" + revoked + R"(","id":")" + r.revocation_id + R"(","note":"clé"})");
  r.original_content_hash = Signer::content_hash(r.revocation_envelope);
  r.scrub_signature_classical = by.classical(r.revocation_envelope);
  if (halves != Halves::ed25519) r.scrub_signature_pqc = by.pqc(r.revocation_envelope);
  if (halves == Halves::complete) r.pqc_completed_at = ts;
  r.scrub_key_id = by_id;
  r.scrub_timestamp = ts;
  return r;
}

// The stranger has no authority over another key.
void register_keys(FederationDirectory& dir) {
  ASSERT_TRUE(dir.put_public_key(kSubject.key_record("subject")));
  ASSERT_TRUE(dir.put_public_key(kRevokerA.key_record("revoker-a")));
  ASSERT_TRUE(dir.put_public_key(kRevokerB.key_record("revoker-b")));
  ASSERT_TRUE(dir.put_public_key(kPendingKey.key_record("pending-signer", /*pending=*/true)));
  ASSERT_TRUE(dir.put_public_key(kStranger.key_record("stranger")));
}
void register_keys(Backend& b) { register_keys(*b.dir); }

TEST(Revocations, AntiRollbackAndRefusals) {
  test::on_both("revocations", [](Backend& b) {
    FederationDirectory& dir = *b.dir;
    register_keys(b);
    const codec::Instant t0 = test::now_micros() - 10min;

    ASSERT_TRUE(dir.put_revocation(revocation("subject", "revoker-a", kRevokerA, t0)));
    // The same signing time, from either revoker, is a rollback; so is an earlier one.
    auto same = dir.put_revocation(revocation("subject", "revoker-b", kRevokerB, t0));
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().code(), "federation_revocation_rollback");
    EXPECT_TRUE(same.error().message().starts_with("anti-rollback: revocation for \"subject\" signed_timestamp "))
        << same.error().message();
    ASSERT_TRUE(dir.put_revocation(revocation("subject", "revoker-b", kRevokerB, t0 + 1s)));
    auto earlier = dir.put_revocation(revocation("subject", "revoker-a", kRevokerA, t0 + 500ms));
    ASSERT_FALSE(earlier);
    EXPECT_EQ(earlier.error().code(), "federation_revocation_rollback");
    // The submitted time first, then the stored latest one, whichever key signed it.
    EXPECT_EQ(earlier.error().message(),
              errors::FederationError(errors::federation::RevocationRollback{"subject", t0 + 1s, t0 + 500ms}).message());
    EXPECT_NE(earlier.error().message(),
              errors::FederationError(errors::federation::RevocationRollback{"subject", t0 + 500ms, t0 + 1s}).message());
    // One microsecond later is strictly later.
    ASSERT_TRUE(dir.put_revocation(revocation("subject", "revoker-a", kRevokerA, t0 + 1s + 1us)));

    struct Refusal {
      std::string what;
      std::function<void(codec::Revocation&)> change;
      std::string code;
      std::string message;  // exact, a prefix when it ends with "…", a part when it starts with one
    };
    const std::vector<Refusal> refusals = {
        {"upper-case region", [](auto& r) { r.observed_region = "EU"; }, "federation_region_rejected",
         "observed_region \"EU\" is not in the closed set {us, eu, apac}"},
        {"empty region", [](auto& r) { r.observed_region = ""; }, "federation_region_rejected",
         "observed_region \"\" is not in the closed set {us, eu, apac}"},
        {"unknown revoked key", [](auto& r) { r = revocation("nobody", "revoker-a", kRevokerA, r.scrub_timestamp); },
         "federation_invalid_argument",
         "invalid argument: FK constraint violated on revocation insert: …"},
        {"hash not hex", [](auto& r) { r.original_content_hash = "zz"; }, "federation_invalid_argument",
         "invalid argument: original_content_hash hex decode: …"},
        {"sub-microsecond time", [](auto& r) { r.effective_at += 1ns; }, "federation_invalid_argument",
         "invalid argument: effective_at has digits below the microsecond"},
        {"upper-case id",
         [](auto& r) {
           for (char& c : r.revocation_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         },
         "federation_invalid_argument", "invalid argument: revocation_id must be lowercase hyphenated UUID text …"},
        {"id not a UUID", [](auto& r) { r.revocation_id = "rev-1"; }, "federation_invalid_argument",
         "invalid argument: revocation_id is not a valid UUID: …"},
        {"signed 10 minutes ahead", [](auto& r) { r.scrub_timestamp = test::now_micros() + 10min; },
         "federation_clock_skew_violation", "clock-skew violation: asserted_at …"},
        // Admission: what the scrub key signed, over which bytes, with both halves, with authority.
        {"Ed25519 half alone", [](auto& r) { r.scrub_signature_pqc.reset(); }, "federation_signature_invalid",
         "…verify_hybrid_pqc_fields_mismatch"},
        {"halves over the persist form",
         [](auto& r) {
           r.scrub_signature_classical = kRevokerA.classical(r.revocation_envelope, kPersist);
           r.scrub_signature_pqc = kRevokerA.pqc(r.revocation_envelope, kPersist);
         },
         "federation_signature_invalid", "…hybrid-verify: "},
        {"forged by another key",
         [](auto& r) {
           r.scrub_signature_classical = kRevokerB.classical(r.revocation_envelope);
           r.scrub_signature_pqc = kRevokerB.pqc(r.revocation_envelope);
         },
         "federation_signature_invalid", "…hybrid-verify: "},
        {"envelope edited after hashing",
         [](auto& r) { r.revocation_envelope = *json::parse(R"({"revoked_key_id":"subject","note":"edited"})"); },
         "federation_signature_invalid", "…original_content_hash mismatch"},
        {"unknown scrub key", [](auto& r) { r.scrub_key_id = "nobody"; }, "federation_signature_invalid",
         "…scrub_key_id is not registered"},
        {"revoker without authority",
         [](auto& r) {
           r.revoking_key_id = r.scrub_key_id = "stranger";
           r.scrub_signature_classical = kStranger.classical(r.revocation_envelope);
           r.scrub_signature_pqc = kStranger.pqc(r.revocation_envelope);
         },
         "federation_invalid_argument", "…scrub_key_id stranger has no authority over subject"},
    };
    for (const auto& c : refusals) {
      SCOPED_TRACE(c.what);
      auto r = revocation("subject", "revoker-a", kRevokerA, t0 + 5min);
      c.change(r);
      auto put = dir.put_revocation(r);
      ASSERT_FALSE(put);
      EXPECT_EQ(put.error().code(), c.code);
      const std::string msg = put.error().message();
      if (c.message.starts_with("…"))
        EXPECT_NE(msg.find(c.message.substr(3)), std::string::npos) << msg;
      else if (c.message.ends_with("…"))
        EXPECT_TRUE(msg.starts_with(c.message.substr(0, c.message.size() - 3))) << msg;
      else
        EXPECT_EQ(msg, c.message);
    }
    // The key itself may revoke itself; the same Ed25519-only row is admitted from the key named as
    // the one that completes its rows, and from no other.
    ASSERT_TRUE(dir.put_revocation(revocation("stranger", "stranger", kStranger, t0)));
    auto pending_own = revocation("stranger", "stranger", kStranger, t0 + 1s, Halves::ed25519);
    EXPECT_EQ(dir.put_revocation(pending_own, "revoker-a").error().code(), "federation_signature_invalid");
    ASSERT_TRUE(dir.put_revocation(pending_own, "stranger"));
    EXPECT_EQ(dir.revocations_for("stranger")->size(), 2u);

    // The stored revocation again with a later signing time the envelope does not sign: the same
    // signed statement, answered as the stored row (no second row, the stored time kept), never
    // held back by the anti-rollback order against itself.
    auto first = revocation("subject", "revoker-b", kRevokerB, t0 + 2s);
    ASSERT_TRUE(dir.put_revocation(first));
    auto dup = first;
    dup.scrub_timestamp = t0 + 3s;
    auto again = dir.put_revocation(dup);
    ASSERT_TRUE(again) << again.error().message();
    // A minute ahead is within the allowed skew.
    ASSERT_TRUE(dir.put_revocation(revocation("revoker-b", "revoker-a", kRevokerA, test::now_micros() + 1min)));

    // Only the accepted rows are stored, latest effective_at first, decoded whole.
    auto listed = dir.revocations_for("subject");
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 4u);
    EXPECT_EQ((*listed)[0].revocation_id, first.revocation_id);
    EXPECT_EQ((*listed)[0].scrub_timestamp, first.scrub_timestamp);
    EXPECT_EQ((*listed)[0].reason, std::optional<std::string>("compromised"));
    EXPECT_EQ((*listed)[0].revocation_envelope, first.revocation_envelope);
    EXPECT_EQ((*listed)[0].original_content_hash, first.original_content_hash);
    EXPECT_EQ((*listed)[0].vazariv_row_hash, codec::revocation_row_hash((*listed)[0]));
    EXPECT_EQ((*listed)[3].scrub_timestamp, t0);
    EXPECT_TRUE(dir.revocations_for("revoker-a")->empty());
  });
}

// A scorer that gives every key the same score and counts what it is asked.
struct FixedScorer : verify::TrustScoring {
  explicit FixedScorer(double s) : score_(s) {}
  std::expected<double, errors::TrustScoringError> score(std::string_view, std::uint8_t) const override {
    ++asked;
    return score_;
  }
  double score_;
  mutable std::atomic<int> asked{0};
};

TEST(Revocations, TrustScoreGate) {
  test::on_both("revocation_gate", [](Backend& b) {
    FederationDirectory& dir = *b.dir;
    register_keys(b);
    auto scorer = std::make_shared<FixedScorer>(0.25);
    dir.set_admission_gate(verify::AdmissionGate{scorer, 0.5, 0});
    auto low = dir.put_revocation(revocation("subject", "revoker-a", kRevokerA, test::now_micros()));
    ASSERT_FALSE(low);
    EXPECT_EQ(low.error().message(), "trust score 0.25 for key_id=revoker-a is below threshold 0.5");
    EXPECT_EQ(scorer->asked, 1);
    EXPECT_TRUE(dir.revocations_for("subject")->empty());
    dir.set_admission_gate(std::nullopt);
    ASSERT_TRUE(dir.put_revocation(revocation("subject", "revoker-a", kRevokerA, test::now_micros())));
    EXPECT_EQ(scorer->asked, 1);
  });
}

TEST(Revocations, LatePqcHalfIsVerified) {
  test::on_both("revocation_pqc", [](Backend& b) {
    FederationDirectory& dir = *b.dir;
    register_keys(b);
    const codec::Instant t0 = test::now_micros() - 1h;
    auto older = revocation("subject", "revoker-a", kRevokerA, t0 + 2s, Halves::ed25519);
    older.revoked_at = t0;
    // Not revoker-b: a revoked key revokes no other, and revoker-b's own revocation follows.
    auto newer = revocation("stranger", "revoker-a", kRevokerA, t0 + 1s, Halves::ed25519);
    auto complete = revocation("revoker-a", "revoker-b", kRevokerB, t0, Halves::complete);
    auto by_pending = revocation("pending-signer", "pending-signer", kPendingKey, t0 + 3s, Halves::ed25519);
    // Each pending row is admitted as the row of the key that will complete it.
    for (const auto& r : {newer, older, complete, by_pending}) ASSERT_TRUE(dir.put_revocation(r, r.scrub_key_id));

    auto pending = dir.list_hybrid_pending_revocations(-1);
    ASSERT_TRUE(pending) << pending.error().message();
    ASSERT_EQ(pending->size(), 3u);
    EXPECT_EQ((*pending)[0].id, older.revocation_id);  // oldest revoked_at first
    EXPECT_EQ((*pending)[0].envelope, older.revocation_envelope);
    EXPECT_EQ((*pending)[0].scrub_signature_classical, older.scrub_signature_classical);
    EXPECT_EQ((*pending)[0].scrub_key_id, "revoker-a");
    EXPECT_FALSE((*pending)[0].tier);
    EXPECT_EQ(dir.list_hybrid_pending_revocations(1)->size(), 1u);
    EXPECT_TRUE(dir.list_hybrid_pending_revocations(0)->empty());

    struct Case {
      std::string what, sig, starts;
    };
    const std::string other_envelope_sig = kRevokerA.pqc(newer.revocation_envelope);
    for (const auto& c : std::vector<Case>{
             {"empty text", "", "empty signature text"},
             {"not base64", "%%%", "base64 decode"},
             {"over another envelope", other_envelope_sig, "crypto: "},
             {"by another key", kRevokerB.pqc(older.revocation_envelope), "crypto: "},
             {"over the persist form", kRevokerA.pqc(older.revocation_envelope, kPersist), "crypto: "},
             {"one byte short", crypto::base64_encode(crypto::Bytes(3308)), "an ML-DSA-65 signature is 3309 bytes, got 3308"},
         }) {
      SCOPED_TRACE(c.what);
      auto r = dir.attach_revocation_pqc_signature(older.revocation_id, c.sig);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), "federation_signature_invalid");
      std::string msg = r.error().message();
      const std::string head = fmt::format("scrub-signature verification failed: federation_revocations row {}: "
                                           "ML-DSA-65 half refused: ",
                                           older.revocation_id);
      ASSERT_TRUE(msg.starts_with(head)) << msg;
      EXPECT_TRUE(msg.substr(head.size()).starts_with(c.starts)) << msg;
    }
    // A signer whose key row has no ML-DSA-65 key yet cannot complete its rows.
    auto no_key = dir.attach_revocation_pqc_signature(by_pending.revocation_id, kPendingKey.pqc(by_pending.revocation_envelope));
    ASSERT_FALSE(no_key);
    EXPECT_NE(no_key.error().message().find("scrub key pending-signer has no registered ML-DSA-65 key"), std::string::npos)
        << no_key.error().message();
    EXPECT_EQ(dir.list_hybrid_pending_revocations(-1)->size(), 3u);

    const std::string before = dir.revocations_for("subject")->front().vazariv_row_hash;
    ASSERT_TRUE(dir.attach_revocation_pqc_signature(older.revocation_id, kRevokerA.pqc(older.revocation_envelope)));
    auto row = dir.revocations_for("subject")->front();
    EXPECT_EQ(row.scrub_signature_pqc, std::optional<std::string>(kRevokerA.pqc(older.revocation_envelope)));
    ASSERT_TRUE(row.pqc_completed_at);
    EXPECT_NE(row.vazariv_row_hash, before);
    EXPECT_EQ(row.vazariv_row_hash, codec::revocation_row_hash(row));
    EXPECT_EQ(dir.list_hybrid_pending_revocations(-1)->size(), 2u);

    auto twice = dir.attach_revocation_pqc_signature(older.revocation_id, kRevokerA.pqc(older.revocation_envelope));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(), fmt::format("conflicts with existing row: federation_revocations row {} is "
                                                   "already PQC-complete",
                                                   older.revocation_id));
    auto complete_again = dir.attach_revocation_pqc_signature(complete.revocation_id, *complete.scrub_signature_pqc);
    ASSERT_FALSE(complete_again);
    EXPECT_EQ(complete_again.error().code(), "federation_conflict");
    const std::string unknown = new_id();
    EXPECT_EQ(dir.attach_revocation_pqc_signature(unknown, "x").error().message(),
              fmt::format("invalid argument: federation_revocations row {} does not exist", unknown));

    // PostgreSQL reads the id as a UUID in any of its forms and reports it as given; SQLite keeps
    // ids as text, so another spelling names no row there.
    std::string upper = unknown;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(dir.attach_revocation_pqc_signature(upper, "x").error().message(),
              fmt::format("invalid argument: federation_revocations row {} does not exist", upper));
    EXPECT_EQ(dir.attach_revocation_pqc_signature("rev-1", "x").error().message(),
              b.postgres ? "invalid argument: revocation_id uuid: invalid length: expected 32, 36, 38 or 45 characters, "
                           "found 5"
                         : "invalid argument: federation_revocations row rev-1 does not exist");

    // A row that already carries a half without its completion time is not given a second one.
    auto half = revocation("revoker-a", "revoker-b", kRevokerB, t0 + 5s);
    ASSERT_TRUE(dir.put_revocation(half));
    auto second = dir.attach_revocation_pqc_signature(half.revocation_id, kRevokerB.pqc(half.revocation_envelope));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), fmt::format("conflicts with existing row: federation_revocations row {} "
                                                    "already carries an ML-DSA-65 half",
                                                    half.revocation_id));
  });
}

// Each writer has a connection of its own, as two engines on one database have.
int race(const std::function<FedResult<void>()>& a, const std::function<FedResult<void>()>& b, int* rollbacks) {
  std::atomic<bool> go{false};
  FedResult<void> ra, rb;
  std::thread ta([&] {
    while (!go) std::this_thread::yield();
    ra = a();
  });
  std::thread tb([&] {
    while (!go) std::this_thread::yield();
    rb = b();
  });
  go = true;
  ta.join();
  tb.join();
  int ok = 0;
  for (auto* r : {&ra, &rb}) {
    if (*r) ++ok;
    else if (r->error().code() == "federation_revocation_rollback") ++*rollbacks;
    else ADD_FAILURE() << r->error().message();
  }
  return ok;
}

TEST(Revocations, ConcurrentWritersOfOneKeySqlite) {
  char path[] = "/tmp/g10a_revocations_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string dsn = std::string("sqlite:///") + path;
  auto setup = store::open_sqlite_backend(dsn, false);
  ASSERT_TRUE(setup) << setup.error();
  register_keys(*directory_for(*setup));
  auto one = store::open_sqlite_backend(dsn, false);
  auto two = store::open_sqlite_backend(dsn, false);
  ASSERT_TRUE(one && two);
  auto d1 = directory_for(*one), d2 = directory_for(*two);
  for (int round = 0; round < 20; ++round) {
    const codec::Instant ts = test::now_micros() - 1h + std::chrono::seconds(round);
    int rollbacks = 0;
    const int ok = race([&] { return d1->put_revocation(revocation("subject", "revoker-a", kRevokerA, ts)); },
                        [&] { return d2->put_revocation(revocation("subject", "revoker-b", kRevokerB, ts)); }, &rollbacks);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(rollbacks, 1);
  }
  EXPECT_EQ(d1->revocations_for("subject")->size(), 20u);
  std::remove(path);
  for (const char* suffix : {"-wal", "-shm"}) std::remove((std::string(path) + suffix).c_str());
}

TEST(Revocations, ConcurrentProcessesOfOneKeyPostgres) {
  const char* admin = std::getenv("RODAD_TEST_PG_ADMIN_DSN");
  if (!admin) GTEST_SKIP() << "RODAD_TEST_PG_ADMIN_DSN not set";
  test::PgDatabase db(admin, "revocation_race");
  {
    auto setup = store::open_postgres_backend(db.dsn());
    ASSERT_TRUE(setup) << setup.error();
    register_keys(*directory_for(*setup));
  }
  for (int round = 0; round < 5; ++round) {
    const codec::Instant ts = test::now_micros() - 1h + std::chrono::seconds(round);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int who = 0; who < 2; ++who) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // The child opens its own pool, waits for the start, writes once and reports by exit code.
        ::close(go[1]);
        auto backend = store::open_postgres_backend(db.dsn());
        if (!backend) ::_exit(3);
        auto dir = directory_for(*backend);
        char c;
        if (::read(go[0], &c, 1) < 0) ::_exit(4);
        auto r = who == 0 ? dir->put_revocation(revocation("subject", "revoker-a", kRevokerA, ts))
                          : dir->put_revocation(revocation("subject", "revoker-b", kRevokerB, ts));
        ::_exit(r ? 0 : r.error().code() == "federation_revocation_rollback" ? 1 : 2);
      }
      children.push_back(pid);
    }
    ::close(go[0]);
    ::usleep(300'000);  // both children connected and waiting
    ::close(go[1]);     // end of file releases both readers at once
    int stored = 0, rolled_back = 0;
    for (pid_t pid : children) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFEXITED(status));
      const int code = WEXITSTATUS(status);
      ASSERT_TRUE(code == 0 || code == 1) << "child exit " << code;
      stored += code == 0;
      rolled_back += code == 1;
    }
    EXPECT_EQ(stored, 1);
    EXPECT_EQ(rolled_back, 1);
  }
  auto backend = store::open_postgres_backend(db.dsn());
  EXPECT_EQ(directory_for(*backend)->revocations_for("subject")->size(), 5u);
}


// A row holding the subject's keys under `alias`, vouched for by the stranger, as a build before a
// key took a further id only by its own registration stored it (that door now refuses it).
std::string stranger_alias_sql(const Backend& b, const std::string& alias) {
  const std::string table = b.postgres ? "reruzuver.federation_keys" : "federation_keys";
  const std::string columns(KEY_COLUMNS);
  std::string selected = "'" + alias + "'" + columns.substr(std::string_view("key_id").size());
  selected.replace(selected.find("scrub_key_id, "), std::string_view("scrub_key_id").size(), "'stranger'");
  return "INSERT INTO " + table + " (" + columns + ") SELECT " + selected + " FROM " + table +
         " WHERE key_id = 'subject'";
}

// The statements one standing check of `row` sends, and whether the key stands out of force.
std::pair<std::uint64_t, bool> standing_cost(FederationDirectory& dir, const KeyRecord& row) {
  const auto before = store::statements_sent();
  auto out = admission::out_of_force(dir, row, test::now_micros());
  const auto sent = store::statements_sent() - before;
  EXPECT_TRUE(out) << out.error().message();
  return {sent, out && out->has_value()};
}

// A revocation ends the key under the names its holder stands behind, never under one a stranger
// vouched for with the key's public halves; and the check is one statement whatever the number of
// such names.
TEST(Revocations, KeyStandingCountsOnlyTheHoldersRowsInOneStatement) {
  test::on_both("revocations_holder", [](Backend& b) {
    FederationDirectory& dir = *b.dir;
    register_keys(b);
    const KeyRecord subject = **dir.lookup_public_key("subject");
    standing_cost(dir, subject);  // a first call may prepare its statement
    std::vector<std::uint64_t> costs;
    int made = 0;
    for (const int aliases : {0, 20, 200}) {
      for (; made < aliases; ++made) ASSERT_EQ(b.raw_sql(stranger_alias_sql(b, fmt::format("alias-{}", made))), "");
      const auto [sent, out] = standing_cost(dir, subject);
      EXPECT_FALSE(out);
      costs.push_back(sent);
    }
    EXPECT_EQ(costs, (std::vector<std::uint64_t>{1, 1, 1}));

    // The roster ends a stranger's row: that row alone, not the key it copied.
    const codec::Instant t0 = test::now_micros() - 1min;
    ASSERT_TRUE(dir.put_revocation(revocation("alias-0", "revoker-a", kRevokerA, t0)));
    EXPECT_FALSE(standing_cost(dir, subject).second);
    auto alias = **dir.lookup_public_key("alias-0");
    EXPECT_TRUE(standing_cost(dir, alias).second);
    // Past one look at the stranger that vouched for it, the cost does not grow.
    EXPECT_LE(standing_cost(dir, subject).first, 2u);

    // The holder's own second name, and the holder's own revocation under it, end the key.
    ASSERT_TRUE(dir.put_public_key(kSubject.key_record("subject-second")));
    EXPECT_FALSE(standing_cost(dir, subject).second);
    ASSERT_TRUE(dir.put_revocation(revocation("subject-second", "subject-second", kSubject, t0)));
    EXPECT_TRUE(standing_cost(dir, subject).second);
  });
}

}  // namespace
}  // namespace rodad::federation
