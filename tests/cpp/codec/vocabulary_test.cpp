// Name and key vocabularies, the unknown-variant text, the catch-all enumerations, the trace
// schema version and the threshold error's debug form.
#include <gtest/gtest.h>

#include <string>

#include "codec/vocabulary.h"
#include "errors/threshold_error.h"
#include "fixtures.h"

namespace {

using namespace codec_test;

// Gives the error text of a name that should be refused. EXPECT_FALSE does not stop the run, so
// the last line must cope with a name that was accepted: it returns an empty string instead of
// reading an error that is not there, and that empty string then fails the caller's comparison as
// well.
template <class E>
std::string refusal(std::string_view name) {
  auto r = identify_name<E>(name);
  EXPECT_FALSE(r.has_value()) << name;
  return r ? "" : r.error().to_string();
}

TEST(NameVocabularies, ClosedEnumerationsRefuseAnyOtherNameListingTheirNames) {
  struct Case {
    std::string message;
    std::string expected;
  };
  // The messages are computed while this array is built, so a wrongly accepted name is first
  // reported from inside refusal, with the name printed. The rejected names are near misses: wrong
  // case, a trailing space, a missing underscore, an empty string. BindingProvenance has two names
  // and gets the wording "expected `a` or `b`"; the longer lists get "expected one of". In the
  // last case E2 82 opens a three-byte sequence that `r` cuts short, so the two bytes together
  // become one EF BF BD, and the lone FF becomes a second one.
  const Case cases[] = {
      {refusal<TraceLevel>("Detailed"), "unknown variant `Detailed`, expected one of `generic`, `detailed`, `full_traces`"},
      {refusal<TrustClass>("trusted "),
       "unknown variant `trusted `, expected one of `untrusted`, `trusted`, `restricted`, `blocked`"},
      {refusal<TrustPurpose>("Service"),
       "unknown variant `Service`, expected one of `technical`, `deferral`, `contribution`, `service`"},
      {refusal<GraphScope>("local"),
       "unknown variant `local`, expected one of `LOCAL`, `IDENTITY`, `ENVIRONMENT`, `COMMUNITY`"},
      {refusal<SensitivityLevel>(""), "unknown variant ``, expected one of `low`, `medium`, `high`, `critical`"},
      {refusal<OutboundStatus>("pending"),
       "unknown variant `pending`, expected one of `Pending`, `Sending`, `AwaitingAck`, `Delivered`, `Abandoned`"},
      {refusal<rodad::crypto::PqcAlgorithm>("MlDsa66"),
       "unknown variant `MlDsa66`, expected one of `MlDsa44`, `MlDsa65`, `MlDsa87`, `SlhDsaSha2_128s`, "
       "`SlhDsaSha2_256s`"},
      {refusal<SignedRecordKind>("attestations"),
       "unknown variant `attestations`, expected one of `key_record`, `identity_occurrence`, "
       "`transport_destination`, `attestation`, `identity_occurrence_revocation`"},
      {refusal<TaskClass>("cli"),
       "unknown variant `cli`, expected one of `qa_eval`, `discord`, `real_user_discord`, `real_user_cli`, "
       "`real_user_api`, `wakeup_ritual`, `other`"},
      {refusal<SignerOpName>("sign"),
       "unknown variant `sign`, expected one of `Sign`, `PqcSign`, `PublicKey`, `PqcPublicKey`, `KeyId`"},
      {refusal<BindingProvenance>("Rooted"), "unknown variant `Rooted`, expected `rooted` or `advisory`"},
      // Bytes that are not UTF-8 are shown with one replacement character per broken sequence.
      {refusal<AccordAction>("fi\xE2\x82re\xFF"),
       "unknown variant `fi\xEF\xBF\xBDre\xEF\xBF\xBD`, expected one of `fire`, `roster_change`, `resume`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message, c.expected);
}

// Checks both directions: identify_name from text to enumerator, and token from enumerator to
// text.
TEST(NameVocabularies, EveryNameReadsAsItsVariantInOrder) {
  EXPECT_EQ(identify_name<SignedRecordKind>("attestation").value(), SignedRecordKind::attestation);
  EXPECT_EQ(identify_name<rodad::crypto::PqcAlgorithm>("SlhDsaSha2_256s").value(),
            rodad::crypto::PqcAlgorithm::SlhDsaSha2_256s);
  // Reading names[i] must give the enumerator whose numeric value is i, so the name table and the
  // enumeration have to stay in the same order. Swapping two names in just one of them fails here
  // at both indexes. A name that is refused makes value() throw, which fails the test too.
  for (std::size_t i = 0; i < Vocabulary<DirectoryOpName>::names.size(); ++i)
    EXPECT_EQ(static_cast<std::size_t>(identify_name<DirectoryOpName>(Vocabulary<DirectoryOpName>::names[i]).value()), i);
  // The loop above takes its bound from the table itself, so it would still pass if a name were
  // dropped from the end. The fixed count catches that, and has to be changed along with the table
  // when an operation is added.
  EXPECT_EQ(Vocabulary<DirectoryOpName>::names.size(), 36u);
  EXPECT_EQ(token(DirectoryOpName::ListSignedRecords), "ListSignedRecords");
  EXPECT_EQ(token(DirectoryOpName::PutPublicKey), "PutPublicKey");
  EXPECT_EQ(Vocabulary<OutboundQueueOpName>::names.size(), 14u);
  EXPECT_EQ(token(OutboundQueueOpName::ReplayAbandoned), "ReplayAbandoned");
  EXPECT_EQ(token(rodad::crypto::PqcAlgorithm::MlDsa87), "MlDsa87");
  EXPECT_FALSE(identify_name<DirectoryOpName>("lookupPublicKey").has_value());
}

// These results are compared without value(), as there is no refusal to unwrap. An unlisted name
// gives the catch-all enumerator, and matching is on the whole name with its case: `deferral` does
// not match `deferral_routed`. The text `unknown` gives the same result as an unlisted name, so a
// caller cannot tell the two apart afterwards.
TEST(NameVocabularies, CatchAllsNeverFail) {
  EXPECT_EQ(identify_name<TraceEventType>("THOUGHT_START"), TraceEventType::THOUGHT_START);
  EXPECT_EQ(identify_name<TraceEventType>("thought_start"), TraceEventType::UNKNOWN);
  EXPECT_EQ(identify_name<TraceEventType>("NEW_EVENT"), TraceEventType::UNKNOWN);
  EXPECT_EQ(identify_name<TraceComponentType>("deferral_routed"), TraceComponentType::deferral_routed);
  EXPECT_EQ(identify_name<TraceComponentType>("deferral"), TraceComponentType::unknown);
  EXPECT_EQ(identify_name<TraceComponentType>("unknown"), TraceComponentType::unknown);
}

TEST(ReadEnum, StringOrSingleKeyObjectWithNull) {
  auto origin = rodad::json::Origin::tree;
  EXPECT_EQ(read_enum<AccordAction>(parsed(R"("fire")"), origin).value(), AccordAction::fire);
  EXPECT_EQ(read_enum<AccordAction>(parsed(R"({"fire":null})"), origin).value(), AccordAction::fire);
  // The object form stands for a bare name, so its one value has to be null; a payload such as 1
  // is refused even though the key is a valid name.
  EXPECT_FALSE(read_enum<AccordAction>(parsed(R"({"fire":1})"), origin).has_value());
  // With Origin::tree the message ends without a line and column. The text reader
  // accord_action_from_json reports the same mistake with a position.
  EXPECT_EQ(read_enum<AccordAction>(parsed(R"("Fire")"), origin).error().to_string(),
            "unknown variant `Fire`, expected one of `fire`, `roster_change`, `resume`");
  EXPECT_EQ(read_enum<TraceEventType>(parsed(R"("LATER")"), origin).value(), TraceEventType::UNKNOWN);
}

// Positions count from zero and follow the order of the key list, so moving a key within a list
// changes what its lookup returns. A missing key gives an empty result, which compares unequal to
// a number, so the EXPECT_EQ checks fail cleanly instead of throwing.
TEST(KeyVocabularies, ExactMatchesGiveThePositionOthersAreIgnored) {
  EXPECT_EQ(identify_key(keys::KeyRecord, "key_id"), 0u);
  // With additional_scrubs at 19, the list holds at least 20 keys.
  EXPECT_EQ(identify_key(keys::KeyRecord, "additional_scrubs"), 19u);
  EXPECT_FALSE(identify_key(keys::KeyRecord, "KEY_ID").has_value());
  EXPECT_FALSE(identify_key(keys::KeyRecord, "key_id ").has_value());
  EXPECT_EQ(identify_key(keys::AccordDecision, "authorized"), 5u);
  EXPECT_EQ(identify_key(keys::Revocation, "observed_region"), 13u);
  EXPECT_EQ(identify_key(keys::BatchEnvelope, "correlation_metadata"), 5u);
  EXPECT_EQ(keys::Attestation.size(), 20u);
  EXPECT_EQ(keys::AuditEntry.back(), "signature");
}

// These texts follow the word "expected" in reader errors, as in "expected struct
// TransportDestination", so a change of wording here shows up in messages that other tests compare
// in full.
TEST(ExpectedShapeTexts, StructVariantAndTaggedEnum) {
  EXPECT_EQ(expected_struct("KeyRecord"), "struct KeyRecord");
  EXPECT_EQ(expected_struct_variant("DirectoryOp", "PutPublicKey"), "struct variant DirectoryOp::PutPublicKey");
  EXPECT_EQ(expected_adjacently_tagged("ContentClass"), "adjacently tagged enum ContentClass");
}

TEST(TraceSchemaVersion, KnownVersionsAreSharedOthersOwnedNoneFail) {
  // Recognition is by exact text, not by number or prefix: 2.7.9 is known, while 2.7.10 in the
  // next list is not.
  for (const char* known : {"2.7.0", "2.7.9", "3.0.0", "2.7.legacy"}) {
    const auto v = TraceSchemaVersion::from_text(known);
    EXPECT_TRUE(v.is_known()) << known;
    EXPECT_EQ(v, std::string_view(known));
  }
  // Unrecognised text is kept as given, including the empty string and the leading space, with no
  // trimming or case folding.
  for (const char* other : {"2.7.10", "", "2.7.LEGACY", " 3.0.0"}) {
    const auto v = TraceSchemaVersion::from_text(other);
    EXPECT_FALSE(v.is_known()) << other;
    EXPECT_EQ(v.text(), other);
  }
  EXPECT_EQ(TraceSchemaVersion::from_text("3.0.0"), TraceSchemaVersion::from_text(std::string("3.0.0")));
}

// The two numbers differ in each case that has fields, so values printed under the wrong field
// name would be noticed. An error without fields prints as its bare name in both forms.
TEST(ThresholdErrorDebug, PlainAndAlternateForms) {
  namespace t = rodad::errors::threshold;
  using E = rodad::errors::ThresholdError;
  EXPECT_EQ(E(t::ZeroThreshold{}).debug_form(), "ZeroThreshold");
  EXPECT_EQ(E(t::ZeroThreshold{}).debug_form(true), "ZeroThreshold");
  EXPECT_EQ(E(t::DeadlockPolicy{2, 4}).debug_form(), "DeadlockPolicy { m: 2, n: 4 }");
  // The alternate form puts each field on its own line, indented by four spaces, with a comma
  // after the last field too. The plain form has no such comma and keeps everything on one line.
  EXPECT_EQ(E(t::DeadlockPolicy{2, 4}).debug_form(true), "DeadlockPolicy {\n    m: 2,\n    n: 4,\n}");
  EXPECT_EQ(E(t::ThresholdExceedsMembers{5, 3}).debug_form(), "ThresholdExceedsMembers { threshold: 5, members: 3 }");
  EXPECT_EQ(E(t::Insufficient{1, 2}).debug_form(), "Insufficient { valid: 1, threshold: 2 }");
  EXPECT_EQ(E(t::RosterMismatch{4, 3}).debug_form(), "RosterMismatch { declared: 4, actual: 3 }");
}

}  // namespace
