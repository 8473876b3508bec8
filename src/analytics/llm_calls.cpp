/*
 * Builds the SQL conditions of an LLM-call filter for both dialects and reads and writes the
 * paging cursor of the call listing. One template fixes the order of the conditions; each dialect
 * hands it a callback that stores a value and returns the placeholder for it, so the numbers in
 * the text and the order of the values cannot drift apart. The cursor that llm_call_page_json
 * writes for a full page is the one deserialize_llm_call_cursor reads back.
 */
#include "analytics/llm_calls.h"

#include <fmt/format.h>

#include "codec/record_json.h"
#include "json/decode.h"
#include "json/writer.h"
#include "traces/store.h"

namespace rodad::analytics {

namespace {

// The conditions of an LLM-call filter in their fixed order; `push` appends one value and
// returns its placeholder text.
template <class Push>
std::pair<std::string, std::string> llm_call_conditions(const LlmCallFilter& f, std::string_view events_table,
                                                        Push&& push) {
  // Each push must happen as its condition is added, since the placeholder number is the count of
  // values so far. A filter with agent_name and model gives "WHERE e.agent_name = $1 AND lc.model
  // = $2" on PostgreSQL.
  std::vector<std::string> conditions;
  if (f.time_window) {
    conditions.push_back("lc.ts >= " + push(f.time_window->since));
    conditions.push_back("lc.ts < " + push(f.time_window->until));
  }
  const auto text = [&](std::string_view column, const std::optional<std::string>& v) {
    if (v) conditions.push_back(fmt::format("{} = {}", column, push(*v)));
  };
  text("e.agent_id_hash", f.agent_id_hash);
  text("e.agent_name", f.agent_name);
  text("e.deployment_domain", f.deployment_domain);
  text("lc.model", f.model);
  if (f.status) conditions.push_back("lc.status = " + push(std::string(traces::status_token(*f.status))));
  text("lc.trace_id", f.trace_id);
  text("lc.thought_id", f.thought_id);
  // The three columns read through alias `e` need the join; without one of them the join stays
  // empty and the query reads the call table alone.
  std::string join;
  if (f.agent_id_hash || f.agent_name || f.deployment_domain)
    join = llm_call_event_join(events_table);
  std::string where = conditions.empty() ? std::string() : fmt::format("WHERE {}", fmt::join(conditions, " AND "));
  return {std::move(join), std::move(where)};
}

// Lets one generic callback take both kinds of value: strings pass through, and instants become
// the text form that SQLite timestamps are compared in.
struct TimeText {
  std::string operator()(const std::string& s) const { return s; }
  std::string operator()(const Instant& t) const { return traces::sqlite_ts_text(t); }
};

}  // namespace

std::string llm_call_event_join(std::string_view events_table) {
  return fmt::format("JOIN {} e ON e.trace_id = lc.trace_id AND e.event_id = {}", events_table,
                     traces::llm_call_event_id("lc"));
}

LlmCallWherePg llm_call_filter_where_pg(const LlmCallFilter& filter) {
  LlmCallWherePg out;
  auto [join, where] = llm_call_conditions(filter, "reruzuver.trace_events", [&](auto v) {
    out.values.emplace_back(std::move(v));
    return fmt::format("${}", out.values.size());
  });
  out.join = std::move(join);
  out.where = std::move(where);
  return out;
}

LlmCallWhereSqlite llm_call_filter_where_sqlite(const LlmCallFilter& filter) {
  LlmCallWhereSqlite out;
  auto [join, where] = llm_call_conditions(filter, "trace_events", [&](auto v) {
    out.values.emplace_back(TimeText{}(v));
    return fmt::format("?{}", out.values.size());
  });
  out.join = std::move(join);
  out.where = std::move(where);
  return out;
}

namespace {

federation::Decoded<std::uint32_t> read_attempt_index(const json::Value& v, json::Origin origin) {
  return json::read_integer<std::uint32_t>(v, "u32", origin);
}
// JSON null is a successful read of no id, the same result as leaving the key out; a value that is
// not an i64 is an error.
federation::Decoded<std::optional<std::int64_t>> read_call_id(const json::Value& v, json::Origin origin) {
  if (v.is_null()) return std::nullopt;
  auto id = json::read_integer<std::int64_t>(v, "i64", origin);
  if (!id) return std::unexpected(id.error());
  return *id;
}

constexpr json::Field<LlmCallCursor> CURSOR_FIELDS[] = {
    {"version", true, json::field<&LlmCallCursor::version, federation::read_text>},
    {"last_ts", true, json::field<&LlmCallCursor::last_ts, federation::read_time>},
    {"last_trace_id", true, json::field<&LlmCallCursor::last_trace_id, federation::read_text>},
    {"last_attempt_index", true, json::field<&LlmCallCursor::last_attempt_index, read_attempt_index>},
    {"last_call_id", false, json::field<&LlmCallCursor::last_call_id, read_call_id>},
};

}  // namespace

// The version is read as plain text here and not compared; the listing query refuses a version it
// does not know.
std::expected<LlmCallCursor, json::DecodeError> deserialize_llm_call_cursor(std::string_view text) {
  auto v = federation::parse_record_text(text);
  if (!v) return std::unexpected(v.error());
  return json::decode_struct<LlmCallCursor>(*v, "LlmCallCursor", CURSOR_FIELDS, json::Origin::text);
}

std::string llm_call_page_json(const std::vector<LlmCallPageRow>& rows, std::int64_t limit) {
  std::vector<traces::LlmCallRow> calls;
  calls.reserve(rows.size());
  for (const auto& r : rows) calls.push_back(r.call);
  json::Writer w(256 + rows.size() * 512);
  w.begin_object();
  traces::serialize_llm_call_summaries(w, "items", calls);
  w.key("next_cursor");
  // A page shorter than the limit is the last one. When the final page happens to be exactly full,
  // a cursor is still written and the next request returns no items.
  if (!rows.empty() && static_cast<std::int64_t>(rows.size()) == limit) {
    const auto& last = rows.back();
    w.begin_object().key("version").string("v1").key("last_ts").string(codec::timestamp_text(last.call.ts));
    w.key("last_trace_id").string(last.call.trace_id).key("last_attempt_index").integer(last.call.attempt_index);
    w.key("last_call_id").integer(last.call_id).end_object();
  } else {
    w.null();
  }
  w.end_object();
  return w.take();
}

}  // namespace rodad::analytics
