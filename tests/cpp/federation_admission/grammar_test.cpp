/*
 * Checks the text rules of attestation admission on literals, without a key directory or
 * signatures. The first test sends a table of type, dimension and identity type through one
 * default policy; the others try the colon-separated parsers, the envelope accessors, the cohort
 * and region words and whitespace folding. Accepted inputs stand next to near misses, so a change
 * that loosens or tightens a rule shows in one of the pair. Refusals are compared by code or
 * token, and by message where a case gives one.
 */
#include <gtest/gtest.h>

#include "federation/admission/envelope.h"
#include "federation/admission/grammar.h"
#include "federation/admission/text.h"
#include "json/jcs.h"
#include "json/json.h"

namespace rodad::federation::admission {
namespace {

// One row of the table. An absent dimension and a blank one are separate inputs, and an empty
// message means that the text of the refusal is not compared.
struct GrammarCase {
  std::string type;
  std::optional<std::string> dimension;
  std::string identity_type;
  std::string_view kind;  // empty: admitted
  std::string message = {};
};

TEST(AttestationTypeGrammar, ClassifiesDimensionsInOrder) {
  // Pairs show where the rules differ. "accord_holder,node" is refused an accord dimension while
  // "accord_holder" alone passes, but "node,substrate_vazariv" passes for system:, where one part
  // of the list is enough. A blank dimension is reported as "", so it is trimmed first.
  // "helpfulness:v2:detail" passes with text after its version and spaces around it, while "v1:x",
  // with nothing before the version, fails. "Trustworthiness:v1" has a version and is still
  // refused for its stem, with its capital kept in the message.
  const std::vector<GrammarCase> cases = {
      {"delegates_to", std::nullopt, "agent", ""},
      {"withdraws", std::nullopt, "agent", ""},
      {"scores", "   ", "agent", "federation_dimension_rejected",
       "dimension rejected by admission policy: empty_or_missing_dimension (dimension=\"\")"},
      {"scores", std::nullopt, "agent", "federation_dimension_rejected"},
      {"scores", "accord:quorum:v1", "accord_holder,node", "federation_accord_dimension_requires_accord_holder"},
      {"scores", "accord:quorum:v1", "accord_holder", ""},
      {"scores", "system:clock:v1", "node,substrate_vazariv", ""},
      {"scores", "system:clock:v1", "node", "federation_reserved_prefix_emitter_mismatch",
       "reserved-prefix emitter mismatch: dimension \"system:clock:v1\" requires identity_type ∈ "
       "[\"substrate_vazariv\"] but got identity_type=\"node\""},
      {"scores", "detection:correlated_action:x:v1", "tavimesh_detector", ""},
      {"scores", "age_self_declared:level", "agent", "federation_dimension_rejected"},
      {"scores", "age_self_declared:level:adult:v1", "agent", "federation_dimension_rejected"},
      {"scores", "age_self_declared:levels:v1", "agent", ""},
      {"scores", "helpfulness", "agent", "federation_dimension_rejected",
       "dimension rejected by admission policy: missing_version_segment (dimension=\"helpfulness\")"},
      {"scores", "helpfulness:v2", "agent", ""},
      {"scores", " helpfulness:v2:detail ", "agent", ""},
      {"scores", "attestation:l2:x", "agent", ""},
      {"scores", "attestation:l2:", "agent", "federation_dimension_rejected"},
      {"scores", "attestation:lx:y", "agent", "federation_dimension_rejected"},
      {"scores", "attestation:self_verify", "agent", ""},
      {"scores", "identity:canonical_binding:", "agent", "federation_dimension_rejected"},
      {"scores", "identity:canonical_binding:x", "agent", ""},
      {"scores", "Trustworthiness:v1", "agent", "federation_dimension_rejected",
       "dimension rejected by admission policy: morally_charged_stem (dimension=\"Trustworthiness:v1\")"},
      {"scores", "pharmacy:v1", "agent", "federation_dimension_rejected"},
      {"scores", "a:v1x:v2", "agent", ""},
      {"scores", "v1:x", "agent", "federation_dimension_rejected"},
  };
  const auto policy = default_admission_policy();
  for (const auto& c : cases) {
    // dim views the string inside the case, which lives through the call. An absent dimension
    // stays absent and is not turned into empty text.
    std::optional<std::string_view> dim;
    if (c.dimension) dim = *c.dimension;
    auto r = classify_attestation_type(policy, c.type, dim, c.identity_type);
    SCOPED_TRACE(c.type + " / " + c.dimension.value_or("<none>") + " / " + c.identity_type);
    if (c.kind.empty()) {
      // The streamed part runs only when the expectation fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.kind);
    if (!c.message.empty()) EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(AttestationTypeGrammar, ReservedTableHasFourteenEntriesInOrder) {
  const auto table = reserved_prefix_table();
  // The size is asserted first because index 11 is read below. The place of the entries matters:
  // in a search that takes the first match, "detection:" would hide the longer
  // "detection:correlated_action:" if it stood before it.
  ASSERT_EQ(table.size(), 14u);
  EXPECT_EQ(table.front().prefix, "system:");
  EXPECT_EQ(table[11].prefix, "detection:correlated_action:");
  EXPECT_EQ(table.back().prefix, "detection:");
}

TEST(AttestationTypeGrammar, SmallParsers) {
  // The stem is the last segment that is neither empty nor a version: "a:b:v3" gives b. In "x:v"
  // the v has no digits, so it is no version and is itself the stem; "v1::v2" leaves nothing.
  EXPECT_EQ(attestation_type_stem("helpfulness:v2"), "helpfulness");
  EXPECT_EQ(attestation_type_stem("a:b:v3"), "b");
  EXPECT_EQ(attestation_type_stem("x:v"), "v");
  EXPECT_EQ(attestation_type_stem("  "), std::nullopt);
  EXPECT_EQ(attestation_type_stem("v1::v2"), std::nullopt);

  // Two different bands in one type cancel to none, while minor given twice agrees and gives 0. A
  // plain minor shares band 0 with under_13, the lowest band.
  EXPECT_EQ(parse_age_band("age_assurance:13_15:adult"), AGE_BAND_NONE);
  EXPECT_EQ(parse_age_band("age_assurance:minor:minor"), 0);
  EXPECT_EQ(parse_age_band("age_assurance:under_13"), 0);
  EXPECT_EQ(parse_age_band("age_self_declared:16_17"), 2);
  EXPECT_EQ(parse_age_band("age_assurance:adult"), 3);
  EXPECT_EQ(parse_age_band("age_assurance"), AGE_BAND_NONE);

  // The source, the domain and the state must each be acceptable: an empty domain, the source
  // court and the state unknown all give nothing. Segments after the state are ignored.
  EXPECT_EQ(parse_capacity_assurance("capacity_assurance:panel::capacitated"), std::nullopt);
  EXPECT_EQ(parse_capacity_assurance("capacity_assurance:court:x:capacitated"), std::nullopt);
  EXPECT_EQ(parse_capacity_assurance("capacity_assurance:panel:x:capacitated:more"),
            (CapacityAssurance{"panel", "x", "capacitated"}));
  EXPECT_EQ(parse_capacity_assurance("capacity_assurance:provider:q:unknown"), std::nullopt);

  // The first segment that reads as an unsigned 32-bit number counts, with at most one plus sign:
  // "x:+30" gives 30 and "++3:7" skips to 7. 4294967296 is one past the limit and gives nothing,
  // where wrapping would have given 0.
  EXPECT_EQ(parse_deletion_sla("consent:deletion_sla:x:+30"), 30u);
  EXPECT_EQ(parse_deletion_sla("consent:deletion_sla:4294967296"), std::nullopt);
  EXPECT_EQ(parse_deletion_sla("consent:deletion_sla:4294967295"), 4294967295u);
  EXPECT_EQ(parse_deletion_sla("consent:deletion_sla:++3:7"), 7u);
  EXPECT_EQ(parse_deletion_sla("consent:other:30"), std::nullopt);

  EXPECT_TRUE(is_retraction_type("supersedes"));
  EXPECT_FALSE(is_retraction_type("Withdraws"));
}

TEST(EnvelopeAccessors, ReadOnlyStringMembersOfObjects) {
  // Members of the wrong type count as absent: the number 3 is no dimension and 7 drops out of the
  // scope. The repeated "infra:a" folds into one, a single string makes a set of one, and an array
  // that contains the word "scope" has no such member.
  const auto env = *json::parse(R"({"dimension":3,"references_attestation_id":"a1","scope":["infra:a",7,"infra:a"]})");
  EXPECT_EQ(envelope_dimension(env), std::nullopt);
  EXPECT_EQ(envelope_references_attestation_id(env), "a1");
  EXPECT_EQ(envelope_scope_set(env), (std::set<std::string>{"infra:a"}));
  EXPECT_EQ(envelope_scope_set(*json::parse(R"({"scope":"chat"})")), (std::set<std::string>{"chat"}));
  EXPECT_TRUE(envelope_scope_set(*json::parse(R"({"scope":{"a":1}})")).empty());
  EXPECT_TRUE(envelope_scope_set(*json::parse(R"(["scope"])")).empty());
  EXPECT_EQ(envelope_dimension(*json::parse(R"(["dimension"])")), std::nullopt);

  // The kind is withdraws although the referenced type is delegates_to. Canonical JSON sorts the
  // members and leaves out spaces, so the expected text is exact to the byte.
  auto canonical = json::jcs_canonicalize(attestation_reference("id-1", "delegates_to"));
  ASSERT_TRUE(canonical);
  EXPECT_EQ(*canonical,
            R"({"kind":"withdraws","references_attestation_id":"id-1","references_attestation_type":"delegates_to"})");
}

TEST(CohortScope, VocabulariesAndAdmission) {
  for (const auto* ok : {"self", "family", "species", "community", "biosphere", "federation", "affiliations"})
    EXPECT_TRUE(validate_cohort_scope(ok)) << ok;
  for (const auto* bad : {"", "Federation"}) {
    auto r = validate_cohort_scope(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "federation_cohort_scope_rejected");
    // The refused word appears in quotes, so even the empty word is visible in the message, as "".
    EXPECT_NE(r.error().message().find(std::string("\"") + bad + "\""), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(default_cohort_scope(), "federation");
  EXPECT_EQ(default_observed_region(), "us");
  for (const auto* ok : {"us", "eu", "apac"}) EXPECT_TRUE(check_observed_region(ok));
  for (const auto* bad : {"", "US"}) {
    auto r = check_observed_region(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "federation_region_rejected");
  }

  CohortMemberships many{{"fam1", "fam2"}, {"com1"}};
  // The federation scope needs no membership, so a null membership pointer is accepted here.
  EXPECT_TRUE(check_cohort_scope_admission(nullptr, "federation", std::nullopt));
  // Belonging to two families does not choose one: without a target the family scope is refused.
  auto no_target = check_cohort_scope_admission(&many, "family", std::nullopt);
  ASSERT_FALSE(no_target);
  EXPECT_EQ(no_target.error().token(), "scope_no_family_membership");
  EXPECT_EQ(no_target.error().message(),
            "caller's identity is not a member of any family containing the emitter's identity");
  EXPECT_TRUE(check_cohort_scope_admission(&many, "family", "fam2"));
  // The two sets are kept apart: com1 is a community of this caller but no family, and fam1 below
  // is the reverse.
  EXPECT_FALSE(check_cohort_scope_admission(&many, "family", "com1"));
  EXPECT_TRUE(check_cohort_scope_admission(&many, "community", "com1"));
  auto community = check_cohort_scope_admission(&many, "community", "fam1");
  ASSERT_FALSE(community);
  EXPECT_EQ(community.error().token(), "scope_no_community_membership");
  auto unknown = check_cohort_scope_admission(&many, "", "fam1");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "cohort_scope label is not in the closed ZDT vocabulary: ");
}

TEST(SharedHelpers, CollapseWhitespace) {
  EXPECT_EQ(collapse_whitespace("  a \t\n b  "), "a b");
  EXPECT_EQ(collapse_whitespace(""), "");
  EXPECT_EQ(collapse_whitespace(" \r\f "), "");
  // A vertical tab and, below, a no-break space are kept. std::isspace accepts the vertical tab,
  // so it could not replace this function's own set of space, tab, newline, carriage return and
  // form feed.
  EXPECT_EQ(collapse_whitespace("a\vb  c"), "a\vb c");
  EXPECT_EQ(collapse_whitespace("x\u00A0y"), "x\u00A0y");
}

}  // namespace
}  // namespace rodad::federation::admission
