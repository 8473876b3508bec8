// Trace, feature, content-class, detection, calibration, storage-budget and fountain records:
// round trips, canonical texts and the refusals with their texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "codec/record_values.h"
#include "codec/wire_records.h"
#include "records/budget_json.h"
#include "records/content_json.h"
#include "records/detection_json.h"
#include "records/fountain_json.h"
#include "records/trace_json.h"
#include "records_util.h"

namespace {

using namespace records_test;
namespace codec = rodad::codec;
namespace crypto = rodad::crypto;

// ---------------------------------------------------------------------------------------------
// Correlation metadata

TEST(CorrelationMetadata, OptionalAsAWholeAndFieldByField) {
  // Two layers sit here: value() unwraps the parse result, and has_value() then asks the optional
  // inside it. JSON null is a successful parse that holds nothing, while `{}` below parses to a
  // present struct with no field set. The two must stay apart because they are also written
  // differently.
  EXPECT_FALSE(rec::correlation_metadata_from_json("null").value().has_value());
  const auto empty = rec::correlation_metadata_from_json("{}").value();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, codec::CorrelationMetadata{});
  // The key `other` is not a field of the struct, so it is skipped whatever its value, and its
  // presence does not fail the parse.
  const auto one = rec::correlation_metadata_from_json(R"({"agent_role":"r","other":5})").value();
  EXPECT_EQ(one->agent_role, "r");
  EXPECT_FALSE(one->deployment_region.has_value());
  // A list fills the fields by position, here the region first and the type second. The list may
  // stop early: this one has two elements, and the fields after them stay unset, where most
  // structs further down refuse a short list.
  const auto pair = rec::correlation_metadata_from_json(R"(["eu",null])").value();
  EXPECT_EQ(pair->deployment_region, "eu");
  EXPECT_FALSE(pair->deployment_type.has_value());
  EXPECT_EQ(rec::correlation_metadata_from_json(R"({"user_latitude":"51.5"})").value()->user_latitude, "51.5");
  // Coordinates are kept as strings. A JSON number is refused instead of being converted, so the
  // sender's spelling of the digits is what gets stored.
  EXPECT_EQ(rec::correlation_metadata_from_json(R"({"user_latitude":51.5})").error().message(),
            "invalid type: floating point `51.5`, expected a string");
  // A list with more elements than the struct has fields is reported as trailing characters, not
  // as a wrong length. The length message is kept for lists that are too short.
  EXPECT_EQ(rec::correlation_metadata_from_json(R"(["a","b","c","d","e","f","g","h","i"])").error().message(),
            "trailing characters");
  EXPECT_EQ(rec::correlation_metadata_from_json("3").error().message(),
            "invalid type: integer `3`, expected struct CorrelationMetadata");
  EXPECT_EQ(rec::correlation_metadata_from_json(R"({"agent_role":"a","agent_role":"b"})").error().message(),
            "duplicate field `agent_role`");

  // Written into the envelope's value: null when absent, only the present fields otherwise.
  json::Value envelope = json::Value::object();
  // The three calls write the same key into the same envelope, and each one replaces what the one
  // before it left, which is why every check has to come before the next call. A struct that is
  // present but empty is written as `{}` and not as null, so the difference read above survives
  // writing.
  codec::serialize_field_correlation_metadata(envelope, std::nullopt);
  EXPECT_TRUE(envelope.find("correlation_metadata")->is_null());
  codec::serialize_field_correlation_metadata(envelope, *empty);
  EXPECT_EQ(*envelope.find("correlation_metadata"), json::Value::object());
  codec::serialize_field_correlation_metadata(envelope, *one);
  EXPECT_EQ(*envelope.find("correlation_metadata"), tree(R"({"agent_role":"r"})"));
}

// identify_key returns the position of a key in its table, so the expected numbers fix the order
// of the tables as well as their contents. Inserting a key before `pqc_key_id` would move it from
// 16 to 17 and fail here. The match is case-sensitive: `Trace_id` is not found.
TEST(TraceKeys, TracesAndProfilesRecogniseTheirKeysOnly) {
  using codec::identify_key;
  EXPECT_EQ(identify_key(codec::keys::CompleteTrace, "trace_id"), 0u);
  EXPECT_EQ(identify_key(codec::keys::CompleteTrace, "pqc_key_id"), 16u);
  EXPECT_FALSE(identify_key(codec::keys::CompleteTrace, "Trace_id").has_value());
  EXPECT_EQ(identify_key(codec::keys::DeploymentProfile, "deployment_trust_mode"), 5u);
  EXPECT_FALSE(identify_key(codec::keys::DeploymentProfile, "extra").has_value());
  EXPECT_EQ(codec::trace_level_from_json(R"("full_traces")").value(), codec::TraceLevel::full_traces);
  // Variant names are matched by exact case, and the refusal lists the accepted names in a fixed
  // order, so adding or reordering a level changes this text.
  EXPECT_EQ(codec::trace_level_from_json(R"("Generic")").error().message(),
            "unknown variant `Generic`, expected one of `generic`, `detailed`, `full_traces`");
}

// ---------------------------------------------------------------------------------------------
// Features

constexpr std::string_view EMPTY_FEATURES =
    R"({"declared":{"agent_role":null,"agent_template":null,"deployment_domain":null,"deployment_type":null,)"
    R"("deployment_region":null,"deployment_trust_mode":null},"step_timestamps":{"thought_start":null,"snapshot":null,)"
    R"("dma_results":null,"aspdma":null,"idma":null,"tsaspdma":null,"conscience":null,"action_result":null},)"
    R"("observation_weights":{"memory_count":null,"context_tokens":null,"conversation_turns":null,)"
    R"("alternatives_considered":null,"conscience_checks_count":null},"models_used":[],"component_blobs":{},)"
    R"("cost_estimate":0.0,"total_tokens":0,"model_class":{"kind":"Unknown"}})";

// The values sit on the edges of what the record can hold: an empty string next to fields that
// stay null, a newline that needs escaping, a count of zero that must not read as absent, a
// repeated model name that must not be merged, and the largest u32 and u64.
rec::Features full_features() {
  rec::Features f;
  f.declared.agent_role = "";
  f.declared.deployment_trust_mode = "strict\n";
  // The written fraction takes three, six or nine digits, whichever is the fewest that loses
  // nothing: 1.5 seconds comes out as `01.500Z`, while one nanosecond past the second needs
  // `01.000000001Z`.
  f.step_timestamps.thought_start = at("2026-01-01T00:00:01.5Z");
  f.step_timestamps.action_result = at("2026-01-01T00:00:01.000000001Z");
  f.observation_weights.memory_count = 4294967295u;
  f.observation_weights.conscience_checks_count = 0;
  f.models_used = {"m", "m"};
  // Free-form JSON keeps the spelling of its numbers, so `1.50` and `1e3` come back unchanged, but
  // object keys are sorted on writing. The `b` before `a` and `z` before `y` here come out as `a`,
  // `b` and `y`, `z`.
  f.component_blobs = held(R"({"b":[1.50,1e3,-2],"a":{"z":null,"y":true}})");
  f.cost_estimate = 2.0;
  f.total_tokens = 18446744073709551615ULL;
  // Setting the name is what changes the written kind from `Unknown` to `Named`. There is no
  // separate kind to keep in step with it.
  f.model_class.named = "gpt";
  return f;
}

TEST(Features, RoundTripsAndWritesEveryKey) {
  expect_round_trip(rec::Features{});
  expect_round_trip(full_features());
  // The text names every key, with null, `[]`, `{}`, `0.0` and `0` for the values nobody set. A
  // reader can therefore tell an unset field from one that was dropped.
  expect_canonical<rec::Features>(EMPTY_FEATURES);
  const std::string text = encode_json(full_features());
  EXPECT_NE(text.find(R"("component_blobs":{"a":{"y":true,"z":null},"b":[1.50,1e3,-2]})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("thought_start":"2026-01-01T00:00:01.500Z")"), std::string::npos);
  EXPECT_NE(text.find(R"("action_result":"2026-01-01T00:00:01.000000001Z")"), std::string::npos);
  EXPECT_NE(text.find(R"("model_class":{"kind":"Named","value":"gpt"})"), std::string::npos);
  EXPECT_NE(text.find(R"("cost_estimate":2.0)"), std::string::npos);
  // The value tree and the parsed text must be equal, so the two ways of writing a record cannot
  // drift apart, not even in how a number is spelled.
  EXPECT_EQ(rec::to_value(full_features()), held(text));
}

TEST(Features, ReadsOffsetsAndRefusesBadValues) {
  std::string with_offset(EMPTY_FEATURES);
  // The 20 is the length of `"thought_start":null` and has to change with it. If the pattern were
  // no longer in the template, find would return npos and replace would throw std::out_of_range,
  // so the test cannot go on with unedited text.
  with_offset.replace(with_offset.find(R"("thought_start":null)"), 20, R"("thought_start":"2026-01-01T02:00:00.000001+02:00")");
  const auto f = decoded<rec::Features>(with_offset);
  // 02:00 at offset +02:00 is midnight UTC. The offset itself is not kept, and the single
  // microsecond is written with six digits.
  EXPECT_NE(encode_json(f).find(R"("thought_start":"2026-01-01T00:00:00.000001Z")"), std::string::npos);

  // Swaps the first occurrence of a piece of the template. The piece must be present, because
  // replace throws std::out_of_range for the npos of a failed find; a case therefore cannot pass
  // or fail on a text it did not change.
  const auto replace = [](std::string_view from, std::string_view to) {
    std::string s(EMPTY_FEATURES);
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // 4294967295 is 2^32 - 1, the largest value that fits. The first refusal below is one higher, so
  // the two together pin the limit exactly.
  EXPECT_EQ(decoded<rec::Features>(replace(R"("memory_count":null)", R"("memory_count":4294967295)"))
                .observation_weights.memory_count,
            4294967295u);
  // In free-form JSON a repeated key is accepted and the last value wins. Repeating a field of a
  // record is refused as a duplicate instead.
  EXPECT_EQ(decoded<rec::Features>(replace(R"("component_blobs":{})", R"("component_blobs":{"k":1,"k":2})"))
                .component_blobs,
            held(R"({"k":2})"));
  // Each pair is an input and its exact refusal. Turning `"declared":{` into a two-element list
  // followed by `"x":{` hands the old object to an unknown key, so the text stays well formed and
  // the short list is the one thing wrong with it. In the last case the nested `{}` values are
  // accepted, so the length of the outer list is what fails.
  expect_failures<rec::Features>({
      {replace(R"("memory_count":null)", R"("memory_count":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {replace(R"("memory_count":null)", R"("memory_count":-1)"), "invalid value: integer `-1`, expected u32"},
      {replace(R"("total_tokens":0)", R"("total_tokens":-1)"), "invalid value: integer `-1`, expected u64"},
      {replace(R"("models_used":[])", R"("models_used":null)"), "invalid type: null, expected a sequence"},
      {replace(R"("component_blobs":{})", R"("component_blobs":null)"), "invalid type: null, expected a map"},
      {replace(R"("cost_estimate":0.0)", R"("cost_estimate":null)"), "invalid type: null, expected f64"},
      {replace(R"("thought_start":null)", R"("thought_start":"2026-01-01")"), "premature end of input"},
      {replace(R"("thought_start":null)", R"("thought_start":5)"),
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {replace(R"(,"model_class":{"kind":"Unknown"})", ""), "missing field `model_class`"},
      {replace(R"("model_class":{"kind":"Unknown"})", R"("model_class":{"kind":"Named"})"), "missing field `value`"},
      {replace(R"("model_class":{"kind":"Unknown"})", R"("model_class":{"kind":"Other"})"),
       "unknown variant `Other`, expected `Unknown` or `Named`"},
      {replace(R"("declared":{)", R"("declared":[null,null],"x":{)"),
       "invalid length 2, expected struct DeclaredCohortAxes with 6 elements"},
      {R"({"step_timestamps":{}})", "missing field `declared`"},
      {R"([{},{},{},[],{}])", "invalid length 5, expected struct Features with 8 elements"},
  });
}

// Writing an infinite cost does not fail: it comes out as null, which the refusals above show
// cannot be read back as f64. The caller has to ask non_finite_field first, which returns the name
// of the field at fault, or nothing when the numbers are finite.
TEST(Features, AnInfiniteCostIsNamedForTheStore) {
  auto f = full_features();
  EXPECT_FALSE(rec::non_finite_field(f).has_value());
  f.cost_estimate = std::numeric_limits<double>::infinity();
  EXPECT_EQ(rec::non_finite_field(f), "cost_estimate");
  EXPECT_NE(encode_json(f).find(R"("cost_estimate":null)"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Content classes

rec::ContentClassMatch full_match() {
  // Fills the optional parts that the default match leaves empty, so a round trip of both covers
  // the present and the absent form of each.
  rec::ContentClassMatch m;
  // A class is an index plus a text. The text carries the payload of the custom class; the other
  // classes read below leave it empty.
  m.content_class = {rec::CUSTOM_CONTENT_CLASS, "mine"};
  m.method = rec::MatchMethod::ner;
  m.sensitivity = codec::SensitivityLevel::critical;
  m.action = rec::ContentAction::reject;
  m.matcher_id = "regex:api_key_v1";
  // There is no stored kind for an address. One with an index is a batch component, and one
  // without is inline text, as the address checks below show.
  m.address = {7, "$.a[0]"};
  m.span = std::array<std::uint64_t, 2>{3, 18446744073709551615ULL};
  // The number must be written from the float itself. Widened to double first, 0.1f would print as
  // 0.10000000149011612 instead of the `0.1` expected below.
  m.confidence = 0.1f;
  m.learning = rec::LearningState{0.25f, 1e-7f, 1, 2, at("2026-01-01T00:00:00Z"), at("2026-01-01T00:00:00.5Z"), "me", true};
  // This field is plain text and is not checked as a UUID, unlike the detection id further down,
  // so any string has to survive the round trip.
  m.secret_uuid = "not-a-uuid";
  return m;
}

// The text is in the exact form the writer produces, so the tests can compare written output with
// it directly. match_with below edits one value of it at a time.
constexpr std::string_view MINIMAL_MATCH =
    R"({"class":{"kind":"ApiKey"},"method":"regex","sensitivity":"low","action":"annotate_only","matcher_id":"m",)"
    R"("address":{"kind":"inline_text"},"span":null,"confidence":1.0,"learning":null,"secret_uuid":null})";

TEST(ContentClassMatch, DocumentsRoundTripInTextAndValue) {
  // The outer list has one entry per position and the inner lists hold the matches. The empty
  // first entry must be kept, since dropping it would move the matches of the second entry to
  // position 0.
  const rec::Classifications doc = {{}, {full_match(), rec::ContentClassMatch{}}};
  const std::string text = rec::classifications_to_json(doc);
  EXPECT_EQ(rec::classifications_from_json(text).value(), doc);
  EXPECT_EQ(rec::classifications_from_value(rec::classifications_to_value(doc)).value(), doc);
  EXPECT_EQ(rec::classifications_to_json(rec::classifications_from_json(text).value()), text);
  // No entries at all is `[]`, while one entry without matches is `[[]]`. The two read back with
  // sizes 0 and 1.
  EXPECT_EQ(rec::classifications_to_json({}), "[]");
  EXPECT_EQ(rec::classifications_from_json("[[]]").value().size(), 1u);
  EXPECT_NE(text.find(R"("confidence":0.1,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("effectiveness":0.25,"false_positive_rate":1e-7)"), std::string::npos) << text;
  expect_canonical<rec::ContentClassMatch>(MINIMAL_MATCH);
  EXPECT_EQ(rec::classifications_from_json(R"([{}])").error().message(), "invalid type: map, expected a sequence");
}

TEST(ContentClassMatch, ClassesAddressesAndVocabularies) {
  // Returns the minimal match with the value of one top-level key replaced by raw JSON text. The
  // replacement is not checked, which lets the cases below put in values of the wrong type or
  // shape.
  const auto match_with = [](std::string_view key, std::string_view value) {
    std::string s(MINIMAL_MATCH);
    const size_t at = s.find("\"" + std::string(key) + "\":");
    // Skips the key, its two quotes and the colon. For `class`, found at 1, the value starts at 1
    // + 5 + 3 = 9, and the scan below ends at 26, just past the 17 characters of
    // `{"kind":"ApiKey"}`.
    const size_t start = at + key.size() + 3;
    size_t end = start, depth = 0;
    // Walks to the end of the value by counting open brackets, so commas inside a nested object do
    // not end it. The scan does not look at quotes, so the template's strings must hold no commas
    // or brackets.
    for (; end < s.size(); ++end) {
      if (s[end] == '{' || s[end] == '[') ++depth;
      if (s[end] == '}' || s[end] == ']') {
        // A closing bracket at depth zero belongs to the enclosing object. This is how the last
        // key, which has no comma after it, finds its end.
        if (depth == 0) break;
        --depth;
      }
      if (s[end] == ',' && depth == 0) break;
    }
    s.replace(start, end - start, value);
    return s;
  };
  const auto class_of = [&](std::string_view value) { return decoded<rec::ContentClassMatch>(match_with("class", value)).content_class; };
  // The number is the position of the name in the list that the unknown-variant message spells
  // out, from `ApiKey` at 0 to `Custom` at 36. A null value counts as no payload, so it is
  // accepted for a class that takes none.
  EXPECT_EQ(class_of(R"({"kind":"ApiKey","value":null})"), (rec::ContentClass{0, ""}));
  // The payload may come before the tag, so the reader cannot judge `value` until it has seen
  // `kind`.
  EXPECT_EQ(class_of(R"({"value":"x","kind":"Custom"})"), (rec::ContentClass{36, "x"}));
  EXPECT_EQ(class_of(R"(["ThoughtContent",null])"), (rec::ContentClass{35, ""}));
  // A null payload is accepted on reading but not written back, so both spellings end in one
  // canonical text.
  EXPECT_EQ(reencoded<rec::ContentClassMatch>(match_with("class", R"({"kind":"ApiKey","value":null})")), MINIMAL_MATCH);

  const auto address_of = [&](std::string_view value) { return decoded<rec::ContentClassMatch>(match_with("address", value)).address; };
  EXPECT_EQ(address_of(R"({"kind":"inline_text","json_path":null})"), (rec::MatchAddress{}));
  EXPECT_EQ(address_of(R"({"json_path":"$.x","index":2,"kind":"batch_component"})"), (rec::MatchAddress{2, "$.x"}));
  // In list form the tag comes first and its fields follow by position. The path may be left out
  // here, but the index may not, as the refusals below show.
  EXPECT_EQ(address_of(R"(["batch_component",2])"), (rec::MatchAddress{2, std::nullopt}));
  // An index given with `inline_text` is ignored, as an unknown key would be. Keeping it would
  // turn the address into a batch component when written again.
  EXPECT_EQ(address_of(R"({"kind":"inline_text","index":4,"json_path":"p"})"), (rec::MatchAddress{std::nullopt, "p"}));

  // A variant without payload may also be given as an object with its name as key and null as
  // value. It is the same variant and is written back as a plain string.
  EXPECT_EQ(decoded<rec::ContentClassMatch>(match_with("method", R"({"regex":null})")).method, rec::MatchMethod::regex);
  EXPECT_EQ(decoded<rec::ContentClassMatch>(match_with("confidence", "1")).confidence, 1.0f);
  // Inserting at offset 1 puts the extra key right after the opening brace. It is skipped on
  // reading and so does not appear in the output.
  EXPECT_EQ(encode_json(decoded<rec::ContentClassMatch>(std::string(MINIMAL_MATCH).insert(1, R"("notes":[1],)"))),
            MINIMAL_MATCH);

  // Several refusals depend on the form of the input. A span of one element is a length error, but
  // one of three is trailing characters. The list form of a class needs its second element even
  // for `ApiKey`. The length reported for `["batch_component"]` is 0 because the tag is not
  // counted. The learning object leaves out both `last_triggered` and `enabled`, and the second is
  // the one reported, because the first is optional.
  expect_failures<rec::ContentClassMatch>({
      {match_with("class", R"({"kind":"Custom"})"), "missing field `value`"},
      {match_with("class", R"({"kind":"ApiKey","value":"x"})"),
       R"(invalid type: string "x", expected unit variant ContentClass::ApiKey)"},
      {match_with("class", R"({"kind":"apikey"})"), "unknown variant `apikey`, expected one of `ApiKey`, `BearerToken`, "
                                                    "`Password`, `UrlWithAuth`, `PrivateKey`, `CreditCard`, `SocialSecurity`, "
                                                    "`AwsAccessKey`, `AwsSecretKey`, `GithubToken`, `SlackToken`, "
                                                    "`DiscordToken`, `AgentMention`, `AgentName`, `DirectMessage`, "
                                                    "`WallOfText`, `MessageFlood`, `EmojiSpam`, `CapsAbuse`, "
                                                    "`PromptInjection`, `MalformedJson`, `ExcessiveLength`, `PersonName`, "
                                                    "`Organization`, `Location`, `EmailAddress`, `PhoneNumber`, "
                                                    "`IpAddress`, `UserId`, `MessageId`, `ChannelId`, `MiscNamedEntity`, "
                                                    "`FreeFormText`, `ToolArgs`, `ObservationContent`, `ThoughtContent`, "
                                                    "`Custom`"},
      {match_with("class", R"({"kind":"ApiKey","kind":"ApiKey"})"), "duplicate field `kind`"},
      {match_with("class", R"({"value":null})"), "missing field `kind`"},
      {match_with("class", R"(["ApiKey"])"), "invalid length 1, expected adjacently tagged enum ContentClass"},
      {match_with("address", R"({"kind":"batch_component"})"), "missing field `index`"},
      {match_with("address", R"(["batch_component"])"),
       "invalid length 0, expected struct variant MatchAddress::BatchComponent with 2 elements"},
      {match_with("address", R"({"kind":"batch_component","index":-1})"), "invalid value: integer `-1`, expected u64"},
      {match_with("address", R"({"index":1})"), "missing field `kind`"},
      {match_with("address", R"({"kind":"Inline"})"), "unknown variant `Inline`, expected `batch_component` or `inline_text`"},
      {match_with("span", "[1]"), "invalid length 1, expected a tuple of size 2"},
      {match_with("span", "[1,2,3]"), "trailing characters"},
      {match_with("confidence", R"("0.9")"), R"(invalid type: string "0.9", expected f32)"},
      {match_with("sensitivity", R"("severe")"), "unknown variant `severe`, expected one of `low`, `medium`, `high`, `critical`"},
      {match_with("method", R"("Regex")"),
       "unknown variant `Regex`, expected one of `regex`, `walker`, `length`, `count`, `frequency`, `custom`, `semantic`, `ner`"},
      {match_with("action", "1"), "expected value"},
      {match_with("learning", R"({"effectiveness":1,"false_positive_rate":0,"true_positive_count":0,)"
                              R"("false_positive_count":0,"created_at":"2026-01-01T00:00:00Z","created_by":"x"})"),
       "missing field `enabled`"},
      {match_with("learning", R"([1,0,0,0,null,"2026-01-01T00:00:00Z","x"])"),
       "invalid length 7, expected struct LearningState with 8 elements"},
      {std::string(R"(["x"])"), "invalid type: string \"x\", expected adjacently tagged enum ContentClass"},
      {std::string(R"([{"kind":"ApiKey"},"regex","low","drop","m",{"kind":"inline_text"},null,1.0,null])"),
       "invalid length 9, expected struct ContentClassMatch with 10 elements"},
  });
  // The same mistake is worded differently on the two paths: parsing from text says `expected
  // value`, while reading from an already parsed tree names the type it found. A caller that
  // matches on messages has to know which path it used.
  EXPECT_EQ(rec::classifications_from_value(tree(R"([[)" + match_with("action", "1") + "]]")).error().message(),
            "invalid type: number, expected string or map");
  const auto learning = decoded<rec::ContentClassMatch>(match_with(
      "learning", R"({"effectiveness":1,"false_positive_rate":0,"true_positive_count":0,"false_positive_count":0,)"
                  R"("created_at":"2026-01-01T02:00:00+02:00","created_by":"x","enabled":false})"));
  EXPECT_EQ(learning.learning->created_at, at("2026-01-01T00:00:00Z"));
  EXPECT_FALSE(learning.learning->last_triggered.has_value());
}

// ---------------------------------------------------------------------------------------------
// Detection events and calibration bundles

rec::DetectionEvent detection() {
  // Leaves the payload, the signatures and the signing key id at their defaults, so the round trip
  // also covers those.
  rec::DetectionEvent e;
  // The id is random, so two calls give events that differ. A test that compares needs to hold on
  // to one result instead of calling twice.
  e.detection_id = crypto::uuid_v4();
  e.trace_id = "t";
  e.body_sha256 = crypto::Bytes(32, 7);
  e.detector = "d";
  e.severity = rec::DetectionSeverity::critical;
  e.cohort_cell = held(R"({"b":1.50,"a":null})");
  e.conformity_variant = rec::ConformityVariant::unavailable;
  e.vidi_core_version = "1";
  e.ratchet_calibration_version = -1;
  e.canonical_bytes = {0, 17, 255};
  e.ts = at("2026-05-04T10:00:00.25Z");
  return e;
}

// Builds an event text with its first occurrence of one piece swapped, or unchanged when called
// without arguments. The id has no hyphens and mixed case and the time has an offset, so the text
// is readable but not what the writer produces.
std::string detection_text(std::string_view replace_from = "", std::string_view replace_to = "") {
  std::string s = R"({"detection_id":"0123456789ABCDEF0123456789abcdef","trace_id":"t","body_sha256":[1,2],)"
                  R"("detector":"d","severity":"info","cohort_cell":null,"conformity_variant":"numeric",)"
                  R"("conformity_payload":0.50,"vidi_core_version":"v","ratchet_calibration_version":3,)"
                  R"("canonical_bytes":[1],"ed25519_sig":[],"ml_dsa_65_sig":[],"signing_key_id":"k",)"
                  R"("ts":"2026-05-04T12:00:00+02:00"})";
  if (!replace_from.empty()) s.replace(s.find(replace_from), replace_from.size(), replace_to);
  return s;
}

TEST(DetectionEvent, RoundTripsAndNormalisesIdAndTime) {
  expect_round_trip(detection());
  const auto e = decoded<rec::DetectionEvent>(detection_text());
  // Reading normalises the id to lowercase with hyphens and the time to UTC, 12:00 at +02:00
  // becoming 10:00. Free-form JSON is left alone, so the payload stays `0.50`. The two-byte hash
  // passes too, since the reader does not check its length.
  EXPECT_EQ(encode_json(e),
            R"({"detection_id":"01234567-89ab-cdef-0123-456789abcdef","trace_id":"t","body_sha256":[1,2],)"
            R"("detector":"d","severity":"info","cohort_cell":null,"conformity_variant":"numeric",)"
            R"("conformity_payload":0.50,"vidi_core_version":"v","ratchet_calibration_version":3,)"
            R"("canonical_bytes":[1],"ed25519_sig":[],"ml_dsa_65_sig":[],"signing_key_id":"k",)"
            R"("ts":"2026-05-04T10:00:00Z"})");
  EXPECT_EQ(decoded<rec::DetectionEvent>(detection_text(R"("severity":"info")", R"("severity":{"critical":null})")).severity,
            rec::DetectionSeverity::critical);
  EXPECT_EQ(decoded<rec::DetectionEvent>(detection_text() + " \n").trace_id, "t");
  // Braced, URN and hyphenated spellings all give the same id as the bare 32 digits, so ids can be
  // compared after reading without regard to how they were sent.
  for (const auto* id : {R"("{01234567-89AB-cdef-0123-456789abcdef}")", R"("urn:uuid:01234567-89ab-cdef-0123-456789abcdef")",
                         R"("01234567-89ab-cdef-0123-456789abcdef")"})
    EXPECT_EQ(decoded<rec::DetectionEvent>(detection_text(R"("0123456789ABCDEF0123456789abcdef")", id)).detection_id,
              e.detection_id)
        << id;
  // Numeric limits are tested one step outside: 2147483648 is 2^31, one more than an i32 holds.
  // Byte fields must be lists of numbers, so a hex string is refused by type. Whitespace after the
  // record was accepted above, but an `x` there is not.
  expect_failures<rec::DetectionEvent>({
      {detection_text(R"("severity":"info")", R"("severity":"warn")"),
       "unknown variant `warn`, expected one of `info`, `warning`, `critical`"},
      {detection_text(R"("conformity_variant":"numeric")", R"("conformity_variant":"Numeric")"),
       "unknown variant `Numeric`, expected one of `numeric`, `indeterminate`, `unavailable`"},
      {detection_text(R"("conformity_payload":0.50,)", ""), "missing field `conformity_payload`"},
      {detection_text(R"("body_sha256":[1,2])", R"("body_sha256":"0102")"), R"(invalid type: string "0102", expected a sequence)"},
      {detection_text(R"("body_sha256":[1,2])", R"("body_sha256":[-1])"), "invalid value: integer `-1`, expected u8"},
      {detection_text(R"("ratchet_calibration_version":3)", R"("ratchet_calibration_version":2147483648)"),
       "invalid value: integer `2147483648`, expected i32"},
      {detection_text(R"("ratchet_calibration_version":3)", R"("ratchet_calibration_version":3.5)"),
       "invalid type: floating point `3.5`, expected i32"},
      {detection_text(R"("0123456789ABCDEF0123456789abcdef")", R"(7)"), "invalid type: integer `7`, expected a formatted UUID string"},
      {detection_text() + "x", "trailing characters"},
      {"true", "invalid type: boolean `true`, expected struct DetectionEvent"},
      {R"(["01234567-89ab-cdef-0123-456789abcdef","t",[],"d","info",null,"numeric",null,"v",1,[],[],[],"k"])",
       "invalid length 14, expected struct DetectionEvent with 15 elements"},
  });
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // detail after the prefix is left open.
  EXPECT_EQ(message<rec::DetectionEvent>(detection_text(R"("0123456789ABCDEF0123456789abcdef")", R"("xyz")")).rfind(
                "UUID parsing failed: ", 0),
            0u);
  EXPECT_EQ(decoded<rec::DetectionEvent>(
                R"(["01234567-89ab-cdef-0123-456789abcdef","t",[],"d","info",null,"numeric",null,"v",1,[],[],[],"k","2026-01-01T00:00:00Z"])")
                .ratchet_calibration_version,
            1);
}

TEST(EdgeDetectionEvent, ListsAreWrittenInOrderWithSortedEvidence) {
  // The fields are set by position, so reordering the struct's members would change what these
  // values mean without necessarily failing to compile.
  rec::EdgeDetectionEvent e{"id", "t", "excessive_recursion", "k", at("2026-05-04T10:00:00Z"), held(R"({"b":1,"a":"\u0001é"})"),
                            "warn", "sig", "sk", true, "h"};
  expect_round_trip(e);
  EXPECT_EQ(encode_json_list(std::vector<rec::EdgeDetectionEvent>{}), "[]");
  EXPECT_EQ(encode_json_list(std::vector{e}),
            "[{\"detection_id\":\"id\",\"tenant_id\":\"t\",\"detector_kind\":\"excessive_recursion\",\"subject_key_id\":\"k\","
            "\"observed_at\":\"2026-05-04T10:00:00Z\",\"evidence\":{\"a\":\"\\u0001\xC3\xA9\",\"b\":1},\"severity\":\"warn\","
            "\"signature\":\"sig\",\"signing_key_id\":\"sk\",\"signature_verified\":true,\"vazariv_row_hash\":\"h\"}]");
  EXPECT_EQ(message<rec::EdgeDetectionEvent>(R"({"detection_id":"id"})"), "missing field `tenant_id`");
}

// The corpus count is negative to show that the field is signed and that reading does not check
// its range.
rec::CalibrationBundle bundle() {
  rec::CalibrationBundle b;
  b.ratchet_calibration_version = 7;
  b.projection_version = "crc-v1";
  b.calibrated_at = at("2026-05-04T10:00:00Z");
  b.calibration_corpus_n = -5;
  b.manifold_threshold_global = 0.1f;
  b.projection_metadata = held(R"({"w":[1.50]})");
  b.is_current = true;
  b.canonical_bytes = {1};
  b.inserted_at = at("2026-05-04T10:00:00.000001Z");
  return b;
}

// The threshold goes into the text exactly as given, so a caller can pass a number in any spelling
// or, with its own quotes, a string.
std::string bundle_text(std::string_view threshold) {
  return R"({"ratchet_calibration_version":1,"projection_version":"p","calibrated_at":"2026-05-04T10:00:00Z",)"
         R"("calibration_corpus_sha256":"s","calibration_corpus_n":0,"sample_size_gate":1,"manifold_threshold_global":)" +
         std::string(threshold) +
         R"(,"projection_metadata":null,"cohort_centroids":{},"is_current":false,"canonical_bytes":[1],)"
         R"("ed25519_sig":[],"ml_dsa_65_sig":[],"signing_key_id":"k","inserted_at":"2026-05-04T10:00:00Z"})";
}

TEST(CalibrationBundle, FloatsAndTheNonFiniteCheck) {
  expect_round_trip(bundle());
  EXPECT_NE(encode_json(bundle()).find(R"("manifold_threshold_global":0.1,)"), std::string::npos);
  // An integer is accepted where a float is expected, but it is written back as `1.0`, so this
  // text does not survive a round trip unchanged while `0.1` does.
  EXPECT_EQ(decoded<rec::CalibrationBundle>(bundle_text("1")).manifold_threshold_global, 1.0f);
  EXPECT_NE(reencoded<rec::CalibrationBundle>(bundle_text("1")).find(R"("manifold_threshold_global":1.0,)"), std::string::npos);
  expect_canonical<rec::CalibrationBundle>(bundle_text("0.1"));

  // 1e39 lies beyond the largest float, about 3.4e38. Reading does not refuse it but gives
  // infinity, which is then written as null.
  const auto huge = decoded<rec::CalibrationBundle>(bundle_text("1e39"));
  EXPECT_TRUE(std::isinf(huge.manifold_threshold_global));
  EXPECT_NE(encode_json(huge).find(R"("manifold_threshold_global":null,)"), std::string::npos);
  // Written back, that null no longer reads: the store asks first and refuses the bundle.
  EXPECT_EQ(message<rec::CalibrationBundle>(encode_json(huge)), "invalid type: null, expected f32");
  EXPECT_EQ(rec::non_finite_field(huge), "manifold_threshold_global");
  // The two functions are used in this order: the first names the field, the second turns the name
  // into the text shown to the caller. The optional must hold a name before it is dereferenced.
  EXPECT_EQ(rec::non_finite_refusal(*rec::non_finite_field(huge)), "manifold_threshold_global must be a finite number");
  EXPECT_FALSE(rec::non_finite_field(bundle()).has_value());

  std::string without = bundle_text("1");
  // The lengths 22, 18 and 31 in these edits are those of the pieces searched for and must change
  // with them. The comma is removed together with the key, so the text stays valid JSON and the
  // missing field is the one error left.
  without.replace(without.find(R"("cohort_centroids":{},)"), 22, "");
  std::string flag = bundle_text("1");
  flag.replace(flag.find(R"("is_current":false)"), 18, R"("is_current":0)");
  std::string sha_bytes = bundle_text("1");
  sha_bytes.replace(sha_bytes.find(R"("calibration_corpus_sha256":"s")"), 31, R"("calibration_corpus_sha256":[1])");
  // Holds fifteen elements but no closing bracket, so it can be closed as a full record or
  // extended by a sixteenth element. The centroids are null here and still accepted: the key has
  // to be present, but its value may be null.
  const std::string fifteen =
      R"([1,"p","2026-05-04T10:00:00Z","s",1,1,0.5,null,null,true,[1],[],[],"k","2026-05-04T10:00:00Z")";
  EXPECT_EQ(decoded<rec::CalibrationBundle>(fifteen + "]").sample_size_gate, 1);
  expect_failures<rec::CalibrationBundle>({
      {fifteen + ",1]", "trailing characters"},
      {sha_bytes, "invalid type: sequence, expected a string"},
      {without, "missing field `cohort_centroids`"},
      {flag, "invalid type: integer `0`, expected a boolean"},
      {bundle_text(R"("0.5")"), R"(invalid type: string "0.5", expected f32)"},
  });
}

// ---------------------------------------------------------------------------------------------
// Storage budgets, corpus wants, corpus shape

TEST(StorageBudget, WiresPayloadsAndScopes) {
  // The second scope reserves its entire budget and the first reserves nothing of the largest u64,
  // so both ends of the reserve go through writing and reading.
  rec::StorageBudgetPayload p{"n", "e", 3, {{"community", 18446744073709551615ULL, 0}, {"federation", 5, 5}}, {"image/png"}};
  const auto wire = rec::signed_budget(p, "QQ==", "Qg==");
  expect_round_trip(wire);
  // Taking the payload back out of the signed form must give exactly what went in, since
  // payload_of is the inverse of signed_budget apart from the signatures it leaves behind.
  EXPECT_EQ(rec::payload_of(wire), p);
  EXPECT_EQ(decoded<rec::StorageBudgetPayload>(encode_json(wire)), p);  // the signature keys are unknown to it
  const auto short_form = decoded<rec::StorageBudgetWire>(R"(["n","e",3,[],[],"a","b"])");
  EXPECT_EQ(short_form.revision, 3u);
  EXPECT_TRUE(short_form.scopes.empty());
  EXPECT_EQ(decoded<rec::ScopeBudgetWire>(R"(["s",1,2])"), decoded<rec::ScopeBudgetWire>(R"({"cohort_scope":"s","budget_bytes":1,"pin_reserve_bytes":2})"));
  const std::string scopes = rec::scope_budgets_to_json(p.scopes);
  EXPECT_EQ(scopes, R"([{"cohort_scope":"community","budget_bytes":18446744073709551615,"pin_reserve_bytes":0},{"cohort_scope":"federation","budget_bytes":5,"pin_reserve_bytes":5}])");
  EXPECT_EQ(rec::scope_budgets_from_json(scopes).value(), p.scopes);
  // Scope lists can be read from text or from a parsed tree, and both must give the same scopes in
  // the same order.
  EXPECT_EQ(rec::scope_budgets_from_value(tree(scopes)).value(), p.scopes);
  EXPECT_EQ(rec::scope_budgets_to_json({}), "[]");
  // A duplicate field is reported as soon as it is met, before the reader looks for missing ones:
  // the second case lacks several fields and still fails on `revision`. Values nested in lists are
  // checked too, so the 1.5 inside a scope is refused.
  expect_failures<rec::StorageBudgetWire>({
      {R"({"node_id":"n","epoch_id":"e","revision":1,"scopes":[],"pinned_class":[],"signature_ed25519_base64":"a"})",
       "missing field `signature_ml_dsa_65_base64`"},
      {R"({"node_id":"n","revision":1,"revision":2})", "duplicate field `revision`"},
      {R"(["n","e",3,[],[],"a"])", "invalid length 6, expected struct StorageBudgetWire with 7 elements"},
      {R"(["n","e",3,{},[],"a","b"])", "invalid type: map, expected a sequence"},
      {R"(["n","e",-1,[],[],"a","b"])", "invalid value: integer `-1`, expected u64"},
      {R"(["n","e",3,[["s",1.5,0]],[],"a","b"])", "invalid type: floating point `1.5`, expected u64"},
      {R"(["n","e",3,[],[],"a","b"] ,)", "trailing characters"},
  });
}

TEST(CorpusWant, WireAndPayload) {
  rec::CorpusWantPayload p{"n", "e", "community", 10, 20, {"a", "b"}};
  const auto wire = rec::signed_want(p, "x", "y");
  expect_round_trip(wire);
  // The payload has to survive signing, writing, reading and stripping in turn, so a field
  // forgotten in any one of these steps shows up here.
  EXPECT_EQ(rec::payload_of(decoded<rec::CorpusWantWire>(encode_json(wire))), p);
  EXPECT_EQ(decoded<rec::CorpusWantPayload>(R"(["n","e","community",10,20,["a","b"]])"), p);
  EXPECT_EQ(message<rec::CorpusWantPayload>(R"(["n","e","c",1,2])"), "invalid length 5, expected struct CorpusWantPayload with 6 elements");
  EXPECT_EQ(message<rec::CorpusWantWire>(R"({"node_id":"n","epoch_id":"e","cohort_scope":"c","size_cap_bytes":1,"remaining_budget_bytes":2,"want":[],"signature_ed25519_base64":"x"})"),
            "missing field `signature_ml_dsa_65_base64`");
}

TEST(CorpusShape, WritesEveryKey) {
  rec::CorpusShape empty;
  empty.window = {at("2026-01-01T00:00:00Z"), at("2026-01-02T00:00:00Z")};
  // Empty counts are written as `{}` and an unset score as null; no key is left out, so a reader
  // can rely on all of them being there.
  EXPECT_EQ(encode_json(empty),
            R"({"window":{"since":"2026-01-01T00:00:00Z","until":"2026-01-02T00:00:00Z"},"total_traces":0,)"
            R"("by_task_class":{},"by_qa_language":{},"by_qa_question_num":{},"by_agent_name":{},"by_agent_version":{},)"
            R"("by_primary_model":{},"by_deployment_region":{},"stationarity_z_score":null})");
  rec::CorpusShape full = empty;
  full.total_traces = -3;
  // JSON object keys are strings, so other key types need a text form: a task class is written as
  // its name and the question number -4 as `"-4"`. Quotes inside a text key are escaped as in any
  // string.
  full.by_task_class = {{codec::TaskClass::wakeup_ritual, 2}};
  full.by_qa_question_num = {{-4, 1}};
  full.by_agent_name = {{"a\"", 1}};
  full.stationarity_z_score = 1.5;
  const std::string text = encode_json(full);
  EXPECT_NE(text.find(R"("by_task_class":{"wakeup_ritual":2})"), std::string::npos);
  EXPECT_NE(text.find(R"("by_qa_question_num":{"-4":1})"), std::string::npos);
  EXPECT_NE(text.find(R"("by_agent_name":{"a\"":1})"), std::string::npos);
  EXPECT_NE(text.find(R"("total_traces":-3)"), std::string::npos);
  EXPECT_NE(text.find(R"("stationarity_z_score":1.5})"), std::string::npos);
  // An infinite score is written as null, exactly like one that was not computed, so the two
  // cannot be told apart in the output.
  full.stationarity_z_score = std::numeric_limits<double>::infinity();
  EXPECT_NE(encode_json(full).find(R"("stationarity_z_score":null})"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Fountain records

rec::FountainManifestV1 manifest() {
  // The fields are set by position, in the same order as the list form read below. One of the
  // closing strings is empty, which is still a present value and has to round-trip as such.
  return {"c", "aggregate:x", 1, 2, 1, 1024, 18446744073709551615ULL, 2, {"aa", "bb", "cc"}, held(R"({"pubkey_ed25519":"k","n":1.50})"),
          "s", "", "pk"};
}

TEST(FountainRecords, ManifestsAndSymbols) {
  expect_round_trip(manifest());
  rec::FountainManifestV1 null_envelope = manifest();
  // A null envelope is a value and must read back as one. It is not the same as leaving the key
  // out.
  null_envelope.envelope = json::Value();
  expect_round_trip(null_envelope);
  expect_round_trip(rec::FountainSymbolV1{"c", 4294967295u, 255, {0, 255}});
  std::string text = encode_json(manifest());
  // Cuts off the closing brace, adds an unknown key and closes the object again. The extra key
  // must not change what is read.
  EXPECT_EQ(decoded<rec::FountainManifestV1>(text.substr(0, text.size() - 1) + R"(,"extra":[1]})"), manifest());
  // Erases one key with the comma in front of it, up to the next `,"`. If none follows, the key is
  // the last one, and the erasure stops one character short so the closing brace stays. This works
  // for keys that are not first and whose value has no `,"` inside, such as the two strings
  // removed below.
  const auto without = [&](std::string_view key) {
    std::string s = text;
    const size_t at = s.find(",\"" + std::string(key) + "\":");
    const size_t end = s.find(",\"", at + 1);
    s.erase(at, (end == std::string::npos ? s.size() - 1 : end) - at);
    return s;
  };
  // The objects with a single bad number fail on that number before any missing field is looked
  // for, so they need no other keys. Each value is just outside its type: 65536 is 2^16 and
  // 4294967296 is 2^32.
  expect_failures<rec::FountainManifestV1>({
      {without("pqc_key_id"), "missing field `pqc_key_id`"},
      {without("signature_ml_dsa_65"), "missing field `signature_ml_dsa_65`"},
      {R"({"manifest_version":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"original_content_length":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"n_source":4294967296})", "invalid value: integer `4294967296`, expected u32"},
  });
  // Reading does not tie the version to 1. A caller that supports one version has to check the
  // number itself.
  EXPECT_EQ(decoded<rec::FountainManifestV1>(R"(["c","k",2,1,1,1,1,1,[],null,"s","m","p"])").manifest_version, 2);

  const auto symbols = rec::fountain_symbols_from_json(R"([{"content_id":"c","symbol_id":0,"retention_priority":255,"symbol_bytes":[]}] )");
  ASSERT_TRUE(symbols.has_value());
  EXPECT_EQ(symbols->front().retention_priority, 255);
  EXPECT_TRUE(rec::fountain_symbols_from_json("[]").value().empty());
  const auto symbols_failure = [](std::string_view text) { return rec::fountain_symbols_from_json(text).error().message(); };
  EXPECT_EQ(symbols_failure(R"({"content_id":"c"})"), "invalid type: map, expected a sequence");
  // Both the priority and the symbol's bytes are limited to 255, so 256 gives the same message in
  // either place. Bytes must come as a list of numbers; a string is refused by its type.
  EXPECT_EQ(symbols_failure(R"([["c",0,256,[]]])"), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(symbols_failure(R"([["c",0,1,[256]]])"), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(symbols_failure(R"([["c",0,1,"AAE="]])"), R"(invalid type: string "AAE=", expected a sequence)");
  EXPECT_EQ(symbols_failure(R"([{"content_id":"c","symbol_id":0,"symbol_id":1}])"), "duplicate field `symbol_id`");
}

TEST(FountainRecords, AggregationInputsDefaultTheEffectiveCount) {
  const auto a = decoded<rec::AggregationMetaVerifyInputsV1>(
      R"({"version":1,"content_id":"c","corpus_kind":"k","tier":2,"aggregation_algorithm_id":"a","source_count":3,)"
      R"("member_commitment_hex":"h","noise_floor_descriptor":"n","sig_ed25519_b64":"e","sig_ml_dsa_65_b64":"m"})");
  // The input has no `n_eff`, which reads as 0 instead of failing. Zero therefore also stands for
  // a count that was not given.
  EXPECT_EQ(a.n_eff, 0u);
  EXPECT_EQ(a.source_count, 3u);
  EXPECT_EQ(decoded<rec::AggregationMetaVerifyInputsV1>(R"([2,"c","k",2,"a",3,9,"h","n","e","m"])").n_eff, 9u);
  // Six elements are given but the message says 7. The seventh field, `n_eff`, takes its default
  // when the list ends, so the failure comes one field later, at the eighth, and the count
  // includes the defaulted one.
  EXPECT_EQ(message<rec::AggregationMetaVerifyInputsV1>(R"([2,"c","k",2,"a",3])"),
            "invalid length 7, expected struct AggregationMetaVerifyInputsV1 with 11 elements");
  // The default applies to a missing key, not to a null one: null is refused by its type.
  EXPECT_EQ(message<rec::AggregationMetaVerifyInputsV1>(R"({"n_eff":null})"), "invalid type: null, expected u32");
}

}  // namespace
