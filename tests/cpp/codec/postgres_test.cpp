// `pg_column` and the PostgreSQL foreign-key classification against the live test server
// (RODAD_TEST_PG_DSN, default the local "test" database), in temporary tables of one session.
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "codec/pg_column.h"
#include "codec/write_errors.h"
#include "ffi/error_map.h"
#include "fixtures.h"
#include "json/writer.h"

namespace {

using namespace codec_test;
namespace errors = rodad::errors;

// Runs queries on a real server and reads the results back through the pg_column helpers,
// comparing values and error texts. The Postgres fixture opens a connection for each test, so
// session settings and temporary tables end with that test. Its rows and failing helpers check the
// outcome of a statement before handing on a result or a PgFailure. The helper variants read
// columns alike but report failures under the code of their own caller, and fed_pg_insert_error
// then separates bad references from other insert failures.
std::string test_dsn() {
  // A variable that is set but empty counts as unset.
  const char* v = std::getenv("RODAD_TEST_PG_DSN");
  return v && *v ? v : "postgresql://postgres@127.0.0.1:5432/test";
}

// PQfinish is also due after a failed connection attempt, because libpq still returns an object
// that holds the error text.
struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultCloser {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultCloser>;

class Postgres : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_.reset(PQconnectdb(test_dsn().c_str()));
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on an open
    // connection.
    ASSERT_EQ(PQstatus(conn_.get()), CONNECTION_OK) << PQerrorMessage(conn_.get());
    // Drops server notices, which libpq would otherwise print to stderr.
    PQsetNoticeProcessor(conn_.get(), [](void*, const char*) {}, nullptr);
  }

  // Does not look at the status. With several statements in one string, PQexec returns the result
  // of the last one, or of the one that failed.
  Result run(const std::string& sql) { return Result(PQexec(conn_.get(), sql.c_str())); }

  Result rows(const std::string& sql) {
    Result r = run(sql);
    EXPECT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK) << PQresultErrorMessage(r.get());
    return r;
  }

  // The failure must be gathered here, while the result is alive; r is cleared on return and the
  // caller keeps just the PgFailure.
  PgFailure failing(const std::string& sql) {
    Result r = run(sql);
    EXPECT_EQ(PQresultStatus(r.get()), PGRES_FATAL_ERROR) << sql;
    return pg_failure(r.get(), conn_.get());
  }

  std::unique_ptr<PGconn, ConnCloser> conn_;
};

TEST_F(Postgres, EveryValueTypeFromItsColumnTypes) {
  // An offset of +05:45 makes the server print the timestamp as 06:49:05.123456+05:45, so the
  // reader has to apply minutes as well as hours to arrive at 01:04:05.123456 UTC.
  run("SET TimeZone = 'Asia/Kathmandu'");
  Result r = rows(
      R"(SELECT '\x00ff'::bytea AS b, 'x é'::text AS t, 'v'::varchar AS v,)"
      R"( ARRAY['a', 'b c', '', '"q"', 'NULL', 'x\y', '{}']::text[] AS arr, '{}'::text[] AS empty,)"
      R"( '2024-01-02 03:04:05.123456+02'::timestamptz AS ts, '{"b":1,"a":[1E+2,-0]}'::json AS j,)"
      R"( '{"b":1}'::jsonb AS jb, 2147483647::int4 AS i4, 9223372036854775807::int8 AS i8,)"
      R"( 0.1::float8 AS f, 'NaN'::float8 AS nan, true AS yes, NULL::timestamptz AS no_time)");
  // Holds a bare pointer to the result, so r must outlive row.
  const PgRow row{r.get(), 0};
  EXPECT_EQ(pg_column_fed<rodad::crypto::Bytes>(row, "b").value(), (rodad::crypto::Bytes{0x00, 0xFF}));
  EXPECT_EQ(pg_column_fed<std::string>(row, "t").value(), "x é");
  EXPECT_EQ(pg_column_store<std::string>(row, "v").value(), "v");
  // Elements that PostgreSQL quotes or escapes in array text: a space, an empty string, quotes, a
  // backslash, braces, and the word NULL, which must stay a string and not become a null.
  EXPECT_EQ(pg_column_fed<std::vector<std::string>>(row, "arr").value(),
            (std::vector<std::string>{"a", "b c", "", "\"q\"", "NULL", "x\\y", "{}"}));
  EXPECT_TRUE(pg_column_fed<std::vector<std::string>>(row, "empty").value().empty());
  EXPECT_EQ(pg_column_fed<Instant>(row, "ts").value(), at("2024-01-02T01:04:05.123456Z"));
  rodad::json::Writer w;
  w.value(pg_column_fed<rodad::json::Value>(row, "j").value());
  EXPECT_EQ(w.str(), R"({"b":1,"a":[1E+2,-0]})") << "json columns keep their text";
  EXPECT_TRUE(pg_column_fed<rodad::json::Value>(row, "jb").value().is_object());
  EXPECT_EQ(pg_column_fed<std::int32_t>(row, "i4").value(), 2147483647);
  EXPECT_EQ(pg_column_fed<std::int64_t>(row, "i8").value(), 9223372036854775807);
  EXPECT_EQ(pg_column_vidi<std::optional<double>>(row, "f").value(), 0.1);
  // NaN is unequal to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(pg_column_vidi<double>(row, "nan").value()));
  EXPECT_EQ(pg_column_vidi<std::optional<bool>>(row, "yes").value(), true);
  EXPECT_EQ(pg_column_fed<std::optional<Instant>>(row, "no_time").value(), std::nullopt);
  // Positions count from zero: 1 is column t and 2 is column v.
  EXPECT_EQ(pg_column_fed<std::string>(row, 1).value(), "x é");
  EXPECT_EQ(pg_column_fed<std::optional<std::string>>(row, 2).value(), "v");
}

TEST_F(Postgres, TimestamptzTextUnderAnySessionZone) {
  // The server prints timestamptz in the session's zone, so the same instants arrive as different
  // texts. Each must read back to the same value.
  for (const char* zone : {"UTC", "America/St_Johns", "Asia/Kolkata", "Europe/Amsterdam"}) {
    run(std::string("SET TimeZone = '") + zone + "'");
    Result r = rows("SELECT '2024-01-02T03:04:05.5Z'::timestamptz AS now_ish, "
                    "'1900-06-01 12:00:00Z'::timestamptz AS old, '0044-03-15 12:00:00Z'::timestamptz AS ancient, "
                    "'0001-02-29 12:00:00.5Z BC'::timestamptz AS year_zero, "
                    "'4714-11-24 00:00:00Z BC'::timestamptz AS first, "
                    "'294246-12-31 23:59:59.999999Z'::timestamptz AS last, "
                    "'294247-01-01 00:00:00Z'::timestamptz AS beyond");
    const PgRow row{r.get(), 0};
    EXPECT_EQ(pg_column_fed<Instant>(row, "now_ish").value(), at("2024-01-02T03:04:05.5Z")) << zone;
    // Historic zones carry offsets in seconds ("+00:19:32").
    EXPECT_EQ(pg_column_fed<Instant>(row, "old").value(), at("1900-06-01T12:00:00Z")) << zone;
    EXPECT_EQ(pg_column_fed<Instant>(row, "ancient").value(), at("0044-03-15T12:00:00Z")) << zone;
    // PostgreSQL's year 1 BC is the year 0000 in the RFC 3339 text, and it is a leap year, so 29
    // February exists.
    EXPECT_EQ(pg_column_fed<Instant>(row, "year_zero").value(), at("0000-02-29T12:00:00.5Z")) << zone;
    // The earliest and latest instants here are the exact limits of Instant, so both ends must be
    // read without overflow.
    EXPECT_EQ(pg_column_fed<Instant>(row, "first").value(), Instant::min()) << zone;
    EXPECT_EQ(pg_column_fed<Instant>(row, "last").value(), Instant::max()) << zone;
    // Beyond what an Instant holds: refused, not wrapped.
    EXPECT_TRUE(pg_column_fed<Instant>(row, "beyond").error().message().starts_with(
        "backend: decode column beyond: invalid timestamptz text"))
        << zone;
  }
  // An offset ahead of UTC is subtracted: 03:04:05 minus 5:30 is 21:34:05 on the day before. In
  // the next line the negative offset is added, giving 06:34:05.5.
  EXPECT_EQ(parse_pg_timestamptz("2024-01-02 03:04:05+05:30"), at("2024-01-01T21:34:05Z"));
  EXPECT_EQ(parse_pg_timestamptz("2024-01-02 03:04:05.5-03:30"), at("2024-01-02T06:34:05.5Z"));
  // Refused are infinity, a text without an offset, a T in place of the space, and month 13.
  for (const char* bad : {"infinity", "2024-01-02 03:04:05", "2024-01-02T03:04:05+00", "2024-13-02 03:04:05+00"})
    EXPECT_FALSE(parse_pg_timestamptz(bad).has_value()) << bad;
}

TEST_F(Postgres, OutboundAcknowledgementTimeOut) {
  // The first row holds NULL and the second 300, both as bigint.
  Result r = rows("SELECT NULL::bigint AS ack_timeout_seconds UNION ALL SELECT 300");
  // NULL means that no time-out is set and is not an error.
  EXPECT_EQ(read_ack_timeout_seconds({r.get(), 0}).value(), std::nullopt);
  EXPECT_EQ(read_ack_timeout_seconds({r.get(), 1}).value(), 300);
  Result text = rows("SELECT 'soon'::text AS ack_timeout_seconds");
  const auto bad = read_ack_timeout_seconds({text.get(), 0});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), "outbound_backend");
  EXPECT_TRUE(bad.error().message().starts_with("backend: decode column ack_timeout_seconds: ")) << bad.error().message();
  // The reader looks the column up by its fixed name, so a row with a suitable number under
  // another name fails.
  Result other = rows("SELECT 1::bigint AS ttl_seconds");
  EXPECT_TRUE(read_ack_timeout_seconds({other.get(), 0}).error().message().starts_with(
      "backend: decode column ack_timeout_seconds: "));
}

TEST_F(Postgres, FailuresAreTheCallersBackendVariant) {
  Result r = rows("SELECT 5::int8 AS big, NULL::text AS nothing, 'x'::text AS word");
  const PgRow row{r.get(), 0};
  struct Case {
    std::string message;
    std::string expected;
  };
  // Names are matched with their case, so BIG does not find big. The column's type decides before
  // its value: 5 would fit an i32, yet int8 is refused, and the NULL in a text column read as a
  // timestamp is reported as a type error. Three columns have the positions 0 to 2, so 3 is the
  // first one outside.
  const Case cases[] = {
      {pg_column_fed<std::string>(row, "absent").error().message(),
       "backend: decode column absent: no column named \"absent\""},
      {pg_column_fed<std::string>(row, "BIG").error().message(), "backend: decode column BIG: no column named \"BIG\""},
      {pg_column_store<std::int32_t>(row, "big").error().message(),
       "backend: decode column big: cannot read a column of type int8 as i32"},
      {pg_column_fed<Instant>(row, "nothing").error().message(),
       "backend: decode column nothing: cannot read a column of type text as timestamp"},
      {pg_column_fed<std::string>(row, "nothing").error().message(), "backend: decode column nothing: unexpected NULL"},
      {pg_column_fed<std::string>(row, 3).error().message(),
       "backend: decode column 3: no column at position 3 (the row has 3)"},
      {pg_column_blobs<std::string>(row, 3).error().message(),
       "backend: decode column 3: no column at position 3 (the row has 3)"},
      {pg_column_vidi<bool>(row, "word").error().message(),
       "backend: decode column word: cannot read a column of type text as bool"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message, c.expected);
  // The texts are alike across the variants; the code is what tells the callers apart.
  EXPECT_EQ(pg_column_fed<std::string>(row, "absent").error().code(), "federation_backend");
  EXPECT_EQ(pg_column_store<std::int32_t>(row, "big").error().code(), "store_backend");
  EXPECT_EQ(pg_column_vidi<bool>(row, "word").error().code(), "read_backend");
  EXPECT_EQ(pg_column_blobs<std::string>(row, 3).error().code(), "blob_backend");
  // The column that failed above as a plain string is fine as an optional, which turns NULL into
  // nullopt.
  EXPECT_EQ(pg_column_fed<std::optional<std::string>>(row, "nothing").value(), std::nullopt);
}

TEST_F(Postgres, ForeignKeyFailuresClassifiedBySqlstate) {
  // Both tables are temporary, as PostgreSQL lets a temporary table reference only other temporary
  // ones. The status is that of the last INSERT, or of whichever statement failed.
  ASSERT_EQ(PQresultStatus(run("CREATE TEMP TABLE keys (key_id TEXT PRIMARY KEY);"
                               "CREATE TEMP TABLE orgs (attestation_id TEXT PRIMARY KEY,"
                               "  attesting_key_id TEXT NOT NULL REFERENCES keys(key_id));"
                               "INSERT INTO keys VALUES ('k1'); INSERT INTO orgs VALUES ('a1', 'k1');")
                            .get()),
            PGRES_COMMAND_OK);
  const PgFailure fk = failing("INSERT INTO orgs VALUES ('a2', 'nobody')");
  ASSERT_TRUE(fk.server.has_value());
  // 23503 is the SQLSTATE for a foreign key violation, and it decides the classification below.
  EXPECT_EQ(fk.server->sqlstate, "23503");
  const auto inv = fed_pg_insert_error(fk, insert_label::organization);
  EXPECT_EQ(inv.code(), "federation_invalid_argument");
  EXPECT_EQ(inv.message(), "invalid argument: FK constraint violated on organization insert: insert or update on "
                           "table \"orgs\" violates foreign key constraint \"orgs_attesting_key_id_fkey\"");
  // A missing parent row is the caller's mistake and becomes a ValueError in Python; the back-end
  // failure below becomes a RuntimeError.
  EXPECT_EQ(rodad::ffi::federation_error_to_python(FederationError(inv), false).exception.cls,
            rodad::ffi::PyErrClass::ValueError);

  // The key k1 exists and a1 is taken, so just the primary key is violated.
  const PgFailure unique = failing("INSERT INTO orgs VALUES ('a1', 'k1')");
  const auto be = fed_pg_insert_error(unique, insert_label::organization);
  EXPECT_EQ(be.code(), "federation_backend");
  EXPECT_EQ(be.message(), "backend: insert organization: duplicate key value violates unique constraint \"orgs_pkey\"");
  EXPECT_EQ(rodad::ffi::federation_error_to_python(FederationError(be), false).exception.cls,
            rodad::ffi::PyErrClass::RuntimeError);

  // A failure that never reached a server: the client's whole text, back-end.
  std::unique_ptr<PGconn, ConnCloser> dead(PQconnectdb("postgresql://postgres@127.0.0.1:1/x"));
  // There is no result to inspect, so the text has to come from the connection, which must still
  // be open as an object at this point.
  const PgFailure down = pg_failure(nullptr, dead.get());
  EXPECT_FALSE(down.server.has_value());
  const auto lost = fed_pg_insert_error(down, insert_label::partner_record);
  EXPECT_EQ(lost.code(), "federation_backend");
  // Compares the start alone, as the rest of the text depends on the system.
  EXPECT_TRUE(lost.message().starts_with("backend: insert partner_record: connection to server at")) << lost.message();
}

}  // namespace
