// Method rows of the time-series summaries. Each entry converts its arguments while it still holds
// the interpreter lock, in the order of its signature (the level, then the instants, or the
// request JSON), so that the first bad one raises ValueError before any store work; it then
// releases the lock for the store operation.
#include <fmt/format.h>

#include "codec/vocabulary.h"
#include "common/rfc3339_error.h"
#include "ffi/errors_py.h"
#include "ffi/types.h"
#include "tsdb/tsdb.h"

namespace rodad::ffi {

namespace {

using telemetry::ConsolidationLevel;
using time::Instant;

std::optional<ConsolidationLevel> level_arg(const std::string& text) {
  auto level = codec::identify_name<ConsolidationLevel>(text);
  if (!level) {
    raise(PyExc_ValueError, fmt::format("unknown level: {}", text));
    return std::nullopt;
  }
  return *level;
}

// `what` names the argument in the message ("from parse: ...").
std::optional<Instant> instant_arg(std::string_view what, const std::string& text) {
  auto t = time::parse_rfc3339(text);
  if (!t) raise(PyExc_ValueError, fmt::format("{} parse: {}", what, time::rfc3339_error_text(text)));
  return t;
}

struct WindowArgs {
  Instant from;
  Instant to;
};

// from, then to; the first that does not parse raises.
std::optional<WindowArgs> window_args(const std::string& from_rfc3339, const std::string& to_rfc3339) {
  auto from = instant_arg("from", from_rfc3339);
  if (!from) return std::nullopt;
  auto to = instant_arg("to", to_rfc3339);
  if (!to) return std::nullopt;
  return WindowArgs{*from, *to};
}

PyObject* query_summaries_body(EngineObject* self, std::string level_text, std::string tenant_id,
                               std::string from_rfc3339, std::string to_rfc3339) {
  auto level = level_arg(level_text);
  if (!level) return nullptr;
  auto w = window_args(from_rfc3339, to_rfc3339);
  if (!w) return nullptr;
  const engine::Handle& h = *self->handle;
  return run_released(h, [&] { return tsdb::query_summaries(h.backend, *level, tenant_id, w->from, w->to); });
}

PyObject* get_summary_body(EngineObject* self, std::string level_text, std::string tenant_id, std::string metric_name,
                           std::string period_start_rfc3339) {
  auto level = level_arg(level_text);
  if (!level) return nullptr;
  auto period_start = instant_arg("period_start", period_start_rfc3339);
  if (!period_start) return nullptr;
  const engine::Handle& h = *self->handle;
  return run_released(
      h, [&] { return tsdb::get_summary(h.backend, *level, tenant_id, metric_name, *period_start); });
}

PyObject* count_edges_body(EngineObject* self, std::string from_rfc3339, std::string to_rfc3339) {
  auto w = window_args(from_rfc3339, to_rfc3339);
  if (!w) return nullptr;
  const engine::Handle& h = *self->handle;
  return run_released(h, [&] { return tsdb::count_edges_by_relationship_in_window(h.backend, w->from, w->to); });
}

PyObject* prune_summaries_body(EngineObject* self, std::string level_text, std::string tenant_id,
                               std::string before_rfc3339) {
  auto level = level_arg(level_text);
  if (!level) return nullptr;
  auto before = instant_arg("before", before_rfc3339);
  if (!before) return nullptr;
  const engine::Handle& h = *self->handle;
  return run_released(h, [&] { return tsdb::prune_summaries(h.backend, *level, tenant_id, *before); });
}

PyObject* query_summary_nodes_body(EngineObject* self, std::string node_type, std::string level_text,
                                   std::string tenant_id, std::string from_rfc3339, std::string to_rfc3339) {
  auto level = level_arg(level_text);
  if (!level) return nullptr;
  auto w = window_args(from_rfc3339, to_rfc3339);
  if (!w) return nullptr;
  const engine::Handle& h = *self->handle;
  return run_released(
      h, [&] { return tsdb::query_summary_nodes(h.backend, node_type, *level, tenant_id, w->from, w->to); });
}

template <tsdb::SummaryKind Kind>
PyObject* consolidate_body(EngineObject* self, std::string req_json) {
  auto req = telemetry::deserialize_consolidation_request(req_json);
  if (!req) return raise(PyExc_ValueError, fmt::format("ConsolidationRequest decode: {}", req.error().to_string()));
  const engine::Handle& h = *self->handle;
  return run_released(h, [&] { return tsdb::consolidate(h.backend, Kind, *req); });
}

}  // namespace

std::vector<PyMethodDef> engine_tsdb_methods() {
  using tsdb::SummaryKind;
  return {
      RODAD_METHOD_RETURNING(Engine, tsdb_query_summaries, "$self, level, tenant_id, from_rfc3339, to_rfc3339", "str",
                   "The tenant's metric summaries of the level whose period starts in [from, to), ordered by "
                   "period start and then metric name; a JSON array. A stored summary that does not read is "
                   "left out, with a warning naming its node. The level is basic, daily, weekly or "
                   "monthly (another is ValueError \"unknown level: …\").",
                   query_summaries_body, checked),
      RODAD_METHOD_RETURNING(Engine, tsdb_get_summary, "$self, level, tenant_id, metric_name, period_start_rfc3339",
                   "str | None",
                   "The metric summary of the key as JSON, or None when it was never consolidated. The level is "
                   "basic, daily, weekly or monthly (another is ValueError \"unknown level: …\").",
                   get_summary_body, checked),
      RODAD_METHOD_RETURNING(Engine, tsdb_count_edges_by_relationship_in_window, "$self, from_rfc3339, to_rfc3339",
                   "str",
                   "A JSON object mapping each relationship to the number of ENVIRONMENT edges created in "
                   "[from, to) (in no fixed order).",
                   count_edges_body, checked),
      RODAD_METHOD_RETURNING(Engine, tsdb_prune_summaries, "$self, level, tenant_id, before_rfc3339", "int",
                   "Delete the tenant's metric summaries of the level whose period ended before the instant, "
                   "with every ENVIRONMENT edge touching them; the number of summaries deleted. The level is "
                   "basic, daily, weekly or monthly (another is ValueError \"unknown level: …\").",
                   prune_summaries_body, checked),
      RODAD_METHOD_RETURNING(Engine, tsdb_query_summary_nodes,
                   "$self, node_type, level, tenant_id, from_rfc3339, to_rfc3339",
                   "str",
                   "The attributes of the tenant's typed summaries (task_summary, audit_summary, "
                   "conversation_summary or trace_summary) of the level whose period starts in [from, to), "
                   "oldest first; a JSON array. The level is basic, daily, weekly or monthly (another is "
                   "ValueError \"unknown level: …\").",
                   query_summary_nodes_body, checked),
      RODAD_METHOD_RETURNING(Engine, tsdb_consolidate_tasks, "$self, req_json", "str",
                   "v1.6.2 — Consolidate task source data over the request's period window into a "
                   "`task_summary`\ngraph node. `req_json` is a JSON `ConsolidationRequest`. Returns JSON "
                   "`TypedConsolidationOutcome`\nwith `summary_written` (bool) and `source_rows` (int). The "
                   "emitted attributes carry\n`total_tasks`, `by_status` (histogram) and `mean_thought_depth`."
                   "\n\nreq_json: a ConsolidationRequest object — required: tenant_id, period_start, "
                   "period_end, locked_by; optional: level.",
                   consolidate_body<SummaryKind::tasks>, checked),
      RODAD_METHOD_RETURNING(Engine, tsdb_consolidate_audit, "$self, req_json", "str",
                   "v1.6.2 — Consolidate audit-log events into an `audit_summary`\nnode. Returns JSON "
                   "`TypedConsolidationOutcome`."
                   "\n\nreq_json: a ConsolidationRequest object — required: tenant_id, period_start, "
                   "period_end, locked_by; optional: level.",
                   consolidate_body<SummaryKind::audit>, checked),
      RODAD_METHOD_RETURNING(Engine, tsdb_consolidate_conversations, "$self, req_json", "str",
                   "v1.6.2 — Consolidate conversation-shaped service correlations\ninto a `conversation_summary` "
                   "node. Returns JSON\n`TypedConsolidationOutcome`."
                   "\n\nreq_json: a ConsolidationRequest object — required: tenant_id, period_start, "
                   "period_end, locked_by; optional: level.",
                   consolidate_body<SummaryKind::conversations>, checked),
      RODAD_METHOD_RETURNING(Engine, tsdb_consolidate_traces, "$self, req_json", "str",
                   "v1.6.2 — Consolidate trace-shaped service correlations into a\n`trace_summary` node. Returns "
                   "JSON `TypedConsolidationOutcome`."
                   "\n\nreq_json: a ConsolidationRequest object — required: tenant_id, period_start, "
                   "period_end, locked_by; optional: level.",
                   consolidate_body<SummaryKind::traces>, checked),
  };
}

}  // namespace rodad::ffi
