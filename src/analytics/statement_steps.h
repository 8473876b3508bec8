// The steps every analytic read takes on each back-end: run one statement with its values and
// hand each row to a reader (SQLite), take one pooled client and run one statement (PostgreSQL),
// and turn a column failure into the read error of the step's label. Shared by the trace
// analytics and the scoring reads so that both report failures alike.
//
// Thread-safety: the SQLite helpers run under the connection lock their caller holds; the
// PostgreSQL helpers use the one client their caller took.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/sqlite_row.h"
#include "common/time.h"
#include "errors/read_error.h"
#include "scope/scope.h"
#include "store/pg_statement.h"
#include "store/keyset.h"
#include "store/postgres_backend.h"
#include "store/sqlite_conn.h"
#include "traces/filters.h"

namespace rodad::analytics {

// ---------------------------------------------------------------------------------------------
// SQLite

using SqliteParam = traces::SqliteFilterValue;

struct Labels {
  std::string_view prepare, query, row;
};

// Prepares, binds and steps one statement, handing each row to `on_row`; the lock is the caller's.
template <class OnRow>
std::expected<void, errors::ReadError> run(store::SqliteConn& conn, const std::string& sql,
                                           const std::vector<SqliteParam>& params, const Labels& labels,
                                           OnRow&& on_row) {
  namespace rd = errors::read;
  auto s = store::SqliteStmt::prepare(conn, sql);
  if (!s) return std::unexpected(rd::backend_at(labels.prepare, s.error()));
  int i = 1;
  for (const auto& p : params) {
    int rc = std::holds_alternative<std::string>(p)
                 ? sqlite3_bind_text(s->get(), i, std::get<std::string>(p).data(),
                                     static_cast<int>(std::get<std::string>(p).size()), SQLITE_TRANSIENT)
                 : sqlite3_bind_int64(s->get(), i, std::get<std::int64_t>(p));
    if (rc != SQLITE_OK) return std::unexpected(rd::backend_at(labels.query, conn.errmsg()));
    ++i;
  }
  bool first = true;
  for (;;) {
    const int rc = s->step();
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return std::unexpected(rd::backend_at(first ? labels.query : labels.row, conn.errmsg()));
    first = false;
    if (auto r = on_row(codec::SqliteRow(s->get())); !r) return std::unexpected(std::move(r.error()));
  }
}

template <class T>
std::expected<T, errors::ReadError> column(std::expected<T, codec::SqliteError> v, std::string_view label) {
  if (!v) return std::unexpected(errors::read::backend_at(label, v.error().message()));
  return std::move(*v);
}

// ---------------------------------------------------------------------------------------------
// PostgreSQL

// One client, taken in a single attempt.
inline std::expected<store::PooledClient, errors::ReadError> checkout(store::PostgresBackend& db) {
  auto client = db.pool().get();
  if (!client) return std::unexpected(errors::read::Backend{fmt::format("pool: {}", client.error())});
  return std::move(*client);
}

inline void timestamp(store::PgParams& params, time::Instant t) {
  params.text(store::pg_time_text(t), store::pg_type::timestamptz);
}

inline void append_scope(store::PgParams& params, const scope::ScopeSql& scoped) {
  for (const auto& p : scoped.params) {
    if (const auto* text = std::get_if<std::string>(&p)) params.text(*text, store::pg_type::text);
    else params.text_array(std::get<std::vector<std::string>>(p));
  }
}

inline std::expected<store::PgResult, errors::ReadError> query(store::PooledClient& client, const std::string& sql,
                                                               const store::PgParams& params, std::string_view label) {
  auto result = store::pg_execute(*client, sql.c_str(), params);
  if (!result) return std::unexpected(errors::read::backend_at(label, result.error().message));
  return std::move(*result);
}

}  // namespace rodad::analytics
