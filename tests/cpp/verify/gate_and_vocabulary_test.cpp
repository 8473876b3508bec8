// The trust-score gate and the shared vocabularies and small checks.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "errors/federation_error.h"
#include "verify/trust_gate.h"
#include "verify/vocabularies.h"

namespace rodad::verify {
namespace {

// --- Trust-score gate ------------------------------------------------------------------------

class TableScorer : public TrustScoring {
 public:
  // A scorer with fixed answers. A non-empty `failure` makes every lookup fail with that text,
  // whatever the table holds; otherwise the table decides.
  explicit TableScorer(std::map<std::string, double> scores, std::string failure = "")
      : scores_(std::move(scores)), failure_(std::move(failure)) {}
  // Counts the call before anything can fail, so a failing scorer also shows whether it was asked.
  // An absent key gives KeyNotFound and a broken scorer gives Backend; the gate treats these
  // differently, as a score of 0 and as a failure.
  std::expected<double, TrustScoringError> score(std::string_view key_id, std::uint8_t parameter) const override {
    ++calls;
    last_parameter = parameter;
    if (!failure_.empty()) return std::unexpected(TrustScoringError(errors::trust_scoring::Backend{failure_}));
    const auto it = scores_.find(std::string(key_id));
    if (it == scores_.end()) return std::unexpected(TrustScoringError(errors::trust_scoring::KeyNotFound{std::string(key_id)}));
    return it->second;
  }
  // `score` is const, so what it records has to be mutable. The start value of -1 cannot be
  // mistaken for a parameter, which is an unsigned byte.
  mutable std::atomic<int> calls{0};
  mutable std::atomic<int> last_parameter{-1};

 private:
  std::map<std::string, double> scores_;
  std::string failure_;
};

// Turns the three results of the gate into text: admitted, below the threshold, or no decision
// because the scorer failed. The failure has to be handled first, since there is no decision to
// look into then.
std::string decide(const AdmissionGate& gate, std::string_view key) {
  const auto d = trust_score_gate(gate, key);
  if (!d) return "failed: " + d.error().message();
  if (std::holds_alternative<TrustAdmitted>(*d)) return "admitted";
  const auto& below = std::get<TrustBelowThreshold>(*d);
  // The message the replication admission and the blob write show.
  return errors::FederationError(errors::federation::TrustBelowThreshold{below.key_id, below.score, below.threshold})
      .message();
}

// The threshold itself is enough: 0.5 passes 0.5 and 0.4999 does not. Comparisons with NaN are
// false, so the gate must admit on "score at least threshold"; refusing on "score less than
// threshold" would let a NaN score or a NaN threshold through.
TEST(TrustGate, Decisions) {
  const auto scorer = std::make_shared<TableScorer>(std::map<std::string, double>{
      {"half", 0.5}, {"almost", 0.4999}, {"one", 1.0}, {"nan", std::nan("")}});
  const double nan = std::nan("");
  struct Case {
    double threshold;
    std::string key;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0.5, "half", "admitted"},
      {0.5, "almost", "trust score 0.4999 for key_id=almost is below threshold 0.5"},
      {0.5, "unknown", "trust score 0 for key_id=unknown is below threshold 0.5"},
      {0.25, "nan", "trust score NaN for key_id=nan is below threshold 0.25"},
      {1.0, "one", "admitted"},
      {nan, "one", "trust score 1 for key_id=one is below threshold NaN"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decide(AdmissionGate{scorer, c.threshold, 7}, c.key), c.want) << c.threshold << " " << c.key;
  // Shows that the gate hands its own parameter, 7, on to the scorer.
  EXPECT_EQ(scorer->last_parameter, 7);
}

// With a threshold of zero or less the scorer is not consulted, so even one that is down cannot
// block admission. -0.0 compares equal to 0.0 and belongs to this group. The same scorer with
// threshold 0.5 is asked once, and its failure comes through.
TEST(TrustGate, ThresholdAtOrBelowZeroNeverAsks) {
  const auto failing = std::make_shared<TableScorer>(std::map<std::string, double>{}, "down");
  for (const double t : {0.0, -0.0, -1.0}) EXPECT_EQ(decide(AdmissionGate{failing, t, 0}, "k"), "admitted") << t;
  EXPECT_EQ(failing->calls, 0);
  EXPECT_EQ(decide(AdmissionGate{failing, 0.5, 0}, "k"), "failed: backend: down");
  EXPECT_EQ(failing->calls, 1);
}

TEST(TrustGate, ScorerFailureAsTheReplicationAdmissionShowsIt) {
  const auto failing = std::make_shared<TableScorer>(std::map<std::string, double>{}, "x");
  const auto d = trust_score_gate(AdmissionGate{failing, 0.5, 0}, "k");
  ASSERT_FALSE(d.has_value());
  // The prefixes stack up: the scorer's own "backend: x" is wrapped with "trust_scoring: " and
  // then with the outer error's "backend: ".
  const errors::FederationError shown(errors::federation::Backend{"trust_scoring: " + d.error().message()});
  EXPECT_EQ(shown.message(), "backend: trust_scoring: backend: x");
  // A gate installed without a scorer admits nothing above a positive threshold.
  EXPECT_EQ(decide(AdmissionGate{nullptr, 0.5, 0}, "k"), "trust score 0 for key_id=k is below threshold 0.5");
}

// --- Vocabularies --------------------------------------------------------------------------

TEST(Vocabularies, PageCursor) {
  // The nine fractional digits have to survive into the cursor. A cursor rounded to microseconds
  // would no longer equal the time it was made from.
  const auto t = time::parse_rfc3339("2026-01-02T03:04:05.123456789Z").value();
  const auto c = page_cursor_v1<TaskCursor>(t, "task-9");
  EXPECT_EQ(c.version, "v1");
  EXPECT_EQ(c.last_earliest_at, t);
  EXPECT_EQ(c.last_task_id, "task-9");
  const auto k = page_cursor_v1<FederationKeyCursor>(t, "key-1");
  EXPECT_EQ(k.last_valid_from, t);
  EXPECT_EQ(k.last_key_id, "key-1");
}

// Each text goes through all three checks, so a word of one set must also be refused by the other
// two. Matching is exact: case and spaces count, and "prior_will" does not pass as the start of
// "prior_will_proxy".
TEST(Vocabularies, ClosedSets) {
  struct Case {
    std::string text;
    std::optional<MetaDimension> dimension;
    bool stance;
    bool cadence;
  };
  const std::vector<Case> cases = {
      {"sustainability", MetaDimension::sustainability, false, false},
      {"plurality", MetaDimension::plurality, false, false},
      {"wonder", MetaDimension::wonder, false, false},
      {"Wonder", std::nullopt, false, false},
      {" wonder", std::nullopt, false, false},
      {"granted", std::nullopt, true, false},
      {"revoked", std::nullopt, true, false},
      {"expired", std::nullopt, true, false},
      {"Granted", std::nullopt, false, false},
      {"emergency_necessity_expedited", std::nullopt, false, true},
      {"wa_due_process_quorum", std::nullopt, false, true},
      {"prior_will_proxy", std::nullopt, false, true},
      {"prior_will", std::nullopt, false, false},
      {"", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_meta_dimension(c.text), c.dimension) << c.text;
    EXPECT_EQ(is_consent_stance(c.text), c.stance) << c.text;
    EXPECT_EQ(is_cadence_bound_legitimacy_source(c.text), c.cadence) << c.text;
  }
  // Pins the numeric value as well as the name; reordering the enumerators would break this.
  EXPECT_EQ(static_cast<int>(*parse_meta_dimension("justice")), 5);
}

TEST(Vocabularies, ConsentRoles) {
  // An absent role is accepted, while an empty string, in the refused list below, is not.
  EXPECT_TRUE(parse_consent_role(std::nullopt).has_value());
  for (const auto role : CONSENT_ROLES) EXPECT_TRUE(parse_consent_role(role).has_value()) << role;
  const std::string tail =
      " is not a recognized VZ 3.4.7.2 token (expected one of: unregistered, temporary, partnered, anonymous, "
      "authorized_review, peer)";
  // "authorized_reviewer" starts with a valid token, so a prefix comparison would wrongly take it.
  for (const std::string refused : {"authorized_reviewer", "", "Peer", "peer "})
    EXPECT_EQ(parse_consent_role(refused).error(), "consent_role '" + refused + "'" + tail);
}

// Pieces that are empty after trimming are dropped, so "a, ,b," gives two pieces. Trimming covers
// Unicode white space such as U+00A0, U+3000 and U+2028, but only at the ends: the space within "a
// b" stays.
TEST(Vocabularies, CommaSplitter) {
  using Pieces = std::vector<std::string_view>;
  struct Case {
    std::string text;
    Pieces want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" , ,\t,", {}},
      {"a, ,b,", {"a", "b"}},
      {"a,,b", {"a", "b"}},
      {"canonical, node", {"canonical", "node"}},
      {"\u00A0a b\u00A0,\u3000c\u2028", {"a b", "c"}},
      {"x\u200B", {"x\u200B"}},  // U+200B is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(split_comma_trimmed(c.text), c.want) << c.text;
}

// Wraps the number 1 in `levels` arrays: 0 gives 1, and 2 gives [[1]].
json::Value nested(std::size_t levels) {
  json::Value v = json::Value::from_int(1);
  for (std::size_t i = 0; i < levels; ++i) {
    json::Value a = json::Value::array();
    a.push_back(std::move(v));
    v = std::move(a);
  }
  return v;
}

TEST(Vocabularies, ComponentDepth) {
  // A member value at depth 1 holding 31 more arrays puts its scalar at depth 32: accepted.
  EXPECT_TRUE(check_component_depth(nested(31), 1).has_value());
  // One array more puts the scalar at depth 1 + 32 = 33, past the limit of 32.
  const auto deep = check_component_depth(nested(32), 1);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "component data blob exceeds max depth (32)");
  EXPECT_EQ(deep.error().code(), "schema_data_too_deep");
  // Objects count alike, and the walk goes through every member.
  json::Value o = json::Value::object();
  o.set("shallow", json::Value::from_int(1));
  o.set("z", nested(31));
  // The object sits at depth 1, the outermost array of "z" at 2 and the scalar at 33, so it is
  // refused; starting at 0 brings the scalar to 32 and it passes. The member "shallow" alone would
  // pass either way.
  EXPECT_FALSE(check_component_depth(o, 1).has_value());
  EXPECT_TRUE(check_component_depth(o, 0).has_value());
  EXPECT_TRUE(check_component_depth(json::Value::from_int(1), 32).has_value());
  EXPECT_FALSE(check_component_depth(json::Value::from_int(1), 33).has_value());
}

// A prefix counts only at the start, in exact case, and with something after it: "cus_" alone
// gives nothing, "cus_x" gives "cus_".
TEST(Vocabularies, PaymentPrefixes) {
  struct Case {
    std::string text;
    std::optional<std::string_view> want;
  };
  std::vector<Case> cases = {
      {"cus_", std::nullopt}, {"cus_x", "cus_"}, {"Cus_x", std::nullopt}, {"ch_", std::nullopt},
      {"ch_1", "ch_"},        {"c", std::nullopt}, {"", std::nullopt},      {"xcus_1", std::nullopt},
      {"seti_9", "seti_"},    {"set_9", std::nullopt}, {"ii_0", "ii_"},    {"in_1", "in_"},
  };
  // Adds a case for each entry of the list itself, so a new prefix is covered too. Each must come
  // back as itself and not as some other entry that also matches.
  for (const auto prefix : PAYMENT_PROCESSOR_PREFIXES) cases.push_back({std::string(prefix) + "1", prefix});
  for (const auto& c : cases) EXPECT_EQ(payment_processor_prefix(c.text), c.want) << c.text;
}

// A number, a default value and an array are refused with the same text; none is converted to a
// string.
TEST(Vocabularies, SymbolHashElements) {
  EXPECT_EQ(read_symbol_hash_element(json::Value::from_string("ab")).value(), "ab");
  for (const auto& v : {json::Value::from_int(1), json::Value(), json::Value::array()}) {
    const auto r = read_symbol_hash_element(v);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "backend: symbol_hashes element not a string");
    EXPECT_EQ(store_error_kind(r.error()), "store_backend");
  }
}

}  // namespace
}  // namespace rodad::verify
