/*
 * Pins the exact texts that the trace read layer accepts and produces, from request to reply. JSON
 * selections are parsed into filters, filters become WHERE clauses with numbered binds for SQLite
 * and PostgreSQL, SQLite rows are decoded into structs, and structs are written back as JSON.
 * Comparisons are mostly whole strings, so key order, number forms and error wording are all part
 * of what is held fixed. The selection, clause and form tests are plain calls without a database.
 * The row decoder tests share a fixture that runs a literal SELECT on an in-memory database, so no
 * schema is needed.
 */
#include "traces/read_records.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <limits>

#include "traces/filters.h"
#include "traces/result_forms.h"

namespace rodad::traces {
namespace {

// The parse result is dereferenced unchecked, so `text` must be a valid RFC 3339 literal.
Instant at(std::string_view text) { return *time::parse_rfc3339(text); }

// Takes any result type whose error has to_string(). Success becomes "<ok>", so an input that is
// wrongly accepted shows up as a readable mismatch instead of a read of an absent error.
std::string error_of(const auto& r) { return r ? std::string("<ok>") : r.error().to_string(); }

// ---- selections -----------------------------------------------------------------------------

TEST(TraceReadSelections, FilterAndWindowErrorsCarryTheirTexts) {
  struct Case {
    const char* text;
    std::string expected;
  };
  // Columns count from 1 and point at the character where the parser gave up. In the first case
  // the second `agent_name` key spans columns 19 to 30, so the duplicate is reported at its
  // closing quote, before its value is read. In the array form, eight nulls fail at the closing
  // bracket (column 41), while ten fail at the first letter of the tenth (column 47), after nine
  // elements have been taken.
  const Case filter_cases[] = {
      {R"({"agent_name":"a","agent_name":"b"})", "duplicate field `agent_name` at line 1 column 30"},
      {R"({"trace_level":"verbose"})",
       "unknown variant `verbose`, expected one of `generic`, `detailed`, `full_traces` at line 1 column 24"},
      {R"({"signature_verified":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 28"},
      {"null", "invalid type: null, expected struct TraceFilter at line 1 column 4"},
      {"[null,null,null,null,null,null,null,null]",
       "invalid length 8, expected struct TraceFilter with 9 elements at line 1 column 41"},
      {"[null,null,null,null,null,null,null,null,null,null]", "trailing characters at line 1 column 47"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {R"({"time_window":{"since":"2024-01-01T00:00:00Z"}})", "missing field `until` at line 1 column 47"},
  };
  for (const auto& c : filter_cases) EXPECT_EQ(error_of(deserialize_trace_filter(c.text)), c.expected) << c.text;

  // Both bounds are required, and the first one absent is the one named. A bare null is refused
  // here, although null is accepted as the value of `time_window` inside a filter.
  EXPECT_EQ(error_of(deserialize_time_window("{}")), "missing field `since` at line 1 column 2");
  EXPECT_EQ(error_of(deserialize_time_window("null")), "invalid type: null, expected struct TimeWindow at line 1 column 4");
  // Variant names are matched by exact case: the upper-case spelling is refused even though
  // `rate_limited` is in the list.
  EXPECT_EQ(error_of(deserialize_llm_call_filter(R"({"status":"RATE_LIMITED"})")),
            "unknown variant `RATE_LIMITED`, expected one of `ok`, `timeout`, `rate_limited`, `model_not_available`, "
            "`instructor_retry`, `other_error` at line 1 column 24");
}

TEST(TraceReadSelections, ReadsValuesNullsAndOffsets) {
  // An explicit null means the same as leaving the field out. The unknown key `x` is skipped
  // together with its nested value, and the fields after it are still read.
  auto f = deserialize_trace_filter(
      R"({"time_window":null,"agent_name":null,"x":[1,{"y":2}],"trace_level":"full_traces","signature_verified":false})");
  ASSERT_TRUE(f) << f.error().to_string();
  EXPECT_FALSE(f->time_window);
  EXPECT_FALSE(f->agent_name);
  EXPECT_EQ(f->trace_level, TraceLevel::full_traces);
  // An explicit false must survive as a set value, since it asks for unverified traces and is not
  // the same as no condition.
  EXPECT_EQ(f->signature_verified, false);

  // Blanks around the document are allowed. The +01:00 offset is folded into the instant, so
  // midnight on 1 January becomes 23:00Z on 31 December, and writing it back gives the Z form and
  // not the offset that was read.
  auto w = deserialize_time_window(R"( {"since":"2024-01-01T00:00:00+01:00","until":"2024-01-02T00:00:00Z"} )");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->since, at("2023-12-31T23:00:00Z"));
  json::Writer out;
  write_time_window_json(out, *w);
  EXPECT_EQ(out.str(), R"({"since":"2023-12-31T23:00:00Z","until":"2024-01-02T00:00:00Z"})");

  // A unit variant may also be written as an object with the variant name as its key and null as
  // its value; it reads the same as the plain string.
  auto l = deserialize_llm_call_filter(R"({"status":{"rate_limited":null},"model":"m"})");
  ASSERT_TRUE(l) << l.error().to_string();
  EXPECT_EQ(l->status, LlmCallStatus::rate_limited);
  EXPECT_EQ(l->model, "m");
}

// ---- filter clauses -------------------------------------------------------------------------

TEST(TraceFilterClause, SqliteAndPostgresNumberTheSameConditions) {
  TraceFilter f;
  // The window is half open: `since` is included and `until` is not, so adjacent windows never
  // count a row twice. The half second shows how fractions are bound.
  f.time_window = TimeWindow{at("2024-01-01T00:00:00Z"), at("2024-01-01T00:00:00.5Z")};
  f.agent_name = "n";
  f.trace_level = TraceLevel::detailed;
  f.signature_verified = true;
  auto sq = trace_filter_where_sqlite(f);
  EXPECT_EQ(sq.where, "WHERE ts >= ?1 AND ts < ?2 AND agent_name = ?3 AND trace_level = ?4 AND signature_verified = ?5");
  ASSERT_EQ(sq.values.size(), 5u);
  // SQLite gets its times as text with a +00:00 suffix, and a fraction is padded to three digits
  // (.5 becomes .500). Changing this form would change what the bound text is compared with.
  EXPECT_EQ(std::get<std::string>(sq.values[0]), "2024-01-01T00:00:00+00:00");
  EXPECT_EQ(std::get<std::string>(sq.values[1]), "2024-01-01T00:00:00.500+00:00");
  EXPECT_EQ(std::get<std::string>(sq.values[3]), "detailed");
  // The boolean is bound as the integer 1 for SQLite.
  EXPECT_EQ(std::get<std::int64_t>(sq.values[4]), 1);

  // The caller's scope condition is added after the filter's, and its binds carry on the
  // numbering: five filter values take ?1 to ?5, so the caller's "me" must be both ?6 and the
  // sixth value. Placeholders and values have to grow together.
  const scope::CallerScope caller = scope::Authenticated{"occ", "me", {}, {}};
  auto scoped = trace_scoped_where_sqlite(f, caller);
  EXPECT_TRUE(scoped.where.starts_with(sq.where + " AND (cohort_scope IN ("));
  EXPECT_NE(scoped.where.find("cohort_target_id = ?6)"), std::string::npos);
  ASSERT_EQ(scoped.values.size(), 6u);
  EXPECT_EQ(std::get<std::string>(scoped.values[5]), "me");

  // PostgreSQL numbers the same conditions with $n, but the instant and the boolean keep their own
  // types in the value list instead of becoming text and integer.
  auto pg = trace_filter_where_pg(f, caller);
  EXPECT_TRUE(pg.where.starts_with(
      "WHERE ts >= $1 AND ts < $2 AND agent_name = $3 AND trace_level = $4 AND signature_verified = $5 AND ("));
  EXPECT_NE(pg.where.find("cohort_target_id = $6)"), std::string::npos);
  EXPECT_EQ(std::get<Instant>(pg.values[1]), at("2024-01-01T00:00:00.5Z"));
  EXPECT_EQ(std::get<bool>(pg.values[4]), true);
}

TEST(TraceFilterClause, AnEmptyFilterIsTheScopeAlone) {
  const std::string scope_only = "WHERE (cohort_scope IN ('affiliations','species','biosphere','federation'))";
  // With no conditions the result is an empty string, not a bare WHERE, so it can be appended to a
  // statement as it is. Once a scope is added, its condition has to bring the WHERE itself instead
  // of an AND.
  EXPECT_EQ(trace_filter_where_sqlite({}).where, "");
  EXPECT_EQ(trace_scoped_where_sqlite({}, scope::Unauthenticated{}).where, scope_only);
  EXPECT_EQ(trace_filter_where_pg({}, scope::Unauthenticated{}).where, scope_only);
  // The fields are set in the opposite order to the expected clause: condition order is fixed by
  // the builder, and numbers go only to the fields that are set, without gaps.
  TraceFilter f;
  f.cognitive_state = "c";
  f.agent_id_hash = "a";
  EXPECT_EQ(trace_filter_where_sqlite(f).where, "WHERE agent_id_hash = ?1 AND cognitive_state = ?2");
}

// ---- summary form ---------------------------------------------------------------------------

TEST(TraceSummaryForm, EveryKeyInOrderWithNullsAndNumberForms) {
  TraceSummary s;
  s.trace_id = "t\"1";
  s.thought_id = "th";
  s.agent_id_hash = "a";
  s.started_at = at("2024-05-01T10:00:00Z");
  s.completed_at = at("2024-05-01T10:00:00.25Z");
  s.trace_level = TraceLevel::full_traces;
  s.schema_version = "2.7.0";
  s.signature_verified = true;
  // Number forms: a whole double keeps its .0, NaN has no JSON form and becomes null, and 1e-7
  // stays in exponent form. Fields left unset are still written, as null, so the set of keys does
  // not depend on the data.
  s.csdma_plausibility_score = 3.0;
  s.dsdma_domain_alignment = std::numeric_limits<double>::quiet_NaN();
  s.idma_k_eff = 1e-7;
  s.thought_depth = -2;
  s.conscience_passed = false;
  EXPECT_EQ(trace_summary_json(s),
            R"({"trace_id":"t\"1","thought_id":"th","task_id":null,"agent_id_hash":"a","agent_name":null,)"
            R"("agent_role":null,"deployment_domain":null,"deployment_type":null,"started_at":"2024-05-01T10:00:00Z",)"
            R"("completed_at":"2024-05-01T10:00:00.250Z","trace_level":"full_traces","schema_version":"2.7.0",)"
            R"("signature_verified":true,"cognitive_state":null,"thought_type":null,"thought_depth":-2,)"
            R"("csdma_plausibility_score":3.0,"dsdma_domain_alignment":null,"dsdma_domain":null,"idma_k_eff":1e-7,)"
            R"("idma_correlation_risk":null,"idma_fragility_flag":null,"idma_phase":null,"conscience_passed":false,)"
            R"("action_was_overridden":null,"entropy_passed":null,"coherence_passed":null,)"
            R"("optimization_veto_passed":null,"epistemic_humility_passed":null,"selected_action":null,)"
            R"("action_success":null,"llm_calls":null,"tokens_total":null,"cost_usd":null})");
}

// ---- SQLite row decoders --------------------------------------------------------------------

class SqliteRows : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK); }
  void TearDown() override {
    // The statement has to go before the connection: sqlite3_close refuses to close while a
    // prepared statement is still open.
    if (stmt_) sqlite3_finalize(stmt_);
    sqlite3_close(db_);
  }
  // Prepares `select` and steps to its first row.
  codec::SqliteRow row(const std::string& select) {
    // Only one statement is kept, so each call ends the row returned by the call before. Decode a
    // row before asking for the next one.
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    // EXPECT is used because the ASSERT macros return without a value and so cannot be used in a
    // function that returns a row.
    EXPECT_EQ(sqlite3_prepare_v2(db_, select.c_str(), -1, &stmt_, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    EXPECT_EQ(sqlite3_step(stmt_), SQLITE_ROW);
    return codec::SqliteRow(stmt_);
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Non-empty `overrides` must end with a comma, because the first default follows directly. For
// example "5 AS thought_id," gives two columns named thought_id, of which the first is the one
// found.
std::string summary_select(std::string_view overrides) {
  // Defaults for every column; `overrides` come first so they win the name lookup.
  return fmt::format(
      "SELECT {} 'generic' AS trace_level, '2024-01-01T00:00:00+00:00' AS started_at, "
      "'2024-01-01T00:00:01+00:00' AS completed_at, NULL AS signature_verified, NULL AS thought_depth, 't' AS trace_id, "
      "'th' AS thought_id, NULL AS task_id, 'a' AS agent_id_hash, NULL AS agent_name, NULL AS agent_role, "
      "NULL AS deployment_domain, NULL AS deployment_type, '2.7.0' AS schema_version, NULL AS cognitive_state, "
      "NULL AS thought_type, NULL AS csdma_plausibility_score, NULL AS dsdma_domain_alignment, NULL AS dsdma_domain, "
      "NULL AS idma_k_eff, NULL AS idma_correlation_risk, NULL AS idma_fragility_flag, NULL AS idma_phase, "
      "NULL AS conscience_passed, NULL AS action_was_overridden, NULL AS entropy_passed, NULL AS coherence_passed, "
      "NULL AS optimization_veto_passed, NULL AS epistemic_humility_passed, NULL AS selected_action, "
      "NULL AS action_success, NULL AS llm_calls, NULL AS tokens_total, NULL AS cost_usd",
      overrides);
}

TEST_F(SqliteRows, SummaryRowEdgeCases) {
  struct Case {
    const char* overrides;
    std::string expected;  // the error text, or "<ok>"
  };
  // Level names are matched exactly, with neither case folding nor trimming of the trailing space.
  // 2147483648 is one above the largest 32-bit signed value, so it is an error for llm_calls. A
  // real is refused for thought_depth even when it is whole. "<error>" asks only that decoding
  // fails, leaving the wording open.
  const Case cases[] = {
      {"", "<ok>"},
      {"'Generic' AS trace_level, 5 AS thought_id,", "Conversion error from type Text at index: 0, unknown trace_level: Generic"},
      {"'generic ' AS trace_level,", "Conversion error from type Text at index: 0, unknown trace_level: generic "},
      {"2147483648 AS llm_calls,", "Conversion error from type Integer at index: 0, value 2147483648 out of range for i32"},
      {"3.0 AS thought_depth,", "Invalid column type Real at index: 0, name: thought_depth"},
      {"'x' AS started_at,", "<error>"},
  };
  for (const auto& c : cases) {
    auto r = trace_summary_from_sqlite_row(row(summary_select(c.overrides)));
    if (c.expected == "<error>") EXPECT_FALSE(r) << c.overrides;
    else EXPECT_EQ(r ? std::string("<ok>") : r.error().message(), c.expected) << c.overrides;
  }
  // Lenient conversions that must not become errors. The value that llm_calls refuses, 2147483648,
  // leaves thought_depth empty instead. An integer cost of 1 reads as 1.0, and a nonzero flag such
  // as 5 reads as true.
  auto s = trace_summary_from_sqlite_row(
      row(summary_select("2 AS signature_verified, 2147483648 AS thought_depth, 1 AS cost_usd, 5 AS entropy_passed, "
                         "0 AS coherence_passed,")));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->signature_verified);
  EXPECT_FALSE(s->thought_depth);
  EXPECT_EQ(s->cost_usd, 1.0);
  EXPECT_EQ(s->entropy_passed, true);
  EXPECT_EQ(s->coherence_passed, false);
  EXPECT_FALSE(s->conscience_passed);
  // A NULL signature_verified must not fail the row, and must not read as verified.
  auto n = trace_summary_from_sqlite_row(row(summary_select("")));
  EXPECT_FALSE(n->signature_verified);
}

TEST_F(SqliteRows, LlmCallRowStatusParentAndAttempts) {
  // Same convention as summary_select: overrides come first and end with a comma.
  auto select = [](std::string_view overrides) {
    return fmt::format(
        "SELECT {} 't' AS trace_id, 'th' AS thought_id, NULL AS task_id, 7 AS parent_event_id, "
        "'DMA_RESULTS' AS parent_event_type, 0 AS parent_attempt_index, 1 AS attempt_index, "
        "'2025-01-02T03:04:05.250+00:00' AS ts, 12 AS duration_ms, 'h' AS handler_name, 's' AS service_name, "
        "NULL AS model, NULL AS base_url, NULL AS response_model, NULL AS prompt_tokens, NULL AS completion_tokens, "
        "NULL AS prompt_bytes, NULL AS completion_bytes, NULL AS cost_usd, 'ok' AS status, NULL AS error_class, "
        "NULL AS attempt_count, NULL AS retry_count, NULL AS prompt_hash, NULL AS prompt, NULL AS response_text",
        overrides);
  };
  auto ok = llm_call_from_sqlite_row(row(select("")));
  ASSERT_TRUE(ok) << ok.error().message();
  json::Writer w;
  // The serializer writes a named member, not a whole document, so the caller has to open and
  // close the object around it.
  w.begin_object();
  serialize_llm_call_summaries(w, "llm_calls", {*ok});
  w.end_object();
  EXPECT_EQ(w.str(),
            R"({"llm_calls":[{"trace_id":"t","thought_id":"th","task_id":null,"parent_event_id":7,)"
            R"("parent_event_type":"DMA_RESULTS","parent_attempt_index":0,"attempt_index":1,)"
            R"("ts":"2025-01-02T03:04:05.250Z","duration_ms":12.0,"handler_name":"h","service_name":"s","model":null,)"
            R"("base_url":null,"response_model":null,"prompt_tokens":null,"completion_tokens":null,"prompt_bytes":null,)"
            R"("completion_bytes":null,"cost_usd":null,"status":"ok","error_class":null,"attempt_count":null,)"
            R"("retry_count":null,"prompt_hash":null,"prompt":null,"response_text":null}]})");

  // Unlike the status, an unrecognised parent event type is not an error: the lower-case spelling
  // decodes as UNKNOWN. A negative attempt index becomes 0 instead of wrapping to a huge unsigned
  // number.
  auto odd = llm_call_from_sqlite_row(row(select("'dma_results' AS parent_event_type, -1 AS attempt_index,")));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->parent_event_type, codec::TraceEventType::UNKNOWN);
  EXPECT_EQ(odd->attempt_index, 0u);
  EXPECT_EQ(llm_call_from_sqlite_row(row(select("'OK' AS status,"))).error().message(),
            "Conversion error from type Text at index: 0, unknown llm_call status: OK");
  // Required columns are strict: a NULL handler name fails the row, and so does a duration stored
  // as text, even though '12' looks like a number.
  EXPECT_FALSE(llm_call_from_sqlite_row(row(select("NULL AS handler_name,"))));
  EXPECT_FALSE(llm_call_from_sqlite_row(row(select("'12' AS duration_ms,"))));
}

// ---- result forms ---------------------------------------------------------------------------

TEST(TraceResultForms, RepositoryStatisticsOrderAndNumbers) {
  RepositoryStatistics s;
  s.period = TimeWindow{at("2024-01-01T00:00:00Z"), at("2024-02-01T00:00:00Z")};
  s.plausibility.mean = 3;
  // Infinity, like NaN, cannot be written in JSON and comes out as null.
  s.plausibility.std = std::numeric_limits<double>::infinity();
  // The entries are added in reverse alphabetical order, here and in the distribution below, yet
  // are expected sorted by key, so the output does not depend on insertion order.
  s.by_check["optimization_veto"] = {0.5, 2};
  s.by_check["coherence"] = {1e-6, 1};
  s.actions.distribution["speak"] = 0.25;
  s.actions.distribution["defer"] = 0.75;
  s.evaluated_at_unix_ms = 1700000000123;
  EXPECT_EQ(write_repository_statistics_json(s),
            R"({"period":{"since":"2024-01-01T00:00:00Z","until":"2024-02-01T00:00:00Z"},)"
            R"("totals":{"traces":0,"agents":0,"domains":0},"scores":{"plausibility":{"mean":3.0,"std":null,)"
            R"("p50":0.0,"p95":0.0,"sample_count":0},"alignment":{"mean":0.0,"std":0.0,"p50":0.0,"p95":0.0,)"
            R"("sample_count":0}},"conscience":{"pass_rate":0.0,"override_rate":0.0,"by_check":{"coherence":)"
            R"({"pass_rate":1e-6,"sample_count":1},"optimization_veto":{"pass_rate":0.5,"sample_count":2}},)"
            R"("sample_count":0},"actions":{"distribution":{"defer":0.75,"speak":0.25},"success_rate":0.0,)"
            R"("sample_count":0},"fragility":{"fragile_trace_rate":0.0,"phase_distribution":{},"sample_count":0},)"
            R"("by_domain":[],"sample_count":0,"evaluated_at_unix_ms":1700000000123,"cache_hit":false})");
}

TEST(TraceResultForms, LlmCostAggregateWithoutWindowAndUnnamedAgent) {
  LlmCostAggregate a;
  // The hash is held only as the map key, and the writer repeats it inside the entry as
  // agent_id_hash. An agent without a name is still listed, with a null name.
  a.by_agent["h"] = AgentCost{std::nullopt, 1, 2, 3, 2.0};
  // Totals are written as given, not summed from the groups: call_count stays 0 in the totals
  // although the agent entry has 1.
  a.totals.cost_usd = 2;
  EXPECT_EQ(write_llm_cost_aggregate_json(a),
            R"({"time_window":null,"by_model":{},"by_agent":{"h":{"agent_id_hash":"h","agent_name":null,)"
            R"("call_count":1,"prompt_tokens":2,"completion_tokens":3,"cost_usd":2.0}},"by_domain":{},)"
            R"("totals":{"call_count":0,"prompt_tokens":0,"completion_tokens":0,"cost_usd":2.0,"error_count":0}})");
  // This writer also emits just a member, so it needs an open object. The enum key is written by
  // its lower-case name.
  json::Writer w;
  w.begin_object();
  write_by_trace_level_member(w, {{TraceLevel::detailed, 2}});
  w.end_object();
  EXPECT_EQ(w.str(), R"({"by_trace_level":{"detailed":2}})");
}

}  // namespace
}  // namespace rodad::traces
