// The forms of telemetry observations, summaries and consolidation requests (the graph memory's
// own forms are tested with the graph).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "codec/writers.h"
#include "common/time.h"
#include "support.h"
#include "telemetry/records.h"

namespace {

using namespace agent_test;
using rodad::json::Value;

// Keys are written in sorted order, so an expectation built on this does not depend on the order
// in which the object was filled.
std::string sorted_text(const Value& v) {
  std::string out;
  rodad::codec::write_compact_sorted(out, v);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Telemetry

std::string observation_text(const rodad::telemetry::MetricObservation& o) {
  rodad::json::Writer w;
  rodad::telemetry::write_metric_observation(w, o);
  return w.take();
}

// Most checks here read a text and write it back, so reader and writer are pinned together. The
// refusals at the end pin how strict the reader is about the type of value.
TEST(MetricObservation, DefaultsNullsAndFloats) {
  auto o = rodad::telemetry::deserialize_metric_observation(
      R"({"metric_name":"cpu","tenant_id":"t1","value":3,"observed_at":"2026-03-01T12:00:00Z"})");
  ASSERT_TRUE(o.has_value()) << o.error().to_string();
  // The integer 3 comes back as 3.0 because value is a floating point field. The fields left out
  // of the input, metric_id, labels and expires_at, are written as explicit nulls rather than
  // dropped.
  EXPECT_EQ(observation_text(*o), R"({"metric_id":null,"metric_name":"cpu","tenant_id":"t1","value":3.0,)"
                                  R"("labels":null,"observed_at":"2026-03-01T12:00:00Z","expires_at":null})");
  // Labels go in as z, a and come out as a, z, while 1e21 keeps its exponent form.
  auto labelled = rodad::telemetry::deserialize_metric_observation(
      R"({"metric_id":null,"metric_name":"cpu","tenant_id":"t1","value":1e21,"labels":{"z":1,"a":2},)"
      R"("observed_at":"2026-03-01T12:00:00Z","expires_at":"2026-03-02T12:00:00Z"})");
  ASSERT_TRUE(labelled.has_value());
  EXPECT_EQ(observation_text(*labelled),
            R"({"metric_id":null,"metric_name":"cpu","tenant_id":"t1","value":1e21,"labels":{"a":2,"z":1},)"
            R"("observed_at":"2026-03-01T12:00:00Z","expires_at":"2026-03-02T12:00:00Z"})");
  // An array is read by position, in the order in which the writer prints the fields. Six elements
  // are enough because the seventh, expires_at, may be absent; the null in fifth place is labels.
  auto positional = rodad::telemetry::deserialize_metric_observation(
      R"(["m1","cpu","t1",0.5,null,"2026-03-01T12:00:00Z"])");
  ASSERT_TRUE(positional.has_value());
  EXPECT_FALSE(positional->expires_at.has_value());
  EXPECT_TRUE(positional->labels.is_null());
  // Five elements end before the required observed_at. Column 26 is the closing bracket of this
  // text, the point where the reader learns that nothing more follows.
  EXPECT_EQ(failure(rodad::telemetry::deserialize_metric_observation(R"(["m1","cpu","t1",0.5,null])")),
            "invalid length 5, expected struct MetricObservation with 7 elements at line 1 column 26");
  // A number inside a string is not converted. Only the start of the message is compared, so the
  // position that may follow it is not pinned.
  EXPECT_TRUE(failure(rodad::telemetry::deserialize_metric_observation(
                          R"({"metric_name":"cpu","tenant_id":"t1","value":"3","observed_at":"2026-03-01T12:00:00Z"})"))
                  .starts_with("invalid type: string \"3\", expected f64"));
  EXPECT_TRUE(failure(rodad::telemetry::deserialize_metric_observation(
                          R"({"metric_name":"cpu","tenant_id":"t1","value":null,"observed_at":"2026-03-01T12:00:00Z"})"))
                  .starts_with("invalid type: null, expected f64"));
}

// Object and array forms may be mixed within one batch, since the reader chooses the form element
// by element.
TEST(MetricObservation, Batches) {
  auto batch = rodad::telemetry::deserialize_metric_observations(
      R"([{"metric_name":"a","tenant_id":"t","value":1,"observed_at":"2026-03-01T12:00:00Z"},)"
      R"(["x","b","t",2,null,"2026-03-01T12:00:00Z"]])");
  ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[1].metric_id, "x");
  // A map in place of the list is refused at its opening brace, which is reported as column 0.
  EXPECT_EQ(failure(rodad::telemetry::deserialize_metric_observations("{}")),
            "invalid type: map, expected a sequence at line 1 column 0");
}

// Both MetricSummary tests start from this text. It leaves out consolidation_level, so it
// exercises the default, and Refusals can append the key without producing it twice. Refusals also
// searches for the exact spelling of the count and unique_label_combinations members, so a change
// to them must be made there too.
const std::string kSummary =
    R"({"metric_name":"m","tenant_id":"t","period_start":"2026-03-01T00:00:00Z","period_end":"2026-03-02T00:00:00Z",)"
    R"("sum":1,"min":0.1,"max":2.5,"avg":1e-7,"count":-1,"unique_label_combinations":3})";

TEST(MetricSummary, TextAndStoredValueForms) {
  auto s = rodad::telemetry::deserialize_metric_summary(kSummary);
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  // The integer sum becomes 1.0, count stays the integer -1, and the absent level is written out
  // as basic.
  EXPECT_EQ(rodad::telemetry::write_metric_summary_json(*s),
            R"({"metric_name":"m","tenant_id":"t","period_start":"2026-03-01T00:00:00Z",)"
            R"("period_end":"2026-03-02T00:00:00Z","sum":1.0,"min":0.1,"max":2.5,"avg":1e-7,"count":-1,)"
            R"("unique_label_combinations":3,"consolidation_level":"basic"})");
  // What PostgreSQL's document column gives back is read by the same rules, without positions.
  auto stored = rodad::telemetry::metric_summary_from_value(
      *rodad::json::parse(R"({"avg": 1, "max": 2, "min": 0, "sum": 3, "count": 4, "tenant_id": "t",)"
                          R"( "period_end": "2026-03-02T00:00:00+00:00", "metric_name": "m",)"
                          R"( "period_start": "2026-03-01T00:00:00+00:00", "consolidation_level": "weekly",)"
                          R"( "unique_label_combinations": 0})"));
  // Key order, spaces after separators, whole numbers for the floating point fields and a +00:00
  // offset instead of Z are all accepted.
  ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
  EXPECT_EQ(stored->consolidation_level, rodad::telemetry::ConsolidationLevel::weekly);
  // JSON has no NaN, so the writer puts null in its place, and the reader refuses null for a
  // number. A summary holding NaN can therefore be written but not read back.
  auto nan = *s;
  nan.sum = std::nan("");
  const std::string nan_text = rodad::telemetry::write_metric_summary_json(nan);
  EXPECT_NE(nan_text.find(R"("sum":null)"), std::string::npos);
  EXPECT_EQ(failure(rodad::telemetry::metric_summary_from_value(*rodad::json::parse(nan_text))),
            "invalid type: null, expected f64");
  // The first eleven elements fill the eleven fields, so it is the twelfth, left over, that makes
  // this fail.
  EXPECT_EQ(failure(rodad::telemetry::metric_summary_from_value(
                *rodad::json::parse(R"(["m","t","2026-03-01T00:00:00Z","2026-03-02T00:00:00Z",1,1,1,1,1,1,"basic",0])"))),
            "invalid length 12, expected fewer elements in array");
  // The level is read from a string or a map, so the 5 in the last place is refused by its type
  // before any variant name is looked up.
  EXPECT_EQ(failure(rodad::telemetry::metric_summary_from_value(
                *rodad::json::parse(R"(["m","t","2026-03-01T00:00:00Z","2026-03-02T00:00:00Z",1,1,1,1,1,1,5])"))),
            "invalid type: number, expected string or map");
}

TEST(MetricSummary, Refusals) {
  // Returns a copy of kSummary with the first occurrence of from replaced. The text must occur
  // there: otherwise find gives npos and replace throws std::out_of_range.
  const auto with = [&](std::string from, std::string to) {
    std::string t = kSummary;
    return t.replace(t.find(from), from.size(), to);
  };
  // A count of 1.0 is refused although its value is whole, and 9223372036854775808 is one more
  // than the largest i64. Level names are case-sensitive, and an explicit null is an error where
  // an absent key means basic. The nine-element array stops just before unique_label_combinations,
  // which has no default.
  const std::pair<std::string, std::string> cases[] = {
      {with(R"("count":-1)", R"("count":1.0)"), "invalid type: floating point `1.0`, expected i64"},
      {with(R"("count":-1)", R"("count":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {with(R"("unique_label_combinations":3)", R"("unique_label_combinations":3,"consolidation_level":"Daily")"),
       "unknown variant `Daily`, expected one of `basic`, `daily`, `weekly`, `monthly`"},
      {with(R"("unique_label_combinations":3)", R"("unique_label_combinations":3,"consolidation_level":null)"),
       "expected value"},
      {R"(["m","t","2026-03-01T00:00:00Z","2026-03-02T00:00:00Z",1,1,1,1,1])",
       "invalid length 9, expected struct MetricSummary with 11 elements"},
  };
  for (const auto& [text, error] : cases)
    EXPECT_TRUE(failure(rodad::telemetry::deserialize_metric_summary(text)).starts_with(error))
        << text << " -> " << failure(rodad::telemetry::deserialize_metric_summary(text));
  // A level may also be given as a map whose one key is the variant name and whose value is null.
  auto daily = rodad::telemetry::deserialize_metric_summary(
      with(R"("unique_label_combinations":3)", R"("unique_label_combinations":3,"consolidation_level":{"daily":null})"));
  ASSERT_TRUE(daily.has_value());
  EXPECT_EQ(daily->consolidation_level, rodad::telemetry::ConsolidationLevel::daily);
}

// In the object form this request does not take its level from the key consolidation_level: the
// "daily" given there is passed over and the level stays basic. In the array form the fifth
// element is the level, whatever the key is called.
TEST(ConsolidationRequest, LevelKeyAndDefault) {
  auto r = rodad::telemetry::deserialize_consolidation_request(
      R"({"tenant_id":"t","period_start":"2026-03-01T00:00:00Z","period_end":"2026-03-02T00:00:00Z",)"
      R"("locked_by":"w","consolidation_level":"daily"})");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->level, rodad::telemetry::ConsolidationLevel::basic);
  auto monthly = rodad::telemetry::deserialize_consolidation_request(
      R"(["t","2026-03-01T00:00:00Z","2026-03-02T00:00:00Z","w","monthly"])");
  ASSERT_TRUE(monthly.has_value());
  EXPECT_EQ(monthly->level, rodad::telemetry::ConsolidationLevel::monthly);
  EXPECT_TRUE(failure(rodad::telemetry::deserialize_consolidation_request(
                          R"({"tenant_id":"t","period_start":"2026-03-01T00:00:00Z","period_end":"2026-03-02T00:00:00Z"})"))
                  .starts_with("missing field `locked_by`"));
  EXPECT_TRUE(failure(rodad::telemetry::deserialize_consolidation_request(R"(["t","2026-03-01T00:00:00Z"])"))
                  .starts_with("invalid length 2, expected struct ConsolidationRequest with 5 elements"));
  // The helper adds a member to an object that already exists, and it does so under the key
  // consolidation_level.
  Value object = Value::object();
  rodad::telemetry::serialize_field_consolidation_level(object, rodad::telemetry::ConsolidationLevel::weekly);
  EXPECT_EQ(sorted_text(object), R"({"consolidation_level":"weekly"})");
}

TEST(SummaryIds, PartsCannotRunIntoEachOther) {
  using rodad::telemetry::ConsolidationLevel;
  // The nine fractional digits are cut to six in the ids, not rounded: .123456789 becomes .123456,
  // where rounding would give .123457.
  const auto start = rodad::time::parse_rfc3339("2026-01-01T06:00:00.123456789Z").value();
  const struct {
    const char* tenant;
    const char* metric;
    const char* id;
  } cases[] = {
      {"t1", "cpu", "tsdb:basic:t1:cpu:2026-01-01T06:00:00.123456+00:00"},
      {"a:b", "c", "tsdb:basic:a%3Ab:c:2026-01-01T06:00:00.123456+00:00"},
      {"a", "b:c", "tsdb:basic:a:b%3Ac:2026-01-01T06:00:00.123456+00:00"},
      {"a%3Ab", "c", "tsdb:basic:a%253Ab:c:2026-01-01T06:00:00.123456+00:00"},
      {" ", "", "tsdb:basic: ::2026-01-01T06:00:00.123456+00:00"},
  };
  // A colon inside a part is written %3A, so tenant a:b with metric c differs from tenant a with
  // metric b:c. The percent sign is itself written %25, which keeps a tenant literally named a%3Ab
  // apart from a:b. A space stays as it is, and an empty metric leaves an empty part between two
  // colons.
  for (const auto& c : cases)
    EXPECT_EQ(rodad::telemetry::summary_node_id(ConsolidationLevel::basic, c.tenant, c.metric, start), c.id);
  EXPECT_EQ(rodad::telemetry::summary_node_id(ConsolidationLevel::monthly, "t", "m", start).substr(0, 13),
            "tsdb:monthly:");
}

// An id depends on nothing but its two arguments and their order. The pairs (a, bc) and (ab, c)
// join to the same letters, so ids built by plain concatenation would collide.
TEST(SummaryIds, TemporalEdgeIdsNameThePair) {
  using rodad::telemetry::temporal_edge_id;
  const std::string id = temporal_edge_id("a", "bc");
  EXPECT_EQ(id, temporal_edge_id("a", "bc"));
  EXPECT_NE(id, temporal_edge_id("ab", "c"));
  EXPECT_NE(id, temporal_edge_id("bc", "a"));
  // The size is asserted first because the next check indexes into the string. In the 8-4-4-4-12
  // layout, index 14 is the first digit of the third group, which holds the version.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '5');  // a version 5 UUID
}

// ---------------------------------------------------------------------------------------------
// Graph

}  // namespace
