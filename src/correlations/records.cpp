/*
 * Turns JSON text into correlation records, query filters and cursors, and turns records and pages
 * back into JSON. Reading is driven by tables: a record or filter reader hands its text and a
 * field table to the shared codec and gets either the value or a DecodeError. Writing is done by
 * hand, member by member, so a member added to the record has to be entered both in the table and
 * in the writer. The page writer takes the single-record writer as its argument, so an entry has
 * the same form in a page as alone.
 */
#include "correlations/records.h"

#include "codec/record_members.h"

namespace rodad::correlations {
namespace {

namespace agent = codec::agent;
namespace members = codec::members;
using C = Correlation;

// The flag is true for the members a record must have. It is false for the optional ones and for
// status, correlation_type and retention_policy, whose struct defaults are pending,
// service_interaction and raw.
constexpr json::Field<C> FIELDS[] = {
    {"correlation_id", true, agent::id<&C::correlation_id, "correlation_id">},
    {"service_type", true, agent::id<&C::service_type, "service_type">},
    {"handler_name", true, agent::text<&C::handler_name>},
    {"action_type", true, agent::text<&C::action_type>},
    {"request_data", false, agent::opt_json<&C::request_data>},
    {"response_data", false, agent::opt_json<&C::response_data>},
    {"status", false, agent::identifier<&C::status, CorrelationStatus>},
    {"created_at", true, agent::time<&C::created_at, "created_at">},
    {"updated_at", true, agent::time<&C::updated_at, "updated_at">},
    {"correlation_type", false, agent::identifier<&C::correlation_type, CorrelationType>},
    {"timestamp", false, agent::opt_time<&C::timestamp, "timestamp">},
    {"metric_name", false, agent::opt_id<&C::metric_name, "metric_name">},
    {"metric_value", false, agent::opt_float64<&C::metric_value>},
    {"log_level", false, agent::opt_text<&C::log_level>},
    {"trace_id", false, agent::opt_id<&C::trace_id, "trace_id">},
    {"span_id", false, agent::opt_text<&C::span_id>},
    {"parent_span_id", false, agent::opt_id<&C::parent_span_id, "parent_span_id">},
    {"tags", false, agent::opt_json<&C::tags>},
    {"retention_policy", false, agent::identifier<&C::retention_policy, CorrelationRetention>},
    {"agent_occurrence_id", true, agent::id<&C::agent_occurrence_id, "agent_occurrence_id">},
};

using F = CorrelationFilter;
// No criterion is required, so all the flags are false. Ids are read here as plain optional text,
// unlike in FIELDS, while the two vocabulary members still become enum values.
constexpr json::Field<F> FILTER_FIELDS[] = {
    {"service_type", false, agent::opt_text<&F::service_type>},
    {"correlation_type", false, agent::opt_word<&F::correlation_type, CorrelationType>},
    {"trace_id", false, agent::opt_text<&F::trace_id>},
    {"metric_name", false, agent::opt_text<&F::metric_name>},
    {"agent_occurrence_id", false, agent::opt_text<&F::agent_occurrence_id>},
    {"retention_policy", false, agent::opt_word<&F::retention_policy, CorrelationRetention>},
    {"timestamp_after", false, agent::opt_time<&F::timestamp_after, "timestamp_after">},
    {"timestamp_before", false, agent::opt_time<&F::timestamp_before, "timestamp_before">},
    {"updated_after", false, agent::opt_time<&F::updated_after, "updated_after">},
    {"updated_before", false, agent::opt_time<&F::updated_before, "updated_before">},
};

}  // namespace

std::optional<CorrelationStatus> parse_correlation_status(std::string_view text) {
  return agent::parse_word<CorrelationStatus>(text);
}

std::expected<CorrelationFilter, json::DecodeError> deserialize_correlation_filter(std::string_view text) {
  return agent::record_from_text<CorrelationFilter>(text, "CorrelationFilter", FILTER_FIELDS);
}

std::expected<CorrelationCursor, json::DecodeError> deserialize_correlation_cursor(std::string_view text) {
  return agent::cursor_from_json(text, "CorrelationCursor");
}

std::expected<Correlation, json::DecodeError> deserialize_correlation(std::string_view text) {
  return agent::record_from_text<Correlation>(text, "Correlation", FIELDS);
}

void write_correlation(json::Writer& w, const Correlation& c) {
  // Members go out in the order of FIELDS, so the two lists are easy to compare when one changes.
  w.begin_object();
  members::TextSink s(w);
  s.text("correlation_id", c.correlation_id);
  s.text("service_type", c.service_type);
  s.text("handler_name", c.handler_name);
  s.text("action_type", c.action_type);
  // An absent optional leaves its member out altogether. Only the presence of the optional is
  // tested, not the JSON value in it.
  if (c.request_data) s.json("request_data", *c.request_data);
  if (c.response_data) s.json("response_data", *c.response_data);
  s.text("status", codec::token(c.status));
  s.time("created_at", c.created_at);
  s.time("updated_at", c.updated_at);
  s.text("correlation_type", codec::token(c.correlation_type));
  members::opt_time(s, "timestamp", c.timestamp);
  members::opt_text(s, "metric_name", c.metric_name);
  // The number goes through the writer itself and not the sink. The test is on presence, so a
  // metric value of 0.0 is still written.
  if (c.metric_value) agent::write_float(w.key("metric_value"), *c.metric_value);
  members::opt_text(s, "log_level", c.log_level);
  members::opt_text(s, "trace_id", c.trace_id);
  members::opt_text(s, "span_id", c.span_id);
  members::opt_text(s, "parent_span_id", c.parent_span_id);
  if (c.tags) s.json("tags", *c.tags);
  s.text("retention_policy", codec::token(c.retention_policy));
  s.text("agent_occurrence_id", c.agent_occurrence_id);
  w.end_object();
}

std::string write_correlation_json(const Correlation& c) {
  json::Writer w;
  write_correlation(w, c);
  return w.take();
}

std::string write_correlation_page_json(const CorrelationListPage& page) {
  return agent::page_json(page, write_correlation);
}

}  // namespace rodad::correlations
