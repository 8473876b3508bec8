// Compiled statements kept per SQLite connection for the hot paths. Compiling a statement costs
// more than running a small INSERT, so a path that runs the same fixed texts on every call borrows
// them compiled; a borrowed statement is reset and its bindings cleared when the lease ends.
//
// Only texts the code holds fixed belong here, never text built from data (the cache would grow
// without bound). The cache of a connection goes when the connection closes (SqliteConn calls
// drop_cached_statements).
//
// Thread-safety: the registry has its own lock; a connection's statements are used under the
// connection's lock, like the connection itself.
#pragma once

#include <sqlite3.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "store/sqlite_conn.h"

namespace rodad::store {

class StmtLease {
 public:
  StmtLease(StmtLease&& o) noexcept;
  StmtLease& operator=(StmtLease&&) = delete;
  StmtLease(const StmtLease&) = delete;
  ~StmtLease();

  SqliteStmt* operator->() const { return stmt_; }
  SqliteStmt& operator*() const { return *stmt_; }

 private:
  friend std::expected<StmtLease, std::string> cached_statement(SqliteConn&, std::string_view);
  StmtLease(SqliteStmt* stmt, bool* lent) : stmt_(stmt), lent_(lent) {}
  explicit StmtLease(SqliteStmt own);
  SqliteStmt* stmt_ = nullptr;
  bool* lent_ = nullptr;           // the cache entry's flag, when borrowed from the cache
  std::optional<SqliteStmt> own_;  // a statement of its own, when the cached one is already lent
};

// The connection's compiled statement for `sql`; the error is SQLite's text.
std::expected<StmtLease, std::string> cached_statement(SqliteConn& conn, std::string_view sql);

// Forgets the statements of a connection that is closing; `finalize` is false in a forked child,
// where they belong to the parent's connection and are left alone.
void drop_cached_statements(sqlite3* db, bool finalize);

}  // namespace rodad::store
