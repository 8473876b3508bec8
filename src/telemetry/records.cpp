/*
 * Turns metric observations, summaries and consolidation requests from JSON into structs, writes
 * the first two back, and derives the ids of summary nodes and of the edges between them. One
 * field table per record drives its reading, while the writers spell out the same members by hand,
 * so a member added to a table needs its line in the writer too. Each id depends on its inputs
 * alone, which lets a repeated consolidation of one window meet the same node and edge again. The
 * only lasting state is a constant namespace UUID.
 */
#include "telemetry/records.h"

#include <fmt/format.h>

#include "crypto/uuid.h"

namespace rodad::telemetry {
namespace {

namespace agent = codec::agent;
using MO = MetricObservation;
using MS = MetricSummary;
using CR = ConsolidationRequest;

// The flag after the name marks a member the input must hold; metric_id, labels and expires_at may
// be missing.
constexpr json::Field<MO> OBSERVATION_FIELDS[] = {
    {"metric_id", false, agent::opt_id<&MO::metric_id, "metric_id">},
    {"metric_name", true, agent::id<&MO::metric_name, "metric_name">},
    {"tenant_id", true, agent::id<&MO::tenant_id, "tenant_id">},
    {"value", true, agent::float64<&MO::value>},
    {"labels", false, agent::any_json<&MO::labels>},
    {"observed_at", true, agent::time<&MO::observed_at, "observed_at">},
    {"expires_at", false, agent::opt_time<&MO::expires_at, "expires_at">},
};

// Names here are read as plain text, where an observation passes its own through agent::id. The
// order matches write_metric_summary, and only the level, which that writer puts last, may be
// missing.
constexpr json::Field<MS> SUMMARY_FIELDS[] = {
    {"metric_name", true, agent::text<&MS::metric_name>},
    {"tenant_id", true, agent::text<&MS::tenant_id>},
    {"period_start", true, agent::time<&MS::period_start, "period_start">},
    {"period_end", true, agent::time<&MS::period_end, "period_end">},
    {"sum", true, agent::float64<&MS::sum>},
    {"min", true, agent::float64<&MS::min>},
    {"max", true, agent::float64<&MS::max>},
    {"avg", true, agent::float64<&MS::avg>},
    {"count", true, agent::i64<&MS::count>},
    {"unique_label_combinations", true, agent::i64<&MS::unique_label_combinations>},
    {"consolidation_level", false, agent::word<&MS::consolidation_level, ConsolidationLevel>},
};

constexpr json::Field<CR> REQUEST_FIELDS[] = {
    {"tenant_id", true, agent::id<&CR::tenant_id, "tenant_id">},
    {"period_start", true, agent::time<&CR::period_start, "period_start">},
    {"period_end", true, agent::time<&CR::period_end, "period_end">},
    {"locked_by", true, agent::text<&CR::locked_by>},
    {"level", false, agent::word<&CR::level, ConsolidationLevel>},
};

// Binds the name and field table so that read_list can call this once per array element, with the
// origin handed through to the errors.
std::expected<MO, json::DecodeError> observation_from_value(const json::Value& v, json::Origin origin) {
  return json::decode_struct<MO>(v, "MetricObservation", OBSERVATION_FIELDS, origin);
}

// The key goes out before the test, so a missing time still leaves the member in the object, as
// null.
void optional_time(json::Writer& w, std::string_view key, const std::optional<Instant>& t) {
  w.key(key);
  if (t) w.string(codec::timestamp_text(*t));
  else w.null();
}

}  // namespace

std::expected<MetricObservation, json::DecodeError> deserialize_metric_observation(std::string_view text) {
  return agent::record_from_text<MO>(text, "MetricObservation", OBSERVATION_FIELDS);
}

std::expected<std::vector<MetricObservation>, json::DecodeError> deserialize_metric_observations(
    std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  return json::read_list(*v, json::Origin::text, observation_from_value);
}

std::expected<MetricSummary, json::DecodeError> deserialize_metric_summary(std::string_view text) {
  return agent::record_from_text<MS>(text, "MetricSummary", SUMMARY_FIELDS);
}

std::expected<MetricSummary, json::DecodeError> metric_summary_from_value(const json::Value& v) {
  return json::decode_struct<MS>(v, "MetricSummary", SUMMARY_FIELDS, json::Origin::tree);
}

std::expected<ConsolidationRequest, json::DecodeError> deserialize_consolidation_request(std::string_view text) {
  return agent::record_from_text<CR>(text, "ConsolidationRequest", REQUEST_FIELDS);
}

void write_metric_observation(json::Writer& w, const MetricObservation& o) {
  w.begin_object();
  w.key("metric_id");
  if (o.metric_id) w.string(*o.metric_id);
  else w.null();
  w.key("metric_name").string(o.metric_name);
  w.key("tenant_id").string(o.tenant_id);
  agent::write_float(w.key("value"), o.value);
  agent::write_json(w.key("labels"), o.labels);
  w.key("observed_at").string(codec::timestamp_text(o.observed_at));
  optional_time(w, "expires_at", o.expires_at);
  w.end_object();
}

void write_metric_summary(json::Writer& w, const MetricSummary& s) {
  w.begin_object();
  w.key("metric_name").string(s.metric_name);
  w.key("tenant_id").string(s.tenant_id);
  w.key("period_start").string(codec::timestamp_text(s.period_start));
  w.key("period_end").string(codec::timestamp_text(s.period_end));
  agent::write_float(w.key("sum"), s.sum);
  agent::write_float(w.key("min"), s.min);
  agent::write_float(w.key("max"), s.max);
  agent::write_float(w.key("avg"), s.avg);
  w.key("count").integer(s.count);
  w.key("unique_label_combinations").integer(s.unique_label_combinations);
  serialize_consolidation_level(w, s.consolidation_level);
  w.end_object();
}

std::string write_metric_summary_json(const MetricSummary& s) {
  json::Writer w;
  write_metric_summary(w, s);
  return w.take();
}

void serialize_consolidation_level(json::Writer& w, ConsolidationLevel level) {
  w.key("consolidation_level").string(codec::token(level));
}

// The tree counterpart of serialize_consolidation_level: both must use the same key and the same
// word, since SUMMARY_FIELDS reads either result.
void serialize_field_consolidation_level(json::Value& object, ConsolidationLevel level) {
  object.set("consolidation_level", json::Value::from_string(std::string(codec::token(level))));
}

// '%' has to be escaped along with ':', or the part "a:b" and the part "a%3Ab" would both come out
// as "a%3Ab"; as it is, the second becomes "a%253Ab".
std::string escape_id_part(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  for (char c : part) {
    if (c == '%') out += "%25";
    else if (c == ':') out += "%3A";
    else out += c;
  }
  return out;
}

// Two instants within the same microsecond give the same text, and therefore the same summary id.
std::string id_time_text(Instant t) {
  return time::format_rfc3339(codec::truncate_to_micros(t), time::Suffix::plus_zero, time::Fraction::grouped);
}

// For daily, tenant "acme:eu" and metric "cpu" the id begins "tsdb:daily:acme%3Aeu:cpu:". The
// start holds colons of its own but comes last, so the first four colons still separate the parts.
std::string summary_node_id(ConsolidationLevel level, std::string_view tenant_id, std::string_view metric_name,
                            Instant period_start) {
  return fmt::format("tsdb:{}:{}:{}:{}", codec::token(level), escape_id_part(tenant_id), escape_id_part(metric_name),
                     id_time_text(period_start));
}

std::string temporal_edge_id(std::string_view source_node_id, std::string_view target_node_id) {
  // Fixed for every engine, so that two engines on one database derive the same edge ids.
  static const crypto::Uuid kNamespace =
      crypto::uuid_v5(crypto::UUID_NAMESPACE_URL, crypto::as_bytes("rodad_ovizara:tsdb:temporal_next"));
  // The source's length first keeps the pair unambiguous whatever the ids hold.
  const std::string name = fmt::format("{}:{}{}", source_node_id.size(), source_node_id, target_node_id);
  // Without the length, "ab" with "c" and "a" with "bc" would both hash "abc"; with it the names
  // are "2:abc" and "1:abc". Swapping source and target gives another id, so the edge keeps its
  // direction.
  return crypto::uuid_to_string(crypto::uuid_v5(kNamespace, crypto::as_bytes(name)));
}

}  // namespace rodad::telemetry
