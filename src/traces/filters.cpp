/*
 * Turns a trace filter and a caller's read scope into a WHERE clause plus the values its
 * placeholders refer to. One template walks the filter for both dialects; each dialect supplies
 * how a placeholder, a time and a boolean are rendered. Text and values grow in step, so the list
 * must be bound in its own order. The scope predicate comes last and numbers its placeholders from
 * the count of values already held.
 */
#include "traces/filters.h"

#include <fmt/format.h>

#include "common/time.h"
#include "store/keyset.h"
#include "traces/store.h"

namespace rodad::traces {

namespace {

// One condition per present member, in the clause's fixed order; `placeholder` renders the
// value's 1-based number in the dialect's form.
template <class Value, class Placeholder, class FromTime, class FromBool>
std::vector<std::string> filter_conditions(const TraceFilter& f, std::vector<Value>& values, Placeholder placeholder,
                                           FromTime from_time, FromBool from_bool) {
  std::vector<std::string> out;
  auto add = [&](std::string_view column, std::string_view op, Value v) {
    // The value is stored before its placeholder is rendered, so the size is already its 1-based
    // number: after two earlier values, the third gets $3 or ?3.
    values.push_back(std::move(v));
    out.push_back(fmt::format("{} {} {}", column, op, placeholder(values.size())));
  };
  // An absent member adds neither text nor value, which keeps the numbers free of gaps; a present
  // but empty string is still compared.
  auto add_text = [&](std::string_view column, const std::optional<std::string>& v) {
    if (v) add(column, "=", Value(*v));
  };
  // The window is half-open: a step exactly at `until` is left out, so adjoining windows share no
  // row.
  if (f.time_window) {
    add("ts", ">=", from_time(f.time_window->since));
    add("ts", "<", from_time(f.time_window->until));
  }
  add_text("agent_id_hash", f.agent_id_hash);
  add_text("agent_name", f.agent_name);
  add_text("deployment_domain", f.deployment_domain);
  add_text("deployment_type", f.deployment_type);
  if (f.trace_level) add("trace_level", "=", Value(std::string(codec::token(*f.trace_level))));
  if (f.signature_verified) add("signature_verified", "=", from_bool(*f.signature_verified));
  add_text("schema_version", f.schema_version);
  add_text("cognitive_state", f.cognitive_state);
  return out;
}

// The window bounds are bound as text, so they compare with `ts` as strings and need the same form
// as the stored times.
std::vector<std::string> sqlite_conditions(const TraceFilter& f, std::vector<SqliteFilterValue>& values) {
  return filter_conditions<SqliteFilterValue>(
      f, values, [](size_t n) { return fmt::format("?{}", n); },
      [](Instant t) { return SqliteFilterValue(sqlite_ts_text(t)); },
      [](bool b) { return SqliteFilterValue(std::int64_t{b ? 1 : 0}); });
}

}  // namespace

PgWhere trace_filter_where_pg(const TraceFilter& filter, const scope::CallerScope& caller) {
  PgWhere out;
  auto conditions = filter_conditions<PgFilterValue>(
      filter, out.values, [](size_t n) { return fmt::format("${}", n); }, [](Instant t) { return PgFilterValue(t); },
      [](bool b) { return PgFilterValue(b); });
  auto scoped = scope::bind_read_scope_pg(caller, "cohort_target_id", static_cast<int>(out.values.size()));
  // Appended in the order the scope numbered them; a text set stays one array value and takes one
  // placeholder.
  for (auto& p : scoped.params) {
    if (auto* s = std::get_if<std::string>(&p)) out.values.emplace_back(std::move(*s));
    else out.values.emplace_back(std::move(std::get<std::vector<std::string>>(p)));
  }
  conditions.push_back(std::move(scoped.fragment));
  out.where = fmt::format("WHERE {}", fmt::join(conditions, " AND "));
  return out;
}

SqliteWhere trace_filter_where_sqlite(const TraceFilter& filter) {
  SqliteWhere out;
  auto conditions = sqlite_conditions(filter, out.values);
  if (!conditions.empty()) out.where = fmt::format("WHERE {}", fmt::join(conditions, " AND "));
  return out;
}

SqliteWhere trace_scoped_where_sqlite(const TraceFilter& filter, const scope::CallerScope& caller) {
  SqliteWhere out = trace_filter_where_sqlite(filter);
  // The count is read before the scope's own values are appended: with two filter values, its
  // first placeholder is ?3.
  auto scoped = scope::bind_read_scope_sqlite(caller, "cohort_target_id", static_cast<int>(out.values.size()));
  out.where = out.where.empty() ? fmt::format("WHERE {}", scoped.fragment) : fmt::format("{} AND {}", out.where, scoped.fragment);
  for (auto& p : scoped.params) out.values.emplace_back(std::move(p));
  return out;
}

std::string llm_call_visible_condition(std::string_view events_table, std::string_view call,
                                       std::string_view event_condition) {
  // Unqualified columns in the condition resolve to `owner_event`, the innermost table. When both
  // ids are null the comparison is null, EXISTS finds no row, and the call stays hidden.
  return fmt::format("EXISTS (SELECT 1 FROM {} owner_event WHERE owner_event.event_id = {} AND {})", events_table,
                     llm_call_event_id(call), event_condition);
}

std::string llm_call_event_id(std::string_view call) {
  return fmt::format("COALESCE({0}.parent_event_id, {0}.own_event_id)", call);
}

// The clause counts from $1, so these values must be the statement's first parameters.
void append_pg_values(store::PgParams& params, std::span<const PgFilterValue> values) {
  for (const auto& v : values) {
    if (const auto* s = std::get_if<std::string>(&v)) params.text(*s);
    else if (const auto* t = std::get_if<Instant>(&v)) params.text(store::pg_time_text(*t), store::pg_type::timestamptz);
    else if (const auto* b = std::get_if<bool>(&v)) params.boolean(*b);
    else params.text_array(std::get<std::vector<std::string>>(v));
  }
}

// `first` must match the number the clause's text starts from; the clauses built here start at ?1.
void bind_sqlite_values(store::SqliteStmt& stmt, std::span<const SqliteFilterValue> values, int first) {
  int i = first;
  for (const auto& v : values) {
    if (const auto* s = std::get_if<std::string>(&v)) stmt.bind(i++, std::string_view(*s));
    else stmt.bind(i++, std::get<std::int64_t>(v));
  }
}

}  // namespace rodad::traces
