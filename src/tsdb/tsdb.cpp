/*
 * Puts the argument checks and the JSON output of the time-series operations around the SQL of a
 * TsdbStore. An operation that takes a window or a consolidation request refuses a bad one before
 * any store is made; get_summary and prune_summaries take neither and go straight to the store.
 * The store returns typed rows or a TelemetryError, and the error is passed on unchanged. The
 * helpers for ids, stamps, attributes and errors hold what has to come out the same on both
 * back-ends. No state is kept between calls.
 */
#include "tsdb/tsdb.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "codec/timestamp.h"
#include "codec/vocabulary.h"
#include "common/time.h"
#include "graph/records.h"
#include "json/writer.h"
#include "tsdb/store.h"

namespace rodad::tsdb {
namespace {

namespace t = errors::telemetry;

// Indexed by SummaryKind in both directions, so the order must match the enumerators: tasks 0,
// audit 1, conversations 2, traces 3. The texts also go into node ids and stamps, so changing one
// would leave nodes already written under the old name unfound.
constexpr std::array<std::string_view, 4> kNodeTypes = {"task_summary", "audit_summary", "conversation_summary",
                                                        "trace_summary"};

// Makes a new store for the one call. It is a temporary that dies at the end of the caller's
// statement, so results have to own their data. The pointer that belongs to `kind` must be set,
// since it is dereferenced unchecked.
std::unique_ptr<TsdbStore> store_of(const store::BackendDispatch& backend) {
  if (backend.kind == store::BackendKind::postgres) return postgres_tsdb_store(*backend.postgres);
  return sqlite_tsdb_store(*backend.sqlite);
}

TelemetryError invalid(std::string text) { return t::InvalidArgument{std::move(text)}; }

// Writes the pairs in their vector order and merges nothing, so the source has to supply a label
// once. An empty histogram still gives its key, with {} as the value.
void write_histogram(json::Writer& w, std::string_view key, const TypedSources& s) {
  w.key(key).begin_object();
  for (const auto& [label, count] : s.histogram) w.key(label).integer(count);
  w.end_object();
}

}  // namespace

std::string attribute_time_text(Instant t) { return codec::timestamp_text(t); }

std::string message_time_text(Instant t) { return time::format_utc_display(t); }

std::string_view summary_node_type(SummaryKind kind) { return kNodeTypes[static_cast<std::size_t>(kind)]; }

// The match is exact, case included. The position found is the enumerator: "audit_summary" stands
// at 1, which is SummaryKind::audit.
std::optional<SummaryKind> parse_summary_node_type(std::string_view text) {
  const auto it = std::find(kNodeTypes.begin(), kNodeTypes.end(), text);
  if (it == kNodeTypes.end()) return std::nullopt;
  return static_cast<SummaryKind>(it - kNodeTypes.begin());
}

// The period's end is not part of the id: two requests for one kind, level and tenant that start
// together name the same node even when they end apart. The tenant is the caller's own text, hence
// the escaping.
std::string typed_summary_node_id(SummaryKind kind, ConsolidationLevel level, std::string_view tenant_id,
                                  Instant period_start) {
  return fmt::format("tsdb:{}:{}:{}:{}", summary_node_type(kind), codec::token(level), escape_id_part(tenant_id),
                     id_time_text(period_start));
}

std::string typed_summary_stamp(SummaryKind kind) { return fmt::format("{}_v1.6.2", summary_node_type(kind)); }

// Equal bounds are refused too, because the half-open window [t, t) can hold nothing.
std::expected<void, TelemetryError> check_window(Instant from, Instant to) {
  if (from < to) return {};
  return std::unexpected(
      invalid(fmt::format("from ({}) must be < to ({})", message_time_text(from), message_time_text(to))));
}

// Reports just the first rule broken: a request with an empty tenant and a reversed period is told
// about the tenant alone. A period of zero length fails like a reversed one.
std::expected<void, TelemetryError> check_consolidation_request(const ConsolidationRequest& req) {
  if (req.tenant_id.empty()) return std::unexpected(invalid("tenant_id required"));
  if (!(req.period_end > req.period_start)) return std::unexpected(invalid("period_end must be > period_start"));
  if (req.locked_by.empty()) return std::unexpected(invalid("locked_by required"));
  return {};
}

std::string typed_summary_attributes(SummaryKind kind, const ConsolidationRequest& req, const TypedSources& s) {
  json::Writer w;
  w.begin_object();
  w.key("tenant_id").string(req.tenant_id);
  // Both bounds are cut to whole microseconds before they become text, so a finer fraction never
  // reaches the attributes.
  w.key("period_start").string(attribute_time_text(codec::truncate_to_micros(req.period_start)));
  w.key("period_end").string(attribute_time_text(codec::truncate_to_micros(req.period_end)));
  // Picks the fields of TypedSources that have a meaning for the kind and ignores the others.
  // Audit rows with total 5, histogram login 3 and logout 2, and 2 actors give "total_events":5,
  // "by_action_type":{"login":3,"logout":2}, "unique_actors":2.
  switch (kind) {
    case SummaryKind::tasks:
      w.key("total_tasks").integer(s.total);
      write_histogram(w, "by_status", s);
      w.key("mean_thought_depth").number(s.mean_thought_depth);
      break;
    case SummaryKind::audit:
      w.key("total_events").integer(s.total);
      write_histogram(w, "by_action_type", s);
      w.key("unique_actors").integer(s.unique_actors);
      break;
    case SummaryKind::conversations:
      w.key("total_messages").integer(s.total);
      w.key("unique_actors").integer(s.unique_actors);
      break;
    case SummaryKind::traces:
      w.key("total_traces").integer(s.total);
      write_histogram(w, "by_action_type", s);
      break;
  }
  // Adds to the object that is still open, so it has to run before end_object.
  telemetry::serialize_consolidation_level(w, req.level);
  w.end_object();
  return w.take();
}

std::string write_typed_consolidation_outcome(std::int64_t source_rows, bool summary_written) {
  json::Writer w;
  w.begin_object();
  w.key("summary_written").boolean(summary_written);
  w.key("source_rows").integer(source_rows);
  w.end_object();
  return w.take();
}

TelemetryError telemetry_pg_error(const store::DbError& error, std::string_view label) {
  return t::Backend{fmt::format("{}: {}", label, error.text())};
}

// Both parameters are string views, so swapped arguments would compile and merely garble the
// message; the PostgreSQL variant takes its label last.
TelemetryError telemetry_sqlite_error(std::string_view label, std::string_view text) {
  return t::Backend{fmt::format("{}: {}", label, text)};
}

// ---------------------------------------------------------------------------------------------

std::expected<std::string, TelemetryError> query_summaries(const store::BackendDispatch& backend,
                                                           ConsolidationLevel level, std::string_view tenant_id,
                                                           Instant from, Instant to) {
  if (auto ok = check_window(from, to); !ok) return std::unexpected(std::move(ok.error()));
  auto rows = store_of(backend)->query_summaries(level, tenant_id, from, to);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // A window without summaries is a success and gives an empty array.
  json::Writer w;
  w.begin_array();
  for (const auto& s : *rows) telemetry::write_metric_summary(w, s);
  w.end_array();
  return w.take();
}

std::expected<std::optional<std::string>, TelemetryError> get_summary(const store::BackendDispatch& backend,
                                                                      ConsolidationLevel level,
                                                                      std::string_view tenant_id,
                                                                      std::string_view metric_name,
                                                                      Instant period_start) {
  auto found = store_of(backend)->get_summary(summary_node_id(level, tenant_id, metric_name, period_start));
  if (!found) return std::unexpected(std::move(found.error()));
  // A missing summary is a success holding an empty optional, which callers must tell apart from
  // the error above. Below, the first * opens the expected and the second the optional.
  if (!*found) return std::optional<std::string>{};
  return std::optional(telemetry::write_metric_summary_json(**found));
}

std::expected<std::string, TelemetryError> count_edges_by_relationship_in_window(const store::BackendDispatch& backend,
                                                                                 Instant from, Instant to) {
  if (auto ok = check_window(from, to); !ok) return std::unexpected(std::move(ok.error()));
  auto rows = store_of(backend)->count_edges_by_relationship_in_window(from, to);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // A label met twice keeps its later count; a count below zero is none.
  json::Value counts = json::Value::object();
  // The clamp comes before the cast because -1 as an unsigned 64-bit number would be
  // 18446744073709551615. The rows (a, 3), (b, -1), (a, 5) end as a: 5 and b: 0.
  for (const auto& [label, count] : *rows)
    counts.set(label, json::Value::from_uint(count < 0 ? 0 : static_cast<std::uint64_t>(count)));
  return graph::compact_json(counts);
}

// With a single bound there is no window to check. A result of 0 means nothing was old enough, not
// a failure.
std::expected<std::uint64_t, TelemetryError> prune_summaries(const store::BackendDispatch& backend,
                                                             ConsolidationLevel level, std::string_view tenant_id,
                                                             Instant before) {
  return store_of(backend)->prune_summaries(level, tenant_id, before);
}

std::expected<std::string, TelemetryError> query_summary_nodes(const store::BackendDispatch& backend,
                                                               std::string_view node_type, ConsolidationLevel level,
                                                               std::string_view tenant_id, Instant from, Instant to) {
  // The parsed kind is dropped; the call serves only to limit the query to the four typed
  // summaries, and the text itself goes on to the store. An unknown type is reported ahead of a
  // bad window.
  if (!parse_summary_node_type(node_type))
    return std::unexpected(invalid(fmt::format("unknown summary node_type: {}", node_type)));
  if (auto ok = check_window(from, to); !ok) return std::unexpected(std::move(ok.error()));
  auto rows = store_of(backend)->query_summary_nodes(node_type, level, tenant_id, from, to);
  if (!rows) return std::unexpected(std::move(rows.error()));
  json::Writer w;
  w.begin_array();
  for (const auto& attributes : *rows) w.value(graph::normal_value(attributes));
  w.end_array();
  return w.take();
}

std::expected<std::string, TelemetryError> consolidate(const store::BackendDispatch& backend, SummaryKind kind,
                                                       const ConsolidationRequest& req) {
  if (auto ok = check_consolidation_request(req); !ok) return std::unexpected(std::move(ok.error()));
  // An outcome with summary_written false is still a success; only a TelemetryError from the store
  // takes the error path.
  auto written = store_of(backend)->consolidate(kind, req);
  if (!written) return std::unexpected(std::move(written.error()));
  return write_typed_consolidation_outcome(written->source_rows, written->summary_written);
}

}  // namespace rodad::tsdb
