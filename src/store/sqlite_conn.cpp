#include "store/sqlite_conn.h"

namespace rodad::store {

SqliteConn& SqliteConn::operator=(SqliteConn&& o) noexcept {
  if (this != &o) {
    if (db_ && owner_.owned_here()) sqlite3_close_v2(db_);
    db_ = o.db_;
    owner_ = o.owner_;
    o.db_ = nullptr;
  }
  return *this;
}

SqliteConn::~SqliteConn() {
  if (db_ && owner_.owned_here()) sqlite3_close_v2(db_);
}

std::expected<SqliteConn, std::string> SqliteConn::open(const std::string& path) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  SqliteConn conn(db);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return std::unexpected(std::move(msg));
  }
  sqlite3_extended_result_codes(db, 1);
  return conn;
}

std::expected<void, std::string> SqliteConn::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string; migration texts are small enough to copy.
  const std::string text(sql);
  char* err = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : errmsg();
    sqlite3_free(err);
    return std::unexpected(std::move(msg));
  }
  return {};
}

}  // namespace rodad::store
