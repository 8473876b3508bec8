// Statements with typed parameters: each parameter travels as text with the type the statement
// should read it as (0 lets the server infer it from its place), or as SQL NULL. libpq takes the
// texts as C strings, so one that holds a NUL byte would arrive cut short: such a statement is
// refused before it is sent. Results come back in the text format that codec/pg_column.h reads.
//
// Thread-safety: values used by one thread at a time, like the PgConn they run on.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/pg_conn.h"

namespace rodad::store {

// Type OIDs of the built-in types parameters are bound as.
namespace pg_type {
inline constexpr Oid boolean = 16;
inline constexpr Oid bytea = 17;
inline constexpr Oid int8 = 20;
inline constexpr Oid int4 = 23;
inline constexpr Oid text = 25;
inline constexpr Oid float8 = 701;
inline constexpr Oid timestamptz = 1184;
inline constexpr Oid uuid = 2950;
inline constexpr Oid json = 114;
inline constexpr Oid jsonb = 3802;
inline constexpr Oid text_array = 1009;
}  // namespace pg_type

// An RFC 3339 time in the text PostgreSQL reads as timestamptz, in a parameter, an array literal
// or a cast alike: a year above 9999 without its plus sign, a year before 1 as a year before Christ
// (year 0 is 1 BC); the years 0001 to 9999 pass as they are.
std::string pg_timestamptz_text(std::string_view rfc3339);

class PgParams {
 public:
  PgParams& text(std::string_view value, Oid type = 0);
  PgParams& integer(int64_t value, Oid type = 0);
  // Shortest text that reads back as the same double.
  PgParams& real(double value);
  PgParams& boolean(bool value);
  PgParams& null(Oid type = 0);
  // A text[] whose every element is quoted, so no element can split or end the literal.
  PgParams& text_array(const std::vector<std::string>& items);
  // Raw bytes in the binary format of `type` (bytea: the bytes themselves), spared the hex text
  // form at both ends; they may hold NUL.
  PgParams& bytes(std::span<const std::uint8_t> value, Oid type);

  size_t size() const { return values_.size(); }
  // The 1-based number of the first text parameter that holds a NUL byte.
  std::optional<size_t> first_with_nul() const;

 private:
  friend struct PgStatementValues;
  PgParams& push(std::string value, Oid type, bool is_null, bool binary = false);
  std::vector<std::string> values_;
  std::vector<bool> null_;
  std::vector<bool> binary_;
  std::vector<Oid> types_;
};

// The arrays libpq reads a statement's parameters from; they point into the PgParams, which must
// outlive them.
struct PgStatementValues {
  explicit PgStatementValues(const PgParams& params);
  int count;
  const Oid* types;
  std::vector<const char*> values;  // null for SQL NULL
  std::vector<int> lengths;
  std::vector<int> formats;  // 1 for binary
};

// The refusal of a statement whose text parameter number `parameter` (1-based) holds a NUL byte.
DbError pg_nul_refusal(size_t parameter);

// Runs one statement (extended protocol, unnamed statement).
std::expected<PgResult, DbError> pg_execute(PgConn& conn, const char* sql, const PgParams& params = {});

// Runs one statement as a prepared statement of the connection's session: prepared on its first
// use there, then run by name, so the server parses and plans its text once per session rather
// than on every call (a plan made for no particular parameter values may serve later runs: only
// texts whose plan does not hinge on the values belong here). Only texts the code holds fixed
// belong here, never text built from data: the session keeps each one it is given.
//
// A statement the session has lost (DEALLOCATE, DISCARD) or whose kept plan no longer fits the
// schema (a migration changed a column it returns) is forgotten and prepared afresh: at once when
// the connection was outside a transaction, where the failed run changed nothing; inside one the
// failure is the caller's, as any failure in a transaction is, and the next run prepares it anew.
std::expected<PgResult, DbError> pg_execute_prepared(PgConn& conn, const char* sql, const PgParams& params = {});

// One statement of a pipeline; the parameters must outlive the call. A prepared one runs as
// pg_execute_prepared would (its preparation travels in the same batch).
struct PgStatement {
  const char* sql;
  const PgParams* params = nullptr;
  bool prepared = false;
};

// The session's prepared statement for `sql` with the parameter types of `values`, registered on
// first ask: `fresh` means it is not prepared yet and the caller prepares it under `name` (and
// forgets it if that fails). The references hold until the session forgets the statement.
struct PgPrepared {
  const std::string& key;
  const std::string& name;
  bool fresh;
};
PgPrepared pg_prepared(PgConn& conn, const char* sql, const PgStatementValues& values);
void pg_forget_prepared(PgConn& conn, std::string key);
// Whether a prepared statement failed because the session no longer holds it as it was prepared.
bool pg_prepared_lost(const DbError& e);
// How often a run outside a transaction is tried while its statement keeps being lost: schema
// changes in quick succession can stale the plan prepared afresh too, before it runs. The last of
// these runs goes in the one-shot (unnamed) form, which no schema change can come in the middle of.
inline constexpr int kPreparedRuns = 8;

// Sends the statements together and then reads their results (a PgPipeline of one batch,
// store/pg_pipeline.h): one round trip for all of them, where one pg_execute each would wait for
// every answer in turn. The results come back in order;
// the first statement that fails is the error, and the statements after it are not run. Inside a
// transaction a failure leaves it aborted, as pg_execute would. A batch begun outside a
// transaction that failed on a prepared statement the session lost, before any statement of it
// committed, is rolled back and run again, as pg_execute_prepared reruns.
std::expected<std::vector<PgResult>, DbError> pg_pipeline(PgConn& conn, std::span<const PgStatement> statements);

// Rows an INSERT, UPDATE or DELETE reported; 0 for other commands.
uint64_t pg_affected_rows(const PGresult* result);

}  // namespace rodad::store
