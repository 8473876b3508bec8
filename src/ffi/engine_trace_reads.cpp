// Method rows of the trace reads and erasures: the raw event page, summaries, counts, lists, the
// detail, the task list and the two erasures. Each entry decodes its JSON arguments, resolves the
// caller's read scope where it takes one, and runs the body of the engine's back-end.
#include <fmt/format.h>

#include "common/time.h"
#include "engine/blob_eviction.h"
#include "engine/key_directory.h"
#include "errors/lost_commit.h"
#include "ffi/errors_py.h"
#include "ffi/types.h"
#include "json/writer.h"
#include "scoring/frame.h"
#include "traces/reads.h"
#include "traces/store.h"

namespace rodad::ffi {

namespace {

using errors::ReadError;
using ReadFailure = std::variant<ReadError, ValueErrorText, RuntimeErrorText>;

// Takes over the new reference in value and drops it once the dict holds its own. A null value
// means its conversion already failed with a Python exception set, so the test of owned comes
// first and false is returned with that exception still pending. This lets callers pass a
// conversion's result straight in without checking it.
bool put(PyObject* dict, const char* key, PyObject* value) {
  PyRef owned = PyRef::steal(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

// The absent case returns a new reference to None, not a borrowed one, because put steals whatever
// it is given. A borrowed None would be released once too often.
PyObject* opt_text(const std::optional<std::string>& v) { return v ? to_py(*v) : Py_NewRef(Py_None); }
// Zero is a value of its own: a stored 0 becomes the int 0, and only an absent value becomes None.
PyObject* opt_int(const std::optional<std::int32_t>& v) { return v ? PyLong_FromLong(*v) : Py_NewRef(Py_None); }

// Runs the read of the engine's back-end kind.
template <class Read>
auto on_backend(const engine::Handle& h, Read read) {
  // Only the pointer that matches kind is dereferenced, and any kind but postgres takes the sqlite
  // branch. The callers pass generic lambdas, which are compiled once for each back-end type, and
  // both instances must give one common result type because they meet in a conditional expression.
  return h.backend.kind == store::BackendKind::postgres ? read(*h.backend.postgres) : read(*h.backend.sqlite);
}

// Turns the optional caller key into the scope that the scoped reads below hand to the store. Each
// of them calls this before on_backend, so a key that cannot be resolved ends the call as
// ValueError with no trace row read. An absent key is passed on as absent and left to the
// resolver.
std::expected<scope::CallerScope, ReadFailure> caller_scope(const engine::Handle& h,
                                                            const std::optional<std::string>& key) {
  // The current time is taken anew on each call, so the key is judged as of this read and not as
  // of an earlier page of the same listing.
  auto caller = scope::resolve_caller_scope(*engine::directory_of(h), key, time::now());
  if (!caller) return std::unexpected(ValueErrorText{caller.error()});
  return std::move(*caller);
}

}  // namespace

// A page of raw events, handed back as a list of dicts of 27 keys each.
struct TraceEventPage {
  // Owned by the page. Each element unpacks into the event id and the event itself, since the id
  // is not part of the event.
  std::vector<traces::StoredTraceEvent> rows;
};

template <>
struct PyType<TraceEventPage> {
  static std::string name() { return "list[dict[str, Any]]"; }
};
// Returns a new list, or nullptr with the Python exception pending. The list and the dict in
// progress are held by PyRef, so an early return releases everything built so far, and the caller
// gets the whole page or nothing.
PyObject* to_py(const TraceEventPage& page) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& [event_id, e] : page.rows) {
    // Not tested here: the null check on d is the first operand of the chain below, ahead of the
    // first d.get().
    PyRef d = PyRef::steal(PyDict_New());
    // The payload is rendered to JSON text, so the dict's "payload" is a string that the Python
    // caller has to parse, not a nested dict.
    json::Writer payload(256);
    payload.value(e.payload);
    // The chain stops at the first failure, and since each value is created only when its turn
    // comes, nothing made later can leak. PyList_Append takes its own reference to the dict, so d
    // may drop its own at the end of the turn. Times go through sqlite_ts_text whichever back-end
    // answered, which gives both the same text form.
    if (!d || !put(d.get(), "event_id", PyLong_FromLongLong(event_id)) || !put(d.get(), "trace_id", to_py(e.trace_id)) ||
        !put(d.get(), "thought_id", to_py(e.thought_id)) || !put(d.get(), "task_id", opt_text(e.task_id)) ||
        !put(d.get(), "step_point", opt_text(e.step_point)) ||
        !put(d.get(), "event_type", to_py(std::string(codec::token(e.event_type)))) ||
        !put(d.get(), "attempt_index", PyLong_FromUnsignedLong(e.attempt_index)) ||
        !put(d.get(), "ts", to_py(traces::sqlite_ts_text(e.ts))) || !put(d.get(), "agent_name", opt_text(e.agent_name)) ||
        !put(d.get(), "agent_id_hash", to_py(e.agent_id_hash)) ||
        !put(d.get(), "cognitive_state", opt_text(e.cognitive_state)) ||
        !put(d.get(), "trace_level", to_py(std::string(codec::token(e.trace_level)))) ||
        !put(d.get(), "payload", to_py(payload.str())) || !put(d.get(), "cost_llm_calls", opt_int(e.cost_llm_calls)) ||
        !put(d.get(), "cost_tokens", opt_int(e.cost_tokens)) ||
        !put(d.get(), "cost_usd", e.cost_usd ? PyFloat_FromDouble(*e.cost_usd) : Py_NewRef(Py_None)) ||
        !put(d.get(), "signature", to_py(e.signature)) || !put(d.get(), "signing_key_id", to_py(e.signing_key_id)) ||
        !put(d.get(), "signature_verified", PyBool_FromLong(e.signature_verified)) ||
        !put(d.get(), "schema_version", to_py(e.schema_version)) ||
        !put(d.get(), "pii_scrubbed", PyBool_FromLong(e.pii_scrubbed)) ||
        !put(d.get(), "agent_role", opt_text(e.agent_role)) || !put(d.get(), "agent_template", opt_text(e.agent_template)) ||
        !put(d.get(), "deployment_domain", opt_text(e.deployment_domain)) ||
        !put(d.get(), "deployment_type", opt_text(e.deployment_type)) ||
        !put(d.get(), "deployment_region", opt_text(e.deployment_region)) ||
        !put(d.get(), "deployment_trust_mode", opt_text(e.deployment_trust_mode)) || PyList_Append(list.get(), d.get()) < 0)
      return nullptr;
  }
  // Gives up the list without releasing it, so the caller receives the one owned reference.
  return list.release();
}

// The counts of an erasure, in their fixed order, with the time as "+00:00" text.
struct ErasureCounts {
  // A vector of pairs and not a map, because the order of insertion is the order in which the
  // Python dict shows its keys. The keys are bare pointers and must point at text that outlives
  // this object, as the string literals used below do.
  std::vector<std::pair<const char*, std::uint64_t>> counts;
  // The key under which the time is written: "deleted_at" for one erasure and "erased_at" for the
  // other, which is what lets both share this type.
  const char* time_key;
  codec::Instant at;
};

template <>
struct PyType<ErasureCounts> {
  static std::string name() { return "dict[str, Any]"; }
};
// Writes the counts in vector order and the time last. Any failed conversion or insertion returns
// nullptr with the exception set, and the half-filled dict is released.
PyObject* to_py(const ErasureCounts& r) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return nullptr;
  // Zero counts are written like the others, so the set of keys a caller sees does not depend on
  // what was deleted.
  for (const auto& [key, n] : r.counts)
    if (!put(d.get(), key, PyLong_FromUnsignedLongLong(n))) return nullptr;
  if (!put(d.get(), r.time_key, to_py(traces::sqlite_ts_text(r.at)))) return nullptr;
  return d.release();
}

namespace {

// A failure of an erasure that may pass (the session to the store lost before the commit, or a
// commit whose answer was lost), raised Transient as every such failure is.
struct TransientText {
  std::string message;
};

}  // namespace

template <>
struct ErrorConverter<TransientText> {
  static PyObject* raise(TransientText e) { return raise_record(PyErrRecord{PyErrClass::Transient, std::move(e.message)}); }
};

namespace {

using StoreFailure = RuntimeErrorText;
using ErasureFailure = std::variant<RuntimeErrorText, TransientText>;

// A failure of the store's erasure is RuntimeError "backend: …", the erasure's refusal of a key that
// rows it keeps still name among them; only one that may pass by itself (the session lost under
// it, or its commit's answer) is Transient.
ErasureFailure erasure_failure(const traces::ErasureFailure& failed) {
  // The text is read out first because the test below searches it and both results then take it
  // over by move.
  std::string message = failed.error.message();
  // Either sign is enough: the flag set by the store, or a message recognised as a commit whose
  // answer was lost. In the second case the erasure may have taken effect although it is reported
  // as failed, so Transient does not tell the caller that the rows are still there. With the flag
  // false and the text not recognised, the failure becomes RuntimeError.
  if (failed.connection_lost || errors::names_lost_commit(message)) return TransientText{std::move(message)};
  return RuntimeErrorText{std::move(message)};
}
using PageFailure = std::variant<ValueErrorText, RuntimeErrorText>;

// Takes no caller key and resolves no scope, unlike the other reads here. The one narrowing it
// offers is agent_id_hash, and without it the page covers the events of each agent.
std::expected<TraceEventPage, PageFailure> fetch_trace_events_page_body(const engine::Handle& h,
                                                                        std::int64_t after_event_id, std::int64_t limit,
                                                                        std::optional<std::string> agent_id_hash) {
  // SQLite reads a negative LIMIT as none (the whole table into memory), PostgreSQL refuses it.
  if (limit < 0) return std::unexpected(ValueErrorText{fmt::format("limit must be >= 0, got {}", limit)});
  // The lambda captures by reference, which holds because on_backend runs it before returning. A
  // lambda that outlived this call would refer to dead arguments.
  auto rows = on_backend(h, [&](auto& db) { return traces::fetch_trace_events_page(db, after_event_id, limit, agent_id_hash); });
  if (!rows) return std::unexpected(RuntimeErrorText{rows.error().message()});
  return TraceEventPage{std::move(*rows)};
}

// Has three outcomes: a failure of scope or store, a successful read that found nothing, which
// Python sees as None, and a summary as JSON text. Callers must test for None before parsing.
std::expected<std::optional<std::string>, ReadFailure> get_trace_summary_body(
    const engine::Handle& h, std::string trace_id, std::optional<std::string> caller_occurrence_key_id) {
  auto caller = caller_scope(h, caller_occurrence_key_id);
  if (!caller) return std::unexpected(caller.error());
  auto s = on_backend(h, [&](auto& db) { return traces::get_trace_summary(db, trace_id, *caller); });
  if (!s) return std::unexpected(std::move(s.error()));
  // The read's result is nested: line by line, the outer expected is tested for failure first, and
  // only then the inner optional for absence. Swapping the two tests would dereference a failed
  // result.
  if (!*s) return std::nullopt;
  return traces::trace_summary_json(**s);
}

// Decodes the filter before it resolves the scope, so a call with both a malformed filter and a
// bad key is told about the filter. Neither mistake reaches the store's count.
std::expected<std::int64_t, ReadFailure> count_traces_body(const engine::Handle& h, std::string filter_json,
                                                           std::optional<std::string> caller_occurrence_key_id) {
  auto filter = traces::deserialize_trace_filter(filter_json);
  // This prefix is "TraceFilter decode: ", whereas list_trace_summaries_body says "TraceFilter
  // JSON decode: " for the same decoder. The text is visible to Python callers, so changing either
  // changes what they can match on.
  if (!filter) return std::unexpected(ValueErrorText{"TraceFilter decode: " + filter.error().to_string()});
  auto caller = caller_scope(h, caller_occurrence_key_id);
  if (!caller) return std::unexpected(caller.error());
  auto n = on_backend(h, [&](auto& db) { return traces::count_traces(db, *filter, *caller); });
  if (!n) return std::unexpected(std::move(n.error()));
  return *n;
}

// Settles the arguments in the order filter, cursor, scope, and reads only when all three hold.
// Unlike fetch_trace_events_page_body it does not test limit itself but hands it on as given.
std::expected<std::string, ReadFailure> list_trace_summaries_body(const engine::Handle& h, std::string filter_json,
                                                                  std::optional<std::string> cursor_json,
                                                                  std::int64_t limit,
                                                                  std::optional<std::string> caller_occurrence_key_id) {
  auto filter = traces::deserialize_trace_filter(filter_json);
  if (!filter) return std::unexpected(ValueErrorText{"TraceFilter JSON decode: " + filter.error().to_string()});
  std::optional<traces::TraceCursor> cursor;
  // An absent cursor leaves the optional empty, which asks for the first page. Text that is
  // present but malformed is refused and not treated as absent; otherwise a client with a damaged
  // cursor would silently start again from the newest trace and could loop.
  if (cursor_json) {
    auto c = traces::deserialize_trace_cursor(*cursor_json);
    if (!c) return std::unexpected(ValueErrorText{"TraceCursor JSON decode: " + c.error().to_string()});
    cursor = std::move(*c);
  }
  auto caller = caller_scope(h, caller_occurrence_key_id);
  if (!caller) return std::unexpected(caller.error());
  auto page = on_backend(h, [&](auto& db) { return traces::list_trace_summaries(db, *filter, cursor, limit, *caller); });
  if (!page) return std::unexpected(std::move(page.error()));
  return traces::write_trace_list_page_json(*page);
}

// Follows the same steps as get_trace_summary_body, with the store's detail read and its own JSON
// writer. A trace that the read does not find is a success holding nullopt, not an error.
std::expected<std::optional<std::string>, ReadFailure> get_trace_detail_body(
    const engine::Handle& h, std::string trace_id, std::optional<std::string> caller_occurrence_key_id) {
  auto caller = caller_scope(h, caller_occurrence_key_id);
  if (!caller) return std::unexpected(caller.error());
  auto d = on_backend(h, [&](auto& db) { return traces::get_trace_detail(db, trace_id, *caller); });
  if (!d) return std::unexpected(std::move(d.error()));
  if (!*d) return std::nullopt;
  return traces::write_trace_detail_json(**d);
}

// The task counterpart of list_trace_summaries_body, with its own filter, cursor and page types,
// so a cursor taken from a trace listing belongs to the other decoder. Its row in the method table
// gives no defaults, which means Python callers pass None explicitly for the first page and for an
// absent caller key.
std::expected<std::string, ReadFailure> list_tasks_body(const engine::Handle& h, std::string filter_json,
                                                        std::optional<std::string> cursor_json, std::int64_t limit,
                                                        std::optional<std::string> caller_occurrence_key_id) {
  auto filter = traces::deserialize_task_filter(filter_json);
  if (!filter) return std::unexpected(ValueErrorText{"TaskFilter JSON decode: " + filter.error().to_string()});
  std::optional<traces::TaskCursor> cursor;
  // As in the trace listing, only a missing cursor means the first page; an undecodable one ends
  // the call as ValueError.
  if (cursor_json) {
    auto c = traces::deserialize_task_cursor(*cursor_json);
    if (!c) return std::unexpected(ValueErrorText{"TaskCursor JSON decode: " + c.error().to_string()});
    cursor = std::move(*c);
  }
  auto caller = caller_scope(h, caller_occurrence_key_id);
  if (!caller) return std::unexpected(caller.error());
  auto page = on_backend(h, [&](auto& db) { return traces::list_tasks(db, *filter, cursor, limit, *caller); });
  if (!page) return std::unexpected(std::move(page.error()));
  return traces::write_task_list_page_json(*page);
}

// Works in two stages: an optional look at the key row through the directory, then one erasure on
// the back-end. No caller scope is resolved, so the agent hash and the key id alone decide what is
// deleted.
std::expected<ErasureCounts, ErasureFailure> delete_traces_for_agent_body(const engine::Handle& h,
                                                                        std::string agent_id_hash,
                                                                        std::string signature_key_id,
                                                                        bool include_federation_key) {
  // The key row is judged before the erasure's transaction takes its connection.
  std::optional<traces::ErasableKeyRow> key_row;
  // With the flag false, key_row stays empty and the erasure is given no key row to act on.
  if (include_federation_key) {
    auto row = traces::erasable_key_row(*engine::directory_of(h), signature_key_id);
    // A failure here becomes a plain RuntimeError without passing through erasure_failure. It
    // happens before the erasure is started, so nothing has been deleted when the caller sees it.
    if (!row) return std::unexpected(RuntimeErrorText{row.error().message()});
    key_row = std::move(*row);
  }
  auto r = on_backend(h, [&](auto& db) {
    auto erased = traces::delete_traces_for_agent(db, agent_id_hash, signature_key_id, key_row,
                                                  engine::own_holder_key_id(h));
    // Stored analytic results may rest on rows that have just gone, so they are dropped after an
    // erasure that succeeded; a failed one leaves them alone. The call sits inside the lambda
    // because db has its concrete back-end type only there.
    if (erased) scoring::forget_analytic_results(db);
    return erased;
  });
  if (!r) return std::unexpected(erasure_failure(r.error()));
  // The initialisers follow the order of the struct's members: counts, then time_key, then at. The
  // order of the pairs is the order of the keys in the returned dict.
  return ErasureCounts{{{"trace_events_deleted", r->trace_events_deleted},
                        {"trace_llm_calls_deleted", r->trace_llm_calls_deleted},
                        {"federation_keys_deleted", r->federation_keys_deleted},
                        {"federation_attestations_deleted", r->federation_attestations_deleted},
                        {"federation_revocations_deleted", r->federation_revocations_deleted}},
                       "deleted_at",
                       r->deleted_at};
}

// Erases by agent hash alone, without a signing key, and so touches no federation key row. It
// reports fewer counts than delete_traces_for_agent_body, and its keys are spelled without the
// "_deleted" ending, so code that reads one result cannot read the other unchanged.
std::expected<ErasureCounts, ErasureFailure> delete_traces_for_agent_id_hash_body(const engine::Handle& h,
                                                                                std::string agent_id_hash) {
  // Taken once, before the back-end is chosen, and passed in, so the whole erasure works with a
  // single instant instead of each step reading the clock.
  const auto erased_at = time::now();
  auto r = on_backend(h, [&](auto& db) {
    auto erased = traces::delete_traces_for_agent_id_hash(db, agent_id_hash, erased_at);
    // Same rule as in delete_traces_for_agent_body: results are forgotten only once the rows they
    // may rest on are gone.
    if (erased) scoring::forget_analytic_results(db);
    return erased;
  });
  if (!r) return std::unexpected(erasure_failure(r.error()));
  // The third count is of rows marked as tombstones, which stay in the store, while the first two
  // count rows removed. The time reported is the one the store's result carries.
  return ErasureCounts{{{"trace_events", r->trace_events},
                        {"trace_llm_calls", r->trace_llm_calls},
                        {"detection_events_tombstoned", r->detection_events_tombstoned}},
                       "erased_at",
                       r->erased_at};
}

}  // namespace

// Called by engine_traces_methods, which appends these rows to its own. The vector has no
// terminating null row, which a CPython method table needs at its end, so it cannot be handed to
// the interpreter as it stands. The default values in the signature texts, such as limit=1000, are
// the ones a Python caller sees.
std::vector<PyMethodDef> engine_trace_read_methods() {
  return {
      RODAD_METHOD(Engine, fetch_trace_events_page, "$self, after_event_id=0, limit=1000, agent_id_hash=None",
                   "Up to limit trace-event rows with event_id above after_event_id, ascending, as dicts; only the "
                   "agent's rows when agent_id_hash is given. The caller keeps the largest event_id it received, "
                   "passes it as after_event_id next time, and stops at an empty list. No read scope applies.",
                   fetch_trace_events_page_body, checked),
      RODAD_METHOD(Engine, get_trace_summary, "$self, trace_id, caller_occurrence_key_id=None",
                   "The TraceSummary JSON of one trace over the events the caller may read, or None.",
                   get_trace_summary_body, checked),
      RODAD_METHOD(Engine, count_traces, "$self, filter_json, caller_occurrence_key_id=None",
                   "The number of traces with an event that matches the TraceFilter and the caller may read."
                   "\n\nfilter_json: a TraceFilter object — optional: time_window (a TimeWindow object — "
                   "required: since, until), agent_id_hash, agent_name, deployment_domain, deployment_type, "
                   "trace_level, signature_verified, schema_version, cognitive_state. "
                   "Other members are ignored: a misspelt one filters nothing.",
                   count_traces_body, checked),
      RODAD_METHOD(Engine, list_trace_summaries,
                   "$self, filter_json, cursor_json=None, limit=100, caller_occurrence_key_id=None",
                   "Returns a JSON string of TraceListPage: the summaries of the traces matching the TraceFilter "
                   "that the caller may read, newest first, limit in [1, 10000]."
                   "\n\nfilter_json: a TraceFilter object — optional: time_window (a TimeWindow object — "
                   "required: since, until), agent_id_hash, agent_name, deployment_domain, deployment_type, "
                   "trace_level, signature_verified, schema_version, cognitive_state. "
                   "Other members are ignored: a misspelt one filters nothing."
                   "\ncursor_json: the json.dumps text of the previous page's next_cursor "
                   "(an object in the parsed page), or None for the first page.",
                   list_trace_summaries_body, checked),
      RODAD_METHOD(Engine, get_trace_detail, "$self, trace_id, caller_occurrence_key_id=None",
                   "The TraceDetail JSON of one trace (summary, components, LLM calls, envelope) over the rows the "
                   "caller may read, or None.",
                   get_trace_detail_body, checked),
      RODAD_METHOD(Engine, list_tasks, "$self, filter_json, cursor_json, limit, caller_occurrence_key_id",
                   "Returns the JSON-encoded TaskListPage: tasks newest first, each with the summaries of its traces "
                   "that the caller may read."
                   "\n\nfilter_json: a TaskFilter object of the trace reads — optional: time_window (a "
                   "TimeWindow object — required: since, until), agent_id_hash, agent_name, deployment_domain,"
                   " task_class. Other members are ignored: a misspelt one filters nothing."
                   "\ncursor_json: the json.dumps text of the previous page's next_cursor "
                   "(an object in the parsed page), or None for the first page.",
                   list_tasks_body, checked),
      RODAD_METHOD(Engine, delete_traces_for_agent,
                   "$self, agent_id_hash, signature_key_id, include_federation_key=False",
                   "Erase the agent's trace events signed by the key and their LLM calls in one transaction; with "
                   "include_federation_key, also the agent's key row of that id and the attestations and "
                   "revocations about it (never the revocations it issued). The key row is the agent's only where "
                   "its signed registration says so: identity_type \"agent\" and identity_ref equal to "
                   "agent_id_hash in the row and in its registration envelope (which may leave identity_type "
                   "out); any other key row stays, with federation_keys_deleted 0. A key row another row still "
                   "names (a trust grant, revoked or not; a queued message, in any state) cannot go: the call then "
                   "raises RuntimeError naming each kind of row that holds it, and deletes nothing. "
                   "Returns the counts and deleted_at.",
                   delete_traces_for_agent_body, checked),
      RODAD_METHOD(Engine, delete_traces_for_agent_id_hash, "$self, agent_id_hash",
                   "Erase the agent's whole trace corpus in one transaction: its events and LLM calls go, the "
                   "detection events of its traces are tombstoned, and a hard case records the erasure. Returns "
                   "the counts and erased_at.",
                   delete_traces_for_agent_id_hash_body, checked),
  };
}

}  // namespace rodad::ffi
