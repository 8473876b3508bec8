// The conventions every agent-record form shares (times, floats, cursors, pages, JSON columns),
// the keyset listing's numbering, and how the record stores classify a failed statement.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "codec/agent_record.h"
#include "codec/timestamp.h"
#include "errors/record_error.h"
#include "store/keyset.h"
#include "store/record_errors.h"
#include "support.h"

namespace {

using namespace agent_test;
namespace agent = rodad::codec::agent;
using rodad::json::Origin;
using rodad::json::Value;

// The parse result is dereferenced without a check, so pass only valid JSON literals. The range of
// a number is not judged here: 1e400 gets through this helper, and read_float is what refuses it.
Value value(std::string_view text) { return *rodad::json::parse(text); }

TEST(RecordTime, ZonesSeparatorsAndFailures) {
  struct Case {
    std::string text;
    // One field serves both outcomes, so a case that succeeds when it should fail is compared with
    // the error text and still fails the test.
    std::string want;  // the instant, or the error text
  };
  // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00Z, and 12:00:00.5 at -01:30 is
  // 13:30:00.500Z. T, Z and UTC are accepted in either case, and a blank may stand for the T or
  // come before UTC. Fractions are printed in groups of three digits, so .5 becomes .500 while
  // .000001 keeps six.
  const Case cases[] = {
      {"2026-03-01T12:00:00+02:00", "2026-03-01T10:00:00Z"},
      {"2026-03-01t12:00:00z", "2026-03-01T12:00:00Z"},
      {"2026-03-01 12:00:00.5-01:30", "2026-03-01T13:30:00.500Z"},
      {"2026-03-01T12:00:00UTC", "2026-03-01T12:00:00Z"},
      {"2026-03-01T12:00:00.000001uTc", "2026-03-01T12:00:00.000001Z"},
      {"2026-03-01T12:00:00", "premature end of input: the UTC offset is missing (end the time with Z or an offset such as +00:00)"},
      {"2026-03-01T12:00:00 UTC", "2026-03-01T12:00:00Z"},
      {"2026-03-01T12:00:00UTX", "input contains invalid characters"},
      {"2026-13-01T12:00:00Z", "input is out of range"},
      {"2026-03-01T12:00:00Zx", "trailing input"},
  };
  for (const auto& c : cases) {
    auto t = agent::read_time(Value::from_string(c.text), Origin::tree);
    if (t) EXPECT_EQ(rodad::codec::timestamp_text(*t), c.want) << c.text;
    else EXPECT_EQ(t.error().to_string(), c.want) << c.text;
  }
  // A bare number is refused by type, not taken as a count of seconds. Errors read with
  // Origin::tree carry no line and column, unlike the Origin::text ones in the tests below.
  EXPECT_EQ(agent::read_time(Value::from_int(5), Origin::tree).error().to_string(),
            "invalid type: number, expected an RFC 3339 formatted date and time string");
}

TEST(RecordFloat, ShortestTextWithAPointOrAnExponent) {
  // These pairs fix where the notation switches: 1e15 is still written out with a trailing .0 but
  // 1e16 takes an exponent, and 0.00001 is written out while 1.5e-7 is not. Negative zero keeps
  // its sign. JSON has no infinity or NaN, so both become null.
  const std::pair<double, std::string> cases[] = {
      {1.0, "1.0"},   {0.1, "0.1"},         {5, "5.0"},         {1e21, "1e21"},   {1e16, "1e16"},
      {1e15, "1000000000000000.0"},         {1.5e-7, "1.5e-7"}, {-0.0, "-0.0"},   {0.00001, "0.00001"},
      {std::numeric_limits<double>::infinity(), "null"},         {std::nan(""), "null"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(agent::float_text(d), text) << d;
  // An integer literal is accepted as a float, but a quoted number is not. The reported column is
  // the last byte of the offending token: 3 for the quoted 3 with its two quotes, 5 for 1e400,
  // which is beyond the range of a double.
  EXPECT_EQ(*agent::read_float(value("3"), Origin::text), 3.0);
  EXPECT_EQ(failure(agent::read_float(value("\"3\""), Origin::text)),
            "invalid type: string \"3\", expected f64 at line 1 column 3");
  EXPECT_EQ(failure(agent::read_float(value("1e400"), Origin::text)), "number out of range at line 1 column 5");
}

TEST(RecordCursor, ReadsAllThreeKeysAndRefusesOtherVersions) {
  // The array form is read by position: version, time, id. The object form further down is read by
  // key.
  auto c = agent::cursor_from_json(R"(["v1","2026-03-01T12:00:00+01:00","x"])", "TaskCursor");
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  EXPECT_EQ(c->last_ts, at("2026-03-01T11:00:00Z"));
  EXPECT_FALSE(agent::cursor_version_refusal(*c, "TaskCursor").has_value());
  // Parsing and the version check are separate steps, so a caller needs both. The type name passed
  // in only labels the message, which is why the same cursor can be refused as a TicketCursor.
  c->version = "v2";
  EXPECT_EQ(agent::cursor_version_refusal(*c, "TicketCursor"), "TicketCursor version v2 unsupported");
  // A missing key is known only once the object ends, so column 30 is the closing brace.
  EXPECT_EQ(failure(agent::cursor_from_json(R"({"version":"v1","last_id":"x"})", "ThoughtCursor")),
            "missing field `last_ts` at line 1 column 30");
  EXPECT_EQ(failure(agent::cursor_from_json("7", "ListCursor")),
            "invalid type: integer `7`, expected struct ListCursor at line 1 column 1");
}

TEST(RecordPage, CursorOnlyOnAFullPage) {
  const std::vector<int> items = {1, 2};
  // The key function gives the time and id of an item; next_cursor applies it to the last item of
  // the page.
  const auto key = [](int i) { return std::pair(at("2026-03-01T12:00:00.25Z"), std::to_string(i)); };
  // Two items under a limit of 3 make a short page, so nothing can follow it. An empty page gets
  // no cursor even when its size equals the limit, since it has no last item to take a key from.
  EXPECT_FALSE(agent::next_cursor(items, 3, key).has_value());
  EXPECT_FALSE(agent::next_cursor(std::vector<int>{}, 0, key).has_value());
  const auto next = agent::next_cursor(items, 2, key);
  const auto write = [](rodad::json::Writer& w, int i) { w.integer(i); };
  EXPECT_EQ(agent::page_json(items, next, write),
            R"({"items":[1,2],"next_cursor":{"version":"v1","last_ts":"2026-03-01T12:00:00.250Z","last_id":"2"}})");
  // Without a cursor the next_cursor key is left out, not written as null, and list_json writes
  // the bare array without the items wrapper.
  EXPECT_EQ(agent::page_json(std::vector<int>{}, std::nullopt, write), R"({"items":[]})");
  EXPECT_EQ(agent::list_json(std::vector<int>{}, write), "[]");
}

TEST(RecordPage, LimitRange) {
  // Both ends of the range are allowed.
  for (int64_t ok : {int64_t{1}, int64_t{10000}}) EXPECT_FALSE(agent::page_limit_refusal(ok).has_value());
  EXPECT_EQ(agent::page_limit_refusal(0), "limit must be in [1, 10000], got 0");
  EXPECT_EQ(agent::page_limit_refusal(-1), "limit must be in [1, 10000], got -1");
  EXPECT_EQ(agent::page_limit_refusal(10001), "limit must be in [1, 10000], got 10001");
  // The smallest int64 has no positive counterpart, so this value catches formatting that negates
  // the number first.
  EXPECT_EQ(agent::page_limit_refusal(std::numeric_limits<int64_t>::min()),
            "limit must be in [1, 10000], got -9223372036854775808");
}

TEST(JsonColumn, CompactSortedTextAndBack) {
  // Keys are sorted at every level, the last of two equal keys wins (b is 2, not 1), and 1.50
  // keeps its digits instead of being reduced to 1.5.
  EXPECT_EQ(agent::encode_json_column(value(R"({"b":1,"a":{"d":1.50,"c":[]},"b":2})")),
            R"({"a":{"c":[],"d":1.50},"b":2})");
  // An absent value stays absent, while a JSON null becomes the text null. The two must stay
  // distinct in both directions.
  EXPECT_FALSE(agent::encode_json_column(std::nullopt).has_value());
  EXPECT_EQ(agent::encode_json_column(Value()), "null");
  // The result has two layers: the outer one says whether decoding succeeded, the inner one
  // whether the column held anything. The text null fills both, and an absent column succeeds with
  // an empty inner layer.
  auto null_text = agent::decode_json_column(std::string("null"));
  ASSERT_TRUE(null_text.has_value());
  ASSERT_TRUE(null_text->has_value());
  EXPECT_TRUE((*null_text)->is_null());
  EXPECT_FALSE(agent::decode_json_column(std::nullopt)->has_value());
  EXPECT_EQ(agent::decode_json_column(std::string("{oops")).error(),
            "json decode: key must be a string at line 1 column 2 (raw={oops)");
}

TEST(SqliteDatetime, RfcTextOrTheBlankSeparatedUtcForm) {
  // Only the form with a blank may omit the offset, and it is then read as UTC. The same clock
  // time with a T and no offset is refused below.
  EXPECT_EQ(*rodad::codec::parse_sqlite_datetime_store("2024-03-01 12:00:00"), at("2024-03-01T12:00:00Z"));
  EXPECT_EQ(*rodad::codec::parse_sqlite_datetime_store("2024-03-01T12:00:00+02:00"), at("2024-03-01T10:00:00Z"));
  EXPECT_EQ(*rodad::codec::parse_sqlite_datetime_store("2026-01-02T03:04:05.678901Z"), at("2026-01-02T03:04:05.678901Z"));
  EXPECT_EQ(rodad::codec::parse_sqlite_datetime_store("2024-03-01T12:00:00").error(),
            "datetime parse: premature end of input (raw=2024-03-01T12:00:00)");
  // Digits past the microsecond are cut, not rounded, which would give .123457. A whole second is
  // still padded to six digits, so the stored texts have one width and sort in time order.
  EXPECT_EQ(rodad::store::sqlite_time_text(at("2026-01-02T03:04:05.123456789Z")), "2026-01-02T03:04:05.123456Z");
  EXPECT_EQ(rodad::store::sqlite_time_text(at("2026-01-02T03:04:05Z")), "2026-01-02T03:04:05.000000Z");
  EXPECT_EQ(rodad::store::pg_time_text(at("2026-01-02T03:04:05.123456789Z")), "2026-01-02T03:04:05.123456Z");
}

TEST(Keyset, ConditionsAreNumberedInOrderAndTheLimitComesLast) {
  // Each {} is replaced by the next parameter number when the condition is used.
  constexpr std::string_view conditions[] = {"a = ?{}", "b >= ?{}", "c = ?{}"};
  const rodad::store::KeysetDialect dialect{conditions, "(t, id) < (?{}, ?{})", "1=1"};
  rodad::store::KeysetQuery q;
  q.limit = 50;
  // With no filter and no cursor the fallback 1=1 keeps the WHERE clause valid, and the limit
  // takes number 1.
  auto none = rodad::store::keyset_where(q, dialect);
  EXPECT_EQ(none.where, "1=1");
  EXPECT_EQ(none.limit_number, 1);
  ASSERT_EQ(none.values.size(), 1u);
  EXPECT_EQ(std::get<int64_t>(none.values[0]), 50);

  // The first member of a filter is a zero-based index into conditions. Numbers follow the order
  // of the filters, not of the table: index 2 comes first, so c gets ?1 and b gets ?2.
  q.filters = {{2, std::string("x")}, {1, at("2026-03-01T12:00:00Z")}};
  q.after.emplace(at("2026-03-01T13:00:00Z"), "id9");
  auto all = rodad::store::keyset_where(q, dialect);
  EXPECT_EQ(all.where, "c = ?1 AND b >= ?2 AND (t, id) < (?3, ?4)");
  // The cursor takes ?3 for its time and ?4 for its id, leaving ?5 for the limit. The value for ?n
  // sits at values[n - 1], so the id is at index 3.
  EXPECT_EQ(all.limit_number, 5);
  ASSERT_EQ(all.values.size(), 5u);
  EXPECT_EQ(std::get<std::string>(all.values[3]), "id9");
  EXPECT_EQ(std::get<int64_t>(all.values[4]), 50);
}

using TaskError = rodad::errors::RecordErrorOf<rodad::errors::RecordDomain::tasks>;
using ThoughtError = rodad::errors::RecordErrorOf<rodad::errors::RecordDomain::thoughts>;

TEST(RecordStoreErrors, SqliteByExtendedCode) {
  struct Case {
    int code;
    std::string_view code_name;
  };
  const Case cases[] = {
      {SQLITE_CONSTRAINT_FOREIGNKEY, "tasks_conflict"},   {SQLITE_CONSTRAINT_UNIQUE, "tasks_invalid_argument"},
      {SQLITE_CONSTRAINT_PRIMARYKEY, "tasks_invalid_argument"}, {SQLITE_CONSTRAINT_CHECK, "tasks_invalid_argument"},
      {SQLITE_CONSTRAINT_NOTNULL, "tasks_invalid_argument"},    {SQLITE_BUSY, "tasks_backend"},
      {SQLITE_IOERR_WRITE, "tasks_backend"},                  {SQLITE_RANGE, "tasks_backend"},
  };
  for (const auto& c : cases) {
    // Every case carries the same misleading text, so the class can come only from the extended
    // code and never from the words of the message.
    const auto e = rodad::store::record_sqlite_error<TaskError>("step", c.code, "FOREIGN KEY in the text");
    EXPECT_EQ(e.code(), c.code_name) << c.code;
    // Drops the class prefix up to the first colon and blank, leaving the label and the database
    // text.
    EXPECT_EQ(e.message().substr(e.message().find(": ") + 2), "step: FOREIGN KEY in the text");
  }
}

TEST(RecordStoreErrors, PostgresBySqlstate) {
  // The members are the full text, the SQLSTATE and the primary message. The expected results
  // contain the primary message, without the leading ERROR.
  const rodad::store::DbError server{"ERROR: it failed", "23503", "it failed"};
  struct Case {
    std::string sqlstate;
    std::string message;
    std::string_view code;
  };
  const Case cases[] = {
      {"23503", "conflict: label FK: it failed", "thoughts_conflict"},
      {"23505", "conflict: label UNIQUE: it failed", "thoughts_conflict"},
      {"23514", "invalid argument: label CHECK: it failed", "thoughts_invalid_argument"},
      {"23502", "invalid argument: label NOT NULL: it failed", "thoughts_invalid_argument"},
      {"40001", "backend: label: it failed", "thoughts_backend"},
  };
  for (const auto& c : cases) {
    auto e = server;
    e.sqlstate = c.sqlstate;
    const auto mapped = rodad::store::record_pg_error<ThoughtError>("label", e);
    EXPECT_EQ(mapped.message(), c.message);
    EXPECT_EQ(mapped.code(), c.code);
  }
  // With no SQLSTATE and no primary message, the full text is used instead and the failure counts
  // as backend.
  const rodad::store::DbError client{"server closed the connection unexpectedly", ""};
  EXPECT_EQ(rodad::store::record_pg_error<ThoughtError>("label", client).message(),
            "backend: label: server closed the connection unexpectedly");
}

// Continuity records, sequences and the registry name a clash on a key as a conflict like a
// missing referenced row; ceremonies take every constraint failure as the caller's input.
TEST(RecordStoreErrors, SqliteFamiliesReadConstraintsTheirOwnWay) {
  using Continuity = rodad::errors::RecordErrorOf<rodad::errors::RecordDomain::continuity_awareness>;
  using Ceremony = rodad::errors::RecordErrorOf<rodad::errors::RecordDomain::creation_ceremonies>;
  struct Case {
    int code;
    std::string_view keyed;
    std::string_view input;
  };
  // Only the conflicts name the constraint after the label, and a primary key clash is reported as
  // UNIQUE. Codes that are not constraint failures, such as SQLITE_BUSY, are backend in both
  // families.
  const Case cases[] = {
      {SQLITE_CONSTRAINT_FOREIGNKEY, "conflict: step FK: msg", "invalid argument: step: msg"},
      {SQLITE_CONSTRAINT_PRIMARYKEY, "conflict: step UNIQUE: msg", "invalid argument: step: msg"},
      {SQLITE_CONSTRAINT_UNIQUE, "conflict: step UNIQUE: msg", "invalid argument: step: msg"},
      {SQLITE_CONSTRAINT_CHECK, "invalid argument: step: msg", "invalid argument: step: msg"},
      {SQLITE_CONSTRAINT_NOTNULL, "invalid argument: step: msg", "invalid argument: step: msg"},
      {SQLITE_BUSY, "backend: step: msg", "backend: step: msg"},
      {SQLITE_ERROR, "backend: step: msg", "backend: step: msg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rodad::store::record_sqlite_key_error<Continuity>("step", c.code, "msg").message(), c.keyed) << c.code;
    EXPECT_EQ(rodad::store::input_record_sqlite_error<Ceremony>("step", c.code, "msg").message(), c.input) << c.code;
  }
  EXPECT_EQ(rodad::store::record_sqlite_key_error<Continuity>("step", SQLITE_CONSTRAINT_FOREIGNKEY, "m").code(),
            "continuity_awareness_conflict");
}

TEST(RecordStoreErrors, PostgresForeignKeyIsBackendWhereNothingIsReferenced) {
  using rodad::store::ForeignKeyIs;
  rodad::store::DbError fk{"ERROR: it failed", "23503", "it failed"};
  // The extra argument changes the class of a foreign key failure and also drops the FK tag from
  // the message.
  EXPECT_EQ(rodad::store::record_pg_error<ThoughtError>("label", fk, ForeignKeyIs::backend).message(),
            "backend: label: it failed");
  EXPECT_EQ(rodad::store::record_pg_error<ThoughtError>("label", fk, ForeignKeyIs::conflict).message(),
            "conflict: label FK: it failed");
  // The argument affects 23503 alone: a unique violation remains a conflict even when foreign keys
  // are mapped to backend.
  fk.sqlstate = "23505";
  EXPECT_EQ(rodad::store::record_pg_error<ThoughtError>("label", fk, ForeignKeyIs::backend).message(),
            "conflict: label UNIQUE: it failed");
}

}  // namespace
