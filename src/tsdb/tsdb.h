// The time-series summaries as the engine's methods reach them: window queries and point look-ups
// of the metric summaries the telemetry roll-up writes, the histogram of environment edges in a
// window, pruning of old summaries with their edges, and the typed summaries (tasks, audit events,
// conversations, traces) with their consolidation and window query. All of them live in the graph
// memory's tables as nodes of the scope ENVIRONMENT.
//
// Each operation checks its arguments first (nothing touches the store before they pass), then runs
// the body of the engine's back-end kind.
//
// Thread-safety: callable from any thread except the runtime's workers; on SQLite each operation
// holds the engine's connection lock for its whole run, on PostgreSQL it borrows one pool client.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/telemetry_error.h"
#include "store/backend.h"
#include "store/migrations.h"
#include "telemetry/records.h"

namespace rodad::tsdb {

using errors::TelemetryError;
using telemetry::ConsolidationLevel;
using telemetry::ConsolidationRequest;
using telemetry::Instant;
using telemetry::MetricSummary;

// ---------------------------------------------------------------------------------------------
// Text forms of an instant (all UTC)

// "2026-01-01T06:00:00Z": the form of `period_start` and `period_end` inside attributes.
std::string attribute_time_text(Instant t);
// "2026-01-01 06:00:00 UTC": the form quoted in error messages.
std::string message_time_text(Instant t);

// ---------------------------------------------------------------------------------------------
// Node identities

// Metric summary ids are the roll-up's own, so that a read finds exactly what it wrote.
using telemetry::escape_id_part;
using telemetry::id_time_text;
using telemetry::summary_node_id;

enum class SummaryKind : std::uint8_t { tasks, audit, conversations, traces };

// "task_summary", "audit_summary", "conversation_summary", "trace_summary".
std::string_view summary_node_type(SummaryKind kind);
// The kind whose node type is exactly `text`.
std::optional<SummaryKind> parse_summary_node_type(std::string_view text);

// "tsdb:{node_type}:{level}:{tenant}:{period_start}" of a typed summary node. The level is part of
// the identity, so consolidating a period at one level never overwrites its summary at another.
std::string typed_summary_node_id(SummaryKind kind, ConsolidationLevel level, std::string_view tenant_id,
                                  Instant period_start);

// ---------------------------------------------------------------------------------------------
// Checks and pieces shared by both back-ends

// from must lie strictly before to.
std::expected<void, TelemetryError> check_window(Instant from, Instant to);
// tenant, then period, then locked_by.
std::expected<void, TelemetryError> check_consolidation_request(const ConsolidationRequest& req);

// What a typed consolidation read from its source tables.
struct TypedSources {
  std::int64_t total = 0;
  // By status (tasks) or by action type (audit, traces), in the order the rows came.
  std::vector<std::pair<std::string, std::int64_t>> histogram;
  double mean_thought_depth = 0;  // tasks
  std::int64_t unique_actors = 0;  // audit, conversations
};

// The summary's attributes as compact JSON: tenant, period bounds, the kind's own members, level.
std::string typed_summary_attributes(SummaryKind kind, const ConsolidationRequest& req, const TypedSources& sources);
// {"summary_written":..,"source_rows":..}
std::string write_typed_consolidation_outcome(std::int64_t source_rows, bool summary_written);

// A failed statement at the step `label` names: the server's own message when the server reported
// it, else the client's text.
TelemetryError telemetry_pg_error(const store::DbError& error, std::string_view label);
TelemetryError telemetry_sqlite_error(std::string_view label, std::string_view text);

// ---------------------------------------------------------------------------------------------
// Operations

// Summaries of the level and tenant whose period starts in [from, to), by period start and then
// metric name, as a JSON array.
std::expected<std::string, TelemetryError> query_summaries(const store::BackendDispatch& backend,
                                                           ConsolidationLevel level, std::string_view tenant_id,
                                                           Instant from, Instant to);
// The summary of the key as a JSON object, none when it was never written.
std::expected<std::optional<std::string>, TelemetryError> get_summary(const store::BackendDispatch& backend,
                                                                      ConsolidationLevel level,
                                                                      std::string_view tenant_id,
                                                                      std::string_view metric_name,
                                                                      Instant period_start);
// {relationship: count} of the environment edges created in [from, to).
std::expected<std::string, TelemetryError> count_edges_by_relationship_in_window(const store::BackendDispatch& backend,
                                                                                 Instant from, Instant to);
// Deletes the tenant's metric summaries of the level whose period ended before `before`, with every
// environment edge touching them, in one transaction; the number of summaries deleted.
std::expected<std::uint64_t, TelemetryError> prune_summaries(const store::BackendDispatch& backend,
                                                             ConsolidationLevel level, std::string_view tenant_id,
                                                             Instant before);
// The attributes of the typed summaries whose period starts in [from, to), oldest first, each with
// its keys sorted, as a JSON array.
std::expected<std::string, TelemetryError> query_summary_nodes(const store::BackendDispatch& backend,
                                                               std::string_view node_type, ConsolidationLevel level,
                                                               std::string_view tenant_id, Instant from, Instant to);
// Reads the kind's source rows of the request's window and writes its typed summary node; the
// outcome as JSON.
std::expected<std::string, TelemetryError> consolidate(const store::BackendDispatch& backend, SummaryKind kind,
                                                       const ConsolidationRequest& req);

}  // namespace rodad::tsdb
