// Consent state, the deletion-SLA watcher pass and trusted-publisher content ratings, on SQLite and (when RODAD_TEST_PG_ADMIN_DSN
// names a server) on PostgreSQL. Attestations are written straight into the table: the reads
// under test never check signatures.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "both_backends.h"
#include "federation/directory/consent.h"
#include "federation/directory/content_ratings.h"

namespace rodad::federation {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

struct Row {
  std::string id, by, about, dimension, at;
  std::string type = "scores";
  std::string tier = "federation";
  std::string expires = "NULL";
  std::string envelope;  // the whole envelope, when not just the dimension
};

void put(const test::Exec& exec, bool pg, const Row& r) {
  exec("INSERT INTO {s}federation_attestations (attestation_id, attesting_key_id, attested_key_id, attestation_type, "
       "asserted_at, expires_at, attestation_envelope, original_content_hash, scrub_signature_classical, "
       "scrub_key_id, scrub_timestamp, vazariv_row_hash, tier) VALUES ('" +
       r.id + "', '" + r.by + "', '" + r.about + "', '" + r.type + "', '" + r.at + "', " + r.expires +
       ", '" + (r.envelope.empty() ? "{\"dimension\":\"" + r.dimension + "\"}" : r.envelope) + "', " + (pg ? "'\\x00'::bytea" : "X'00'") + ", 'sig', '" + r.by +
       "', '" + r.at + "', 'h', '" + r.tier + "')");
}

void keys(FederationDirectory& dir, std::initializer_list<const char*> ids) {
  std::uint8_t tag = 1;
  for (const char* k : ids) test::register_key(dir, k, tag++);
}

const Instant JAN1{seconds(1'767'225'600)};  // 2026-01-01T00:00:00Z
const Instant JAN31 = JAN1 + seconds(30 * 86'400);

std::string id(int n) { return "00000000-0000-4000-8000-" + std::string(11, '0') + std::to_string(n); }

void state(FederationDirectory& dir, const test::Exec& exec, bool pg) {
  keys(dir, {"a", "b", "c"});
  auto ask = [&](Instant now) {
    auto s = consent_state_for(dir, "a", "b", now);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : std::nullopt;
  };
  EXPECT_EQ(ask(JAN1), std::nullopt);
  put(exec, pg, {id(1), "b", "a", "consent:state:granted", "2026-01-01T00:00:00+00:00"});
  put(exec, pg, {id(2), "c", "a", "consent:state:revoked", "2026-01-05T00:00:00+00:00"});  // another attester
  EXPECT_EQ(ask(JAN1), ConsentState::granted);
  // A later revocation that expires exactly at `now` is left out then, counted a moment before.
  Row revoked{id(3), "b", "a", "consent:state:revoked:v2", "2026-01-02T00:00:00+00:00"};
  revoked.expires = "'2026-01-03T00:00:00+00:00'";
  put(exec, pg, revoked);
  EXPECT_EQ(ask(JAN1 + seconds(2 * 86'400)), ConsentState::granted);
  EXPECT_EQ(ask(JAN1 + seconds(2 * 86'400) - nanoseconds(1)), ConsentState::revoked);
  // An unrecognised latest state is no state, not a fall-back to an older one.
  put(exec, pg, {id(4), "b", "a", "consent:state:paused", "2026-01-04T00:00:00+00:00"});
  EXPECT_EQ(ask(JAN1), std::nullopt);
  put(exec, pg, {id(5), "b", "a", "consent:state:expired", "2026-01-04T00:00:01+00:00"});
  EXPECT_EQ(ask(JAN1), ConsentState::expired);
  put(exec, pg, {id(6), "b", "a", "Consent:state:granted", "2026-01-09T00:00:00+00:00"});  // case-exact
  EXPECT_EQ(ask(JAN1), ConsentState::expired);
}

// The detail's members by key, each value as compact text (PostgreSQL hands JSONB back in its own
// member order).
using Members = std::map<std::string, std::string>;
Members members(const json::Value& detail) {
  Members out;
  for (const auto& [k, v] : detail.members()) out[k] = compact_json(v);
  return out;
}

std::size_t events(FederationDirectory& dir, std::string_view kind) {
  auto listed = dir.list_hard_case_events(kind, std::nullopt);
  EXPECT_TRUE(listed) << listed.error().message();
  return listed ? listed->size() : 0;
}

void sla(FederationDirectory& dir, const test::Exec& exec, bool pg) {
  keys(dir, {"subj", "target", "holder", "other"});
  Row revocation{id(1), "subj", "target", "consent:state:revoked", "2026-01-01T00:00:00+00:00"};
  revocation.tier = "federation";
  put(exec, pg, revocation);
  put(exec, pg, {id(2), "holder", "target", "consent:deletion_sla:30", "2025-12-01T00:00:00+00:00"});
  put(exec, pg, {id(3), "holder", "target", "consent:deletion_complete", "2026-01-01T00:00:00+00:00"});  // not later
  const PromotionWindow day{86'400, 0};

  auto at_deadline = consent_sla_breaches(dir, JAN31, day);
  ASSERT_TRUE(at_deadline) << at_deadline.error().message();
  EXPECT_EQ(*at_deadline, (ConsentSlaScan{1, 0, 0}));
  EXPECT_EQ(events(dir, "consent_sla_breach"), 0u);

  for (int pass = 0; pass < 2; ++pass) {
    auto after = consent_sla_breaches(dir, JAN31 + nanoseconds(1), day);
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(*after, (ConsentSlaScan{1, 1, 0}));
  }
  auto listed = dir.list_hard_case_events("consent_sla_breach", std::nullopt);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);  // the second pass added no row
  const auto& e = listed->front();
  EXPECT_EQ(e.event_id, "consent_sla_breach:target:1767225600");
  EXPECT_EQ(e.target_key_id, "target");
  EXPECT_EQ(e.subject_key_id, std::optional<std::string>("subj"));
  EXPECT_EQ(members(e.detail), (Members{{"deadline", R"("2026-01-31T00:00:00+00:00")"},
                                        {"revocation_at", R"("2026-01-01T00:00:00+00:00")"},
                                        {"sla_days", "30"}}));

  // A shorter promise asserted later sets the deadline; a completion a second after the
  // revocation ends the breach, even past the deadline.
  put(exec, pg, {id(4), "holder", "target", "consent:deletion_sla:7", "2025-12-02T00:00:00+00:00"});
  auto seven = consent_sla_breaches(dir, JAN1 + seconds(7 * 86'400) + nanoseconds(1), day);
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->sla_breaches, 1u);
  put(exec, pg, {id(5), "other", "target", "consent:deletion_complete:batch", "2026-01-01T00:00:01+00:00"});
  auto done = consent_sla_breaches(dir, JAN31 + seconds(1), day);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->sla_breaches, 0u);
}

void promotion(FederationDirectory& dir, const test::Exec& exec, bool pg) {
  keys(dir, {"subj", "t1", "t2"});
  Row local{id(1), "subj", "t1", "consent:state:revoked", "2026-01-01T00:00:00+00:00"};
  local.tier = "local";
  put(exec, pg, local);
  Row federated{id(2), "subj", "t2", "consent:state:revoked", "2026-01-01T00:00:00+00:00"};
  put(exec, pg, federated);
  const PromotionWindow hour{3'600, 0};
  auto exactly = consent_sla_breaches(dir, JAN1 + seconds(3'600), hour);
  ASSERT_TRUE(exactly) << exactly.error().message();
  EXPECT_EQ(*exactly, (ConsentSlaScan{2, 0, 0}));
  auto later = consent_sla_breaches(dir, JAN1 + seconds(3'600) + nanoseconds(1), hour);
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, (ConsentSlaScan{2, 0, 1}));
  // An oversized window is one day; the detail keeps the caller's seconds.
  const PromotionWindow huge{std::numeric_limits<std::uint64_t>::max(), 0};
  auto within_day = consent_sla_breaches(dir, JAN1 + seconds(86'400), huge);
  ASSERT_TRUE(within_day);
  EXPECT_EQ(within_day->promotion_overdue, 0u);
  auto past_day = consent_sla_breaches(dir, JAN1 + seconds(86'401), huge);
  ASSERT_TRUE(past_day);
  EXPECT_EQ(past_day->promotion_overdue, 1u);
  auto listed = dir.list_hard_case_events("consent_revocation_promotion_overdue", std::nullopt);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().event_id, "consent_revocation_promotion_overdue:t1:1767225600");
  EXPECT_EQ(members(listed->front().detail),
            (Members{{"promotion_window_secs", "3600"}, {"revocation_at", R"("2026-01-01T00:00:00+00:00")"}}));
}

void ratings(FederationDirectory& dir, const test::Exec& exec, bool pg) {
  keys(dir, {"p2", "p1", "plain", "content"});
  exec("UPDATE {s}federation_keys SET identity_type = 'trusted_publisher' WHERE key_id IN ('p1', 'p2')");
  const std::string h(64, 'a');
  // A rating's signed bytes state that it is a scores statement (here by its `score`); `states`
  // names the member that does, empty for bytes that state no type.
  auto rating = [&](int n, const char* by, const char* at, const std::string& refs, const char* type = "scores",
                    const char* dimension = "content_rating:violence", const std::string& states = R"("score":1,)") {
    Row r{id(n), by, "content", "", at, type};
    r.envelope = std::string(R"({"dimension":")") + dimension + R"(",)" + states + R"("evidence_refs":)" + refs + "}";
    put(exec, pg, r);
  };
  rating(1, "p2", "2026-01-05T00:00:00+00:00", "[\"x\",\"" + h + "\"]");
  rating(2, "p1", "2026-01-01T00:00:00+00:00", "[\"" + h + "\"]");
  rating(3, "p1", "2026-01-03T00:00:00+00:00", "[1,\"" + h + "\"]");
  rating(4, "p1", "2026-01-04T00:00:00+00:00", "[\"sha256:" + h + "\"]");          // hash inside a longer text
  rating(5, "p1", "2026-01-04T00:00:00+00:00", "[\"" + h + "\"]", "Scores");        // type is case-exact
  rating(6, "p1", "2026-01-04T00:00:00+00:00", "[\"" + h + "\"]", "scores", "Content_rating:x");
  rating(7, "plain", "2026-01-04T00:00:00+00:00", "[\"" + h + "\"]");               // not a trusted publisher
  rating(8, "p1", "2026-01-04T00:00:00+00:00", "\"" + h + "\"");                    // refs not an array
  // The bytes state no type: "scores" is only what the sender filed them as.
  rating(9, "p1", "2026-01-04T00:00:00+00:00", "[\"" + h + "\"]", "scores", "content_rating:violence", "");
  rating(0, "p2", "2026-01-06T00:00:00+00:00", "[\"" + h + "\"]", "scores", "content_rating:violence",
        R"("kind":"scores",)");
  auto found = trusted_publisher_content_ratings(dir, h);
  ASSERT_TRUE(found) << found.error().message();
  std::vector<std::string> ids;
  for (const auto& a : *found) ids.push_back(a.attestation_id);
  EXPECT_EQ(ids, (std::vector<std::string>{id(3), id(2), id(0), id(1)}));  // p1 newest first, then p2
  for (const std::string bad : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'),
                                std::string(63, 'a') + "g", std::string(63, 'a') + " "}) {
    auto none = trusted_publisher_content_ratings(dir, bad);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty()) << bad;
  }
}

template <void (*F)(FederationDirectory&, const test::Exec&, bool)>
void both(std::string_view tag) {
  test::on_sqlite([](FederationDirectory& d, const test::Exec& e) { F(d, e, false); });
  test::on_postgres([](FederationDirectory& d, const test::Exec& e) { F(d, e, true); }, tag);
}

TEST(Consent, StateIsTheLatestLiveDeclaration) { both<state>("consent_state"); }
TEST(Consent, SlaBreachAfterTheDeadlineRecordedOnce) { both<sla>("consent_sla"); }
TEST(ContentRatings, TrustedPublishersRatingsOfOneHash) { both<ratings>("content_ratings"); }
TEST(Consent, PromotionOverdueOnlyBelowTheFederationTier) { both<promotion>("consent_promotion"); }

}  // namespace
}  // namespace rodad::federation
