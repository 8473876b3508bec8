// The steps every agent-record store (tasks, tickets, scheduled tasks, deferral reports, feedback
// mappings and the other record families) takes the same way, written once: naming a failed
// SQLite step, the write transaction that rolls back whatever its body leaves open, reading every
// row of a result, the single-attempt pool checkout, and the optional parameters of both
// dialects. E is always the family's record error (errors::RecordErrorOf<...>).
//
// Thread-safety: pure functions and templates; the connections and statements they are given
// belong to the calling operation.
#pragma once

#include <libpq-fe.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/time.h"
#include "store/commit_outcome.h"
#include "store/keyset.h"
#include "store/pg_statement.h"
#include "store/postgres_pool.h"
#include "store/record_errors.h"
#include "store/sqlite_backend.h"
#include "store/sqlite_conn.h"

namespace rodad::store {

// A failed SQLite step of a record store: its label and SQLite's text (the connection's last
// message unless one is given), classified by the extended result code, by default as
// record_sqlite_error does; a family that reads constraints its own way names its classifier.
template <class E>
using SqliteClassifier = E (*)(std::string_view, int, std::string_view);

template <class E, SqliteClassifier<E> Classify = &record_sqlite_error<E>>
struct RecordSqliteError {
  E operator()(std::string_view label, const SqliteConn& conn) const {
    return Classify(label, conn.errcode(), conn.errmsg());
  }
  E operator()(std::string_view label, const SqliteConn& conn, std::string_view text) const {
    return Classify(label, conn.errcode(), text);
  }
};
template <class E, SqliteClassifier<E> Classify = &record_sqlite_error<E>>
inline constexpr RecordSqliteError<E, Classify> record_sqlite_error_of{};

// Runs `body` inside BEGIN IMMEDIATE, which takes the write lock before the first read, so what
// a body reads is what it then writes over or answers, in this process or another. Whatever the
// body leaves open (a failure, a failed COMMIT) is rolled back: the shared connection is handed
// on outside any transaction.
template <class Body>
auto in_write_transaction(SqliteConn& conn, std::string_view begin_label, Body body) -> decltype(body()) {
  using E = typename decltype(body())::error_type;
  return immediate_transaction(
      conn, [&](const std::string& text) { return record_sqlite_error_of<E>(begin_label, conn, text); }, body);
}

// COMMIT, failing under `label`.
template <class E, SqliteClassifier<E> Classify = &record_sqlite_error<E>>
std::expected<void, E> sqlite_commit(SqliteConn& conn, std::string_view label) {
  if (auto c = conn.exec("COMMIT"); !c)
    return std::unexpected(record_sqlite_error_of<E, Classify>(label, conn, c.error()));
  return {};
}

// Runs a bound write statement to its end: whether it changed a row, or its failure under `label`.
template <class E, SqliteClassifier<E> Classify = &record_sqlite_error<E>>
std::expected<bool, E> sqlite_changed(SqliteConn& conn, SqliteStmt& stmt, std::string_view label) {
  if (stmt.step() != SQLITE_DONE) return std::unexpected(record_sqlite_error_of<E, Classify>(label, conn));
  return conn.changes() > 0;
}

// Prepares `sql`, binds it (`bind`) and runs it to its end: whether it changed a row. Preparing
// and stepping fail under `label`.
template <class E, SqliteClassifier<E> Classify = &record_sqlite_error<E>, class Bind>
std::expected<bool, E> sqlite_change(SqliteConn& conn, std::string_view sql, std::string_view label, Bind bind) {
  auto stmt = SqliteStmt::prepare(conn, sql);
  if (!stmt) return std::unexpected(record_sqlite_error_of<E, Classify>(label, conn, stmt.error()));
  bind(*stmt);
  return sqlite_changed<E, Classify>(conn, *stmt, label);
}

// The first row of `sql` through `read`, none when there is no row; `bind` binds the statement.
// Preparing and stepping fail under `label`; a row that does not read keeps the reader's error.
template <class T, class E, SqliteClassifier<E> Classify = &record_sqlite_error<E>, class Bind, class Read>
std::expected<std::optional<T>, E> sqlite_first(SqliteConn& conn, std::string_view sql, std::string_view label,
                                                Bind bind, Read read) {
  constexpr const auto& failed = record_sqlite_error_of<E, Classify>;
  auto stmt = SqliteStmt::prepare(conn, sql);
  if (!stmt) return std::unexpected(failed(label, conn, stmt.error()));
  bind(*stmt);
  const int rc = stmt->step();
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) return std::unexpected(failed(label, conn));
  auto row = read(*stmt);
  if (!row) return std::unexpected(std::move(row.error()));
  return std::move(*row);
}

// Every row of a prepared, bound statement through `read` (a row to std::expected<T, E>); the
// first row that does not read keeps the reader's error, a failed step fails under `row_label`.
template <class T, class E, SqliteClassifier<E> Classify = &record_sqlite_error<E>, class Read>
std::expected<std::vector<T>, E> sqlite_rows(SqliteConn& conn, SqliteStmt& stmt, std::string_view row_label,
                                             Read read) {
  std::vector<T> rows;
  int rc;
  while ((rc = stmt.step()) == SQLITE_ROW) {
    auto row = read(stmt);
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
  if (rc != SQLITE_DONE) return std::unexpected(record_sqlite_error_of<E, Classify>(row_label, conn));
  return rows;
}

// The text a SQLite time column keeps, none for an absent time.
inline std::optional<std::string> sqlite_time_column(const std::optional<time::Instant>& t) {
  if (!t) return std::nullopt;
  return sqlite_time_text(*t);
}

// One client with the pool's own single checkout; a failure is the back-end error "pool: {}".
template <class E>
std::expected<PooledClient, E> record_checkout(PostgresPool& pool) {
  auto client = pool.get();
  if (!client) return std::unexpected(E(errors::record::Backend{fmt::format("pool: {}", client.error())}));
  return std::move(*client);
}

// The failure of a statement that carried a record write's commit (a COMMIT, or a write that
// commits by itself): the lost commit's, which says the write may be stored, when the server never
// answered; else `failed`'s reading of it under `label`.
template <class Failed>
auto pg_commit_error(std::string_view label, const DbError& e, PgConn& conn, Failed failed)
    -> decltype(failed(label, e)) {
  using E = decltype(failed(label, e));
  if (pg_commit_unanswered(e, conn.get())) return E(errors::record::Backend{lost_commit_text(label, e.text())});
  return failed(label, e);
}

// One write statement outside a transaction on `conn`: its result, or its failure as
// pg_commit_error reads it under `label` (the statement commits by itself: without the server's
// answer, it may have).
template <class Failed>
auto pg_write(PgConn& conn, const char* sql, const PgParams& params, std::string_view label, Failed failed)
    -> std::expected<PgResult, decltype(failed(label, std::declval<const DbError&>()))> {
  auto result = pg_execute(conn, sql, params);
  if (!result) return std::unexpected(pg_commit_error(label, result.error(), conn, failed));
  return std::move(*result);
}

// One statement on a client of its own (the single checkout): whether it changed a row, or its
// failure through `failed`, the family's reading of a PostgreSQL error, under `label`.
template <class E, class Failed>
std::expected<bool, E> pg_changed(PostgresPool& pool, const char* sql, const PgParams& params, std::string_view label,
                                  Failed failed) {
  auto client = record_checkout<E>(pool);
  if (!client) return std::unexpected(std::move(client.error()));
  auto result = pg_write(**client, sql, params, label, failed);
  if (!result) return std::unexpected(std::move(result.error()));
  return pg_affected_rows(result->get()) > 0;
}

// Every row of a result through `read` (a (result, row number) pair to std::expected<T, E>); the
// first row that does not read keeps the reader's error.
template <class T, class E, class Read>
std::expected<std::vector<T>, E> pg_rows(const PgResult& result, Read read) {
  std::vector<T> rows;
  rows.reserve(static_cast<size_t>(PQntuples(result.get())));
  for (int i = 0; i < PQntuples(result.get()); ++i) {
    auto row = read(result.get(), i);
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
  return rows;
}

// Every row one statement gives on a client of its own (the single checkout), through `read` as
// pg_rows reads them; a failed statement goes through `failed` under `label`.
template <class T, class E, class Failed, class Read>
std::expected<std::vector<T>, E> pg_select(PostgresPool& pool, const char* sql, const PgParams& params,
                                           std::string_view label, Failed failed, Read read) {
  auto client = record_checkout<E>(pool);
  if (!client) return std::unexpected(std::move(client.error()));
  auto result = pg_execute(**client, sql, params);
  if (!result) return std::unexpected(failed(label, result.error()));
  return pg_rows<T, E>(*result, read);
}

// Optional parameters, SQL NULL of the column's type when absent.
inline PgParams& pg_optional_text(PgParams& p, const std::optional<std::string>& v) {
  return v ? p.text(*v) : p.null();
}
inline PgParams& pg_optional_time(PgParams& p, const std::optional<time::Instant>& v) {
  return v ? p.text(pg_time_text(*v), pg_type::timestamptz) : p.null(pg_type::timestamptz);
}
// A JSON member already encoded as its column text (absent when the member is).
inline PgParams& pg_optional_jsonb(PgParams& p, const std::optional<std::string>& text) {
  return text ? p.text(*text, pg_type::jsonb) : p.null(pg_type::jsonb);
}
// The same for a json column, which keeps the text as given (number text, repeated keys).
inline PgParams& pg_optional_json(PgParams& p, const std::optional<std::string>& text) {
  return text ? p.text(*text, pg_type::json) : p.null(pg_type::json);
}

}  // namespace rodad::store
