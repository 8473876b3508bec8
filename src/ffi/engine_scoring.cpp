// Method rows of the scoring factors and repository statistics: each entry decodes its JSON
// arguments, resolves the caller's read scope, runs the computation of the engine's back-end and
// writes the result. A computation's ReadError reaches Python as its kind's token alone; the
// detail goes to the "read error" log event. The stream computes everything inside the call and
// hands back a ScoringFactorStream that only replays what was written.
#include <fmt/format.h>

#include "common/time.h"
#include "engine/key_directory.h"
#include "ffi/errors_py.h"
#include "ffi/types.h"
#include "codec/record_json.h"
#include "scoring/scoring.h"
#include "traces/read_records.h"

namespace rodad::ffi {
namespace {

using scoring::TimeWindow;
using Failure = std::variant<errors::ReadError, ValueErrorText>;
using JsonResult = std::expected<std::string, Failure>;

// What the stream entry hands back to the interpreter: the texts to replay and the summary.
struct StreamPayload {
  // One JSON text for each aggregate the walk emitted, in the order it emitted them. Agents that
  // were skipped have no entry, so positions do not match the input list.
  std::vector<std::string> items;
  // A single JSON text, written once the walk has ended and its counts are final.
  std::string summary;
};

}  // namespace

// The unnamed namespace is closed around this specialization because C++ wants it in a namespace
// that encloses the primary template. It also has to stand before the method table, whose stream
// row is the first to need the type's name.
template <>
struct PyType<StreamPayload> {
  static std::string name() { return "ScoringFactorStream"; }
};

namespace {

// Found by the result conversion of the stream entry, with the interpreter lock held again.
PyObject* to_py(StreamPayload&& p) { return new_scoring_factor_stream(std::move(p.items), std::move(p.summary)); }

// Calls query once, with the store that the handle's kind selects. The callable is compiled for
// both stores, so it must accept either type and return the same type for both, since the return
// type is deduced.
template <class Query>
auto on_backend(const engine::Handle& h, Query&& query) {
  // kind decides which pointer is dereferenced, and that pointer must be set. Every kind other
  // than postgres takes the sqlite path, so a third back-end would need its own branch here.
  if (h.backend.kind == store::BackendKind::postgres) return query(*h.backend.postgres);
  return query(*h.backend.sqlite);
}

// The label opens the message, so that a caller who sent two windows can tell which was refused:
// "TimeWindow decode: ..." or "baseline TimeWindow decode: ...".
std::expected<TimeWindow, Failure> window_arg(std::string_view text, std::string_view label) {
  auto w = traces::deserialize_time_window(text);
  if (!w) return std::unexpected(ValueErrorText{fmt::format("{}: {}", label, w.error().to_string())});
  return *w;
}

// Absence is a success here: no text gives an empty optional, and only a text that is present but
// does not decode is a failure.
std::expected<std::optional<TimeWindow>, Failure> baseline_arg(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto w = window_arg(*text, "baseline TimeWindow decode");
  if (!w) return std::unexpected(std::move(w.error()));
  return *w;
}

// Parsing and reading the list fail under the same label, so callers see one kind of message. One
// element that is not a string refuses the whole list: ["a1", 7] yields an error, not one hash.
// Duplicates and an empty list are not filtered out here.
std::expected<std::vector<std::string>, Failure> hashes_arg(std::string_view text) {
  auto v = federation::parse_record_text(text);
  if (!v) return std::unexpected(ValueErrorText{"agent_id_hashes decode: " + v.error().to_string()});
  auto list = json::read_list(*v, json::Origin::text, json::read_string);
  if (!list) return std::unexpected(ValueErrorText{"agent_id_hashes decode: " + list.error().to_string()});
  return std::move(*list);
}

// Resolves the scope and runs the computation for the whole list.
std::expected<scoring::Aggregates, Failure> compute(const engine::Handle& h, const std::vector<std::string>& hashes,
                                                    const TimeWindow& window, const std::optional<TimeWindow>& baseline,
                                                    const std::optional<std::string>& caller_key) {
  // The scope is resolved before any trace is read, and a caller that cannot be resolved gets an
  // error instead of an empty result.
  auto caller = scope::resolve_caller_scope(*engine::directory_of(h), caller_key, time::now());
  if (!caller) return std::unexpected(ValueErrorText{std::move(caller.error())});
  // The list goes down in one call rather than agent by agent. That lets the computation choose
  // its path from the size of the list, such as the hourly roll-up for two or more agents.
  auto list = on_backend(
      h, [&](auto& db) { return scoring::aggregate_scoring_factors_batch(db, *caller, hashes, window, baseline); });
  if (!list) return std::unexpected(std::move(list.error()));
  return std::move(*list);
}

// The decoded arguments of the list methods, checked in the order callers see the failures.
struct ListArgs {
  std::vector<std::string> hashes;
  TimeWindow window;
  // Empty when the caller gave no baseline, in which case no drift is computed.
  std::optional<TimeWindow> baseline;
};
// Shared by the batch and the stream, so both report the same failure for the same bad input. When
// the hashes and the window are both malformed, the message is about the hashes.
std::expected<ListArgs, Failure> list_args(std::string_view hashes_json, std::string_view window_json,
                                           const std::optional<std::string>& baseline_json) {
  auto hashes = hashes_arg(hashes_json);
  if (!hashes) return std::unexpected(std::move(hashes.error()));
  auto window = window_arg(window_json, "TimeWindow decode");
  if (!window) return std::unexpected(std::move(window.error()));
  auto baseline = baseline_arg(baseline_json);
  if (!baseline) return std::unexpected(std::move(baseline.error()));
  return ListArgs{std::move(*hashes), *window, *baseline};
}

// The single-agent method is a batch of one: it decodes its windows itself, then uses the same
// compute as the list methods, so the figures cannot drift apart through separate code.
JsonResult aggregate_scoring_factors_body(const engine::Handle& h, std::string agent_id_hash, std::string window_json,
                                          std::optional<std::string> baseline_window_json,
                                          std::optional<std::string> caller_key) {
  auto window = window_arg(window_json, "TimeWindow decode");
  if (!window) return std::unexpected(std::move(window.error()));
  auto baseline = baseline_arg(baseline_window_json);
  if (!baseline) return std::unexpected(std::move(baseline.error()));
  // agent_id_hash is taken as plain text, not JSON, and the braces make it a list with one
  // element.
  auto list = compute(h, {agent_id_hash}, *window, *baseline, caller_key);
  if (!list) return std::unexpected(std::move(list.error()));
  // Relies on the computation returning one aggregate per entry, also for an agent without traces.
  // If it left such agents out, front() would be called on an empty list.
  return scoring::scoring_factor_aggregate_json(list->front());
}

// Writes every aggregate in input order, including those of agents without traces. The stream
// below starts from the same list but leaves those agents out.
JsonResult aggregate_scoring_factors_batch_body(const engine::Handle& h, std::string agent_id_hashes_json,
                                                std::string window_json, std::optional<std::string> baseline_window_json,
                                                std::optional<std::string> caller_key) {
  auto args = list_args(agent_id_hashes_json, window_json, baseline_window_json);
  if (!args) return std::unexpected(std::move(args.error()));
  auto list = compute(h, args->hashes, args->window, args->baseline, caller_key);
  if (!list) return std::unexpected(std::move(list.error()));
  return scoring::write_scoring_factor_aggregates_json(*list);
}

// Computes all the texts before it returns, so failures surface from the call itself and not in
// the middle of iteration. The price is that the whole result is held in memory at once. The
// payload becomes a Python object only later, in to_py, once the interpreter lock is held again.
std::expected<StreamPayload, Failure> aggregate_scoring_factors_stream_body(
    const engine::Handle& h, std::string agent_id_hashes_json, std::string window_json,
    std::optional<std::string> baseline_window_json, std::optional<std::string> caller_key) {
  auto args = list_args(agent_id_hashes_json, window_json, baseline_window_json);
  if (!args) return std::unexpected(std::move(args.error()));
  auto list = compute(h, args->hashes, args->window, args->baseline, caller_key);
  if (!list) return std::unexpected(std::move(list.error()));
  StreamPayload out;
  // The walk calls the lambda for each aggregate it emits and returns the counts at the end. With
  // three agents, one of them without traces in the window, items receives two texts and the
  // summary accounts for the third.
  const scoring::StreamSummary summary = scoring::walk_stream(
      *list, [&](const scoring::ScoringFactorAggregate& a) { out.items.push_back(scoring::scoring_factor_aggregate_json(a)); });
  out.summary = scoring::stream_summary_json(summary);
  return out;
}

// The filter is decoded first, then the caller is resolved, then the statistics are read; the
// first failure ends the call.
JsonResult get_repository_statistics_body(const engine::Handle& h, std::string filter_json,
                                          std::optional<std::string> caller_key) {
  auto filter = scoring::deserialize_repository_filter(filter_json);
  if (!filter) return std::unexpected(ValueErrorText{"RepositoryFilter JSON decode: " + filter.error().to_string()});
  auto caller = scope::resolve_caller_scope(*engine::directory_of(h), caller_key, time::now());
  if (!caller) return std::unexpected(ValueErrorText{std::move(caller.error())});
  // The caller's scope is passed along with the filter, so the statistics cover only traces that
  // both admit. Widening the filter cannot reach past the scope.
  auto stats = on_backend(h, [&](auto& db) { return scoring::repository_statistics(db, *caller, *filter); });
  if (!stats) return std::unexpected(std::move(stats.error()));
  return traces::write_repository_statistics_json(*stats);
}

}  // namespace

// The last parameter of each method, caller_occurrence_key_id, arrives in the bodies as
// caller_key; position links the two, not the name. Each =None in a signature goes with an
// optional parameter of the body, and the two have to be changed together.
std::vector<PyMethodDef> engine_scoring_methods() {
  return {
      RODAD_METHOD(Engine, aggregate_scoring_factors,
                   "$self, agent_id_hash, window_json, baseline_window_json=None, caller_occurrence_key_id=None",
                   "The JSON ScoringFactorAggregate of one agent over the window: trace, override, audit and unsafe "
                   "action counts, recoveries after overrides, coherence per time bucket and, with a baseline "
                   "window, the drift of its plausibility. Only the events the caller's read scope admits count."
                   "\n\nwindow_json: a TimeWindow object — required: since, until."
                   "\nbaseline_window_json: a TimeWindow object — required: since, until. None: no baseline.",
                   aggregate_scoring_factors_body, checked),
      RODAD_METHOD(Engine, aggregate_scoring_factors_batch,
                   "$self, agent_id_hashes_json, window_json, baseline_window_json=None, caller_occurrence_key_id=None",
                   "The batch variant for a fleet-wide sweep: agent_id_hashes_json is a JSON array of strings, and "
                   "the result a JSON array of ScoringFactorAggregate in input order, one per entry. An "
                   "unauthenticated list of two or more agents without a baseline is answered from the hourly "
                   "roll-up, which fills only the trace, override and audit totals."
                   "\n\nagent_id_hashes_json: a JSON array of agent_id_hash texts."
                   "\nwindow_json: a TimeWindow object — required: since, until."
                   "\nbaseline_window_json: a TimeWindow object — required: since, until. None: no baseline.",
                   aggregate_scoring_factors_batch_body, checked),
      RODAD_METHOD(Engine, aggregate_scoring_factors_stream,
                   "$self, agent_id_hashes_json, window_json, baseline_window_json=None, caller_occurrence_key_id=None",
                   "A ScoringFactorStream of the batch's aggregates, leaving out agents without traces in the "
                   "window: `async for text in stream` (or a plain for) yields each ScoringFactorAggregate JSON "
                   "text, and json.loads(stream.summary()) after the loop tells what was emitted and skipped. The "
                   "arguments follow the batch method; everything is computed before the stream is returned, so "
                   "iterating never waits."
                   "\n\nagent_id_hashes_json: a JSON array of agent_id_hash texts."
                   "\nwindow_json: a TimeWindow object — required: since, until."
                   "\nbaseline_window_json: a TimeWindow object — required: since, until. None: no baseline.",
                   aggregate_scoring_factors_stream_body, checked),
      RODAD_METHOD(Engine, get_repository_statistics, "$self, filter_json, caller_occurrence_key_id=None",
                   "The JSON RepositoryStatistics of the traces the RepositoryFilter selects in its window: totals, "
                   "score distributions, conscience and action rates, fragility and per-domain means. Answers are "
                   "cached for 30 seconds (cache_hit tells)."
                   "\n\nfilter_json: a RepositoryFilter object — required: window (a TimeWindow object — "
                   "required: since, until); optional: agent_id_hashes, deployment_domains, cohort_scope_in, "
                   "task_classes, fragility_only. Other members are ignored: a misspelt one filters nothing.",
                   get_repository_statistics_body, checked),
  };
}

}  // namespace rodad::ffi
