// Method rows of the telemetry store. Each entry decodes its JSON arguments while it still holds
// the interpreter lock (a failure is a ValueError before any store work), then releases the lock
// for the store operation and the writing of its JSON answer.
#include <fmt/format.h>

#include "ffi/errors_py.h"
#include "ffi/json_arguments.h"
#include "ffi/types.h"
#include "telemetry/telemetry.h"

namespace rodad::ffi {

namespace {

// The bodies below that hold the interpreter lock refuse invalid input with the domain's own error.
template <class = void>
errors::TelemetryError held_invalid_input(int);

namespace tel = telemetry;
using errors::TelemetryError;


// These bodies take the Python object itself and not just the handle, because they decide when the
// interpreter lock is let go. They return a PyObject* directly, with nullptr as CPython's sign
// that an exception is set.
PyObject* record_metric_body(EngineObject* self, std::string obs_json) {
  auto observation = tel::deserialize_metric_observation(obs_json);
  // The second argument is the type name given for the error. A failed decode leaves at once,
  // while the lock is still held, as setting a Python exception requires.
  if (!decoded(observation, "MetricObservation")) return nullptr;
  // The handle is reached through the Python object, so the reference is taken before the lock is
  // released. The code inside the lambda then needs only h and plain C++ values.
  const engine::Handle& h = *self->handle;
  // The lambda captures by reference, which holds because run_released has to finish the work
  // before it can return its result, so observation outlives the call. Nothing in the lambda may
  // touch a Python object: it runs without the interpreter lock.
  return run_released(h, [&] { return tel::record_metric(h.backend, *observation); });
}

// The array is decoded as one value before any store work, so a single malformed element refuses
// the whole call and no earlier element has been written by then. That fits the all-or-none rule
// of the batch insert itself.
PyObject* record_metrics_batch_body(EngineObject* self, std::string obs_json) {
  auto observations = tel::deserialize_metric_observations(obs_json);
  if (!decoded(observations, "Vec<MetricObservation>")) return nullptr;
  const engine::Handle& h = *self->handle;
  // No text is produced here, unlike the list and consolidation entries: the batch's own result
  // goes straight to run_released, and the method text describes it as the number of rows
  // inserted.
  return run_released(h, [&] { return tel::record_metrics_batch(h.backend, *observations); });
}

// Filter and cursor are both decoded under the lock, the filter first, so either mistake ends the
// call before the lock is released or the store is asked.
PyObject* list_metrics_body(EngineObject* self, std::string filter_json, std::optional<std::string> cursor_json,
                            int64_t limit) {
  auto filter = tel::metric_filter_from_json(filter_json);
  if (!decoded(filter, "MetricFilter")) return nullptr;
  // The cursor lives outside the if block because the lambda below refers to it. An empty one asks
  // for the first page.
  std::optional<tel::MetricCursor> cursor;
  if (cursor_json) {
    auto c = tel::metric_cursor_from_json(*cursor_json);
    if (!decoded(c, "MetricCursor")) return nullptr;
    // The decoded value is moved out of c, which ends with this block. Keeping a reference to c
    // instead would leave the lambda reading a destroyed object.
    cursor = std::move(*c);
  }
  const engine::Handle& h = *self->handle;
  // The page is turned into JSON inside the released section, so other Python threads can run
  // while a large page, up to 10000 observations, is written out. Moving the conversion after
  // run_released would put that work back under the lock.
  return run_released(h, [&] {
    // The inner lambda accepts only a finished page, so a store error never reaches the JSON
    // writer. It captures nothing, as the page is all it needs.
    return map_ok(tel::list_metrics(h.backend, *filter, cursor, limit),
                  [](const tel::MetricListPage& page) { return tel::metric_list_page_json(page); });
  });
}

// Follows the same pattern as the list entry, with one decoded request in place of filter and
// cursor. A run that finds another worker's live lock is still a success here: its outcome is
// written as JSON with ran false, so a caller must read that member and not rely on the absence of
// an exception.
PyObject* consolidate_period_body(EngineObject* self, std::string req_json) {
  auto request = tel::deserialize_consolidation_request(req_json);
  if (!decoded(request, "ConsolidationRequest")) return nullptr;
  const engine::Handle& h = *self->handle;
  // The roll-up and the writing of its outcome both happen without the interpreter lock, which
  // matters because a window may hold many observations. The request stays alive in this frame
  // until run_released returns.
  return run_released(h, [&] {
    return map_ok(tel::consolidate_period(h.backend, *request),
                  [](const tel::ConsolidationOutcome& outcome) { return tel::consolidation_outcome_json(outcome); });
  });
}

}  // namespace

// The bodies return PyObject*, which does not say what Python type comes back, so each row names
// it: None, int or str. That word has to be kept in step with what the body's lambda yields; a
// batch insert changed to answer with JSON, for example, would need "str" in place of "int".
std::vector<PyMethodDef> engine_telemetry_methods() {
  return {
      RODAD_METHOD_RETURNING(Engine, telemetry_record_metric, "$self, obs_json", "None",
                   "Record one metric observation (it lives a day unless expires_at says otherwise). Returns None."
                   "\n\nobs_json: a MetricObservation object — required: metric_name, tenant_id, value, "
                   "observed_at; optional: metric_id (a UUID, generated when absent; any other text is refused), labels, "
                   "expires_at.",
                   record_metric_body, checked),
      RODAD_METHOD_RETURNING(Engine, telemetry_record_metrics_batch, "$self, obs_json", "int",
                   "Record a JSON array of observations, all or none; the number of rows inserted."
                   "\n\nobs_json: a JSON array of MetricObservation objects — required: metric_name, "
                   "tenant_id, value, observed_at; optional: metric_id (a UUID, generated when absent; any other text "
                   "is refused), labels, expires_at.",
                   record_metrics_batch_body, checked),
      RODAD_METHOD_RETURNING(Engine, telemetry_list_metrics, "$self, filter_json, cursor_json, limit", "str",
                   "One page of a tenant's observations matching the filter, newest first; a full page carries "
                   "next_cursor, which the next call passes back as cursor_json (None for the first page)."
                   "\n\nfilter_json: a MetricFilter object — required: tenant_id; optional: metric_name, "
                   "observed_after, observed_before, labels_contains (each of its keys one top-level label "
                   "key, taken as text: a dot, bracket or quote in it is part of the key). "
                   "Other members are ignored: a misspelt one filters nothing."
                   "\n\ncursor_json: the json.dumps text of the previous page's next_cursor "
                   "(an object in the parsed page), or None for the first "
                   "page.",
                   list_metrics_body, checked),
      RODAD_METHOD_RETURNING(Engine, telemetry_consolidate_period, "$self, req_json", "str",
                   "Roll one tenant's window up into summary nodes under the window's lock row; the outcome as "
                   "JSON, with ran false when another worker holds a live lock. At level basic (the default) it "
                   "rolls up the raw observations of the window and deletes them once their summaries are written "
                   "(raw_metrics_deleted counts them), so telemetry_list_metrics lists them no more; daily, weekly "
                   "and monthly roll up the summaries of the level below and delete nothing. Another level is "
                   "refused. A metric whose statistics a double cannot hold (a sum or mean past its range) gets "
                   "no summary: its raw observations (or lower summaries) stay, and the outcome names it in "
                   "metrics_left_raw, a member present only when there is one. A summary node already at "
                   "version 2147483647 refuses the run (Permanent \"invalid argument: …: version of summary "
                   "node … is 2147483647, the largest a 32-bit version holds; it cannot be raised\") and "
                   "nothing of it is kept."
                   "\n\nreq_json: a ConsolidationRequest object — required: tenant_id, period_start, "
                   "period_end, locked_by; optional: level.",
                   consolidate_period_body, checked),
  };
}

}  // namespace rodad::ffi
