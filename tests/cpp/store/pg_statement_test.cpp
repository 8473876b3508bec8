// Typed parameters and binary results against the live test server (RODAD_TEST_PG_DSN, default
// the local "test" database).
#include <gtest/gtest.h>

#include <cstdlib>

#include "store/pg_statement.h"

namespace rodad::store {
namespace {

std::string test_dsn() {
  const char* v = std::getenv("RODAD_TEST_PG_DSN");
  // The null test comes first because getenv returns null for an unset name; a variable set to an
  // empty value falls back to the local default too.
  return v && *v ? v : "postgresql://postgres@127.0.0.1:5432/test";
}

// gtest builds a new fixture for each test, so each runs in a session of its own, and the TEMP
// tables and the SET TimeZone below do not reach the next test. The class also hides the store's
// type of the same name, which is why the pipeline tests spell out ::rodad::store::PgStatement.
class PgStatement : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = PgConn::connect(test_dsn());
    // A fatal failure here makes gtest skip the test body, so the tests can use conn without
    // checking it.
    ASSERT_TRUE(c) << c.error();
    conn = std::move(*c);
  }
  PgConn conn;
};

TEST_F(PgStatement, BindsTypedParametersAndNulls) {
  PgParams p;
  // Each call appends the next parameter, from $1 to $6. 0.1 has no exact binary form, so the
  // comparison with 0.1::float8 holds only if the same double reaches the server.
  p.text("a").integer(-3, pg_type::int8).real(0.1).text("2024-05-06T07:08:09.123456+00:00", pg_type::timestamptz)
      .null(pg_type::int8).integer(7, pg_type::int4);
  auto r = pg_execute(conn,
                      "SELECT $1 AS t, pg_typeof($2)::text AS i, $3 = 0.1::float8 AS exact, "
                      "$4 = '2024-05-06 07:08:09.123456+00'::timestamptz AS ts, $5 IS NULL AS nul, "
                      "pg_typeof($6)::text AS i4", p);
  ASSERT_TRUE(r) << r.error().message;
  const auto cell = [&](int col) { return std::string(PQgetvalue(r->get(), 0, col)); };
  EXPECT_EQ(cell(0), "a");
  EXPECT_EQ(cell(1), "bigint");
  EXPECT_EQ(cell(2), "t") << "the double went through its text unchanged";
  EXPECT_EQ(cell(3), "t");
  EXPECT_EQ(cell(4), "t");
  EXPECT_EQ(cell(5), "integer");
}

TEST_F(PgStatement, TimestamptzTextsOfAnyYearArriveAsTheSameInstant) {
  // The cast to text renders an instant in the session's time zone, so the +00 in the expected
  // texts needs UTC set first.
  ASSERT_TRUE(conn.exec("SET TimeZone = 'UTC'"));
  // RFC 3339 years count through zero while PostgreSQL shows years BC, so a year y at or below
  // zero is shown as 1 - y BC: 0000 becomes 0001 BC and -4713 becomes 4714 BC, whose November 24
  // is the earliest day timestamptz can hold.
  struct Case {
    const char* rfc3339;
    const char* shown;
  };
  // PostgreSQL reads neither a signed year nor the year 0 of RFC 3339 texts.
  for (const auto& [text, shown] : {Case{"0001-01-01T00:00:00Z", "0001-01-01 00:00:00+00"},
                                    Case{"9999-12-31T23:59:59.999999Z", "9999-12-31 23:59:59.999999+00"},
                                    Case{"+10000-01-01T00:00:00Z", "10000-01-01 00:00:00+00"},
                                    Case{"+294246-12-31T23:59:59.999999Z", "294246-12-31 23:59:59.999999+00"},
                                    Case{"0000-02-29T12:00:00.5Z", "0001-02-29 12:00:00.5+00 BC"},
                                    Case{"-0001-12-31T23:59:59+00:00", "0002-12-31 23:59:59+00 BC"},
                                    Case{"-4713-11-24T00:00:00Z", "4714-11-24 00:00:00+00 BC"}}) {
    auto r = pg_execute(conn, "SELECT $1::text", PgParams().text(text, pg_type::timestamptz));
    ASSERT_TRUE(r) << text << ": " << r.error().message;
    EXPECT_EQ(std::string(PQgetvalue(r->get(), 0, 0)), shown) << text;
  }
  // An untyped parameter is passed as it stands.
  auto r = pg_execute(conn, "SELECT $1::text", PgParams().text("+10000-01-01T00:00:00Z"));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(PQgetvalue(r->get(), 0, 0)), "+10000-01-01T00:00:00Z");
}

TEST_F(PgStatement, RefusesNulBeforeSendingAndCountsAffectedRows) {
  ASSERT_TRUE(conn.exec("CREATE TEMP TABLE t (k text)"));
  // The explicit length 3 keeps the NUL; built from the literal alone, the string would end after
  // "a" and nothing would be refused.
  auto refused = pg_execute(conn, "INSERT INTO t VALUES ($1), ($2)", PgParams().text("ok").text(std::string("a\0b", 3)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "parameter $2 holds a NUL byte, which PostgreSQL text cannot carry");
  auto inserted = pg_execute(conn, "INSERT INTO t VALUES ($1), ($2)", PgParams().text("a").text("b"));
  ASSERT_TRUE(inserted);
  EXPECT_EQ(pg_affected_rows(inserted->get()), 2u);
  auto failed = pg_execute(conn, "INSERT INTO nowhere VALUES (1)");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().sqlstate, "42P01");
  EXPECT_EQ(failed.error().primary, "relation \"nowhere\" does not exist");
}

TEST_F(PgStatement, BinaryBytesArriveWholeBesideTexts) {
  // NUL is refused in a text but is just a byte of a binary parameter, alone or in a pipeline.
  const std::uint8_t raw[] = {0x00, 0xff, 0x00, 0x41};
  PgParams p;
  p.bytes(raw, pg_type::bytea).text("tail", pg_type::text);
  EXPECT_FALSE(p.first_with_nul());
  // length of a bytea counts bytes. The first byte is zero, so a value measured as a C string
  // would arrive with length 0, not 4.
  const char* sql = "SELECT length($1), encode($1, 'hex'), $2";
  auto r = pg_execute(conn, sql, p);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(std::string(PQgetvalue(r->get(), 0, 0)), "4");
  EXPECT_EQ(std::string(PQgetvalue(r->get(), 0, 1)), "00ff0041");
  EXPECT_EQ(std::string(PQgetvalue(r->get(), 0, 2)), "tail");
  // The entry holds a pointer to p, so p has to live until pg_pipeline returns; pg_execute left
  // its values in place, and they are sent a second time.
  const ::rodad::store::PgStatement statements[] = {{sql, &p}};
  auto piped = pg_pipeline(conn, statements);
  ASSERT_TRUE(piped) << piped.error().message;
  EXPECT_EQ(std::string(PQgetvalue((*piped)[0].get(), 0, 1)), "00ff0041");
}

TEST_F(PgStatement, TextArraysArriveElementForElement) {
  // Apart from the plain one, these items break in an unquoted array literal: the empty text, the
  // word NULL, a separator, braces, quotes, a backslash, and outer blanks, which PostgreSQL trims.
  const std::vector<std::string> items = {"plain", "", "NULL", "a,b", "{x}", "say \"hi\"", "back\\slash", " pad "};
  PgParams p;
  p.text_array(items).text_array({});
  // Array subscripts start at 1, so [3] is the text NULL. cardinality yields 0 for an empty array,
  // where array_length would yield NULL.
  auto r = pg_execute(conn,
                      "SELECT array_length($1::text[], 1) AS n, ($1::text[])[3] IS NULL AS null_element, "
                      "array_to_json($1::text[])::text AS items, cardinality($2::text[]) AS empty",
                      p);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(std::string(PQgetvalue(r->get(), 0, 0)), "8");
  EXPECT_EQ(std::string(PQgetvalue(r->get(), 0, 1)), "f") << "the text NULL stays a text";
  EXPECT_EQ(std::string(PQgetvalue(r->get(), 0, 2)),
            R"(["plain","","NULL","a,b","{x}","say \"hi\"","back\\slash"," pad "])");
  EXPECT_EQ(std::string(PQgetvalue(r->get(), 0, 3)), "0");
}

TEST_F(PgStatement, APipelineAnswersInOrderInsideOneTransaction) {
  PgParams p;
  p.integer(41, pg_type::int8);
  const ::rodad::store::PgStatement statements[] = {{"START TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY"},
                                          {"SELECT $1 + 1 AS n", &p},
                                          {"SELECT current_setting('transaction_isolation') AS iso"},
                                          {"COMMIT"}};
  auto r = pg_pipeline(conn, statements);
  ASSERT_TRUE(r) << r.error().message;
  // Statements that return no rows have a result too, so the two SELECTs sit at index 1 and 2.
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ(std::string(PQgetvalue((*r)[1].get(), 0, 0)), "42");
  EXPECT_EQ(std::string(PQgetvalue((*r)[2].get(), 0, 0)), "repeatable read");
  EXPECT_TRUE(conn.idle()) << "the pipeline's COMMIT ended the transaction";
  // The connection is back in its ordinary mode: a plain statement runs.
  auto after = pg_execute(conn, "SELECT 1");
  EXPECT_TRUE(after) << after.error().message;
}

TEST_F(PgStatement, APipelineStopsAtTheFirstFailure) {
  ASSERT_TRUE(conn.exec("CREATE TEMP TABLE piped (k int)"));
  const ::rodad::store::PgStatement statements[] = {{"BEGIN"},
                                          {"INSERT INTO piped VALUES (1)"},
                                          {"INSERT INTO nowhere VALUES (1)"},
                                          {"INSERT INTO piped VALUES (2)"}};
  auto r = pg_pipeline(conn, statements);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sqlstate, "42P01");
  EXPECT_EQ(r.error().primary, "relation \"nowhere\" does not exist");
  EXPECT_FALSE(conn.idle()) << "the failure left the transaction aborted, as a single statement would";
  // An aborted transaction refuses other statements until it is ended. The rollback also takes
  // back the first INSERT, hence the count of 0; piped itself was created before BEGIN and stays.
  ASSERT_TRUE(conn.exec("ROLLBACK"));
  auto rows = pg_execute(conn, "SELECT count(*) FROM piped");
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(std::string(PQgetvalue(rows->get(), 0, 0)), "0");

  PgParams nul;
  nul.text(std::string("a\0b", 3));
  const ::rodad::store::PgStatement refused[] = {{"SELECT 1"}, {"SELECT $1::text", &nul}};
  // One bad text refuses the whole pipeline, and $1 in the message counts within its own
  // statement, not across the two.
  auto none = pg_pipeline(conn, refused);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "parameter $1 holds a NUL byte, which PostgreSQL text cannot carry");
}

}  // namespace
}  // namespace rodad::store
