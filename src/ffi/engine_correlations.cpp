// Method rows of the correlation store. The entries decode what the caller sent (the
// correlation, the new status and response, the query's filter and cursor) and encode the
// results; everything else is the correlation domain's.
#include "correlations/correlations.h"
#include "ffi/errors_py.h"
#include "ffi/types.h"

namespace rodad::ffi {
namespace {

using correlations::CorrelationError;
using CorrelationFailure = std::variant<CorrelationError, ValueErrorText>;

// Decoding comes first, so text that is not a correlation never reaches the backend and is
// reported as ValueErrorText; store failures keep their CorrelationError.
std::expected<void, CorrelationFailure> correlation_record_body(const engine::Handle& h,
                                                                std::string correlation_json) {
  auto c = correlations::deserialize_correlation(correlation_json);
  if (!c) return std::unexpected(ValueErrorText{"Correlation decode: " + c.error().to_string()});
  auto stored = correlations::record_correlation(h.backend, *c);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Success carries no value: a fresh record and a repeat under a taken id look the same from
  // outside. A caller who needs to know which row stands has to read it with correlation_get.
  return {};
}

std::expected<std::optional<std::string>, CorrelationError> correlation_get_body(const engine::Handle& h,
                                                                                 std::string correlation_id) {
  auto c = correlations::get_correlation(h.backend, correlation_id);
  if (!c) return std::unexpected(std::move(c.error()));
  // A missing row is an empty optional inside a successful expected. The error test must come
  // before it, since only then may the outer value be read.
  if (!*c) return std::nullopt;
  return correlations::write_correlation_json(**c);
}

// Both texts are decoded before the store is called, so an unknown status or a malformed response
// leaves the stored row as it was.
std::expected<bool, CorrelationFailure> correlation_update_status_body(const engine::Handle& h,
                                                                       std::string correlation_id,
                                                                       std::string new_status,
                                                                       std::optional<std::string> response_data_json) {
  const auto status = correlations::parse_correlation_status(new_status);
  // The refused word is repeated in the message, so a status of "donee" gives "unknown
  // CorrelationStatus: donee".
  if (!status) return std::unexpected(ValueErrorText{"unknown CorrelationStatus: " + new_status});
  // Absence and JSON null are different things here. With None this stays empty and the stored
  // response is kept; the text null parses to a JSON value, so the optional is filled and the
  // response is replaced by null. Folding the two together would make it impossible to write a
  // null or to leave a response alone.
  std::optional<json::Value> response;
  if (response_data_json) {
    auto value = json::parse(*response_data_json);
    if (!value) return std::unexpected(ValueErrorText{"response_data_json decode: " + value.error().to_string()});
    response = std::move(*value);
  }
  auto updated = correlations::update_correlation_status(h.backend, correlation_id, *status, response);
  // This tests whether the call failed, not the boolean inside. An id that matches nothing passes
  // this line and is returned as false below.
  if (!updated) return std::unexpected(std::move(updated.error()));
  return *updated;
}

// The filter is decoded before the cursor, and the first failure is reported. The limit is not
// checked here but goes to query_correlations as given, so a new caller of this body should not
// count on it having been narrowed.
std::expected<std::string, CorrelationFailure> correlation_query_body(const engine::Handle& h, std::string filter_json,
                                                                      std::optional<std::string> cursor_json,
                                                                      int64_t limit) {
  auto filter = correlations::deserialize_correlation_filter(filter_json);
  if (!filter) return std::unexpected(ValueErrorText{"CorrelationFilter decode: " + filter.error().to_string()});
  // Stays empty for the first page. Cursor text that was given but does not decode is an error;
  // treating it as absent would quietly send the caller back to the first page and could make a
  // paging loop endless.
  std::optional<correlations::CorrelationCursor> cursor;
  if (cursor_json) {
    auto decoded = correlations::deserialize_correlation_cursor(*cursor_json);
    if (!decoded) return std::unexpected(ValueErrorText{"CorrelationCursor decode: " + decoded.error().to_string()});
    cursor = std::move(*decoded);
  }
  // The cursor marks only a place in the ordering and is passed beside the filter, so a caller
  // going through the pages should send the same filter each time; with another one the pages
  // would not form a single listing.
  auto page = correlations::query_correlations(h.backend, *filter, cursor, limit);
  if (!page) return std::unexpected(std::move(page.error()));
  return correlations::write_correlation_page_json(*page);
}

}  // namespace

// The signature texts give no default for response_data_json and cursor_json although the bodies
// take them as optional, so a caller writes None for them. All four bodies use the handle's
// backend and are therefore checked.
std::vector<PyMethodDef> engine_correlation_methods() {
  return {
      RODAD_METHOD(Engine, correlation_record, "$self, correlation_json",
                   "Record a service interaction, metric point, trace span or log line once per correlation_id: a "
                   "later record with a taken id changes nothing. Returns None either way."
                   "\n\ncorrelation_json: a Correlation object — required: correlation_id, service_type, "
                   "handler_name, action_type, created_at, updated_at, agent_occurrence_id; optional: "
                   "request_data, response_data, status, correlation_type, timestamp, metric_name, "
                   "metric_value, log_level, trace_id, span_id, parent_span_id, tags, retention_policy.",
                   correlation_record_body, checked),
      RODAD_METHOD(Engine, correlation_get, "$self, correlation_id",
                   "The correlation's JSON, or None when no correlation has the id.", correlation_get_body, checked),
      RODAD_METHOD(Engine, correlation_update_status, "$self, correlation_id, new_status, response_data_json",
                   "Set a correlation's status and stamp updated_at with the engine's clock; a given "
                   "response_data_json replaces the stored response whole, None keeps it. False when no "
                   "correlation has the id."
                   "\n\nresponse_data_json: any JSON value, stored as the correlation's response.",
                   correlation_update_status_body, checked),
      RODAD_METHOD(Engine, correlation_query, "$self, filter_json, cursor_json, limit",
                   "One page of correlations, newest updated_at first (ties by correlation_id, descending), under "
                   "a filter (\"{}\" for none). A page holding `limit` rows carries next_cursor; pass it back for "
                   "the next page. limit must lie in [1, 10000]."
                   "\n\nfilter_json: a CorrelationFilter object — optional: service_type, correlation_type, "
                   "trace_id, metric_name, agent_occurrence_id, retention_policy, timestamp_after, "
                   "timestamp_before, updated_after, updated_before. "
                   "Other members are ignored: a misspelt one filters nothing."
                   "\ncursor_json: the json.dumps text of the previous page's next_cursor "
                   "(an object in the parsed page), or None for the first page.",
                   correlation_query_body, checked),
  };
}

}  // namespace rodad::ffi
