/*
 * Decodes trace and LLM-call filters from JSON text, supplies the select lists for trace queries,
 * turns PostgreSQL and SQLite result rows into typed records, and writes summaries, LLM calls and
 * time windows as JSON. Row decoders fetch columns by name, so a select list, the decoder's column
 * names and the record's members have to agree. The two backends have separate decoders for the
 * same record, with different error types and, in places, different answers to bad values.
 * Decoding stops at the first failure, which is returned through std::expected, and the SQLite
 * collectors then give up the whole listing.
 */
#include "traces/read_records.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "codec/record_json.h"
#include "store/pg_float_sum.h"
#include "traces/factor_rollup.h"
#include "traces/store.h"

namespace rodad::traces {

namespace {

using codec::PgRow;
using codec::SqliteError;
using codec::SqliteRow;
using codec::StorageClass;
using json::DecodeError;
using json::Field;
using json::Origin;
using json::Value;

// Expands to several statements: READ_TRY(level, x) declares level_r, returns its error from the
// enclosing function on failure, and otherwise moves the value into level. It therefore can't be
// the body of an unbraced if, a name can be used once per scope, and the error must convert to the
// enclosing function's error type.
#define READ_TRY(var, expr)                          \
  auto var##_r = (expr);                             \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

// ---------------------------------------------------------------------------------------------
// Selections

template <auto Member, class Record>
std::expected<void, DecodeError> opt_text(const Value& v, Origin o, Record& r) {
  // The member pointer is a template argument, so each instantiation is an ordinary function that
  // a field table can hold as a pointer. The tables name both Member and Record, which settles the
  // instantiation without deduction.
  return json::field<Member, &json::optional_of<&json::read_string>>(v, o, r);
}

template <auto Member, class Record>
std::expected<void, DecodeError> opt_window(const Value& v, Origin o, Record& r) {
  // Reuses the reader that also serves a stand-alone window, so a window nested in a filter obeys
  // the same field table as one sent by itself.
  return json::field<Member, &json::optional_of<&time_window_from_value>>(v, o, r);
}

// Neither bound goes through optional_of, unlike the criteria in the filter tables below: each is
// read as a plain timestamp straight into its member.
const Field<TimeWindow> WINDOW_FIELDS[] = {
    {"since", true, json::field<&TimeWindow::since, &codec::read_timestamp>},
    {"until", true, json::field<&TimeWindow::until, &codec::read_timestamp>},
};

// The strings are the JSON member names and each reader writes one member of the record. Every
// criterion is wrapped in optional_of, so a filter may leave it unset. A new criterion needs both
// a member in TraceFilter and an entry here.
const Field<TraceFilter> TRACE_FILTER_FIELDS[] = {
    {"time_window", false, opt_window<&TraceFilter::time_window, TraceFilter>},
    {"agent_id_hash", false, opt_text<&TraceFilter::agent_id_hash, TraceFilter>},
    {"agent_name", false, opt_text<&TraceFilter::agent_name, TraceFilter>},
    {"deployment_domain", false, opt_text<&TraceFilter::deployment_domain, TraceFilter>},
    {"deployment_type", false, opt_text<&TraceFilter::deployment_type, TraceFilter>},
    {"trace_level", false,
     json::field<&TraceFilter::trace_level, &json::optional_of<&codec::read_enum<TraceLevel>>>},
    {"signature_verified", false, json::field<&TraceFilter::signature_verified, &json::optional_of<&json::read_bool>>},
    {"schema_version", false, opt_text<&TraceFilter::schema_version, TraceFilter>},
    {"cognitive_state", false, opt_text<&TraceFilter::cognitive_state, TraceFilter>},
};

// The same scheme as the trace filter, but status goes through its own reader,
// read_llm_call_status, whereas trace_level above uses the generic vocabulary reader.
const Field<LlmCallFilter> LLM_CALL_FILTER_FIELDS[] = {
    {"time_window", false, opt_window<&LlmCallFilter::time_window, LlmCallFilter>},
    {"agent_id_hash", false, opt_text<&LlmCallFilter::agent_id_hash, LlmCallFilter>},
    {"agent_name", false, opt_text<&LlmCallFilter::agent_name, LlmCallFilter>},
    {"deployment_domain", false, opt_text<&LlmCallFilter::deployment_domain, LlmCallFilter>},
    {"model", false, opt_text<&LlmCallFilter::model, LlmCallFilter>},
    {"status", false, json::field<&LlmCallFilter::status, &json::optional_of<&read_llm_call_status>>},
    {"trace_id", false, opt_text<&LlmCallFilter::trace_id, LlmCallFilter>},
    {"thought_id", false, opt_text<&LlmCallFilter::thought_id, LlmCallFilter>},
};

// Parses first and decodes second, so malformed JSON is reported as a parse failure before the
// decoder looks at the shape of the value. Record can't be deduced from the arguments and has to
// be named by the caller.
template <class Record, class Decode>
std::expected<Record, DecodeError> whole_text(std::string_view text, Decode decode) {
  auto v = federation::parse_record_text(text);
  if (!v) return std::unexpected(v.error());
  return decode(*v);
}

// ---------------------------------------------------------------------------------------------
// Row helpers

void write_opt_text(json::Writer& w, const std::optional<std::string>& v) {
  // An absent value becomes an explicit null and the key is not dropped, so readers see the same
  // set of keys for every record. The caller must already have written the key.
  if (v) w.string(*v);
  else w.null();
}
template <class Int>
void write_opt_int(json::Writer& w, const std::optional<Int>& v) {
  // Widens to 64 signed bits, which holds the 32-bit counters and the 64-bit parent_event_id
  // passed here without loss. An unsigned 64-bit type would not fit in its upper half.
  if (v) w.integer(static_cast<std::int64_t>(*v));
  else w.null();
}
void write_opt_double(json::Writer& w, const std::optional<double>& v) {
  if (v) w.number(*v);
  else w.null();
}
void write_opt_bool(json::Writer& w, const std::optional<bool>& v) {
  if (v) w.boolean(*v);
  else w.null();
}

// A REAL, or an INTEGER widened; NULL absent.
std::expected<std::optional<double>, SqliteError> sqlite_opt_real(const SqliteRow& row, std::string_view name) {
  // The storage class is asked for by index, so the name is resolved first. A column that isn't in
  // the result is an error here, distinct from a NULL value, which is an absent one.
  auto index = row.index_of(name);
  if (!index) return std::unexpected(index.error());
  // SQLite types each value and not each column, so a cost of 2 may arrive as INTEGER while 2.5
  // arrives as REAL. Both must end up as double: 2 becomes 2.0. Integers beyond 2^53 may be
  // rounded by the cast.
  if (row.storage_class(*index) == StorageClass::Integer) {
    auto i = row.opt_i64(name);
    if (!i) return std::unexpected(i.error());
    // The double dereference relies on the check above: a value of class INTEGER is not NULL, so
    // the optional inside the result is filled.
    return static_cast<double>(**i);
  }
  return row.opt_f64(name);
}

// The required form of sqlite_opt_real: NULL becomes a column type failure that names the column.
// It is used for duration_ms, which has no absent state in the record.
std::expected<double, SqliteError> sqlite_real(const SqliteRow& row, std::string_view name) {
  auto v = sqlite_opt_real(row, name);
  if (!v) return std::unexpected(v.error());
  if (*v) return **v;
  // This lookup can be dereferenced unchecked because sqlite_opt_real has already resolved the
  // same name on the same row.
  const int index = *row.index_of(name);
  return std::unexpected(SqliteError::invalid_column_type(index, row.column_name(index), StorageClass::Null));
}

// An optional integer that must fit 32 signed bits.
std::expected<std::optional<std::int32_t>, SqliteError> sqlite_opt_i32(const SqliteRow& row, std::string_view name) {
  auto v = row.opt_i64(name);
  if (!v) return std::unexpected(v.error());
  // NULL has to leave before the range test, which dereferences the inner optional.
  if (!*v) return std::nullopt;
  // The test comes before the cast, so an oversized value fails and is not cut down to its low
  // bits. For example, 2147483647 is accepted, while 2147483648 yields "value 2147483648 out of
  // range for i32".
  if (**v < std::numeric_limits<std::int32_t>::min() || **v > std::numeric_limits<std::int32_t>::max())
    return std::unexpected(SqliteError::conversion(*row.index_of(name), StorageClass::Integer,
                                                   fmt::format("value {} out of range for i32", **v)));
  return static_cast<std::int32_t>(**v);
}

// The index of the matching name is cast to the enum, so the vocabulary must list its names in
// enumerator order, starting at value 0. The match is exact, case included, and a miss gives
// nullopt, which callers turn into their own backend's error.
std::optional<TraceLevel> parse_trace_level(std::string_view text) {
  for (std::size_t i = 0; i < codec::Vocabulary<TraceLevel>::names.size(); ++i)
    if (codec::Vocabulary<TraceLevel>::names[i] == text) return static_cast<TraceLevel>(i);
  return std::nullopt;
}

// TRACE_EVENT_READ_COLUMNS positions named by the SQLite decoders' failures.
constexpr int kEventTypePosition = 5;
// Positions count from zero: event_id is 0, so event_type is 5, attempt_index 6, trace_level 11
// and payload 12. Values are still fetched by name, so moving a column in the select list leaves
// decoding intact but makes these numbers point failures at the wrong column.
constexpr int kAttemptIndexPosition = 6;
constexpr int kTraceLevelPosition = 11;
constexpr int kPayloadPosition = 12;

// Stored payloads come back with their members sorted at every level, numbers as written.
Value sorted_payload(const Value& v) {
  // Element order carries meaning in an array, so it is kept: [2,1] stays [2,1], and only objects
  // nested inside the elements are rebuilt.
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& item : v.items()) out.push_back(sorted_payload(item));
    return out;
  }
  // Scalars are handed back as the Value they came in, with no conversion through a number type,
  // which is how a number keeps its written form.
  if (!v.is_object()) return v;
  Value out = Value::object();
  // Each member is rebuilt before it is set, so the treatment reaches every level. The recursion
  // goes one call deeper for each level of nesting.
  for (const auto& [k, m] : v.members()) out.set(k, sorted_payload(m));
  return out;
}

// A payload that is not an object, such as null or [1,2], is replaced by {}, so both trace event
// decoders hand out a payload that is an object in every case.
Value payload_object(const Value& v) { return v.is_object() ? sorted_payload(v) : Value::object(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Selections

std::expected<TimeWindow, DecodeError> time_window_from_value(const Value& v, Origin origin) {
  // The origin is passed in because this reader has two kinds of caller: the field tables, which
  // hand on the origin of the enclosing record, and deserialize_time_window, which fixes it to
  // text.
  return json::decode_struct<TimeWindow>(v, "TimeWindow", WINDOW_FIELDS, origin);
}

std::expected<TimeWindow, DecodeError> deserialize_time_window(std::string_view text) {
  // The lambda adapts the two-argument reader to the one-argument decoder that whole_text expects.
  return whole_text<TimeWindow>(text, [](const Value& v) { return time_window_from_value(v, Origin::text); });
}

std::expected<TraceFilter, DecodeError> deserialize_trace_filter(std::string_view text) {
  return whole_text<TraceFilter>(text, [](const Value& v) {
    // Filters go through decode_struct_every_element, whereas the time window goes through
    // decode_struct. Keep the two filter types on the same entry point so that they treat their
    // input alike.
    return json::decode_struct_every_element<TraceFilter>(v, "TraceFilter", TRACE_FILTER_FIELDS, Origin::text);
  });
}

std::expected<LlmCallFilter, DecodeError> deserialize_llm_call_filter(std::string_view text) {
  return whole_text<LlmCallFilter>(text, [](const Value& v) {
    return json::decode_struct_every_element<LlmCallFilter>(v, "LlmCallFilter", LLM_CALL_FILTER_FIELDS,
                                                            Origin::text);
  });
}

// Delegates to the federation encoder, so a window has one JSON form whichever path writes it.
void write_time_window_json(json::Writer& w, const TimeWindow& t) { federation::encode(w, t); }

// ---------------------------------------------------------------------------------------------
// Trace summary

void write_trace_summary_json(json::Writer& w, const TraceSummary& s) {
  // The order of the calls is the order of the members in the output. The keys carry the same
  // names as the summary's members and the aliases in the projections below.
  w.begin_object();
  w.key("trace_id").string(s.trace_id);
  w.key("thought_id").string(s.thought_id);
  // The comma operator sequences its left side first, so the key is written before its value. The
  // helpers return void and can't be chained on the key the way string() is.
  w.key("task_id"), write_opt_text(w, s.task_id);
  w.key("agent_id_hash").string(s.agent_id_hash);
  w.key("agent_name"), write_opt_text(w, s.agent_name);
  w.key("agent_role"), write_opt_text(w, s.agent_role);
  w.key("deployment_domain"), write_opt_text(w, s.deployment_domain);
  w.key("deployment_type"), write_opt_text(w, s.deployment_type);
  // Both instants go through codec::timestamp_text, as does ts in the LLM-call writer, which keeps
  // timestamps in one format across these records.
  w.key("started_at").string(codec::timestamp_text(s.started_at));
  w.key("completed_at").string(codec::timestamp_text(s.completed_at));
  w.key("trace_level").string(codec::token(s.trace_level));
  w.key("schema_version").string(s.schema_version);
  w.key("signature_verified").boolean(s.signature_verified);
  w.key("cognitive_state"), write_opt_text(w, s.cognitive_state);
  w.key("thought_type"), write_opt_text(w, s.thought_type);
  w.key("thought_depth"), write_opt_int(w, s.thought_depth);
  w.key("csdma_plausibility_score"), write_opt_double(w, s.csdma_plausibility_score);
  w.key("dsdma_domain_alignment"), write_opt_double(w, s.dsdma_domain_alignment);
  w.key("dsdma_domain"), write_opt_text(w, s.dsdma_domain);
  w.key("idma_k_eff"), write_opt_double(w, s.idma_k_eff);
  w.key("idma_correlation_risk"), write_opt_double(w, s.idma_correlation_risk);
  w.key("idma_fragility_flag"), write_opt_bool(w, s.idma_fragility_flag);
  w.key("idma_phase"), write_opt_text(w, s.idma_phase);
  w.key("conscience_passed"), write_opt_bool(w, s.conscience_passed);
  w.key("action_was_overridden"), write_opt_bool(w, s.action_was_overridden);
  w.key("entropy_passed"), write_opt_bool(w, s.entropy_passed);
  w.key("coherence_passed"), write_opt_bool(w, s.coherence_passed);
  w.key("optimization_veto_passed"), write_opt_bool(w, s.optimization_veto_passed);
  w.key("epistemic_humility_passed"), write_opt_bool(w, s.epistemic_humility_passed);
  w.key("selected_action"), write_opt_text(w, s.selected_action);
  w.key("action_success"), write_opt_bool(w, s.action_success);
  w.key("llm_calls"), write_opt_int(w, s.llm_calls);
  w.key("tokens_total"), write_opt_int(w, s.tokens_total);
  w.key("cost_usd"), write_opt_double(w, s.cost_usd);
  w.end_object();
}

namespace {

// A score's mean as SQLite's AVG gives it (store::pg_float8_mean); its value read as SQLite reads
// the member, so that no one agent's value (a string, 1e400) fails the listing of every trace.
std::string mean_of(std::string_view key, std::string_view event_type) {
  // The FILTER clause is handed over as text so that pg_float8_mean can restrict its aggregation
  // to one event type. Key and event type are spliced into the SQL without escaping here, so they
  // must remain fixed names like those in the calls below.
  return store::pg_float8_mean(pg_payload_real(key, ""), fmt::format(" FILTER (WHERE event_type = '{}')", event_type));
}

// Collapses the event rows of a group into one summary row. MIN on the identity columns picks one
// value and skips NULL: with task_id NULL on one event and 't1' on the others, the result is 't1'.
// Payload members are taken only from the event type that carries them, through FILTER. The text
// is a format string, so {0} to {3} take the four means in argument order and a literal brace
// would have to be doubled.
const std::string kTraceSummaryProjectionPg = fmt::format(
    "MIN(trace_id) AS trace_id, MIN(thought_id) AS thought_id, MIN(task_id) AS task_id, "
    "MIN(agent_id_hash) AS agent_id_hash, MIN(agent_name) AS agent_name, MIN(agent_role) AS agent_role, "
    "MIN(deployment_domain) AS deployment_domain, MIN(deployment_type) AS deployment_type, "
    "MIN(ts) AS started_at, MAX(ts) AS completed_at, MIN(trace_level) AS trace_level, "
    "MIN(schema_version) AS schema_version, BOOL_AND(signature_verified) AS signature_verified, "
    "MIN(cognitive_state) AS cognitive_state, "
    "MAX(payload->>'thought_type') FILTER (WHERE event_type = 'THOUGHT_START') AS thought_type, "
    "MAX((payload->>'thought_depth')::int) FILTER (WHERE event_type = 'THOUGHT_START') AS thought_depth, "
    "{0} AS csdma_plausibility_score, "
    "{1} AS dsdma_domain_alignment, "
    "MAX(payload->>'dsdma_domain') FILTER (WHERE event_type = 'DMA_RESULTS') AS dsdma_domain, "
    "{2} AS idma_k_eff, "
    "{3} AS idma_correlation_risk, "
    "BOOL_OR((payload->>'idma_fragility_flag')::bool) FILTER (WHERE event_type = 'IDMA_RESULT') AS idma_fragility_flag, "
    "MAX(payload->>'idma_phase') FILTER (WHERE event_type = 'IDMA_RESULT') AS idma_phase, "
    "BOOL_AND((payload->>'conscience_passed')::bool) FILTER (WHERE event_type = 'CONSCIENCE_RESULT') AS conscience_passed, "
    "BOOL_OR((payload->>'action_was_overridden')::bool) FILTER (WHERE event_type = 'CONSCIENCE_RESULT') AS action_was_overridden, "
    "BOOL_AND((payload->>'entropy_passed')::bool) FILTER (WHERE event_type = 'CONSCIENCE_RESULT') AS entropy_passed, "
    "BOOL_AND((payload->>'coherence_passed')::bool) FILTER (WHERE event_type = 'CONSCIENCE_RESULT') AS coherence_passed, "
    "BOOL_AND((payload->>'optimization_veto_passed')::bool) FILTER (WHERE event_type = 'CONSCIENCE_RESULT') AS optimization_veto_passed, "
    "BOOL_AND((payload->>'epistemic_humility_passed')::bool) FILTER (WHERE event_type = 'CONSCIENCE_RESULT') AS epistemic_humility_passed, "
    "MAX(payload->>'action_executed') FILTER (WHERE event_type = 'ACTION_RESULT') AS selected_action, "
    "BOOL_AND((payload->>'success')::bool) FILTER (WHERE event_type = 'ACTION_RESULT') AS action_success, "
    "MAX(cost_llm_calls) AS llm_calls, MAX(cost_tokens) AS tokens_total, MAX(cost_usd) AS cost_usd",
    mean_of("csdma_plausibility_score", "DMA_RESULTS"),
    mean_of("dsdma_domain_alignment", "DMA_RESULTS"),
    mean_of("idma_k_eff", "IDMA_RESULT"),
    mean_of("idma_correlation_risk", "IDMA_RESULT"));

}  // namespace

// The pointer refers to the buffer of the string above, which lives as long as the program. Within
// one source file such objects are initialised in order of definition, so this line must stay
// below that string.
const char* const TRACE_SUMMARY_PROJECTION_PG = kTraceSummaryProjectionPg.c_str();

// Must yield the same aliases as the PostgreSQL projection, since both decoders look for the same
// names. A CASE without ELSE gives NULL for other event types, and aggregates skip NULL, which
// does the work of FILTER. json_extract returns 1 or 0 for JSON booleans, so MIN acts as "and" and
// MAX as "or": entropy_passed over 1 and 0 gives 0, action_was_overridden over 0 and 1 gives 1.
// With no event of the type the result is NULL, read as absent.
const char* const TRACE_SUMMARY_PROJECTION_SQLITE =
    "MIN(trace_id) AS trace_id, MIN(thought_id) AS thought_id, MIN(task_id) AS task_id, "
    "MIN(agent_id_hash) AS agent_id_hash, MIN(agent_name) AS agent_name, MIN(agent_role) AS agent_role, "
    "MIN(deployment_domain) AS deployment_domain, MIN(deployment_type) AS deployment_type, "
    "MIN(ts) AS started_at, MAX(ts) AS completed_at, MIN(trace_level) AS trace_level, "
    "MIN(schema_version) AS schema_version, MIN(signature_verified) AS signature_verified, "
    "MIN(cognitive_state) AS cognitive_state, "
    "MAX(CASE WHEN event_type = 'THOUGHT_START' THEN json_extract(payload, '$.thought_type') END) AS thought_type, "
    "MAX(CASE WHEN event_type = 'THOUGHT_START' THEN json_extract(payload, '$.thought_depth') END) AS thought_depth, "
    "AVG(CASE WHEN event_type = 'DMA_RESULTS' THEN json_extract(payload, '$.csdma_plausibility_score') END) AS csdma_plausibility_score, "
    "AVG(CASE WHEN event_type = 'DMA_RESULTS' THEN json_extract(payload, '$.dsdma_domain_alignment') END) AS dsdma_domain_alignment, "
    "MAX(CASE WHEN event_type = 'DMA_RESULTS' THEN json_extract(payload, '$.dsdma_domain') END) AS dsdma_domain, "
    "AVG(CASE WHEN event_type = 'IDMA_RESULT' THEN json_extract(payload, '$.idma_k_eff') END) AS idma_k_eff, "
    "AVG(CASE WHEN event_type = 'IDMA_RESULT' THEN json_extract(payload, '$.idma_correlation_risk') END) AS idma_correlation_risk, "
    "MAX(CASE WHEN event_type = 'IDMA_RESULT' THEN json_extract(payload, '$.idma_fragility_flag') END) AS idma_fragility_flag, "
    "MAX(CASE WHEN event_type = 'IDMA_RESULT' THEN json_extract(payload, '$.idma_phase') END) AS idma_phase, "
    "MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, '$.conscience_passed') END) AS conscience_passed, "
    "MAX(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, '$.action_was_overridden') END) AS action_was_overridden, "
    "MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, '$.entropy_passed') END) AS entropy_passed, "
    "MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, '$.coherence_passed') END) AS coherence_passed, "
    "MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, '$.optimization_veto_passed') END) AS optimization_veto_passed, "
    "MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, '$.epistemic_humility_passed') END) AS epistemic_humility_passed, "
    "MAX(CASE WHEN event_type = 'ACTION_RESULT' THEN json_extract(payload, '$.action_executed') END) AS selected_action, "
    "MIN(CASE WHEN event_type = 'ACTION_RESULT' THEN json_extract(payload, '$.success') END) AS action_success, "
    "MAX(cost_llm_calls) AS llm_calls, MAX(cost_tokens) AS tokens_total, MAX(cost_usd) AS cost_usd";

// The stand-alone form of the summary; it uses the same writer as callers that embed a summary in
// a larger document, so both give the same object.
std::string trace_summary_json(const TraceSummary& s) {
  json::Writer w(1024);
  write_trace_summary_json(w, s);
  return w.take();
}

std::expected<TraceSummary, SqliteError> trace_summary_from_sqlite_row(const SqliteRow& row) {
  // The level is judged before anything else, and its failure names position 0 whatever the
  // select list's order.
  READ_TRY(level_text, row.text("trace_level"));
  const auto level = parse_trace_level(level_text);
  if (!level)
    return std::unexpected(SqliteError::conversion(0, StorageClass::Text, fmt::format("unknown trace_level: {}", level_text)));
  TraceSummary s;
  s.trace_level = *level;
  READ_TRY(started, row.time("started_at"));
  READ_TRY(completed, row.time("completed_at"));
  // Aggregated flags arrive as integers, and NULL is possible when no row supplied a value, hence
  // the optional read.
  READ_TRY(verified, row.opt_i64("signature_verified"));
  READ_TRY(depth, row.opt_i64("thought_depth"));
  s.started_at = started;
  s.completed_at = completed;
  // The record holds a plain bool, so NULL has to be settled here: absent counts as not verified,
  // and so does 0.
  s.signature_verified = verified && *verified != 0;
  // A depth outside 32 signed bits is left absent and the summary still decodes. llm_calls and
  // tokens_total go through sqlite_opt_i32 instead, where the same value fails the row.
  if (depth && *depth >= std::numeric_limits<std::int32_t>::min() && *depth <= std::numeric_limits<std::int32_t>::max())
    s.thought_depth = static_cast<std::int32_t>(*depth);
// The argument serves both as the struct member and, stringised, as the column name, so renaming a
// member also changes the column looked up. Each use opens its own block, which lets READ_TRY
// declare v again and again. The macros depend on locals named row and s.
#define TEXT(field) { READ_TRY(v, row.text(#field)); s.field = std::move(v); }
#define OPT_TEXT(field) { READ_TRY(v, row.opt_text(#field)); s.field = std::move(v); }
#define OPT_REAL(field) { READ_TRY(v, sqlite_opt_real(row, #field)); s.field = v; }
#define OPT_BOOL(field) { READ_TRY(v, codec::sqlite_column_opt_bool(row, #field)); s.field = v; }
#define OPT_I32(field) { READ_TRY(v, sqlite_opt_i32(row, #field)); s.field = v; }
  // The sequence decides which failure is reported when several columns are bad: the leftmost one
  // here, after the level, times, flag and depth read above.
  TEXT(trace_id) TEXT(thought_id) OPT_TEXT(task_id) TEXT(agent_id_hash) OPT_TEXT(agent_name) OPT_TEXT(agent_role)
  OPT_TEXT(deployment_domain) OPT_TEXT(deployment_type) TEXT(schema_version) OPT_TEXT(cognitive_state)
  OPT_TEXT(thought_type) OPT_REAL(csdma_plausibility_score) OPT_REAL(dsdma_domain_alignment) OPT_TEXT(dsdma_domain)
  OPT_REAL(idma_k_eff) OPT_REAL(idma_correlation_risk) OPT_BOOL(idma_fragility_flag) OPT_TEXT(idma_phase)
  OPT_BOOL(conscience_passed) OPT_BOOL(action_was_overridden) OPT_BOOL(entropy_passed) OPT_BOOL(coherence_passed)
  OPT_BOOL(optimization_veto_passed) OPT_BOOL(epistemic_humility_passed) OPT_TEXT(selected_action)
  OPT_BOOL(action_success) OPT_I32(llm_calls) OPT_I32(tokens_total) OPT_REAL(cost_usd)
#undef TEXT
#undef OPT_TEXT
#undef OPT_REAL
#undef OPT_BOOL
#undef OPT_I32
  return s;
}

// The PostgreSQL counterpart, reading through pg_column_vidi so that failures come out as
// ReadError. It expects the aliases of TRACE_SUMMARY_PROJECTION_PG, and like the SQLite decoder it
// judges the level before the other columns.
std::expected<TraceSummary, errors::ReadError> trace_summary_from_pg_row(const PgRow& row) {
  READ_TRY(level_text, (codec::pg_column_vidi<std::string>(row, "trace_level")));
  TraceSummary s;
  {
    // Read as the JSON string it would be, so the failure text is the vocabulary reader's.
    auto v = json::parse("\"" + level_text + "\"");
    // A parse failure and a token outside the vocabulary both end up in this one expected, so the
    // single branch below reports either under the same "trace_level decode" prefix.
    std::expected<TraceLevel, DecodeError> level =
        v ? codec::read_enum<TraceLevel>(*v, Origin::text) : std::unexpected(v.error());
    if (!level) return std::unexpected(errors::read::Backend{fmt::format("trace_level decode: {}", level.error().to_string())});
    s.trace_level = *level;
  }
// Takes the type as well as the name, because the column reader is chosen by T. A std::optional
// type marks a column whose value may be absent in the summary.
#define COL(field, T) { READ_TRY(v, (codec::pg_column_vidi<T>(row, #field))); s.field = std::move(v); }
  COL(trace_id, std::string) COL(thought_id, std::string) COL(task_id, std::optional<std::string>)
  COL(agent_id_hash, std::string) COL(agent_name, std::optional<std::string>) COL(agent_role, std::optional<std::string>)
  COL(deployment_domain, std::optional<std::string>) COL(deployment_type, std::optional<std::string>)
  COL(started_at, Instant) COL(completed_at, Instant) COL(schema_version, std::string)
  {
    // Read outside COL because the types differ: BOOL_AND gives NULL when no row supplied a value,
    // while the member is a plain bool. NULL becomes false, as in the SQLite decoder.
    READ_TRY(v, (codec::pg_column_vidi<std::optional<bool>>(row, "signature_verified")));
    s.signature_verified = v.value_or(false);
  }
  COL(cognitive_state, std::optional<std::string>) COL(thought_type, std::optional<std::string>)
  COL(thought_depth, std::optional<std::int32_t>) COL(csdma_plausibility_score, std::optional<double>)
  COL(dsdma_domain_alignment, std::optional<double>) COL(dsdma_domain, std::optional<std::string>)
  COL(idma_k_eff, std::optional<double>) COL(idma_correlation_risk, std::optional<double>)
  COL(idma_fragility_flag, std::optional<bool>) COL(idma_phase, std::optional<std::string>)
  COL(conscience_passed, std::optional<bool>) COL(action_was_overridden, std::optional<bool>)
  COL(entropy_passed, std::optional<bool>) COL(coherence_passed, std::optional<bool>)
  COL(optimization_veto_passed, std::optional<bool>) COL(epistemic_humility_passed, std::optional<bool>)
  COL(selected_action, std::optional<std::string>) COL(action_success, std::optional<bool>)
  COL(llm_calls, std::optional<std::int32_t>) COL(tokens_total, std::optional<std::int32_t>)
  COL(cost_usd, std::optional<double>)
#undef COL
  return s;
}

// ---------------------------------------------------------------------------------------------
// Stored trace events

const char* const TRACE_EVENT_READ_COLUMNS =
    "event_id, trace_id, thought_id, task_id, step_point, event_type, attempt_index, ts, agent_name, agent_id_hash, "
    "cognitive_state, trace_level, payload, cost_llm_calls, cost_tokens, cost_usd, signature, signing_key_id, "
    "signature_verified, schema_version, pii_scrubbed, audit_sequence_number, audit_entry_hash, audit_signature, "
    "original_content_hash, scrub_signature, scrub_key_id, scrub_timestamp, agent_role, agent_template, "
    "deployment_domain, deployment_type, deployment_region, deployment_trust_mode, verification_source, "
    "cohort_scope, cohort_target_id, signature_ml_dsa_65, pubkey_ml_dsa_65, pqc_key_id";

// Works like parse_trace_level, so the vocabulary order must match the enumerator values here too.
// What a miss means is left to the caller: the trace event decoders and the PostgreSQL LLM-call
// decoder fail, and the SQLite LLM-call decoder falls back to UNKNOWN.
std::optional<codec::TraceEventType> parse_event_type(std::string_view text) {
  const auto& names = codec::Vocabulary<codec::TraceEventType>::names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i].size() == text.size() && names[i] == text) return static_cast<codec::TraceEventType>(i);
  return std::nullopt;
}

// The schema admits 'persist' and 'edge'; those are the stored tokens.
std::optional<VerificationSource> parse_verification_source(std::string_view text) {
  // Matching is exact and case-sensitive; other text, including the empty string, gives nullopt,
  // which both trace event decoders report as an unknown source.
  if (text == "persist") return VerificationSource::persist;
  if (text == "edge") return VerificationSource::edge;
  return std::nullopt;
}

// Any value other than edge is written as "persist", so a new enumerator needs its own case here
// as well as in the parser above, or it would be read back as persist.
std::string_view verification_source_token(VerificationSource s) {
  return s == VerificationSource::edge ? "edge" : "persist";
}

// Columns that need checking or conversion come first, each with its own message, and the plain
// copies follow through COL. A row is either decoded whole or refused; no half-filled event leaves
// this function.
std::expected<StoredTraceEvent, errors::StoreError> trace_event_from_pg_row(const PgRow& row) {
  using errors::store::Backend;
  TraceEventRow e;
  READ_TRY(event_type, (codec::pg_column_store<std::string>(row, "event_type")));
  const auto type = parse_event_type(event_type);
  if (!type) return std::unexpected(Backend{fmt::format("unknown event_type in trace_events row: {}", event_type)});
  e.event_type = *type;
  READ_TRY(level, (codec::pg_column_store<std::string>(row, "trace_level")));
  const auto lv = parse_trace_level(level);
  if (!lv) return std::unexpected(Backend{fmt::format("unknown trace_level: {}", level)});
  e.trace_level = *lv;
  READ_TRY(source, (codec::pg_column_store<std::string>(row, "verification_source")));
  const auto src = parse_verification_source(source);
  if (!src) return std::unexpected(Backend{fmt::format("unknown verification_source in trace_events row: {}", source)});
  e.verification_source = *src;
  READ_TRY(attempt, (codec::pg_column_store<std::int32_t>(row, "attempt_index")));
  // PostgreSQL has no unsigned integer type, so the value is read signed and tested before the
  // cast. Without the test, -1 would become 4294967295 and pass as a real attempt.
  if (attempt < 0)
    return std::unexpected(Backend{fmt::format("attempt_index {} negative \u2014 schema CHECK should have rejected", attempt)});
  e.attempt_index = static_cast<std::uint32_t>(attempt);
  READ_TRY(payload, (codec::pg_column_store<Value>(row, "payload")));
  // Normalises the stored value before it enters the record, as the SQLite decoder does, so the
  // two backends give the same shape for the same payload.
  e.payload = payload_object(payload);
  // The id belongs to the stored row and not to the event itself, so it is kept in a local and
  // paired with the event in the returned StoredTraceEvent.
  READ_TRY(event_id, (codec::pg_column_store<std::int64_t>(row, "event_id")));
// The same idea as the summary's COL, but it goes through pg_column_store, whose failures fit this
// function's StoreError, and it fills e. The macro is undefined after use because the name is
// defined anew with other parameters further down.
#define COL(field, T) { READ_TRY(v, (codec::pg_column_store<T>(row, #field))); e.field = std::move(v); }
  COL(trace_id, std::string) COL(thought_id, std::string) COL(task_id, std::optional<std::string>)
  COL(step_point, std::optional<std::string>) COL(ts, Instant) COL(agent_name, std::optional<std::string>)
  COL(agent_id_hash, std::string) COL(cognitive_state, std::optional<std::string>)
  COL(cost_llm_calls, std::optional<std::int32_t>) COL(cost_tokens, std::optional<std::int32_t>)
  COL(cost_usd, std::optional<double>) COL(signature, std::string) COL(signing_key_id, std::string)
  COL(signature_verified, bool) COL(schema_version, std::string) COL(pii_scrubbed, bool)
  COL(original_content_hash, std::optional<std::string>) COL(scrub_signature, std::optional<std::string>)
  COL(scrub_key_id, std::optional<std::string>) COL(scrub_timestamp, std::optional<Instant>)
  COL(agent_role, std::optional<std::string>) COL(agent_template, std::optional<std::string>)
  COL(deployment_domain, std::optional<std::string>) COL(deployment_type, std::optional<std::string>)
  COL(deployment_region, std::optional<std::string>) COL(deployment_trust_mode, std::optional<std::string>)
  COL(cohort_scope, std::string) COL(cohort_target_id, std::optional<std::string>)
  COL(signature_ml_dsa_65, std::optional<std::string>) COL(pubkey_ml_dsa_65, std::optional<std::string>)
  COL(pqc_key_id, std::optional<std::string>)
#undef COL
  return StoredTraceEvent{event_id, std::move(e)};
}

// Reads the same record as the PostgreSQL decoder, but its failures are conversion errors carrying
// a column position and a storage class. Times, flags and JSON need conversion here, since SQLite
// has no native types for them.
std::expected<StoredTraceEvent, SqliteError> trace_event_from_sqlite_row(const SqliteRow& row) {
  TraceEventRow e;
  READ_TRY(event_id, row.i64("event_id"));
  READ_TRY(event_type, row.text("event_type"));
  const auto type = parse_event_type(event_type);
  if (!type)
    return std::unexpected(SqliteError::conversion(kEventTypePosition, StorageClass::Text,
                                                   fmt::format("unknown event_type: {}", event_type)));
  e.event_type = *type;
  READ_TRY(level, row.text("trace_level"));
  const auto lv = parse_trace_level(level);
  if (!lv)
    return std::unexpected(SqliteError::conversion(kTraceLevelPosition, StorageClass::Text,
                                                   fmt::format("unknown trace_level: {}", level)));
  e.trace_level = *lv;
  READ_TRY(attempt, row.i64("attempt_index"));
  // SQLite integers have 64 bits, so both ends need a test before the cast: 4294967295 is
  // accepted, while -1 and 4294967296 are refused.
  if (attempt < 0 || attempt > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(SqliteError::conversion(kAttemptIndexPosition, StorageClass::Integer,
                                                   fmt::format("attempt_index out of range: {}", attempt)));
  e.attempt_index = static_cast<std::uint32_t>(attempt);
  READ_TRY(payload_text, row.text("payload"));
  // The payload column holds text in SQLite, so it is parsed here, whereas the PostgreSQL reader
  // already delivers a Value. Bad JSON fails the row; valid JSON that isn't an object passes and
  // becomes {} below.
  auto payload = json::parse(payload_text, json::Deep::defer);
  if (!payload)
    return std::unexpected(SqliteError::conversion(kPayloadPosition, StorageClass::Text, payload.error().to_string()));
  e.payload = payload_object(*payload);
  READ_TRY(ts, row.time("ts"));
  e.ts = ts;
  READ_TRY(scrub_ts, row.opt_time("scrub_timestamp"));
  e.scrub_timestamp = scrub_ts;
  READ_TRY(verified, row.i64("signature_verified"));
  READ_TRY(scrubbed, row.i64("pii_scrubbed"));
  // Any nonzero integer counts as true. Both flags are read with the non-optional i64, unlike the
  // aggregated flag in the summary, because this is a stored row and not a group.
  e.signature_verified = verified != 0;
  e.pii_scrubbed = scrubbed != 0;
  READ_TRY(source, row.text("verification_source"));
  const auto src = parse_verification_source(source);
  if (!src)
    return std::unexpected(SqliteError::conversion(0, StorageClass::Text, fmt::format("unknown verification_source: {}", source)));
  e.verification_source = *src;
// These repeat the summary's macros with e as the target, which is why each set is undefined when
// its function ends.
#define TEXT(field) { READ_TRY(v, row.text(#field)); e.field = std::move(v); }
#define OPT_TEXT(field) { READ_TRY(v, row.opt_text(#field)); e.field = std::move(v); }
  TEXT(trace_id) TEXT(thought_id) OPT_TEXT(task_id) OPT_TEXT(step_point) OPT_TEXT(agent_name) TEXT(agent_id_hash)
  OPT_TEXT(cognitive_state)
  { READ_TRY(v, sqlite_opt_i32(row, "cost_llm_calls")); e.cost_llm_calls = v; }
  { READ_TRY(v, sqlite_opt_i32(row, "cost_tokens")); e.cost_tokens = v; }
  { READ_TRY(v, sqlite_opt_real(row, "cost_usd")); e.cost_usd = v; }
  // The numeric cost columns above use the widening and range-checked helpers directly, since this
  // decoder has just the two text macros; everything from here on is text.
  TEXT(signature) TEXT(signing_key_id) TEXT(schema_version) OPT_TEXT(original_content_hash) OPT_TEXT(scrub_signature)
  OPT_TEXT(scrub_key_id) OPT_TEXT(agent_role) OPT_TEXT(agent_template) OPT_TEXT(deployment_domain)
  OPT_TEXT(deployment_type) OPT_TEXT(deployment_region) OPT_TEXT(deployment_trust_mode) TEXT(cohort_scope)
  OPT_TEXT(cohort_target_id) OPT_TEXT(signature_ml_dsa_65) OPT_TEXT(pubkey_ml_dsa_65) OPT_TEXT(pqc_key_id)
#undef TEXT
#undef OPT_TEXT
  return StoredTraceEvent{event_id, std::move(e)};
}

namespace {

// Runs a prepared and bound statement to its end and decodes each row. The statement stays the
// caller's: it is neither reset nor finalised here. An empty result gives an empty vector, and the
// first failure of a step or a row discards what was collected so far.
template <class T, class Decode>
std::expected<std::vector<T>, SqliteError> collect_rows(sqlite3_stmt* stmt, Decode decode) {
  std::vector<T> out;
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return out;
    // The connection is taken from the statement, so callers need not pass it. The error is built
    // directly after the failed step, before another call on that connection can replace its
    // message.
    if (rc != SQLITE_ROW) return std::unexpected(SqliteError::from_db(sqlite3_db_handle(stmt), rc));
    // SQLite keeps a row's column data valid only until the next step on the statement, so the
    // decoder has to return a record that owns its strings.
    auto r = decode(SqliteRow(stmt));
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
}

}  // namespace

// The statement must select columns under the names the row decoder asks for. Their order affects
// only the positions quoted in failures.
std::expected<std::vector<StoredTraceEvent>, SqliteError> collect_trace_event_rows_sqlite(sqlite3_stmt* stmt) {
  return collect_rows<StoredTraceEvent>(stmt, trace_event_from_sqlite_row);
}

// ---------------------------------------------------------------------------------------------
// Stored LLM calls

std::expected<LlmCallRow, errors::ReadError> llm_call_from_pg_row(const PgRow& row) {
  using errors::read::Backend;
  // The parent event type, both attempt indexes and the timestamp are held twice, in the row and
  // in its nested call. Each pair is filled from one column so that the two copies agree; a change
  // to one assignment needs the same change to the other.
  LlmCallRow c;
  READ_TRY(parent_type, (codec::pg_column_vidi<std::string>(row, "parent_event_type")));
  const auto type = parse_event_type(parent_type);
  if (!type) return std::unexpected(Backend{fmt::format("unknown parent_event_type in trace_llm_calls: {}", parent_type)});
  c.parent_event_type = *type;
  c.call.parent_event_type = *type;
  READ_TRY(status, (codec::pg_column_vidi<std::optional<std::string>>(row, "status")));
  c.call.status = std::nullopt;
  // NULL and unknown text are kept apart: NULL leaves the call without a status, while a token the
  // parser doesn't know fails the row.
  if (status) {
    const auto st = parse_llm_call_status(*status);
    if (!st) return std::unexpected(Backend{fmt::format("unknown llm_call status: {}", *status)});
    c.call.status = *st;
  }
  READ_TRY(parent_attempt, (codec::pg_column_vidi<std::int32_t>(row, "parent_attempt_index")));
  // As with trace events, the sign is tested before the cast to unsigned, since a negative index
  // would otherwise turn into a very large one.
  if (parent_attempt < 0) return std::unexpected(Backend{fmt::format("parent_attempt_index {} negative", parent_attempt)});
  c.parent_attempt_index = static_cast<std::uint32_t>(parent_attempt);
  c.call.parent_attempt_index = c.parent_attempt_index;
  READ_TRY(attempt, (codec::pg_column_vidi<std::int32_t>(row, "attempt_index")));
  if (attempt < 0) return std::unexpected(Backend{fmt::format("attempt_index {} negative", attempt)});
  c.attempt_index = static_cast<std::uint32_t>(attempt);
  c.call.attempt_index = c.attempt_index;
// Takes the target as an extra argument because the columns are split between the row and its
// nested call. The call's timestamp has no column of its own and is copied from ts after these
// reads, so that copy has to stay below them.
#define COL(target, field, T) { READ_TRY(v, (codec::pg_column_vidi<T>(row, #field))); target.field = std::move(v); }
  COL(c, trace_id, std::string) COL(c, thought_id, std::string) COL(c, task_id, std::optional<std::string>)
  COL(c, parent_event_id, std::optional<std::int64_t>) COL(c, ts, Instant) COL(c.call, duration_ms, double)
  COL(c.call, handler_name, std::string) COL(c.call, service_name, std::string)
  COL(c.call, model, std::optional<std::string>) COL(c.call, base_url, std::optional<std::string>)
  COL(c.call, response_model, std::optional<std::string>) COL(c.call, prompt_tokens, std::optional<std::int32_t>)
  COL(c.call, completion_tokens, std::optional<std::int32_t>) COL(c.call, prompt_bytes, std::optional<std::int32_t>)
  COL(c.call, completion_bytes, std::optional<std::int32_t>) COL(c.call, cost_usd, std::optional<double>)
  COL(c.call, error_class, std::optional<std::string>) COL(c.call, attempt_count, std::optional<std::int32_t>)
  COL(c.call, retry_count, std::optional<std::int32_t>) COL(c.call, prompt_hash, std::optional<std::string>)
  COL(c.call, prompt, std::optional<std::string>) COL(c.call, response_text, std::optional<std::string>)
#undef COL
  c.call.timestamp = c.ts;
  return c;
}

std::expected<LlmCallRow, SqliteError> llm_call_from_sqlite_row(const SqliteRow& row) {
  LlmCallRow c;
  READ_TRY(parent_type, row.text("parent_event_type"));
  // An event type outside the vocabulary becomes UNKNOWN and the row is kept; the PostgreSQL
  // decoder refuses the same row. Code that consumes rows from either backend should be ready for
  // UNKNOWN.
  c.parent_event_type = parse_event_type(parent_type).value_or(codec::TraceEventType::UNKNOWN);
  c.call.parent_event_type = c.parent_event_type;
  READ_TRY(status, row.opt_text("status"));
  c.call.status = std::nullopt;
  if (status) {
    const auto st = parse_llm_call_status(*status);
    // Status is stricter than the parent type: unknown text fails the row, and only NULL gives an
    // absent status.
    if (!st)
      return std::unexpected(
          SqliteError::conversion(0, StorageClass::Text, fmt::format("unknown llm_call status: {}", *status)));
    c.call.status = *st;
  }
  // Maps an index outside 32 unsigned bits to 0 and does not fail: 7 stays 7, while -1 and
  // 4294967296 both become 0. A 0 from this decoder may thus be a stored 0 or a replaced value,
  // whereas the PostgreSQL decoder reports a negative index as an error.
  auto u32_or_zero = [](std::int64_t v) -> std::uint32_t {
    return v < 0 || v > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(v);
  };
  READ_TRY(parent_attempt, row.i64("parent_attempt_index"));
  READ_TRY(attempt, row.i64("attempt_index"));
  c.parent_attempt_index = u32_or_zero(parent_attempt);
  c.attempt_index = u32_or_zero(attempt);
  c.call.parent_attempt_index = c.parent_attempt_index;
  c.call.attempt_index = c.attempt_index;
  // One read supplies both the row's ts and the call's timestamp, so the copies can't differ.
  READ_TRY(ts, row.time("ts"));
  c.ts = ts;
  c.call.timestamp = ts;
  { READ_TRY(v, row.text("trace_id")); c.trace_id = std::move(v); }
  { READ_TRY(v, row.text("thought_id")); c.thought_id = std::move(v); }
  { READ_TRY(v, row.opt_text("task_id")); c.task_id = std::move(v); }
  { READ_TRY(v, row.opt_i64("parent_event_id")); c.parent_event_id = v; }
  { READ_TRY(v, sqlite_real(row, "duration_ms")); c.call.duration_ms = v; }
// The same macro names as in the decoders above, but these write into c.call. Columns that belong
// to the row itself are therefore read by the explicit blocks before this point.
#define TEXT(field) { READ_TRY(v, row.text(#field)); c.call.field = std::move(v); }
#define OPT_TEXT(field) { READ_TRY(v, row.opt_text(#field)); c.call.field = std::move(v); }
#define OPT_I32(field) { READ_TRY(v, sqlite_opt_i32(row, #field)); c.call.field = v; }
  TEXT(handler_name) TEXT(service_name) OPT_TEXT(model) OPT_TEXT(base_url) OPT_TEXT(response_model)
  OPT_I32(prompt_tokens) OPT_I32(completion_tokens) OPT_I32(prompt_bytes) OPT_I32(completion_bytes)
  { READ_TRY(v, sqlite_opt_real(row, "cost_usd")); c.call.cost_usd = v; }
  OPT_TEXT(error_class) OPT_I32(attempt_count) OPT_I32(retry_count) OPT_TEXT(prompt_hash) OPT_TEXT(prompt)
  OPT_TEXT(response_text)
#undef TEXT
#undef OPT_TEXT
#undef OPT_I32
  return c;
}

// The same loop and the same all-or-nothing result as for trace events; a single row with an
// unknown status makes the whole listing fail.
std::expected<std::vector<LlmCallRow>, SqliteError> collect_llm_call_rows_sqlite(sqlite3_stmt* stmt) {
  return collect_rows<LlmCallRow>(stmt, llm_call_from_sqlite_row);
}

// Writes the key together with its value, so it must be called inside an open object. The caller
// chooses the name, and the type appears as its vocabulary token and not as a number.
void serialize_parent_event_type(json::Writer& w, std::string_view name, codec::TraceEventType t) {
  w.key(name).string(codec::token(t));
}

// Flattens the row and its nested call into one object. Values held in both places are written
// once, from the row, and the call contributes the remaining fields.
void write_llm_call_json(json::Writer& w, const LlmCallRow& r) {
  const auto& c = r.call;
  w.begin_object();
  w.key("trace_id").string(r.trace_id);
  w.key("thought_id").string(r.thought_id);
  w.key("task_id"), write_opt_text(w, r.task_id);
  w.key("parent_event_id"), write_opt_int(w, r.parent_event_id);
  serialize_parent_event_type(w, "parent_event_type", r.parent_event_type);
  // The 32-bit unsigned index widens to the writer's 64-bit integer, so the full range prints as a
  // positive number.
  w.key("parent_attempt_index").integer(r.parent_attempt_index);
  w.key("attempt_index").integer(r.attempt_index);
  w.key("ts").string(codec::timestamp_text(r.ts));
  w.key("duration_ms").number(c.duration_ms);
  w.key("handler_name").string(c.handler_name);
  w.key("service_name").string(c.service_name);
  w.key("model"), write_opt_text(w, c.model);
  w.key("base_url"), write_opt_text(w, c.base_url);
  w.key("response_model"), write_opt_text(w, c.response_model);
  w.key("prompt_tokens"), write_opt_int(w, c.prompt_tokens);
  w.key("completion_tokens"), write_opt_int(w, c.completion_tokens);
  w.key("prompt_bytes"), write_opt_int(w, c.prompt_bytes);
  w.key("completion_bytes"), write_opt_int(w, c.completion_bytes);
  w.key("cost_usd"), write_opt_double(w, c.cost_usd);
  // Status is an optional enum, which the helpers for optional values don't cover, so the choice
  // between token and null is spelled out here.
  w.key("status");
  if (c.status) w.string(status_token(*c.status));
  else w.null();
  w.key("error_class"), write_opt_text(w, c.error_class);
  w.key("attempt_count"), write_opt_int(w, c.attempt_count);
  w.key("retry_count"), write_opt_int(w, c.retry_count);
  w.key("prompt_hash"), write_opt_text(w, c.prompt_hash);
  w.key("prompt"), write_opt_text(w, c.prompt);
  w.key("response_text"), write_opt_text(w, c.response_text);
  w.end_object();
}

// Writes a named array into an object the caller has already opened. Without rows it gives an
// empty array and not null, and the elements keep the order of the vector.
void serialize_llm_call_summaries(json::Writer& w, std::string_view name, const std::vector<LlmCallRow>& rows) {
  w.key(name).begin_array();
  for (const auto& r : rows) write_llm_call_json(w, r);
  w.end_array();
}

}  // namespace rodad::traces
