// A thin owner of one sqlite3 connection with the few helpers the store needs. It adds no
// locking: the SQLite store opens its connection without SQLite's own mutex and guards it with
// its lock, so a SqliteConn is used by one thread at a time.
#pragma once

#include <sqlite3.h>

#include <expected>
#include <string>
#include <string_view>

#include "common/process.h"

namespace rodad::store {

class SqliteConn {
 public:
  SqliteConn() = default;
  explicit SqliteConn(sqlite3* db) : db_(db) {}
  SqliteConn(SqliteConn&& o) noexcept : db_(o.db_), owner_(o.owner_) { o.db_ = nullptr; }
  SqliteConn& operator=(SqliteConn&& o) noexcept;
  SqliteConn(const SqliteConn&) = delete;
  SqliteConn& operator=(const SqliteConn&) = delete;
  ~SqliteConn();

  // Opens with READWRITE | CREATE | URI | NOMUTEX; the error is SQLite's own text.
  static std::expected<SqliteConn, std::string> open(const std::string& path);

  sqlite3* get() const { return db_; }
  // Runs a text of one or more statements; the error is SQLite's message.
  std::expected<void, std::string> exec(std::string_view sql);
  bool in_transaction() const { return db_ && !sqlite3_get_autocommit(db_); }
  std::string errmsg() const { return db_ ? sqlite3_errmsg(db_) : "out of memory"; }

 private:
  sqlite3* db_ = nullptr;
  ProcessOwner owner_;  // a forked child leaves the parent's connection alone
};

}  // namespace rodad::store
