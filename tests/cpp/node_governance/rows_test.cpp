/*
 * Checks how node governance turns stored and submitted data into values or errors, and what it
 * does with a contribution before accepting it. The first tests cover reading database columns and
 * sorting PostgreSQL and SQLite failures into error codes. The later ones share the decoded()
 * helper, which parses a small JSON envelope: one compares its canonical bytes, the other passes
 * it to admission with a scorer of fixed outcome. Most expectations compare message text, so
 * rewording an error breaks them.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "node_governance/contribution.h"

namespace rodad::node_governance {
namespace {

TEST(NodeRows, JsonColumnTakesOneValueAndTrailingBlanks) {
  EXPECT_TRUE(decode_json_column_node("{\"a\":1}  \n").has_value());
  // A second token after a complete value is an error, unlike the blanks and newline above. The
  // raw column text is repeated at the end of the message.
  const std::string raw = "{\"a\":1} stray";
  auto bad = decode_json_column_node(raw);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), "nuvranode_backend");
  const std::string text = bad.error().message();
  EXPECT_EQ(text.rfind("backend: json decode: ", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with("(raw=" + raw + ")")) << text;
}

// Matching is byte for byte: a capital letter or a trailing space is enough to be refused, and
// nothing is trimmed. The refused text is echoed unchanged, so the empty string leaves the message
// ending after the colon and space.
TEST(NodeRows, ContributionTypeIsExact) {
  EXPECT_EQ(parse_contribution_type("proposal").value(), ContributionType::proposal);
  EXPECT_EQ(parse_contribution_type("reconsideration_request").value(), ContributionType::reconsideration_request);
  for (const char* text : {"Proposal", "proposal ", "", "moderation_request"}) {
    auto r = parse_contribution_type(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), std::string("backend: unknown contribution_type: ") + text);
  }
}

TEST(NodeRows, DatabaseFailuresAreClassified) {
  struct Case {
    std::string sqlstate;
    std::string code;
    std::string message;
  };
  // Among the integrity errors only the unique violation, 23505, is a conflict. Foreign key and
  // check violations count as bad arguments and are marked FK or CHECK in the message, while a
  // not-null violation falls through to the backend code.
  const Case pg[] = {
      {"23503", "nuvranode_invalid_argument", "invalid argument: put_contribution FK: m"},
      {"23505", "nuvranode_conflict", "conflict: put_contribution: m"},
      {"23514", "nuvranode_invalid_argument", "invalid argument: put_contribution CHECK: m"},
      {"23502", "nuvranode_backend", "backend: put_contribution: m"},
      {"", "nuvranode_backend", "backend: put_contribution: m"},
  };
  for (const auto& c : pg) {
    store::DbError e{"full text", c.sqlstate, "m"};
    // Without an SQLSTATE the message comes from the first field. With one, the third field is
    // used and "full text" must not appear.
    if (c.sqlstate.empty()) e = store::DbError{"m", ""};
    const NodeError n = node_pg_error("put_contribution", e);
    EXPECT_EQ(n.code(), c.code) << c.sqlstate;
    EXPECT_EQ(n.message(), c.message) << c.sqlstate;
  }
  struct SqliteCase {
    int code;
    std::string expected;
  };
  // The SQLite mapping is coarser than the PostgreSQL one: check and not-null failures are
  // conflicts here, not an invalid argument and a backend error.
  const SqliteCase lite[] = {
      {SQLITE_CONSTRAINT_PRIMARYKEY, "nuvranode_conflict"}, {SQLITE_CONSTRAINT_CHECK, "nuvranode_conflict"},
      {SQLITE_CONSTRAINT_NOTNULL, "nuvranode_conflict"},    {SQLITE_CONSTRAINT_TRIGGER, "nuvranode_conflict"},
      {SQLITE_MISMATCH, "nuvranode_invalid_argument"},      {SQLITE_BUSY, "nuvranode_backend"},
  };
  for (const auto& c : lite) {
    const NodeError n = node_sqlite_error("list_votes", c.code, "why");
    EXPECT_EQ(n.code(), c.expected) << c.code;
    EXPECT_TRUE(n.message().ends_with(": list_votes: why")) << n.message();
  }
}

// The payload lists "n" before "b" and writes its number as 1E+2, while the subject's own
// "subject" and the witness_set are left out. The canonical form below shows what becomes of each.
ContributionEnvelope decoded(const std::string& submitted_at, const std::string& signature) {
  const std::string text =
      "{\"contribution_id\":\"0b6a4a58-6f0e-4d67-9a57-8a1c2a7a3f10\",\"contribution_type\":\"proposal\","
      "\"author_id\":\"a\",\"subject\":{\"domain\":\"d\",\"language\":\"l\"},\"payload\":{\"n\":1E+2,\"b\":[1]},"
      "\"signature\":{\"ed25519\":\"" + signature + "\",\"signed_at\":\"" + submitted_at + "\"},\"submitted_at\":\"" +
      submitted_at + "\"}";
  auto e = contribution_from_json(text);
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().to_string());
  return *e;
}

// 10:00:00.500 at +02:00 and 08:00:00.5Z are the same instant, so both become 08:00:00.500Z. Keys
// are sorted at each level, absent optional fields are written as null, and 1E+2 keeps its
// spelling. A change to any of this alters the bytes, and signatures made over the old form no
// longer match.
TEST(NodeCanonical, SignedBytesIgnoreTheSignatureAndTheOffsetForm) {
  const auto a = contribution_canonical_bytes(decoded("2024-05-01T10:00:00.500+02:00", "x")).value();
  const auto b = contribution_canonical_bytes(decoded("2024-05-01T08:00:00.5Z", "y")).value();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a,
            "{\"author_id\":\"a\",\"contribution_id\":\"0b6a4a58-6f0e-4d67-9a57-8a1c2a7a3f10\","
            "\"contribution_type\":\"proposal\",\"payload\":{\"b\":[1],\"n\":1E+2},"
            "\"subject\":{\"domain\":\"d\",\"language\":\"l\",\"subject\":null},"
            "\"submitted_at\":\"2024-05-01T08:00:00.500Z\",\"witness_set\":null}");
}

}  // namespace
}  // namespace rodad::node_governance

namespace rodad::node_governance {
namespace {

// Gives the same outcome for any key: the stored score, or a backend error when the optional is
// empty.
class FixedScorer final : public verify::TrustScoring {
 public:
  explicit FixedScorer(std::optional<double> score) : score_(score) {}
  std::expected<double, verify::TrustScoringError> score(std::string_view, std::uint8_t) const override {
    if (!score_) return std::unexpected(errors::trust_scoring::Backend{"scorer down"});
    return *score_;
  }

 private:
  std::optional<double> score_;
};

// The trust gate runs before the signature is looked at: the envelope here carries no valid one.
TEST(NodeAdmission, TrustGateComesFirst) {
  // "bogus" can't pass the signature step, so an error about decoding it proves that the trust
  // gate let the envelope through.
  const ContributionEnvelope e = decoded("2024-05-01T08:00:00Z", "bogus");
  struct Case {
    std::optional<double> score;
    double threshold;
    std::string message;
  };
  const Case cases[] = {
      {0.25, 0.5, "invalid argument: trust below threshold: score=0.25 threshold=0.5 key=a"},
      {std::nullopt, 0.5, "backend: trust_scoring: backend: scorer down"},
      // Reaching the threshold, or a threshold of zero, passes on to the signature check.
      {0.5, 0.5, "signature: base64 decode ed25519_sig: "},
      {std::nullopt, 0.0, "signature: base64 decode ed25519_sig: "},
  };
  for (const auto& c : cases) {
    verify::AdmissionGate gate{std::make_shared<FixedScorer>(c.score), c.threshold, 0};
    auto r = admit_contribution(e, &gate);
    ASSERT_FALSE(r.has_value());
    // Only the start is compared, because the signature rows end where the decoder's own detail
    // begins.
    EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << r.error().message();
  }
}

}  // namespace
}  // namespace rodad::node_governance
