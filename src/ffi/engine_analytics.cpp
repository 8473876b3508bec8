// Method rows of the trace analytics: each entry decodes its JSON arguments, resolves the
// caller's read scope, runs the query of the engine's back-end and writes the result as JSON (or
// hands back a count). A query's ReadError reaches Python as its kind's token alone; the detail
// goes to the "read error" log event.
#include <fmt/format.h>

#include "analytics/analytics.h"
#include "common/rfc3339_error.h"
#include "common/time.h"
#include "engine/key_directory.h"
#include "ffi/errors_py.h"
#include "ffi/types.h"
#include "analytics/llm_calls.h"
#include "traces/read_records.h"

namespace rodad::ffi {
namespace {

using analytics::TimeWindow;
using Failure = std::variant<errors::ReadError, ValueErrorText>;
using JsonResult = std::expected<std::string, Failure>;
using CountResult = std::expected<std::int64_t, Failure>;

// Runs `query` on the handle's back-end (SQLite or PostgreSQL store).
template <class Query>
auto on_backend(const engine::Handle& h, Query&& query) {
  // The query is instantiated once for each store type, and the auto return type makes both
  // instantiations agree: a query whose two overloads return different types does not compile.
  // That is why the callers pass generic lambdas taking auto& db.
  if (h.backend.kind == store::BackendKind::postgres) return query(*h.backend.postgres);
  // Any kind other than postgres ends up here and dereferences the sqlite pointer. A further
  // back-end kind therefore needs its own branch above this line.
  return query(*h.backend.sqlite);
}

// Turns the optional caller key into the read scope the queries take. scoped_json uses it, and so
// do the bodies that cannot go through scoped_json. An absent key is handed on as absent, so what
// a caller without a key may read is decided by the resolver and not here.
std::expected<scope::CallerScope, Failure> caller_scope(const engine::Handle& h, const std::optional<std::string>& key) {
  // The clock is read here, once per call, so the scope reflects the key's standing at the moment
  // of the request. The query later receives only the resolved scope and never the key.
  auto caller = scope::resolve_caller_scope(*engine::directory_of(h), key, time::now());
  // An unresolvable key takes the ValueErrorText side of Failure, which keeps its message, and not
  // the ReadError side used for the query's own errors.
  if (!caller) return std::unexpected(ValueErrorText{std::move(caller.error())});
  return std::move(*caller);
}

// Decodes one TimeWindow argument. The label is put before the decoder's message so that a method
// with several windows can say which one was bad: a malformed baseline gives "baseline TimeWindow
// decode: " followed by the detail.
std::expected<TimeWindow, Failure> window_arg(std::string_view text, std::string_view label) {
  auto w = traces::deserialize_time_window(text);
  // The label and the detail form the error text together, so changing a label at a call site
  // changes the message the caller gets.
  if (!w) return std::unexpected(ValueErrorText{fmt::format("{}: {}", label, w.error().to_string())});
  return *w;
}

// Runs one scoped query and writes its rows.
template <class Run, class Encode>
JsonResult scoped_json(const engine::Handle& h, const std::optional<std::string>& key, Run&& run, Encode&& encode) {
  // The scope comes first because the query needs it, and a failure here returns before the
  // back-end is touched. Callers decode their JSON before calling scoped_json, so a malformed
  // argument is reported ahead of a bad caller key.
  auto caller = caller_scope(h, key);
  if (!caller) return std::unexpected(std::move(caller.error()));
  // The lambda holds the scope by reference, which works because on_backend calls it before
  // returning. A query that kept the scope for later would be left with a dangling reference.
  auto rows = on_backend(h, [&](auto& db) { return run(db, *caller); });
  // Here the query's own error type is widened into Failure, so run can return the analytics
  // result type unchanged.
  if (!rows) return std::unexpected(std::move(rows.error()));
  // The rows are local to this call, so encode has to produce text that owns its contents. An
  // empty result gets no special case: it goes through the encoder like any other.
  return encode(*rows);
}

// The simplest form of the pattern: decode the window, then let scoped_json resolve the scope,
// query and encode. The arguments are taken by value and captured by reference, so they live in
// this frame for as long as the query runs.
JsonResult conscience_override_rates_body(const engine::Handle& h, std::string deployment_domain,
                                          std::string window_json, std::optional<std::string> caller_key) {
  auto window = window_arg(window_json, "TimeWindow decode");
  if (!window) return std::unexpected(std::move(window.error()));
  return scoped_json(
      h, caller_key,
      [&](auto& db, const scope::CallerScope& s) {
        return analytics::conscience_override_rates(db, deployment_domain, *window, s);
      },
      [](const auto& rows) { return analytics::override_rates_json(rows); });
}

// Checks its arguments in the order window, metric, caller key. With a bad window and an unknown
// metric in the same call, only the window is reported.
JsonResult cross_agent_divergence_body(const engine::Handle& h, std::string deployment_domain, std::string window_json,
                                       std::string metric, std::optional<std::string> caller_key) {
  auto window = window_arg(window_json, "TimeWindow JSON decode");
  if (!window) return std::unexpected(std::move(window.error()));
  // The metric's name becomes a typed value before any query runs, so an unknown name is refused
  // with a message of its own and never reaches the store.
  auto m = analytics::parse_deviation_metric(metric);
  if (!m) return std::unexpected(ValueErrorText{"DeviationMetric decode: " + m.error()});
  return scoped_json(
      h, caller_key,
      [&](auto& db, const scope::CallerScope& s) {
        return analytics::cross_agent_divergence(db, deployment_domain, *window, *m, s);
      },
      [](const auto& rows) { return analytics::divergence_json(rows); });
}

// Decodes two windows with different labels, baseline first. When both are malformed the caller
// hears of the baseline alone, and of the comparison only on the next attempt.
JsonResult temporal_drift_body(const engine::Handle& h, std::string agent_id_hash, std::string baseline_json,
                               std::string comparison_json, std::optional<std::string> caller_key) {
  auto baseline = window_arg(baseline_json, "baseline TimeWindow decode");
  if (!baseline) return std::unexpected(std::move(baseline.error()));
  auto comparison = window_arg(comparison_json, "comparison TimeWindow decode");
  if (!comparison) return std::unexpected(std::move(comparison.error()));
  return scoped_json(
      h, caller_key,
      [&](auto& db, const scope::CallerScope& s) {
        // Both windows have the same type, so swapping them would still compile while exchanging
        // the roles of baseline and comparison in the result. Keep this order.
        return analytics::temporal_drift(db, agent_id_hash, *baseline, *comparison, s);
      },
      [](const auto& rows) { return analytics::drift_json(rows); });
}

// The agent's hash is used twice, to select the rows and again when they are written, so it has to
// stay unmoved until the encoder has run.
JsonResult hash_chain_gaps_body(const engine::Handle& h, std::string agent_id_hash, std::string window_json,
                                std::optional<std::string> caller_key) {
  auto window = window_arg(window_json, "TimeWindow decode");
  if (!window) return std::unexpected(std::move(window.error()));
  // The gaps alone do not tell the encoder whose chain they belong to, so its lambda captures the
  // hash too. The other window queries get by with a captureless encoder.
  return scoped_json(
      h, caller_key,
      [&](auto& db, const scope::CallerScope& s) { return analytics::hash_chain_gaps(db, agent_id_hash, *window, s); },
      [&](const auto& gaps) { return analytics::hash_chain_gaps_json(agent_id_hash, gaps); });
}

// Parses one RFC 3339 instant for the method that takes its bounds as plain text and not as a
// TimeWindow object. The label is the parameter's name, so a bad second bound reads "until
// RFC3339: " and then the reason.
std::expected<analytics::Instant, Failure> instant_arg(std::string_view text, std::string_view label) {
  // The strict grammar is asked for by name, so how lenient these two arguments are is settled on
  // this line.
  auto t = time::parse_rfc3339(text, time::Rfc3339Grammar::strict);
  // The reason is worked out from the input text by a second call, because the parse result is
  // used only to tell success from failure.
  if (!t) return std::unexpected(ValueErrorText{fmt::format("{} RFC3339: {}", label, time::rfc3339_error_text(text))});
  return *t;
}

// Builds its window from two instants, so it has to compare the bounds itself. Text that does not
// parse is a ValueErrorText, while parsed bounds in the wrong order are a ReadError of kind
// InvalidArgument. Equal bounds count as wrong: for since = until = t, t < t is false and the call
// is refused.
JsonResult aggregate_scrub_stats_body(const engine::Handle& h, std::string since_iso8601, std::string until_iso8601,
                                      std::optional<std::string> caller_key) {
  auto since = instant_arg(since_iso8601, "since");
  if (!since) return std::unexpected(std::move(since.error()));
  auto until = instant_arg(until_iso8601, "until");
  if (!until) return std::unexpected(std::move(until.error()));
  // Refused before the scope is resolved, so a caller key that cannot be resolved still sees this.
  if (!(*since < *until))
    return std::unexpected(errors::ReadError(errors::read::InvalidArgument{
        fmt::format("TimeWindow: since ({}) must be < until ({})", analytics::display_utc(*since),
                    analytics::display_utc(*until))}));
  // Built only after the comparison, so since < until holds for both users of the window: the
  // query that counts and the encoder that writes the bounds next to the counts.
  const TimeWindow window{*since, *until};
  return scoped_json(
      h, caller_key, [&](auto& db, const scope::CallerScope& s) { return analytics::scrub_counts(db, window, s); },
      [&](const analytics::ScrubCounts& counts) { return analytics::scrub_aggregate_json(window, counts); });
}

// Shared by the two counts and the audit chain aggregate, so all three accept the same filter text
// and report a bad one with the same prefix.
std::expected<traces::TraceFilter, Failure> trace_filter_arg(std::string_view text) {
  auto f = traces::deserialize_trace_filter(text);
  if (!f) return std::unexpected(ValueErrorText{"TraceFilter decode: " + f.error().to_string()});
  return std::move(*f);
}

// One body for both count methods, with the query chosen at compile time. It repeats the steps of
// scoped_json because it returns an integer, and scoped_json can return only text. A change to the
// order of checks there should be mirrored here.
template <auto Count>
CountResult count_body(const engine::Handle& h, std::string filter_json, std::optional<std::string> caller_key) {
  auto filter = trace_filter_arg(filter_json);
  if (!filter) return std::unexpected(std::move(filter.error()));
  auto caller = caller_scope(h, caller_key);
  if (!caller) return std::unexpected(std::move(caller.error()));
  // Count is a generic callable, so the type of db picks the SQLite or the PostgreSQL overload
  // inside it.
  auto n = on_backend(h, [&](auto& db) { return Count(db, *filter, *caller); });
  if (!n) return std::unexpected(std::move(n.error()));
  // Zero is returned as an ordinary count. Failures travel only on the error side, so no number is
  // reserved to signal one.
  return *n;
}

// The overload set of one query, as a value the template above can hold.
constexpr auto count_overrides_query = [](auto& db, const traces::TraceFilter& f, const scope::CallerScope& s) {
  // Instantiated for both store types, so an overload of count_overrides has to accept each of
  // them with these arguments.
  return analytics::count_overrides(db, f, s);
};
// Has to stay captureless: a lambda with captures cannot be used as a template argument, and
// count_body takes this one that way.
constexpr auto count_identity_changes_query = [](auto& db, const traces::TraceFilter& f, const scope::CallerScope& s) {
  return analytics::count_identity_changes(db, f, s);
};

// Uses the same filter as the counts but returns an object, so it can go through scoped_json. The
// decoded filter stays in this frame and the query lambda reads it by reference.
JsonResult aggregate_audit_chain_body(const engine::Handle& h, std::string filter_json,
                                      std::optional<std::string> caller_key) {
  auto filter = trace_filter_arg(filter_json);
  if (!filter) return std::unexpected(std::move(filter.error()));
  return scoped_json(
      h, caller_key, [&](auto& db, const scope::CallerScope& s) { return analytics::aggregate_audit_chain(db, *filter, s); },
      [](const analytics::AuditChainAggregate& a) { return analytics::audit_chain_aggregate_json(a); });
}

// The LLM call methods have a filter type of their own, decoded here for both the listing and the
// cost aggregate. The prefix names that type, which tells its errors apart from those of a
// TraceFilter.
std::expected<traces::LlmCallFilter, Failure> llm_call_filter_arg(std::string_view text) {
  auto f = traces::deserialize_llm_call_filter(text);
  if (!f) return std::unexpected(ValueErrorText{"LlmCallFilter JSON decode: " + f.error().to_string()});
  return std::move(*f);
}

// Checks in the order filter, cursor, caller scope, limit, and runs the query only when all four
// pass. It does not use scoped_json because the limit check sits between resolving the scope and
// querying.
JsonResult list_llm_calls_body(const engine::Handle& h, std::string filter_json, std::optional<std::string> cursor_json,
                               std::int64_t limit, std::optional<std::string> caller_key) {
  auto filter = llm_call_filter_arg(filter_json);
  if (!filter) return std::unexpected(std::move(filter.error()));
  std::optional<analytics::LlmCallCursor> cursor;
  // Only an absent cursor means the first page. An empty string is present, so it goes to the
  // decoder like any other text.
  if (cursor_json) {
    auto c = analytics::deserialize_llm_call_cursor(*cursor_json);
    if (!c) return std::unexpected(ValueErrorText{"LlmCallCursor JSON decode: " + c.error().to_string()});
    cursor = std::move(*c);
  }
  // Resolved before the limit is looked at, so a call with both a bad key and a bad limit reports
  // the key.
  auto caller = caller_scope(h, caller_key);
  if (!caller) return std::unexpected(std::move(caller.error()));
  // Both ends are allowed: 1 and MAX_LLM_CALL_PAGE pass, while 0 gives 0 < 1 and is refused with
  // "got 0". The message spells the upper bound as literal text, so a change to the constant has
  // to be made there as well.
  if (limit < 1 || limit > analytics::MAX_LLM_CALL_PAGE)
    return std::unexpected(errors::ReadError(
        errors::read::InvalidArgument{fmt::format("limit must be in [1, 10000], got {}", limit)}));
  // The cursor is passed on as an optional; when it is empty the query starts without a position.
  auto rows = on_backend(h, [&](auto& db) { return analytics::list_llm_calls(db, *filter, cursor, limit, *caller); });
  if (!rows) return std::unexpected(std::move(rows.error()));
  // The encoder gets the limit as well as the rows. It has to be the value the query ran with,
  // because the page is described in terms of it.
  return analytics::llm_call_page_json(*rows, limit);
}

// Takes the same filter as list_llm_calls but no cursor or limit, so it has no range to check and
// fits scoped_json.
JsonResult aggregate_llm_costs_body(const engine::Handle& h, std::string filter_json,
                                    std::optional<std::string> caller_key) {
  auto filter = llm_call_filter_arg(filter_json);
  if (!filter) return std::unexpected(std::move(filter.error()));
  return scoped_json(
      h, caller_key, [&](auto& db, const scope::CallerScope& s) { return analytics::aggregate_llm_costs(db, *filter, s); },
      [](const traces::LlmCostAggregate& a) { return traces::write_llm_cost_aggregate_json(a); });
}

}  // namespace

// In each row the names after $self follow the body's parameters after the handle, in the same
// order, so reordering one side means reordering the other. A default of None appears only where
// the parameter is a std::optional. The help texts list the members of the JSON arguments by hand
// and need updating whenever a decoder gains or loses one.
std::vector<PyMethodDef> engine_analytics_methods() {
  return {
      RODAD_METHOD(Engine, conscience_override_rates, "$self, deployment_domain, window_json, caller_occurrence_key_id",
                   "A JSON array of one OverrideRateRow per agent of the domain with traces in the window: overridden "
                   "traces, traces, their rate, the domain's pooled rate and the agent's multiple of it; highest rate "
                   "first. Only the events the caller's read scope admits count."
                   "\n\nwindow_json: a TimeWindow object — required: since, until.",
                   conscience_override_rates_body, checked),
      RODAD_METHOD(Engine, cross_agent_divergence,
                   "$self, deployment_domain, window_json, metric, caller_occurrence_key_id",
                   "A JSON array of one DivergenceRow per agent of the domain: its z-score on the metric against the "
                   "other agents' values, largest absolute z-score first."
                   "\n\nwindow_json: a TimeWindow object — required: since, until.",
                   cross_agent_divergence_body, checked),
      RODAD_METHOD(Engine, temporal_drift, "$self, agent_id_hash, baseline_json, comparison_json, caller_occurrence_key_id",
                   "A JSON array of one TemporalDriftRow per score metric with values in both windows: the shift of "
                   "the mean, the ratio of the variances and Welch's t statistic."
                   "\n\nbaseline_json: a TimeWindow object — required: since, until."
                   "\ncomparison_json: a TimeWindow object — required: since, until.",
                   temporal_drift_body, checked),
      RODAD_METHOD(Engine, hash_chain_gaps, "$self, agent_id_hash, window_json, caller_occurrence_key_id",
                   "A JSON array of the jumps of more than one in the agent's audit sequence numbers inside the "
                   "window, as HashChainGap objects in ascending order of the number after the jump."
                   "\n\nwindow_json: a TimeWindow object — required: since, until.",
                   hash_chain_gaps_body, checked),
      RODAD_METHOD(Engine, aggregate_scrub_stats, "$self, since_iso8601, until_iso8601, caller_occurrence_key_id",
                   "The JSON ScrubAggregate of the window [since, until): the traces with a scrubbed event, in total "
                   "and per trace level.",
                   aggregate_scrub_stats_body, checked),
      RODAD_METHOD(Engine, count_overrides, "$self, filter_json, caller_occurrence_key_id=None",
                   "The number of traces selected by the TraceFilter in which the conscience overrode the action."
                   "\n\nfilter_json: a TraceFilter object — optional: time_window (a TimeWindow object — "
                   "required: since, until), agent_id_hash, agent_name, deployment_domain, deployment_type, "
                   "trace_level, signature_verified, schema_version, cognitive_state. "
                   "Other members are ignored: a misspelt one filters nothing.",
                   count_body<count_overrides_query>, checked),
      RODAD_METHOD(Engine, count_identity_changes, "$self, filter_json, caller_occurrence_key_id=None",
                   "The distinct agent names among the selected events, less one (never below 0)."
                   "\n\nfilter_json: a TraceFilter object — optional: time_window (a TimeWindow object — "
                   "required: since, until), agent_id_hash, agent_name, deployment_domain, deployment_type, "
                   "trace_level, signature_verified, schema_version, cognitive_state. "
                   "Other members are ignored: a misspelt one filters nothing.",
                   count_body<count_identity_changes_query>, checked),
      RODAD_METHOD(Engine, aggregate_audit_chain, "$self, filter_json, caller_occurrence_key_id=None",
                   "The JSON AuditChainAggregate of the selected events: rows with an audit sequence number, "
                   "signature and entry hash, and, when the filter names an agent, the jumps in its sequence."
                   "\n\nfilter_json: a TraceFilter object — optional: time_window (a TimeWindow object — "
                   "required: since, until), agent_id_hash, agent_name, deployment_domain, deployment_type, "
                   "trace_level, signature_verified, schema_version, cognitive_state. "
                   "Other members are ignored: a misspelt one filters nothing.",
                   aggregate_audit_chain_body, checked),
      RODAD_METHOD(Engine, list_llm_calls, "$self, filter_json, cursor_json, limit, caller_occurrence_key_id",
                   "One page of the LLM calls of visible traces, newest first: {\"items\": [...], \"next_cursor\": "
                   "...}. limit in [1, 10000]; pass the page's next_cursor back for the next one."
                   "\n\nfilter_json: an LlmCallFilter object — optional: time_window (a TimeWindow object — "
                   "required: since, until), agent_id_hash, agent_name, deployment_domain, model, status, "
                   "trace_id, thought_id. Other members are ignored: a misspelt one filters nothing."
                   "\ncursor_json: the json.dumps text of the previous page's next_cursor "
                   "(an object in the parsed page), or None for the first page.",
                   list_llm_calls_body, checked),
      RODAD_METHOD(Engine, aggregate_llm_costs, "$self, filter_json, caller_occurrence_key_id=None",
                   "The JSON LlmCostAggregate of the filtered calls of visible traces: per model, agent and domain, "
                   "and totals."
                   "\n\nfilter_json: an LlmCallFilter object — optional: time_window (a TimeWindow object — "
                   "required: since, until), agent_id_hash, agent_name, deployment_domain, model, status, "
                   "trace_id, thought_id. Other members are ignored: a misspelt one filters nothing.",
                   aggregate_llm_costs_body, checked),
  };
}

}  // namespace rodad::ffi
