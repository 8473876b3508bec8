/*
 * Gathers a statement's parameters as typed text or raw bytes, then runs the statement once or as
 * a prepared statement kept by the session. The setters fill parallel lists in a PgParams, a NUL
 * check runs over them, and PgStatementValues exposes them to libpq as arrays. Prepared runs share
 * the connection's register of names, which must match what the server holds: an entry is added
 * before the server prepares it and removed when that fails or the statement is lost.
 */
#include "store/pg_statement.h"
#include "store/statement_count.h"
#include "store/commit_outcome.h"

#include <cstdlib>

#include <fmt/format.h>

namespace rodad::store {

// The four lists grow together, so index i means the same parameter in each and parameter $1 is
// index 0.
PgParams& PgParams::push(std::string value, Oid type, bool is_null, bool binary) {
  values_.push_back(std::move(value));
  null_.push_back(is_null);
  binary_.push_back(binary);
  types_.push_back(type);
  return *this;
}

std::string pg_timestamptz_text(std::string_view v) {
  if (v.starts_with('+')) return std::string(v.substr(1));
  const bool signed_year = v.starts_with('-');
  if (!signed_year && !v.starts_with("0000-")) return std::string(v);
  size_t i = signed_year ? 1 : 0;
  std::int64_t year = 0;
  // Stops at the hyphen before the month; the bound of 12 characters keeps the year far from
  // overflowing 64 bits.
  for (; i < v.size() && i < 12 && v[i] >= '0' && v[i] <= '9'; ++i) year = year * 10 + (v[i] - '0');
  // Years before 1 shift by one: "-0044-03-15" gives 44 + 1, so "0045-03-15 BC", and "0000-01-01"
  // gives "0001-01-01 BC".
  return fmt::format("{:04}{} BC", (signed_year ? year : -year) + 1, v.substr(i));
}

namespace {

bool succeeded(const PgResult& r) {
  // libpq can return no result at all, for instance when out of memory; that counts as a failure.
  const auto status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

}  // namespace

PgParams& PgParams::text(std::string_view value, Oid type) {
  // Only a parameter declared timestamptz is rewritten; a time bound with type 0 goes out as
  // given.
  if (type == pg_type::timestamptz) return push(pg_timestamptz_text(value), type, false);
  return push(std::string(value), type, false);
}

PgParams& PgParams::integer(int64_t value, Oid type) { return push(std::to_string(value), type, false); }

PgParams& PgParams::real(double value) { return push(fmt::format("{}", value), pg_type::float8, false); }

PgParams& PgParams::boolean(bool value) { return push(value ? "true" : "false", pg_type::boolean, false); }

PgParams& PgParams::null(Oid type) { return push({}, type, true); }

PgParams& PgParams::text_array(const std::vector<std::string>& items) {
  std::string literal = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) literal += ',';
    literal += '"';
    for (char c : items[i]) {
      // Inside quotes only these two characters need escaping: the item a"b,c becomes "a\"b,c" and
      // remains one element.
      if (c == '"' || c == '\\') literal += '\\';
      literal += c;
    }
    literal += '"';
  }
  literal += '}';
  return push(std::move(literal), pg_type::text_array, false);
}

PgParams& PgParams::bytes(std::span<const std::uint8_t> value, Oid type) {
  return push(std::string(value.begin(), value.end()), type, false, true);
}

std::optional<size_t> PgParams::first_with_nul() const {
  for (size_t i = 0; i < values_.size(); ++i)
    if (!null_[i] && !binary_[i] && values_[i].find('\0') != std::string::npos) return i + 1;
  return std::nullopt;
}

DbError pg_nul_refusal(size_t parameter) {
  return DbError{fmt::format("parameter ${} holds a NUL byte, which PostgreSQL text cannot carry", parameter), {}};
}

PgStatementValues::PgStatementValues(const PgParams& params)
    : count(static_cast<int>(params.size())),
      types(params.types_.data()),
      values(params.size()),
      lengths(params.size()),
      formats(params.size()) {
  for (size_t i = 0; i < params.size(); ++i) {
    // A null pointer is SQL NULL, whereas an empty string still points at its terminator and stays
    // an empty value.
    values[i] = params.null_[i] ? nullptr : params.values_[i].c_str();
    lengths[i] = static_cast<int>(params.values_[i].size());
    formats[i] = params.binary_[i] ? 1 : 0;
  }
}

std::expected<PgResult, DbError> pg_execute(PgConn& conn, const char* sql, const PgParams& params) {
  if (auto bad = params.first_with_nul()) return std::unexpected(pg_nul_refusal(*bad));
  const PgStatementValues p(params);
  // Read before the run, since the statement itself may change the transaction state.
  const bool in_transaction = pg_in_transaction(conn.get());
  count_statement();
  PgResult r(PQexecParams(conn.get(), sql, p.count, p.types, p.values.data(), p.lengths.data(), p.formats.data(), 0));
  if (succeeded(r)) return r;
  DbError e = pg_result_error(r.get(), conn.get());
  pg_mark_unanswered_commit(e, sql, in_transaction, conn.get());
  return std::unexpected(std::move(e));
}

PgPrepared pg_prepared(PgConn& conn, const char* sql, const PgStatementValues& values) {
  PgPreparedNames& names = conn.prepared();
  // One text may be bound with other parameter types elsewhere; each pairing is its own statement.
  std::string key(sql);
  // The SQL is a C string, so the first NUL in the key marks where the text ends and the type OIDs
  // begin.
  key.push_back('\0');
  key.append(reinterpret_cast<const char*>(values.types), static_cast<size_t>(values.count) * sizeof(Oid));
  if (auto it = names.by_key.find(key); it != names.by_key.end()) return {it->first, it->second, false};
  // The counter only rises, so a forgotten statement that the server still holds cannot clash with
  // its replacement's name.
  auto [it, added] = names.by_key.emplace(std::move(key), fmt::format("rodad_{}", ++names.issued));
  return {it->first, it->second, true};
}

// The key is taken by value because callers pass a reference into the very entry being erased;
// their PgPrepared references dangle afterwards.
void pg_forget_prepared(PgConn& conn, std::string key) { conn.prepared().by_key.erase(key); }

bool pg_prepared_lost(const DbError& e) {
  // 26000: no such prepared statement; 0A000: "cached plan must not change result type", the one
  // refusal a statement that ran before can meet once the schema under it changed.
  return e.sqlstate == "26000" || e.sqlstate == "0A000";
}

std::expected<PgResult, DbError> pg_execute_prepared(PgConn& conn, const char* sql, const PgParams& params) {
  if (auto bad = params.first_with_nul()) return std::unexpected(pg_nul_refusal(*bad));
  const PgStatementValues p(params);
  const bool may_rerun = conn.idle();
  // Only a lost statement outside a transaction loops: runs 1 to 7 are prepared, run 8 is
  // one-shot.
  for (int run = 1;; ++run) {
    // A schema that keeps changing can outrun every preparation; the last run is the one-shot form,
    // which holds the tables it reads from its parse to its end, so no change can come between.
    if (run == kPreparedRuns) return pg_execute(conn, sql, params);
    const PgPrepared statement = pg_prepared(conn, sql, p);
    if (statement.fresh) {
      PgResult made(PQprepare(conn.get(), statement.name.c_str(), sql, p.count, p.types));
      if (!succeeded(made)) {
        DbError e = pg_result_error(made.get(), conn.get());
        // Left registered, the next call would find it not fresh and execute a name the server
        // never prepared.
        pg_forget_prepared(conn, statement.key);
        return std::unexpected(std::move(e));
      }
    }
    count_statement();
    PgResult r(PQexecPrepared(conn.get(), statement.name.c_str(), p.count, p.values.data(), p.lengths.data(),
                              p.formats.data(), 0));
    if (succeeded(r)) return r;
    DbError e = pg_result_error(r.get(), conn.get());
    pg_mark_unanswered_commit(e, sql, !may_rerun, conn.get());
    if (!pg_prepared_lost(e)) return std::unexpected(std::move(e));
    // Forgotten before the transaction check, so a later call prepares it anew even when this one
    // may not rerun.
    pg_forget_prepared(conn, statement.key);
    if (!may_rerun) return std::unexpected(std::move(e));
  }
}

uint64_t pg_affected_rows(const PGresult* result) {
  const char* n = PQcmdTuples(const_cast<PGresult*>(result));
  return n && *n ? std::strtoull(n, nullptr, 10) : 0;
}

}  // namespace rodad::store
